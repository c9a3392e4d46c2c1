"""Digital remote modules on a serial line, played from the line protocol alone: a test's
independent peer for the driver's remote-module poll engine.

Usage: rmod_peer.py LINE BAUD CHECKSUM MODULE...
  MODULE is ADDR:INPUTS:OUTPUTS[:BITS], the address in decimal, the module's input and
  output channel counts, and its input bits (decimal or 0x...).

Requests are a leading character, the address as two hexadecimal digits, the command, the
checksum (when CHECKSUM is 1: the sum of the bytes before it modulo 256, two upper-case
hexadecimal digits) and a carriage return. Replies carry the checksum the same way.
  @AA        read:  input/output modules '>' + outputs + inputs (two digits each, four each
                    with more than 8 inputs); input modules '>' + inputs from the first digit,
                    '0' after them up to four digits (eight above 16 inputs).
  @AA<hex>   write the outputs, '>' (or '!AA' while the host watchdog has tripped).
  ~AA0       status '!AA' + two digits, bit 2: the host watchdog tripped.
  ~AA1       reset the status.   ~AA2  the watchdog setting '!AA' + '1'/'0' + tenths.
  ~AA3ETT    set the watchdog on (E 1) or off with TT tenths of a second.
  ~**        host alive: no reply.
Prints one line per event on standard output: "ready", "out AA HEX", "wd AA E TT",
"reset AA", "alive", "tripped AA", "bad REQUEST" (a checksum that does not match, a
command no module knows).
"""
import sys
import time

import serial


def checksum(data):
    return "%02X" % (sum(data) & 0xFF)


class Module:
    def __init__(self, text):
        parts = text.split(":")
        self.address = int(parts[0])
        self.inputs = int(parts[1])
        self.outputs = int(parts[2])
        self.bits = int(parts[3], 0) if len(parts) > 3 else 0
        self.out = 0
        self.wd_on = False
        self.wd_tenths = 0
        self.tripped = False
        self.alive = time.monotonic()

    def write_digits(self):
        if self.inputs == 0:
            return 2 if self.outputs <= 8 else 4 if self.outputs <= 16 else 8
        if self.inputs > 8:
            return 4
        return 1 if self.outputs <= 4 else 2

    def read(self):
        inputs = self.bits & ((1 << self.inputs) - 1)
        if self.inputs and self.outputs:
            width = 4 if self.inputs > 8 else 2
            return "%0*X%0*X" % (width, self.out, width, inputs)
        digits = 8 if self.inputs > 16 else (self.inputs + 3) // 4
        width = 8 if self.inputs > 16 else 4
        return ("%0*X" % (digits, inputs)).ljust(width, "0")

    def check_watchdog(self):
        if self.wd_on and not self.tripped and self.wd_tenths:
            if time.monotonic() - self.alive >= self.wd_tenths / 10.0:
                self.tripped = True
                self.out = 0
                print("tripped %02X" % self.address, flush=True)

    def answer(self, first, body):
        aa = "%02X" % self.address
        self.check_watchdog()
        if first == "@" and body == "":
            return ">" + self.read()
        if first == "@" and self.outputs and len(body) == self.write_digits():
            try:
                value = int(body, 16)
            except ValueError:
                return None
            if self.tripped:
                return "!" + aa
            self.out = value & ((1 << self.outputs) - 1)
            print("out %s %X" % (aa, self.out), flush=True)
            return ">"
        if first == "~" and body == "0":
            return "!" + aa + ("04" if self.tripped else "00")
        if first == "~" and body == "1":
            self.tripped = False
            self.alive = time.monotonic()
            print("reset %s" % aa, flush=True)
            return "!" + aa
        if first == "~" and body == "2":
            return "!" + aa + ("1" if self.wd_on else "0") + "%02X" % self.wd_tenths
        if first == "~" and len(body) == 4 and body[0] == "3" and body[1] in "01":
            self.wd_on = body[1] == "1"
            self.wd_tenths = int(body[2:], 16)
            self.alive = time.monotonic()
            print("wd %s %s %02X" % (aa, body[1], self.wd_tenths), flush=True)
            return "!" + aa
        return None


def main():
    line, baud, with_sum = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
    modules = {m.address: m for m in (Module(s) for s in sys.argv[4:])}
    port = serial.Serial(line, baud, timeout=0.05)
    print("ready", flush=True)
    pending = b""
    while True:
        pending += port.read(256)
        while b"\r" in pending:
            raw, pending = pending.split(b"\r", 1)
            text = raw
            if with_sum:
                if len(raw) < 5 or checksum(raw[:-2]).encode() != raw[-2:]:
                    print("bad %s" % raw.decode(errors="replace"), flush=True)
                    continue
                text = raw[:-2]
            request = text.decode(errors="replace")
            if request == "~**":
                for m in modules.values():
                    m.alive = time.monotonic()
                print("alive", flush=True)
                continue
            try:
                address = int(request[1:3], 16)
            except ValueError:
                print("bad %s" % request, flush=True)
                continue
            module = modules.get(address)
            reply = module.answer(request[0], request[3:]) if module else None
            if reply is None:
                print("bad %s" % request, flush=True)
                continue
            data = reply.encode()
            if with_sum:
                data += checksum(data).encode()
            port.write(data + b"\r")
        for m in modules.values():
            m.check_watchdog()


if __name__ == "__main__":
    main()
