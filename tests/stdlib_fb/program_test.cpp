// Blocks called from a program, cycle by cycle, on the tick the host layer gives (moved
// just before its 32-bit wrap through the host's hook).
#include <gtest/gtest.h>

#include "core/q7_vm_cycle.h"
#include "host/ce_base.h"
#include "stdlib/q7_fb_std.h"
#include "tests/vm_exec/exec_fixture.h"

namespace {

uint32_t time_of(ExecApp& app, uint16_t i) {
  uint32_t v = 0;
  if (void* p = Q7DB_GetVarPtrTime(app.db(), i)) std::memcpy(&v, p, 4);
  return v;
}
bool bool_of(ExecApp& app, uint16_t i) {
  auto* p = static_cast<uint8_t*>(Q7DB_GetVarPtr8(app.db(), i));
  return p && *p;
}

TEST(FbProgram, TimerCounterAndEdgeRunAcrossTheTickWrap) {
  Q7Fb_SetBuiltinOwners(Q7Fb_StdBlockHandler, nullptr);
  Q7ImageBuilder b;
  b.app("FBPROG");
  uint16_t ton = b.builtin("TON"), ctu = b.builtin("CTU"), trig = b.builtin("R_TRIG");
  Q7Var in = b.var_bool("IN"), q = b.var_bool("Q"), edge = b.var_bool("EDGE");
  Q7Var cq = b.var_bool("CQ"), rst = b.var_bool("RST");
  b.var_time("PT", 300);
  Q7Var et = b.var_time("ET");
  b.var_dint("PV", 1000);
  Q7Var cv = b.var_dint("CV");
  (void)ton, (void)ctu, (void)trig;
  // The counter counts the edges of IN: CU is the R_TRIG's output.
  b.program("MAIN", Asm(b, "CALL_FB 1, [IN, PT, Q, ET]\n"
                           "CALL_FB 3, [IN, EDGE]\n"
                           "CALL_FB 2, [EDGE, RST, PV, CQ, CV]\n"
                           "RET\n"));
  ExecApp app(b);
  ASSERT_EQ(app.rc(), 0);
  ASSERT_TRUE(app.missing().empty());

  // 150 ms before the wrap. The cycle runs on the tick just set, not on one read again
  // later: real time moves on in between, and a slow build would see 199 ms for 200.
  uint32_t now = 0;
  auto set_tick = [&](uint32_t t) {
    now = t;
    host_set_tick(t);
  };
  set_tick(0xFFFFFFFFu - 150);
  auto cycle = [&] { ASSERT_EQ(Q7VM_RunCycleBody(app.db(), now), 0); };
  app.set_bool(in, true);
  cycle();
  EXPECT_FALSE(bool_of(app, q));
  EXPECT_TRUE(bool_of(app, edge));
  EXPECT_EQ(app.dint(cv), 1);
  // 200 ms on (across the wrap): running, below PT.
  set_tick(0xFFFFFFFFu - 150 + 200);
  cycle();
  EXPECT_FALSE(bool_of(app, q));
  EXPECT_GE(time_of(app, et), 200u);
  EXPECT_LT(time_of(app, et), 300u);
  EXPECT_FALSE(bool_of(app, edge));
  EXPECT_EQ(app.dint(cv), 1);  // no new edge while IN stays TRUE
  set_tick(0xFFFFFFFFu - 150 + 400);
  cycle();
  EXPECT_TRUE(bool_of(app, q));
  EXPECT_EQ(time_of(app, et), 300u);
  // Three edges of IN count three more.
  for (int i = 0; i < 3; ++i) {
    app.set_bool(in, false);
    cycle();
    app.set_bool(in, true);
    cycle();
  }
  EXPECT_EQ(app.dint(cv), 4);
  EXPECT_FALSE(bool_of(app, cq));
  app.set_bool(rst, true);
  cycle();
  EXPECT_EQ(app.dint(cv), 0);
}

}  // namespace
