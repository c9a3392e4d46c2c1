// Internal to the executor: table helpers shared by its two files (q7_exec.cpp and
// q7_exec_debug.cpp), all inline.
#pragma once

#include <cstdint>

#include "core/vm/q7_database.h"
#include "core/vm/q7_interp.h"

namespace q7exec {

inline uint32_t program_limit(Q7Database* db) {
  const Q7DbTable* t = Q7DB_GetTable(db, Q7TB_PROGRAMS);
  if (!t) return 0;
  uint32_t n = t->used < t->capacity ? t->used : t->capacity;
  return n;  // programs are 1 .. n - 1
}

inline Q7CallFrame* call_stack(Q7Database* db, uint32_t* capacity, uint16_t** depth) {
  Q7DbTable* t = Q7DB_GetTable(db, Q7TB_CALLSTACK);
  uint8_t* p = Q7DB_TableData(db, Q7TB_CALLSTACK);
  if (!t || !p || t->capacity == 0) {
    *capacity = 0;
    *depth = t ? &t->used : nullptr;
    return nullptr;
  }
  uint32_t n = t->capacity;
  uint32_t bytes = Q7DB_TableBytes(db, Q7TB_CALLSTACK);
  if (uint64_t(n) * sizeof(Q7CallFrame) > bytes) n = bytes / uint32_t(sizeof(Q7CallFrame));
  *capacity = n;
  *depth = &t->used;
  return reinterpret_cast<Q7CallFrame*>(p);
}

}  // namespace q7exec
