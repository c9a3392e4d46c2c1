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

#include "tests/support/driver_proc.h"

namespace fs = std::filesystem;

namespace ws {

DriverRoot::DriverRoot() : path_(testproc::make_root("/tmp/trelvane-e2e")) {}

DriverRoot::~DriverRoot() { testproc::remove_root(path_); }

bool DriverRoot::Install(const std::string& exe) const {
  return testproc::install_driver(exe, trelvane() + "/trelvane_rx_5000");
}

bool DriverRoot::WriteText(const std::string& name, const std::string& text) const {
  std::ofstream out(fs::path(trelvane()) / name, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out);
}

bool DriverRoot::WriteWhole(const std::string& name, const std::string& text) const {
  const fs::path path = fs::path(trelvane()) / name;
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  std::error_code e;
  fs::rename(tmp, path, e);
  return !e;
}

bool DriverRoot::StoreCode(const std::vector<uint8_t>& image) const {
  std::ofstream out(fs::path(trelvane()) / "q7.cod", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  return bool(out);
}

bool DriverRoot::Exists(const std::string& relative) const {
  return fs::exists(fs::path(path_) / relative);
}

std::string DriverRoot::ReadText(const std::string& relative) const {
  return testproc::read_file(path_ + "/" + relative);
}

DriverProcess::DriverProcess(const DriverRoot& root, const std::vector<std::string>& args)
    : root_(root) {
  proc_.start(root.trelvane() + "/trelvane_rx_5000", args, root.path() + "/driver.out",
              root.path() + "/driver.err");
}

DriverProcess::~DriverProcess() = default;

bool DriverProcess::running() { return proc_.running(); }

void DriverProcess::Signal(int sig) { proc_.signal(sig); }

bool DriverProcess::WaitEnd(std::chrono::milliseconds timeout) { return proc_.wait_end(timeout); }

bool DriverProcess::SignalAndWaitEnd(int sig, std::chrono::milliseconds timeout) {
  Signal(sig);
  return WaitEnd(timeout);
}

std::string DriverProcess::NotEnded() {
  // The handler puts both stop signals back to their default: still caught, it never ran.
  std::string handler = proc_.catches(SIGTERM)
                            ? "\nthe stop signal's handler has not run (SIGTERM is still caught)"
                            : "";
  return handler + "\nstandard error:\n" + errors() + "\nthreads:\n" + Stacks();
}

bool DriverProcess::EndInOrder(std::chrono::milliseconds timeout) {
  return SignalAndWaitEnd(SIGTERM, timeout) && exit_code() == 0;
}

int DriverProcess::exit_code() const { return proc_.exit_code(); }

std::string DriverProcess::errors() const { return root_.ReadText("driver.err"); }

namespace {
std::vector<std::string> WithPort(std::vector<std::string> args, uint16_t port) {
  args.push_back("/port=" + std::to_string(port));
  return args;
}
}  // namespace

LinkedDriver::LinkedDriver(const DriverRoot& root, const std::vector<std::string>& args)
    : port(held.port()),
      driver(root, WithPort(args, port)),
      connected(driver.started() && link.Connect(port)),
      client(&link) {}

namespace {

bool WriteProc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

// own_user: a user namespace of its own around the network one, which any user may make
// but only while the process has a single thread. Without it the network namespace alone
// needs the administrator's right, but also works in a process with threads (the thread
// sanitizer's runtime starts one in every forked child, so the user namespace fails there);
// only the calling thread and what it starts later move.
bool EnterNetwork(bool own_user) {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(own_user ? CLONE_NEWUSER | CLONE_NEWNET : CLONE_NEWNET) != 0) return false;
  if (own_user) {
    // The same user and group inside, so that files keep their owner.
    WriteProc("/proc/self/setgroups", "deny");
    if (!WriteProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return false;
  }
  return LoopbackUp();
}

// Tried first in a child: a half-made namespace (loopback down) cannot be left again.
bool TryNetwork(bool own_user) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(EnterNetwork(own_user) ? 0 : 1);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  return EnterNetwork(own_user);
}

}  // namespace

namespace {
bool g_private_network = false;
}  // namespace

bool LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

bool EnterPrivateNetwork() {
  g_private_network = TryNetwork(true) || TryNetwork(false);
  return g_private_network;
}

bool InPrivateNetwork() { return g_private_network; }

}  // namespace ws
