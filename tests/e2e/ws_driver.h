// The installed driver in a temporary controller ROOT, for end-to-end tests and the
// workstation benchmark: the executable copied to ROOT/System_Disk/Trelvane, started as its
// own process, ended by a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/ws_client.h"
#include "tests/support/driver_proc.h"
#include "tests/support/held_port.h"

namespace ws {

// A fresh ROOT with "System_Disk/Trelvane", removed with everything below it at the end.
class DriverRoot {
 public:
  DriverRoot();
  ~DriverRoot();
  DriverRoot(const DriverRoot&) = delete;
  DriverRoot& operator=(const DriverRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string trelvane() const { return path_ + "/System_Disk/Trelvane"; }
  // Copies the driver executable to ROOT/System_Disk/Trelvane/trelvane_rx_5000.
  bool Install(const std::string& exe) const;
  // Writes a text file below the Trelvane folder.
  bool WriteText(const std::string& name, const std::string& text) const;
  // The same, whole: written beside and renamed into place, for a file that the driver (or a
  // simulated device) may read at any moment.
  bool WriteWhole(const std::string& name, const std::string& text) const;
  // The stored application, q7.cod.
  bool StoreCode(const std::vector<uint8_t>& image) const;
  bool Exists(const std::string& relative) const;  // relative to ROOT
  std::string ReadText(const std::string& relative) const;

 private:
  std::string path_;
};

// One driver process started from its installed place; standard input is empty, output and
// errors go to files in ROOT.
class DriverProcess {
 public:
  DriverProcess(const DriverRoot& root, const std::vector<std::string>& args);
  ~DriverProcess();  // kills a process still running
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;
  bool started() const { return proc_.started(); }
  pid_t pid() const { return proc_.pid(); }
  bool running();
  void Signal(int sig);
  // Waits for the end; false when the process still runs after the time-out.
  bool WaitEnd(std::chrono::milliseconds timeout);
  // Sends `sig` and waits at most `timeout` for the end; false when it still runs.
  bool SignalAndWaitEnd(int sig, std::chrono::milliseconds timeout);
  // SIGTERM (the key chord), then the end: true when the driver ended in order (exit code 0).
  bool EndInOrder(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  int exit_code() const;  // -1 when it did not exit normally
  int end_signal() const { return proc_.end_signal(); }  // 0 when no signal ended it
  std::string errors() const;
  // Every thread's stack of the process still running (testproc::Process::thread_stacks).
  std::string Stacks() { return proc_.thread_stacks(); }
  // The end's failure message: whether the stop signal's handler ran, the driver's standard
  // error and its threads' stacks.
  std::string NotEnded();

 private:
  const DriverRoot& root_;
  testproc::Process proc_;
};

// The start of most end-to-end tests: the installed driver on a workstation port held for it,
// with a link and a client on it. ok() once the driver started and the link connected.
struct LinkedDriver {
  explicit LinkedDriver(const DriverRoot& root, const std::vector<std::string>& args = {});
  bool ok() const { return connected; }
  testwire::HeldPort held;  // the driver's listener binds the port beside it
  uint16_t port;
  DriverProcess driver;
  TcpLink link;
  bool connected;
  Client client;
};

// Moves the calling process into a network namespace of its own with loopback up, so that
// the driver's fixed ports (discovery 11173, events 9000) meet no other driver on this
// machine. Call from the main thread before the test starts threads of its own: a user
// namespace (any user, single-threaded process) is tried first, then a network namespace
// alone (administrator only, threads allowed). False when the system allows neither; the
// caller then shares the machine's loopback.
bool EnterPrivateNetwork();
// True once EnterPrivateNetwork has moved this process: the fixed ports are its own to hold.
bool InPrivateNetwork();
// Brings up the loopback of the calling thread's network namespace; true when it is up.
bool LoopbackUp();

// The main of a test program whose tests start driver processes: enters a private network
// (unless gtest only lists the tests), then runs every test.
int RunTestsInPrivateNetwork(int argc, char** argv);

}  // namespace ws
