// The slot serial bus's replies: the input puts simulated bus modules in the controller's
// slots and gives the application I/O records of the module types (matching the modules or
// not), and then runs I/O exchanges as the kernel does, while every answer a module gives is
// passed on whole, cut, damaged, delayed, split, doubled or dropped, or bytes of the input's
// own arrive. HART requests go to the HART input module's field devices and their answers are
// read back, whole or in pieces. Nothing may be read or written outside the bus's buffers, a
// module's data or the application's variables.
//
// The input (see Script): the start tick (dword); the slot count (1..3), each: its slot
// (0..7), the module's product (a piece; another text picks one by the sum of its bytes) and
// its field lines (a piece, "key=value" lines as field_in.txt gives them); the record count
// (1..6), each: its slot (a byte mod 9; 8: past the slots), the type's choice (a byte; past the
// list, a dword type code follows), its first channel (a byte: a BOOL or a 32-bit variable of
// the application's runs, as the type's channels are), the channel count (byte), the
// parameter count (byte, at most 12) and the parameters (dwords). Then steps, an
// operation byte and its own bytes:
//   0 an I/O exchange, a byte of ms before it (1..32)   1 the next answer mangled: how (byte),
//   value (byte)   2 bytes on the line: a piece   3 the same with a CR behind it   4 a
//   variable set: BOOL or 32-bit (byte), its index (byte), bits (dword)   5 a HART request:
//   slot, channel, preambles, delimiter, five address bytes, command, and a piece of data
//   6 the HART answer read, and the state: slot   7 a field line for a slot's module: slot,
//   piece   8 a quiet time: a word of ms, in exchanges 20 ms apart   9 a counter service:
//   slot, channel, start, stop, read or set (two dwords)
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/os/drv_cycle_flags.h"
#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_line.h"
#include "fuzz/q7_fuzz_net.h"
#include "host/ce_base.h"
#include "host/ce_serial.h"
#include "host/pac_sdk.h"
#include "platform/io/sbus/sbus.h"
#include "platform/io/sbus/sbus_counters.h"
#include "platform/io/sbus/sbus_engine.h"
#include "platform/io/sbus/sbus_hart.h"
#include "platform/io/slot_io.h"
#include "platform/pac_prim.h"
#include "shell/main/start_routes.h"
#include "sim/board_model.h"
#include "tests/builder/q7_image_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::Script;

constexpr int kBools = 96, kReals = 48;
constexpr int kExchanges = 1500;  // per input, so that an input stays short

// The simulated modules' products (sim/sbus_*.cpp).
const char* const kProducts[] = {
    "94329", "94965", "94261", "94524", "94325", "94634", "94526", "94914", "94216", "94143",
    "94345", "94592", "94314", "94152", "94395", "94452T", "94452F", "94395T", "94452M",
    "94452M2", "94362", "94362D5", "94415", "94362SF", "94235", "94362K", "94415K", "94326",
    "94293", "94362A", "94539K", "94539S", "94415N", "94596", "94361", "94354", "94164N",
    "94Q62"};

// The slot serial-bus modules' record types, main records and further parts.
const int32_t kTypes[] = {
    0x94329, 0x94965, 0x94261, 0x94524, 0x94325, 0x94634, 0x94526, 0x94914, 0x94216,
    0x94143, 0x94345D, 0x94345E, 0x94592D, 0x94592E, 0x94314D, 0x94314E, 0x94152D, 0x94152E,
    0x94395, 0x94452B, 0x94452A, 0x94452, 0x94395E, 0x94452F, 0x944521, 0x944522, 0x94395E1,
    0x94395E2, 0x94362, 0x94362D5, 0x94415, 0x94362F, 0x94235, 0x94362CD, 0x94362CE,
    0x94415CD, 0x943261, 0x943262, 0x94293, 0x94362A1, 0x94362A2, 0x94362A3, 0x94539CD,
    0x94539B, 0x94415B, 0x94C62, 0x943541, 0x943542, 0x943543, 0x943544, 0x94164B1,
    0x94164B5, 0x94164B2, 0x94164B3, 0x94164B4, 0x94164B6, 0x94596CD, 0x94596CE, 0x94596FE,
    0x94361CD, 0x94361FD, 0x94361FE};
constexpr unsigned kTypeCount = sizeof kTypes / sizeof kTypes[0];

