// What the integer, bit, byte and time functions share with other parts of the driver.
#pragma once

#include <cstdint>

// RANDOM's generator: 0..32767, one state for the whole process, safe to seed from any
// thread. Starts from seed 1.
void Q7Stf_SeedRandom(uint32_t seed);
int32_t Q7Stf_NextRandom();
