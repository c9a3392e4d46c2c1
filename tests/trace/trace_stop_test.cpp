// A stop command that ends a recording must end it for good, also while a stop delay that a
// trigger started is still running down.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/vm/q7_trace.h"
#include "tests/vm_data/vm_data_support.h"

namespace {

std::vector<uint8_t> RecorderImage() {
  Q7ImageBuilder b;
  b.app("REC");
  for (const char* n : {"A", "STOP"}) b.var_bool(n);
  b.program("MAIN", {68});
  return b.build();
}

TEST(RecorderStop, StopCommandDuringAStopDelayIsFinal) {
  for (uint32_t period : {0u, 100u}) {
    SCOPED_TRACE(period);
    BuiltDb built(RecorderImage());
    Q7TraceRecord* r = Q7Trace_GetRecord(built.db);
    ASSERT_NE(r, nullptr);
    uint32_t now = 1000;
    built.status()->cycle_tick = now;
    // Enabled and started at once, stop trigger STOP (index 2) with a stop delay of 5.
    std::vector<uint16_t> ops = {0x0003, 0, uint16_t(period), 0, 2, 0, 5, 1, 1};
    Q7Trace_Setup(built.db, 1, ops.data());
    auto cycle = [&] {
      now += 100;
      built.status()->cycle_tick = now;
      Q7Trace_Sample(built.db);
    };
    cycle();
    cycle();
    *static_cast<uint8_t*>(Q7DB_GetVarPtr(built.db, Q7T_BOOL, 2)) = 1;
    cycle();  // the edge starts the stop delay
    ASSERT_NE(r->remaining, 0u);
    ASSERT_TRUE(r->flags & Q7TRF_RECORDING);
    Q7Trace_Command(built.db, 0, 0);
    ASSERT_FALSE(r->flags & Q7TRF_RECORDING);
    const uint16_t length = r->length;
    for (int i = 0; i < 20; ++i) cycle();
    EXPECT_FALSE(r->flags & Q7TRF_RECORDING) << "the recorder started again on its own";
    EXPECT_EQ(r->length, length);
  }
}

}  // namespace
