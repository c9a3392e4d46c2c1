// Serial link: slot 1 of the communication server on the extra serial port. Mark frames
// carry a CRC-16 high byte first, Modbus RTU frames low byte first.
#include <cstring>

#include "comm/modbus/q7_mb.h"
#include "comm/q7_cs.h"
#include "comm/q7_cs_internal.h"
#include "comm/q7_cs_serial.h"
#include "core/os/drv_sys.h"
#include "core/os/q7_crc.h"

using namespace q7cs;

namespace {

constexpr uint32_t kInterByteMs = 500;
// These three bits describe one outgoing answer, from queued through CRC appended to partly sent.
// They are cleared together once it has gone or is dropped.
constexpr uint16_t kAnswerFlags = Q7CS_ANSWER | Q7CS_CRC | Q7CS_SENDING;
constexpr uint16_t kLinkFlags = Q7CS_SERIAL | Q7CS_IN_USE;

// Back to "connected": counters 0; an answer still going out is kept.
void restart_frame(Q7CsSlot& s) {
  s.received = 0;
  s.expected = 0;
  // Every other bit is dropped, Q7CS_RECEIVING and Q7CS_REQUEST among them, so the next bytes are
  // read as a new head.
  s.flags = static_cast<uint16_t>((s.flags & kAnswerFlags) | kLinkFlags);
}

// Used when the frame boundary is lost: bytes already waiting in the port belong to the bad frame
// and would be misread as a head.
void flush(Q7CsSlot& s) {
  restart_frame(s);
  com_purge_rx(&s.com);
}

// The port number of a settings text "COMn:...", or -1.
int settings_port(const char* text) {
  // The prefix matches in either case and at most three digits are read: "com12:" gives 12, "COM:"
  // gives -1.
  if (!text || strncasecmp(text, "COM", 3) != 0) return -1;
  int port = 0, digits = 0;
  for (const char* p = text + 3; *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits)
    port = port * 10 + (*p - '0');
  return digits ? port : -1;
}

void Q7Cs_SerialSendStep(Q7CsServer* server) {
  Q7CsSlot& s = server->slots[0];
  if (!(s.flags & (Q7CS_ANSWER | Q7CS_SENDING))) return;
  // Q7CS_CRC makes this happen once per answer; a retried send must not append a second CRC.
  if (!(s.flags & Q7CS_CRC)) {
    if (s.answer_len > kMaxAnswer) {  // senders keep room for the CRC; never overrun
      s.answer_len = s.answer_left = 0;
      s.flags &= static_cast<uint16_t>(~kAnswerFlags);
      return;
    }
    uint16_t crc = Q7Util_Crc16(s.tx, s.answer_len);
    uint8_t lo = static_cast<uint8_t>(crc), hi = static_cast<uint8_t>(crc >> 8);
    // The answer's own first bytes choose the order: a CRC of 0x1234 goes out as 12 34 after a
    // mark frame, as 34 12 after an RTU frame.
    bool mark = s.answer_len >= 2 && s.tx[0] == kMark0 && s.tx[1] == kMark1;
    s.tx[s.answer_len] = mark ? hi : lo;
    s.tx[s.answer_len + 1] = mark ? lo : hi;
    s.answer_len = static_cast<uint16_t>(s.answer_len + 2);
    s.answer_left = static_cast<uint16_t>(s.answer_left + 2);
    s.flags |= Q7CS_CRC;
  }
  uint16_t from = static_cast<uint16_t>(s.answer_len - s.answer_left);
  // Until com_send reports the whole remainder taken, answer_left stays unchanged, so the next
  // poll offers the same bytes again.
  if (s.answer_left == 0 || com_send(&s.com, s.answer_left, s.tx + from) == s.answer_left) {
    s.answer_left = 0;
    s.answer_len = 0;
    s.flags &= static_cast<uint16_t>(~kAnswerFlags);
  } else {
    s.flags |= Q7CS_SENDING;
  }
}

bool crc_low_first_matches(const uint8_t* frame, uint16_t n) {
  uint16_t crc = Q7Util_Crc16(frame, static_cast<uint16_t>(n - 2));
  return frame[n - 2] == static_cast<uint8_t>(crc) && frame[n - 1] == static_cast<uint8_t>(crc >> 8);
}

// First length to try for a Modbus RTU function code; 0 for a code the link does not take.
uint16_t first_rtu_length(uint8_t code) {
  switch (code) {
    case Q7MB_FC_READ_COILS: case Q7MB_FC_READ_DISCRETE_INPUTS:
    case Q7MB_FC_READ_HOLDING_REGISTERS: case Q7MB_FC_READ_INPUT_REGISTERS: return 6;
    case Q7MB_FC_WRITE_SINGLE_COIL: case Q7MB_FC_WRITE_SINGLE_REGISTER: case Q7MB_FC_DIAGNOSTICS:
    case Q7MB_FC_WRITE_MULTIPLE_COILS: case Q7MB_FC_WRITE_MULTIPLE_REGISTERS: return 8;
    case Q7MB_FC_DEVICE_ID: return 7;
    default: return 0;
  }
}

// The next length to try after a CRC mismatch at the current one; 0 when none is left.
uint16_t next_rtu_length(const Q7CsSlot& s) {
  uint8_t code = s.rx[1];
  uint16_t at = s.expected;
  if (code >= Q7MB_FC_READ_COILS && code <= Q7MB_FC_READ_INPUT_REGISTERS) {
    // Replies with one or two data bytes are 6 or 7 long, a read request is 8.
    if (at == 6 || at == 7) return static_cast<uint16_t>(at + 1);
    if (at == 8) {
      uint16_t answer = static_cast<uint16_t>(s.rx[2] + 5);  // another device's reply
      // A length not beyond what was received would leave nothing to wait for, so it counts as no
      // candidate.
      return answer > s.received ? answer : 0;
    }
    return 0;
  }
  if ((code == Q7MB_FC_WRITE_MULTIPLE_COILS || code == Q7MB_FC_WRITE_MULTIPLE_REGISTERS) &&
      at == 8) {
    // Seven bytes up to the byte count, the data, then two of CRC: a count of 4 gives 13.
    uint16_t full = static_cast<uint16_t>(s.rx[6] + 9);
    return full > s.received ? full : 0;
  }
  return 0;
}

void Q7Cs_SerialReceiveStep(Q7CsServer* server) {
  Q7CsSlot& s = server->slots[0];
  if (s.flags & Q7CS_REQUEST) return;
  // Never asks for more than the current candidate needs, so later bytes stay in the port. Without
  // a known length, the four head bytes are collected first.
  uint16_t want = s.expected ? static_cast<uint16_t>(s.expected - s.received)
                             : static_cast<uint16_t>(4 - s.received);
  if (want == 0) return;
  int n = com_recv(&s.com, want, s.rx + s.received);
  if (n <= 0) return;
  s.last_activity = server->now;
  s.received = static_cast<uint16_t>(s.received + n);

  if (s.expected == 0) {
    if (s.received < 4) return;
    if (s.rx[0] == kMark0 && s.rx[1] == kMark1) {
      uint16_t len = Q7_GetBE16(s.rx + 2);
      if (len == 0 || len > Q7CS_MAX_FRAME_LEN) {
        drv_report_error("Invalid frame size - endianness maybe incorrect");
        flush(s);
        return;
      }
      // The length field leaves out the four head bytes and the CRC: a length of 10 makes 16
      // bytes, with the CRC at 14 and 15.
      s.expected = static_cast<uint16_t>(len + 6);
    } else {
      s.expected = first_rtu_length(s.rx[1]);
      if (s.expected == 0) {
        flush(s);
        return;
      }
    }
    s.flags |= Q7CS_RECEIVING;
    if (s.received < s.expected) return;
  }
  if (s.received < s.expected) return;

  bool complete;
  if (s.rx[0] == kMark0 && s.rx[1] == kMark1) {
    uint16_t body = static_cast<uint16_t>(s.expected - 2);
    uint16_t crc = Q7Util_Crc16(s.rx, body);
    complete = s.rx[body] == static_cast<uint8_t>(crc >> 8) &&
               s.rx[body + 1] == static_cast<uint8_t>(crc);
    if (!complete) {
      flush(s);
      return;
    }
  } else {
    complete = crc_low_first_matches(s.rx, s.expected);
    if (!complete) {
      uint16_t next = next_rtu_length(s);
      if (next == 0 || next > Q7CS_BUFFER) {
        flush(s);
        return;
      }
      // The bytes so far are kept; the next poll reads only the difference and tests the CRC
      // again.
      s.expected = next;
      return;
    }
  }
  s.flags &= static_cast<uint16_t>(~Q7CS_RECEIVING);
  // Blocks further reading, so the request in rx stays intact until the flag is cleared.
  s.flags |= Q7CS_REQUEST;
}

}  // namespace

