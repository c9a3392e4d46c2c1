/*
 * Builds the text of standard-function calls and, for table-driven cases, runs one call in a fresh
 * application for a single cycle and hands back its result as raw bits.
 */
#include "tests/stdlib_stf/stf_fixture.h"

#include <gtest/gtest.h>

std::string StfLine(int n, const std::string& args) {
  return "CALL_STF " + std::to_string(n) + ", [" + args + "]";
}

std::string StfCall(int n, const std::string& args) { return StfLine(n, args) + "\nRET"; }

uint64_t StfEval(int n, uint8_t result, std::initializer_list<StfIn> inputs) {
  RunApp app;
  app.b.var("R", result);
  std::string args = "R";
  int k = 0;
  for (const StfIn& in : inputs) {
    const std::string name = "I" + std::to_string(k++);
    app.b.var(name, in.type, in.bits);
    args += ", " + name;
  }
  app.program("P", StfCall(n, args));
  // These checks are EXPECT because ASSERT needs a void function.
  EXPECT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_FALSE(app.stopped()) << "function " << n;
  EXPECT_TRUE(app.errors().empty()) << "function " << n;
  return app.bits("R");
}
