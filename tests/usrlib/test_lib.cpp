// A user block library for the tests, built in several variants (USRLIB_<VARIANT>): each
// exports what its variant says and appends what is asked of it to the file named by the
// environment variable USRLIB_TEST_LOG, one line each ("<tag>:<what>").
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"

#ifndef USRLIB_TAG
#define USRLIB_TAG "LIB"
#endif

namespace {

void note(const char* what) {
  const char* path = getenv("USRLIB_TEST_LOG");
  if (!path || !path[0]) return;
  char line[128];
  int n = snprintf(line, sizeof line, "%s:%s\n", USRLIB_TAG, what);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, size_t(n));
  (void)ignored;
  close(fd);
}

__attribute__((constructor)) void loaded() { note("load"); }
__attribute__((destructor)) void unloaded() { note("unload"); }

// The 32-bit variable `index` of the database, found from the table layout as a library must.
int32_t* var32(Q7Database* db, uint16_t index) {
  if (!db || index == 0) return nullptr;
  const Q7DbTable& t = db->tables[Q7TB_VAR32];
  if (t.buffer == 0 || t.element_size != 4 || index >= t.capacity) return nullptr;
  return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(db) + t.buffer) + index;
}

// A counting block: its instance keeps a count, each run adds one and writes it to the DINT
// named by its first argument.
uint32_t counting_block(int command, Q7Database* db, void* instance, const uint16_t* args,
                        uint32_t step) {
  switch (command) {
    case Q7FB_CLASS_ID: return 0;
    case Q7FB_CLASS_SIZE: return 0;
    case Q7FB_INSTANCE_SIZE: return 8;
    case Q7FB_CHECK_ARGS: return 1;
    case Q7FB_INSTANCE_INIT:
      note("init");
      return 0;
    case Q7FB_HOT_RESTART:
      note("hot");
      return 0;
    case Q7FB_RUN: {
      if (!instance || !args) return 0;
      int32_t count;
      std::memcpy(&count, instance, 4);
      count += int32_t(step);
      std::memcpy(instance, &count, 4);
      uint16_t out;
      std::memcpy(&out, args, 2);
      if (int32_t* v = var32(db, out)) *v = count;
      return 0;
    }
    default: return 0;
  }
}

}  // namespace

extern "C" {

#ifndef USRLIB_NO_ISVALID
int32_t Q7Blocks_IsValid(void) {
  note("IsValid");
#ifdef USRLIB_INVALID
  return 0;
#else
  return 1;
#endif
}
#endif

#if defined(USRLIB_FULL) || defined(USRLIB_OVER)
// The most blocks a library may name, or one more: UB0000, UB0001, ... each served by an
// export of its name (below).
const char16_t* Q7Blocks_GetBlockName(int32_t index) {
#ifdef USRLIB_FULL
  constexpr int32_t count = 1024;
#else
  constexpr int32_t count = 1025;
#endif
  static char16_t name[8];  // one buffer for every name, as a library may hand out
  if (index < 1 || index > count) return nullptr;
  char text[8];
  snprintf(text, sizeof text, "UB%04d", int(index - 1));
  for (int k = 0; k < 8; ++k) name[k] = char16_t(text[k]);
  return name;
}
#elif !defined(USRLIB_NO_NAMES)
const char16_t* Q7Blocks_GetBlockName(int32_t index) {
#if defined(USRLIB_BREVANTIX)
  static const char16_t* const names[] = {u"BCOUNT"};
#elif defined(USRLIB_NO_BLOCKS)
  static const char16_t* const names[] = {nullptr};
#elif defined(USRLIB_FAULT_LONG)
  static const char16_t* const names[] = {u"UCOUNT", u"UCOUNT_TOO_LONG_"};
#elif defined(USRLIB_FAULT_CHAR)
  static const char16_t* const names[] = {u"UCOUNT", u"U\u00C4"};
#elif defined(USRLIB_FAULT_EMPTY)
  static const char16_t* const names[] = {u""};
#elif defined(USRLIB_FAULT_TWICE)
  static const char16_t* const names[] = {u"UCOUNT", u"UCOUNT"};
#elif defined(USRLIB_FAULT_NO_EXPORT)
  static const char16_t* const names[] = {u"UCOUNT", u"UGHOST"};
#else
  static const char16_t* const names[] = {u"UCOUNT", u"UTEN"};
#endif
#ifdef USRLIB_FAULT_ENDLESS
  (void)names;
  return index >= 1 ? u"UCOUNT" : nullptr;  // never ends
#else
  constexpr int32_t count = int32_t(sizeof names / sizeof names[0]);
  return index >= 1 && index <= count ? names[index - 1] : nullptr;
#endif
}
#endif

void GetLibInfo(const char16_t** text) {
  note("GetLibInfo");
  *text = u"" USRLIB_TAG " blocks \u00E9t\u00E9";
}

void GetLibVer(const char16_t** text) {
  note("GetLibVer");
  *text = u"" USRLIB_TAG " 1.2";
}

void Project_Begin(void) { note("Project_Begin"); }
void Project_End(void) { note("Project_End"); }

uint32_t UCOUNT(int command, Q7Database* db, void*, void* instance, const uint16_t* args,
                const uint16_t*) {
  return counting_block(command, db, instance, args, 1);
}

uint32_t UTEN(int command, Q7Database* db, void*, void* instance, const uint16_t* args,
              const uint16_t*) {
  return counting_block(command, db, instance, args, 10);
}

uint32_t BCOUNT(int command, Q7Database* db, void*, void* instance, const uint16_t* args,
                const uint16_t*) {
  return counting_block(command, db, instance, args, 100);
}

#if defined(USRLIB_FULL) || defined(USRLIB_OVER)
#define UB_BLOCK(name)                                                                      \
  uint32_t name(int command, Q7Database* db, void*, void* instance, const uint16_t* args,   \
                const uint16_t*) {                                                          \
    return counting_block(command, db, instance, args, 1);                                  \
  }
#define UB_10(p)                                                                            \
  UB_BLOCK(p##0) UB_BLOCK(p##1) UB_BLOCK(p##2) UB_BLOCK(p##3) UB_BLOCK(p##4)                \
  UB_BLOCK(p##5) UB_BLOCK(p##6) UB_BLOCK(p##7) UB_BLOCK(p##8) UB_BLOCK(p##9)
#define UB_100(p)                                                                           \
  UB_10(p##0) UB_10(p##1) UB_10(p##2) UB_10(p##3) UB_10(p##4)                               \
  UB_10(p##5) UB_10(p##6) UB_10(p##7) UB_10(p##8) UB_10(p##9)
#define UB_1000(p)                                                                          \
  UB_100(p##0) UB_100(p##1) UB_100(p##2) UB_100(p##3) UB_100(p##4)                          \
  UB_100(p##5) UB_100(p##6) UB_100(p##7) UB_100(p##8) UB_100(p##9)
// UB0000..UB1024.
UB_1000(UB0)
UB_10(UB100)
UB_10(UB101)
UB_BLOCK(UB1020) UB_BLOCK(UB1021) UB_BLOCK(UB1022) UB_BLOCK(UB1023) UB_BLOCK(UB1024)
#endif

}  // extern "C"
