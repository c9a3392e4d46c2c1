// The simulated hardware's own files as it reads them: "field_in.txt" (every slot's and every
// played device's keys, the slots' faults), "slotN.sbus" (a slot serial-bus module's
// configuration) and "slotN.eeprom" (the counter board's serial EEPROM), written into the
// target's ROOT before the controller loads its settings. Then the boards are read through
// their registers and set up by the driver's own board code (the counter boards from their
// EEPROM, the analog boards' calibration), the bus modules answer command lines, time passes
// with the field file read again (a second text, when the input has one), and field_out.txt
// is written from what every model shows. Nothing may be read or written outside a model's
// state, and a file never crashes the simulation.
//
// The input (see Script): a byte of options (bits 0..1 the slots' layout, kLayouts; bits 2..4
// the slot whose state files follow; bit 5 no field file at all), the field file (a piece),
// the slot's "sbus" and "eeprom" files (a piece each; empty: none), command lines for the bus
// modules (a piece, CR between lines), the time that passes (a word, ms) and a second field
// file (a piece; empty: the first stays).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_net.h"
#include "fuzz/q7_fuzz_root.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/ce_serial.h"
#include "host/pac_hardware.h"
#include "host/pac_sdk.h"
#include "platform/io/analog_boards.h"
#include "platform/io/counter_boards.h"
#include "sim/backplane.h"
#include "sim/board_model.h"
#include "sim/rmod_bus/rmod_bus_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::Script;

// The eight slots of each layout: every family of boards and modules, each in a slot of a
// layout.
const char* const kLayouts[4][PAC_MAX_SLOTS] = {
    {"6183", "6361", "6362", "6395", "6549", "6231", "6314", "6526"},
    {"94329", "94965", "94261", "94395", "94452T", "94362", "94362K", "94362A"},
    {"94415", "94326", "94293", "94539K", "94596", "94361", "94354", "94164N"},
    {"94Q62", "94395T", "94452M", "94362D5", "94235", "6143", "6592", "94216"},
};
constexpr int kBusPort = 3;  // a remote-module bus played inside the driver: "com3.<key>"
constexpr const char* kBusConfig =
    "baud = 9600\naddr1 = 94395T\naddr2 = 94361\naddr3 = 4326\naddr4 = 94164N\n";
// Commands every bus module is asked, whatever the input's: name, configuration, readings.
const char* const kCommands[] = {"$00M", "$002",  "#00",  "#000",  "#001",   "$00B",
                                 "$00F", "@00DI", "@00S", "$0060", "#00HTR0"};

struct Place {
  std::string root, folder;  // ROOT; its System_Disk/Trelvane
  RmodBusDevice bus;
  uint32_t now = 100000;
};

Place* g = nullptr;

void WriteFile(const std::string& path, const Bytes& bytes) {
  // A new file each time (written beside, then renamed), so that the field file's stamp
  // changes whatever the clock of the file system.
  const std::string temp = path + ".new";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()))
    std::abort();
  std::fclose(f);
  if (std::rename(temp.c_str(), path.c_str()) != 0) std::abort();
}

// What a bus module sends back is read, byte by byte.
struct Sink : SimBusReply {
  void send(const void* data, size_t n, uint32_t) override { Q7Fuzz_Touch(data, n); }
};

void Line(SimSlotModel* m, const std::string& text) {
  Sink reply;
  for (char c : text) m->bus_byte(uint8_t(c), g->now, &reply);
  m->bus_byte('\r', g->now, &reply);
}

void Setup() {
  g = new Place;
  g->root = q7fuzz::MakeRoot("q7-simfiles-fuzz");
  if (g->root.empty()) std::abort();
  g->folder = g->root + "/System_Disk/Trelvane";
  std::filesystem::create_directories(g->folder);
  host_set_tick(g->now);
  host_hold_tick(true);
  g->bus.configure(kBusConfig);
  ce_serial_attach_device(kBusPort, &g->bus);
  std::atexit([] { ce_serial_attach_device(kBusPort, nullptr); });
}

