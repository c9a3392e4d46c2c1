// Registration of the blocks' entries and their access to them.
#include "platform/io/rmod/rmod_entry.h"

#include <cstring>

#include "core/os/drv_cycle_flags.h"
#include "platform/io/rmod/rmod.h"
#include "platform/io/rmod/rmod_frame.h"
#include "platform/io/rmod/rmod_tables.h"

// ---- templates -----------------------------------------------------------------------------

RmodTemplate& RmodTemplate::command(char first, const char* text, char reply_first,
                                    int reply_length) {
  const uint32_t n = text ? uint32_t(std::strlen(text)) : 0;
  const uint32_t need = 1 + n + 3 + uint32_t(reply_length > 2 ? reply_length - 2 : 0);
  if (!ok_ || bytes_[0] >= RMOD_COMMANDS || n > RMOD_TEXT_MAX || reply_length < 2 ||
      reply_length > RMOD_REPLY_MAX || size_ + need > sizeof bytes_) {
    ok_ = false;
    return *this;
  }
  for (uint32_t i = 0; i < n; ++i)
    if (text[i] == char(RMOD_CR)) ok_ = false;
  uint8_t* p = bytes_ + size_;
  *p++ = uint8_t(first);
  std::memcpy(p, text, n);
  p += n;
  *p++ = RMOD_CR;
  *p++ = uint8_t(reply_first);
  *p++ = uint8_t(reply_length);
  size_ += need;  // the room stays zero
  ++bytes_[0];
  return *this;
}

// ---- registration --------------------------------------------------------------------------

namespace {

bool registration_cycle() { return drv_first_cycle || drv_relink_cycle; }

bool same_address(const PollTable& t, int d, int32_t address) {
  char hex[2];
  rmod_address_hex(int(address), hex);
  return t.address_hex[d][0] == hex[0] && t.address_hex[d][1] == hex[1];
}

bool owns(const PollTable& t, int d, const void* owner, int32_t kind) {
  return d < t.entry_count && t.owner[d] == owner && t.kind[d] == kind;
}

// An exchange under way with the entry is dropped: its reply belongs to what the entry was.
void restart_if_current(PollTable& t, int d) {
  if (t.current_entry != d) return;
  if (t.state == RMOD_WAIT_REPLY || t.state == RMOD_WAIT_CONFIG) t.state = RMOD_READY;
  t.command_index = 0;
  t.config_step = 0;
}

void fresh_state(PollTable& t, int d, int32_t address) {
  rmod_address_hex(int(address), t.address_hex[d]);
  std::memset(t.send_flags[d], 1, RMOD_COMMANDS);
  t.polled[d] = 0;
  t.entry_ok[d] = 0;
  t.fail_count[d] = 0;
  std::memset(t.config[d], 0, RMOD_CONFIG_BYTES);
}

// Appends an entry: -1 when the table has no room for it.
int append(PollTable& t, int32_t address, const RmodEntryLayout& layout, const void* owner) {
  const int d = t.entry_count;
  if (d >= RMOD_ENTRIES || !layout.tpl || !layout.tpl->ok()) return -1;
  const uint32_t at = t.template_offset[d];
  if (at >= RMOD_TEMPLATE_LIMIT || layout.tpl->size() > layout.reserved ||
      at + layout.reserved > RMOD_TEMPLATE_AREA)
    return -1;
  t.entry_count = uint8_t(d + 1);
  t.kind[d] = layout.kind;
  t.entry_flags[d] = layout.flags;
  t.owner[d] = owner;
  t.entry_enable[d] = 0;
  t.entry_enable_prev[d] = 0;
  fresh_state(t, d, address);
  std::memset(t.templates + at, 0, layout.reserved);
  std::memcpy(t.templates + at, layout.tpl->bytes(), layout.tpl->size());
  t.template_offset[d + 1] = at + layout.reserved;
  return d;
}

// The entry stays where it is (its template and offsets are the table's), but nothing
// reaches it any more: the engine skips it and the sweeps leave it out.
void release(PollTable& t, int d) {
  restart_if_current(t, d);
  t.owner[d] = nullptr;
  t.entry_enable[d] = 0;
  t.entry_ok[d] = 0;
  t.entry_flags[d] = 0;
}

RmodEntry registered(PollTable* t, int d, uint8_t* entry_index) {
  *entry_index = d < 0 ? RMOD_NO_ENTRY : uint8_t(d);
  return d < 0 ? RmodEntry{} : RmodEntry{t, d, true};
}

}  // namespace

