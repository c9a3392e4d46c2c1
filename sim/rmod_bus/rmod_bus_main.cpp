// rmod_bus: the simulated remote-module bus on one end of a pseudo-terminal pair (the
// driver's COM port is mapped to the other end in serial_ports.txt).
//
//   rmod_bus CONFIG LINE [--control FILE] [--state FILE]
//
// CONFIG is the bus's configuration file (docs/hardware.md: "The simulated module bus"); the control
// file (default: CONFIG with "_in" before its extension) is read again whenever it changes;
// the state file (default: "_out") is written whole, by a rename, whenever what it shows
// changed, at most every 50 ms. SIGINT and SIGTERM end it with exit code 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host_text.h"
#include "sim/rmod_bus/rmod_bus.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// "dir/rmod_com1.txt" with "_in" gives "dir/rmod_com1_in.txt".
std::string beside(const std::string& config, const char* tag) {
  size_t slash = config.rfind('/');
  size_t dot = config.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return config + tag;
  return config.substr(0, dot) + tag + config.substr(dot);
}

struct FileMark {
  bool present = false;
  timespec mtime{};
  off_t size = 0;
  ino_t inode = 0;
  bool operator==(const FileMark& o) const {
    return present == o.present && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && size == o.size && inode == o.inode;
  }
};

FileMark mark_of(const std::string& path) {
  FileMark m;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    m.present = true;
    m.mtime = st.st_mtim;
    m.size = st.st_size;
    m.inode = st.st_ino;
  }
  return m;
}

bool write_whole(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += size_t(w);
  }
  bool ok = done == text.size() && ::close(fd) == 0;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: rmod_bus CONFIG LINE [--control FILE] [--state FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string config = argv[1], line = argv[2];
  std::string control = beside(config, "_in"), state = beside(config, "_out");
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--control" || a == "--state") && i + 1 < argc)
      (a == "--control" ? control : state) = argv[++i];
    else
      return usage();
  }
  std::string text;
  if (!host_text::read_file(config, &text)) {
    std::fprintf(stderr, "rmod_bus: cannot read %s\n", config.c_str());
    return 2;
  }
  RmodBus bus;
  std::string errors;
  if (!bus.configure(text, now_ns(), &errors))
    std::fprintf(stderr, "rmod_bus: %s: lines not used:\n%s", config.c_str(), errors.c_str());

  int fd = ::open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "rmod_bus: cannot open %s: %s\n", line.c_str(), std::strerror(errno));
    return 2;
  }
  termios tio;
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  FileMark control_mark;
  uint64_t control_checked = 0, state_written = 0;
  std::string shown;
  std::fprintf(stderr, "rmod_bus: %zu modules at %u baud%s on %s\n", bus.modules(),
               unsigned(bus.line().baud), bus.line().checksum ? " with checksum" : "",
               line.c_str());
  while (!g_stop) {
    uint64_t now = now_ns();
    if (now - control_checked >= 20'000'000ull || control_checked == 0) {
      control_checked = now;
      FileMark m = mark_of(control);
      if (!(m == control_mark)) {
        control_mark = m;
        std::string ctl, why;
        if (m.present && host_text::read_file(control, &ctl) && !bus.control(ctl, &why))
          std::fprintf(stderr, "rmod_bus: %s: lines not used:\n%s", control.c_str(),
                       why.c_str());
        if (!m.present) bus.control_begin();
      }
    }
    bus.tick(now);
    if (now - state_written >= 50'000'000ull || state_written == 0) {
      std::string s = bus.state_text();
      if (s != shown && write_whole(state, s)) {
        shown = s;
        state_written = now;
      }
    }
    // Replies leave at their pace: everything due is written, then the wait is until the
    // next byte is due (or the next look at the files).
    uint8_t out[512];
    size_t n;
    while ((n = bus.take(out, sizeof out, now_ns())) > 0) {
      size_t done = 0;
      for (int idle = 0; done < n && idle < 1000;) {
        ssize_t w = ::write(fd, out + done, n - done);
        if (w > 0) done += size_t(w), idle = 0;
        else if (w < 0 && errno != EAGAIN && errno != EINTR) break;
        else ++idle, usleep(100);
      }
    }
    uint64_t wait = 10'000'000ull;
    uint64_t due = bus.next_due();
    now = now_ns();
    if (due != UINT64_MAX) wait = due > now ? std::min(wait, due - now) : 0;
    pollfd p{fd, POLLIN, 0};
    timespec ts{time_t(wait / 1'000'000'000ull), long(wait % 1'000'000'000ull)};
    int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r > 0 && (p.revents & POLLIN)) {
      uint8_t in[512];
      ssize_t got = ::read(fd, in, sizeof in);
      if (got > 0) bus.receive(in, size_t(got), now_ns());
    } else if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
      usleep(10000);  // the other end is not open yet (or went): wait for it
    }
  }
  write_whole(state, bus.state_text());
  ::close(fd);
  return 0;
}
