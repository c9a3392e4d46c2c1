// The remote-module engine's replies: the input sets up one or two module ports, puts the
// remote-module blocks it picks (digital, analog, counter and frequency, the satellite
// receiver, the data logger) on them and the matching modules on the simulated module bus,
// and then runs cycles as the driver does (the blocks, then the engine), while each answer
// the bus gives is passed on whole, cut, damaged, delayed, split, doubled or dropped, or bytes
// of the input's own arrive. The engine reads the modules' configuration, supervises their
// status and watchdogs and sends the host-alive broadcast on its own as time passes. Nothing
// may be read or written outside the tables, the templates, the reply buffers or a block's
// instance data.
//
// The input (see Script): flags (bit 0 checksums, bit 1 module watchdogs, bit 2 a second
// port COM2), the baud-rate choice, the watchdog time (word), the gap (byte), the start tick
// (dword), the block count (1..4), then per block: the block's name (a piece; another text
// picks a block by the sum of its bytes), its module address, its port (bit 0: COM2) and a
// piece: the module's keys on the bus ("range=8 ai0=5", "di=0x5A", ...). Then steps, an
// operation byte and its own bytes:
//   0 a cycle, a byte of ms (1..64)   1 the next answer mangled: how (byte), value (byte)
//   2 bytes on the line: port byte, piece   3 the same, framed: a checksum when on and a
//   carriage return behind the piece   4 EN of a block toggled   5 a block's argument after
//   EN (its position byte, a dword of bits; PORT mod 40, ADDR mod 260)   6 a relink cycle (a hot restart or on-line change)
//   7 a quiet time: a word of ms, in cycles of 50 ms   8 a counter function on a block's
//   module: the block, the module's choice (past the list a dword), the channel, what
//   (read, start, stop, preset) and the preset (two dwords)
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/fblib_table.h"
#include "core/os/drv_cycle_flags.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "fblib/fb_args.h"
#include "fblib/rmod_counter.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_line.h"
#include "fuzz/q7_fuzz_net.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/ce_serial.h"
#include "platform/io/io_records.h"
#include "platform/io/rmod/rmod.h"
#include "platform/io/rmod/rmod_tables.h"
#include "shell/main/start_routes.h"
#include "sim/rmod_bus/rmod_bus_device.h"
#include "tests/builder/q7_image_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::Script;

constexpr int kBlocks = 4;
constexpr int kArgs = 40;  // argument words of a block: more than any remote-module block has
constexpr int32_t kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// The remote-module blocks of the maker's table and the product each drives on the bus.
struct Family {
  std::string name;
  Q7FbHandler handler;
  std::string product;
};

const std::vector<Family>& Families() {
  static const std::vector<Family> list = [] {
    std::vector<Family> v;
    for (int i = 0; i < fblib_count(); ++i) {
      std::string name = fblib_get_name(i);
      std::string product;
      if (name.rfind("D_", 0) == 0) product = name.substr(2);
      else if (name.rfind("EV_", 0) == 0) product = name.substr(3);
      else continue;
      // One module under several blocks: the counter modules' frequency and count blocks.
      for (const char* suffix : {"_FREQ", "_CNT8", "_CNT4", "_CNT"}) {
        const size_t at = product.rfind(suffix);
        if (at != std::string::npos && at + std::strlen(suffix) == product.size()) {
          product.resize(at);
          break;
        }
      }
      v.push_back({name, fblib_get_handler(i), product});
    }
    return v;
  }();
  return list;
}

// Variables 1..kBlocks*kArgs in the 8-bit and in the 32-bit group, index for index, so that
// any argument word reads as a BOOL, a DINT or a REAL.
Bytes Image() {
  Q7ImageBuilder b;
  b.app("RMFZ", 1);
  for (int i = 0; i < kBlocks * kArgs; ++i) {
    const uint16_t x = b.var_bool("B" + std::to_string(i)).index;
    const uint16_t d = b.var_dint("D" + std::to_string(i)).index;
    if (x != i + 1 || d != i + 1) abort();
  }
  b.program("MAIN", {68});  // OP_RET
  return b.build();
}

struct Block {
  const Family* family = nullptr;
  std::vector<uint8_t> instance;
  uint16_t args[kArgs];
  int first = 0;  // the block's first variable
  int port = 1;
};

struct Port {
  int number = 0;
  std::unique_ptr<RmodBusDevice> bus;
  std::unique_ptr<q7fuzz::MangledLine> line;
  uint32_t sent = 0;  // the engine's byte count when the bus last heard a request
};

// The block of that name; another text picks one by the sum of its bytes.
const Family* FamilyOf(const Bytes& name) {
  const auto& families = Families();
  unsigned sum = 0;
  for (uint8_t c : name) sum += c;
  for (const Family& f : families)
    if (f.name.size() == name.size() && std::equal(name.begin(), name.end(), f.name.begin()))
      return &f;
  return &families[sum % families.size()];
}

