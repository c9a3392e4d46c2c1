// The cycle mutex held by a thread of its own, as a running cycle holds it, until release()
// or the end of the scope. For tests that link the driver's kernel.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "core/drv_sys.h"

namespace testkernel {

class CycleHold {
 public:
  CycleHold()
      : thread_([this] {
          drv_lock_cycle();
          held_ = true;
          while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          drv_unlock_cycle();
        }) {
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CycleHold() { release(); }
  CycleHold(const CycleHold&) = delete;
  CycleHold& operator=(const CycleHold&) = delete;
  void release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> held_{false}, release_{false};
  std::thread thread_;
};

}  // namespace testkernel
