// The number table and the dispatcher: every slot in exactly one class, failures stop the
// application with error 17 and the number, HALT and PAUSE stop it their own way, a locked
// result stays as it was, and a damaged call never reads past its own words.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "stdlib/q7_stf.h"
#include "tests/stdlib_stf/stf_fixture.h"

namespace {

TEST(StfTable, EverySlotHasOneClass) {
  int named = 0, noop = 0, reserved = 0, empty = 0;
  std::set<std::string> names;
  for (uint32_t n = 0; n < Q7STF_SLOTS; ++n) {
    switch (Q7Stf_SlotClass(n)) {
      case Q7STF_NAMED:
        ++named;
        ASSERT_NE(Q7Stf_GetName(n), nullptr) << n;
        EXPECT_TRUE(names.insert(Q7Stf_GetName(n)).second) << Q7Stf_GetName(n);
        EXPECT_NE(Q7Stf_GetHandler(n), nullptr) << n;
        break;
      case Q7STF_NOOP: ++noop; EXPECT_NE(Q7Stf_GetHandler(n), nullptr); break;
      case Q7STF_RESERVED: ++reserved; EXPECT_NE(Q7Stf_GetHandler(n), nullptr); break;
      case Q7STF_EMPTY: ++empty; EXPECT_EQ(Q7Stf_GetHandler(n), nullptr) << n; break;
    }
  }
  EXPECT_EQ(named, 165);
  EXPECT_EQ(noop, 2);
  EXPECT_EQ(reserved, 30);
  EXPECT_EQ(empty, 25);
  EXPECT_EQ(Q7Stf_SlotClass(Q7STF_SLOTS), Q7STF_EMPTY);
  // A few fixed numbers of the compiler's contract.
  EXPECT_STREQ(Q7Stf_GetName(1), "ABS_REAL");
  EXPECT_STREQ(Q7Stf_GetName(135), "HALT");
  EXPECT_STREQ(Q7Stf_GetName(196), "FORMAT_NUMBER");
  EXPECT_STREQ(Q7Stf_GetName(219), "SWAP_BYTES");
  for (uint32_t n : {0u, 16u, 19u, 37u, 39u, 50u, 59u, 64u, 69u, 221u})
    EXPECT_EQ(Q7Stf_SlotClass(n), Q7STF_EMPTY) << n;
  for (uint32_t n : {13u, 127u, 131u, 143u, 147u, 187u, 195u, 199u, 206u, 213u, 220u})
    EXPECT_EQ(Q7Stf_SlotClass(n), Q7STF_RESERVED) << n;
  EXPECT_EQ(Q7Stf_SlotClass(216), Q7STF_NOOP);
  EXPECT_EQ(Q7Stf_SlotClass(217), Q7STF_NOOP);
}

// Every number through OP_CALL_STF from an image: empty and reserved slots (and numbers
// beyond the table) stop the application with error 17 and the number; every named function
// and the two no-op slots run with sixteen argument words that all name variable 1 (which
// also stands for BOOL as a type code and for a one-element array) and the program goes on.
TEST(StfTable, EveryNumberThroughTheInstruction) {
  for (uint32_t n = 0; n <= Q7STF_SLOTS; ++n) {
    SCOPED_TRACE(n);
    RunApp app;
    app.b.var_bool("B");
    app.b.var_int("W");
    app.b.var_dint("D");
    app.b.var_lreal("L");
    app.b.var_time("T");
    app.b.var_string("S", 20);
    app.b.var_dint("AFTER");
    std::string args = "1";
    for (int k = 1; k < 16; ++k) args += ", 1";
    app.program("P", "CALL_STF " + std::to_string(n) + ", [" + args + "]\nCONST_32 AFTER, 7\nRET");
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    const Q7StfSlotClass c = Q7Stf_SlotClass(n);
    const bool fails = n >= Q7STF_SLOTS || c == Q7STF_EMPTY || c == Q7STF_RESERVED;
    auto errs = app.errors();
    if (fails) {
      EXPECT_TRUE(app.stopped());
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0].code, Q7E_STF_FAILED);
      EXPECT_EQ(errs[0].argument, n);
      EXPECT_NE(app.get("AFTER"), 7);
    } else {
      EXPECT_FALSE(app.stopped());
      // RAISE_ERROR queues the application's own error (code 0 from these arguments).
      EXPECT_EQ(errs.size(), n == 94 ? 1u : 0u) << (errs.empty() ? 0 : errs[0].code);
      EXPECT_EQ(app.get("AFTER"), 7);
    }
  }
}

