// The host layer's own threads (the watchdog, the field-output writer, the reapers of started
// programs): started as CreateThread starts the driver's threads.
#pragma once

#include <functional>
#include <thread>

// A thread running `body` that never takes SIGINT or SIGTERM: it starts with both blocked, so
// that the process's main thread alone runs their handler (host_install_exit_keys). Throws
// as std::thread does.
std::thread host_start_thread(std::function<void()> body);
