/*
 * Runs a driver under test as a child process and watches it from outside, through waitpid and
 * /proc. start() forks and keeps the pid; running() reaps the child without blocking and stores
 * its wait status, and wait_end() polls running(). The exit getters read only that stored status,
 * so they answer -1 and 0 until one of those two calls has seen the end. The /proc readers call
 * running() first and give an empty or plain answer for an ended process.
 */
#include "tests/support/driver_proc.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace testproc {

std::string make_root(const std::string& prefix) {
  std::string pattern = prefix + ".XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name from
  // here on.
  if (!::mkdtemp(pattern.data())) return "";
  std::error_code ec;
  fs::create_directories(fs::path(pattern) / "System_Disk" / "Trelvane", ec);
  return pattern;
}

void remove_root(const std::string& root) {
  std::error_code ec;
  if (!root.empty()) fs::remove_all(root, ec);
}

bool install_driver(const std::string& exe, const std::string& to) {
  std::error_code ec;
  fs::copy_file(exe, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::permissions(to, fs::perms::owner_all, ec);
  return !ec;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Process::start(const std::string& program, const std::vector<std::string>& args,
                    const std::string& out, const std::string& err) {
  start(program, args, out, err, -1, {});
}

void Process::start(const std::string& program, const std::vector<std::string>& args,
                    const std::string& out, const std::string& err, int netns_fd,
                    const std::vector<std::string>& env) {
  // Everything the child needs is made before the fork.
  std::string path = program;
  // execve takes writable char pointers, so argv points into these copies. The strings must
  // neither move nor change between here and the exec.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  for (std::string& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  // Only the forking thread exists in the child. A lock that another thread held at that moment,
  // the allocator's for instance, might never be released there, so the child allocates nothing
  // before execve.
  if (pid_ == 0) {
    // Exit code 126 marks a failed namespace switch and 127 below a failed exec. _exit skips the
    // test's exit handlers and leaves its copied stdio buffers unflushed.
    if (netns_fd >= 0 && ::setns(netns_fd, CLONE_NEWNET) != 0) ::_exit(126);
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Nothing else of the test's goes along: a socket or terminal the test closes must not
    // stay open (or its port bound) in the driver.
    ::close_range(3, ~0u, 0);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Process::running() {
  if (pid_ <= 0 || ended_) return false;
  // waitpid gives 0 while the child lives and the pid once, when it reaps it. Asked again later it
  // would fail and the child would look alive, which is why ended_ is checked first.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
    ended_ = true;
    return false;
  }
  return true;
}

void Process::signal(int sig) {
  // A child that has ended but is not yet reaped keeps its pid, so the signal cannot reach a
  // stranger. After reaping the number may be reused, hence the test of ended_.
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

bool Process::wait_end(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    // The process is asked before the clock, so a zero time-out still makes one check. A process
    // that was never started counts as ended.
    if (!running()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int Process::exit_code() const {
  return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Process::end_signal() const { return ended_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

bool Process::catches(int sig) {
  if (!running() || sig < 1 || sig > 64) return false;
  std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
  // The mask is hexadecimal with bit sig - 1 for signal sig: for SIGTERM (15) a mask of 4000
  // shifted right by 14 leaves 1.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

std::vector<std::pair<pid_t, uint64_t>> Process::blocked_signals() {
  std::vector<std::pair<pid_t, uint64_t>> threads;
  if (!running()) return threads;
  std::error_code ec;
  // A thread that goes before its status is read gives an empty text and so no entry.
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    std::istringstream status(read_file(task.path().string() + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0)
        threads.emplace_back(pid_t(std::stol(task.path().filename().string())),
                             std::stoull(line.substr(7), nullptr, 16));
  }
  return threads;
}

std::string Process::thread_stacks() {
  if (!running()) return "(the process has ended)\n";
  const std::string pid = std::to_string(pid_);
  std::string out;
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
    const std::string dir = task.path().string();
    std::string name = read_file(dir + "/comm"), wchan = read_file(dir + "/wchan");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // The state, and the signals pending and blocked: a stop signal that no thread takes
    // shows here.
    std::string state, signals;
    std::istringstream status(read_file(dir + "/status"));
    for (std::string line; std::getline(status, line);) {
      // The tab after the colon stays in state and separates it from the name in the report.
      if (line.rfind("State:", 0) == 0) state = line.substr(6);
      for (const char* key : {"SigPnd:", "ShdPnd:", "SigBlk:", "SigCgt:"})
        if (line.rfind(key, 0) == 0) signals += " " + line;
    }
    out += "thread " + task.path().filename().string() + " (" + name + ")" + state +
           ", waits in " + (wchan.empty() ? "?" : wchan) + ";" + signals + "\n";
  }
  // gdb stops the process only while it reads the stacks; a time limit keeps a gdb that
  // cannot attach from holding up the test.
  const std::string command = "timeout 120 gdb -p " + pid +
                              " -batch -nx -q -ex 'set pagination off' "
                              "-ex 'thread apply all bt' 2>&1";
  // popen succeeds once a shell is started, so a missing gdb shows as an error text in the output,
  // by way of 2>&1, and not in the else branch.
  if (FILE* gdb = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, gdb)) > 0) out.append(buffer, n);
    ::pclose(gdb);
  } else {
    out += "(gdb could not be started)\n";
  }
  return out;
}

}  // namespace testproc
