// Supervision of the modules on a port: the status sweep (a module whose host watchdog
// tripped has its status reset), the watchdog sweep (a module whose watchdog is off or set
// to another time-out is set), and the host-alive broadcast the modules' watchdogs wait for.
// The replies to these commands are judged by length, first character and final carriage
// return only.
#include "platform/io/rmod/rmod_frame.h"
#include "platform/io/rmod/rmod_supervise.h"
#include "platform/io/rmod/rmod_tables.h"

namespace {

const char kBroadcast[2] = {'*', '*'};
constexpr char kHex[] = "0123456789ABCDEF";

void advance(uint8_t& index, uint8_t count) {
  ++index;
  if (index >= count) index = 0;
}

// Starts the sweep's request for the entry at `index`; in the ready state entries outside
// the sweeps are skipped, and a sweep that runs out of entries ends. False when it ended.
bool sweep_entry(PollTable& t, uint8_t& index) {
  if (index >= t.entry_count) index = 0;
  if (t.state != RMOD_READY) return true;
  while (index < t.entry_count && !(t.entry_flags[index] & 1)) ++index;
  if (index < t.entry_count) return true;
  index = 0;
  t.state = RMOD_READY;
  return false;
}

// The reply window of a supervision command: the fixed time a module takes, plus the time
// the request and the reply need on the line, so that slow lines can answer.
uint32_t window(int index, uint32_t fixed_ms, int reply_length) {
  const PollTable& t = g_rmod_tables[index];
  uint32_t bytes = g_rmod_work[index].request_len + uint32_t(reply_length) +
                   (t.checksum_on ? 2 : 0);
  return fixed_ms + rmod_line_ms(&t, bytes);
}

}  // namespace

void rmod_send_broadcast(int index, uint32_t now) {
  PollTable& t = g_rmod_tables[index];
  rmod_send_request(index, '~', kBroadcast, nullptr, 0);
  t.last_alive = now;
  t.last_activity = now;
  t.alive_sent = 1;
}

int rmod_status_step(int index, uint32_t now) {
  PollTable& t = g_rmod_tables[index];
  const bool due = t.state == RMOD_READY &&
                   (t.status_index != 0 || now - t.last_status >= t.status_period);
  if (!due && t.state != RMOD_RESET_DUE) return 0;
  t.last_status = now;
  if (!sweep_entry(t, t.status_index)) return 1;
  const bool reset = t.state == RMOD_RESET_DUE;
  const uint8_t command = reset ? '1' : '0';
  rmod_send_request(index, '~', t.address_hex[t.status_index], &command, 1);
  t.state = reset ? RMOD_WAIT_RESET : RMOD_WAIT_STATUS;
  return 1;
}

int rmod_watchdog_step(int index, uint32_t now) {
  PollTable& t = g_rmod_tables[index];
  if (!t.watchdog_on) return 0;
  const bool due = t.state == RMOD_READY &&
                   (t.watchdog_index != 0 || now - t.last_watchdog >= t.watchdog_period);
  if (!due && t.state != RMOD_WD_SET_DUE) return 0;
  t.last_watchdog = now;
  if (!sweep_entry(t, t.watchdog_index)) return 1;
  if (t.state == RMOD_WD_SET_DUE) {
    // Enable the module's host watchdog with the table's time-out, in tenths of a second.
    const uint32_t tenths = uint32_t(t.watchdog_ms) / 100;
    const uint8_t text[4] = {'3', '1', uint8_t(kHex[(tenths >> 4) & 0xF]),
                             uint8_t(kHex[tenths & 0xF])};
    rmod_send_request(index, '~', t.address_hex[t.watchdog_index], text, 4);
    t.state = RMOD_WAIT_WD_SET;
  } else {
    const uint8_t command = '2';
    rmod_send_request(index, '~', t.address_hex[t.watchdog_index], &command, 1);
    t.state = RMOD_WAIT_WD_READ;
  }
  return 1;
}

void rmod_supervise_reply(int index, uint32_t now) {
  PollTable& t = g_rmod_tables[index];
  const RmodWork& w = g_rmod_work[index];
  rmod_receive(index);
  switch (t.state) {
    case RMOD_WAIT_STATUS:
      if (rmod_reply_complete(index, '!', 6, false)) {
        // Bit 2 of the low status digit: the module's host watchdog has timed out.
        if (rmod_hex_value(w.reply[4]) & 4) {
          t.state = RMOD_RESET_DUE;
        } else {
          advance(t.status_index, t.entry_count);
          t.state = RMOD_READY;
        }
        t.last_activity = now;
      } else if (now - t.last_status >= window(index, 40, 6)) {
        t.last_activity = now;
        rmod_settle(index, now, uint32_t(t.reply_timeout_ms));
        advance(t.status_index, t.entry_count);
        t.state = RMOD_READY;
      }
      return;
    case RMOD_WAIT_RESET:
    case RMOD_WAIT_WD_SET: {
      const bool reset = t.state == RMOD_WAIT_RESET;
      const uint32_t since = now - (reset ? t.last_status : t.last_watchdog);
      const bool complete = rmod_reply_complete(index, '!', 4, false);
      if (complete || since >= window(index, reset ? 30 : 40, 4)) {
        if (!complete) rmod_settle(index, now, uint32_t(t.reply_timeout_ms));
        advance(reset ? t.status_index : t.watchdog_index, t.entry_count);
        t.state = RMOD_READY;
        t.last_activity = now;
      }
      return;
    }
    case RMOD_WAIT_WD_READ:
      if (rmod_reply_complete(index, '!', 7, false)) {
        const uint32_t setting = uint32_t(rmod_hex_value(w.reply[4]) & 0xF) << 4 |
                                 (rmod_hex_value(w.reply[5]) & 0xF);
        if (w.reply[3] == '1' && setting == uint32_t(t.watchdog_ms) / 100) {
          advance(t.watchdog_index, t.entry_count);
          t.state = RMOD_READY;
        } else {
          t.state = RMOD_WD_SET_DUE;
        }
        t.last_activity = now;
      } else if (now - t.last_watchdog >= window(index, 50, 7)) {
        t.last_activity = now;
        rmod_settle(index, now, uint32_t(t.reply_timeout_ms));
        t.state = RMOD_READY;
        advance(t.watchdog_index, t.entry_count);
      }
      return;
    default: return;
  }
}
