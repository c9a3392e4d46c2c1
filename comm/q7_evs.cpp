// Event server: client slots with their four queues, the per-client state machine, framing,
// acknowledgement and the posts.
#include "comm/q7_evs.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/os/q7_bytes.h"
#include "core/os/q7_clock.h"
#include "core/os/q7_socket.h"
#include "host/winsock.h"

namespace {

constexpr uint32_t kFrameHead = 6;   // mark, length, kind, event count
constexpr uint32_t kEventHead = 12;  // type, sub-type, length, client id, date, time
constexpr uint32_t kMaxEvents = 255;
constexpr uint32_t kRequestTimeoutMs = 5000;
constexpr uint32_t kKeepAliveMs = 2000;
constexpr int kAcceptPerPoll = 9;
constexpr uint16_t kBacklog = 32;
constexpr uint16_t kLostMax = 0xFFFF;
// Bytes a client may push at us per step before we stop discarding for this poll.
constexpr uint32_t kDiscardPerStep = 4096;
// A push client gets no new frame while more than this waits in its connection for it to
// read: a client that stops reading is then seen as one making no progress, not only once
// the system's own buffers (megabytes) have filled.
constexpr uint32_t kPushBacklog = 8 * Q7EVS_FRAME_BUFFER;

enum : uint16_t { kQueueEmpty = 0x0001 };
enum : uint16_t { kClientsChanged = 0x0001 };
enum : uint16_t { kNew = 0, kIdle = 1, kSending = 2, kWaiting = 3 };

uint32_t round8(uint64_t n) { return uint32_t((n + 7) & ~uint64_t(7)); }

}  // namespace

struct Q7EvsQueue {
  uint32_t capacity;
  uint32_t key;
  uint8_t* storage;
  uint32_t in_flight;  // bytes from the front that are in the frame being sent
  uint32_t used;
  uint16_t flags;
  uint16_t lost;           // events dropped since the client last acknowledged a marker
  uint16_t lost_reported;  // the lost count sent in the frame in flight
};

struct Q7EvsClient {
  Q7EvsQueue queues[4];
  int32_t socket;
  uint8_t frame[Q7EVS_FRAME_BUFFER];  // the frame being sent, or the request being received
  uint16_t done;
  uint16_t length;
  uint32_t last_activity;  // tick of the frame's start or of its last progress
  uint32_t backlog;        // what waited in the connection at the last look (push clients)
  uint16_t flags;
  uint16_t state;
  uint8_t id;
  uint8_t events;  // events in the frame being built
  uint32_t max_frame;
};

struct Q7EvsServer {
  uint32_t slot_size;
  uint16_t port;
  uint16_t flags;
  int32_t listener;
  std::mutex lock;
};

