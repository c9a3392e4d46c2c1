// The alive link: each controller of the pair watches the other on a serial line (the
// active one sends the heartbeat "M:", the standby answers 'A' or 'B') and by datagrams on
// LAN1 ("Active" and "Passive"); the standby also listens on the serial ports the active
// one drives (mirrored ports) and reports which of them carry traffic.
#include <cstdio>
#include <cstring>

#include "host/ce_base.h"
#include "host/winsock.h"
#include "redundancy/q7_red.h"
#include "redundancy/q7_red_internal.h"

namespace {

// Decides, from silence and sound on two channels, whether each controller still hears its
// partner. Opening the link creates the shared Q7RedAlive object and one thread, which on each
// turn takes the object's lock and runs either the active or the standby side, as the role flag
// says at that moment. A turn sends what is due, reads what has arrived, sets flags and drops
// those whose last sign is too old. The other entries read these flags, or change the mirrored
// ports under the same lock. Ending the link stops the thread before the object is deleted.
constexpr char kHeartbeat[] = "M:";
constexpr uint32_t kTurnMs = 16;
constexpr uint32_t kLostMs = 499;        // no sign for longer: the partner is not heard
constexpr uint32_t kBeatMs = 50;
// Two intervals make 470 ms, which still fits in the 499 ms of kLostMs, so a single lost datagram
// need not make the partner count as silent.
constexpr uint32_t kDatagramMs = 235;

// The unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
// gives 32.
uint32_t since(uint32_t t) { return GetTickCount() - t; }

int32_t udp_open(const char* address, uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address && address[0] ? inet_addr(address) : htonl(INADDR_ANY);
  // The socket must not block: it is read on every turn with the lock held, and a waiting read
  // would stop the heartbeat and every entry that needs the lock.
  uint32_t nb = 1;
  if (a.sin_addr.s_addr == INADDR_NONE || ioctlsocket(s, FIONBIO_CMD, &nb) != 0 ||
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return -1;
  }
  return s;
}

void send_datagram(int32_t s, uint32_t to, uint16_t port, const char* text, size_t n) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = to;
  host_sendto(s, text, n, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// One waiting datagram of at most 15 bytes (a longer one is dropped): its length, 0 none.
size_t read_datagram(int32_t s, uint8_t* buffer, sockaddr_in* from) {
  socklen_t n = sizeof *from;
  // MSG_TRUNC makes recvfrom return the datagram's full length, so one of 40 bytes gives 40 and is
  // dropped instead of passing as its first 16. The buffer must have room for 16 bytes.
  long k = recvfrom(s, buffer, 16, MSG_TRUNC, reinterpret_cast<sockaddr*>(from), &n);
  return k > 0 && k <= 15 ? size_t(k) : 0;
}

bool known(uint32_t address) { return address != 0 && address != 0xFFFFFFFFu; }

// The last octet of a network-order address.
uint8_t last_octet(uint32_t address) { return uint8_t(address >> 24); }

void clear_flags(Q7RedAlive* a) {
  a->standby_serial = 0;
  a->standby_lan1 = 0;
  a->standby_udp = 0;
  a->active_serial = 0;
  a->active_udp = 0;
}

// Both alive channels silent on the active side: said once, and again after the standby was
// heard anew. Without fencing both controllers may then be active (split brain).
void watch_standby_loss(Q7RedAlive* a) {
  // One channel is enough to count as heard. Only the value 2 leads to a report, and reporting
  // sets 1, so a silence of many turns gives one message.
  bool heard = a->standby_serial || a->standby_udp;
  if (heard) {
    a->lost_reported = 2;  // heard: a later loss is reported
  } else if (a->lost_reported == 2) {
    a->lost_reported = 1;
    Q7Red_Report(a->ctx,
                 "Redundancy: the standby controller is heard on neither alive channel (serial "
                 "line, LAN1); should it still run, it takes over too and both controllers are "
                 "active");
  }
}

void active_turn(Q7RedAlive* a) {
  Q7RedContext* ctx = a->ctx;
  if (since(a->last_beat) >= kBeatMs) {
    com_send(&a->port, a->heartbeat_len, a->heartbeat);
    a->last_beat = GetTickCount();
  }
  uint8_t byte = 0;
  // One byte is enough: 'A' says the standby's LAN1 link is up, 'B' that it is not. The purge then
  // drops anything queued behind it, so that old answers do not pass for new ones.
  if (com_recv(&a->port, 1, &byte) == 1 && (byte == 'A' || byte == 'B')) {
    a->standby_serial = 1;
    a->standby_lan1 = byte == 'A';
    a->last_answer = GetTickCount();
    com_purge_rx(&a->port);
  }
  if (since(a->last_answer) > kLostMs) {
    a->standby_serial = 0;
    // The LAN1 state can also come from q7red_set_standby_lan1, so losing the serial line alone
    // does not clear it while the standby runs or is heard by datagram.
    if (!a->standby_running && !a->standby_udp) a->standby_lan1 = 0;
  }
  uint32_t partner = a->partner;
  if (a->udp >= 0 && known(partner)) {
    if (since(a->last_active_sent) >= kDatagramMs) {
      send_datagram(a->udp, partner, ctx->settings.alive_port, "Active", 6);
      a->last_active_sent = GetTickCount();
    }
    uint8_t d[16];
    sockaddr_in from{};
    size_t n = read_datagram(a->udp, d, &from);
    if (n == 7 && std::memcmp(d, "Passive", 7) == 0 && from.sin_addr.s_addr == partner &&
        ntohs(from.sin_port) == ctx->settings.alive_port) {
      a->standby_udp = 1;
      a->last_passive = GetTickCount();
    }
  }
  if (since(a->last_passive) > kLostMs) a->standby_udp = 0;
  watch_standby_loss(a);
}

// Builds the text com_open takes: for port 3, baud code 6, parity 2, data 8 and stop 1 it is
// "COM3:9600,E,8,1". A baud code outside 1..10 is refused because it indexes the table; other
// unknown codes fall back to N, 8 and 1.
bool mirror_settings(const ComLineCodes& c, int com, char out[40]) {
  static const unsigned kBaud[10] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  if (c.baud < 1 || c.baud > 10) return false;
  char parity = c.parity == 1 ? 'O' : c.parity == 2 ? 'E' : c.parity == 3 ? 'M' : c.parity == 4 ? 'S' : 'N';
  int data = c.data >= 5 && c.data <= 8 ? c.data : 8;
  const char* stop = c.stop == 2 ? "2" : c.stop == 3 ? "1.5" : "1";
  std::snprintf(out, 40, "COM%d:%u,%c,%d,%s", com, kBaud[c.baud - 1], parity, data, stop);
  return true;
}

// The alive port's own number, which is never mirrored.
int alive_com(const Q7RedContext* ctx) {
  int n = 0;
  // When the text names no COM number, -1 matches no port and so excludes none from mirroring.
  return std::sscanf(ctx->settings.alive_serial, "COM%d", &n) == 1 ? n : -1;
}

void mirror_turn(Q7RedAlive* a) {
  Q7RedContext* ctx = a->ctx;
  if (!a->mirrors_open) {
    for (const Q7RedMirror& m : a->mirror) {
      int com = m.com;
      if (com < 1 || com > Q7RED_LINE_PORTS || com == alive_com(ctx) || com_is_open(&a->mport[com]))
        continue;
      char text[40];
      if (mirror_settings(ctx->line[com], com, text)) com_open(&a->mport[com], text);
    }
    // Set even when a port did not open, so a failed port is not tried again on every turn;
    // close_mirrors_locked clears it and allows a new attempt.
    a->mirrors_open = 1;
  }
  for (int i = 0; i < Q7RED_MIRRORS; ++i) {
    int com = a->mirror[i].com;
    if (com < 1 || com > Q7RED_LINE_PORTS || !com_is_open(&a->mport[com])) continue;
    uint8_t scratch[256];
    // The bytes are thrown away, as only their arrival counts. With a timeout of 5 s the entry
    // stays active until more than 5000 ms pass without any.
    if (com_recv(&a->mport[com], sizeof scratch, scratch) > 0) {
      a->activity[i] = 1;
      a->activity_time[i] = GetTickCount();
    } else if (since(a->activity_time[i]) > uint32_t(a->mirror[i].timeout_s) * 1000u) {
      a->activity[i] = 0;
    }
  }
}

void standby_turn(Q7RedAlive* a) {
  Q7RedContext* ctx = a->ctx;
  uint32_t room = sizeof a->rx - a->rx_count;
  // New bytes go behind the one kept from the turn before: an 'M' ending one read and a ':'
  // starting the next meet at rx[0] and rx[1].
  int got = room ? com_recv(&a->port, int(room), a->rx + a->rx_count) : 0;
  if (got > 0) a->rx_count += uint32_t(got);
  bool found = false;
  for (uint32_t i = 0; i + 1 < a->rx_count; ++i)
    if (a->rx[i] == uint8_t(a->heartbeat[0]) && a->rx[i + 1] == uint8_t(a->heartbeat[1])) {
      found = true;
      break;
    }
  if (found) {
    a->active_serial = 1;
    a->last_heard = GetTickCount();
    a->rx_count = 0;
    // Heartbeats that queued up meanwhile are dropped, so the standby gives one answer for the
    // current state and not one for each old beat.
    com_purge_rx(&a->port);
    uint8_t answer = ctx->hooks.lan1_link && ctx->hooks.lan1_link(ctx->hooks.env) ? 'A' : 'B';
    com_send(&a->port, 1, &answer);
  } else if (a->rx_count > 0) {
    // Only the last byte may still begin a heartbeat split over two reads.
    a->rx[0] = a->rx[a->rx_count - 1];
    a->rx_count = 1;
  }
  // Emptied once at the loss, not at every turn after it: a heartbeat split over two reads
  // must still be found by a standby that does not hear the active side yet.
  if (since(a->last_heard) > kLostMs && a->active_serial) {
    a->active_serial = 0;
    a->rx_count = 0;
  }
  uint32_t partner = a->partner;
  if (a->udp >= 0) {
    uint8_t d[16];
    sockaddr_in from{};
    size_t n = read_datagram(a->udp, d, &from);
    uint32_t sender = from.sin_addr.s_addr;
    // The active controller holds the address one below the standby's.
    if (n == 6 && std::memcmp(d, "Active", 6) == 0 && known(partner) &&
        ntohs(from.sin_port) == ctx->settings.alive_port &&
        (sender & 0x00FFFFFFu) == (partner & 0x00FFFFFFu) &&
        uint8_t(last_octet(sender) + 1) == last_octet(partner)) {
      a->active_udp = 1;
      a->last_active = GetTickCount();
      send_datagram(a->udp, sender, ctx->settings.alive_port, "Passive", 7);
    }
  }
  if (since(a->last_active) > kLostMs) a->active_udp = 0;
  if (a->mirroring) mirror_turn(a);
}

DWORD alive_thread(void* argument) {
  auto* a = static_cast<Q7RedAlive*>(argument);
  while (a->run) {
    bool open;
    {
      // The lock covers one whole turn and is released before the sleep, which is when the entries
      // get their chance to change ports, mirrors or settings.
      std::lock_guard<std::mutex> guard(a->lock);
      open = a->open;
      if (!open) {
        a->standby_serial = 0;
        a->standby_lan1 = 0;
        a->standby_udp = 0;
      } else if (a->active) {
        active_turn(a);
      } else {
        standby_turn(a);
      }
    }
    // With the port closed there is nothing to time, so the turn stretches from 16 to 116 ms.
    Sleep(kTurnMs + (open ? 0 : 100));
  }
  return 0;
}

// The caller holds the lock, since the thread may be reading these ports. The list in a->mirror
// stays, but nothing is read from it until mirroring is switched on again.
void close_mirrors_locked(Q7RedAlive* a) {
  for (int com = 1; com <= Q7RED_LINE_PORTS; ++com) com_close(&a->mport[com]);
  for (auto& f : a->activity) f = 0;
  a->mirroring = 0;
  a->mirrors_open = 0;
}

}  // namespace

// ---- entries -------------------------------------------------------------------------------

int Q7Red_OpenAliveLink(Q7RedContext* ctx) {
  if (!ctx) return 0;
  if (!ctx->alive) {
    ctx->alive = new Q7RedAlive();
    Q7RedAlive* a = ctx->alive;
    a->ctx = ctx;
    a->udp = -1;
    for (auto& p : a->mport) com_init_port(&p);
    com_init_port(&a->port);
  }
  Q7RedAlive* a = ctx->alive;
  std::lock_guard<std::mutex> guard(a->lock);
  // The run flag is set first, or the thread would leave its loop at once. The lock is held here,
  // so its first turn waits until the set-up below is finished. If the start failed, the next
  // opening tries again.
  if (!a->thread) {
    a->run = 1;
    a->thread = q7red_start_thread(alive_thread, a, 112);
    if (a->thread) CeSetThreadQuantum(a->thread, 1);
  }
  if (!com_open(&a->port, ctx->settings.alive_serial)) {
    a->open = 0;
    clear_flags(a);
    return 0;
  }
  size_t n = std::strlen(kHeartbeat);
  std::memcpy(a->heartbeat, kHeartbeat, n + 1);
  a->heartbeat_len = uint8_t(n);
  a->rx_count = 0;
  a->open = 1;
  for (int com = 0; com <= Q7RED_LINE_PORTS; ++com) com_close(&a->mport[com]);
  // The socket outlives a closing of the link and is opened only when there is none. Its failure
  // does not change the result, which depends on the serial port alone.
  if (a->udp < 0) a->udp = udp_open(ctx->settings.alive_address, ctx->settings.alive_port);
  uint32_t now = GetTickCount();
  // Times 10 s in the past make the first heartbeat and datagram due at once and leave each
  // partner sign already expired, so nothing counts as heard before it really is.
  a->last_beat = a->last_answer = a->last_passive = a->last_active_sent = now - 10000;
  a->last_heard = a->last_active = now - 10000;
  return 1;
}

// Closes the serial port only; the thread, the socket and the mirrored ports stay, and the link
// can be opened again.
void Q7Red_CloseAliveLink(Q7RedContext* ctx) {
  if (!ctx || !ctx->alive) return;
  Q7RedAlive* a = ctx->alive;
  std::lock_guard<std::mutex> guard(a->lock);
  com_close(&a->port);
  a->open = 0;
  clear_flags(a);
}

void Q7Red_EndAliveLink(Q7RedContext* ctx) {
  if (!ctx || !ctx->alive) return;
  Q7RedAlive* a = ctx->alive;
  Q7Red_CloseAliveLink(ctx);
  a->run = 0;
  // The join must happen without the lock: the thread needs it to finish its turn, and waiting
  // here while holding it would never end. Only after the join may the object be deleted. Other
  // entries read ctx->alive without a lock, so none may run alongside this call.
  q7red_join(&a->thread);
  {
    std::lock_guard<std::mutex> guard(a->lock);
    close_mirrors_locked(a);
    if (a->udp >= 0) closesocket(a->udp);
    a->udp = -1;
  }
  delete a;
  ctx->alive = nullptr;
}

int Q7Red_PartnerState(Q7RedContext* ctx) {
  return ctx && ctx->alive ? ctx->alive->active_serial.load() : 0;
}

void Q7Red_CloseMirrorPorts(Q7RedContext* ctx) {
  if (!ctx || !ctx->alive) return;
  std::lock_guard<std::mutex> guard(ctx->alive->lock);
  // This also switches mirroring off, so the ports stay closed until q7red_set_mirrors is called
  // again.
  close_mirrors_locked(ctx->alive);
}

bool q7red_active_heard_serial(const Q7RedContext* ctx) {
  return ctx->alive && ctx->alive->active_serial != 0;
}

bool q7red_active_heard_udp(const Q7RedContext* ctx) {
  return ctx->alive && ctx->alive->active_udp != 0;
}

// Bit i stands for mirror entry i, not for a COM number: activity in entries 0 and 2 gives 5.
uint16_t q7red_activity_bits(const Q7RedContext* ctx) {
  uint16_t bits = 0;
  if (ctx->alive)
    for (int i = 0; i < Q7RED_MIRRORS; ++i)
      if (ctx->alive->activity[i]) bits = uint16_t(bits | 1u << i);
  return bits;
}

// The reverse of q7red_activity_bits. The active side runs no mirror_turn, so there the bits stay
// until they are set again or the mirrors are closed.
void q7red_set_activity_bits(Q7RedContext* ctx, uint16_t bits) {
  if (!ctx->alive) return;
  for (int i = 0; i < Q7RED_MIRRORS; ++i) ctx->alive->activity[i] = (bits >> i) & 1;
}

void q7red_set_mirrors(Q7RedContext* ctx, uint8_t mirroring, const Q7RedMirror* list) {
  if (!ctx->alive) return;
  Q7RedAlive* a = ctx->alive;
  std::lock_guard<std::mutex> guard(a->lock);
  // The old ports are closed before the list changes, so that the next standby turn opens the new
  // ones with the current line codes.
  close_mirrors_locked(a);
  for (int i = 0; i < Q7RED_MIRRORS; ++i) {
    Q7RedMirror m = mirroring && list ? list[i] : Q7RedMirror{};
    if (m.com < 1 || m.com > Q7RED_LINE_PORTS) m = Q7RedMirror{};
    // Clamps the timeout to 1..60 s: 0 becomes 1 and 90 becomes 60. An entry with an invalid port
    // was blanked above and is skipped by mirror_turn.
    if (m.com && (m.timeout_s < 1 || m.timeout_s > 60)) m.timeout_s = m.timeout_s < 1 ? 1 : 60;
    a->mirror[i] = m;
    a->activity_time[i] = GetTickCount();
  }
  a->mirroring = mirroring ? 1 : 0;
}

// The codes take effect when a port is next opened, so they are to be set before
// q7red_set_mirrors. Without a link no alive thread exists, and the copy needs no lock.
void q7red_set_line_codes(Q7RedContext* ctx, const ComLineCodes* line) {
  std::unique_lock<std::mutex> guard;
  if (ctx->alive) guard = std::unique_lock<std::mutex>(ctx->alive->lock);
  for (int port = 1; port <= Q7RED_LINE_PORTS; ++port) ctx->line[port] = line[port];
}

void q7red_get_mirrors(Q7RedContext* ctx, uint8_t* mirroring, Q7RedMirror* list) {
  *mirroring = 0;
  // Cleared first, so that the caller gets blank entries when there is no link or mirroring is
  // off.
  std::memset(list, 0, sizeof(Q7RedMirror) * Q7RED_MIRRORS);
  if (!ctx->alive) return;
  std::lock_guard<std::mutex> guard(ctx->alive->lock);
  *mirroring = ctx->alive->mirroring;
  if (*mirroring) std::memcpy(list, ctx->alive->mirror, sizeof ctx->alive->mirror);
}

void q7red_set_standby_lan1(Q7RedContext* ctx, uint8_t up) {
  if (ctx->alive) ctx->alive->standby_lan1 = up ? 1 : 0;
}

void q7red_set_standby_running(Q7RedContext* ctx, uint8_t running) {
  if (ctx->alive) ctx->alive->standby_running = running ? 1 : 0;
}

// The standby takes over an address from the data stream only while the taken mark is 0, so
// setting it keeps later streams from configuring LAN1 again.
void q7red_set_partner(Q7RedContext* ctx, uint32_t address, uint8_t taken) {
  if (!ctx->alive) return;
  ctx->alive->partner = address;
  ctx->alive->partner_taken = taken;
}

uint32_t q7red_partner(const Q7RedContext* ctx) { return ctx->alive ? ctx->alive->partner.load() : 0; }

uint8_t q7red_partner_taken(const Q7RedContext* ctx) {
  return ctx->alive ? ctx->alive->partner_taken.load() : 0;
}

// ---- the redundant serial link's I/O record (type 58) ----------------------------------------

int q7red_configure_mirrors(const uint8_t* pairs, uint32_t n) {
  Q7RedContext* ctx = Q7Red_DriverContext();
  if (!ctx) return 0;
  Q7RedMirror list[Q7RED_MIRRORS] = {};
  // Each pair is a COM number and a timeout in seconds. An odd last byte is ignored: n = 3 fills
  // one entry.
  for (uint32_t i = 0; i < Q7RED_MIRRORS && 2 * i + 1 < n; ++i)
    list[i] = Q7RedMirror{pairs[2 * i], pairs[2 * i + 1]};
  q7red_set_mirrors(ctx, 1, list);
  return 1;
}

uint16_t q7red_mirror_activity() {
  Q7RedContext* ctx = Q7Red_DriverContext();
  return ctx ? q7red_activity_bits(ctx) : 0;
}

void q7red_reset_mirrors() {
  // A null list blanks every entry, and the ports are closed as well.
  if (Q7RedContext* ctx = Q7Red_DriverContext()) q7red_set_mirrors(ctx, 0, nullptr);
}