const char* ProductOf(const Bytes& name) {
  unsigned sum = 0;
  for (uint8_t c : name) sum += c;
  for (const char* p : kProducts)
    if (std::strlen(p) == name.size() && std::equal(name.begin(), name.end(), p)) return p;
  return kProducts[sum % (sizeof kProducts / sizeof kProducts[0])];
}

struct App {
  Bytes bytes;
  Q7CodeImage image{};
  std::vector<uint64_t> block;
  Q7Database* db = nullptr;
  uint16_t b0 = 0, r0 = 0;
};

// Builds and cold-starts the application with the records, as the kernel starts it.
bool Start(App* a, const std::vector<Q7IoRecord>& records, uint16_t b0, uint16_t r0,
           Q7ImageBuilder b) {
  b.io_config(Q7Builder_IoChain(records));
  a->bytes = b.build();
  a->image = Q7CodeImage{a->bytes.data(), uint32_t(a->bytes.size())};
  a->b0 = b0;
  a->r0 = r0;
  Q7DbTable d[Q7TB_COUNT];
  if (Q7DB_ComputeLayout(&a->image, d) != 0) return false;
  a->block.assign((Q7DB_ComputeSize(d) + 7) / 8, 0);
  a->db = reinterpret_cast<Q7Database*>(a->block.data());
  std::memcpy(a->db->tables, d, sizeof d);
  Q7DB_LinkTables(a->db);
  return Q7VM_StartCold(&a->image, a->db, nullptr, 0, "fuzz") == 0;
}

class Run {
 public:
  Run(Script& s, q7fuzz::MangledLine* line) : s_(s), line_(line) {}

  bool Setup() {
    now_ = 1000 + s_.dword() % 0xFFF00000u;
    host_set_tick(now_);
    std::string controller = "slots = 8\n";
    const int slots = 1 + s_.pick(3);
    std::vector<std::pair<int, std::string>> fields;
    for (int i = 0; i < slots; ++i) {
      const int slot = s_.pick(8);
      const char* product = ProductOf(s_.piece(16));
      const Bytes f = s_.piece(1000);
      controller += "slot" + std::to_string(slot) + " = " + product + "\n";
      fields.emplace_back(slot, std::string(f.begin(), f.end()));
    }
    host_pac_load_text(controller.c_str());
    for (const auto& [slot, text] : fields) Fields(slot, text);

    Q7ImageBuilder b;
    b.app("SBUSFZ", 1).period_ms(10);
    uint16_t b0 = 0, r0 = 0;
    for (int i = 0; i < kBools; ++i) {
      const uint16_t v = b.var_bool("B" + std::to_string(i), false).index;
      if (i == 0) b0 = v;
    }
    for (int i = 0; i < kReals; ++i) {
      const uint16_t v = b.var_real("R" + std::to_string(i), 0.0f).index;
      if (i == 0) r0 = v;
    }
    b.program("MAIN", {68});  // OP_RET
    std::vector<Q7IoRecord> records;
    const int n = 1 + s_.pick(6);
    for (int i = 0; i < n; ++i) {
      Q7IoRecord r;
      r.device = s_.pick(9);
      const unsigned choice = s_.byte();
      r.type = choice < kTypeCount ? kTypes[choice] : int32_t(s_.dword());
      bool bools = true;
      sbus_record_channels(r.type, &bools);
      const uint8_t first = s_.byte();
      r.first = bools ? uint16_t(b0 + first % kBools) : uint16_t(r0 + first % kReals);
      r.count = s_.byte();
      const int params = s_.pick(13);
      for (int k = 0; k < params; ++k) r.params.push_back(int32_t(s_.dword()));
      records.push_back(r);
    }
    const bool ok = Start(&app_, records, b0, r0, b);
    started_ = app_.db != nullptr;
    if (!ok) return false;
    Exchange(true);
    return true;
  }