namespace {

uint32_t header_size() { return round8(sizeof(Q7EvsServer)); }

Q7EvsClient* client_at(Q7EvsServer* s, int i) {
  return reinterpret_cast<Q7EvsClient*>(reinterpret_cast<uint8_t*>(s) + header_size() +
                                        uint64_t(i) * s->slot_size);
}

// The queue bit of an event type, 0 for a type no queue takes. Type 132 is a variable
// event: it shares only the queue-3 bit, never the 0x80 option.
uint16_t queue_bit(uint8_t type) {
  switch (type) {
    case Q7EVS_SYSTEM: return Q7EVS_QUEUE1;
    case Q7EVS_TYPE2: return Q7EVS_QUEUE2;
    case Q7EVS_VARIABLE:
    case Q7EVS_LONG_STRING: return Q7EVS_QUEUE3;
    case Q7EVS_ERROR: return Q7EVS_QUEUE4;
    default: return 0;
  }
}

int queue_of_bit(uint16_t bit) { return bit == Q7EVS_QUEUE1 ? 0 : bit == Q7EVS_QUEUE2 ? 1 : bit == Q7EVS_QUEUE3 ? 2 : 3; }

void count_lost(Q7EvsQueue* q) {
  if (q->lost < kLostMax) ++q->lost;
}

void empty_queue(Q7EvsQueue* q) {
  q->used = 0;
  q->in_flight = 0;
  q->lost_reported = 0;
  q->flags = kQueueEmpty;
}

void rewind_queues(Q7EvsClient* c) {
  for (Q7EvsQueue& q : c->queues) {
    q.in_flight = 0;
    q.lost_reported = 0;
  }
}

void ack_queues(Q7EvsClient* c) {
  for (Q7EvsQueue& q : c->queues) {
    if (q.in_flight > 0) {
      std::memmove(q.storage, q.storage + q.in_flight, q.used - q.in_flight);
      q.used -= q.in_flight;
    }
    if (q.used == 0) q.flags |= kQueueEmpty;
    q.lost = q.lost_reported < q.lost ? uint16_t(q.lost - q.lost_reported) : 0;
    q.in_flight = 0;
    q.lost_reported = 0;
  }
}

void close_client(Q7EvsClient* c) {
  Q7Os_SocketClose(c->socket);
  c->socket = -1;
  rewind_queues(c);
  c->flags = 0;
  c->state = kNew;
  c->done = 0;
  c->length = 0;
  c->backlog = 0;
}

void write_event_head(uint8_t* p, uint8_t type, uint8_t sub, uint8_t length, uint8_t id,
                      uint32_t date, uint32_t time) {
  p[0] = type;
  p[1] = sub;
  p[2] = length;
  p[3] = id;
  Q7_PutBE32(p + 4, date);
  Q7_PutBE32(p + 8, time);
}

// 0 posted or skipped (not subscribed), 1 refused.
int post_to_client(Q7EvsClient* c, uint8_t type, uint8_t sub, uint8_t length,
                   const uint8_t* data, uint32_t date, uint32_t time) {
  uint16_t bit = queue_bit(type);
  if (bit == 0) return 1;
  if (!(c->flags & bit)) return 0;
  if (sub == Q7EVS_SUB_BY_ADDRESS && (c->flags & Q7EVS_NO_BY_ADDRESS)) return 0;
  Q7EvsQueue* q = &c->queues[queue_of_bit(bit)];
  uint64_t size = kEventHead + length;
  if (uint64_t(q->used) + size > q->capacity) {
    count_lost(q);
    return 1;
  }
  // Stored as it goes on the wire, so that building a frame is a copy.
  uint8_t* p = q->storage + q->used;
  write_event_head(p, type, sub, length, c->id, date, time);
  if (length) std::memcpy(p + kEventHead, data, length);
  q->used += uint32_t(size);
  q->flags &= uint16_t(~kQueueEmpty);
  return 0;
}

uint32_t largest_frame(const Q7EvsClient* c) {
  return c->max_frame == 0 || c->max_frame > Q7EVS_FRAME_BUFFER ? Q7EVS_FRAME_BUFFER
                                                                : c->max_frame;
}

void start_frame(Q7EvsClient* c) {
  c->frame[0] = 'Q';
  c->frame[1] = '7';
  c->frame[4] = Q7EVS_KIND;
  c->length = kFrameHead;
  c->done = 0;
  c->events = 0;
}

void finish_frame(Q7EvsClient* c) {
  Q7_PutBE16(c->frame + 2, uint16_t(c->length - 4));
  c->frame[5] = c->events;
}

bool append_event(Q7EvsClient* c, const uint8_t* record, uint32_t size) {
  if (c->events >= kMaxEvents || uint64_t(c->length) + size >= largest_frame(c)) return false;
  std::memcpy(c->frame + c->length, record, size);
  c->length = uint16_t(c->length + size);
  ++c->events;
  return true;
}

// Events that no frame of this client can hold would block their queue for good: they are
// dropped and counted as lost.
void drop_oversized(Q7EvsClient* c, Q7EvsQueue* q) {
  while (q->in_flight == 0 && q->used >= kEventHead) {
    uint32_t size = kEventHead + q->storage[2];
    if (kFrameHead + size < largest_frame(c)) return;
    std::memmove(q->storage, q->storage + size, q->used - size);
    q->used -= size;
    count_lost(q);
  }
  if (q->used == 0) q->flags |= kQueueEmpty;
}

bool build_frame(Q7EvsClient* c, uint32_t date, uint32_t time) {
  start_frame(c);
  for (int i = 0; i < 4; ++i)
    if ((c->flags & (1u << i)) && !(c->queues[i].flags & kQueueEmpty)) drop_oversized(c, &c->queues[i]);
  if (c->flags & Q7EVS_QUEUE1) {
    for (int i = 0; i < 4; ++i) {
      Q7EvsQueue& q = c->queues[i];
      if (q.lost == 0) continue;
      uint8_t marker[kEventHead];
      write_event_head(marker, Q7EVS_SYSTEM, uint8_t(i + 1), 0, c->id, date, time);
      if (append_event(c, marker, kEventHead)) q.lost_reported = q.lost;
    }
  }
  for (int i = 0; i < 4; ++i) {
    Q7EvsQueue& q = c->queues[i];
    if (!(c->flags & (1u << i)) || (q.flags & kQueueEmpty)) continue;
    while (q.in_flight + kEventHead <= q.used) {
      const uint8_t* record = q.storage + q.in_flight;
      uint32_t size = kEventHead + record[2];
      if (!append_event(c, record, size)) break;
      q.in_flight += size;
    }
  }
  finish_frame(c);
  return c->events > 0;
}

void begin_greeting(Q7EvsClient* c, uint32_t now, uint32_t date, uint32_t time) {
  c->last_activity = now;
  c->state = kSending;
  rewind_queues(c);
  start_frame(c);
  uint8_t greeting[kEventHead + 3];
  write_event_head(greeting, Q7EVS_ERROR, Q7EVS_SUB_GREETING, 3, c->id, date, time);
  greeting[12] = 0x08;
  greeting[13] = 0x06;
  greeting[14] = 0x06;
  std::memcpy(c->frame + c->length, greeting, sizeof greeting);
  c->length = uint16_t(c->length + sizeof greeting);
  c->events = 1;
  finish_frame(c);
}

// Reads and drops what the client sent; false when the connection broke.
bool discard_input(Q7EvsClient* c) {
  uint8_t sink[512];
  for (uint32_t total = 0; total < kDiscardPerStep;) {
    uint8_t error = 0;
    uint16_t got = Q7Os_TcpRecv(c->socket, sizeof sink, sink, &error);
    if (error) return false;
    if (got == 0) return true;
    total += got;
  }
  return true;
}

// A frame that makes no progress for 5 s ends the connection, as a request that does not
// come does; every byte the client takes restarts the 5 s.
void send_step(Q7EvsClient* c, uint32_t now) {
  if (!discard_input(c)) {
    close_client(c);
    return;
  }
  uint8_t error = 0;
  uint16_t sent = Q7Os_TcpSend(c->socket, uint32_t(c->length - c->done), c->frame + c->done, &error);
  if (error) {
    close_client(c);
    return;
  }
  if (sent > 0) c->last_activity = now;
  c->done = uint16_t(c->done + sent);
  if (c->done < c->length) {
    if (sent == 0 && Q7Os_TimeDiff(now, c->last_activity) > kRequestTimeoutMs) close_client(c);
    return;
  }
  c->done = 0;
  c->length = 0;
  if (c->flags & Q7EVS_PUSH) {
    ack_queues(c);
    c->state = kIdle;
  } else {
    c->state = kWaiting;
  }
}

// Reads the request; state idle once it is whole. A frame without the mark leaves length 0.
void receive_step(Q7EvsClient* c) {
  uint8_t error = 0;
  if (c->done < 4) {
    uint16_t got = Q7Os_TcpRecv(c->socket, 4u - c->done, c->frame + c->done, &error);
    if (error) {
      close_client(c);
      return;
    }
    c->done = uint16_t(c->done + got);
    if (c->done < 4) return;
    if (c->frame[0] != 'Q' || c->frame[1] != '7') {
      if (!discard_input(c)) {
        close_client(c);
        return;
      }
      c->length = 0;
      c->state = kIdle;
      return;
    }
    uint32_t length = uint32_t(Q7_GetBE16(c->frame + 2)) + 4;
    // The request buffer holds 1024 bytes; a longer request cannot be taken.
    if (length > Q7EVS_FRAME_BUFFER) {
      close_client(c);
      return;
    }
    c->length = uint16_t(length);
  }
  if (c->done < c->length) {
    uint16_t got = Q7Os_TcpRecv(c->socket, uint32_t(c->length - c->done), c->frame + c->done, &error);
    if (error) {
      close_client(c);
      return;
    }
    c->done = uint16_t(c->done + got);
  }
  if (c->done >= c->length) c->state = kIdle;
}

// True for a valid request; its flags go through the key rule.
bool parse_request(Q7EvsClient* c) {
  const uint8_t* f = c->frame;
  // A request needs its flags and key: a shorter one is refused, never read from the bytes
  // of an earlier frame.
  if (c->length < 10 || c->done < c->length || f[0] != 'Q' || f[1] != '7' || f[4] != Q7EVS_KIND)
    return false;
  uint16_t declared = Q7_GetBE16(f + 2);
  if (declared < 6) return false;
  uint16_t asked = f[5];
  uint32_t key = Q7_GetBE32(f + 6);
  uint16_t flags = 0;
  if (key == c->queues[0].key)
    flags = asked;
  else if (key == c->queues[1].key)
    flags = uint16_t(asked & ~0x01u);
  else if (key == c->queues[2].key)
    flags = uint16_t(asked & ~0x03u);
  else if (key == c->queues[3].key)
    flags = uint16_t(asked & ~0x07u);
  c->flags = flags;
  c->max_frame = declared > 9 && c->length >= 14 ? Q7_GetBE32(f + 10) : 0;
  return true;
}

// True while a push client has more than kPushBacklog bytes waiting in its connection: it
// gets no frame then, and is closed when none of them has moved on for 5 s.
bool push_client_behind(Q7EvsClient* c, uint32_t now) {
  if (!(c->flags & Q7EVS_PUSH)) return false;
  int32_t waiting = Q7Os_TcpSendBacklog(c->socket);
  uint32_t backlog = waiting < 0 ? 0 : uint32_t(waiting);
  if (backlog < c->backlog) c->last_activity = now;  // the client took some
  c->backlog = backlog;
  if (backlog <= kPushBacklog) return false;
  if (Q7Os_TimeDiff(now, c->last_activity) > kRequestTimeoutMs) close_client(c);
  return true;
}

void idle_step(Q7EvsClient* c, uint32_t now, uint32_t date, uint32_t time) {
  if (push_client_behind(c, now)) return;
  if (build_frame(c, date, time)) {
    c->last_activity = now;
    c->state = kSending;
    send_step(c, now);
  } else if (Q7Os_TimeDiff(now, c->last_activity) > kKeepAliveMs) {
    begin_greeting(c, now, date, time);
    send_step(c, now);
  } else {
    c->length = 0;
  }
}

void step_client(Q7EvsClient* c, uint32_t now, uint32_t date, uint32_t time) {
  switch (c->state) {
    case kNew:
      begin_greeting(c, now, date, time);
      send_step(c, now);
      break;
    case kIdle:
      idle_step(c, now, date, time);
      break;
    case kSending:
      send_step(c, now);
      break;
    case kWaiting:
      if (Q7Os_TimeDiff(now, c->last_activity) > kRequestTimeoutMs) {
        close_client(c);
        break;
      }
      receive_step(c);
      if (c->state != kIdle) break;
      if (parse_request(c))
        ack_queues(c);
      else
        rewind_queues(c);
      c->done = 0;
      c->length = 0;
      idle_step(c, now, date, time);
      break;
    default:
      close_client(c);
      break;
  }
}

void init_client(Q7EvsServer* s, Q7EvsClient* c, const Q7EvsConfig* config, uint8_t id) {
  std::memset(c, 0, s->slot_size);
  c->socket = -1;
  c->id = id;
  uint8_t* storage = reinterpret_cast<uint8_t*>(c) + round8(sizeof(Q7EvsClient));
  for (int i = 0; i < 4; ++i) {
    Q7EvsQueue& q = c->queues[i];
    q.capacity = config->queue_size[i];
    q.key = config->queue_key[i];
    q.storage = storage;
    q.flags = kQueueEmpty;
    storage += round8(q.capacity);
  }
}

}  // namespace

