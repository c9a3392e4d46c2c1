// A real full disk for the tests, without root or a small file system: the process's file
// size limit. While it stands, writes past `bytes` fail with EFBIG (the signal they would
// raise is ignored), so bytes that stdio still buffers fail at the flush of the close. The
// limit is the whole process's: only for tests that write no other file meanwhile.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace testfs {

class SizeLimit {
 public:
  explicit SizeLimit(rlim_t bytes) {
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit small = old_;
    small.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~SizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }
  SizeLimit(const SizeLimit&) = delete;
  SizeLimit& operator=(const SizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_DFL;
  bool ok_ = false;
};

}  // namespace testfs
