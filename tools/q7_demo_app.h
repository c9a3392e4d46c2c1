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
// 6231", "slot1 = 6251"). LIGHT0 follows LAMP, LIGHT1 follows SWITCH0; LIGHT2..15 are the
// workstation's and the Modbus masters' to switch.
constexpr int32_t Q7DEMO_INPUT_TYPE = 0x6231;
constexpr uint16_t Q7DEMO_INPUT_SLOT = 0;
constexpr int32_t Q7DEMO_OUTPUT_TYPE = 0x6251;
constexpr uint16_t Q7DEMO_OUTPUT_SLOT = 1;

// The demo's remote modules on COM1 (9600 baud, host watchdog 3000 ms), README "The demo's
// remote modules": an 8-input/8-output module at address 1 (RDI0..7, RDO0..7), a
// 16-output module at address 2 (ROUT0..15) and a 14-input module at address 3 (RIN0..13).
// ROUT0 follows LAMP and RDO0 follows RIN0. The port record is optional: without the bus the
// demo runs as before, and says once that COM1 could not be opened.
constexpr int32_t Q7DEMO_REMOTE_PORT = 1;
constexpr int32_t Q7DEMO_REMOTE_BAUD = 9600;

// The demo's Modbus slave map, served on the communication server's TCP port (and serial
// link) at unit 1; addresses as on the wire (mbpoll's reference 1 is address 0):
//   input registers 0-1   COUNT, high word first
//   coils 0..15, 16       LIGHT0..15, LAMP
//   discrete inputs 0..15 SWITCH0..15
//   holding register 0    bit n is LIGHTn; bits 0 and 1 are MBLIGHT0..1, which the program
//                         ORs into LIGHT0 and LIGHT1 (they follow LAMP and SWITCH0)
constexpr uint16_t Q7DEMO_MB_UNIT = 1;
constexpr uint16_t Q7DEMO_MB_LAMP_COIL = 16;

// Variable indexes of the demo (each group numbers from 1), for tests and the README.
struct Q7DemoVars {
  uint16_t count;     // DINT, +1 every cycle
  uint16_t lamp;      // BOOL, toggled every Q7DEMO_TOGGLE_EVERY cycles
  uint16_t message;   // STRING, greeting followed by the count
  uint16_t switch0;   // BOOL, first of the 16 inputs SWITCH0..15
  uint16_t light0;    // BOOL, first of the 16 outputs LIGHT0..15
  uint16_t on;        // BOOL, always TRUE
  uint16_t rcom;      // BOOL, the remote-module port COM1 is open
  uint16_t rok1;      // BOOL, OK of the modules at addresses 1, 2, 3 (rok1 + 1, rok1 + 2)
  uint16_t rdo0;      // BOOL, first of RDO0..7 (outputs of module 1)
  uint16_t rdi0;      // BOOL, first of RDI0..7 (inputs of module 1)
  uint16_t rout0;     // BOOL, first of ROUT0..15 (outputs of module 2)
  uint16_t rin0;      // BOOL, first of RIN0..13 (inputs of module 3)
  uint16_t mblight0;  // BOOL, first of MBLIGHT0..1 (bits 0 and 1 of holding register 0)
};

// The image, or empty with the assembler's complaint in *error.
std::vector<uint8_t> Q7Demo_BuildImage(std::string* error, Q7DemoVars* vars = nullptr);
