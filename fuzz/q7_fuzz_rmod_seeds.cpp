// Seeds of q7_rmod_fuzz (fuzz/q7_rmod_fuzz.cpp has the script's layout): the blocks and the
// modules of tests/rmod, with their keys, line speeds and checksums, run for as long as the
// tests run them; the simulated bus then gives the answers the tests receive. A few seeds
// mangle those answers as the tests' faulty modules do.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/q7_fuzz_net.h"

namespace {

using q7fuzz::ScriptWriter;

struct Module {
  const char* block;
  uint8_t address;
  const char* keys;
  uint8_t port = 0;  // 1: COM2
};

std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

// flags: bit 0 checksums, bit 1 module watchdogs, bit 2 COM2 as well; baud: the index of
// 1200 ... 115200.
ScriptWriter Head(uint8_t flags, uint8_t baud, const std::vector<Module>& modules,
                  uint16_t watchdog_ms = 3000) {
  ScriptWriter w;
  w.byte(flags).byte(baud).word(watchdog_ms).byte(0).dword(0x10000000);
  w.byte(uint8_t(modules.size() - 1));
  for (const Module& m : modules)
    w.piece(Text(m.block)).byte(m.address).byte(m.port).piece(Text(m.keys));
  return w;
}

void Cycles(ScriptWriter& w, int n, uint8_t ms = 3) {
  for (int i = 0; i < n; ++i) w.byte(0).byte(uint8_t(ms - 1));
}

// The next answer on port 0 mangled (see q7fuzz::Mangle), then cycles.
void Mangled(ScriptWriter& w, uint8_t how, uint8_t value, int cycles) {
  w.byte(1).byte(0).byte(how).byte(value);
  Cycles(w, cycles);
}

// A block's argument word `at` (1 on: after EN) set to a REAL.
void Real(ScriptWriter& w, uint8_t block, uint8_t at, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  w.byte(5).byte(block).byte(uint8_t(at - 1)).dword(bits);
}

// A counter function on block `block`'s module (see the target's step 8): `which` the
// module's choice, `action` 0 read, 1 start, 2 stop, 3 preset.
void Counter(ScriptWriter& w, uint8_t block, uint8_t which, uint8_t channel, uint8_t action,
             uint32_t preset = 0) {
  w.byte(8).byte(block).byte(which).byte(channel).byte(action).dword(0).dword(preset);
}

bool g_ok = true;

void Save(const std::string& dir, const std::string& name, const ScriptWriter& w) {
  g_ok = q7fuzz::SaveSeed(dir, name, w.bytes()) && g_ok;
}

}  // namespace

