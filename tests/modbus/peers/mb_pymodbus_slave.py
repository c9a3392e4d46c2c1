"""A pymodbus slave for the master tests: UDP or ASCII on a serial line.

Usage: mb_pymodbus_slave.py udp PORT UNIT | ascii DEVICE BAUD UNIT | gateway PORT UNIT
A gateway serves UNIT over TCP; every other unit behind it stays silent (no answer at all).
PORT 0 takes a port of the system's choice; "ready PORT" names the port served.
Holding register i holds 1000 + i, input register i 2000 + i, coil i is i % 3 == 0,
discrete input i is i % 2.
"""
import asyncio
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer, StartAsyncUdpServer
from pymodbus.transaction import ModbusAsciiFramer


def context(unit):
    store = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(200)]),
        di=ModbusSequentialDataBlock(0, [i % 2 for i in range(200)]),
        hr=ModbusSequentialDataBlock(0, [1000 + i for i in range(200)]),
        ir=ModbusSequentialDataBlock(0, [2000 + i for i in range(200)]),
        zero_mode=True)
    return ModbusServerContext(slaves={unit: store}, single=False)


def bound_port(server):
    """The port the server's socket is bound to."""
    if getattr(server, "server", None) is not None:  # TCP: the listening server
        return server.server.sockets[0].getsockname()[1]
    return server.protocol.get_extra_info("sockname")[1]  # UDP: the datagram transport


async def serve(server):
    """Says "ready" and the port once the server is bound, so that no request goes out
    before it."""
    task = asyncio.create_task(server.serve_forever())
    await asyncio.wait({task, server.serving}, return_when=asyncio.FIRST_COMPLETED)
    if task.done():
        task.result()  # the bind failed: its error ends the slave
        return
    print("ready", bound_port(server), flush=True)
    await task


async def main():
    mode = sys.argv[1]
    if mode == "gateway":
        port, unit = int(sys.argv[2]), int(sys.argv[3])
        await serve(await StartAsyncTcpServer(context=context(unit), address=("127.0.0.1", port),
                                              ignore_missing_slaves=True, defer_start=True))
    elif mode == "udp":
        port, unit = int(sys.argv[2]), int(sys.argv[3])
        await serve(await StartAsyncUdpServer(context=context(unit), address=("127.0.0.1", port),
                                              defer_start=True))
    else:
        device, baud, unit = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        print("ready", flush=True)
        await StartAsyncSerialServer(context=context(unit), framer=ModbusAsciiFramer,
                                     port=device, baudrate=baud, bytesize=8, parity="N",
                                     stopbits=1)


asyncio.run(main())
