/*
 * Runs peer programs as child processes with their output in temporary files, and opens the
 * sockets and terminals with which a test plays a peer itself. A program either runs to its end in
 * RunTool or lives as long as its Background object. StartTcpSlave builds on the latter: ReadyPort
 * polls the slave's output for the port, and the object is handed over only if that port fits.
 */
#include "tests/modbus/mb_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <termios.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "tests/support/wait_until.h"

namespace {

// The process id and the atomic counter keep names distinct across processes and threads: in
// process 812 the first may be /tmp/mbpeer.812.0.out.
std::string temp_name(const std::string& tag) {
  static std::atomic<int> n{0};
  return "/tmp/mbpeer." + std::to_string(::getpid()) + "." + std::to_string(n++) + "." + tag;
}

}  // namespace

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
  ToolResult r;
  std::string out = temp_name("out"), err = temp_name("err");
  testproc::Process p;
  p.start(program, args, out, err);
  r.ended = p.wait_end(timeout);
  if (!r.ended) {
    p.signal(SIGKILL);
    // Waits again so the killed child can be collected before its exit code is read; `ended` stays
    // false to mark the timeout.
    p.wait_end(std::chrono::seconds(10));
  }
  r.exit_code = p.exit_code();
  r.out = testproc::read_file(out) + testproc::read_file(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

Background::Background(const std::string& program, const std::vector<std::string>& args) {
  out_ = temp_name("bg");
  proc_.start(program, args, out_, out_ + ".err");
}

Background::~Background() {
  if (proc_.started()) {
    proc_.signal(SIGTERM);
    if (!proc_.wait_end(std::chrono::seconds(10))) proc_.signal(SIGKILL);
    proc_.wait_end(std::chrono::seconds(10));
  }
  std::filesystem::remove(out_);
  std::filesystem::remove(out_ + ".err");
}

std::string Background::output() const {
  return testproc::read_file(out_) + testproc::read_file(out_ + ".err");
}

std::string Background::said() {
  if (proc_.running()) return output();
  return output() + "(ended, exit code " + std::to_string(proc_.exit_code()) + ")";
}

int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port makes bind pick a free port, which getsockname then reports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

// Stops without blocking once recv returns -1 (nothing queued) or 0 (peer closed).
void DrainInto(int fd, std::vector<uint8_t>* into) {
  uint8_t buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) into->insert(into->end(), buf, buf + n);
}

int OpenRawTty(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

uint16_t ReadyPort(const Background& peer) {
  unsigned long served = 0;
  testwait::until(
      [&] {
        std::string out = peer.output();
        size_t at = out.find("ready ");
        // Waits for the newline too, as "ready 50" may be the start of "ready 50213".
        size_t end = at == std::string::npos ? at : out.find('\n', at);
        if (end == std::string::npos) return false;
        served = std::strtoul(out.c_str() + at + 6, nullptr, 10);
        return true;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
  return served <= 65535 ? uint16_t(served) : 0;
}

std::unique_ptr<Background> StartTcpSlave(const std::string& program, uint16_t* port, int unit,
                                          std::string* said) {
  auto slave = std::make_unique<Background>(
      program, std::vector<std::string>{"tcp", std::to_string(*port), std::to_string(unit)});
  uint16_t served = ReadyPort(*slave);
  // Taken before the check, because returning null destroys the Background and its output files.
  if (said) *said = slave->said();
  if (served == 0 || (*port != 0 && served != *port)) return nullptr;
  *port = served;
  return slave;
}