TEST(StfTable, HaltStopsWithoutAnErrorAndPauseEndsThePass) {
  // The second program counts the passes it gets.
  RunApp halt;
  halt.b.var_bool("IN");
  halt.b.var_bool("R", true);
  halt.b.var_dint("N");
  halt.b.var_dint("ONE", 1);
  halt.program("P", StfCall(135, "R, IN"));
  halt.program("Q", "ADD_DINT N, N, ONE\nRET");
  ASSERT_EQ(halt.start(), 0);
  halt.cycle();
  EXPECT_FALSE(halt.stopped());
  EXPECT_EQ(halt.get("R"), 0);  // IN FALSE: FALSE written, the program goes on
  EXPECT_EQ(halt.get("N"), 1);
  halt.set("IN", 1);
  halt.set("R", 1);
  halt.cycle();
  EXPECT_TRUE(halt.stopped());
  EXPECT_TRUE(halt.errors().empty());
  EXPECT_EQ(halt.get("R"), 1);  // not written
  EXPECT_EQ(halt.get("N"), 1);  // no further program ran

  RunApp pause;
  pause.b.var_bool("IN", true);
  pause.b.var_bool("R");
  pause.b.var_dint("N");
  pause.b.var_dint("ONE", 1);
  pause.program("P", StfCall(136, "R, IN"));
  pause.program("Q", "ADD_DINT N, N, ONE\nRET");
  ASSERT_EQ(pause.start(), 0);
  pause.st()->flags |= Q7ST_STEP;  // a step mode ends too
  pause.cycle();
  EXPECT_EQ(pause.get("R"), 1);
  EXPECT_TRUE(pause.errors().empty());
  EXPECT_EQ(pause.st()->flags & (Q7ST_RUNNING | Q7ST_STEP), 0);
  EXPECT_FALSE(pause.stopped());
  const int64_t passes = pause.get("N");
  pause.cycle(3);
  EXPECT_EQ(pause.get("N"), passes);  // paused: no program runs until run is set again
}

// The lock rule through one function per result width: the result keeps its value, the
// call reports done and the program goes on.
TEST(StfTable, LockedResultsStayAndTheProgramGoesOn) {
  struct Case { int n; uint8_t type; uint8_t lock; const char* args; };
  const Case cases[] = {
      {20, Q7BT_DINT, 0x04, "R, A, A"},      // AND_DINT
      {96, Q7BT_INT, 0x02, "R, W, W"},       // AND_INT
      {100, Q7BT_SINT, 0x01, "R, S8, S8"},   // AND_SINT
      {116, Q7BT_LREAL, 0x08, "R, L, L"},    // ABS_LREAL
      {1, Q7BT_REAL, 0x04, "R, F"},          // ABS_REAL
      {45, Q7BT_STRING, 0x20, "R, S, A"},    // LEFT
      {169, Q7BT_TIME, 0x10, "R, 4, T, A, B"},  // BIT_WRITE on TIME
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    RunApp app;
    if (c.type == Q7BT_STRING) app.b.var_string("R", 10, "keep");
    else app.b.var("R", c.type, 0x5A);
    app.b.var_dint("A", 3);
    app.b.var_bool("B", true);
    app.b.var_int("W", 0x0F0F);
    app.b.var_sint("S8", 0x11);
    app.b.var_lreal("L", -2.5);
    app.b.var_real("F", -1.5f);
    app.b.var_string("S", 10, "abcdef");
    app.b.var_time("T", 1234);
    app.b.var_dint("AFTER");
    app.program("P", StfLine(c.n, c.args) + "\nCONST_32 AFTER, 7\nRET");
    ASSERT_EQ(app.start(), 0);
    app.lock(app.b["R"].index) = c.lock;
    app.cycle();
    if (c.type == Q7BT_STRING) EXPECT_EQ(app.str("R"), "keep");
    else EXPECT_EQ(app.bits("R"), 0x5Au);
    EXPECT_EQ(app.get("AFTER"), 7);
    EXPECT_TRUE(app.errors().empty());
    // Unlocked, the same call writes.
    app.lock(app.b["R"].index) = 0;
    app.cycle();
    if (c.type == Q7BT_STRING) EXPECT_NE(app.str("R"), "keep");
    else EXPECT_NE(app.bits("R"), 0x5Au);
  }
}

// A call whose count word is shorter than the function's argument list reads zeros (no
// variable) for the missing words, not the words behind the call.
TEST(StfTable, ShortCountReadsNoWordsBehindTheCall) {
  RunApp app;
  app.b.var_dint("R", 99);
  app.b.var_dint("A", 6);
  app.b.var_dint("B", 3);
  ASSERT_EQ(app.start(), 0);
  // MIN with the count word saying 2: IN2 is no variable (0), never B behind the call.
  const uint16_t call[] = {23, 2, app.b["R"].index, app.b["A"].index, app.b["B"].index};
  EXPECT_EQ(Q7Stf_Dispatch(app.db(), call), 1u);
  EXPECT_EQ(app.get("R"), 0);
  const uint16_t whole[] = {23, 3, app.b["R"].index, app.b["A"].index, app.b["B"].index};
  EXPECT_EQ(Q7Stf_Dispatch(app.db(), whole), 1u);
  EXPECT_EQ(app.get("R"), 3);
}

}  // namespace
