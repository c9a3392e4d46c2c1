// MBMASTERTCP and MBMASTERRTU: one request per rising edge of the send input, its answer
// into the data array. The inputs are checked before anything is sent; the answer's byte
// count is checked against the array and against what arrived.
#include <cstring>

#include "comm/modbus/q7_mb_blocks_int.h"
#include "comm/modbus/q7_mb_link.h"
#include "core/os/q7_bytes.h"
#include "core/os/q7_clock.h"
#include "core/os/q7_crc.h"
#include "core/os/q7_socket.h"
#include "core/vm/q7_database.h"
#include "platform/com_port.h"

using namespace q7mbblk;

namespace {

// This holds the longest frames the code can build or accept. A read/write request with 121
// registers takes 6 + 1 + 252 = 259 bytes over TCP, and an RTU answer with a count byte of 255
// takes 260.
constexpr uint16_t kFrame = 262;
constexpr uint16_t kLastTid = 0x5136;  // one below the frame-mark word 0x5137

// The order matters: the ready output is `state >= kReady`, so a block that is sending or waiting
// still reports ready. kClosed must stay 0, because the zeroed instance starts there.
enum : uint8_t { kClosed = 0, kConnecting = 1, kReady = 2, kSending = 3, kWaiting = 4 };
// kErrUnit, kErrAddress and kErrQuantity come from the input checks before sending, kErrFit from
// judging an answer; kErrType and kErrFunction can come from either side.
enum : uint8_t { kErrFunction = 1, kErrTimeout = 128, kErrCrc = 129, kErrLink = 130,
                 kErrUnit = 200, kErrAddress = 201, kErrFit = 202, kErrType = 203,
                 kErrQuantity = 204 };

// One buffer serves both the request and its answer, so a single request can be in flight.
// `length` and `done` change meaning with the state: total and sent bytes while sending, expected
// and received bytes while waiting, with length 0 meaning not known yet.
struct MasterInstance {
  uint32_t send_time;
  uint16_t tid;
  uint16_t length;
  uint16_t done;
  // Kept from the request because a coil answer only tells its size in whole bytes, not how many
  // coils were asked for.
  uint16_t read_quantity;
  uint8_t state;
  uint8_t error;
  // Set when a request ends, with or without an error, and held until the next request starts or
  // the link is found closed.
  uint8_t done_flag;
  uint8_t prev_enable;
  uint8_t prev_send;
  uint8_t code;       // function code of the request in flight
  uint8_t frame[kFrame];
  int32_t socket;
  ComPort com;
};
// The handler reports the instance size from the built-in table, not from sizeof, so the struct
// must not outgrow a fixed bound.
static_assert(sizeof(MasterInstance) <= 332);

// Argument words (after the array's type code word at 0).
struct Args {
  // `type`, `first` and `count` are used as plain values; the other words are variable indexes
  // read or written through the q7mbblk accessors.
  uint16_t type, enable, send, unit, code, raddr, rqty, waddr, wqty, first, count, timeout;
  uint16_t address, port, ready, done, error;  // RTU: address is the settings text, no port
};

// The TCP block has one word more, the port at 13, which moves the three outputs: ready is word 14
// for TCP but word 13 for RTU.
Args read_args(const uint16_t* a, bool tcp) {
  Args r{};
  r.type = a[0]; r.enable = a[1]; r.send = a[2]; r.unit = a[3]; r.code = a[4]; r.raddr = a[5];
  r.rqty = a[6]; r.waddr = a[7]; r.wqty = a[8]; r.first = a[9]; r.count = a[10];
  r.timeout = a[11]; r.address = a[12];
  int at = 13;
  if (tcp) r.port = a[at++];
  r.ready = a[at]; r.done = a[at + 1]; r.error = a[at + 2];
  return r;
}

bool bool_array(uint16_t t) { return t == Q7T_BOOL; }
bool reg_array(uint16_t t) { return t == Q7T_INT || t == Q7T_UINT; }
bool byte_array(uint16_t t) { return t == Q7T_SINT || t == Q7T_USINT; }

// Null past the array's declared count, so callers must test the pointer before they use it.
uint8_t* element(Q7Database* db, const Args& a, uint32_t i) {
  if (i >= a.count) return nullptr;
  return static_cast<uint8_t*>(var(db, a.type, uint32_t(a.first) + i));
}
bool element_locked(Q7Database* db, const Args& a, uint32_t i) {
  return locked(db, a.type, uint16_t(a.first + i));
}
// Reads 0 where there is no element. The value is in host order; put16 turns it into the
// big-endian order of the wire.
uint16_t reg_at(Q7Database* db, const Args& a, uint32_t i) {
  uint16_t v = 0;
  if (uint8_t* p = element(db, a, i)) std::memcpy(&v, p, 2);
  return v;
}

// Checks the inputs and writes the PDU after the unit id; 0 and the PDU's length, or the
// error code.
int build_pdu(Q7Database* db, const Args& a, MasterInstance* m, uint8_t* p, uint16_t* len) {
  int32_t code = get_dint(db, a.code), unit = get_dint(db, a.unit);
  int32_t raddr = get_dint(db, a.raddr), rq = get_dint(db, a.rqty);
  int32_t waddr = get_dint(db, a.waddr), wq = get_dint(db, a.wqty);
  int32_t n = a.count;
  // Read/write registers stands in both lists, so both of its addresses are checked below.
  // Exception status and server id stand in neither and need no address.
  bool reads = code == Q7MB_FC_READ_COILS || code == Q7MB_FC_READ_DISCRETE_INPUTS ||
               code == Q7MB_FC_READ_HOLDING_REGISTERS || code == Q7MB_FC_READ_INPUT_REGISTERS ||
               code == Q7MB_FC_READ_WRITE_REGISTERS;
  bool writes = code == Q7MB_FC_WRITE_SINGLE_COIL || code == Q7MB_FC_WRITE_SINGLE_REGISTER ||
                code == Q7MB_FC_WRITE_MULTIPLE_COILS || code == Q7MB_FC_WRITE_MULTIPLE_REGISTERS ||
                code == Q7MB_FC_READ_WRITE_REGISTERS;
  if (!reads && !writes && code != Q7MB_FC_READ_EXCEPTION_STATUS &&
      code != Q7MB_FC_REPORT_SERVER_ID)
    return kErrFunction;
  if (unit < 0 || unit > 255) return kErrUnit;
  // Addresses count from 1 here and from 0 on the wire: 1 goes out as 0 and 65536 as 0xFFFF. An
  // address the function does not use is not checked.
  if ((reads && (raddr < 1 || raddr > 65536)) || (writes && (waddr < 1 || waddr > 65536)))
    return kErrAddress;
  bool type_ok = ((code == Q7MB_FC_READ_COILS || code == Q7MB_FC_READ_DISCRETE_INPUTS ||
                   code == Q7MB_FC_WRITE_SINGLE_COIL || code == Q7MB_FC_WRITE_MULTIPLE_COILS) &&
                  bool_array(a.type)) ||
                 ((code == Q7MB_FC_READ_HOLDING_REGISTERS || code == Q7MB_FC_READ_INPUT_REGISTERS ||
                   code == Q7MB_FC_WRITE_SINGLE_REGISTER ||
                   code == Q7MB_FC_WRITE_MULTIPLE_REGISTERS ||
                   code == Q7MB_FC_READ_WRITE_REGISTERS) &&
                  reg_array(a.type)) ||
                 ((code == Q7MB_FC_READ_EXCEPTION_STATUS || code == Q7MB_FC_REPORT_SERVER_ID) &&
                  byte_array(a.type));
  if (!type_ok) return kErrType;
  // A quantity must also fit the array, which supplies the values to write and takes the values
  // read.
  auto within = [&](int32_t q, int32_t max) { return q >= 1 && q <= max && q <= n; };
  bool q_ok = true;
  // The limits keep the data's byte count within one byte: 2000 coils or 125 registers are 250
  // bytes, 1968 coils are 246.
  switch (code) {
    case Q7MB_FC_READ_COILS: case Q7MB_FC_READ_DISCRETE_INPUTS: q_ok = within(rq, 2000); break;
    case Q7MB_FC_READ_HOLDING_REGISTERS: case Q7MB_FC_READ_INPUT_REGISTERS:
      q_ok = within(rq, 125);
      break;
    case Q7MB_FC_WRITE_SINGLE_COIL: case Q7MB_FC_WRITE_SINGLE_REGISTER:
      q_ok = wq == 1 && n >= 1;
      break;
    case Q7MB_FC_WRITE_MULTIPLE_COILS: q_ok = within(wq, 1968); break;
    case Q7MB_FC_WRITE_MULTIPLE_REGISTERS: q_ok = within(wq, 120); break;
    // Both halves use the same array from its first element, so the registers read replace the
    // values that were just sent.
    case Q7MB_FC_READ_WRITE_REGISTERS: q_ok = within(wq, 121) && within(rq, 125); break;
    default: q_ok = n >= 1; break;  // exception status, server id: the answer goes into the array
  }
  if (!q_ok) return kErrQuantity;
  // From here on nothing can fail. A refused request has returned before this line and leaves the
  // instance untouched.
  m->read_quantity = uint16_t(reads ? rq : 0);
  m->code = uint8_t(code);
  p[0] = uint8_t(code);
  uint16_t at = 1;
  auto put16 = [&](uint32_t v) {
    Q7_PutBE16(p + at, uint16_t(v));
    at = uint16_t(at + 2);
  };
  switch (code) {
    case Q7MB_FC_READ_COILS: case Q7MB_FC_READ_DISCRETE_INPUTS:
    case Q7MB_FC_READ_HOLDING_REGISTERS: case Q7MB_FC_READ_INPUT_REGISTERS:
      put16(uint32_t(raddr - 1));
      put16(uint32_t(rq));
      break;
    case Q7MB_FC_WRITE_SINGLE_COIL: {
      const uint8_t* e = element(db, a, 0);
      put16(uint32_t(waddr - 1));
      // Modbus writes a single coil as the word 0xFF00 for on and 0x0000 for off.
      put16(e && *e ? 0xFF00 : 0x0000);
      break;
    }
    case Q7MB_FC_WRITE_SINGLE_REGISTER: put16(uint32_t(waddr - 1)); put16(reg_at(db, a, 0)); break;
    case Q7MB_FC_WRITE_MULTIPLE_COILS: {
      put16(uint32_t(waddr - 1));
      put16(uint32_t(wq));
      // Rounds up to whole bytes: 10 coils give 17 / 8 = 2.
      uint8_t count = uint8_t((wq + 7) / 8);
      p[at++] = count;
      // The bits are only OR-ed in below, and the frame buffer may still hold bytes of an earlier
      // exchange.
      std::memset(p + at, 0, count);
      for (int32_t i = 0; i < wq; ++i) {
        const uint8_t* e = element(db, a, uint32_t(i));
        // The lowest bit comes first: coil 9 lands in data byte 1, bit 1.
        if (e && *e) p[at + i / 8] |= uint8_t(1u << (i % 8));
      }
      at = uint16_t(at + count);
      break;
    }
    // Both functions end in the same write part; read/write merely puts the read address and
    // quantity before it. The byte count is at most 2 * 121 = 242.
    case Q7MB_FC_WRITE_MULTIPLE_REGISTERS: case Q7MB_FC_READ_WRITE_REGISTERS:
      if (code == Q7MB_FC_READ_WRITE_REGISTERS) {
        put16(uint32_t(raddr - 1));
        put16(uint32_t(rq));
      }
      put16(uint32_t(waddr - 1));
      put16(uint32_t(wq));
      p[at++] = uint8_t(2 * wq);
      for (int32_t i = 0; i < wq; ++i) put16(reg_at(db, a, uint32_t(i)));
      break;
    default: break;  // exception status, server id: the code alone
  }
  *len = at;
  return 0;
}

// The answer PDU (unit id first, `len` bytes) into the array.
uint8_t evaluate(Q7Database* db, const Args& a, const MasterInstance* m, const uint8_t* pdu,
                 uint16_t len) {
  // Unit id, function code and one more byte must be there, since pdu[2] is read before the
  // function is told apart.
  if (len < 3) return kErrFit;
  uint8_t code = pdu[1];
  if (code & Q7MB_FC_EXCEPTION) return uint8_t(code & ~Q7MB_FC_EXCEPTION);
  uint32_t count = pdu[2];
  switch (code) {
    case Q7MB_FC_READ_COILS: case Q7MB_FC_READ_DISCRETE_INPUTS:
      if (!bool_array(a.type)) return kErrType;
      // The byte count must match the coils asked for: for 10 coils it may be at most 9 / 8 + 1 =
      // 2, while 1 byte would bring only 8 coils and is refused. The data must also have arrived
      // in full.
      if (count > (m->read_quantity - 1u) / 8 + 1 || m->read_quantity > a.count ||
          3u + count > len || count * 8 < m->read_quantity)
        return kErrFit;
      for (uint32_t i = 0; i < m->read_quantity; ++i) {
        uint8_t* e = element(db, a, i);
        // Coil 9 is bit 1 of pdu[4]. A locked element keeps its value and the others are still
        // stored.
        if (e && !element_locked(db, a, i)) *e = (pdu[3 + i / 8] >> (i % 8)) & 1;
      }
      return 0;
    case Q7MB_FC_READ_HOLDING_REGISTERS: case Q7MB_FC_READ_INPUT_REGISTERS:
    case Q7MB_FC_READ_WRITE_REGISTERS:
      if (!reg_array(a.type)) return kErrType;
      // The answer's own byte count decides how many registers are stored, so it is held against
      // the array: 4 elements take at most 8 bytes.
      if (count < 2 || count > 2u * a.count || 3u + count > len) return kErrFit;
      for (uint32_t i = 0; i < count / 2; ++i) {
        uint8_t* e = element(db, a, i);
        uint16_t v = Q7_GetBE16(pdu + 3 + 2 * i);
        if (e && !element_locked(db, a, i)) std::memcpy(e, &v, 2);
      }
      return 0;
    case Q7MB_FC_READ_EXCEPTION_STATUS:
      if (!byte_array(a.type)) return kErrType;
      // This answer has no count byte; pdu[2] is the status itself.
      if (uint8_t* e = element(db, a, 0); e && !element_locked(db, a, 0)) *e = pdu[2];
      return 0;
    case Q7MB_FC_REPORT_SERVER_ID:
      if (!byte_array(a.type)) return kErrType;
      if (count < 2 || count > a.count || 3u + count > len) return kErrFit;
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* e = element(db, a, i);
        if (e && !element_locked(db, a, i)) *e = pdu[3 + i];
      }
      return 0;
    // The answer to a write carries nothing for the array.
    case Q7MB_FC_WRITE_SINGLE_COIL: case Q7MB_FC_WRITE_SINGLE_REGISTER:
    case Q7MB_FC_WRITE_MULTIPLE_COILS: case Q7MB_FC_WRITE_MULTIPLE_REGISTERS: return 0;
    default: return kErrFunction;
  }
}

