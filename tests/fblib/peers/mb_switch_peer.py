"""A pymodbus slave that reports what the switch tests watch: every TCP connection opened
and closed, and every request served.

Usage: mb_switch_peer.py tcp|udp PORT UNIT
PORT 0 takes a port of the system's choice. Prints "ready PORT" (the port served), then
"open N" and "closed N" (N the master's port) for TCP connections and "request" for every
answered request. Holding register i holds 1000 + i.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncTcpServer, StartAsyncUdpServer
from pymodbus.server.async_io import ModbusConnectedRequestHandler


class Watched(ModbusConnectedRequestHandler):
    def connection_made(self, transport):
        super().connection_made(transport)
        print("open", transport.get_extra_info("peername")[1], flush=True)

    def connection_lost(self, call_exc):
        print("closed", self.client_address[1], flush=True)
        super().connection_lost(call_exc)


def served(response):
    print("request", flush=True)
    return response, False


async def main():
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)  # keep the report lines clean
    mode, port, unit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [1000 + i for i in range(100)]),
                               zero_mode=True)
    context = ModbusServerContext(slaves={unit: store}, single=False)
    if mode == "tcp":
        server = await StartAsyncTcpServer(context=context, address=("127.0.0.1", port),
                                           handler=Watched, allow_reuse_address=True,
                                           response_manipulator=served, defer_start=True)
    else:
        server = await StartAsyncUdpServer(context=context, address=("127.0.0.1", port),
                                           response_manipulator=served, defer_start=True)
    task = asyncio.create_task(server.serve_forever())
    await server.serving  # listening: the master may connect now
    if mode == "tcp":
        port = server.server.sockets[0].getsockname()[1]
    else:
        port = server.protocol.get_extra_info("sockname")[1]
    print("ready", port, flush=True)
    await task


asyncio.run(main())