  void Steps() {
    for (int step = 0; step < 400 && s_.more() && exchanges_ < kExchanges; ++step) {
      const unsigned op = s_.pick(10);
      switch (op) {
        case 0: Cycle(1 + s_.pick(32)); break;
        case 1: {
          const auto how = q7fuzz::Mangle(s_.pick(unsigned(q7fuzz::Mangle::Count)));
          line_->mangle_next(how, s_.byte());
          break;
        }
        case 2:
        case 3: {
          Bytes b = s_.piece(700);
          if (op == 3) b.push_back('\r');
          line_->inject(b);
          break;
        }
        case 4: {
          const bool real = s_.byte() & 1;
          const uint8_t at = s_.byte();
          const uint32_t bits = s_.dword();
          if (real) {
            if (void* p = Q7DB_GetVarPtr32(app_.db, uint16_t(app_.r0 + at % kReals)))
              std::memcpy(p, &bits, 4);
          } else if (auto* p = static_cast<uint8_t*>(
                         Q7DB_GetVarPtr8(app_.db, uint16_t(app_.b0 + at % kBools)))) {
            *p = uint8_t(bits);
          }
          break;
        }
        case 5: {
          const int slot = s_.pick(8);
          const int channel = int(s_.byte() % 10);  // 8 and 9: refused
          HartRequest r{};
          r.preambles = s_.byte();
          r.delimiter = s_.byte();
          for (uint8_t& a : r.address) a = s_.byte();
          r.command = s_.byte();
          const Bytes data = s_.piece(HART_MAX_DATA);
          r.count = uint8_t(data.size());
          std::copy(data.begin(), data.end(), r.data);
          hart_send_request(sbus_get_module(slot), channel, &r);
          break;
        }
        case 6: {
          SbusModule* m = sbus_get_module(s_.pick(8));
          const uint8_t* frame = nullptr;
          if (hart_read_reply(m, &frame) == 1 && frame) {
            // The frame's head and as much data as its count says.
            Q7Fuzz_Touch(frame, HART_HEAD + size_t(frame[8]));
          }
          hart_read_state(m);
          break;
        }
        case 7: {
          const int slot = s_.pick(8);
          const Bytes f = s_.piece(200);
          Fields(slot, std::string(f.begin(), f.end()));
          break;
        }
        case 9: {
          // The counter functions' services: started, stopped (the module clears the
          // channel), read and set.
          SbusModule* m = sbus_get_module(s_.pick(8));
          const int channel = int(s_.byte() % 10);
          switch (s_.pick(4)) {
            case 0: sbus_cnt_start(m, channel); break;
            case 1: sbus_cnt_stop(m, channel); break;
            case 2: sbus_cnt_get(m, channel); sbus_cnt_is_running(m, channel); break;
            default: {
              const uint32_t low = s_.dword();
              sbus_cnt_set(m, channel, low, s_.dword());
            }
          }
          break;
        }
        default: {
          const uint32_t quiet = s_.word() % 20000u;
          for (uint32_t t = 0; t < quiet && exchanges_ < kExchanges; t += 20) Cycle(20);
          break;
        }
      }
    }
  }

  void End() {
    if (started_) {
      slot_io_close(nullptr, app_.db, nullptr);
      Q7DB_ReleaseImage(&app_.image);
    }
    host_pac_load_text("");
  }

 private:
  static void Fields(int slot, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      const size_t eq = line.find('=');
      if (eq != std::string::npos) sim_slot_field(slot, line.substr(0, eq), line.substr(eq + 1));
      at = end + 1;
    }
  }

  // One I/O exchange as the kernel makes it; the module hears a request the bus queued at
  // the tick of this exchange.
  void Exchange(bool first) {
    line_->pump(now_);
    const SbusBus* bus = sbus_bus();
    const bool was_awaiting = bus && bus->awaiting;
    drv_first_cycle = first ? 1 : 0;
    Q7VM_DoIoExchange(app_.db);
    drv_first_cycle = 0;
    bus = sbus_bus();
    if (bus && bus->awaiting && !was_awaiting && bus->sent > 0 && bus->sent < SBUS_BUFFER)
      line_->request(reinterpret_cast<const uint8_t*>(bus->request), uint32_t(bus->sent), now_);
  }

  void Cycle(uint32_t ms) {
    ++exchanges_;
    now_ += ms;
    host_set_tick(now_);
    Exchange(false);
  }

  Script& s_;
  q7fuzz::MangledLine* line_;
  App app_;
  bool started_ = false;
  uint32_t now_ = 0;
  int exchanges_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static q7fuzz::MangledLine* line = [] {
    // The I/O driver's area and its open, as the driver has them.
    shell_install_route("database services");
    host_hold_tick(true);
    slot_init_offsets();
    // The simulated controller's slot bus line, behind the input's hand on COM0.
    host_pac_load_text("slots = 8\n");
    auto* l = new q7fuzz::MangledLine(ce_serial_device_at(0));
    ce_serial_attach_device(0, l);
    host_pac_load_text("");
    return l;
  }();
  line->reset();
  Script s(data, size);
  Run run(s, line);
  if (run.Setup()) run.Steps();
  run.End();
  return 0;
}
