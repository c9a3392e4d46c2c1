/*
 * Gives a test the far end of a serial line, through one openpty pair or through a socat child
 * process that links two terminals by path. Readers poll a non-blocking descriptor inside
 * testwait::until, so a silent line costs no more than the timeout and whatever came is returned.
 * For the socat pair, open_peer() must succeed before read() or write(), since both use the
 * descriptor it opens.
 */
#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "tests/support/wait_until.h"

namespace testpty {

Pty::Pty() {
  char name[128];
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
  path = name;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  termios t;
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
}

Pty::~Pty() {
  if (master >= 0) ::close(master);
  if (slave >= 0) ::close(slave);
}

std::string Pty::read_n(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  testwait::until([&] {
    char buf[4096];
    ssize_t got;
    while (out.size() < n && (got = ::read(master, buf, sizeof buf)) > 0) out.append(buf, size_t(got));
    return out.size() >= n;
  }, timeout);
  // Shorter than `n` after a timeout, and possibly longer, since one read takes up to 4096 bytes.
  return out;
}

std::string Pty::read_for(std::chrono::milliseconds time) {
  std::string out;
  testwait::until([&] {
    char buf[4096];
    ssize_t got;
    while ((got = ::read(master, buf, sizeof buf)) > 0) out.append(buf, size_t(got));
    // Never holds, so the wait lasts the full time even after bytes came.
    return false;
  }, time, std::chrono::milliseconds(2));
  return out;
}

SocatPair::SocatPair(const std::string& dir, const std::string& name) {
  std::string at = dir;
  if (at.empty()) {
    char pattern[] = "/tmp/trelvane-pty-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    at = own_dir_ = pattern;
  }
  static std::atomic<int> count{0};
  // Process id and counter keep the logs of parallel test programs, and of several pairs in one
  // program, apart.
  std::string log = "/tmp/trelvane-socat." + std::to_string(::getpid()) + "." +
                    std::to_string(count++);
  out_ = log + ".out";
  err_ = log + ".err";
  a = at + "/" + name + "A";
  b = at + "/" + name + "B";
  proc_.start("/usr/bin/socat", {"pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, out_,
              err_);
  // The links appear only once socat has set up its terminals, so the paths are usable after both
  // exist.
  ok_ = testwait::until(
      [&] { return std::filesystem::exists(a) && std::filesystem::exists(b); },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
}

SocatPair::~SocatPair() {
  if (peer_ >= 0) ::close(peer_);
  if (proc_.started()) {
    proc_.signal(SIGTERM);
    proc_.wait_end(std::chrono::seconds(10));
  }
  std::error_code ignored;
  if (!out_.empty()) std::filesystem::remove(out_, ignored);
  if (!err_.empty()) std::filesystem::remove(err_, ignored);
  // Set only when the constructor made the folder itself; a caller's `dir` is left in place.
  if (!own_dir_.empty()) std::filesystem::remove_all(own_dir_, ignored);
}

bool SocatPair::open_peer() {
  if (ok_ && peer_ < 0) peer_ = ::open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  return peer_ >= 0;
}

std::string SocatPair::read(size_t want, std::chrono::milliseconds timeout) {
  std::string got;
  testwait::until([&] {
    char buf[256];
    ssize_t n;
    while ((n = ::read(peer_, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    return got.size() >= want;
  }, timeout);
  return got;
}

bool SocatPair::write(const std::string& bytes) {
  return ::write(peer_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

}  // namespace testpty
