// The applications, ROOT, services and runs of the warm-start targets (q7_fuzz_warm.h).
#include "fuzz/q7_fuzz_warm.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_database.h"
#include "fuzz/q7_fuzz_root.h"
#include "host/ce_files.h"
#include "shell/main/start_routes.h"
#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/modbus/mb_section.h"
#include "tools/q7_demo_app.h"

namespace {

// Supplies two application images and drives a database built from one of them through cycles,
// with Modbus requests served after each cycle. Q7FuzzWarm_Setup makes the root and installs the
// start routes, so it belongs before the first Q7FuzzWarm_Apps, which builds both images.
// Q7FuzzWarm_Run advances a tick owned by the caller, so time carries on from one run to the next.
// Q7FuzzWarm_Stop takes in what the last cycle left open and then stops the application.
constexpr uint16_t kUnit = 17;

// Variables come first, then the programs that use their names, then the Modbus section whose
// bindings use their indexes. Node 1 is the slave side that the requests of Q7FuzzWarm_Run are
// meant for; node 2 is a master side whose connection is refused, which exercises the error and
// retry paths.
std::vector<uint8_t> ModbusApp() {
  Q7ImageBuilder b;
  b.app("WARMFZ", 1).period_ms(10).room(4).raw(32).ext_heap(512);
  b.highest_step(3).highest_transition(3);
  b.var_dint("ONE", 1);
  b.var_dint("COUNT", 0);
  b.var_dint("ENDS", 0);
  Q7Var count = b["COUNT"];
  Q7Var hr = b.var_int("HR", 5);
  Q7Var masked = b.var_int("MASKED", 0);
  Q7Var sp = b.var_dint("SP", 0);
  Q7Var real = b.var_real("R", 1.5f);
  Q7Var scaled = b.var_real("SC", 0.0f);
  Q7Var lreal = b.var_lreal("LR", 2.5);
  Q7Var flag = b.var_bool("FLAG", true);
  Q7Var coil0 = b.var_bool("C0", false);
  // C1 to C7 have to follow C0 directly, because the coil bindings compute their variable as coil0
  // + i; item 3 is C3 only while nothing is declared in between.
  for (int i = 1; i < 8; ++i) b.var_bool("C" + std::to_string(i), false);
  Q7Var text = b.var_string("TXT", 16);
  Q7Var out = b.var_string("OUT", 8, "hello");
  b.var_time("T", 0);
  Q7Var status[6];
  const char* names[] = {"ERR", "RETRIES", "OKS", "ERRS", "BUSY", "LASTERR"};
  for (int i = 0; i < 6; ++i) status[i] = b.var_dint(names[i], 0);
  Q7Var trig = b.var_bool("TRIG", true);
  Q7Var shot = b.var_bool("SHOT", true);
  Q7Var reset = b.var_bool("RESET", false);
  Q7Var dev[5];
  const char* dev_names[] = {"DEVERR", "DEVDATE", "DEVN", "DEVERRS", "DEVRESET"};
  for (int i = 0; i < 5; ++i) dev[i] = b.var_udint(dev_names[i], 0);
  b.builtin("TON", "T1");
  b.builtin("R_TRIG", "EDGE");

  // The assemblers take the builder's names, so every variable a program mentions is declared
  // above this line.
  Q7Asm main(b.names());
  // COUNT goes up by one with each run of MAIN, which gives the bindings of requests 4 and 11 a
  // value that changes.
  main.code("ADD_DINT COUNT, COUNT, ONE\nTIMER_START T\nRET\n");
  Q7Asm first(b.names());
  first.code("MOVE_DINT SP, ONE\nRET\n");
  Q7Asm last(b.names());
  last.code("ADD_DINT ENDS, ENDS, ONE\nRET\n");
  uint16_t p_main = b.program("MAIN", main.finish());
  uint16_t p_first = b.program("INIT", first.finish());
  uint16_t p_last = b.program("LAST", last.finish());
  b.task("", {p_main});
  b.task("@@B", {p_first});
  b.task("@@E", {p_last});

  MbSection s;
  s.node(1, kUnit, kSlaveMap, "MAP");
  // Size is in bytes and has to match the quantity: 16 bits are 2 bytes, 8 bits are 1, and below,
  // 40 registers are 80 bytes and 6 registers are 12.
  s.request({.id = 1, .node = 1, .code = 1, .start = 0, .quantity = 16, .size = 2});
  s.request({.id = 2, .node = 1, .code = 2, .start = 0, .quantity = 8, .size = 1});
  // Items count from the start of the request, so item 2 here is register 102 and item 10 is
  // register 110.
  s.request({.id = 3, .node = 1, .code = 3, .start = 100, .quantity = 40, .size = 80});
  s.request({.id = 4, .node = 1, .code = 4, .start = 0, .quantity = 6, .size = 12});
  for (uint16_t i = 0; i < 8; ++i)
    s.binding({.request = 1, .item = i, .var_type = Q7BT_BOOL, .var_index = uint16_t(coil0 + i)});
  s.binding({.request = 2, .item = 0, .var_type = Q7BT_BOOL, .var_index = flag, .type = 1});
  s.binding({.request = 3, .item = 0, .var_type = Q7BT_INT, .var_index = hr});
  s.binding({.request = 3, .item = 1, .mask = 0x00F0, .var_type = Q7BT_INT, .var_index = masked});
  s.binding({.request = 3, .item = 2, .format = 2, .var_type = Q7BT_DINT, .var_index = sp});
  s.binding({.request = 3, .item = 4, .format = 0x8002, .var_type = Q7BT_REAL, .var_index = real});
  s.binding({.kind = 5, .request = 3, .item = 6, .var_type = Q7BT_REAL, .var_index = scaled,
             .gain = 2.0f, .offset = 1.0f});
  s.binding({.request = 3, .item = 7, .format = 2, .var_type = Q7BT_LREAL, .var_index = lreal});
  // TXT has 16 characters, two to a register, so it needs items 10 to 17; the next binding starts
  // clear of them at 20.
  s.binding({.request = 3, .item = 10, .format = 8, .var_type = Q7BT_STRING, .var_index = text,
             .type = 19});
  s.binding({.kind = 4, .request = 3, .item = 20, .format = 2, .var_type = Q7BT_DINT,
             .raw_offset = 4});
  s.binding({.kind = 6, .request = 3, .item = 22, .var_type = Q7BT_REAL, .raw_offset = 8,
             .gain = 0.5f});
  s.binding({.request = 4, .item = 0, .format = 2, .var_type = Q7BT_DINT, .var_index = count,
             .type = 1});
  // OUT has 8 characters and needs four registers, items 2 to 5, which ends exactly at the
  // quantity of 6.
  s.binding({.request = 4, .item = 2, .format = 4, .var_type = Q7BT_STRING, .var_index = out,
             .type = 20});
  // A master connection nobody answers (port 1 of the loopback refuses at once).
  s.node(2, 1, 0, "127.0.0.1");
  s.device(2, 5);
  s.request({.id = 10, .node = 2, .unit = 5, .mode = 1, .period = 50, .code = 3,
             .quantity = 4, .size = 8, .retry = 20});
  s.request({.id = 11, .node = 2, .unit = 5, .mode = 3, .code = 16, .quantity = 2, .size = 4});
  s.request({.id = 12, .node = 2, .unit = 5, .mode = 2, .code = 5, .size = 1});
  s.binding({.request = 10, .item = 0, .var_type = Q7BT_INT, .var_index = hr});
  s.binding({.request = 11, .item = 0, .format = 2, .var_type = Q7BT_DINT, .var_index = count,
             .type = 1});
  for (uint16_t i = 0; i < 6; ++i) {
    // Paired by position with the names of status: ERR gets type 2, LASTERR type 10. A change of
    // order in one list needs the same change in the other.
    static const uint16_t types[] = {2, 4, 6, 7, 9, 10};
    s.binding({.request = 10, .var_type = Q7BT_DINT, .var_index = status[i], .type = types[i]});
  }
  s.binding({.request = 12, .var_type = Q7BT_BOOL, .var_index = trig, .type = 3});
  s.binding({.request = 11, .var_type = Q7BT_BOOL, .var_index = shot, .type = 5});
  s.binding({.request = 10, .var_type = Q7BT_BOOL, .var_index = reset, .type = 8});
  for (uint16_t i = 0; i < 5; ++i) {
    // Paired in the same way with dev_names, from DEVERR with type 11 to DEVRESET with type 18.
    static const uint16_t types[] = {11, 12, 16, 17, 18};
    s.binding({.request = 10, .var_type = Q7BT_UDINT, .var_index = dev[i], .type = types[i]});
  }
  b.modbus(s.bytes());
  return b.build();
}

void WriteText(const std::string& path, const char* text) {
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(text, f);
    std::fclose(f);
  }
}

