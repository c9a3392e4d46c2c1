#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/e2e/ws_driver.h"

namespace ws {

int RunTestsInPrivateNetwork(int argc, char** argv) {
  // Before gtest starts any thread: a network of our own, so that another driver on this
  // machine cannot answer our discovery or hold the fixed ports.
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::string(argv[i]).rfind("--gtest_list", 0) == 0;
  if (!listing && !EnterPrivateNetwork())
    std::fprintf(stderr, "no private network namespace: sharing the machine's loopback\n");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace ws
