// The line protocol of the remote modules: checksum, address digits, request framing, the
// reply buffer and its checks, and the reply waits that follow the baud rate.
#include <cstring>

#include "platform/io/rmod/rmod_frame.h"
#include "platform/io/rmod/rmod_tables.h"

namespace {
// Requests and replies share one work slot per table. rmod_send_request resets the reply count and
// sends, rmod_receive appends whatever has arrived over repeated calls, and rmod_reply_complete
// judges the gathered bytes without consuming them. Buffers and counts live in g_rmod_work, the
// port and checksum switch in g_rmod_tables, under the same index. Once rmod_settle has started a
// quiet period, only further calls of rmod_settling can end it.
constexpr char kHex[] = "0123456789ABCDEF";
}

void rmod_make_checksum(const uint8_t* data, int length, char* high, char* low) {
  uint8_t sum = 0;
  for (int i = 0; i < length; ++i) sum = uint8_t(sum + data[i]);
  *high = kHex[sum >> 4];
  *low = kHex[sum & 0xF];
}

int rmod_check_checksum(const uint8_t* data, int position) {
  if (position < 0) return 0;
  char high, low;
  rmod_make_checksum(data, position, &high, &low);
  return data[position] == uint8_t(high) && data[position + 1] == uint8_t(low) ? 1 : 0;
}

// Digits are lifted by 7 to close the gap before 'A': '7' is 55 + 7 - 55 = 7, 'B' is 66 - 55 = 11.
uint8_t rmod_hex_value(uint8_t c) { return uint8_t((c < 58 ? c + 7 : c) - 55); }

void rmod_address_hex(int address, char out[2]) {
  out[0] = kHex[(address >> 4) & 0xF];
  out[1] = kHex[address & 0xF];
}

void rmod_purge_port(PollTable* t) { com_purge_rx(&t->port); }

int rmod_send_request(int index, char first, const char address[2], const uint8_t* text,
                      int length) {
  PollTable& t = g_rmod_tables[index];
  RmodWork& w = g_rmod_work[index];
  // The longest frame is 1 + 2 + 94 + 2 + 1 = 100 bytes, which fits the 104-byte request buffer.
  if (length < 0 || length > RMOD_TEXT_MAX) return 0;
  uint8_t* r = w.request;
  int n = 0;
  r[n++] = uint8_t(first);
  r[n++] = uint8_t(address[0]);
  r[n++] = uint8_t(address[1]);
  if (length > 0) std::memcpy(r + n, text, size_t(length));
  n += length;
  if (t.checksum_on) {
    char high, low;
    rmod_make_checksum(r, n, &high, &low);
    r[n++] = uint8_t(high);
    r[n++] = uint8_t(low);
  }
  r[n++] = RMOD_CR;
  w.request_len = uint8_t(n);
  w.received = 0;
  // Purged before sending, so that leftovers of an earlier exchange do not count as this reply.
  rmod_purge_port(&t);
  if (com_send(&t.port, n, r) != n) return 0;
  w.bytes_sent += uint32_t(n);
  return 1;
}

void rmod_receive(int index) {
  PollTable& t = g_rmod_tables[index];
  RmodWork& w = g_rmod_work[index];
  if (w.received >= RMOD_REPLY_MAX) return;
  int got = com_recv(&t.port, RMOD_REPLY_MAX - w.received, w.reply + w.received);
  if (got > 0 && got <= RMOD_REPLY_MAX - w.received) w.received = uint8_t(w.received + got);
}

bool rmod_reply_complete(int index, char first, int length, bool verify_checksum) {
  const PollTable& t = g_rmod_tables[index];
  const RmodWork& w = g_rmod_work[index];
  int expected = length + (t.checksum_on ? 2 : 0);
  if (length < 2 || expected > RMOD_REPLY_MAX || w.received < expected) return false;
  if (w.reply[0] != uint8_t(first) || w.reply[expected - 1] != RMOD_CR) return false;
  // With length 6 and checksum, expected is 8: the carriage return is at 7 and the checksum at 5
  // and 6, hence position 8 - 3 = 5.
  return !(t.checksum_on && verify_checksum) || rmod_check_checksum(w.reply, expected - 3);
}

void rmod_settle(int index, uint32_t now, uint32_t quiet_ms) {
  RmodWork& w = g_rmod_work[index];
  w.settling = true;
  w.settle_begin = w.settle_since = now;
  w.settle_quiet = quiet_ms;
}

bool rmod_settling(int index, uint32_t now) {
  PollTable& t = g_rmod_tables[index];
  RmodWork& w = g_rmod_work[index];
  if (!w.settling) return false;
  uint8_t scratch[128];
  // At most eight reads per call, so a chattering line cannot hold the caller here.
  for (int i = 0; i < 8 && com_recv(&t.port, sizeof scratch, scratch) > 0; ++i)
    w.settle_since = now;
  // Unsigned differences stay right when the millisecond clock wraps.
  if (now - w.settle_since >= w.settle_quiet ||
      now - w.settle_begin >= 4 * uint32_t(t.reply_timeout_ms)) {
    w.settling = false;
    return false;
  }
  return true;
}

int32_t rmod_reply_wait(int32_t baud) {
  switch (baud) {
    case 1200: return 960;
    case 2400: return 480;
    case 4800: return 240;
    case 9600: return 120;
    case 19200: return 80;
    case 38400: return 70;
    case 57600: return 60;
    case 115200: return 50;
    default: return 120;
  }
}

uint32_t rmod_line_ms(const PollTable* t, uint32_t bytes) {
  uint32_t baud = t->baud > 0 ? uint32_t(t->baud) : 9600;
  // Rounds up: 10 bytes at 9600 baud take 10.4 ms and give 11.
  return (bytes * 10000u + baud - 1) / baud;
}
