// The clock snapshot that the main loop refreshes, and its minute-change copy and flag. Below
// the subsystems, since the redundancy layer's data stream takes the flag.
#pragma once

#include <atomic>
#include <cstdint>

struct ClockSnapshot;

// Year, month, day, weekday, hour, minute and second of the previous refresh.
struct DrvClockCopy {
  uint16_t year, month, day, weekday, hour, minute, second;
};

// Set to 1 whenever a refresh changes year, month, day, hour or minute; read and cleared
// by the redundancy data stream.
extern std::atomic<uint8_t> drv_minute_changed;

// True when year, month, day, hour or minute of the snapshot differ from the copy.
bool drv_minute_differs(const DrvClockCopy& copy, const ClockSnapshot& now);

// Takes the local time into the snapshot and updates the minute-change copy and flag.
void drv_take_clock_snapshot();
