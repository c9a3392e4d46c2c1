/*
 * Drives function blocks and the port engine against simulated serial buses on a clock that moves
 * only when told. A test declares a block's variables, attaches a bus, configures the port through
 * a record and starts the blocks. From then on block calls alternate with steps that advance the
 * held tick, run the engine and wait for the bus to hear what was sent. The tick, the cycle flags
 * and the port tables are global, so set-up and tear-down reset them around each test.
 */
#include "tests/rmod/rmod_rig.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/os/drv_cycle_flags.h"
#include "host/ce_base.h"
#include "host/ce_serial.h"
#include "platform/io/io_records.h"
#include "tests/support/wait_until.h"

// The order is the block's parameter order: en, port, addr, the values sent, ok, the values read.
// Two sent and one read give seven indices.
std::vector<uint16_t> BlockVars::args() const {
  std::vector<uint16_t> a{en, port, addr};
  a.insert(a.end(), outs.begin(), outs.end());
  a.push_back(ok);
  a.insert(a.end(), ins.begin(), ins.end());
  return a;
}

void RmodRig::SetUp() {
  FbTest::SetUp();
  // Every test on a tick of its own: the engine runs at most every 3 ms, and remembers its
  // last run across tests.
  static uint32_t base = 0x10000000;
  // The first test starts at 0x11000000 and each later one 16,777,216 ms further on, about 4.6
  // hours.
  base += 0x01000000;
  now_ = base;
  host_set_tick(now_);
  host_hold_tick(true);
  drv_first_cycle = 0;
  drv_relink_cycle = 0;
  rmod_reset_tables();
}

// The order matters: ports close first, then the devices are detached, and only then does clearing
// buses_ destroy them, since the serial layer was given raw pointers.
void RmodRig::TearDown() {
  rmod_close_tables();
  for (auto& [port, bus] : buses_) ce_serial_attach_device(port, nullptr);
  buses_.clear();
  drv_relink_cycle = 0;
  host_hold_tick(false);
  FbTest::TearDown();
}

// buses_ owns the device; moving the unique_ptr leaves the object in place, so the returned
// reference holds until the port gets another bus or the test ends.
RmodBusDevice& RmodRig::Bus(int port, const std::string& config) {
  auto device = std::make_unique<RmodBusDevice>();
  std::string errors;
  EXPECT_TRUE(device->configure(config, &errors)) << errors;
  RmodBusDevice& d = *device;
  ce_serial_attach_device(port, &d);
  buses_[port] = std::move(device);
  return d;
}

int RmodRig::Table(const PortRecord& p) {
  const int32_t params[6] = {p.port, p.baud, p.watchdog, p.watchdog_ms, p.checksum, p.gap_ms};
  IoDeviceRecord r{};
  r.kind = IO_KIND_DEVICE;
  r.type = 5;
  r.size = uint16_t(IO_RECORD_HEAD + sizeof params);
  r.params = reinterpret_cast<const uint8_t*>(params);
  r.param_count = 6;
  return rmod_configure_port(r);
}

void RmodRig::FirstCycle(const std::function<void()>& f) {
  drv_first_cycle = 1;
  rmod_poll_ports();  // does nothing on the first cycle
  f();
  drv_first_cycle = 0;
}

// The engine steps with the flag already set, before f runs its blocks.
void RmodRig::RelinkCycle(const std::function<void()>& f) {
  drv_relink_cycle = 1;
  Step();
  f();
  drv_relink_cycle = 0;
}

void RmodRig::Step(uint32_t ms) {
  now_ += ms;
  host_set_tick(now_);
  rmod_poll_ports();
  // The transmit thread writes what the engine queued in its own time; the held tick makes
  // that time invisible to the bus.
  for (auto& [port, bus] : buses_) {
    // Both counts are running totals, so the wait ends once the bus has caught up; it runs on real
    // time because the tick stands still.
    uint32_t sent = 0;
    if (!rmod_port_counters(port, &sent, nullptr)) continue;
    RmodBusDevice* b = bus.get();
    EXPECT_TRUE(testwait::until([&] { return b->bytes_heard() >= sent; },
                                std::chrono::seconds(20)))
        << "COM" << port << " heard " << b->bytes_heard() << " of " << sent;
  }
}

bool RmodRig::StepUntil(const std::function<bool()>& done, uint32_t ms) {
  // With ms = 10 this steps at 0, 3, 6 and 9; the final done() judges the fourth step.
  for (uint32_t spent = 0; spent <= ms; spent += 3) {
    if (done()) return true;
    Step();
  }
  return done();
}

