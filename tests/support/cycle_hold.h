// The cycle mutex held by a thread of its own, as a running cycle holds it, until release()
// or the end of the scope. For tests that link the driver's kernel.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/drv_services.h"

namespace testkernel {

class CycleHold {
 public:
  CycleHold()
      : thread_([this] {
          // One take waits a few seconds at most; a cycle holding the mutex a moment longer
          // on a busy machine must not leave this hold without it (and release what it never
          // took).
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          bool locked = false;
          while (!locked && std::chrono::steady_clock::now() < until)
            if (!(locked = drv_lock_cycle()))
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
          locked_ = locked;
          held_ = true;
          while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (locked) drv_unlock_cycle();
        }) {
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!locked_) ADD_FAILURE() << "the cycle mutex could not be taken";
  }
  ~CycleHold() { release(); }
  CycleHold(const CycleHold&) = delete;
  CycleHold& operator=(const CycleHold&) = delete;
  void release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> held_{false}, locked_{false}, release_{false};
  std::thread thread_;
};

}  // namespace testkernel
