// Serial port layer: settings-text parsing, the per-port state table, the transmit rings and
// their threads.
#include "platform/com_port.h"

#include <atomic>
#include <charconv>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/ce_base.h"
#include "host/ce_serial.h"

namespace {

constexpr uint32_t kBaudRates[10] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// The ring has one writer (the record's owner) and one reader (the port's transmit thread):
// two ever-growing counters, queued = head - tail, so no flag can race.
struct ComTxRing {
  uint8_t data[COM_RING_SIZE];
  std::atomic<uint32_t> head{0};  // bytes ever queued
  std::atomic<uint32_t> tail{0};  // bytes ever taken by the thread
  std::atomic<uint32_t> finished{0};  // bytes ever written out by the thread, or dropped
};

struct ComPortState {
  std::atomic<int32_t> handle{-1};
  bool has_thread = false;
  HANDLE thread = nullptr;  // the transmit thread, created at the first open; never ends
  DWORD thread_id = 0;
  std::atomic<int32_t> received{0};
  ComLineCodes codes{};
  // Held by the transmit thread for each write and by open/close while they change the
  // handle, so a descriptor is never closed under a write.
  std::mutex io;
  uint32_t session = 0;  // counts the opens (under io): bytes of an ended session stay unsent
};

ComPortState g_state[COM_STATE_PORTS];
ComTxRing g_ring[COM_STATE_PORTS];
std::mutex g_open_lock;  // serialises opens and closes between threads

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool port_in_range(int port) { return port >= 0 && port < COM_STATE_PORTS; }

// "COMn:baud,parity,data,stop", read as a formatted read of "%d,%c,%d,%f" would read it
// (blanks before a number skipped, text behind the stop bits ignored), but without its
// overflow: a number too long for its field is refused.
struct Settings {
  int port;
  uint8_t baud_code;
  uint32_t baud;
  uint8_t parity_code;
  uint8_t data_bits;
  uint8_t stop_code;  // 1 one, 3 one and a half, 2 two
};

// Decimal digits at p; more than max_digits significant digits is refused. Leading zeros
// are skipped only where a number (not a fixed-width field) is read.
bool read_uint(const char*& p, long* out, int max_digits, bool leading_zeros = false) {
  bool any = false;
  while (leading_zeros && *p == '0') {
    ++p;
    any = true;
  }
  long v = 0;
  int n = 0;
  while (*p >= '0' && *p <= '9') {
    if (++n > max_digits) return false;
    v = v * 10 + (*p - '0');
    ++p;
  }
  *out = v;
  return any || n > 0;
}

bool parse_settings(const char* text, Settings* s) {
  if (!text) return false;
  if (strncasecmp(text, "COM", 3) != 0) return false;
  const char* p = text + 3;
  // One or two digits before ':'; a longer port field is refused.
  long port;
  if (!read_uint(p, &port, 2) || *p != ':') return false;
  ++p;
  auto skip_blanks = [&p] { while (std::isspace(static_cast<unsigned char>(*p))) ++p; };
  long baud;
  skip_blanks();
  if (!read_uint(p, &baud, 6, true) || *p++ != ',') return false;
  char parity = *p;
  if (parity == '\0' || p[1] != ',') return false;  // never read past the text's end
  p += 2;
  long data;
  skip_blanks();
  if (!read_uint(p, &data, 1, true) || *p++ != ',') return false;
  // Stop bits: a decimal number such as 1, 1.5 or 2; what follows it is not read. Read in
  // the C locale whatever the process's is, as every number text of the driver.
  skip_blanks();
  if (!(*p >= '0' && *p <= '9')) return false;
  float stop = 0;
  if (std::from_chars(p, p + std::strlen(p), stop, std::chars_format::general).ec != std::errc())
    return false;

  if (port > COM_MAX_PORT) return false;
  s->port = static_cast<int>(port);
  s->baud_code = 0;
  for (int i = 0; i < 10; ++i)
    if (static_cast<uint32_t>(baud) == kBaudRates[i]) s->baud_code = static_cast<uint8_t>(i + 1);
  if (s->baud_code == 0) return false;
  s->baud = static_cast<uint32_t>(baud);
  switch (parity) {
    case 'N': case 'n': s->parity_code = 0; break;
    case 'O': case 'o': s->parity_code = 1; break;
    case 'E': case 'e': s->parity_code = 2; break;
    case 'M': case 'm': s->parity_code = 3; break;
    case 'S': case 's': s->parity_code = 4; break;
    default: return false;
  }
  if (data < 4 || data > 8) return false;
  s->data_bits = static_cast<uint8_t>(data);
  if (std::fabs(stop - 1.0f) < 0.01f) s->stop_code = 1;
  else if (std::fabs(stop - 1.5f) < 0.01f) s->stop_code = 3;
  else if (std::fabs(stop - 2.0f) < 0.01f) s->stop_code = 2;
  else return false;
  return true;
}

DWORD tx_thread(void* argument) {
  const int port = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  for (;;) com_tx_service(port);
}

}  // namespace