// Reading empties the list, so a call returns only the requests since the previous one.
std::vector<std::string> RmodRig::Heard(int port) {
  return buses_.at(port)->with_bus([](RmodBus& b) {
    std::vector<std::string> v(b.heard.begin(), b.heard.end());
    b.heard.clear();
    return v;
  });
}

void RmodRig::Key(int port, const std::string& key, const std::string& value) {
  std::string why;
  bool ok = buses_.at(port)->with_bus([&](RmodBus& b) { return b.control_key(key, value, &why); });
  EXPECT_TRUE(ok) << key << ": " << why;
}

std::string RmodRig::State(int port) {
  return buses_.at(port)->with_bus([](RmodBus& b) { return b.state_text(); });
}

BlockVars RmodRig::Declare(const std::string& block, int outputs, int inputs) {
  return DeclareTyped(block, std::string(size_t(outputs), 'B'), std::string(size_t(inputs), 'B'));
}

BlockVars RmodRig::DeclareTyped(const std::string& block, const std::string& sent,
                                const std::string& read) {
  // The counter outlives the test, so names such as b1_o0 and b2_o0 never collide.
  static int n = 0;
  const std::string p = "b" + std::to_string(++n) + "_";
  auto var = [&](char type, const std::string& name) {
    return type == 'D' ? b_.var_dint(name).index
           : type == 'R' ? b_.var_real(name).index
                         : b_.var_bool(name).index;
  };
  BlockVars v;
  v.name = block;
  v.en = b_.var_bool(p + "en", true).index;
  v.port = b_.var_dint(p + "port", 1).index;
  v.addr = b_.var_dint(p + "addr", 1).index;
  for (size_t i = 0; i < sent.size(); ++i) v.outs.push_back(var(sent[i], p + "o" + std::to_string(i)));
  v.ok = b_.var_bool(p + "ok").index;
  for (size_t i = 0; i < read.size(); ++i) v.ins.push_back(var(read[i], p + "i" + std::to_string(i)));
  std::memset(v.inst, 0, sizeof v.inst);
  return v;
}

void RmodRig::Run(BlockVars& v) { Call(v.name, v.args(), v.inst); }

// Every block is initialised before the first one runs, and that first run sees drv_first_cycle
// set.
void RmodRig::Start(std::vector<BlockVars*> blocks) {
  for (BlockVars* b : blocks) Init(*b);
  FirstCycle([&] {
    for (BlockVars* b : blocks) Run(*b);
  });
}

// done() is asked once per pass, after the blocks and before the tick moves, so it may count
// passes. Limit 1000 with ms 50 gives at most 21 passes; ms must not be 0, or spent never grows.
bool RmodRig::Cycles(std::vector<BlockVars*> blocks, const std::function<bool()>& done,
                     uint32_t limit, uint32_t ms) {
  for (uint32_t spent = 0; spent <= limit; spent += ms) {
    for (BlockVars* b : blocks) Run(*b);
    if (done()) return true;
    Step(ms);
  }
  return false;
}

bool Has(const std::vector<std::string>& heard, const std::string& request) {
  return std::find(heard.begin(), heard.end(), request) != heard.end();
}

// The address is the second and third characters: "#014" gives "01". An empty request would make
// substr throw.
bool HasAddress(const std::vector<std::string>& heard, const std::string& address) {
  return std::any_of(heard.begin(), heard.end(),
                     [&](const std::string& r) { return r.substr(1, 2) == address; });
}

void RmodRig::Init(BlockVars& v) { Call(v.name, v.args(), v.inst, Q7FB_INSTANCE_INIT); }

RmodEntry RmodRig::Register(int port, int address, int32_t kind, uint8_t flags,
                            const RmodTemplate& tpl, uint16_t reserved, uint8_t* index,
                            const void* owner) {
  return rmod_entry_for(index, owner, port, address, RmodEntryLayout{kind, flags, reserved, &tpl});
}

ScriptModule* AttachScript(RmodBusDevice& device, int address) {
  auto m = std::make_unique<ScriptModule>();
  // Taken before the move empties m; the bus then owns the module, and the caller only borrows it
  // to change replies.
  ScriptModule* p = m.get();
  bool ok = device.with_bus([&](RmodBus& b) {
    return b.attach(address, "script", std::move(m), device.ns_of(GetTickCount()));
  });
  EXPECT_TRUE(ok);
  return p;
}
