// STAND-IN for the executor's debugger and call-stack entries and for the block registry's
// handler table, which are being built beside the interpreter: each part is compiled only
// while the owner's header is not in the tree, and follows the same rules, so that the
// interpreter's tests hold for both. Also a weak stand-in for the driver's error report.
#include "core/vm/q7_interp_impl.h"

#include <cstdarg>

// Until the driver's own report is linked, reports are dropped (as without an event server).
__attribute__((weak)) int drv_report_error(const char* format, ...) {
  (void)format;
  return 0;
}

#if !__has_include("core/vm/q7_exec.h")

#include <mutex>
#include <vector>

namespace {
// 16 slots of 8 bytes in the status record: program, position, kind, spare.
struct Slot {
  uint16_t program, position, kind, spare;
};
Slot* slots(Q7AppStatus* st) { return reinterpret_cast<Slot*>(st->breakpoints); }
void recompute(Q7AppStatus* st) {
  bool any = false;
  for (int i = 0; i < 16; ++i) any = any || slots(st)[i].kind != 0;
  st->flags = uint16_t(any ? (st->flags | Q7ST_BREAKPOINTS) : (st->flags & ~Q7ST_BREAKPOINTS));
}
}  // namespace

void Q7VM_SetBreakpoint(Q7Database* db, uint16_t program,
                                              uint16_t position, uint16_t kind) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st) return;
  if (program == 0 && kind == 0) {
    std::memset(st->breakpoints, 0, sizeof st->breakpoints);
    st->flags = uint16_t(st->flags & ~Q7ST_BREAKPOINTS);
    return;
  }
  Slot* s = slots(st);
  int match = -1, free = -1;
  for (int i = 0; i < 16 && match < 0; ++i) {
    if (s[i].kind != 0 && s[i].program == program && s[i].position == position) match = i;
    else if (s[i].kind == 0 && free < 0) free = i;
  }
  int target = match >= 0 ? match : free;
  if (target < 0) return;
  if (match >= 0 && kind == 2) return;
  s[target] = kind == 0 ? Slot{0, 0, 0, 0} : Slot{program, position, kind, 0};
  recompute(st);
}

int Q7VM_CheckBreakpoint(Q7Database* db, uint16_t program,
                                               uint16_t position, uint16_t marker) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st || !(st->flags & Q7ST_BREAKPOINTS)) return 0;
  Slot* s = slots(st);
  int result = 0;
  bool cleared = false;
  for (int i = 0; i < 16 && !result; ++i) {
    if (s[i].kind == 0) continue;
    bool m = (s[i].program == program && s[i].position == position) ||
             (s[i].program == 0xFFFF && s[i].position == marker);
    if (s[i].kind == 2) {
      if (m || (s[i].program == program && s[i].position == 0)) {
        s[i] = {0, 0, 0, 0};
        cleared = true;
        result = 1;
      }
    } else if (s[i].kind == 3) {
      if (m) Q7DB_PushError(db, Q7E_TRACE_POINT, 0, (uint32_t(s[i].position) << 16) | s[i].program);
    } else if (m) {
      result = 1;
    }
  }
  if (cleared) recompute(st);
  return result;
}

void Q7VM_SaveCallStack(Q7Database* db, uint16_t program) {
  (void)program;
  Q7DbTable* t = Q7DB_GetTable(db, Q7TB_CALLSTACK);
  auto* cs = reinterpret_cast<Q7CallFrame*>(Q7DB_TableData(db, Q7TB_CALLSTACK));
  if (!t || !cs || t->used == 0) return;
  uint32_t depth = t->used;
  Q7ProgramRecord* owner = Q7DB_GetProgram(db, cs[0].program);
  if (!owner) return;
  uint32_t s = owner->stack_slice;
  Q7AppStatus* st = Q7DB_GetStatus(db);
  // The slice holds call_depth entries; a chain that would not fit is not saved.
  if (s == 0 || depth + 1 > st->call_depth || uint64_t(s) + depth >= t->capacity) {
    owner->saved_calls = 0;
    return;
  }
  owner->saved_calls = uint16_t(depth + 1);
  for (uint32_t i = 0; i <= depth; ++i) cs[s + i] = cs[i];
}

void Q7VM_RestoreCallStack(Q7Database* db, uint16_t program) {
  Q7DbTable* t = Q7DB_GetTable(db, Q7TB_CALLSTACK);
  auto* cs = reinterpret_cast<Q7CallFrame*>(Q7DB_TableData(db, Q7TB_CALLSTACK));
  Q7ProgramRecord* r = Q7DB_GetProgram(db, program);
  if (!t || !cs || !r || t->used != 0) return;
  uint32_t s = r->stack_slice, k = r->saved_calls;
  if (s == 0 || k == 0) return;
  if (uint64_t(s) + k > t->capacity || k > t->capacity) {
    r->saved_calls = 0;
    return;
  }
  for (uint32_t i = 0; i < k; ++i) cs[i] = cs[s + i];
  t->used = uint16_t(k - 1);
  r->saved_calls = 0;
}

#endif

#if !__has_include("core/vm/q7_blocks.h")
// Handler table of the registry: numbers from 1 in registration order.
namespace {
std::mutex g_handlerLock;
std::vector<Q7FbHandler>& handlers() {
  static std::vector<Q7FbHandler> h;
  return h;
}
}  // namespace

Q7FbHandler Q7Fb_HandlerByNumber(uint32_t number) {
  std::lock_guard<std::mutex> lock(g_handlerLock);
  return number >= 1 && number <= handlers().size() ? handlers()[number - 1] : nullptr;
}

uint32_t Q7Fb_HandlerNumber(Q7FbHandler h) {
  if (!h) return 0;
  std::lock_guard<std::mutex> lock(g_handlerLock);
  for (size_t i = 0; i < handlers().size(); ++i)
    if (handlers()[i] == h) return uint32_t(i + 1);
  handlers().push_back(h);
  return uint32_t(handlers().size());
}
#endif
