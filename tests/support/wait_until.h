// Waiting for a condition in a test: by the clock, not by a count of tries, since on a loaded
// machine every try (a mutex wait, a sleep, a request) takes longer than asked.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testwait {

// Runs step() (when given) and tries done() until it holds (true) or `timeout` has passed
// (false), pausing `pause` between tries.
inline bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds pause = std::chrono::milliseconds(1),
                  const std::function<void()>& step = {}) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (step) step();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace testwait
