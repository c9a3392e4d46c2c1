// The Modbus blocks: master requests on a port of the application's choosing (MBMASTERTCP,
// MBMASTERRTU) and slaves of their own (MBSLAVETCP, MBSLAVEUDP(EX), MBSLAVERTU(EX)). Each run
// is one non-blocking step on the cycle thread.
#include "comm/modbus/q7_mb_blocks.h"

#include <cstring>

#include "comm/modbus/q7_mb.h"
#include "comm/modbus/q7_mb_blocks_int.h"
#include "comm/modbus/q7_mb_records.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_str.h"

namespace q7mbblk {

Q7MbConfig* config(Q7Database* db) {
  return reinterpret_cast<Q7MbConfig*>(Q7DB_TableData(db, Q7TB_MODBUS));
}

// Variable access by the instruction's argument words; locked outputs keep their value.
void* var(Q7Database* db, int type, uint16_t index) { return Q7DB_GetVarPtr(db, type, index); }

bool locked(Q7Database* db, int type, uint16_t index) {
  int lock = 0;
  Q7DB_GetVarPtrAndLock(db, type, index, &lock, nullptr);
  return lock != 0;
}

bool get_bool(Q7Database* db, uint16_t index) {
  auto* p = static_cast<uint8_t*>(var(db, Q7T_BOOL, index));
  return p && *p;
}

int32_t get_dint(Q7Database* db, uint16_t index) {
  int32_t v = 0;
  if (void* p = var(db, Q7T_DINT, index)) std::memcpy(&v, p, 4);
  return v;
}

uint32_t get_time(Q7Database* db, uint16_t index) {
  uint32_t v = 0;
  if (void* p = var(db, Q7T_TIME, index)) std::memcpy(&v, p, 4);
  return v;
}

void set_bool(Q7Database* db, uint16_t index, bool v) {
  if (locked(db, Q7T_BOOL, index)) return;
  if (auto* p = static_cast<uint8_t*>(var(db, Q7T_BOOL, index))) *p = v ? 1 : 0;
}

void set_dint(Q7Database* db, uint16_t index, int32_t v) {
  if (locked(db, Q7T_DINT, index)) return;
  if (void* p = var(db, Q7T_DINT, index)) std::memcpy(p, &v, 4);
}

// A STRING argument as a C text, cut to `room - 1` characters.
void get_text(Q7Database* db, uint16_t index, char* out, size_t room) {
  const char* s = Q7Str_GetChars(db, index);
  std::strncpy(out, s ? s : "", room - 1);
  out[room - 1] = 0;
}

uint32_t now(Q7Database* db) {
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  return st ? st->cycle_tick : 0;
}

bool after_change(Q7Database* db) {
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  return st && (st->options & Q7OPT_AFTER_CHANGE);
}

uint32_t info_size(uint16_t class_id) {
  for (int i = 0; const Q7FbBuiltinInfo* info = Q7Fb_BuiltinInfo(i); ++i)
    if (info->class_id == class_id) return info->instance_size;
  return 0;
}

}  // namespace q7mbblk

Q7FbHandler Q7Mb_BlockHandler(uint16_t class_id) {
  switch (class_id) {
    case Q7MB_CLASS_MASTER_TCP: return Q7Mb_MasterTcpBlock;
    case Q7MB_CLASS_MASTER_RTU: return Q7Mb_MasterRtuBlock;
    case Q7MB_CLASS_SLAVE_TCP: return Q7Mb_SlaveTcpBlock;
    case Q7MB_CLASS_SLAVE_UDP: return Q7Mb_SlaveUdpBlock;
    case Q7MB_CLASS_SLAVE_UDP_EX: return Q7Mb_SlaveUdpExBlock;
    case Q7MB_CLASS_SLAVE_RTU: return Q7Mb_SlaveRtuBlock;
    case Q7MB_CLASS_SLAVE_RTU_EX: return Q7Mb_SlaveRtuExBlock;
    default: return nullptr;
  }
}
