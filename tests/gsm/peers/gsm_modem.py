"""A GSM modem on a serial line, played from the AT commands alone: the tests' independent
peer for the driver's modem driver and SMS blocks. Messages are coded by python-gammu: the
SMS-SUBMIT PDUs the driver sends are decoded by it, the SMS-DELIVER PDUs it stores are made
by it.

Usage: gsm_modem.py LINE CONTROL [STATUS]
  LINE is the modem's end of the serial line, CONTROL a FIFO the test writes lines to.
  STATUS, when given, is a file the modem rewrites (by a rename, so it is always whole) after
  each pass in which it heard, said or was told something: "HEARD SAID CONTROLS", the bytes
  it has read from the line, the bytes it has written to it and the control lines it has
  carried out. A test that holds the driver's clock moves it on only once these match what
  the driver sent and received, so that no reply is ever late in the driver's time.

The modem echoes command lines until ATE0 (AT&F turns the echo on again), answers in
verbose form ("\\r\\nOK\\r\\n"), keeps messages in SIM storage 1..30 and tells of each new
one with "+CMTI: "SM",<index>". Commands: AT, AT&F, ATE0/ATE1, AT+CPIN? and AT+CPIN="<pin>"
(three wrong ones lock the SIM), AT+CLIP=1, AT+CMEE=1, AT+CMGF=0, AT+CPMS=..., AT+CNMI=...,
AT+CSQ, AT+CMGS=<length> (prompt "> ", then the PDU in hexadecimal up to Ctrl-Z; ESC
cancels), AT+CMGR=<index>, AT+CMGD=<index>. Anything else: ERROR.

Control lines:
  sim ready | sim pin PIN | sim puk       the SIM's state
  csq N                                   the signal quality AT+CSQ reports
  deliver CODING NUMBER HEX [mid]         a new message: CODING 7bit, ucs2 or 8bit, HEX the
                                          text in UTF-8 (8bit: the data), in hexadecimal
  store HEXPDU [LENGTH]                   a raw PDU (service-centre part first) and its
                                          notice; LENGTH the length +CMGR states
  fail PREFIX KIND [COUNT]                the next COUNT (default: every) command lines that
                                          begin with PREFIX ("PDU" for the PDU after the
                                          prompt) get KIND: silent, error, cms, cme
  clear                                   no more faults
  mode normal | slow MS | split MS        replies byte by byte MS ms apart, or each reply in
                                          two halves MS ms apart
"mid" holds the notice back and puts it into the next answer, after its first line (in the
answer to AT+CMGR, between the "+CMGR:" line and the PDU).

Prints one line per event on standard output: "ready", "cmd LINE" (a PIN shows as <pin>),
"pin right", "pin wrong", "cancel", "sent number=N coding=C validity=V text=HEX pdu=HEX",
"badpdu WHY", "stored INDEX", "deleted INDEX".
"""
import datetime
import os
import select
import sys
import time

import gammu
import serial

SLOTS = 30
SMSC = "+49171000"


def event(text):
    print(text, flush=True)


