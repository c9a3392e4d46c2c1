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
// The demo's boards: 16 inputs in slot 0, 16 outputs in slot 1 (controller.txt "slot0 =
// 6231", "slot1 = 6251"). LIGHT0 follows LAMP, LIGHT1 follows SWITCH0.
constexpr int32_t Q7DEMO_INPUT_TYPE = 0x6231;
constexpr uint16_t Q7DEMO_INPUT_SLOT = 0;
constexpr int32_t Q7DEMO_OUTPUT_TYPE = 0x6251;
constexpr uint16_t Q7DEMO_OUTPUT_SLOT = 1;

// Variable indexes of the demo (each group numbers from 1), for tests and the README.
struct Q7DemoVars {
  uint16_t count;     // DINT, +1 every cycle
  uint16_t lamp;      // BOOL, toggled every Q7DEMO_TOGGLE_EVERY cycles
  uint16_t message;   // STRING, greeting followed by the count
  uint16_t switch0;   // BOOL, first of the 16 inputs SWITCH0..15
  uint16_t light0;    // BOOL, first of the 16 outputs LIGHT0..15
  uint16_t on;        // BOOL, always TRUE
};

// The image, or empty with the assembler's complaint in *error.
std::vector<uint8_t> Q7Demo_BuildImage(std::string* error, Q7DemoVars* vars = nullptr);
