// Communication server: transport, framing, request queue, discovery.
#include "comm/q7_cs.h"

#include <cstdio>
#include <cstring>

#include "comm/q7_cs_file.h"
#include "comm/q7_cs_internal.h"
#include "comm/q7_cs_serial.h"
#include "core/os/drv_sys.h"
#include "core/os/q7_socket.h"
#include "core/vm/q7_mem.h"

using namespace q7cs;

namespace {

constexpr uint16_t kBacklog = 32;
constexpr uint16_t kDiscoveryMax = 256;

bool answer_busy(const Q7CsSlot& s) { return (s.flags & (Q7CS_ANSWER | Q7CS_SENDING)) != 0; }

void Q7Cs_AnswerDiscovery(Q7CsServer* server) {
  uint8_t buffer[kDiscoveryMax];
  Q7Os_SockAddr from;
  int n = Q7Os_UdpRecvFrom(server->udp_socket, buffer, kDiscoveryMax, &from);
  if (n != 4 || std::memcmp(buffer, "disc", 4) != 0) return;
  char answer[40];
  int len = std::snprintf(answer, sizeof answer, "disc:%ld,9000,Q7",
                          static_cast<long>(server->tcp_port));
  Q7Os_UdpSendTo(server->udp_socket, &from, answer, static_cast<uint16_t>(len));
}

void Q7Cs_AcceptClient(Q7CsServer* server) {
  int32_t s = Q7Os_TcpAcceptEx(server->listen_socket, &server->accept_failed);
  if (s < 0) return;
  for (int i = 0; i < Q7CS_SLOTS; ++i) {
    Q7CsSlot& slot = server->slots[i];
    if (slot.flags != 0) continue;
    std::memset(&slot, 0, sizeof slot);
    slot.flags = Q7CS_TCP | Q7CS_IN_USE;
    slot.last_activity = 0;
    slot.socket = s;
    slot.id = static_cast<uint16_t>(i + 1);
    return;
  }
  Q7Os_SocketClose(s);  // no free slot: the client sees a reset
}

void Q7Cs_SendSlot(Q7CsServer* server, int index) {
  Q7CsSlot& s = server->slots[index];
  if (!(s.flags & (Q7CS_ANSWER | Q7CS_SENDING))) return;
  uint8_t broken = 0;
  int sent = 0;
  if (s.answer_left > 0) {
    uint16_t from = static_cast<uint16_t>(s.answer_len - s.answer_left);
    sent = Q7Os_TcpSend(s.socket, s.answer_left, s.tx + from, &broken);
  }
  if (broken) {
    free_tcp_slot(server, index);
    return;
  }
  if (sent > 0) {
    s.answer_left = static_cast<uint16_t>(s.answer_left - sent);
    s.last_activity = 0;
  }
  if (s.answer_left == 0) {
    s.answer_len = 0;
    s.flags &= static_cast<uint16_t>(~(Q7CS_ANSWER | Q7CS_SENDING));
  } else {
    s.flags |= Q7CS_SENDING;
  }
}

void drop_head(Q7CsSlot& s) {
  s.received = 0;
  s.expected = 0;
  s.flags &= static_cast<uint16_t>(~Q7CS_RECEIVING);
}

// What one read of the receive step came to: nothing ready, bytes taken (the head or frame
// read on, or a bad head discarded), or the slot freed.
enum class Step { kIdle, kRead, kGone };

// One read into the slot's frame, never past its end, and the framing rule applied to it.
Step receive_once(Q7CsServer* server, int index) {
  Q7CsSlot& s = server->slots[index];
  uint16_t want = s.expected ? static_cast<uint16_t>(s.expected - s.received)
                             : static_cast<uint16_t>(4 - s.received);
  if (want == 0) return Step::kIdle;
  uint8_t broken = 0;
  int n = Q7Os_TcpRecv(s.socket, want, s.rx + s.received, &broken);
  if (broken) {
    free_tcp_slot(server, index);
    return Step::kGone;
  }
  if (n <= 0) return Step::kIdle;
  s.last_activity = 0;
  s.received = static_cast<uint16_t>(s.received + n);

  if (s.expected == 0) {
    if (s.received < 4) return Step::kRead;
    if (is_mark_head(s.rx)) {
      uint16_t len = Q7_GetBE16(s.rx + 2);
      if (len > Q7CS_MAX_FRAME_LEN) {
        drv_report_error("Invalid frame size - endianness maybe incorrect");
        drop_head(s);
        return Step::kRead;
      }
      s.expected = static_cast<uint16_t>(len + 4);
    } else {
      if (s.rx[2] != 0 || s.rx[3] != 0) {  // MBAP protocol id must be 0
        drop_head(s);
        return Step::kRead;
      }
      s.expected = 6;
    }
    s.flags |= Q7CS_RECEIVING;
  }
  if (s.received < s.expected) return Step::kRead;
  if (s.received == 6 && !is_mark_head(s.rx)) {
    uint16_t m = Q7_GetBE16(s.rx + 4);
    if (m == 0 || m > 256) drop_head(s);
    else s.expected = static_cast<uint16_t>(m + 6);
    return Step::kRead;
  }
  s.flags &= static_cast<uint16_t>(~Q7CS_RECEIVING);
  s.flags |= Q7CS_REQUEST;
  return Step::kRead;
}

// A peer that sends bytes which never form a head must not hold its slot for as long as
// the discarding takes at one head per step: the step reads on while bytes are there, so
// every head already received is tried (at the same positions as one head per step would)
// and the peer's close is seen once they are gone. Reads still stop at the frame's end, and
// the bound keeps one flooding peer from holding up the main loop's pass.
constexpr uint32_t kResyncReadsPerStep = 64 * 1024;

// True when the socket had nothing more to give.
bool Q7Cs_ReceiveSlot(Q7CsServer* server, int index) {
  for (uint32_t reads = 0; reads < kResyncReadsPerStep; ++reads) {
    // One request per slot; the next waits in the socket.
    if (server->slots[index].flags & Q7CS_REQUEST) return false;
    Step step = receive_once(server, index);
    if (step == Step::kIdle) return true;
    if (step == Step::kGone) return false;
  }
  return false;
}

// One send step, then one receive step, for every TCP slot. No receive for a slot the wait
// found quiet, nor for one whose socket was found empty earlier in this poll (`drained`,
// bit i for slot i + 1): a moment later it would be empty still.
void Q7Cs_PumpTcpSlots(Q7CsServer* server, uint32_t* drained) {
  for (int i = 0; i < Q7CS_SLOTS; ++i) {
    if (!(server->slots[i].flags & Q7CS_TCP)) continue;
    Q7Cs_SendSlot(server, i);
    uint32_t bit = 1u << i;
    bool quiet = (server->quiet_known && (server->quiet_slots & bit)) || (*drained & bit);
    if ((server->slots[i].flags & Q7CS_TCP) && !quiet && Q7Cs_ReceiveSlot(server, i))
      *drained |= bit;
  }
}

// Kind of a complete request, from its head and its transport.
int request_kind(const Q7CsSlot& s) {
  if (is_mark_head(s.rx)) return s.rx[4];
  return (s.flags & Q7CS_TCP) ? Q7CS_KIND_MODBUS_TCP : Q7CS_KIND_MODBUS_RTU;
}

// Kinds the server answers itself: file transfer, status probe, and a kind-0 frame, which
// cannot be handed out by its kind (0 means "no request") and is refused like any kind
// missing from the table.
bool Q7Cs_ServeInline(Q7CsServer* server, int slot, int kind) {
  Q7CsSlot& s = server->slots[slot - 1];
  switch (kind) {
    case Q7CS_KIND_FILE_TRANSFER:
      Q7Cs_FileTransfer(server, slot);
      return true;
    case Q7CS_KIND_STATUS_PROBE: {
      bool one = Q7Cs_GetRequestLength(server, slot) >= 7 && Q7_GetBE16(s.rx + 5) == 1;
      Q7Cs_SendStatus(server, slot, one ? 0 : 1);
      Q7Cs_ReleaseRequest(server, slot);
      return true;
    }
    case Q7CS_KIND_NONE:
      Q7Cs_SendStatus(server, slot, 1);
      Q7Cs_ReleaseRequest(server, slot);
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace q7cs {

Q7CsSlot* request_slot(Q7CsServer* server, int slot) {
  Q7CsSlot* s = slot_at(server, slot);
  if (!s || !(s->flags & Q7CS_IN_USE) || !(s->flags & Q7CS_REQUEST)) return nullptr;
  return s;
}

void free_tcp_slot(Q7CsServer* server, int index) {
  Q7CsSlot& s = server->slots[index];
  if ((s.flags & Q7CS_TCP) && s.socket >= 0) Q7Os_SocketClose(s.socket);
  if (server->transfer_owner == index + 1) end_transfer(server);
  std::memset(&s, 0, sizeof s);
}

void Q7Cs_QueueAnswer(Q7CsServer* server, int index, uint16_t n) {
  Q7CsSlot& s = server->slots[index];
  s.answer_len = n;
  s.answer_left = n;
  s.flags |= Q7CS_ANSWER;
}

}  // namespace q7cs

void Q7Cs_Open(Q7CsServer* server, const Q7CsSettings* settings) {
  std::memset(server, 0, sizeof *server);
  server->listen_socket = -1;
  server->udp_socket = -1;
  uint16_t backlog = kBacklog;
  if (settings && !settings->serial_off && settings->serial) {
    Q7Cs_OpenSerial(server, settings->serial);
    backlog = kBacklog - 1;  // slot 1 is the serial link's, opened or not
  }
  // A failure to start the socket library shows as the listener failing below.
  Q7Os_SocketStartup();
  uint16_t port = settings ? settings->tcp_port : Q7CS_DEFAULT_TCP_PORT;
  if (port != 0) {
    int32_t s = -1;
    if (Q7Os_TcpListen(port, backlog, &s) != 0) {
      s = -1;
      server->listen_error = Q7Os_LastOpenError();
    }
    server->listen_socket = s;
  }
  server->tcp_port = port;
  server->discovery_port =
      settings && settings->discovery_port ? settings->discovery_port : Q7CS_DISCOVERY_PORT;
  int32_t u = -1;
  if (!(settings && settings->no_discovery) && Q7Os_UdpOpen(server->discovery_port, &u) == 0) {
    Q7Os_UdpEnableBroadcast(u);
    server->udp_socket = u;
  } else {
    server->discovery_error = Q7Os_LastOpenError();
  }
}

void Q7Cs_CloseTcpSlots(Q7CsServer* server) {
  for (int i = 0; i < Q7CS_SLOTS; ++i)
    if (server->slots[i].flags & Q7CS_TCP) free_tcp_slot(server, i);
  if (server->listen_socket >= 0) Q7Os_SocketClose(server->listen_socket);
  server->listen_socket = -1;
}

void Q7Cs_Close(Q7CsServer* server) {
  if (!server) return;
  Q7Cs_CloseTcpSlots(server);
  Q7Os_SocketCleanup();
  if (server->udp_socket >= 0) Q7Os_SocketClose(server->udp_socket);
  server->udp_socket = -1;
  if (server->slots[0].flags & Q7CS_SERIAL) Q7Cs_CloseSerial(server);
  end_transfer(server);
  std::memset(server, 0, sizeof *server);
}

void Q7Cs_Poll(Q7CsServer* server) {
  server->now = drv_get_tick();
  bool quiet = server->quiet_known != 0;
  if (server->udp_socket >= 0 && !(quiet && server->udp_quiet)) Q7Cs_AnswerDiscovery(server);
  if (server->listen_socket >= 0 && !(quiet && server->listener_quiet)) Q7Cs_AcceptClient(server);
  uint32_t drained = 0;
  Q7Cs_PumpTcpSlots(server, &drained);
  Q7Cs_PumpTcpSlots(server, &drained);
  if (server->slots[0].flags & Q7CS_SERIAL) {
    Q7Cs_PollSerial(server);
    Q7Cs_PollSerial(server);
  }
}

namespace {

// The first complete request, serving the kinds the server answers itself when `inline_kinds`.
int next_request(Q7CsServer* server, int* slot, bool inline_kinds) {
  if (!server) return 0;
  for (int i = 0; i < Q7CS_SLOTS;) {
    Q7CsSlot& s = server->slots[i];
    // A request whose slot is still sending the previous answer waits until the answer
    // buffer is free, so that its own answer is never dropped.
    if (!(s.flags & Q7CS_IN_USE) || !(s.flags & Q7CS_REQUEST) || answer_busy(s)) {
      ++i;
      continue;
    }
    int kind = request_kind(s);
    if (inline_kinds && Q7Cs_ServeInline(server, i + 1, kind)) {
      i = 0;
      continue;
    }
    if (slot) *slot = i + 1;
    return kind;
  }
  return 0;
}

}  // namespace

int Q7Cs_NextRequest(Q7CsServer* server, int* slot) { return next_request(server, slot, true); }

int Q7Cs_NextModbusOnlyRequest(Q7CsServer* server, int* slot) {
  return next_request(server, slot, false);
}

void Q7Cs_ReleaseRequest(Q7CsServer* server, int slot) {
  Q7CsSlot* s = slot_at(server, slot);
  if (!s || !(s->flags & Q7CS_IN_USE)) return;
  s->flags &= static_cast<uint16_t>(~(Q7CS_REQUEST | Q7CS_RECEIVING));
  s->received = 0;
  s->expected = 0;
}

uint8_t* Q7Cs_GetRequestFrame(Q7CsServer* server, int slot) {
  Q7CsSlot* s = request_slot(server, slot);
  return s ? s->rx : nullptr;
}

uint8_t* Q7Cs_GetRequestBody(Q7CsServer* server, int slot) {
  Q7CsSlot* s = request_slot(server, slot);
  return s && is_mark_head(s->rx) && s->rx[4] == Q7CS_KIND_WORKSTATION ? s->rx + 5 : nullptr;
}

uint16_t Q7Cs_GetRequestLength(Q7CsServer* server, int slot) {
  Q7CsSlot* s = request_slot(server, slot);
  if (!s) return 0;
  // The serial link's CRC is not part of the frame.
  if (s->flags & Q7CS_SERIAL) return s->received >= 2 ? static_cast<uint16_t>(s->received - 2) : 0;
  return s->received;
}

uint8_t* Q7Cs_GetAnswerFrame(Q7CsServer* server, int slot) {
  Q7CsSlot* s = slot_at(server, slot);
  return s && (s->flags & Q7CS_IN_USE) && !answer_busy(*s) ? s->tx : nullptr;
}

uint8_t* Q7Cs_GetAnswerBody(Q7CsServer* server, int slot) {
  uint8_t* frame = Q7Cs_GetAnswerFrame(server, slot);
  return frame ? frame + 5 : nullptr;
}

void Q7Cs_SendStatus(Q7CsServer* server, int slot, uint16_t status) {
  Q7CsSlot* s = slot_at(server, slot);
  // Never to a Modbus client: the frame must be one of ours.
  if (!s || !(s->flags & Q7CS_IN_USE) || answer_busy(*s) || !is_mark_head(s->rx)) return;
  s->tx[0] = kMark0;
  s->tx[1] = kMark1;
  s->tx[2] = 0;
  s->tx[3] = 3;
  s->tx[4] = s->rx[4];
  Q7_PutBE16(s->tx + 5, status);
  Q7Cs_QueueAnswer(server, slot - 1, 7);
}

void Q7Cs_SendAnswer(Q7CsServer* server, int slot, uint16_t n) {
  Q7CsSlot* s = slot_at(server, slot);
  if (!s || !(s->flags & Q7CS_IN_USE) || answer_busy(*s) || n > kMaxAnswer - 5) return;
  s->tx[0] = s->rx[0];
  s->tx[1] = s->rx[1];
  Q7_PutBE16(s->tx + 2, static_cast<uint16_t>(n + 1));
  s->tx[4] = Q7CS_KIND_WORKSTATION;
  Q7Cs_QueueAnswer(server, slot - 1, static_cast<uint16_t>(n + 5));
}

void Q7Cs_SendRawAnswer(Q7CsServer* server, int slot, uint16_t n) {
  Q7CsSlot* s = slot_at(server, slot);
  if (!s || !(s->flags & Q7CS_IN_USE) || answer_busy(*s) || n == 0 || n > kMaxAnswer) return;
  Q7Cs_QueueAnswer(server, slot - 1, n);
}

int Q7Cs_GetDownloadRequest(Q7CsServer* server, int slot, Q7DownloadParams* out) {
  Q7CsSlot* s = request_slot(server, slot);
  uint16_t frame = Q7Cs_GetRequestLength(server, slot);
  if (!s || !out || !is_mark_head(s->rx)) return 0;
  int kind = s->rx[4];
  if (kind < Q7CS_KIND_DL_OPEN || kind > Q7CS_KIND_DL_CLOSE || frame < 11) return 0;
  // The name ends with a NUL inside the frame, within 256 bytes.
  const uint8_t* name = s->rx + 10;
  uint32_t room = frame - 10u;
  if (room > 256) room = 256;
  const void* nul = std::memchr(name, 0, room);
  if (!nul) return 0;
  uint32_t data_at = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - s->rx) + 1;
  uint32_t count = Q7_GetBE32(s->rx + 6);
  // A block's data count must lie inside the frame.
  if (kind == Q7CS_KIND_DL_WRITE && static_cast<uint64_t>(data_at) + count > frame) return 0;
  out->target = s->rx[5];
  out->length = count;
  out->name = reinterpret_cast<const char*>(name);
  out->data = s->rx + data_at;
  return 1;
}

int Q7Cs_GetControlRequest(Q7CsServer* server, int slot, Q7StartRequest* out) {
  Q7CsSlot* s = request_slot(server, slot);
  uint16_t frame = Q7Cs_GetRequestLength(server, slot);
  if (!s || !out || !is_mark_head(s->rx)) return 0;
  int kind = s->rx[4];
  if (kind < Q7CS_KIND_STOP || kind > Q7CS_KIND_ONLINE_CHANGE || frame < 8) return 0;
  const uint8_t* name = s->rx + 7;
  if (!std::memchr(name, 0, frame - 7u)) return 0;
  out->option0 = s->rx[5] ? 1 : 0;
  out->option1 = s->rx[6] ? 1 : 0;
  out->name = reinterpret_cast<const char*>(name);
  return 1;
}

void Q7Cs_CloseIdleSlots(Q7CsServer* server, uint32_t now_ms, uint32_t timeout_ms) {
  for (int i = 0; i < Q7CS_SLOTS; ++i) {
    Q7CsSlot& s = server->slots[i];
    if (!(s.flags & Q7CS_TCP)) continue;
    if (s.last_activity == 0) {
      // 0 means "not started": a tick of exactly 0 starts it one millisecond late.
      s.last_activity = now_ms ? now_ms : 1;
    } else if (Q7Os_TimeDiff(now_ms, s.last_activity) > timeout_ms) {
      free_tcp_slot(server, i);
    }
  }
}

int Q7Cs_CountBusySlots(const Q7CsServer* server) {
  int n = 0;
  for (const Q7CsSlot& s : server->slots)
    if (s.flags != 0 && s.id != 0) ++n;
  return n;
}

int Q7Cs_WaitItems(const Q7CsServer* server, Q7Os_WaitItem* items, int max) {
  int n = 0;
  auto add = [&](int32_t handle, uint8_t serial, uint8_t wanted) {
    if (n < max) items[n++] = Q7Os_WaitItem{handle, serial, wanted, 0};
  };
  if (server->listen_socket >= 0 && !server->accept_failed)
    add(server->listen_socket, 0, Q7OS_WAIT_READ);
  if (server->udp_socket >= 0) add(server->udp_socket, 0, Q7OS_WAIT_READ);
  for (const Q7CsSlot& s : server->slots) {
    bool request = (s.flags & Q7CS_IN_USE) && (s.flags & Q7CS_REQUEST);
    if (request && !answer_busy(s)) return -1;
    if (s.flags & Q7CS_TCP) {
      if (s.socket < 0) continue;
      // A held request keeps the next one in the socket: only its answer can move.
      uint8_t wanted = request ? 0 : Q7OS_WAIT_READ;
      if (answer_busy(s)) wanted |= Q7OS_WAIT_WRITE;
      if (wanted) add(s.socket, 0, wanted);
    } else if ((s.flags & Q7CS_SERIAL) && !request && com_is_open(&s.com)) {
      // An answer the transmit ring could not take yet is retried at the next pass.
      add(s.com.handle, 1, Q7OS_WAIT_READ);
    }
  }
  return n;
}

void Q7Cs_NoteWaitResult(Q7CsServer* server, const Q7Os_WaitItem* items, int n) {
  server->listener_quiet = server->udp_quiet = 0;
  server->quiet_slots = 0;
  int slot = 0;  // clients come in slot order (Q7Cs_WaitItems)
  for (int k = 0; k < n; ++k) {
    const Q7Os_WaitItem& item = items[k];
    if (item.serial) continue;
    bool quiet = item.ready == 0 && (item.wanted & Q7OS_WAIT_READ);
    if (item.handle == server->listen_socket) {
      server->listener_quiet = quiet;
    } else if (item.handle == server->udp_socket) {
      server->udp_quiet = quiet;
    } else {
      while (slot < Q7CS_SLOTS && !((server->slots[slot].flags & Q7CS_TCP) &&
                                    server->slots[slot].socket == item.handle))
        ++slot;
      if (slot == Q7CS_SLOTS) break;
      if (quiet) server->quiet_slots |= 1u << slot;
      ++slot;
    }
  }
  server->quiet_known = 1;
}

bool Q7Cs_AnswerPending(const Q7CsServer* server) {
  for (const Q7CsSlot& s : server->slots)
    if ((s.flags & Q7CS_IN_USE) && answer_busy(s)) return true;
  return false;
}
