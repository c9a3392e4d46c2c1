"""One slot serial-bus module on a serial line, for the end-to-end test: the 8-channel
analog input module with 8 digital outputs ("94326"), played from the module's side of the
ASCII protocol the bus speaks at 115200 baud, independently of the driver's own simulated
modules.

Usage: sbus_peer.py DEVICE STATE_FILE CH=VALUE...
  DEVICE      the serial line (a pseudo-terminal)
  STATE_FILE  rewritten whole after every change: "config TTCCFF", "range N HH" per channel,
              "do HH", "reads N" (the analog reads answered)
  CH=VALUE    what channel CH measures, in the units of the range it is set to

Commands (AA is the module address, always 00 here; every line ends with CR):
  $AAM              -> !AA94326          the module's name
  ~AA1              -> !AA               status reset
  $AA2              -> !AATTCCFF         its configuration
  %AANNTTCCFF       -> !NN               a new configuration
  $AA7CnRhh         -> !AA               range code hh for channel n
  #AA               -> >hhhh x 8         one signed 16-bit field per channel
  @AADOhh           -> !AA               its digital outputs
  anything else     -> ?AA
"""
import os
import sys

import serial

NAME = "94326"
# The thermistor ranges of the module: code -> (low, high, full scale); a reading is the
# value x 32768 / full scale, 0x7FFF above the range and 0x8000 below it.
RANGES = {0x60: (-30.0, 240.0, 240.0), 0x61: (-50.0, 150.0, 150.0), 0x62: (0.0, 150.0, 150.0),
          0x65: (-70.0, 100.0, 100.0), 0x6C: (-10.0, 200.0, 200.0)}
for code in range(0x70, 0x78):
    RANGES[code] = (-50.0, 150.0, 150.0)


class Module:
    def __init__(self, state_file, values):
        self.state_file = state_file
        self.values = values
        self.config = [0x00, 0x06, 0x00]  # as it leaves the factory: 9600 baud, format 0
        self.ranges = [0x60] * 8
        self.do = 0
        self.reads = 0
        self.save()

    def save(self):
        lines = ["config %02X%02X%02X" % tuple(self.config)]
        lines += ["range %d %02X" % (n, r) for n, r in enumerate(self.ranges)]
        lines += ["do %02X" % self.do, "reads %d" % self.reads]
        tmp = self.state_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(tmp, self.state_file)

    def field(self, channel):
        low, high, scale = RANGES[self.ranges[channel]]
        v = self.values.get(channel, 0.0)
        if v > high:
            return 0x7FFF
        if v < low:
            return 0x8000
        raw = int(round(v * 32768 / scale))
        return max(-32768, min(32767, raw)) & 0xFFFF

    def answer(self, line):
        if len(line) < 3 or line[1:3] != "00":
            return None  # not for this module (or noise): no answer
        prefix, body = line[0], line[3:]
        if prefix == "$" and body == "M":
            return "!00" + NAME
        if prefix == "~" and body == "1":
            return "!00"
        if prefix == "$" and body == "2":
            return "!00%02X%02X%02X" % tuple(self.config)
        if prefix == "%" and len(body) == 8:
            try:
                new = [int(body[i:i + 2], 16) for i in range(0, 8, 2)]
            except ValueError:
                return "?00"
            self.config = new[1:]
            self.save()
            return "!%02X" % new[0]
        if prefix == "$" and body.startswith("7C") and "R" in body:
            channel, code = body[2:].split("R", 1)
            try:
                n, c = int(channel, 16), int(code, 16)
            except ValueError:
                return "?00"
            if n >= 8 or c not in RANGES or len(code) != 2:
                return "?00"
            self.ranges[n] = c
            self.save()
            return "!00"
        if prefix == "#" and body == "":
            self.reads += 1
            if self.reads % 50 == 1:
                self.save()
            return ">" + "".join("%04X" % self.field(n) for n in range(8))
        if prefix == "@" and body.startswith("DO") and len(body) == 4:
            try:
                self.do = int(body[2:], 16)
            except ValueError:
                return "?00"
            self.save()
            return "!00"
        return "?00"


def main():
    device, state_file = sys.argv[1], sys.argv[2]
    values = {}
    for arg in sys.argv[3:]:
        channel, value = arg.split("=")
        values[int(channel)] = float(value)
    module = Module(state_file, values)
    line = serial.Serial(device, 115200, bytesize=8, parity="N", stopbits=1, timeout=0.005)
    pending = b""
    while True:
        data = line.read(256)
        if not data:
            continue
        pending += data
        while b"\r" in pending:
            text, pending = pending.split(b"\r", 1)
            reply = module.answer(text.decode("ascii", "replace"))
            if reply is not None:
                line.write((reply + "\r").encode("ascii"))


if __name__ == "__main__":
    main()
