// Real Modbus peers for the tests: a socat pseudo-terminal pair for a serial line (the one in
// tests/support), and command-line tools (mbpoll, python3 with pymodbus) run to their end with
// their output.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/driver_proc.h"
#include "tests/support/pty_pair.h"

using testpty::SocatPair;

// The far end of a pair opened raw and non-blocking, for a test that plays a device on the
// line; -1 when it does not open.
int OpenRawTty(const std::string& path);

// A fake peer for what no tool does (silence, stale answers): a loopback listener on a free
// port, and whatever bytes wait on an accepted connection, appended to `into`.
int ListenLoopback(uint16_t* port);
void DrainInto(int fd, std::vector<uint8_t>* into);

struct ToolResult {
  bool ended = false;
  int exit_code = -1;
  std::string out;
};
// Runs a program to its end (killed after `timeout`).
ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
// A program that keeps running (a slave) until the object goes.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args);
  ~Background();
  std::string output() const;
  // Its output, and how it ended when it has.
  std::string said();

 private:
  testproc::Process proc_;
  std::string out_;
};

// The port a peer names in its line "ready PORT" (a slave given port 0 binds a port of the
// system's choice and says which), once it has said it; 0 when it does not within 30 s.
uint16_t ReadyPort(const Background& peer);

// The libmodbus slave (`program`) over TCP for `unit`, on *port, or when *port is 0 on a port
// the system gives it, which *port then holds. Null, with what the slave said in *said, when
// it does not serve within 30 s.
std::unique_ptr<Background> StartTcpSlave(const std::string& program, uint16_t* port,
                                          int unit = 1, std::string* said = nullptr);
