#!/usr/bin/env python3
"""Stand-in for the HMI program, installed as ROOT/System_Disk/Trelvane/Sirevo-TSL.exe.

It records each start in Sirevo-TSL.log beside itself ("start pid=<pid> args=<count>"),
then watches the quit registers 8203 and 8204 in the shared-register file fleetmem.shm.
When they hold the quit pair it records "quit pid=<pid>" and ends. It also ends, recording
"orphaned pid=<pid>", when the driver that started it is gone.
"""
import mmap
import os
import struct
import sys
import time

QUIT = (0x5155, 0x4954)  # registers 8203, 8204
CELLS = 64               # the register cells follow the 64-byte header, 8 bytes a cell


def note(folder, line):
    with open(os.path.join(folder, "Sirevo-TSL.log"), "a") as log:
        log.write(line + "\n")


def quit_pair(shm):
    return tuple(struct.unpack_from("<h", shm, CELLS + 8 * a)[0] for a in (8203, 8204))


def main():
    folder = os.path.dirname(os.path.abspath(sys.argv[0]))
    pid, parent = os.getpid(), os.getppid()
    note(folder, "start pid=%d args=%d" % (pid, len(sys.argv) - 1))
    path = os.path.join(folder, "fleetmem.shm")
    shm = None
    while True:
        if os.getppid() != parent:
            note(folder, "orphaned pid=%d" % pid)
            return 0
        if shm is None and os.path.exists(path) and os.path.getsize(path) > CELLS + 8 * 8205:
            with open(path, "r+b") as f:
                shm = mmap.mmap(f.fileno(), 0)
        if shm is not None and quit_pair(shm) == QUIT:
            note(folder, "quit pid=%d" % pid)
            return 0
        time.sleep(0.05)


if __name__ == "__main__":
    sys.exit(main())
