// Master protocol logic shared by the transports: opening through the transport table, the
// request frame of the chosen request, and the answer checked against what was asked and
// what arrived before anything of it reaches the request's data.
#include "comm/modbus/q7_mb_link.h"

#include <cstring>

#include "core/os/q7_clock.h"
#include "core/os/q7_crc.h"

namespace {

// Carries one request through a connection: Q7Mb_BuildRequest writes it into node->frame, the
// transport picked by q7mb_transport sends it and collects the answer, and Q7Mb_EvaluateAnswer
// checks the node->done bytes there before store_answer copies them out. The function code asked
// travels between the two in node->reserved, so a node can have only one request under way. For
// change records, the request's change word links one exchange to the next: zero polls a register,
// non-zero fetches the records. The text helpers turn configured addresses and serial settings
// into numbers.
constexpr uint16_t kMaxTid = 2000;

// What was asked: the function code of the frame (a change-records request polls with a
// holding-register read).
uint8_t asked_code(const Q7MbSrcRequest& src, const Q7MbRequest* r) {
  if (src.code == Q7MB_FC_CHANGE_RECORDS)
    return r->change == 0 ? Q7MB_FC_READ_HOLDING_REGISTERS : Q7MB_FC_CHANGE_RECORDS;
  return uint8_t(src.code);
}

// Writes the PDU at p, which points just behind the unit id, and returns its length without the
// unit id. The caller adds the head or CRC from that length.
uint16_t build_pdu(Q7MbConfig* c, const Q7MbRequest* r, const Q7MbSrcRequest& s, uint8_t* p) {
  const uint8_t* data = q7mb_data(c, r);
  uint8_t code = asked_code(s, r);
  p[0] = code;
  Q7_PutBE16(p + 1, s.start);
  switch (s.code) {
    case Q7MB_FC_READ_COILS: case Q7MB_FC_READ_DISCRETE_INPUTS:
    case Q7MB_FC_READ_HOLDING_REGISTERS: case Q7MB_FC_READ_INPUT_REGISTERS:
      Q7_PutBE16(p + 3, s.quantity);
      return 5;
    case Q7MB_FC_WRITE_SINGLE_COIL:
      // Only bit 0 of the first data byte counts; without data the coil is written as off.
      Q7_PutBE16(p + 3, data && (data[0] & 1) ? 0xFF00 : 0x0000);
      return 5;
    case Q7MB_FC_WRITE_SINGLE_REGISTER:
      Q7_PutBE16(p + 3, data ? q7mb_reg(data) : 0);
      return 5;
    case Q7MB_FC_WRITE_MULTIPLE_COILS: {
      // Eight coils to a byte, rounded up: 10 coils give 9 / 8 + 1 = 2 bytes.
      uint16_t count = uint16_t((s.quantity - 1) / 8 + 1);
      Q7_PutBE16(p + 3, s.quantity);
      p[5] = uint8_t(count);
      std::memcpy(p + 6, data, count);
      return uint16_t(6 + count);
    }
    case Q7MB_FC_WRITE_MULTIPLE_REGISTERS:
      Q7_PutBE16(p + 3, s.quantity);
      p[5] = uint8_t(2 * s.quantity);
      for (uint16_t i = 0; i < s.quantity; ++i) Q7_PutBE16(p + 6 + 2 * i, q7mb_reg(data + 2 * i));
      return uint16_t(6 + 2 * s.quantity);
    case Q7MB_FC_CHANGE_RECORDS:
      // The poll reads the single register at the start address; its answer decides in
      // store_answer whether the records are fetched next.
      if (code == Q7MB_FC_READ_HOLDING_REGISTERS) {
        Q7_PutBE16(p + 3, 1);
        return 5;
      }
      Q7_PutBE16(p + 3, 0xFF01);
      p[5] = 0;
      return 6;
    default:
      return 1;
  }
}

void fail(Q7MbRequest* r, uint8_t error) {
  r->state = Q7MB_RQ_FAILED;
  r->error = error;
  q7mb_count(&r->errors);
}

// Two's complement of the byte sum: for 01 03 the sum is 04 and the result FC. Adding it to the
// sum gives 0 modulo 256.
uint8_t lrc(const uint8_t* p, uint16_t n) {
  uint8_t sum = 0;
  for (uint16_t i = 0; i < n; ++i) sum = uint8_t(sum + p[i]);
  return uint8_t(-sum);
}

// Copies an answer of a successful exchange into the request's data.
void store_answer(Q7MbConfig* c, Q7MbRequest* r, const Q7MbSrcRequest& s, uint8_t code,
                  const uint8_t* pdu) {
  uint8_t* data = q7mb_data(c, r);
  // Without a data area the values are dropped, yet the request still counts as done.
  if (!data) return;
  uint32_t size = s.size;
  uint32_t count = pdu[2];
  switch (code) {
    case Q7MB_FC_READ_COILS: case Q7MB_FC_READ_DISCRETE_INPUTS:
      // The smaller of the answer's byte count and the request's size limits the copy, so a short
      // data area is not overrun.
      std::memcpy(data, pdu + 3, count < size ? count : size);
      break;
    case Q7MB_FC_READ_HOLDING_REGISTERS: case Q7MB_FC_READ_INPUT_REGISTERS:
      if (s.code == Q7MB_FC_CHANGE_RECORDS) {
        uint16_t now = Q7_GetBE16(pdu + 3);
        // Keeps the bits that differ from the last value: stored 0x0005 and now 0x0004 give change
        // 0x0001. This must come before the new value replaces the old one.
        r->change = uint16_t(now ^ q7mb_reg(data));
        q7mb_set_reg(data, now);
        break;
      }
      for (uint32_t i = 0; i < (count < size ? count : size) / 2; ++i)
        q7mb_set_reg(data + 2 * i, Q7_GetBE16(pdu + 3 + 2 * i));
      break;
    case Q7MB_FC_CHANGE_RECORDS:
      // The first two data bytes hold the polled register, so records start at offset 2. A size of
      // 50 has room for (50 - 2) / 6 = 8 of the 16 records.
      for (uint32_t k = 0; k < 16 && 3 + 6 * (k + 1) <= 3 + count && 2 + 6 * (k + 1) <= size; ++k) {
        const uint8_t* rec = pdu + 3 + 6 * k;
        uint16_t small = Q7_GetBE16(rec);
        uint32_t big = Q7_GetBE32(rec + 2);
        // The frame has the 16-bit part first; the data gets the 32-bit part first, both in the
        // machine's own byte order.
        std::memcpy(data + 2 + 6 * k, &big, 4);
        std::memcpy(data + 2 + 6 * k + 4, &small, 2);
      }
      // Zero sends the next exchange back to polling the register.
      r->change = 0;
      break;
    default:
      break;
  }
}

// The answer PDU's length is what the function code and byte count say it must be.
bool answer_length_fits(uint8_t code, const uint8_t* pdu, uint16_t len, const Q7MbSrcRequest& s) {
  // Here pdu starts at the unit id, so len counts it: ten coils need (10 + 7) / 8 = 2 bytes and a
  // len of 3 + 2 = 5.
  switch (code) {
    case Q7MB_FC_READ_COILS: case Q7MB_FC_READ_DISCRETE_INPUTS:
      return len >= 3 && pdu[2] == (s.quantity + 7) / 8 && len == 3 + pdu[2];
    case Q7MB_FC_READ_HOLDING_REGISTERS: case Q7MB_FC_READ_INPUT_REGISTERS:
      return len >= 3 && pdu[2] == (s.code == Q7MB_FC_CHANGE_RECORDS ? 2 : 2 * s.quantity) &&
             len == 3 + pdu[2];
    // 96 bytes are the 16 records of 6 bytes that store_answer may read.
    case Q7MB_FC_CHANGE_RECORDS: return len >= 3 && pdu[2] >= 96 && len == 3 + pdu[2];
    case Q7MB_FC_WRITE_SINGLE_COIL: case Q7MB_FC_WRITE_SINGLE_REGISTER:
    case Q7MB_FC_WRITE_MULTIPLE_COILS: case Q7MB_FC_WRITE_MULTIPLE_REGISTERS: return len == 6;
    default: return false;
  }
}

}  // namespace