// Leaves the state alone; callers set kClosed themselves.
void close_link(MasterInstance* m, bool tcp) {
  if (tcp) {
    Q7Os_SocketClose(m->socket);
    m->socket = -1;
  } else if (com_is_open(&m->com)) {
    com_close(&m->com);
  }
}

// After this the block stays closed until enable falls and rises again, because run() opens only
// on a rising edge.
void fail_link(MasterInstance* m, bool tcp) {
  close_link(m, tcp);
  m->error = kErrLink;
  m->state = kClosed;
}

// Ends the request but keeps the link, so the next send edge can start another request at once,
// even after an error.
void finish(MasterInstance* m, uint8_t error) {
  m->error = error;
  m->done_flag = 1;
  m->state = kReady;
}

// ---- transports ----------------------------------------------------------------------------

void open_link(Q7Database* db, const Args& a, MasterInstance* m, bool tcp) {
  // On failure the state stays kClosed with the error set, and the attempt is not repeated while
  // enable stays TRUE.
  m->error = 0;
  char text[64];
  get_text(db, a.address, text, sizeof text);
  if (tcp) {
    int32_t port = get_dint(db, a.port);
    int32_t s = -1;
    uint8_t pending = 0;
    if (port < 0 || port > 65535 || Q7Os_TcpConnect(text, uint16_t(port), &s, &pending) != 0) {
      m->error = kErrLink;
      return;
    }
    m->socket = s;
    // A connect still under way is polled by run() in kConnecting, so the cycle thread does not
    // wait for it.
    m->state = pending ? kConnecting : kReady;
    return;
  }
  com_init_port(&m->com);
  int port = q7mb_settings_port(text);
  if (port < 1 || port > COM_MAX_PORT || !com_open(&m->com, text)) {
    m->error = kErrLink;
    return;
  }
  m->state = kReady;
}

