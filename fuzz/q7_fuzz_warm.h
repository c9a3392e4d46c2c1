// Shared by the warm-start targets (q7_warm_fuzz.cpp, q7_standby_fuzz.cpp) and their seed
// program (q7_fuzz_warm_seeds.cpp): the applications they start hot, the controller ROOT they
// start them in, the driver's services, and the start and stop as the driver runs them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/vm/q7_code.h"

struct Q7Database;

struct Q7FuzzWarmApp {
  std::string name;            // the application's name, as its status record holds it
  std::vector<uint8_t> image;  // its code image
};

// The demo (tools/q7_demo_app.h) and an application whose Modbus table holds every kind of
// record: slave-map blocks of the four areas with bit, register, two-register, scaled, raw
// and string bindings, and a master connection with its device, status, trigger and command
// bindings; with a fixed heap, a running TIME, "@@B" and "@@E".
const std::vector<Q7FuzzWarmApp>& Q7FuzzWarm_Apps();

// A ROOT of the program's own with the demo's boards in controller.txt (slot 0 a 16-input,
// slot 1 a 16-output board), and the driver's services installed as its start installs them
// (without the servers it opens). False when the folder could not be made.
bool Q7FuzzWarm_Setup(const char* name);

// A started application at work: `cycles` cycles from *tick on, each followed by the
// slave-map requests a Modbus master sends (reads and writes of every area, answered or
// refused) as the main loop serves them, so that the last writes are still marked at the end.
void Q7FuzzWarm_Run(Q7Database* db, int cycles, uint32_t* tick);

// The orderly stop as the driver's stop does it: the I/O settled, the marked slave-map writes
// taken into their variables, then the stop itself (the saving of "\q7.hot" left out).
void Q7FuzzWarm_Stop(Q7Database* db, const Q7CodeImage* image);