ComPort* com_init_port(ComPort* record) {
  std::memset(record, 0, sizeof *record);
  return record;
}

int com_is_open(const ComPort* record) {
  return record && record->handle != 0 && record->handle != -1;
}

int com_port_is_open(int port) {
  return port_in_range(port) && g_state[port].handle.load() != -1;
}

int com_open(ComPort* record, const char* settings) {
  if (!record) return 0;
  if (com_is_open(record)) return 1;
  Settings s;
  if (!parse_settings(settings, &s)) return 0;
  std::lock_guard<std::mutex> open_lock(g_open_lock);
  if (com_port_is_open(s.port)) return 0;

  char device[32];
  if (s.port <= 9) std::snprintf(device, sizeof device, "COM%d:", s.port);
  else std::snprintf(device, sizeof device, "$device\\COM%d", s.port);
  int32_t h = ce_serial_open(device);
  if (h == CE_SERIAL_INVALID || h == 0) {
    record->handle = 0;
    return 0;
  }
  // One stop bit 0, one and a half 1, two 2, as the line settings name them.
  CeSerialLine line{s.baud, s.parity_code, s.data_bits,
                    static_cast<uint8_t>(s.stop_code == 1 ? 0 : s.stop_code == 3 ? 1 : 2), 1};
  ComPortState& st = g_state[s.port];
  bool ok = ce_serial_set_line(h, &line) == 1;
  if (ok) {
    ce_serial_purge(h, CE_PURGE_TXABORT | CE_PURGE_TXCLEAR);
    ce_serial_purge(h, CE_PURGE_RXABORT | CE_PURGE_RXCLEAR);
  }
  if (ok && !st.has_thread) {
    st.thread = CreateThread(nullptr, 0, tx_thread, reinterpret_cast<void*>(intptr_t(s.port)), 0,
                             &st.thread_id);
    st.has_thread = st.thread != nullptr;
    ok = st.has_thread;
  }
  if (!ok) {
    ce_serial_close(h);
    st.handle.store(-1);
    record->handle = 0;
    record->port = 0;
    return 0;
  }
  // Below the cycle thread (113) and the main loop (118): serial output never holds them up.
  CeSetThreadQuantum(st.thread, 2);
  CeSetThreadPriority(st.thread, 150);
  st.codes = ComLineCodes{s.baud_code, s.parity_code, s.data_bits, s.stop_code};
  st.received.store(0);
  {
    // Bytes left queued from an earlier open belong to that session: drop them.
    std::lock_guard<std::mutex> io(st.io);
    ComTxRing& ring = g_ring[s.port];
    ring.tail.store(ring.head.load(std::memory_order_acquire), std::memory_order_release);
    ring.finished.store(ring.tail.load());
    ++st.session;
    st.handle.store(h);
  }
  std::memset(record, 0, sizeof *record);
  record->handle = h;
  record->port = static_cast<int16_t>(s.port);
  return 1;
}

void com_close(ComPort* record) {
  if (!record) return;
  std::lock_guard<std::mutex> open_lock(g_open_lock);
  if (com_is_open(record) && port_in_range(record->port) &&
      g_state[record->port].handle.load() == record->handle) {
    ComPortState& st = g_state[record->port];
    std::lock_guard<std::mutex> io(st.io);
    ce_serial_close(record->handle);
    st.handle.store(-1);
    if (st.has_thread) st.received.store(0);
  } else if (com_is_open(record)) {
    ce_serial_close(record->handle);
  }
  std::memset(record, 0, sizeof *record);
}

int com_send(ComPort* record, int length, const void* bytes) {
  if (!com_is_open(record) || !port_in_range(record->port) || !bytes) return 0;
  uint32_t n = static_cast<uint16_t>(length);
  if (n == 0 || n > COM_RING_SIZE) return 0;
  ComTxRing& ring = g_ring[record->port];
  uint32_t head = ring.head.load(std::memory_order_relaxed);
  uint32_t queued = head - ring.tail.load(std::memory_order_acquire);
  if (COM_RING_SIZE - queued < n) {
    for (int i = 0; i < 11; ++i) sleep_ms(1);
    return 0;
  }
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  uint32_t at = head % COM_RING_SIZE;
  uint32_t first = n < COM_RING_SIZE - at ? n : COM_RING_SIZE - at;
  std::memcpy(ring.data + at, src, first);
  std::memcpy(ring.data, src + first, n - first);
  ring.head.store(head + n, std::memory_order_release);
  return static_cast<int>(n);
}