// The files of the last input gone: what the board state writer still holds is written
// first, so that it lands before, not after, the removal.
void Clean() {
  sim_board_state_flush();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(g->folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("slot", 0) == 0 || name.rfind("field_", 0) == 0)
      std::filesystem::remove(e.path(), ec);
  }
}

void Pass(uint32_t ms) {
  g->now += ms;
  host_set_tick(g->now);
  (void)_pac_inp(PAC_STATUS_PORT);  // every access looks at the field file
}

void ReadSlots() {
  for (int slot = 0; slot < PAC_MAX_SLOTS; ++slot)
    for (int reg = 0; reg < 32; ++reg)
      (void)_pac_inp(_pac_get_slot_offset(uint8_t(slot)) + 2 * reg);
}

// The driver's own board code on the boards of the slots: set-up from the EEPROM, counts,
// frequencies and calibration words.
void DriveBoards() {
  for (int slot = 0; slot < PAC_MAX_SLOTS; ++slot) {
    if (slot_cnt8_init(slot) == 0) {
      for (int c = 0; c < 8; ++c) {
        uint32_t v = 0;
        int decreased = 0;
        slot_cnt8_read_count(slot, c, &v, &decreased);
        slot_cnt8_read_freq(slot, c, &v);
      }
    }
    if (slot_cnt3_init(slot) == 0) {
      for (int c = 0; c < 3; ++c) {
        uint32_t v = 0;
        slot_cnt3_read(slot, c, &v);
      }
    }
    for (int a = 0; a < 10; ++a) {
      slot_ai_read_cal(slot, a);
      slot_ao_read_cal(slot, a);
    }
  }
}

void AskModules(const Bytes& lines) {
  std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
  for (int slot = 0; slot < PAC_MAX_SLOTS; ++slot) {
    SimSlotModel* m = sim_backplane::live(slot, g->now);
    if (!m || !m->is_bus_module()) continue;
    for (const char* c : kCommands) Line(m, c);
    std::string text(lines.begin(), lines.end());
    for (size_t at = 0; at <= text.size();) {
      size_t cr = text.find('\r', at);
      if (cr == std::string::npos) cr = text.size();
      Line(m, text.substr(at, cr - at));
      at = cr + 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g) Setup();
  Script s(data, size);
  const uint8_t options = s.byte();
  const int layout = options & 3, slot = (options >> 2) & 7;
  const Bytes field = s.piece(64 * 1024), sbus = s.piece(4096), eeprom = s.piece(4096);
  const Bytes lines = s.piece(2048);
  const uint32_t ms = s.word();
  const Bytes field2 = s.piece(64 * 1024);

  Clean();
  std::string settings = "slots = 8\n";
  for (int k = 0; k < PAC_MAX_SLOTS; ++k)
    settings += "slot" + std::to_string(k) + " = " + kLayouts[layout][k] + "\n";
  WriteFile(g->folder + "/controller.txt", Bytes(settings.begin(), settings.end()));
  const std::string state = g->folder + "/slot" + std::to_string(slot);
  if (!sbus.empty()) WriteFile(state + ".sbus", sbus);
  if (!eeprom.empty()) WriteFile(state + ".eeprom", eeprom);
  if (!(options & 0x20)) WriteFile(g->folder + "/field_in.txt", field);

  host_pac_load();  // the models into their slots, each from its state file
  Pass(1);
  ReadSlots();
  DriveBoards();
  AskModules(lines);
  // Time passes; the second text replaces the first while it does.
  for (uint32_t passed = 0; passed < ms % 5000; passed += 100) {
    if (passed == 500 && !field2.empty()) WriteFile(g->folder + "/field_in.txt", field2);
    Pass(100);
    ReadSlots();
  }
  AskModules({});
  sim_field_out_flush();
  host_pac_load_text("");  // empty slots until the next input
  Clean();
  return 0;
}