Q7EvsConfig Q7Evs_DefaultConfig() {
  return Q7EvsConfig{{1024, 32000, 32000, 32000}, {0, 0, 0, 0}, 9000};
}

uint32_t Q7Evs_GetSize(const Q7EvsConfig* config) {
  if (!config) return 0;
  uint64_t slot = round8(sizeof(Q7EvsClient));
  for (uint32_t size : config->queue_size) slot += round8(size);
  uint64_t total = header_size() + slot * Q7EVS_CLIENTS;
  return total > 0x40000000u ? 0 : uint32_t(total);
}

int Q7Evs_Open(Q7EvsServer* server, const Q7EvsConfig* config) {
  if (!server || !config || Q7Evs_GetSize(config) == 0) return 1;
  new (server) Q7EvsServer{};
  uint64_t slot = round8(sizeof(Q7EvsClient));
  for (uint32_t size : config->queue_size) slot += round8(size);
  server->slot_size = uint32_t(slot);
  server->port = config->tcp_port;
  server->listener = -1;
  if (Q7Os_TcpListen(config->tcp_port, kBacklog, &server->listener) != 0) return 1;
  for (int i = 0; i < Q7EVS_CLIENTS; ++i)
    init_client(server, client_at(server, i), config, uint8_t(i + 1));
  return 0;
}

