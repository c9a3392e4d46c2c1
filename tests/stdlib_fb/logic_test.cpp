// Edges, bistables, counters, comparator, semaphore, unpacker, toggle and the DINT stack.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "stdlib/q7_fb_std.h"
#include "tests/stdlib_fb/fb_rig.h"

namespace {

constexpr uint8_t B = Q7BT_BOOL, D = Q7BT_DINT;

struct Case {
  const char* block;
  std::vector<uint8_t> types;
  std::vector<FbStep> steps;
};

TEST(FbLogic, ScriptsOfEdgesBistablesCountersAndFriends) {
  const std::vector<Case> cases = {
      {"R_TRIG", {B, B}, {{0, {0}, {0}}, {0, {1}, {1}}, {0, {1}, {0}}, {0, {0}, {0}}, {0, {1}, {1}}}},
      {"F_TRIG", {B, B}, {{0, {1}, {0}}, {0, {0}, {1}}, {0, {0}, {0}}, {0, {1}, {0}}}},
      // Reset dominant / set dominant.
      {"RS", {B, B, B}, {{0, {1, 0}, {1}}, {0, {0, 0}, {1}}, {0, {1, 1}, {0}}, {0, {0, 0}, {0}}}},
      {"SR", {B, B, B}, {{0, {1, 0}, {1}}, {0, {0, 0}, {1}}, {0, {1, 1}, {1}}, {0, {0, 1}, {0}}}},
      // Level counters: CU held for five calls with PV 3 ends at 3; RESET beats CU.
      {"CTU", {B, B, D, B, D},
       {{0, {1, 0, 3}, {0, 1}}, {0, {1, 0, 3}, {0, 2}}, {0, {1, 0, 3}, {1, 3}},
        {0, {1, 0, 3}, {1, 3}}, {0, {1, 0, 3}, {1, 3}}, {0, {1, 1, 3}, {0, 0}}}},
      {"CTD", {B, B, D, B, D},
       {{0, {0, 1, 2}, {0, 2}}, {0, {1, 0, 2}, {0, 1}}, {0, {1, 0, 2}, {1, 0}},
        {0, {1, 0, 2}, {1, 0}}, {0, {1, 1, -4}, {1, -4}}}},
      // CU and CD together count up, and do nothing at the upper limit.
      {"CTUD", {B, B, B, B, D, B, B, D},
       {{0, {1, 1, 0, 0, 2}, {0, 0, 1}}, {0, {1, 1, 0, 0, 2}, {1, 0, 2}},
        {0, {1, 1, 0, 0, 2}, {1, 0, 2}}, {0, {0, 1, 0, 0, 2}, {0, 0, 1}},
        {0, {0, 1, 0, 0, 2}, {0, 1, 0}}, {0, {0, 1, 0, 0, 2}, {0, 1, 0}},
        {0, {0, 0, 0, 1, 2}, {1, 0, 2}}, {0, {0, 0, 1, 1, 2}, {0, 1, 0}}}},
      {"CMP", {D, D, B, B, B},
       {{0, {-5, 3}, {1, 0, 0}}, {0, {3, 3}, {0, 1, 0}}, {0, {4, -2147483648.0}, {0, 0, 1}}}},
      // busy shows the state before the call; a release clears it at once.
      {"SEMA", {B, B, B},
       {{0, {1, 0}, {0}}, {0, {1, 0}, {1}}, {0, {0, 1}, {0}}, {0, {0, 0}, {0}}, {0, {1, 1}, {0}}}},
      {"FLIPFLOP", {B, B, B},
       {{0, {1, 0}, {1}}, {0, {1, 0}, {1}}, {0, {0, 0}, {1}}, {0, {1, 0}, {0}},
        {0, {1, 1}, {0}}, {0, {1, 0}, {1}}}},
      {"UNPACK8", {Q7BT_USINT, B, B, B, B, B, B, B, B},
       {{0, {0xA5}, {1, 0, 1, 0, 0, 1, 0, 1}}, {0, {0x80}, {0, 0, 0, 0, 0, 0, 0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    FbRig rig(c.block, Scalars(c.types));
    RunScript(rig, c.steps);
  }
}

TEST(FbLogic, LockedOutputKeepsItsValueWhileTheBlockGoesOn) {
  FbRig rig("R_TRIG", {Scalar(B), Scalar(B)});
  rig.lock(1);
  rig.set(1, 1);
  rig.set(0, 1);
  rig.run();
  rig.set(0, 0);
  rig.run();
  EXPECT_EQ(rig.get(1), 1);  // forced TRUE stays
  EXPECT_EQ(rig.data()[0], 0);  // the remembered CLK followed CLK
  // UNPACK8 writes whatever the locks say.
  FbRig u("UNPACK8", Scalars({Q7BT_USINT, B, B, B, B, B, B, B, B}));
  u.lock(1);
  u.set(0, 1);
  u.run();
  EXPECT_EQ(u.get(1), 1);
}

TEST(FbLogic, EdgeMemoryOptionMakesATrueClockAtStartNoEdge) {
  for (bool option : {false, true}) {
    FbRig rig("R_TRIG", {Scalar(B), Scalar(B)});
    rig.st()->options = option ? uint32_t(Q7OPT_EDGE_MEMORY) : 0u;
    rig.command(Q7FB_INSTANCE_INIT);
    rig.set(0, 1);
    rig.run();
    EXPECT_EQ(rig.get(1), option ? 0 : 1) << option;
  }
}

// PUSH, POP, R1, IN, N | EMPTY, OFLO, OUT
TEST(FbLogic, StackLimitsOverflowAndPopOrder) {
  FbRig rig("STACKINT", Scalars({B, B, B, D, D, B, B, D}));
  rig.command(Q7FB_INSTANCE_INIT);
  RunScript(rig, {
      {0, {0, 0, 1, 0, 200}, {1, 0, 0}},   // N 200 limits to 128
      {0, {1, 0, 0, 7, 0}, {0, 0, 7}},
      {0, {1, 0, 0, 8, 0}, {0, 0, 7}},     // PUSH held: no new push
      {0, {0, 0, 0, 8, 0}, {0, 0, 7}},
      {0, {1, 1, 0, 9, 0}, {1, 0, 0}},     // POP wins over PUSH; the empty stack's OUT is 0
      {0, {0, 0, 0, 0, 0}, {1, 0, 0}},
  });
  auto push = [&](int32_t v) {
    rig.set(0, 1), rig.set(1, 0), rig.set(2, 0), rig.set(3, v);
    rig.run();
    rig.set(0, 0);
    rig.run();
  };
  for (int i = 0; i < 128; ++i) push(i + 1);
  EXPECT_EQ(rig.get(6), 0);
  EXPECT_EQ(rig.get(7), 128);
  push(999);
  EXPECT_EQ(rig.get(6), 1);    // full: OFLO, value dropped
  EXPECT_EQ(rig.get(7), 128);
  // A size limit of 2: the third push overflows.
  RunScript(rig, {{0, {0, 0, 1, 0, 2}, {1, 0, 0}}});
  push(1);
  push(2);
  push(3);
  EXPECT_EQ(rig.get(6), 1);
  EXPECT_EQ(rig.get(7), 2);
  // A restored instance whose count lies beyond the array is held inside it.
  int32_t bad[2] = {100000, -5};
  std::memcpy(rig.data() + 512, bad, 8);
  rig.run();
  EXPECT_EQ(rig.get(5), 1);
  EXPECT_EQ(rig.get(7), 0);
}

}  // namespace

namespace {

// Every built-in class but the Modbus ones is served here and answers the registry's
// questions as the registration table gives them.
TEST(FbTable, ServesTheStandardBuiltinsWithTheirIdsAndSizes) {
  int served = 0;
  for (int i = 0; i < Q7FB_BUILTIN_COUNT; ++i) {
    const Q7FbBuiltinInfo* info = Q7Fb_BuiltinInfo(i);
    SCOPED_TRACE(info->name);
    Q7FbHandler h = Q7Fb_StdBlockHandler(info->class_id);
    if (std::string(info->name).rfind("MB", 0) == 0) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    ++served;
    EXPECT_EQ(h(Q7FB_CLASS_ID, nullptr, nullptr, nullptr, nullptr, nullptr), info->class_id);
    EXPECT_EQ(h(Q7FB_CLASS_SIZE, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(h(Q7FB_INSTANCE_SIZE, nullptr, nullptr, nullptr, nullptr, nullptr),
              info->instance_size);
    EXPECT_EQ(h(Q7FB_CHECK_ARGS, nullptr, nullptr, nullptr, nullptr, nullptr), info->check_args);
    // Without a database or data nothing runs.
    EXPECT_EQ(h(Q7FB_RUN, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  }
  EXPECT_EQ(served, 47);
}

// A call with fewer argument words than the block has parameters does nothing.
TEST(FbTable, ShortCallDoesNothing) {
  FbRig rig("CTU", Scalars({B, B, D, B, D}));
  rig.set(0, 1), rig.set(2, 5);
  rig.words.pop_back();
  rig.run();
  rig.run();
  EXPECT_EQ(rig.get(4), 0);
  int32_t count;
  std::memcpy(&count, rig.data(), 4);
  EXPECT_EQ(count, 0);
}

}  // namespace
