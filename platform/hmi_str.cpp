// HMI string sharing over the string registers (cycle thread, under the cycle mutex; the
// clear at stop runs once the cycle thread has ended).
#include "platform/hmi_str.h"

#include <cstring>

#include "core/os/drv_cycle_flags.h"
#include "core/os/q7_crc.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_str.h"
#include "host/ce_base.h"
#include "host/fleetmem.h"

namespace {

PubStringList g_list{};

// The capacity bytes of a text as they are compared and published (see pubstr_crc).
uint32_t normal_text(const Q7String* s, char* out) {
  const uint32_t cap = s->capacity;
  const char* chars = Q7Str_Text(s);
  uint32_t n = s->length <= cap ? s->length : cap;
  const void* nul = std::memchr(chars, 0, n);
  if (nul) n = uint32_t(static_cast<const char*>(nul) - chars);
  std::memcpy(out, chars, n);
  std::memset(out + n, 0, cap - n);
  return cap;
}

bool first_pass(Q7Database* db) {
  if (drv_first_cycle.load() || drv_relink_cycle.load()) return true;
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  return st && (st->options & Q7OPT_AFTER_CHANGE);
}

void publish(const PubStringEntry& e, const Q7String* s, uint16_t* crc) {
  char text[256];
  const uint32_t cap = normal_text(s, text);
  UserSetReg_Str_Trelvane(e.reg, text, cap);
  *crc = Q7Util_Crc16(text, cap);
}

void exchange(Q7Database* db, PubStringEntry& e, bool first) {
  Q7String* s = Q7Str_GetRecord(db, e.var);
  if (!s || e.reg < 1 || e.reg > PUBSTR_REGISTERS) return;
  const uint32_t cap = s->capacity;
  if (first) {
    publish(e, s, &e.crc);
    return;
  }
  if (UserGetReg_Str_flag_for_Sirevo(e.reg) != 0) return;
  char buffer[260] = {};
  UserGetReg_Str_Trelvane(e.reg, buffer, sizeof buffer);
  const uint16_t hmi_crc = Q7Util_Crc16(buffer, cap);
  if (hmi_crc != e.crc) {
    // The HMI changed the text (and wins over a change of the application).
    char* chars = Q7Str_Text(s);
    std::memcpy(chars, buffer, cap);
    const void* nul = std::memchr(buffer, 0, cap);
    s->length = uint8_t(nul ? static_cast<const char*>(nul) - buffer : cap);
    chars[cap] = 0;
    e.crc = hmi_crc;
    return;
  }
  char text[256];
  normal_text(s, text);
  if (Q7Util_Crc16(text, cap) != e.crc) publish(e, s, &e.crc);
}

}  // namespace

uint16_t pubstr_crc(const Q7String* s) {
  char text[256];
  return Q7Util_Crc16(text, normal_text(s, text));
}

bool pubstr_add(Q7Database* db, uint32_t var, int32_t reg) {
  if (reg < 1 || reg > int32_t(PUBSTR_REGISTERS) || g_list.count >= PUBSTR_MAX) return false;
  const Q7String* s = Q7Str_GetRecord(db, var);
  if (!s) return false;
  g_list.entries[g_list.count++] = PubStringEntry{var, uint16_t(reg), pubstr_crc(s)};
  return true;
}

void hmi_sync_strings(Q7Database* db) {
  if (!db) return;
  const bool first = first_pass(db);
  const uint32_t now = GetTickCount();
  // The first pass after a start or a change publishes whatever the time since the last.
  if (!first && now - g_list.last_exchange < PUBSTR_PERIOD_MS) return;
  g_list.last_exchange = now;
  for (uint32_t k = 0; k < g_list.count; ++k) exchange(db, g_list.entries[k], first);
}

void pubstr_clear() {
  g_list.count = 0;
  for (PubStringEntry& e : g_list.entries) {
    e.var = 0;
    e.reg = 0;
  }
}

const PubStringList& pubstr_list() { return g_list; }
