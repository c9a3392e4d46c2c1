// The threads of the host layer and of the simulated hardware (the watchdog, the file writers,
// the reapers of started programs): started as CreateThread starts the driver's threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// A thread running `body` that never takes SIGINT or SIGTERM: it starts with both blocked, so
// that the process's main thread alone runs their handler (host_install_exit_keys). Throws
// as std::thread does.
std::thread host_start_thread(std::function<void()> body);

// A thread that writes behind its callers, so that they never wait on the disk (the battery
// memory's writer, the simulated hardware's writers of field_out.txt and of the boards' state):
// the callers and the thread share `lock`, the thread sleeps on `wake` between its writes, and
// end() stops it and waits for it.
struct HostWriterThread {
  std::mutex lock;                // what the callers and the thread share, `stopping` with it
  std::condition_variable wake;   // the thread waits on it
  bool stopping = false;          // set by end(): the thread returns at its next look

  // Starts the thread running `body` (host_start_thread); throws as std::thread does.
  void start(std::function<void()> body) { thread_ = host_start_thread(std::move(body)); }
  // Started and not yet ended.
  bool running() const { return thread_.joinable(); }
  // The thread has something to look at.
  void notify() { wake.notify_all(); }
  // Sets `stopping` under `lock`, with what `also` sets there, wakes the thread and waits until
  // it has returned (at once when it never started).
  void end(const std::function<void()>& also = nullptr) {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
      if (also) also();
    }
    wake.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};