class Modem:
    def __init__(self, line):
        self.line = line
        self.echo = True
        self.sim = "ready"
        self.pin = ""
        self.pin_tries = 3
        self.csq = 17
        self.slots = {}  # index -> [pdu bytes, stated length]
        self.faults = []  # [prefix, kind, count or None]
        self.mode = ("normal", 0)
        self.pending_notice = []
        self.buffer = b""
        self.pdu_length = None  # after AT+CMGS: the length announced
        self.heard = 0  # bytes read from the line
        self.said = 0  # bytes written to it
        self.controls = 0  # control lines carried out

    # ---- the line ----------------------------------------------------------------------
    def write(self, data):
        self.said += len(data)
        kind, ms = self.mode
        if kind == "slow":
            for b in data:
                self.line.write(bytes([b]))
                self.line.flush()
                time.sleep(ms / 1000.0)
        elif kind == "split" and len(data) > 1:
            half = len(data) // 2
            self.line.write(data[:half])
            self.line.flush()
            time.sleep(ms / 1000.0)
            self.line.write(data[half:])
        else:
            self.line.write(data)
        self.line.flush()

    def answer(self, lines, echo=b""):
        """Lines of an answer, the last one its result; a held notice goes after the first
        line (of a "+CMGR:" answer: between that line and the PDU), or before a lone result."""
        if self.pending_notice:
            if len(lines) > 1:
                first, _, rest = lines[0].partition("\r\n")
                lines = [first] + self.pending_notice + ([rest] if rest else []) + lines[1:]
            else:
                lines = self.pending_notice + lines
            self.pending_notice = []
        self.write(echo + b"".join(b"\r\n" + l.encode("latin-1") + b"\r\n" for l in lines))

    def notify(self, index, mid):
        text = '+CMTI: "SM",%d' % index
        if mid:
            self.pending_notice.append(text)
        else:
            self.write(("\r\n%s\r\n" % text).encode())

    # ---- faults ------------------------------------------------------------------------
    def fault_for(self, command):
        for f in self.faults:
            if command.upper().startswith(f[0].upper()):
                if f[2] is not None:
                    f[2] -= 1
                    if f[2] <= 0:
                        self.faults.remove(f)
                return f[1]
        return None

    def faulty(self, kind, echo):
        if kind == "silent":
            return
        text = {"error": "ERROR", "cms": "+CMS ERROR: 500", "cme": "+CME ERROR: 100"}[kind]
        self.answer([text], echo)

    # ---- bytes from the driver ---------------------------------------------------------
    def received(self, data):
        self.buffer += data
        while self.buffer:
            if self.pdu_length is not None:
                ends = [i for i in (self.buffer.find(b"\x1a"), self.buffer.find(b"\x1b")) if i >= 0]
                if not ends:
                    return
                at = min(ends)
                body, end = self.buffer[:at], self.buffer[at]
                self.buffer = self.buffer[at + 1:]
                length, self.pdu_length = self.pdu_length, None
                if end == 0x1B:
                    event("cancel")
                    self.answer(["OK"])
                else:
                    self.submit(body, length)
                continue
            if self.buffer[0:1] == b"\x1b":  # an escape outside a prompt is nothing
                self.buffer = self.buffer[1:]
                continue
            at = self.buffer.find(b"\r")
            if at < 0:
                return
            raw, self.buffer = self.buffer[:at], self.buffer[at + 1:]
            command = raw.replace(b"\n", b"").decode("latin-1").strip()
            if command:
                self.command(command, raw + b"\r" if self.echo else b"")

    def submit(self, body, length):
        kind = self.fault_for("PDU")
        if kind:
            self.faulty(kind, b"")
            return
        try:
            pdu = bytes.fromhex(body.decode("latin-1").strip())
        except ValueError:
            event("badpdu hex")
            self.answer(["+CMS ERROR: 304"])
            return
        if not pdu or len(pdu) - 1 - pdu[0] != length:
            event("badpdu length")
            self.answer(["+CMS ERROR: 304"])
            return
        try:
            sms = gammu.DecodePDU(pdu)
        except Exception as e:  # gammu could not read it
            event("badpdu gammu %s" % e)
            self.answer(["+CMS ERROR: 304"])
            return
        text = sms["Text"]
        if isinstance(text, str):
            # gammu's text of a 7-bit message runs one place past its end for each escaped
            # character, starting with a NUL, which no 7-bit character decodes to.
            text = text.split("\x00")[0].encode("utf-8", "backslashreplace")
        event("sent number=%s coding=%s validity=%s text=%s pdu=%s" % (
            sms["Number"], sms["Coding"], sms["SMSC"].get("Validity", ""), text.hex().upper(),
            pdu.hex().upper()))
        self.answer(["+CMGS: %d" % (len(self.slots) + 1), "OK"])

    def command(self, command, echo):
        upper = command.upper()
        shown = "AT+CPIN=<pin>" if upper.startswith("AT+CPIN=") else command
        event("cmd " + shown)
        kind = self.fault_for(command)
        if kind:
            self.faulty(kind, echo)
            return
        ok = ["OK"]
        if upper == "AT" or upper in ("AT+CLIP=1", "AT+CMEE=1", "AT+CMGF=0") \
                or upper.startswith("AT+CNMI="):
            self.answer(ok, echo)
        elif upper == "AT&F":
            self.answer(ok, echo)
            self.echo = True
        elif upper in ("ATE0", "ATE1"):
            self.answer(ok, echo)
            self.echo = upper == "ATE1"
        elif upper == "AT+CPIN?":
            state = {"ready": "READY", "pin": "SIM PIN", "puk": "SIM PUK"}[self.sim]
            self.answer(["+CPIN: " + state, "OK"], echo)
        elif upper.startswith("AT+CPIN="):
            given = command[8:].strip().strip('"')
            if self.sim != "pin":
                self.answer(["+CME ERROR: 3"], echo)
            elif given == self.pin:
                event("pin right")
                self.sim = "ready"
                self.pin_tries = 3
                self.answer(ok, echo)
            else:
                event("pin wrong")
                self.pin_tries -= 1
                if self.pin_tries == 0:
                    self.sim = "puk"
                self.answer(["+CME ERROR: 16"], echo)
        elif upper.startswith("AT+CPMS="):
            used = len(self.slots)
            self.answer(["+CPMS: %d,%d,%d,%d,%d,%d" % (used, SLOTS, used, SLOTS, used, SLOTS),
                         "OK"], echo)
        elif upper == "AT+CSQ":
            self.answer(["+CSQ: %d,99" % self.csq, "OK"], echo)
        elif upper.startswith("AT+CMGS="):
            try:
                self.pdu_length = int(command[8:])
            except ValueError:
                self.answer(["ERROR"], echo)
                return
            self.write(echo + b"\r\n> ")
        elif upper.startswith("AT+CMGR="):
            index = self.index(command[8:])
            if index not in self.slots:
                self.answer(["+CMS ERROR: 321"], echo)
                return
            pdu, stated = self.slots[index]
            self.answer(["+CMGR: 0,,%d\r\n%s" % (stated, pdu.hex().upper()), "OK"], echo)
        elif upper.startswith("AT+CMGD="):
            index = self.index(command[8:])
            if self.slots.pop(index, None) is not None:
                event("deleted %d" % index)
            self.answer(ok, echo)
        else:
            self.answer(["ERROR"], echo)

    @staticmethod
    def index(text):
        try:
            return int(text.split(",")[0])
        except ValueError:
            return -1

    # ---- the test's control lines ------------------------------------------------------
    def store(self, pdu, stated, mid=False):
        free = [i for i in range(1, SLOTS + 1) if i not in self.slots]
        if not free:
            event("full")
            return
        index = free[0]
        self.slots[index] = [pdu, stated if stated is not None else len(pdu) - 1 - pdu[0]]
        event("stored %d" % index)
        self.notify(index, mid)

    def control(self, line):
        words = line.split()
        if not words:
            return
        what = words[0]
        if what == "sim":
            self.sim = words[1]
            if self.sim == "pin":
                self.pin = words[2]
                self.pin_tries = 3
        elif what == "csq":
            self.csq = int(words[1])
        elif what == "deliver":
            coding = {"7bit": "Default_No_Compression", "ucs2": "Unicode_No_Compression",
                      "8bit": "8bit"}[words[1]]
            data = bytes.fromhex(words[3]) if len(words) > 3 and words[3] != "-" else b""
            text = data if words[1] == "8bit" else data.decode("utf-8")
            stamp = datetime.datetime(2024, 5, 6, 7, 8, 9)
            sms = {"Number": words[2], "Text": text, "Coding": coding, "Type": "Deliver",
                   "SMSC": {"Location": 0, "Number": SMSC, "Validity": "NA"},
                   "DateTime": stamp, "SMSCDateTime": stamp, "Class": -1, "Folder": 1,
                   "Location": 0, "Memory": "SM", "InboxFolder": 1, "State": "UnRead",
                   "Name": "", "UDH": {"Type": "NoUDH", "Text": b""}}
            self.store(gammu.EncodePDU(sms, "Deliver"), None, "mid" in words[4:])
        elif what == "store":
            self.store(bytes.fromhex(words[1]), int(words[2]) if len(words) > 2 else None)
        elif what == "fail":
            count = int(words[3]) if len(words) > 3 else None
            self.faults.append([words[1], words[2], count])
        elif what == "clear":
            self.faults = []
        elif what == "mode":
            self.mode = (words[1], int(words[2]) if len(words) > 2 else 0)


def main():
    line = serial.Serial(sys.argv[1], 115200, timeout=0)
    control = os.open(sys.argv[2], os.O_RDONLY | os.O_NONBLOCK)
    keep = os.open(sys.argv[2], os.O_WRONLY)  # no end of file while the test writes nothing
    modem = Modem(line)
    pending = b""
    parent = os.getppid()
    event("ready")
    status = sys.argv[3] if len(sys.argv) > 3 else None
    while os.getppid() == parent:  # a test that was killed leaves no modem behind
        ready, _, _ = select.select([line.fileno(), control], [], [], 1.0)
        if line.fileno() in ready:
            data = line.read(4096)
            if data:
                modem.heard += len(data)
                modem.received(data)
        if control in ready:
            pending += os.read(control, 4096)
            while b"\n" in pending:
                one, pending = pending.split(b"\n", 1)
                modem.control(one.decode().strip())
                modem.controls += 1
        if status and ready:
            with open(status + ".new", "w") as f:
                f.write("%d %d %d\n" % (modem.heard, modem.said, modem.controls))
            os.replace(status + ".new", status)
    os.close(keep)


if __name__ == "__main__":
    main()
