// The clock snapshot the main loop takes from the local time, the date and time readers
// built on it, and the time-difference helper everyone uses.
#pragma once

#include <cstdint>

struct ClockSnapshot {
  uint16_t year;     // e.g. 2018
  uint16_t month;    // 1..12
  uint16_t weekday;  // 0 = Sunday .. 6 = Saturday
  uint16_t day;      // 1..31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t ms;
};

// One writer (the main loop); readers on any thread always see one whole snapshot.
void Q7Os_PublishClock(const ClockSnapshot& snapshot);
ClockSnapshot Q7Os_ReadClock();

constexpr uint32_t Q7OS_DAY_MS = 86400000u;

// Millisecond ticks: the difference taken in unsigned 32-bit arithmetic first (the true one
// across the tick's wrap), then reduced modulo 86,400,000. Adding a day before reducing would
// wrap for any gap above 2^32 - 86,400,000 ms (about 48.7 days) and give a wrong remainder.
inline uint32_t Q7Os_TimeDiff(uint32_t later, uint32_t earlier) {
  return (later - earlier) % Q7OS_DAY_MS;
}

// year << 16 | month << 8 | day.
uint32_t Q7Os_GetDate();
// hour * 3600000 + minute * 60000 + second * 1000 + ms.
uint32_t Q7Os_GetTimeOfDay();
// Packed date, time of day and 0; null out-pointers are skipped.
void Q7Os_GetDateTime(uint32_t* date, uint32_t* time, uint32_t* third);
// Kind 1 "hh:mm:ss", kind 2 the weekday name, other kinds "yyyy/mm/dd"; the buffer holds
// at least Q7OS_CLOCK_TEXT bytes. Returns the text's length.
constexpr uint32_t Q7OS_CLOCK_TEXT = 16;
uint8_t Q7Os_FormatClock(uint32_t kind, char* buffer);

// From a snapshot (the readers above use the published one).
uint32_t Q7Os_PackDate(const ClockSnapshot& s);
uint32_t Q7Os_TimeOfDay(const ClockSnapshot& s);