// Transaction, protocol 0, length, unit 0 (the default map answers it), PDU.
std::vector<uint8_t> Mbap(uint16_t tid, std::vector<uint8_t> pdu) {
  // The length counts the unit byte and the PDU, so a PDU of 5 bytes gives 6. Its high byte is
  // fixed at 0, which limits a PDU to 254 bytes.
  std::vector<uint8_t> f = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, uint8_t(pdu.size() + 1), 0};
  f.insert(f.end(), pdu.begin(), pdu.end());
  return f;
}

}  // namespace

const std::vector<Q7FuzzWarmApp>& Q7FuzzWarm_Apps() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid and later calls cost nothing.
  static const std::vector<Q7FuzzWarmApp> apps = [] {
    std::string error;
    return std::vector<Q7FuzzWarmApp>{{Q7DEMO_NAME, Q7Demo_BuildImage(&error)},
                                      {"WARMFZ", ModbusApp()}};
  }();
  return apps;
}

bool Q7FuzzWarm_Setup(const char* name) {
  const std::string root = q7fuzz::MakeRoot(name);
  if (root.empty()) return false;
  ::mkdir((root + "/System_Disk").c_str(), 0755);
  ::mkdir((root + "/System_Disk/Trelvane").c_str(), 0755);
  WriteText(root + "/System_Disk/Trelvane/controller.txt",
            "slots = 8\nslot0 = 6231\nslot1 = 6251\n");
  // What the driver's kernel start installs before any application is built.
  shell_install_routes(SHELL_ROUTE_AT_KERNEL_START);
  return true;
}

