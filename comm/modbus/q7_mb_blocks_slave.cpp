// The slave blocks: MBSLAVETCP (a communication server of its own that serves Modbus/TCP
// only), MBSLAVEUDP(EX) (datagrams) and MBSLAVERTU(EX) (a serial port, parsed in place with
// resynchronisation after noise and other devices' answers).
#include <cstring>

#include "comm/modbus/q7_mb.h"
#include "comm/modbus/q7_mb_blocks_int.h"
#include "comm/modbus/q7_mb_link.h"
#include "comm/modbus/q7_mb_records.h"
#include "comm/q7_cs.h"
#include "core/os/q7_clock.h"
#include "core/os/q7_crc.h"
#include "core/vm/q7_database.h"
#include "platform/com_port.h"

using namespace q7mbblk;

namespace {

// ---- MBSLAVETCP ----------------------------------------------------------------------------

struct TcpSlaveInstance {
  // The whole server lives in the instance, so wiping the instance forgets its sockets without
  // closing them.
  Q7CsServer server;
  uint8_t open;
};

// The flag makes a second call, or a call on a zeroed instance, do nothing.
void tcp_close(TcpSlaveInstance* t) {
  if (t->open) Q7Cs_Close(&t->server);
  t->open = 0;
}

void tcp_run(Q7Database* db, const uint16_t* a, TcpSlaveInstance* t) {
  bool enable = get_bool(db, a[0]);
  int32_t port = get_dint(db, a[1]);
  // The port is read for opening only; a new value takes effect after enable has been dropped and
  // raised again.
  if (enable && !t->open && port >= 1 && port <= 65535) {
    // Modbus frames only: no serial link and no discovery of its own.
    Q7CsSettings settings{uint16_t(port), 1, nullptr, 0, 1};
    Q7Cs_Open(&t->server, &settings);
    // Success is judged by the listening socket, not by a return value.
    t->open = t->server.listen_socket >= 0;
    if (!t->open) Q7Cs_Close(&t->server);  // the next run tries anew
  } else if (!enable && t->open) {
    tcp_close(t);
  }
  // A server opened just above is polled in the same run. One request at most is served per run,
  // which bounds the time spent in the cycle.
  if (enable && t->open) {
    Q7CsServer* s = &t->server;
    Q7Cs_Poll(s);
    Q7Cs_CloseIdleSlots(s, s->now, Q7CS_IDLE_TIMEOUT_MS);
    int slot = 0;
    int kind = Q7Cs_NextModbusOnlyRequest(s, &slot);
    if (kind == Q7CS_KIND_MODBUS_TCP) {
      const uint8_t* frame = Q7Cs_GetRequestFrame(s, slot);
      uint8_t* answer = Q7Cs_GetAnswerFrame(s, slot);
      // A length of 0 means there is nothing to send, and the request is then released unanswered.
      uint16_t n = frame && answer
                       ? Q7Mb_ServeFrameAs(config(db), frame, Q7Cs_GetRequestLength(s, slot),
                                           answer, 1, 0)
                       : 0;
      if (n) Q7Cs_SendRawAnswer(s, slot, n);
    }
    // Every request found is given back, whether or not it was answered or was of the expected
    // kind.
    if (kind) Q7Cs_ReleaseRequest(s, slot);
  }
  set_bool(db, a[2], t->open);
}

// ---- MBSLAVEUDP, MBSLAVEUDPEX ----------------------------------------------------------------

void udp_run(Q7Database* db, const uint16_t* a, int32_t* socket, bool ex) {
  // The EX block has the map name as word 4, which moves its output to word 5. The instance is
  // just the socket, -1 while closed.
  bool enable = get_bool(db, a[0]);
  int32_t port = get_dint(db, a[1]);
  int32_t unit = get_dint(db, a[2]);
  bool rtu = get_bool(db, a[3]);
  char name[64] = "";
  if (ex) get_text(db, a[4], name, sizeof name);
  uint16_t out = ex ? a[5] : a[4];
  if (enable && *socket < 0) {
    // Opening needs an existing slave map and a port in range; otherwise the next enabled run
    // tries again. Serving starts in the run after the opening.
    if (Q7Mb_FindSlaveMap(config(db), name) && port >= 0 && port <= 65535)
      Q7Mb_OpenUdpSlave(uint16_t(port), socket);
  } else if (enable) {
    // A unit outside 0 to 255 is passed on as 0, so 300 does not turn into 44 by being cut to a
    // byte.
    Q7Mb_ServeUdp(db, *socket, rtu, uint16_t(unit >= 0 && unit <= 255 ? unit : 0), name);
  } else if (*socket >= 0) {
    Q7Mb_CloseUdpSlave(*socket);
    *socket = -1;
  }
  set_bool(db, out, *socket >= 0);
}

// ---- MBSLAVERTU, MBSLAVERTUEX ----------------------------------------------------------------

constexpr uint16_t kBuffer = 256;
// After a silence longer than this, a partial frame in the buffer is dropped.
constexpr uint32_t kStaleMs = 5000;

// `rx` gathers bytes over several runs and its first byte is taken as the start of a frame. `tx`
// holds one answer, and nothing is received while answer_length is not 0.
struct RtuSlaveInstance {
  uint8_t rx[kBuffer];
  uint8_t tx[kBuffer];
  uint16_t received;
  // Both predicted lengths describe the frame starting at rx[0] and lose their meaning as soon as
  // the front of the buffer moves.
  uint16_t request_length;  // 0 while unknown, 0xFFFF when the bytes are no request
  uint16_t other_length;    // of another device's answer; 0 while unknown
  uint16_t examined;
  uint16_t answer_length;
  uint16_t answer_sent;
  ComPort com;
  uint8_t open;
};
static_assert(sizeof(RtuSlaveInstance) <= 576);

// Tick of the last byte received on each port, shared by every RTU slave block.
uint32_t g_last_rx[COM_STATE_PORTS];

// Also used for other_length. No real length reaches it, since predictions end at 246 + 9 = 255.
constexpr uint16_t kNoRequest = 0xFFFF;

// Filters candidates during resync only. A code accepted here, such as server id, can still be
// turned down by predict.
bool known_code(uint8_t c) {
  return (c >= Q7MB_FC_READ_COILS && c <= Q7MB_FC_DIAGNOSTICS) ||
         c == Q7MB_FC_WRITE_MULTIPLE_COILS || c == Q7MB_FC_WRITE_MULTIPLE_REGISTERS ||
         c == Q7MB_FC_REPORT_SERVER_ID || c == Q7MB_FC_READ_WRITE_REGISTERS ||
         c == Q7MB_FC_DEVICE_ID;
}

// Every removal from the buffer goes through here, so the predictions are reset together with the
// bytes they describe. With 20 bytes received and n = 8, the last 12 move to the front.
void drop_front(RtuSlaveInstance* r, uint16_t n) {
  if (n > r->received) n = r->received;
  std::memmove(r->rx, r->rx + n, r->received - n);
  r->received = uint16_t(r->received - n);
  r->request_length = r->other_length = r->examined = 0;
}

// From the second byte on, the first byte that could start a request of ours or a
// broadcast (followed by a known function code); everything before it goes.
void resync(RtuSlaveInstance* r, uint8_t unit) {
  // Starting at 1 drops at least one byte, without which the loop in parse could spin forever. For
  // unit 5 and the bytes 05 99 05 03, the search stops at index 2. A matching last byte is kept,
  // as its function code may still come.
  uint16_t i = 1;
  for (; i < r->received; ++i) {
    bool ours = r->rx[i] == unit || r->rx[i] == 0;
    if (ours && (i + 1 >= r->received || known_code(r->rx[i + 1]))) break;
  }
  drop_front(r, i);
}

// Needs n of at least 2; the predicted lengths passed in are 5 or more. The CRC stands low byte
// first.
bool crc_ok(const uint8_t* p, uint16_t n) {
  uint16_t crc = Q7Util_Crc16(p, uint16_t(n - 2));
  return p[n - 2] == uint8_t(crc) && p[n - 1] == uint8_t(crc >> 8);
}

// Predicted lengths of what the buffer starts with; false when the head is unusable.
bool predict(RtuSlaveInstance* r) {
  // Needs two bytes in the buffer, which parse makes sure of. A length still 0 is tried again when
  // more bytes are there.
  uint8_t code = r->rx[1];
  if (r->request_length == 0) {
    switch (code) {
      case Q7MB_FC_READ_COILS: case Q7MB_FC_READ_DISCRETE_INPUTS:
      case Q7MB_FC_READ_HOLDING_REGISTERS: case Q7MB_FC_READ_INPUT_REGISTERS:
      case Q7MB_FC_WRITE_SINGLE_COIL: case Q7MB_FC_WRITE_SINGLE_REGISTER:
      // Unit, function code, two words and the CRC: 1 + 1 + 4 + 2.
      case Q7MB_FC_DIAGNOSTICS: r->request_length = 8; break;
      case Q7MB_FC_DEVICE_ID: r->request_length = 7; break;
      case Q7MB_FC_WRITE_MULTIPLE_COILS: case Q7MB_FC_WRITE_MULTIPLE_REGISTERS:
        // The byte count is the seventh byte: two registers give 4 + 9 = 13. Counts above 246 are
        // refused so that a request stays below the 256 bytes at which rtu_run empties the buffer.
        if (r->received >= 7)
          r->request_length = r->rx[6] > 246 ? kNoRequest : uint16_t(r->rx[6] + 9);
        break;
      default: r->request_length = kNoRequest; break;
    }
  }
  if (r->other_length == 0) {
    // The same bytes may be an answer on the shared line: unit, code with the exception bit,
    // exception code and CRC make 5.
    if (code & Q7MB_FC_EXCEPTION) r->other_length = 5;
    else if (code >= Q7MB_FC_READ_COILS && code <= Q7MB_FC_READ_INPUT_REGISTERS) {
      // The count byte is the third one, so the length stays unknown until it is there.
      if (r->received >= 3) r->other_length = r->rx[2] + 5u > 250 ? kNoRequest : uint16_t(r->rx[2] + 5);
    } else if (code == Q7MB_FC_WRITE_SINGLE_COIL || code == Q7MB_FC_WRITE_SINGLE_REGISTER ||
               code == Q7MB_FC_DIAGNOSTICS || code == Q7MB_FC_WRITE_MULTIPLE_COILS ||
               code == Q7MB_FC_WRITE_MULTIPLE_REGISTERS) {
      r->other_length = 8;
    } else if (code == Q7MB_FC_DEVICE_ID) {
      r->other_length = 10;
    } else {
      r->other_length = kNoRequest;
    }
  }
  // Unusable only when the bytes can be neither a request nor an answer; a length still unknown
  // counts as usable.
  return !(r->request_length == kNoRequest && r->other_length == kNoRequest);
}

void parse(Q7Database* db, RtuSlaveInstance* r, uint8_t unit, uint16_t override_unit,
           const char* name) {
  // Each pass either removes bytes or returns, which is what ends the loop.
  while (r->received > 0) {
    // Only our unit or the broadcast unit 0 may stand at the front.
    if (r->rx[0] != unit && r->rx[0] != 0) {
      resync(r, unit);
      continue;
    }
    if (r->received < 2) return;
    if (!predict(r)) {
      drop_front(r, 1);
      continue;
    }
    r->examined = r->received;
    uint16_t req = r->request_length;
    // The request reading is tried before the answer reading, because a single write and its
    // answer both have 8 bytes.
    if (req != 0 && req != kNoRequest && r->examined >= req) {
      if (crc_ok(r->rx, req)) {
        uint16_t n = Q7Mb_ServeFrameEx(config(db), r->rx, uint16_t(req - 2), r->tx, 0,
                                       override_unit, name);
        // A broadcast is carried out but not answered. The answer must leave room for the CRC, so
        // n may be at most 254.
        if (n && r->rx[0] != 0 && n + 2u <= kBuffer) {
          uint16_t crc = Q7Util_Crc16(r->tx, n);
          r->tx[n] = uint8_t(crc);
          r->tx[n + 1] = uint8_t(crc >> 8);
          r->answer_length = uint16_t(n + 2);
          r->answer_sent = 0;
        }
        drop_front(r, req);
        // One request per run: `tx` holds a single answer, which must go out before the next
        // request is served. Later bytes wait in `rx`.
        return;
      }
      r->request_length = kNoRequest;  // only another device's answer can it still be
    }
    uint16_t other = r->other_length;
    // A reading is finished when it is ruled out or more bytes are there than it needs. An unknown
    // length finishes nothing, so parse waits.
    bool req_done = r->request_length == kNoRequest || (r->request_length && r->examined > r->request_length);
    bool other_done = other == kNoRequest || (other && r->examined > other);
    if (req_done && other_done) {
      resync(r, unit);
      continue;
    }
    // The answer is recognised only when the buffer holds exactly its length and the request
    // reading has been ruled out.
    if (other != 0 && other != kNoRequest && r->examined == other && req_done && crc_ok(r->rx, other)) {
      drop_front(r, other);  // another device's answer, whole
      continue;
    }
    return;  // wait for more bytes
  }
}

// Also called for instances that opened nothing, hence the check of the port record.
void rtu_close(RtuSlaveInstance* r) {
  if (com_is_open(&r->com)) com_close(&r->com);
  r->open = 0;
}

void rtu_run(Q7Database* db, const uint16_t* a, RtuSlaveInstance* r, bool ex) {
  bool enable = get_bool(db, a[0]);
  int32_t unit_in = get_dint(db, a[2]);
  char name[64] = "";
  if (ex) get_text(db, a[3], name, sizeof name);
  uint16_t out = ex ? a[4] : a[3];
  Q7MbNode* map = Q7Mb_FindSlaveMap(config(db), name);
  // Without a slave map the port stays closed. A failed opening leaves `open` at 0, so it is tried
  // again on each enabled run.
  if (enable && !r->open && map) {
    char settings[64];
    get_text(db, a[1], settings, sizeof settings);
    // Clears old bytes, predictions and a pending answer. It must come before com_init_port, whose
    // result it would wipe out.
    std::memset(r, 0, sizeof *r);
    com_init_port(&r->com);
    int port = q7mb_settings_port(settings);
    r->open = port >= 1 && port <= COM_MAX_PORT && com_open(&r->com, settings) ? 1 : 0;
  } else if (!enable && r->open) {
    rtu_close(r);
  }
  if (r->open && com_is_open(&r->com)) {
    if (r->answer_length) {
      uint16_t rest = uint16_t(r->answer_length - r->answer_sent);
      // The answer counts as sent only when the port takes the whole rest; otherwise the same
      // bytes are offered in the next run.
      if (com_send(&r->com, rest, r->tx + r->answer_sent) == rest) r->answer_length = r->answer_sent = 0;
    } else {
      // Keeps the index inside g_last_rx when the record's port number is out of range.
      int port = r->com.port >= 0 && r->com.port < COM_STATE_PORTS ? r->com.port : 0;
      uint32_t t = now(db);
      // There is room left here, because a full buffer is emptied at the end of each receiving
      // run.
      int n = com_recv(&r->com, kBuffer - r->received, r->rx + r->received);
      if (n > 0) {
        r->received = uint16_t(r->received + n);
        g_last_rx[port] = t;
      } else if (r->received && Q7Os_TimeDiff(t, g_last_rx[port]) > kStaleMs) {
        drop_front(r, r->received);  // a half frame nobody finishes
        g_last_rx[port] = t;
      }
      // A unit input from 1 to 255 wins; otherwise the unit of the map's source node applies. With
      // neither, 0 is left and only broadcasts match.
      uint16_t own = uint16_t(unit_in >= 1 && unit_in <= 255
                                  ? unit_in
                                  : (map ? q7mb_src_node(map->source).port_or_unit : 0));
      parse(db, r, uint8_t(own), uint16_t(unit_in >= 1 && unit_in <= 255 ? unit_in : 0), name);
      if (r->received >= kBuffer) drop_front(r, r->received);  // never stuck on a full buffer
    }
  }
  set_bool(db, out, r->open);
}

// ---- handlers ------------------------------------------------------------------------------

enum Kind { kTcp, kUdp, kUdpEx, kRtu, kRtuEx };

// `ids` is indexed by Kind, so the table and the enum must keep the same order.
uint32_t handler(int command, Q7Database* db, void* inst, const uint16_t* args, Kind k) {
  static const uint16_t ids[] = {Q7MB_CLASS_SLAVE_TCP, Q7MB_CLASS_SLAVE_UDP,
                                 Q7MB_CLASS_SLAVE_UDP_EX, Q7MB_CLASS_SLAVE_RTU,
                                 Q7MB_CLASS_SLAVE_RTU_EX};
  // Three views of the same memory; only the one that belongs to `k` may be used.
  auto* tcp = static_cast<TcpSlaveInstance*>(inst);
  auto* udp = static_cast<int32_t*>(inst);
  auto* rtu = static_cast<RtuSlaveInstance*>(inst);
  switch (command) {
    case Q7FB_CLASS_ID: return ids[k];
    case Q7FB_INSTANCE_SIZE: {
      uint32_t size = info_size(ids[k]);
      uint32_t need = k == kTcp ? sizeof(TcpSlaveInstance)
                                : (k == kUdp || k == kUdpEx) ? 4u : sizeof(RtuSlaveInstance);
      // The larger of the two sizes is reported, so the structure fits even if the table's entry
      // is smaller.
      return size > need ? size : need;
    }
    case Q7FB_CHECK_ARGS: return 1;
    case Q7FB_INSTANCE_INIT:
      if (!inst) return 0;
      // Zeros mean closed for the TCP and RTU instances, but for UDP 0 could be a real socket, so
      // -1 is stored.
      if (k == kTcp) std::memset(tcp, 0, sizeof *tcp);
      else if (k == kUdp || k == kUdpEx) *udp = -1;
      else std::memset(rtu, 0, sizeof *rtu);
      return 0;
    case Q7FB_INSTANCE_EXIT:
      if (!inst) return 0;
      if (k == kTcp) tcp_close(tcp);
      else if (k == kUdp || k == kUdpEx) {
        Q7Mb_CloseUdpSlave(*udp);
        *udp = -1;
      } else rtu_close(rtu);
      return 0;
    case Q7FB_HOT_RESTART:
      // An on-line change keeps what is open; otherwise the old handles are forgotten without
      // being closed.
      if (!inst || after_change(db)) return 0;
      // What the previous run opened is gone.
      // An RTU slave's port record names a handle the stop closed (and the host may have
      // handed out again): it is forgotten too, and the next enabled run opens the port.
      if (k == kTcp) std::memset(tcp, 0, sizeof *tcp);
      else if (k == kUdp || k == kUdpEx) *udp = -1;
      else std::memset(rtu, 0, sizeof *rtu);
      return 0;
    case Q7FB_RUN:
      if (!inst || !db || !args) return 0;
      if (k == kTcp) tcp_run(db, args, tcp);
      else if (k == kUdp || k == kUdpEx) udp_run(db, args, udp, k == kUdpEx);
      else rtu_run(db, args, rtu, k == kRtuEx);
      return 0;
    default: return 0;
  }
}

}  // namespace

// Gives the entry points one common signature, which must match the declarations in
// q7_mb_blocks_int.h and Q7FbHandler.
#define Q7MB_SLAVE_BLOCK(fn, kind)                                                    \
  uint32_t fn(int command, Q7Database* db, void*, void* inst, const uint16_t* args, \
              const uint16_t*) {                                                    \
    return handler(command, db, inst, args, kind);                                  \
  }
Q7MB_SLAVE_BLOCK(Q7Mb_SlaveTcpBlock, kTcp)
Q7MB_SLAVE_BLOCK(Q7Mb_SlaveUdpBlock, kUdp)
Q7MB_SLAVE_BLOCK(Q7Mb_SlaveUdpExBlock, kUdpEx)
Q7MB_SLAVE_BLOCK(Q7Mb_SlaveRtuBlock, kRtu)
Q7MB_SLAVE_BLOCK(Q7Mb_SlaveRtuExBlock, kRtuEx)
