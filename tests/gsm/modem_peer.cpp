/*
 * Runs the modem script as a child process on one end of a terminal pair and talks to it through a
 * fresh temporary directory. Control lines go in through a FIFO; events and traffic counters come
 * back as files. Each reader loads its file anew and consumes nothing, so waiting means polling
 * until enough matching lines have gathered.
 */
#include "tests/gsm/modem_peer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/support/wait_until.h"

ModemPeer::ModemPeer() {
  // Each early return leaves ok_ false and control_ at -1, which the destructor copes with.
  if (!pair_.ok()) return;
  char pattern[] = "/tmp/trelvane-modem-XXXXXX";
  if (!::mkdtemp(pattern)) return;
  dir_ = pattern;
  fifo_ = dir_ + "/control";
  out_ = dir_ + "/events";
  err_ = dir_ + "/errors";
  status_ = dir_ + "/status";
  if (::mkfifo(fifo_.c_str(), 0600) != 0) return;
  proc_.start("/usr/bin/python3", {TRELVANE_GSM_MODEM, pair_.b, fifo_, status_}, out_, err_);
  // Opened for writing once the modem holds its reading end (it opens that first).
  testwait::until([&] {
    // With O_NONBLOCK the open fails at once while the FIFO has no reader, so a script that never
    // starts costs the time-out and not a hang.
    control_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    return control_ >= 0;
  }, std::chrono::seconds(30), std::chrono::milliseconds(10));
  ok_ = control_ >= 0 && wait("ready", 1, std::chrono::seconds(30));
}

ModemPeer::~ModemPeer() {
  if (control_ >= 0) ::close(control_);
  std::error_code ignored;
  if (!dir_.empty()) {
    std::string errors = testproc::read_file(err_);
    if (!errors.empty()) fprintf(stderr, "modem: %s\n", errors.c_str());
    std::filesystem::remove_all(dir_, ignored);
  }
}

void ModemPeer::say(const std::string& control) {
  std::string line = control + "\n";
  ssize_t n = ::write(control_, line.data(), line.size());
  // Only a whole line counts, which keeps this number comparable with Traffic::controls.
  if (n == ssize_t(line.size())) ++controls_written_;
}

ModemPeer::Traffic ModemPeer::traffic() const {
  Traffic t;
  std::istringstream in(testproc::read_file(status_));
  in >> t.heard >> t.said >> t.controls;
  return t;
}

std::vector<std::string> ModemPeer::events() const {
  std::vector<std::string> out;
  std::istringstream in(testproc::read_file(out_));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> ModemPeer::events(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& e : events())
    if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
  return out;
}

std::string ModemPeer::transcript() const { return "\nmodem:\n" + testproc::read_file(out_); }

std::vector<std::string> ModemPeer::commands() const {
  std::vector<std::string> out;
  for (const std::string& e : events("cmd ")) out.push_back(e.substr(4));
  return out;
}

bool ModemPeer::wait(const std::string& prefix, size_t n, std::chrono::milliseconds timeout) const {
  // The count covers the whole history: a second "ready" needs n = 2, not another wait for 1.
  return testwait::until([&] { return events(prefix).size() >= n; }, timeout,
                         std::chrono::milliseconds(5));
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give no negative index: 0xA7 becomes digits[10],
  // digits[7], "A7".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