bool RmodSeeds(const std::string& dir) {
  ::mkdir(dir.c_str(), 0755);
  {  // the engine's tests: two modules on a slow line, one on a second port
    ScriptWriter w = Head(4, 3, {{"D_4953", 1, ""}, {"D_4526", 2, "di=0x1234"},
                                 {"D_4953", 1, "", 1}});
    Cycles(w, 150);
    // A changed ADDR readdresses the entry; a changed PORT registers in the other table.
    w.byte(5).byte(0).byte(1).dword(3);
    w.byte(5).byte(2).byte(0).dword(1);
    Cycles(w, 100);
    Save(dir, "engine_two_ports", w);
  }
  {  // digital inputs and outputs, the wide input module
    ScriptWriter w = Head(0, 7, {{"D_4592", 1, "di=0x81"}, {"D_94143", 2, "di=0x80000001"},
                                 {"D_4524", 3, ""}, {"D_4953", 4, ""}});
    w.byte(5).byte(2).byte(2).dword(0x55);
    Cycles(w, 120);
    Save(dir, "digital", w);
  }
  {  // checksums on, as the engine's checksum test has it
    ScriptWriter w = Head(1, 3, {{"D_4592", 1, "di=0x44"}, {"D_4592", 2, "di=0x22"}});
    Cycles(w, 150);
    Save(dir, "digital_checksum", w);
  }
  {  // analog inputs with their ranges read back
    ScriptWriter w = Head(0, 7, {{"D_4362", 1, "range=8 ai0=5 ai7=-10"},
                                 {"D_4293", 2, "range0=14 ai0=23.19 range1=8 ai1=2.5"},
                                 {"D_4539S", 3, "range=14 ai0=23.19"},
                                 {"D_4362K_20", 4, "range=8 ai19=-5 range13=9 ai13=1"}});
    Cycles(w, 200);
    Save(dir, "analog_inputs", w);
  }
  {
    ScriptWriter w = Head(1, 7, {{"D_94362A_08", 5, "range=8 ai3=1"},
                                 {"D_4235", 6, "range=33 ai0=50"},
                                 {"D_4293", 7, "range=8 range2=14 range3=14 raw0=0x7FFF "
                                               "raw1=0x8000 raw2=0x7FFF raw3=0x8000"}});
    Cycles(w, 200);
    Save(dir, "analog_inputs_checksum", w);
  }
  {  // analog outputs, one a value that is no number
    ScriptWriter w = Head(0, 7, {{"D_94452T", 1, "range3=3"}, {"D_94395T_OPW", 3, "ow=5"},
                                 {"D_4246", 5, ""}, {"D_4513", 7, "range0=0"}});
    Real(w, 0, 3, 4.5f);
    Real(w, 0, 4, 12.0f);
    w.byte(5).byte(0).byte(4).dword(0x7FC00000);
    Real(w, 1, 3, 1.25f);
    Real(w, 2, 3, 12.5f);
    Real(w, 3, 3, 3.25f);
    Real(w, 3, 4, 15.0f);
    Cycles(w, 200);
    Save(dir, "analog_outputs", w);
  }
  {
    ScriptWriter w = Head(0, 7, {{"D_4395", 4, "range=0x31"}, {"D_94164N", 8, ""},
                                 {"D_4395S", 9, "range=0x33"}, {"D_94452M_20V", 2, ""}});
    Real(w, 0, 3, 2.0f);
    Real(w, 1, 3, 3.2f);
    Real(w, 2, 3, -12.0f);
    Real(w, 3, 10, 25.0f);
    Cycles(w, 200);
    Save(dir, "analog_outputs_mixed", w);
  }
  {  // the mixed modules: bridge inputs, excitation, digital outputs and inputs
    ScriptWriter w = Head(0, 7, {{"D_94354", 3, "range=1 ai1=0.025 di=1"},
                                 {"D_4354", 4, "range=1 ai0=-0.01 di=1"},
                                 {"D_4519", 5, "range=8 ai0=7.5 di=1"},
                                 {"D_4462", 7, "range=14 ai0=23.19"}});
    Cycles(w, 200);
    Save(dir, "mixed", w);
  }
  {
    ScriptWriter w = Head(0, 7, {{"D_4519_V2", 8, "range=26 ai0=10"},
                                 {"D_4326", 1, "range=8 ai2=-2.5"},
                                 {"D_94164N", 2, "range0=9 ai0=2.5 di=2"},
                                 {"D_4619", 3, "ai1=-1"}});
    Cycles(w, 200);
    Save(dir, "mixed_inputs", w);
  }
  {  // counters across the 32-bit wrap, frequencies
    ScriptWriter w = Head(0, 7, {{"D_94361_CNT8", 1, "cnt0=0xFFFFFFF0 cnt1=100"},
                                 {"D_4215_FREQ", 2, "mode=freq freq1=50"},
                                 {"D_4229", 3, "di=5"},
                                 {"D_94361_FREQ", 4, "freq0=1234 freq7=0x80000001"}});
    Cycles(w, 200);
    Save(dir, "counters", w);
  }
  {
    ScriptWriter w = Head(1, 7, {{"D_4215_CNT", 1, ""}, {"D_94596_CNT", 2, ""},
                                 {"D_94361_CNT8", 3, "cnt0=1000000"}});
    Cycles(w, 150);
    // The counter functions: counting started, the counts read, one preset, one stopped.
    const uint8_t module[3] = {1, 0, 3};  // 4215, 94596, 94361
    for (uint8_t b = 0; b < 3; ++b) Counter(w, b, module[b], 0, 1);
    Cycles(w, 60);
    for (uint8_t b = 0; b < 3; ++b) Counter(w, b, module[b], 1, 0);
    Counter(w, 0, module[0], 0, 3, 1000);
    Counter(w, 2, module[2], 1, 2);
    Cycles(w, 60);
    Save(dir, "counters_checksum", w);
  }
  {  // the satellite receiver and the data logger
    ScriptWriter w = Head(0, 7, {{"D_GNSS52", 3, "fix=1 sats=7 lat=4812.345S lon=01131.500E"},
                                 {"EV_925N314", 4, ""}});
    w.byte(5).byte(0).byte(2).dword(1);  // the receiver sets the clock
    Cycles(w, 100);
    w.byte(4).byte(0);  // EN off and on again
    Cycles(w, 100);
    w.byte(4).byte(0);
    Cycles(w, 100);
    Save(dir, "gnss_logger", w);
  }
  {  // a module whose watchdog tripped, on a slow line; the sweeps over a long quiet time
    ScriptWriter w = Head(2, 0, {{"D_4953", 1, "wdt=off tripped=1"}}, 3000);
    Cycles(w, 100, 10);
    w.byte(7).word(20000);
    Cycles(w, 100, 10);
    Save(dir, "watchdog_tripped", w);
  }
  {  // answers mangled as faulty modules give them, and a relink in between
    ScriptWriter w = Head(1, 7, {{"D_4592", 1, "di=0x5A"}, {"D_4362", 2, "range=8 ai0=5"}});
    Cycles(w, 40);
    for (uint8_t how = 1; how < 7; ++how) Mangled(w, how, uint8_t(3 * how), 20);
    w.byte(6);
    Cycles(w, 40);
    w.byte(2).byte(0).word(4).byte('>').byte('0').byte('1').byte(13);
    w.byte(3).byte(0).word(3).byte('!').byte('0').byte('1');
    Cycles(w, 40);
    Save(dir, "mangled", w);
  }
  return g_ok;
}