// Called first by start_request and then once per run in kSending until the whole frame has been
// handed over.
void send_rest(Q7Database* db, MasterInstance* m, bool tcp) {
  if (tcp) {
    uint8_t broken = 0;
    // TCP may take part of the frame: if 5 of 12 bytes go out, the next run offers the other 7
    // from frame + 5.
    m->done = uint16_t(m->done + Q7Os_TcpSend(m->socket, m->length - m->done, m->frame + m->done, &broken));
    if (broken) return fail_link(m, tcp);
  } else if (com_send(&m->com, m->length - m->done, m->frame + m->done) == m->length - m->done) {
    m->done = m->length;
  }
  if (m->done < m->length) {
    m->state = kSending;
    return;
  }
  // The timeout counts from the moment the last byte was handed over, so slow sending does not use
  // it up.
  m->send_time = now(db);
  m->done = 0;
  if (!tcp) {
    // Bytes left from an earlier answer would otherwise be read as the head of this one.
    com_purge_rx(&m->com);
    if (m->frame[0] == 0) return finish(m, 0);  // a broadcast gets no answer
  }
  // Length 0 tells the receive functions that the head of the answer is still to come.
  m->length = 0;
  m->state = kWaiting;
}

void start_request(Q7Database* db, const Args& a, MasterInstance* m, bool tcp) {
  m->done_flag = 0;
  // Over TCP six head bytes precede the unit id, so the PDU starts at frame[7]; over RTU it starts
  // at frame[1].
  uint16_t head = tcp ? 6 : 0;
  uint16_t pdu = 0;
  int rc = build_pdu(db, a, m, m->frame + head + 1, &pdu);
  if (rc != 0) {
    // Nothing was sent and the state stays kReady, so the inputs can be corrected and send raised
    // again.
    m->error = uint8_t(rc);
    return;
  }
  m->error = 0;
  // build_pdu has checked the unit to be 0 to 255, so the cast loses nothing.
  m->frame[head] = uint8_t(get_dint(db, a.unit));
  uint16_t n = uint16_t(head + 1 + pdu);
  if (tcp) {
    // Ids run from 1 to kLastTid and then start at 1 again; 0 is not used.
    m->tid = m->tid >= kLastTid ? 1 : uint16_t(m->tid + 1);
    Q7_PutBE16(m->frame, m->tid);
    Q7_PutBE16(m->frame + 2, 0);
    // The length field counts the unit id and the PDU: a plain read has a PDU of 5 bytes, a field
    // of 6 and 12 bytes in total.
    Q7_PutBE16(m->frame + 4, uint16_t(1 + pdu));
  } else {
    uint16_t crc = Q7Util_Crc16(m->frame, n);
    // RTU sends the CRC low byte first, unlike the big-endian words before it.
    m->frame[n] = uint8_t(crc);
    m->frame[n + 1] = uint8_t(crc >> 8);
    n = uint16_t(n + 2);
  }
  m->length = n;
  m->done = 0;
  send_rest(db, m, tcp);
}