void Q7FuzzWarm_Run(Q7Database* db, int cycles, uint32_t* tick) {
  // The addresses are chosen against the map of ModbusApp: request 4 reads exactly registers 100
  // to 139, 10 writes the two registers of SP, and 11 writes "OK" with a closing zero to TXT.
  // Request 12 starts at 65535 and asks for two registers, one past the last address.
  static const std::vector<std::vector<uint8_t>> requests = {
      Mbap(1, {1, 0, 0, 0, 17}),          Mbap(2, {2, 0, 0, 0, 16}),
      Mbap(3, {3, 0, 0, 0, 2}),           Mbap(4, {3, 0, 100, 0, 40}),
      Mbap(5, {4, 0, 0, 0, 6}),           Mbap(6, {5, 0, 3, 0xFF, 0}),
      Mbap(7, {6, 0, 0, 0x12, 0x34}),     Mbap(8, {6, 0, 100, 0x56, 0x78}),
      Mbap(9, {15, 0, 0, 0, 9, 2, 0xA5, 1}),
      Mbap(10, {16, 0, 102, 0, 2, 4, 0, 1, 0, 2}),
      Mbap(11, {16, 0, 110, 0, 2, 4, 'O', 'K', 0, 0}),
      Mbap(12, {3, 0xFF, 0xFF, 0, 2}),    Mbap(13, {43, 14, 1, 0}),
  };
  // Q7VM_ServeMbRequest is given no length for this buffer. A Modbus TCP frame has at most 260
  // bytes, so 300 leaves room; each answer overwrites the one before.
  uint8_t answer[300];
  for (int i = 0; i < cycles; ++i) {
    *tick += 100;
    // The cycle comes before the requests, so what they write waits for the next cycle, and after
    // the last one for Q7FuzzWarm_Stop.
    Q7VM_Cycle(db, *tick, nullptr);
    for (const auto& r : requests)
      Q7VM_ServeMbRequest(db, r.data(), uint16_t(r.size()), answer, 1);
  }
}

// The order matters: open I/O is settled and the waiting Modbus writes are taken in before
// Q7VM_Stop, so that the writes of the last round are not left behind.
void Q7FuzzWarm_Stop(Q7Database* db, const Q7CodeImage* image) {
  Q7VM_SettleIo(db);
  Q7VM_TakeMbWrites(db, image);
  Q7VM_Stop(db, nullptr, image);
}