int Q7Cs_OpenSerial(Q7CsServer* server, const char* settings) {
  // Port 0 is the slot serial bus, never the workstation's link.
  if (!server || settings_port(settings) == 0) return 0;
  Q7CsSlot& s = server->slots[0];
  com_init_port(&s.com);
  if (!com_open(&s.com, settings)) return 0;
  // Set only after the port has opened; the assignment also discards any state left from earlier
  // use.
  s.flags = kLinkFlags;
  s.id = 1;
  s.received = s.expected = 0;
  s.last_activity = server->now;
  return 1;
}

void Q7Cs_CloseSerial(Q7CsServer* server) {
  if (!server) return;
  Q7CsSlot& s = server->slots[0];
  if (com_is_open(&s.com)) com_close(&s.com);
  s.flags &= static_cast<uint16_t>(~Q7CS_IN_USE);
}

void Q7Cs_PollSerial(Q7CsServer* server) {
  if (!server) return;
  Q7CsSlot& s = server->slots[0];
  if (!(s.flags & Q7CS_SERIAL) || !com_is_open(&s.com)) return;
  Q7Cs_SerialSendStep(server);
  // Silence counts from the last bytes received, and a complete request waiting for its answer
  // never times out here.
  if (s.received > 0 && !(s.flags & Q7CS_REQUEST) &&
      Q7Os_TimeDiff(server->now, s.last_activity) > kInterByteMs) {
    restart_frame(s);  // a frame interrupted for longer than the inter-byte time
  }
  Q7Cs_SerialReceiveStep(server);
}
