// File functions and CSV_FORMAT. Open files live in the handle table (kind 2), so the stop
// closes what an application left open and a handle it invents or keeps after closing is
// refused. Names stay below ROOT (the file system refuses anything else), and the driver's
// own files (stored application, hot-restart image, settings, retain memory) are not
// reachable by application names at all: only their own owners read and write them, and a
// folder that holds one is never renamed or deleted.
#include "core/os/q7_driver_files.h"
#include "core/os/q7_file.h"
#include "core/vm/q7_handles.h"
#include "stdlib/stf_common.h"

using namespace stf;

namespace {

// The name of STRING i when an application may use it for `reach`; null for a name outside
// ROOT or one that reaches the driver's own files.
const char* AppName(Q7Database* db, uint32_t i, Q7OsReach reach = Q7OS_REACH_FILE) {
  const char* name = Q7Str_GetChars(db, i);
  return Q7Os_AppMayUse(name, reach) ? name : nullptr;
}

// The open file of the handle held by DINT i, or null.
Q7Os_File* FileOf(Q7Database* db, uint32_t i) {
  const uint32_t h = Udint(db, i);
  return h ? Q7Hdl_GetFile(db, h) : nullptr;
}

// Opens through `open` into a free handle-table entry; the handle or 0.
template <class Open>
uint32_t OpenFile(Q7Database* db, const uint16_t* a, Open open) {
  Q7HandleEntry* e = Q7Hdl_FindFree(db);
  uint32_t handle = 0;
  if (e) {
    const char* name = AppName(db, a[1]);
    Q7Os_File* f = name ? open(name) : nullptr;
    handle = f ? Q7Hdl_PutFile(db, e, f) : 0;
    if (f && !handle) Q7Os_FileClose(f);
  }
  SetUdint(db, a[0], handle);
  return 1;
}

}  // namespace

uint32_t Q7Stf_FILE_OPENREAD(Q7Database* db, const uint16_t* a) {
  return OpenFile(db, a, [](const char* n) { return Q7Os_FileOpen(n, 0); });
}
uint32_t Q7Stf_FILE_OPENWRITE(Q7Database* db, const uint16_t* a) {
  return OpenFile(db, a, [](const char* n) { return Q7Os_FileOpen(n, 1); });
}
uint32_t Q7Stf_FILE_OPENAPPEND(Q7Database* db, const uint16_t* a) {
  // "ab" creates a missing file and never empties an existing one.
  return OpenFile(db, a, [](const char* n) { return Q7Os_FileOpenAppend(n); });
}

uint32_t Q7Stf_FILE_CLOSE(Q7Database* db, const uint16_t* a) {
  const uint32_t h = Udint(db, a[1]);
  // FALSE as well when the close failed: what was written may not all be in the file.
  SetBool(db, a[0], h && Q7Hdl_CloseFile(db, h) == 1);
  return 1;
}

uint32_t Q7Stf_FILE_EOF(Q7Database* db, const uint16_t* a) {
  Q7Os_File* f = FileOf(db, a[1]);
  SetBool(db, a[0], f && Q7Os_FileEof(f));
  return 1;
}

uint32_t Q7Stf_FILE_ISVALID(Q7Database* db, const uint16_t* a) {
  SetBool(db, a[0], FileOf(db, a[1]) != nullptr);
  return 1;
}

uint32_t Q7Stf_FILE_READDINT(Q7Database* db, const uint16_t* a) {
  uint8_t b[4] = {0, 0, 0, 0};
  Q7Os_File* f = FileOf(db, a[1]);
  const bool got = f && Q7Os_FileRead(f, b, 4);
  SetUdint(db, a[0], got ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                               uint32_t(b[3]) << 24
                         : 0);
  return 1;
}

uint32_t Q7Stf_FILE_WRITEDINT(Q7Database* db, const uint16_t* a) {
  const uint32_t v = Udint(db, a[2]);
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  Q7Os_File* f = FileOf(db, a[1]);
  SetBool(db, a[0], f && Q7Os_FileWrite(f, b, 4));
  return 1;
}