Q7EvsServer* Q7Evs_Create(const Q7EvsConfig* config, int* error) {
  int why = WSAENOBUFS;  // no room for the queues, unless the listener says otherwise
  uint32_t size = Q7Evs_GetSize(config);
  auto* server = size ? static_cast<Q7EvsServer*>(std::calloc(1, size)) : nullptr;
  if (server) {
    Q7Os_ClearOpenError();
    if (Q7Evs_Open(server, config) == 0) {
      why = 0;
    } else {
      if (Q7Os_LastOpenError() != 0) why = Q7Os_LastOpenError();
      std::free(server);  // nothing of it was opened
      server = nullptr;
    }
  }
  if (error) *error = why;
  return server;
}

void Q7Evs_Close(Q7EvsServer* server) {
  if (!server) return;
  std::lock_guard<std::mutex> hold(server->lock);
  for (int i = 0; i < Q7EVS_CLIENTS; ++i) {
    Q7EvsClient* c = client_at(server, i);
    if (c->socket >= 0) close_client(c);
  }
  Q7Os_SocketClose(server->listener);
  server->listener = -1;
}

void Q7Evs_Poll(Q7EvsServer* server, uint32_t now_ms) {
  if (!server) return;
  std::lock_guard<std::mutex> hold(server->lock);
  if (server->listener < 0) return;
  uint32_t date = Q7Os_GetDate();
  uint32_t time = Q7Os_GetTimeOfDay();
  int taken = 0;
  int32_t waiting = Q7Os_TcpAccept(server->listener);
  if (waiting >= 0) taken = 1;
  for (int i = 0; i < Q7EVS_CLIENTS; ++i) {
    Q7EvsClient* c = client_at(server, i);
    uint16_t before = c->flags;
    if (c->socket >= 0) {
      step_client(c, now_ms, date, time);
    } else if (waiting >= 0) {
      // A new client never sees what was queued for the one before it.
      for (Q7EvsQueue& q : c->queues) {
        empty_queue(&q);
        q.lost = 0;
      }
      c->socket = waiting;
      c->state = kNew;
      c->flags = 0;
      c->max_frame = 0;
      c->backlog = 0;
      c->id = uint8_t(i + 1);
      waiting = -1;
      step_client(c, now_ms, date, time);
      if (taken < kAcceptPerPoll) {
        waiting = Q7Os_TcpAccept(server->listener);
        if (waiting >= 0) ++taken;
      }
    }
    uint16_t after = c->flags;
    if ((after & ~before) || (before != 0 && after == 0)) server->flags |= kClientsChanged;
  }
  if (waiting >= 0) Q7Os_SocketClose(waiting);
}