RmodEntry rmod_entry_for(uint8_t* entry_index, const void* owner, int32_t port,
                         int32_t address, const RmodEntryLayout& layout) {
  const bool first = registration_cycle();
  if (!rmod_check_port_address(int(port), int(address))) {
    if (first) *entry_index = RMOD_NO_ENTRY;
    return {};
  }
  PollTable* t = rmod_table_of_port(int(port));
  const int d = *entry_index;
  if (d < RMOD_ENTRIES && owns(*t, d, owner, layout.kind) && same_address(*t, d, address))
    return RmodEntry{t, d};  // its own entry (a second call in the registration cycle too)
  if (first) return registered(t, append(*t, address, layout, owner), entry_index);
  if (d >= RMOD_ENTRIES) return {};
  // PORT or ADDR changed since the registration: the entry it holds is in another table or
  // for another address.
  for (PollTable& u : g_rmod_tables) {
    if (!owns(u, d, owner, layout.kind)) continue;
    if (&u == t) {
      restart_if_current(u, d);
      fresh_state(u, d, address);
      return RmodEntry{t, d, true};
    }
    release(u, d);
    return registered(t, append(*t, address, layout, owner), entry_index);
  }
  // Not registered in this run: its index may name another block's entry.
  *entry_index = RMOD_NO_ENTRY;
  return {};
}

// ---- entry access --------------------------------------------------------------------------

void RmodEntry::set_enable(bool on) { t_->entry_enable[d_] = on ? 1 : 0; }
bool RmodEntry::enable_prev() const { return t_->entry_enable_prev[d_] != 0; }
void RmodEntry::set_enable_prev(bool on) { t_->entry_enable_prev[d_] = on ? 1 : 0; }
bool RmodEntry::polled() const { return t_->polled[d_] != 0; }
bool RmodEntry::ok() const { return t_->entry_ok[d_] != 0; }
bool RmodEntry::config_done() const { return t_->config[d_][0] != 0; }

uint8_t RmodEntry::range_code(int channel) const {
  return channel >= 0 && channel < RMOD_CONFIG_BYTES - 1 ? t_->config[d_][1 + channel] : 0;
}

void RmodEntry::mark(int k) {
  if (k >= 0 && k < RMOD_COMMANDS) t_->send_flags[d_][k] = 1;
}

namespace {

// Where command k's characters after the address start, how many there are, and where its
// reply room starts and how long it is; false when the entry's template has no command k.
bool locate(const PollTable& t, int d, int k, uint32_t* text, int* n, uint32_t* room,
            int* room_n) {
  const uint32_t start = t.template_offset[d];
  uint32_t end = t.template_offset[d + 1];
  if (end <= start || end > RMOD_TEMPLATE_AREA) end = RMOD_TEMPLATE_AREA;
  if (k < 0 || start >= end || k >= t.templates[start]) return false;
  uint32_t p = start + 1;
  for (int i = 0;; ++i) {
    uint32_t q = p + 1;
    while (q < end && t.templates[q] != RMOD_CR) ++q;
    if (q + 2 >= end || q - p - 1 > uint32_t(RMOD_TEXT_MAX)) return false;
    const int length = t.templates[q + 2];
    if (length < 2 || q + 3 + uint32_t(length - 2) > end) return false;
    if (i == k) {
      *text = p + 1;
      *n = int(q - p - 1);
      *room = q + 3;
      *room_n = length - 2;
      return true;
    }
    p = q + 3 + uint32_t(length - 2);
  }
}

}  // namespace

char* RmodEntry::text(int k, int* length) {
  uint32_t text, room;
  int n, room_n;
  if (!locate(*t_, d_, k, &text, &n, &room, &room_n)) return nullptr;
  *length = n;
  return reinterpret_cast<char*>(t_->templates + text);
}

const char* RmodEntry::room(int k, int* length) const {
  uint32_t text, room;
  int n, room_n;
  if (!locate(*t_, d_, k, &text, &n, &room, &room_n)) return nullptr;
  *length = room_n;
  return reinterpret_cast<const char*>(t_->templates + room);
}