// ---- texts ---------------------------------------------------------------------------------

int q7mb_parse_ipv4(const char* text, uint32_t* address, uint16_t* port) {
  if (!text) return 0;
  uint32_t a = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    // Parts after the first need a dot before them.
    if (part && *p++ != '.') return 0;
    uint32_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) v = v * 10 + uint32_t(*p++ - '0'), ++digits;
    // The loop takes up to four digits so that a fourth is seen and refused here instead of being
    // left in the text.
    if (digits == 0 || digits > 3 || v > 255) return 0;
    a = a << 8 | v;
  }
  uint32_t pv = 0;
  bool has_port = false;
  if (*p == ':') {
    ++p;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 6) pv = pv * 10 + uint32_t(*p++ - '0'), ++digits;
    if (digits == 0 || pv > 65535) return 0;
    has_port = true;
  }
  if (*p != 0) return 0;
  if (address) *address = a;
  // Without a port in the text *port keeps its value, so a caller can put its default there first.
  if (port && has_port) *port = uint16_t(pv);
  return 1;
}

const char* q7mb_address_text(const Q7MbNode* node, const Q7MbSrcNode& src) {
  // The flag alone decides; the four characters are skipped without a look at the text.
  return (node->flags & Q7MB_NF_UDP) ? src.text + 4 : src.text;
}