int Q7Evs_PostToSlot(Q7EvsServer* server, int slot, uint8_t type, uint8_t sub, uint8_t length,
                     const uint8_t* data, uint32_t date, uint32_t time, int* refused) {
  if (refused) *refused = 0;
  if (!server || slot < 0 || slot >= Q7EVS_CLIENTS || (length && !data)) return 0;
  std::lock_guard<std::mutex> hold(server->lock);
  Q7EvsClient* c = client_at(server, slot);
  if (c->socket < 0) return 0;
  int rc = post_to_client(c, type, sub, length, data, date, time);
  if (refused) *refused = rc;
  return 1;
}

int Q7Evs_ClientConnected(Q7EvsServer* server, int slot) {
  if (!server || slot < 0 || slot >= Q7EVS_CLIENTS) return 0;
  std::lock_guard<std::mutex> hold(server->lock);
  return client_at(server, slot)->socket >= 0 ? 1 : 0;
}

int Q7Evs_PostAll(Q7EvsServer* server, uint8_t type, uint8_t sub, uint8_t length,
                  const uint8_t* data) {
  if (!server || (length && !data)) return 1;
  uint32_t date = Q7Os_GetDate();
  uint32_t time = Q7Os_GetTimeOfDay();
  std::lock_guard<std::mutex> hold(server->lock);
  int result = 0;
  for (int i = 0; i < Q7EVS_CLIENTS; ++i) {
    Q7EvsClient* c = client_at(server, i);
    if (c->socket < 0) continue;
    if (post_to_client(c, type, sub, length, data, date, time) != 0 && result == 0) result = 1;
  }
  return result;
}

