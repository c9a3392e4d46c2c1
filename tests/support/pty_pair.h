// Pseudo-terminals for serial-line tests: one pair from openpty (the test on the master end,
// the code under test opening the slave's path), or two linked terminals made by socat (for
// a peer that opens a path of its own, such as a command-line tool).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "tests/support/driver_proc.h"

namespace testpty {

// The slave end is raw and the master end does not block; `path` is "" when no pair could be
// made.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  // Reads on the master end until `n` bytes came or `timeout` passed: a transmit thread
  // writes in its own time.
  std::string read_n(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Whatever comes on the master end within `time`.
  std::string read_for(std::chrono::milliseconds time);

  int master = -1, slave = -1;
  std::string path;
};

// Two linked pseudo-terminals; `a` and `b` are the paths of their ends, `name`A and `name`B
// in `dir`, or in a temporary folder of the pair's own (removed with it) when `dir` is "".
class SocatPair {
 public:
  explicit SocatPair(const std::string& dir = "", const std::string& name = "tty");
  ~SocatPair();
  SocatPair(const SocatPair&) = delete;
  SocatPair& operator=(const SocatPair&) = delete;
  bool ok() const { return ok_; }
  // The test's own end on `b`, opened only when asked: a tool under test may use `b` itself.
  bool open_peer();
  // Bytes read on the test's end once `want` of them came or `timeout` passed.
  std::string read(size_t want, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool write(const std::string& bytes);

  std::string a, b;

 private:
  testproc::Process proc_;
  std::string own_dir_, out_, err_;
  int peer_ = -1;
  bool ok_ = false;
};

}  // namespace testpty
