#include "tests/e2e/ws_driver.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/wire_frames.h"

namespace fs = std::filesystem;

namespace ws {

DriverRoot::DriverRoot() {
  char pattern[] = "/tmp/trelvane-e2e.XXXXXX";
  if (const char* dir = ::mkdtemp(pattern)) {
    path_ = dir;
    std::error_code ec;
    fs::create_directories(trelvane(), ec);
  }
}

DriverRoot::~DriverRoot() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

bool DriverRoot::Install(const std::string& exe) const {
  std::error_code ec;
  fs::path to = fs::path(trelvane()) / "trelvane_rx_5000";
  fs::copy_file(exe, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::permissions(to, fs::perms::owner_all, ec);
  return !ec;
}

bool DriverRoot::WriteText(const std::string& name, const std::string& text) const {
  std::ofstream out(fs::path(trelvane()) / name, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out);
}

bool DriverRoot::Exists(const std::string& relative) const {
  return fs::exists(fs::path(path_) / relative);
}

std::string DriverRoot::ReadText(const std::string& relative) const {
  std::ifstream in(fs::path(path_) / relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

DriverProcess::DriverProcess(const DriverRoot& root, const std::vector<std::string>& args)
    : root_(root) {
  std::string program = root.trelvane() + "/trelvane_rx_5000";
  std::string out = root.path() + "/driver.out";
  std::string err = root.path() + "/driver.err";
  std::vector<std::string> copy = args;
  pid_ = ::fork();
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

DriverProcess::~DriverProcess() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool DriverProcess::running() {
  if (pid_ <= 0 || ended_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
    ended_ = true;
    return false;
  }
  return true;
}

void DriverProcess::Signal(int sig) {
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

bool DriverProcess::WaitEnd(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    if (!running()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int DriverProcess::exit_code() const {
  return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string DriverProcess::errors() const { return root_.ReadText("driver.err"); }

uint16_t FreeTcpPort() { return testwire::free_port(); }

namespace {

bool WriteProc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

bool EnterNetwork() {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // The same user and group inside, so that files keep their owner.
  WriteProc("/proc/self/setgroups", "deny");
  if (!WriteProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !WriteProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

}  // namespace

bool EnterPrivateNetwork() {
  // Tried first in a child: a half-made namespace (loopback down) cannot be left again.
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(EnterNetwork() ? 0 : 1);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  return EnterNetwork();
}

}  // namespace ws