// Reads the six head bytes first, then the rest. One run makes one receive call, so an answer
// needs at least two runs.
void receive_tcp(Q7Database* db, const Args& a, MasterInstance* m) {
  uint8_t broken = 0;
  // Asks for no more than the current part, so bytes of a following answer stay in the socket.
  uint16_t want = m->length ? uint16_t(m->length - m->done) : uint16_t(6 - m->done);
  int got = Q7Os_TcpRecv(m->socket, want, m->frame + m->done, &broken);
  if (broken) return fail_link(m, true);
  if (got <= 0) return;
  m->done = uint16_t(m->done + got);
  if (m->length == 0) {
    if (m->done < 6) return;
    // The field counts what follows the six head bytes: 7 means a frame of 13 bytes.
    uint16_t mbap = Q7_GetBE16(m->frame + 4);
    // A head announcing more than the frame buffer holds is refused, never read into it.
    if (mbap + 6u > kFrame || mbap < 2) return finish(m, kErrFit);
    m->length = uint16_t(mbap + 6);
    return;
  }
  if (m->done < m->length) return;
  if (Q7_GetBE16(m->frame) != m->tid) {  // an answer to another request: keep waiting
    // send_time is left as it is, so stray answers do not prolong the wait.
    m->done = m->length = 0;
    return;
  }
  finish(m, evaluate(db, a, m, m->frame + 6, uint16_t(m->length - 6)));
}