const char* q7mb_serial_text(const char* text, int* ascii) {
  bool a = strncasecmp(text, "ASCII:", 6) == 0;
  if (ascii) *ascii = a ? 1 : 0;
  return a ? text + 6 : text;
}

int q7mb_settings_port(const char* text) {
  if (!text || strncasecmp(text, "COM", 3) != 0) return -1;
  int port = 0, digits = 0;
  const char* p = text + 3;
  while (*p >= '0' && *p <= '9' && digits < 3) port = port * 10 + (*p++ - '0'), ++digits;
  // COM12: gives 12, while COM123: and a missing colon give -1.
  if (digits == 0 || digits > 2 || *p != ':') return -1;
  return port;
}

uint16_t q7mb_rtu_answer_length(const uint8_t* head) {
  uint8_t code = head[1];
  // Unit id, function code, exception code and two CRC bytes.
  if (code & Q7MB_FC_EXCEPTION) return 5;
  switch (code) {
    case Q7MB_FC_READ_COILS: case Q7MB_FC_READ_DISCRETE_INPUTS:
    case Q7MB_FC_READ_HOLDING_REGISTERS: case Q7MB_FC_READ_INPUT_REGISTERS:
    // Two registers have a byte count of 4, so the whole answer is 4 + 5 = 9 bytes.
    case Q7MB_FC_CHANGE_RECORDS: return uint16_t(head[2] + 5);
    case Q7MB_FC_WRITE_SINGLE_COIL: case Q7MB_FC_WRITE_SINGLE_REGISTER:
    case Q7MB_FC_WRITE_MULTIPLE_COILS: case Q7MB_FC_WRITE_MULTIPLE_REGISTERS: return 8;
    default: return 0;
  }
}

// ---- link steps ----------------------------------------------------------------------------

const Q7MbTransport* q7mb_transport(const Q7MbNode* node) {
  if (node->serial) return &q7mb_serial_transport;
  return (node->flags & Q7MB_NF_UDP) ? &q7mb_udp_transport : &q7mb_tcp_transport;
}

int Q7Mb_OpenLink(Q7MbNode* node) {
  int rc = q7mb_transport(node)->open(node, q7mb_src_node(node->source));
  // The transport's result is itself the node's new state. While connecting, an earlier error
  // stays in place; only an open link clears it.
  node->state = uint16_t(rc);
  if (rc == Q7MB_ST_LINK_ERROR) node->error = Q7MB_ERR_LINK;
  if (rc == 0) node->error = 0;
  return rc;
}

void Q7Mb_CloseLink(Q7MbNode* node) { q7mb_transport(node)->close(node); }

void Q7Mb_CheckConnect(Q7MbNode* node) {
  if (!node->serial) q7mb_transport(node)->check_connect(node);
}

