// A driver process for a test: a temporary controller ROOT, the installed executable, the
// process started with empty input and its output in files, signalled and waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testproc {

// A fresh folder `prefix`.XXXXXX with "System_Disk/Trelvane" below it; "" when it cannot be
// made.
std::string make_root(const std::string& prefix);
// Removes the folder and everything below it.
void remove_root(const std::string& root);
// Copies the driver executable to `to`, runnable by its owner; false when it cannot.
bool install_driver(const std::string& exe, const std::string& to);
// The whole file ("" when it cannot be read).
std::string read_file(const std::string& path);

// One process; killed (and reaped) when it still runs at the end.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Starts `program` with `args`: standard input empty, output and errors to the files.
  void start(const std::string& program, const std::vector<std::string>& args,
             const std::string& out, const std::string& err);
  // The same in the network namespace of `netns_fd` (-1: the test's own), with `env`
  // ("NAME=value") added to the test's environment.
  void start(const std::string& program, const std::vector<std::string>& args,
             const std::string& out, const std::string& err, int netns_fd,
             const std::vector<std::string>& env);
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the end; false when the process still runs after the time-out.
  bool wait_end(std::chrono::milliseconds timeout);
  int exit_code() const;  // -1 when it did not exit normally (or has not ended)
  int end_signal() const;  // the signal that ended it; 0 when none did (or it has not ended)
  // True while the process has a handler for `sig` (its caught-signals mask).
  bool catches(int sig);
  // Every thread's id with its blocked-signal mask (bit sig - 1 for signal sig), from /proc;
  // the main thread's id is the process's.
  std::vector<std::pair<pid_t, uint64_t>> blocked_signals();
  // For a test that gives up waiting on the process: every thread's name, state, kernel
  // wait channel and signal masks (from /proc), then gdb's backtrace of every thread when
  // gdb can attach.
  std::string thread_stacks();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

}  // namespace testproc