int TableRecord(int port, int32_t baud, bool watchdog, int32_t watchdog_ms, bool checksum,
                int32_t gap_ms) {
  const int32_t params[6] = {port, baud, watchdog ? 1 : 0, watchdog_ms, checksum ? 1 : 0, gap_ms};
  IoDeviceRecord r{};
  r.kind = IO_KIND_DEVICE;
  r.type = 5;
  r.size = uint16_t(IO_RECORD_HEAD + sizeof params);
  r.params = reinterpret_cast<const uint8_t*>(params);
  r.param_count = 6;
  return rmod_configure_port(r);
}

class Run {
 public:
  Run(Q7Database* db, Script& s) : db_(db), s_(s) {}

  void Setup() {
    const uint8_t flags = s_.byte();
    checksum_ = flags & 1;
    const bool watchdog = flags & 2;
    const int ports = flags & 4 ? 2 : 1;
    baud_ = kBauds[s_.pick(8)];
    const int32_t watchdog_ms = s_.word();
    const int32_t gap_ms = s_.byte() % 20;
    // Far from tick 0, where the engine last ran when the previous input ended.
    now_ = 100 + s_.dword() % 0xFFF00000u;
    host_set_tick(now_);

    // Every input on tables as a fresh process has them (the ports were closed at the end of
    // the last one).
    std::memset(g_rmod_tables, 0, sizeof g_rmod_tables);
    rmod_reset_tables();
    std::string config[2];
    for (int p = 0; p < ports; ++p) {
      Port& port = ports_[p];
      port.number = p + 1;
      TableRecord(port.number, baud_, watchdog, watchdog_ms, checksum_, gap_ms);
      config[p] = "baud = " + std::to_string(baud_) + "\nchecksum = " + (checksum_ ? "1" : "0") +
                  "\n";
    }
    const int blocks = 1 + s_.pick(kBlocks);
    for (int j = 0; j < blocks; ++j) {
      Block& b = blocks_[j];
      b.family = FamilyOf(s_.piece(24));
      const uint8_t address = s_.byte();
      b.port = 1 + (s_.byte() & 1) % ports;
      const Bytes options = s_.piece(96);
      std::string text(options.begin(), options.end());
      for (char& c : text)
        if (c == '\n' || c == '\r' || c == 0) c = ' ';
      if (address) {
        config[b.port - 1] += "addr" + std::to_string(address) + " = " + b.family->product +
                              " " + text + "\n";
      }
      b.first = 1 + j * kArgs;
      for (int i = 0; i < kArgs; ++i) b.args[i] = uint16_t(b.first + i);
      fb::set_bool(db_, b.first, true);             // EN
      fb::set_dint(db_, b.first + 1, b.port);       // PORT
      fb::set_dint(db_, b.first + 2, address);      // ADDR
      for (int i = 3; i < kArgs; ++i) {
        fb::set_bool(db_, b.first + i, false);
        fb::set_dint(db_, b.first + i, 0);
      }
      uint32_t size =
          b.family->handler(Q7FB_INSTANCE_SIZE, db_, nullptr, nullptr, nullptr, nullptr);
      if (size == 0 || size > 4096) size = 128;
      b.instance.assign(size, 0xA5);
      b.family->handler(Q7FB_INSTANCE_INIT, db_, nullptr, b.instance.data(), b.args, nullptr);
      ++blocks_used_;
    }
    for (int p = 0; p < ports; ++p) {
      Port& port = ports_[p];
      port.bus = std::make_unique<RmodBusDevice>();
      port.bus->configure(config[p]);  // a line the bus does not take is left out
      port.line = std::make_unique<q7fuzz::MangledLine>(port.bus.get());
      ce_serial_attach_device(port.number, port.line.get());
      ++ports_used_;
    }
    // The first cycle: the blocks register, the engine opens the ports.
    drv_first_cycle = 1;
    rmod_poll_ports();
    RunBlocks();
    drv_first_cycle = 0;
  }

