// The ping monitor: the targets named by the I/O configuration, each watched by a thread of
// its own, their results read by the I/O exchange.
#pragma once

#include <cstdint>

void ping_start(int target, const char* address, uint32_t period_ms, uint32_t timeout_ms);
void ping_stop_all();
uint8_t ping_result(int target);