int Q7Evs_PostText(Q7EvsServer* server, uint8_t type, uint8_t sub, const char* text) {
  const char* t = text ? text : "";
  size_t n = strnlen(t, 255);
  return Q7Evs_PostAll(server, type, sub, uint8_t(n), reinterpret_cast<const uint8_t*>(t));
}

int Q7Evs_PostError(Q7EvsServer* server, const char* text) {
  return Q7Evs_PostText(server, Q7EVS_ERROR, Q7EVS_SUB_ERROR_TEXT, text);
}

void Q7Evs_ResetVarQueues(Q7EvsServer* server) {
  if (!server) return;
  std::lock_guard<std::mutex> hold(server->lock);
  // What is in flight goes too, so that a later acknowledgement has nothing to remove.
  for (int i = 0; i < Q7EVS_CLIENTS; ++i) {
    Q7EvsQueue* q = &client_at(server, i)->queues[2];
    uint16_t lost = q->lost;
    empty_queue(q);
    q->lost = lost;
  }
}

int Q7Evs_TakeClientsChanged(Q7EvsServer* server) {
  if (!server) return 0;
  std::lock_guard<std::mutex> hold(server->lock);
  int changed = (server->flags & kClientsChanged) ? 1 : 0;
  server->flags &= uint16_t(~kClientsChanged);
  return changed;
}