int com_recv(ComPort* record, int maximum, void* buffer) {
  if (!com_is_open(record) || !port_in_range(record->port)) return 0;
  ComPortState& st = g_state[record->port];
  int waiting = ce_serial_waiting(record->handle);
  st.received.store(waiting);
  if (waiting <= 0) return 0;
  int max = static_cast<uint16_t>(maximum);
  int r = ce_serial_read(record->handle, buffer, static_cast<uint32_t>(max));
  if (r < 0) {
    st.received.store(0);
    return 0;
  }
  if (r > 0 || max == 0) {
    st.received.fetch_sub(r);
    return r;
  }
  st.received.store(ce_serial_waiting(record->handle));
  return 0;
}

void com_purge_rx(ComPort* record) {
  if (!com_is_open(record)) return;
  ce_serial_purge(record->handle, CE_PURGE_RXABORT | CE_PURGE_RXCLEAR);
  // A pseudo-terminal may not honour the flush: read away whatever still waits.
  uint8_t scratch[256];
  for (int i = 0; i < 64 && ce_serial_read(record->handle, scratch, sizeof scratch) > 0; ++i) {
  }
  if (port_in_range(record->port)) g_state[record->port].received.store(0);
}

int com_rx_pending(const ComPort* record) {
  return com_is_open(record) && port_in_range(record->port) &&
         g_state[record->port].received.load() > 0;
}

int com_tx_thread_priority(int port) {
  if (!port_in_range(port)) return -1;
  std::lock_guard<std::mutex> open_lock(g_open_lock);
  return g_state[port].has_thread ? CeGetThreadPriority(g_state[port].thread) : -1;
}

int com_get_line_codes(int port, ComLineCodes* out) {
  if (!port_in_range(port) || !out) return 0;
  // The redundancy link reads these on its own thread while an open may write them.
  std::lock_guard<std::mutex> open_lock(g_open_lock);
  *out = g_state[port].codes;
  return 1;
}

void com_tx_service(int port) {
  if (!port_in_range(port)) return;
  ComPortState& st = g_state[port];
  ComTxRing& ring = g_ring[port];
  uint8_t buffer[COM_RING_SIZE];
  uint32_t queued = 0, session = 0;
  int32_t h = -1;
  {
    std::unique_lock<std::mutex> io(st.io);
    h = st.handle.load();
    if (h == -1) {
      io.unlock();
      sleep_ms(15);
      return;
    }
    int waiting = ce_serial_waiting(h);
    if (waiting >= 0) st.received.store(waiting);
    uint32_t tail = ring.tail.load(std::memory_order_relaxed);
    uint32_t head = ring.head.load(std::memory_order_acquire);
    queued = head - tail;
    if (queued == 0) {
      io.unlock();
      sleep_ms(5);
      return;
    }
    uint32_t at = tail % COM_RING_SIZE;
    uint32_t first = queued < COM_RING_SIZE - at ? queued : COM_RING_SIZE - at;
    std::memcpy(buffer, ring.data + at, first);
    std::memcpy(buffer + first, ring.data, queued - first);
    ring.tail.store(head, std::memory_order_release);
    session = st.session;
  }
  // The device is non-blocking: finish a partial write here, on this thread, rather than
  // lose the rest; a device that takes nothing for about a second loses the bytes. The lock
  // is taken per write, not for the whole buffer: a slow line (2 KB take a minute at 300
  // baud) must not hold up a close, which also holds the lock of every open and close. A
  // close (or a close and a new open) in between ends this session's bytes.
  uint32_t done = 0;
  for (int idle = 0; done < queued && idle < 1000;) {
    int w;
    {
      std::lock_guard<std::mutex> io(st.io);
      if (st.handle.load() != h || st.session != session) break;
      w = ce_serial_write(h, buffer + done, queued - done);
    }
    if (w < 0) break;
    if (w == 0) {
      ++idle;
      sleep_ms(1);
      continue;
    }
    done += static_cast<uint32_t>(w);
    idle = 0;
  }
  {
    // The batch is through (or lost); a new open since has settled the count itself.
    std::lock_guard<std::mutex> io(st.io);
    if (st.session == session) ring.finished.store(ring.tail.load());
  }
  sleep_ms(5);
}

int com_tx_pending(int port) {
  if (!port_in_range(port) || g_state[port].handle.load() == -1) return 0;
  const ComTxRing& ring = g_ring[port];
  return int(ring.head.load(std::memory_order_acquire) - ring.finished.load());
}
