// The satellite receiver's and the data logger's pieces: the receiver's date and time record
// shifted by a time zone and judged, the controller clock set from it, the position read
// from the receiver's fields, and the logger's fixed-point fields.
#pragma once

#include <cstdint>

// The receiver's date and time (UTC as read, local once shifted by the zone).
struct RmodGnssTime {
  int32_t year, month, day, hour, minute, second;
};

// 31, 28 or 29 (a year divisible by 4), 31, 30, ... for months 1..12; -1 for another month.
int rmod_days_in_month(int32_t year, int32_t month);
// 0: the time of day is invalid; 1: the time is valid, the date not; 3: 00:00 or 23:59
// (the date is about to change or has just changed); 2: both valid.
int rmod_gnss_check_time(const RmodGnssTime& t);
// Shifts the record by the zone, carrying into the hour, the day, the month and the year.
// A zone outside -23..23 hours or -59..59 minutes is refused (false, the record unchanged):
// it would give a time of day that does not exist.
bool rmod_gnss_apply_zone(RmodGnssTime* t, int32_t hours, int32_t minutes);
// Sets the controller clock to the record (milliseconds 0), unless the clock already shows
// the same minute within 5 seconds. A record that is no real date and time is refused before
// the clock is touched. True when the clock was set.
bool rmod_gnss_set_clock(const RmodGnssTime& t);
// Degrees from the receiver's "ddmm.mmm" latitude (nine characters "dddmm.mmm" longitude) and
// the hemisphere character: negative unless 'N' ('E'). False when a digit is not one.
bool rmod_gnss_latitude(const char* text, char hemisphere, float* out);
bool rmod_gnss_longitude(const char* text, char hemisphere, float* out);
// A logger field "sddd.dd" (s the sign, '-' for a negative value); false when the digits or
// the point are not where they belong.
bool rmod_parse_fixed(const char* text, float* out);
