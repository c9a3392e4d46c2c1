// A user block library whose table comes from the usrlib fuzz target (q7_usrlib_fuzz_lib.h).
// Built twice: with every export, and with only the two the loader requires
// (Q7FUZZ_USRLIB_BARE). Its blocks are exports of the names a table may name: those of the
// tests' libraries, UB0000..UB1024 (the most a table holds, and one more), and a few edge
// names.
#include "fuzz/q7_usrlib_fuzz_lib.h"

namespace {
Q7FuzzUsrLibPlan g_plan{};
}

#define Q7_BLOCK(name)                                                                     \
  uint32_t name(int, void*, void*, void*, const uint16_t*, const uint16_t*) { return 0; }
#define Q7_BLOCK_10(p)                                                                     \
  Q7_BLOCK(p##0) Q7_BLOCK(p##1) Q7_BLOCK(p##2) Q7_BLOCK(p##3) Q7_BLOCK(p##4)               \
  Q7_BLOCK(p##5) Q7_BLOCK(p##6) Q7_BLOCK(p##7) Q7_BLOCK(p##8) Q7_BLOCK(p##9)
#define Q7_BLOCK_100(p)                                                                    \
  Q7_BLOCK_10(p##0) Q7_BLOCK_10(p##1) Q7_BLOCK_10(p##2) Q7_BLOCK_10(p##3) Q7_BLOCK_10(p##4) \
  Q7_BLOCK_10(p##5) Q7_BLOCK_10(p##6) Q7_BLOCK_10(p##7) Q7_BLOCK_10(p##8) Q7_BLOCK_10(p##9)

extern "C" {

__attribute__((visibility("default"))) void q7_fuzz_usrlib_set(const Q7FuzzUsrLibPlan* plan) {
  g_plan = *plan;
}

int32_t Q7Blocks_IsValid(void) { return g_plan.valid; }

const char16_t* Q7Blocks_GetBlockName(int32_t index) {
  if (index >= 1 && index <= g_plan.count) return g_plan.names[index - 1];
  if (g_plan.endless && g_plan.count > 0 && index > g_plan.count)
    return g_plan.names[g_plan.count - 1];
  return nullptr;
}

#ifndef Q7FUZZ_USRLIB_BARE
void GetLibInfo(const char16_t** text) { *text = g_plan.info; }
void GetLibVer(const char16_t** text) { *text = g_plan.version; }
void Project_Begin(void) {}
void Project_End(void) {}
#endif

Q7_BLOCK(UCOUNT)
Q7_BLOCK(UTEN)
Q7_BLOCK(BCOUNT)
Q7_BLOCK(A)
Q7_BLOCK(_x)
Q7_BLOCK(ABCDEFGHIJKLMNO)
Q7_BLOCK_100(UB00) Q7_BLOCK_100(UB01) Q7_BLOCK_100(UB02) Q7_BLOCK_100(UB03) Q7_BLOCK_100(UB04)
Q7_BLOCK_100(UB05) Q7_BLOCK_100(UB06) Q7_BLOCK_100(UB07) Q7_BLOCK_100(UB08) Q7_BLOCK_100(UB09)
Q7_BLOCK_10(UB100) Q7_BLOCK_10(UB101)
Q7_BLOCK(UB1020) Q7_BLOCK(UB1021) Q7_BLOCK(UB1022) Q7_BLOCK(UB1023) Q7_BLOCK(UB1024)

}  // extern "C"