// Whole length of an RTU answer, CRC included, from its first three bytes; 0 for an unknown
// function. Four registers give a count byte of 8 and so 8 + 5 = 13 bytes.
uint16_t rtu_length(const uint8_t* head) {
  uint8_t code = head[1];
  if (code & Q7MB_FC_EXCEPTION) return 5;
  switch (code) {
    case Q7MB_FC_READ_COILS: case Q7MB_FC_READ_DISCRETE_INPUTS:
    case Q7MB_FC_READ_HOLDING_REGISTERS: case Q7MB_FC_READ_INPUT_REGISTERS:
    case Q7MB_FC_REPORT_SERVER_ID: case Q7MB_FC_READ_WRITE_REGISTERS:
      return uint16_t(head[2] + 5);
    case Q7MB_FC_WRITE_SINGLE_COIL: case Q7MB_FC_WRITE_SINGLE_REGISTER:
    case Q7MB_FC_WRITE_MULTIPLE_COILS: case Q7MB_FC_WRITE_MULTIPLE_REGISTERS: return 8;
    case Q7MB_FC_READ_EXCEPTION_STATUS: return 5;
    default: return 0;
  }
}

// Keeps reading until the port has nothing more, so head and rest can be handled in a single run.
void receive_rtu(Q7Database* db, const Args& a, MasterInstance* m) {
  for (;;) {
    uint16_t want = m->length ? uint16_t(m->length - m->done) : uint16_t(3 - m->done);
    int got = com_recv(&m->com, want, m->frame + m->done);
    if (got <= 0) return;
    m->done = uint16_t(m->done + got);
    if (m->length == 0 && m->done == 3) {
      m->length = rtu_length(m->frame);
      if (m->length == 0) return finish(m, kErrFunction);
    }
    if (m->length && m->done >= m->length) {
      // The CRC is checked before evaluate, so a damaged answer does not reach the array.
      uint16_t crc = Q7Util_Crc16(m->frame, uint16_t(m->length - 2));
      if (m->frame[m->length - 2] != uint8_t(crc) || m->frame[m->length - 1] != uint8_t(crc >> 8))
        return finish(m, kErrCrc);
      return finish(m, evaluate(db, a, m, m->frame, uint16_t(m->length - 2)));
    }
  }
}

