// What the system and resource functions share with the built-in blocks.
#pragma once

#include <cstdint>

struct Q7Database;

// Time profiles of the code image (used by PROFILE_VALUE and the SIGPLAY block).
// Profile k (1-based) when it exists, lies whole inside the image and has at least 2 points;
// null otherwise. `duration` gets the time of its last point.
const uint8_t* Q7Stf_FindProfile(Q7Database* db, int64_t k, uint32_t* duration);
// The profile's value at t ms (all time comparisons unsigned), for a profile that
// Q7Stf_FindProfile answered.
float Q7Stf_ProfileValueAt(const uint8_t* profile, uint32_t t);