void Q7Mb_BuildRequest(Q7MbNode* node, Q7MbRequest* r) {
  Q7MbConfig* c = q7mb_config_of(node);
  Q7MbSrcRequest s = q7mb_src_request(r->source);
  const Q7MbTransport* t = q7mb_transport(node);
  // Runs from 1 to 2000 and then starts at 1 again, so 0 is not used.
  node->tid = node->tid >= kMaxTid ? 1 : uint16_t(node->tid + 1);
  uint8_t* f = node->frame;
  uint16_t head = t->mbap ? 6 : 0;
  f[head] = uint8_t(s.unit);
  uint16_t pdu = build_pdu(c, r, s, f + head + 1);
  node->reserved = f[head + 1];  // the function code asked
  uint16_t n = uint16_t(head + 1 + pdu);
  if (t->mbap) {
    Q7_PutBE16(f, node->tid);
    Q7_PutBE16(f + 2, 0);
    // The length field counts the unit id and the PDU: a register read has 1 + 5 = 6, in a frame
    // of 12 bytes.
    Q7_PutBE16(f + 4, uint16_t(1 + pdu));
  } else {
    // ASCII frames are built as RTU frames; the encoding happens while sending.
    uint16_t crc = Q7Util_Crc16(f, n);
    // The CRC goes low byte first, unlike the other 16-bit fields of the frame.
    f[n] = uint8_t(crc);
    f[n + 1] = uint8_t(crc >> 8);
    n = uint16_t(n + 2);
  }
  // Zero makes Q7Mb_EvaluateAnswer expect a CRC on a serial answer, non-zero an LRC.
  node->lrc = 0;
  node->done = 0;
  node->length = n;
  node->timeout = s.timeout;
}

void Q7Mb_SendStep(Q7MbNode* node) { q7mb_transport(node)->send(node, q7mb_src_node(node->source)); }

void Q7Mb_ReceiveStep(Q7MbNode* node, uint32_t now) {
  if (Q7Os_TimeDiff(now, node->send_time) > node->timeout) {
    // A time-out ends the exchange without failing the link, so the master can still decide on
    // another try.
    node->state = Q7MB_ST_COMPLETE;
    node->error = Q7MB_ERR_TIMEOUT;
    return;
  }
  q7mb_transport(node)->receive(node, q7mb_src_node(node->source));
}

void Q7Mb_EvaluateAnswer(Q7MbNode* node, Q7MbRequest* r) {
  Q7MbConfig* c = q7mb_config_of(node);
  Q7MbSrcRequest s = q7mb_src_request(r->source);
  // Stamped before the checks, so failed exchanges get a date and time too.
  q7mb_now(&r->date, &r->time);
  if (node->error == Q7MB_ERR_TIMEOUT || node->error == Q7MB_ERR_LINK) {
    fail(r, uint8_t(node->error));
    return;
  }
  const uint8_t* f = node->frame;
  uint16_t n = node->done;
  uint16_t head = q7mb_transport(node)->mbap ? 6 : 0;
  uint16_t tail = 0;
  if (node->serial) {
    bool good;
    if (node->lrc) {
      good = n >= 2 && lrc(f, uint16_t(n - 1)) == f[n - 1];
      tail = 1;
    } else {
      // The length test keeps n - 2 from wrapping round on a very short answer.
      uint16_t crc = n >= 3 ? Q7Util_Crc16(f, uint16_t(n - 2)) : 0;
      good = n >= 3 && f[n - 2] == uint8_t(crc) && f[n - 1] == uint8_t(crc >> 8);
      tail = 2;
    }
    if (!good) {
      fail(r, Q7MB_ERR_CRC);
      return;
    }
  } else if (n < 8 || Q7_GetBE16(f + 4) != n - 6u || Q7_GetBE16(f + 2) != 0) {
    fail(r, Q7MB_ERR_LINK);  // the MBAP head must announce what arrived
    return;
  }
  if (n < head + tail + 2u) {
    fail(r, Q7MB_ERR_LINK);
    return;
  }
  const uint8_t* pdu = f + head;
  // A TCP answer with two registers has n = 13, so len is 13 - 6 = 7: unit id, code, byte count
  // and four data bytes.
  uint16_t len = uint16_t(n - head - tail);
  if (pdu[0] != uint8_t(s.unit)) {
    fail(r, Q7MB_ERR_LINK);
    return;
  }
  uint8_t code = pdu[1];
  // Must come before the comparison with the code asked, because an exception answer carries an
  // extra bit in its code and would never match.
  if (code & Q7MB_FC_EXCEPTION) {
    fail(r, len >= 3 ? pdu[2] : uint8_t(Q7MB_ERR_LINK));
    return;
  }
  if (code != node->reserved || !answer_length_fits(code, pdu, len, s)) {
    fail(r, Q7MB_ERR_LINK);
    return;
  }
  r->state = Q7MB_RQ_DONE;
  r->error = 0;
  q7mb_count(&r->success);
  store_answer(c, r, s, code, pdu);
}
