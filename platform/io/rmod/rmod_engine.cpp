// The poll loop: once per cycle each port's state machine takes at most one step: the port
// switched on or off, the end of a sweep with its host-alive broadcast, a status or
// watchdog request when their sweeps are due, and otherwise the current entry's work, one
// template command (or one configuration query) at a time. It never waits on a port.
#include <cstdio>
#include <cstring>

#include "core/os/drv_cycle_flags.h"
#include "host/ce_base.h"
#include "platform/io/rmod/rmod.h"
#include "platform/io/rmod/rmod_config_read.h"
#include "platform/io/rmod/rmod_frame.h"
#include "platform/io/rmod/rmod_supervise.h"
#include "platform/io/rmod/rmod_tables.h"
#include "platform/io/slot_state.h"

namespace {

constexpr int32_t kSatelliteKind = 5346;

uint32_t g_last_run = 0;

// Moves to the next entry.
void rmod_next_entry(PollTable* t) {
  ++t->current_entry;
  t->state = RMOD_READY;
  t->command_index = 0;
  t->config_step = 0;
}

void open_port(int index) {
  PollTable& t = g_rmod_tables[index];
  t.in_use_seen = 1;
  if (!t.port_open && !com_open(&t.port, t.settings)) {
    // Not tried again until the table is switched off and on: its blocks never see OK.
    t.state = RMOD_IDLE;
    slot_report("Remote modules: %s could not be opened; the modules on COM%d are not polled",
                t.settings, int(t.com_number));
    return;
  }
  t.command_index = 0;
  t.read_pos = 0;
  t.current_entry = 0;
  t.port_open = 1;
  t.state = RMOD_READY;
  t.reply_timeout_ms = rmod_reply_wait(t.baud);
  for (auto& c : t.config) c[0] = 0;
  t.alive_sent = 0;
  t.status_index = 0;
  t.watchdog_index = 0;
  t.config_step = 0;
  if (!t.watchdog_on) t.watchdog_ms = 6000;
  t.status_period = 5500;
  t.last_status = 0x7FFFFF;
  t.watchdog_period = 8700;
  t.last_watchdog = 0x6FFFFF;
}

// Where the current entry's template ends: its reserved bytes, and never past the area.
uint32_t entry_end(const PollTable& t, int m) {
  uint32_t end = t.template_offset[m + 1];
  return end > t.template_offset[m] && end <= RMOD_TEMPLATE_AREA ? end : RMOD_TEMPLATE_AREA;
}

// Skips the command at read_pos (text, carriage return, expected character, length, room);
// false when the template does not hold it whole.
bool skip_command(PollTable& t, int m) {
  const uint32_t end = entry_end(t, m);
  uint32_t q = t.read_pos + 1;
  for (int n = 0; q < end && t.templates[q] != RMOD_CR; ++q)
    if (++n > RMOD_TEXT_MAX) return false;
  if (q + 2 >= end) return false;  // carriage return, expected character and length inside
  uint32_t length = t.templates[q + 2];
  if (length < 2) return false;
  uint32_t next = q + 3 + (length - 2);
  if (next > end) return false;
  t.read_pos = next;
  return true;
}

// Sends the command at read_pos; read_pos then stands on its expected reply character.
// False when the template has no carriage return within the command's room.
bool send_command(int index, int m) {
  PollTable& t = g_rmod_tables[index];
  const uint32_t end = entry_end(t, m);
  uint32_t p = t.read_pos;
  if (p >= end) return false;
  const char first = char(t.templates[p]);
  uint32_t text = p + 1, q = text;
  for (int n = 0; q < end && t.templates[q] != RMOD_CR; ++q)
    if (++n > RMOD_TEXT_MAX) return false;
  if (q + 2 >= end) return false;  // carriage return, expected character and length inside
  rmod_send_request(index, first, t.address_hex[m], t.templates + text, int(q - text));
  t.read_pos = q + 1;
  return true;
}

// What may still follow a reply judged bad: a few characters' time.
uint32_t trailing_ms(const PollTable& t) { return rmod_line_ms(&t, 2) + 3; }

// A failed pass of the entry: counted, and its commands not yet answered keep their flags.
// OK stays as it is until three passes in a row have failed, whatever failed in them.
void fail_entry(PollTable& t, int m) {
  t.polled[m] = 1;
  if (t.fail_count[m] < 255) ++t.fail_count[m];
  rmod_next_entry(&t);
}

// Every command of the pass was answered: only such a pass clears the failure count, so that
// a module answering one command and not another still fails its passes.
void pass_done(PollTable& t, int m) {
  t.entry_ok[m] = 1;
  t.fail_count[m] = 0;
  rmod_next_entry(&t);
}

void entry_sending(int index, uint32_t now) {
  PollTable& t = g_rmod_tables[index];
  RmodWork& w = g_rmod_work[index];
  const int m = t.current_entry;
  if (!t.entry_enable[m]) {
    t.entry_ok[m] = 0;
    rmod_next_entry(&t);
    return;
  }
  if (t.command_index == 0 && !t.config[m][0]) {
    if (rmod_build_config_query(index, now)) {
      t.state = RMOD_WAIT_CONFIG;
      return;
    }
  }
  if (t.command_index == 0) {
    uint32_t start = t.template_offset[m];
    if (start >= entry_end(t, m) || t.templates[start] == 0 ||
        t.templates[start] > RMOD_COMMANDS) {
      rmod_next_entry(&t);  // no usable template: nothing to send
      return;
    }
    t.command_count = t.templates[start];
    t.read_pos = start + 1;
    if (t.kind[m] == kSatelliteKind) w.looked = w.longer = false;
  } else {
    while (t.command_index < t.command_count && t.send_flags[m][t.command_index] == 0) {
      if (!skip_command(t, m)) {
        rmod_next_entry(&t);
        return;
      }
      ++t.command_index;
    }
    if (t.command_index >= t.command_count) {
      pass_done(t, m);
      return;
    }
  }
  if (!send_command(index, m)) {
    rmod_next_entry(&t);  // a broken template abandons the entry, no failure counted
    return;
  }
  t.alive_sent = 0;
  t.sent_at = now;
  t.state = RMOD_WAIT_REPLY;
}

void entry_waiting(int index, uint32_t now) {
  PollTable& t = g_rmod_tables[index];
  RmodWork& w = g_rmod_work[index];
  const int m = t.current_entry;
  if (w.received >= RMOD_REPLY_MAX) {
    // Too much for any reply: a failed pass like any bad reply, so that a module that keeps
    // babbling loses its OK.
    rmod_settle(index, now, trailing_ms(t));
    fail_entry(t, m);
    return;
  }
  rmod_receive(index);
  const uint32_t end = entry_end(t, m);
  const uint32_t at = t.read_pos;
  const char first = char(t.templates[at]);
  const int length = at + 1 < end ? t.templates[at + 1] : 0;
  if (length < 2 || at + 2 + uint32_t(length - 2) > end) {
    rmod_next_entry(&t);
    return;
  }
  const int sum = t.checksum_on ? 2 : 0;
  const bool satellite = t.kind[m] == kSatelliteKind && t.command_index == 0;
  if (satellite && !w.looked && w.received >= length + sum) {
    w.looked = true;
    w.longer = w.reply[length + sum - 1] != RMOD_CR;
  }
  const int extra = satellite && w.longer ? 1 : 0;
  const int expected = length + sum + extra;
  if (w.received >= expected) {
    bool valid = expected <= RMOD_REPLY_MAX && w.reply[0] == uint8_t(first) &&
                 w.reply[expected - 1] == RMOD_CR &&
                 (!t.checksum_on || rmod_check_checksum(w.reply, expected - 3));
    t.last_activity = now;
    if (!valid) {
      // A wrong first character (a refusal "!" included), no carriage return at the end or
      // a wrong checksum: a failed pass, as silence is.
      rmod_settle(index, now, trailing_ms(t));
      fail_entry(t, m);
      return;
    }
    uint8_t* room = t.templates + at + 2;
    const int room_n = length - 2;
    if (extra) {
      // One character too many: the last data character is dropped and the one before it
      // reads '9'.
      std::memcpy(room, w.reply + 1, size_t(room_n > 0 ? room_n - 1 : 0));
      if (room_n > 0) room[room_n - 1] = '9';
    } else {
      std::memcpy(room, w.reply + 1, size_t(room_n));
    }
    t.read_pos = at + 2 + uint32_t(room_n);
    t.polled[m] = 1;
    t.send_flags[m][t.command_index] = 0;
    ++t.command_index;
    ++w.exchanges;
    t.state = RMOD_READY;
    if (t.command_index >= t.command_count) pass_done(t, m);
    return;
  }
  if (now - t.sent_at < uint32_t(t.reply_timeout_ms)) return;
  rmod_settle(index, now, uint32_t(t.reply_timeout_ms));
  fail_entry(t, m);
}

void entry_config_reply(int index, uint32_t now) {
  PollTable& t = g_rmod_tables[index];
  const int m = t.current_entry;
  if (rmod_parse_config_reply(index)) {
    t.state = RMOD_READY;
    t.last_activity = now;
    return;
  }
  if (now - t.sent_at < uint32_t(t.reply_timeout_ms)) return;
  rmod_settle(index, now, uint32_t(t.reply_timeout_ms));
  if (rmod_config_step_optional(&t)) {
    t.config[m][0] = 1;
    t.config_step = 0;
    t.state = RMOD_READY;
    return;
  }
  // The reading starts again at step 0 in the entry's next pass.
  fail_entry(t, m);
}

void entry_work(int index, uint32_t now) {
  PollTable& t = g_rmod_tables[index];
  if (t.current_entry >= t.entry_count) {
    t.state = RMOD_READY;
    return;
  }
  const int m = t.current_entry;
  const uint8_t n = t.entry_count;
  uint8_t& fails = t.fail_count[m];
  if ((n >= 20 && fails >= 10) || (n >= 10 && fails >= 20) || (n >= 5 && fails >= 25) ||
      fails >= 30)
    fails = 2;
  if (fails >= 1 && fails <= 3) std::memset(t.send_flags[m], 1, RMOD_COMMANDS);
  if (fails >= 3) {
    // Failed three passes in a row: skipped until the count reaches its bound again, and
    // its configuration read again when it comes back.
    t.entry_ok[m] = 0;
    ++fails;
    t.config[m][0] = 0;
    rmod_next_entry(&t);
    return;
  }
  switch (t.state) {
    case RMOD_READY: entry_sending(index, now); return;
    case RMOD_WAIT_REPLY: entry_waiting(index, now); return;
    case RMOD_WAIT_CONFIG: entry_config_reply(index, now); return;
    default: t.state = RMOD_READY; return;
  }
}

void step_table(int index, uint32_t now) {
  PollTable& t = g_rmod_tables[index];
  // a. switching
  if (!t.in_use) {
    if (t.in_use_seen) {
      if (t.port_open) com_close(&t.port);
      t.port_open = 0;
      t.state = RMOD_IDLE;
    }
    t.in_use_seen = 0;
    return;
  }
  if (!t.in_use_seen) {
    open_port(index);
    return;
  }
  if (t.state == RMOD_IDLE) return;
  // b. nothing to do
  if (t.entry_count == 0) return;
  const bool ready = t.state == RMOD_READY;
  if ((ready || t.state == RMOD_RESET_DUE || t.state == RMOD_WD_SET_DUE) &&
      now - t.last_activity < uint32_t(t.gap_ms))
    return;
  if ((ready || t.state == RMOD_RESET_DUE || t.state == RMOD_WD_SET_DUE) &&
      rmod_settling(index, now))
    return;
  // c. end of a sweep, with the host-alive broadcast
  const uint32_t alive_every = uint32_t(t.watchdog_ms) / 4;
  if (ready && t.current_entry >= t.entry_count) {
    if (t.alive_sent) {
      if (now - t.last_alive >= 4) {
        t.alive_sent = 0;
        t.current_entry = 0;
      }
    } else if (now - t.last_alive < alive_every) {
      t.current_entry = 0;
    } else {
      rmod_send_broadcast(index, now);
    }
    return;
  }
  if (ready) {
    // The broadcast also goes out within a long sweep: modules must hear it within their
    // time-out whatever the sweep costs. The next request waits until it has left.
    if (now - t.last_alive >= alive_every) {
      rmod_send_broadcast(index, now);
      return;
    }
    if (now - t.last_alive < 4) return;
  }
  // d, e. the status and watchdog sweeps, in that priority
  if (rmod_status_step(index, now)) return;
  if (rmod_watchdog_step(index, now)) return;
  // f. replies to the engine's own commands
  switch (t.state) {
    case RMOD_WAIT_STATUS:
    case RMOD_WAIT_RESET:
    case RMOD_WAIT_WD_READ:
    case RMOD_WAIT_WD_SET: rmod_supervise_reply(index, now); return;
    case RMOD_RESET_DUE:
    case RMOD_WD_SET_DUE: t.state = RMOD_READY; return;  // their sweep cannot take it
    default: break;
  }
  // g. the current entry
  entry_work(index, now);
}

}  // namespace

void rmod_poll_ports() {
  if (drv_first_cycle || g_rmod_map.count == 0) return;
  const uint32_t now = GetTickCount();
  if (now - g_last_run < 3) return;
  g_last_run = now;
  for (int i = 0; i < g_rmod_map.count && i < RMOD_TABLES; ++i) step_table(i, now);
}