void run(Q7Database* db, const uint16_t* args, MasterInstance* m, bool tcp) {
  Args a = read_args(args, tcp);
  bool enable = get_bool(db, a.enable), send = get_bool(db, a.send);
  // Dropping enable closes the link from whatever state it is in and abandons a request in flight.
  if (!enable && m->state != kClosed) {
    close_link(m, tcp);
    m->error = 0;
    m->state = kClosed;
  }
  // An edge counts only in kReady. One that comes while connecting, sending or waiting is lost,
  // because prev_send is updated on each run.
  bool send_edge = send && !m->prev_send;
  switch (m->state) {
    case kClosed:
      m->done_flag = 0;
      if (enable && !m->prev_enable) open_link(db, a, m, tcp);
      break;
    case kConnecting: {
      m->done_flag = 0;
      uint8_t failed = 0;
      if (Q7Os_TcpCheckConnect(m->socket, &failed) == 0) m->state = kReady;
      else if (failed) fail_link(m, tcp);
      break;
    }
    case kReady:
      if (send_edge) start_request(db, a, m, tcp);
      break;
    case kSending:
      send_rest(db, m, tcp);
      break;
    case kWaiting:
      // Tested before receiving, so an answer read too late is not taken. With a timeout of 1000
      // the request ends once more than 1000 ticks have passed.
      if (Q7Os_TimeDiff(now(db), m->send_time) > get_time(db, a.timeout)) {
        finish(m, kErrTimeout);
        break;
      }
      if (tcp) receive_tcp(db, a, m);
      else receive_rtu(db, a, m);
      break;
    default:
      m->state = kClosed;
      break;
  }
  set_bool(db, a.ready, m->state >= kReady);
  // Done stays FALSE after a failed request; the application sees that failure in the error
  // output.
  set_bool(db, a.done, m->done_flag && m->error == 0);
  set_dint(db, a.error, m->error);
  // Stored last, since the edge tests above need the values of the previous run.
  m->prev_enable = enable;
  m->prev_send = send;
}

