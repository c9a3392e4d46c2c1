"""A pymodbus master for the slave-block tests: Modbus over UDP, MBAP or RTU framing.

Usage: mb_pymodbus_client.py mbap|rtu PORT UNIT TIMEOUT COMMAND...
TIMEOUT: seconds to wait for each answer (long where one is expected, short where none is).
Commands: w6:ADDR:VALUE (write one register), r3:ADDR:COUNT (read holding registers).
Prints one line per command: "ok" or the registers read, "exception N", or "none" when no
answer came.
"""
import sys

from pymodbus.client import ModbusUdpClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer


def main():
    framing, port, unit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    timeout = float(sys.argv[4])
    framer = ModbusRtuFramer if framing == "rtu" else ModbusSocketFramer
    client = ModbusUdpClient("127.0.0.1", port=port, framer=framer, timeout=timeout, retries=1)
    client.connect()
    for command in sys.argv[5:]:
        code, addr, arg = command.split(":")
        try:
            if code == "w6":
                rr = client.write_register(int(addr), int(arg), slave=unit)
            else:
                rr = client.read_holding_registers(int(addr), int(arg), slave=unit)
        except Exception:  # no answer within the time-out
            print("none", flush=True)
            continue
        if rr is None or not hasattr(rr, "function_code"):
            print("none", flush=True)
        elif rr.isError():
            print("exception %d" % getattr(rr, "exception_code", 0), flush=True)
        elif code == "w6":
            print("ok", flush=True)
        else:
            print(" ".join(str(v) for v in rr.registers), flush=True)
    client.close()


main()