  void Steps() {
    for (int step = 0; step < 400 && s_.more() && BytesSent() < 1500; ++step) {
      const unsigned op = s_.pick(9);
      switch (op) {
        case 0: Cycle(1 + s_.pick(64)); break;
        case 1: {
          Port* p = PortOf(s_.byte());
          const auto how = q7fuzz::Mangle(s_.pick(unsigned(q7fuzz::Mangle::Count)));
          const uint8_t value = s_.byte();
          if (p) p->line->mangle_next(how, value);
          break;
        }
        case 2:
        case 3: Line(op == 3); break;
        case 4: {
          Block* b = BlockOf(s_.byte());
          if (b) fb::set_bool(db_, b->first, !fb::get_bool(db_, b->first));
          break;
        }
        case 5: {
          Block* b = BlockOf(s_.byte());
          const int at = 1 + s_.pick(kArgs - 1);
          uint32_t bits = s_.dword();
          // PORT and ADDR mostly name a table and a module: the block registers anew.
          if (at == 1) bits %= 40;
          if (at == 2) bits %= 260;
          if (b) {
            fb::set_dint(db_, b->first + at, int32_t(bits));
            fb::set_bool(db_, b->first + at, bits & 1);
          }
          break;
        }
        case 6:
          rmod_relink();
          drv_relink_cycle = 1;
          Cycle(3);
          drv_relink_cycle = 0;
          break;
        case 8: {
          // The counter functions on a block's module: its count read, counting started or
          // stopped, the count preset.
          Block* b = BlockOf(s_.byte());
          static const int32_t kModules[] = {94596, 4215, 4229, 94361};
          const unsigned which = s_.pick(5);
          const int32_t module = which < 4 ? kModules[which] : int32_t(s_.dword());
          const int32_t channel = s_.byte() % 10;
          const unsigned action = s_.pick(4);
          const uint64_t preset = uint64_t(s_.dword()) << 32 | s_.dword();
          if (!b) break;
          const int32_t port = fb::get_dint(db_, b->first + 1);
          const int32_t address = fb::get_dint(db_, b->first + 2);
          uint64_t value = 0;
          bool counting = false;
          switch (action) {
            case 0: rmod_cnt_value(port, address, module, channel, &value, &counting); break;
            case 1: rmod_cnt_start(port, address, module, channel); break;
            case 2: rmod_cnt_stop(port, address, module, channel); break;
            default: rmod_cnt_preset(port, address, module, channel, preset);
          }
          break;
        }
        default: {
          const uint32_t quiet = s_.word() % 30000u;
          for (uint32_t t = 0; t < quiet && BytesSent() < 1500; t += 50) Cycle(50);
          break;
        }
      }
    }
  }

  void Line(bool framed) {
    Port* p = PortOf(s_.byte());
    Bytes b = s_.piece(160);
    if (framed) {
      if (checksum_) {
        uint8_t sum = 0;
        for (uint8_t c : b) sum = uint8_t(sum + c);
        const char* hex = "0123456789ABCDEF";
        b.push_back(uint8_t(hex[sum >> 4]));
        b.push_back(uint8_t(hex[sum & 15]));
      }
      b.push_back(13);
    }
    if (p) p->line->inject(b);
  }

  void End() {
    // The engine's last run at tick 0, so that the next input's first cycle runs wherever
    // its tick starts.
    now_ = 0;
    host_set_tick(now_);
    rmod_poll_ports();
    rmod_close_tables();
    for (Port& p : ports_)
      if (p.number) ce_serial_attach_device(p.number, nullptr);
  }

  Script& script() { return s_; }

 private:
  Port* PortOf(uint8_t v) { return ports_used_ ? &ports_[v % ports_used_] : nullptr; }
  Block* BlockOf(uint8_t v) { return blocks_used_ ? &blocks_[v % blocks_used_] : nullptr; }

  uint32_t BytesSent() {
    uint32_t total = 0;
    for (Port& p : ports_) {
      uint32_t sent = 0;
      if (p.number && rmod_port_counters(p.number, &sent, nullptr)) total += sent;
    }
    return total;
  }

  void RunBlocks() {
    for (int j = 0; j < blocks_used_; ++j) {
      Block& b = blocks_[j];
      b.family->handler(Q7FB_RUN, db_, nullptr, b.instance.data(), b.args, nullptr);
    }
  }

  // One cycle as the driver runs it: the blocks, then the engine `ms` later; the bus hears
  // what the engine sent, and its answers reach the line.
  void Cycle(uint32_t ms) {
    RunBlocks();
    now_ += ms;
    host_set_tick(now_);
    for (Port& p : ports_)
      if (p.line) p.line->pump(now_);
    rmod_poll_ports();
    for (Port& p : ports_) {
      if (!p.line) continue;
      const int index = rmod_table_index(p.number);
      if (index < 0) continue;
      const RmodWork& w = g_rmod_work[index];
      if (w.bytes_sent != p.sent) {
        p.sent = w.bytes_sent;
        p.line->request(w.request, w.request_len, now_);
      }
    }
  }

  Q7Database* db_;
  Script& s_;
  bool checksum_ = false;
  int32_t baud_ = 9600;
  uint32_t now_ = 0;
  Port ports_[2];
  Block blocks_[kBlocks];
  int ports_used_ = 0, blocks_used_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Q7FuzzDb* fdb = [] {
    char root[] = "/tmp/q7_rmod_fuzz.XXXXXX";
    if (mkdtemp(root)) host_set_root(root);
    shell_install_route("database services");
    host_hold_tick(true);
    static const Bytes image = Image();
    static Q7CodeImage im{image.data(), uint32_t(image.size())};
    auto* out = new Q7FuzzDb;
    if (!Q7Fuzz_Build(&im, out) || out->rc != 0) abort();
    return out;
  }();
  Script s(data, size);
  Run run(fdb->db, s);
  run.Setup();
  run.Steps();
  run.End();
  return 0;
}