uint32_t handler(int command, Q7Database* db, void* inst, const uint16_t* args, bool tcp) {
  auto* m = static_cast<MasterInstance*>(inst);
  uint16_t id = tcp ? Q7MB_CLASS_MASTER_TCP : Q7MB_CLASS_MASTER_RTU;
  switch (command) {
    case Q7FB_CLASS_ID: return id;
    case Q7FB_INSTANCE_SIZE: return info_size(id);
    case Q7FB_CHECK_ARGS: return 1;
    case Q7FB_INSTANCE_INIT:
      if (!m) return 0;
      // Zeroed edge memory makes an enable that is TRUE in the first run count as a rising edge.
      std::memset(m, 0, sizeof *m);
      // Zero could be a real socket, so "none" has to be -1.
      m->socket = -1;
      return 0;
    case Q7FB_INSTANCE_EXIT:
      // An open link must be released here, because the instance holds the only record of its
      // socket or port.
      if (m && m->state != kClosed) close_link(m, tcp);
      if (m) m->state = kClosed;
      return 0;
    case Q7FB_HOT_RESTART:
      // An on-line change keeps the instance's connection, so the link and a request in flight
      // carry on.
      if (!m || after_change(db)) return 0;
      // The sockets and ports of the previous run are gone.
      if (tcp) {
        // Forgotten without a close. prev_enable is kept, so a block whose enable stayed TRUE
        // waits for a new rising edge.
        m->socket = -1;
        m->state = kClosed;
      } else {
        // The settings text is an input: a port that was open opens again at the next run
        // that finds enable TRUE.
        if (m->state != kClosed) m->prev_enable = 0;
        std::memset(&m->com, 0, sizeof m->com);
        m->state = kClosed;
      }
      return 0;
    case Q7FB_RUN:
      if (m && db && args) run(db, args, m, tcp);
      return 0;
    default: return 0;
  }
}

}  // namespace

// The flag passed on must match the class, because it selects both the transport and the layout of
// the argument words.
uint32_t Q7Mb_MasterTcpBlock(int command, Q7Database* db, void*, void* inst, const uint16_t* args,
                             const uint16_t*) {
  return handler(command, db, inst, args, true);
}

uint32_t Q7Mb_MasterRtuBlock(int command, Q7Database* db, void*, void* inst, const uint16_t* args,
                             const uint16_t*) {
  return handler(command, db, inst, args, false);
}
