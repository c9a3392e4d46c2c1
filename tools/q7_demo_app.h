// The demo application, described once for the build-time generator and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* Q7DEMO_NAME = "DEMO";
constexpr uint16_t Q7DEMO_VERSION = 1;
constexpr uint32_t Q7DEMO_PERIOD_MS = 100;
constexpr int32_t Q7DEMO_TOGGLE_EVERY = 10;  // cycles between two changes of LAMP
constexpr const char* Q7DEMO_GREETING = "Hello from DEMO, cycle ";

// Variable indexes of the demo (each group numbers from 1), for tests and the README.
struct Q7DemoVars {
  uint16_t count;     // DINT, +1 every cycle
  uint16_t lamp;      // BOOL, toggled every Q7DEMO_TOGGLE_EVERY cycles
  uint16_t message;   // STRING, greeting followed by the count
};

// The image, or empty with the assembler's complaint in *error.
std::vector<uint8_t> Q7Demo_BuildImage(std::string* error, Q7DemoVars* vars = nullptr);