uint32_t Q7Stf_FILE_READVAR(Q7Database* db, const uint16_t* a) {
  // words: result, type code (literal), handle, variable
  Q7Os_File* f = FileOf(db, a[2]);
  bool locked = false;
  uint8_t* var = Scalar(db, a[1], a[3], &locked);
  bool ok = false;
  if (f && var && !locked) {
    // Read aside first: a short read must not leave part of a value in the variable.
    uint8_t bytes[8];
    const uint32_t n = ElementSize(a[1]);
    ok = n <= sizeof bytes && Q7Os_FileRead(f, bytes, n);
    if (ok) std::memcpy(var, bytes, n);
  } else if (f && var) {
    ok = true;
  }
  SetBool(db, a[0], ok);
  return 1;
}

uint32_t Q7Stf_FILE_WRITEVAR(Q7Database* db, const uint16_t* a) {
  Q7Os_File* f = FileOf(db, a[2]);
  const uint8_t* var = Scalar(db, a[1], a[3], nullptr);
  SetBool(db, a[0], f && var && Q7Os_FileWrite(f, var, ElementSize(a[1])));
  return 1;
}

uint32_t Q7Stf_FILE_WRITELINE(Q7Database* db, const uint16_t* a) {
  Q7Os_File* f = FileOf(db, a[1]);
  SetBool(db, a[0], f && Q7Os_FileWriteLine(f, Q7Str_GetChars(db, a[2])));
  return 1;
}

uint32_t Q7Stf_FILE_READLINE(Q7Database* db, const uint16_t* a) {
  Q7Os_File* f = FileOf(db, a[1]);
  Q7String* s = Q7Str_GetRecord(db, a[0]);
  if (!f || !s) return 1;
  // The line is consumed even when the result is locked, and then dropped.
  char line[256];
  const uint8_t n = Q7Os_FileReadLine(f, line, s->capacity);
  SetText(db, a[0], line, n);
  return 1;
}

// ---- by name ------------------------------------------------------------------------------------
// A locked result means nothing is done at all.

uint32_t Q7Stf_FILE_EXISTS(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const char* name = AppName(db, a[1]);
  SetBool(db, a[0], name && Q7Os_FileExists(name));
  return 1;
}

uint32_t Q7Stf_FILE_SIZE(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  const char* name = AppName(db, a[1]);
  SetUdint(db, a[0], name ? Q7Os_FileSize(name) : 0);
  return 1;
}

uint32_t Q7Stf_FILE_COPY(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const char* from = AppName(db, a[1]);
  const char* to = AppName(db, a[2]);
  SetBool(db, a[0], from && to && Q7Os_FileCopy(from, to));
  return 1;
}

uint32_t Q7Stf_FILE_DELETE(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const char* name = AppName(db, a[1], Q7OS_REACH_TREE);
  SetBool(db, a[0], name && Q7Os_FileDelete(name));
  return 1;
}

uint32_t Q7Stf_FILE_RENAME(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const char* from = AppName(db, a[1], Q7OS_REACH_TREE);
  const char* to = AppName(db, a[2], Q7OS_REACH_TREE);
  SetBool(db, a[0], from && to && Q7Os_FileRename(from, to));
  return 1;
}

// ---- CSV characters -----------------------------------------------------------------------------

uint32_t Q7Stf_CSV_FORMAT(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const char* sep = Q7Str_GetChars(db, a[1]);
  const char* point = Q7Str_GetChars(db, a[2]);
  Q7AppStatus* st = Q7DB_GetStatus(db);
  const bool ok = st && std::strlen(sep) == 1 && std::strlen(point) == 1;
  if (ok) {
    st->list_separator = sep[0];
    st->decimal_point = point[0];
  }
  SetBool(db, a[0], ok);
  return 1;
}
