// What the end-to-end tests with remote modules share: the simulated module bus (rmod_bus)
// on the installed driver's COM1 and the values of its state file. The including target
// defines TRELVANE_RMOD_BUS_EXE, the bus program's path.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace rmod_e2e {

using namespace std::chrono_literals;
constexpr auto kSoon = 30s;

inline bool BoolIs(ws::Client& c, uint16_t index, int want) {
  int v = -1;
  return c.ReadBool(index, &v) && v == want;
}

// A DINT read over the link; -1 when it cannot be read.
inline int32_t DintOf(ws::Client& c, uint16_t index) {
  int32_t x = -1;
  return c.ReadDint(index, &x) ? x : -1;
}

// A value of the bus's state file ("addr2.do" gives its number); -1 while not shown.
inline long long StateValue(const std::string& path, const std::string& key) {
  std::string text = testproc::read_file(path);
  size_t at = text.find(key + " = ");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + key.size() + 3), nullptr, 0);
}

// The simulated bus on the driver's COM1: the driver's port mapped to one end of a socat
// pair, rmod_bus with its configuration and control files on the other.
struct BusOnCom1 {
  testpty::SocatPair line;
  testproc::Process process;
  std::string state, errors;
  // True once the bus runs (its state file shows the baud rate).
  bool Start(ws::DriverRoot& root, const std::string& config, const std::string& control,
             long long baud) {
    state = root.trelvane() + "/rmod_com1_out.txt";
    errors = root.path() + "/bus.err";
    if (!line.ok() || !root.WriteText("serial_ports.txt", "com1 = " + line.a + "\n") ||
        !root.WriteText("rmod_com1.txt", config) || !root.WriteWhole("rmod_com1_in.txt", control))
      return false;
    process.start(TRELVANE_RMOD_BUS_EXE, {root.trelvane() + "/rmod_com1.txt", line.b},
                  root.path() + "/bus.out", errors);
    return testwait::until([&] { return StateValue(state, "bus.baud") == baud; }, kSoon, 20ms);
  }
  bool Stop() {
    process.signal(SIGTERM);
    return process.wait_end(10s);
  }
};

}  // namespace rmod_e2e
