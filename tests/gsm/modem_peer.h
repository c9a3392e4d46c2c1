// The simulated modem (peers/gsm_modem.py) on one end of a socat pair, for the modem
// driver's tests: the driver opens `line()`, the test steers the modem with control lines
// and reads what it did from its event lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/driver_proc.h"
#include "tests/support/pty_pair.h"

class ModemPeer {
 public:
  ModemPeer();
  ~ModemPeer();
  ModemPeer(const ModemPeer&) = delete;
  ModemPeer& operator=(const ModemPeer&) = delete;
  // The pair is up and the modem said "ready".
  bool ok() const { return ok_; }
  const std::string& line() const { return pair_.a; }
  // One control line (see the script).
  void say(const std::string& control);
  // The modem's event lines so far.
  std::vector<std::string> events() const;
  // Event lines that begin with `prefix`.
  std::vector<std::string> events(const std::string& prefix) const;
  // Every event line, for a failure's message.
  std::string transcript() const;
  // The commands the modem received ("cmd " lines without the word).
  std::vector<std::string> commands() const;
  // What the modem has moved so far, as it last told: bytes heard from the line, bytes said
  // on it, control lines carried out; and the control lines the test has written.
  struct Traffic {
    uint64_t heard = 0, said = 0, controls = 0;
  };
  Traffic traffic() const;
  uint64_t controls_written() const { return controls_written_; }
  // Waits until `n` event lines begin with `prefix`.
  bool wait(const std::string& prefix, size_t n = 1,
            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  testpty::SocatPair pair_;
  testproc::Process proc_;
  std::string dir_, fifo_, out_, err_, status_;
  uint64_t controls_written_ = 0;
  int control_ = -1;
  bool ok_ = false;
};

// Hexadecimal digits of the bytes (upper case), as the modem's control lines and events take
// them.
std::string Hex(const std::string& bytes);
