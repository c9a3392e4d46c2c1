// The remote-module engine in the test's own process: simulated module buses played as the
// serial devices of COM ports, poll tables set up from port records, the host tick held so
// that every reply window is exact, and the engine stepped call by call. Blocks are called
// by name with the variables of a database built from the test's declarations (FbTest).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/io/rmod/rmod.h"
#include "platform/io/rmod/rmod_entry.h"
#include "platform/io/rmod/rmod_tables.h"
#include "sim/rmod_bus/rmod_bus_device.h"
#include "tests/fblib/fb_fixture.h"

// The parameters of a remote-module port record (type code 5).
struct PortRecord {
  int32_t port = 1;
  int32_t baud = 9600;
  int32_t watchdog = 0;
  int32_t watchdog_ms = 3000;
  int32_t checksum = 0;
  int32_t gap_ms = 0;
};

// The variables of one block call: EN, PORT, ADDR, the output channels, OK, the inputs.
struct BlockVars {
  std::string name;
  uint16_t en = 0, port = 0, addr = 0, ok = 0;
  std::vector<uint16_t> outs, ins;
  std::vector<uint16_t> args() const;
  uint8_t inst[128];  // instance data, as large as any remote-module block's
};

class RmodRig : public FbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A bus on `port` from its configuration text; the device serves the port from now on.
  RmodBusDevice& Bus(int port, const std::string& config);
  // The port record put through the first-cycle configuration: 1 when it got a table.
  int Table(const PortRecord& r);
  // Runs `f` as the first cycle of the run (the blocks register), or as a relink cycle.
  void FirstCycle(const std::function<void()>& f);
  void RelinkCycle(const std::function<void()>& f);

  // One engine call `ms` after the last one; returns once every bus heard what was sent.
  void Step(uint32_t ms = 3);
  // Steps (3 ms each) until `done` holds or `ms` of held time passed; true when it held.
  bool StepUntil(const std::function<bool()>& done, uint32_t ms);
  // The requests the bus on `port` heard since the last call (without carriage returns).
  std::vector<std::string> Heard(int port);
  // A control key ("addr1.di", "addr2.fault", ...) of the bus on `port`.
  void Key(int port, const std::string& key, const std::string& value);
  std::string State(int port);

  // Declares the variables of a block (before Build()).
  BlockVars Declare(const std::string& block, int outputs, int inputs);
  // The same by type, one letter per variable ('B' BOOL, 'D' DINT, 'R' REAL): `sent` the
  // block's inputs after ADDR, `read` its outputs after OK.
  BlockVars DeclareTyped(const std::string& block, const std::string& sent,
                         const std::string& read);
  // Runs the block once (command 0) with its instance data.
  void Run(BlockVars& v);
  // Instance init of the blocks, then their first cycle (they register).
  void Start(std::vector<BlockVars*> blocks);
  // Cycles (the blocks, then an engine step of `ms`) until `done` or `limit` ms of held time.
  bool Cycles(std::vector<BlockVars*> blocks, const std::function<bool()>& done, uint32_t limit,
              uint32_t ms = 3);
  // Instance init (command 6), as a cold start sends it.
  void Init(BlockVars& v);

  // An entry registered directly, for the engine's own tests: a template, the kind and
  // flags; the index goes into `index` (255 when refused).
  RmodEntry Register(int port, int address, int32_t kind, uint8_t flags,
                     const RmodTemplate& tpl, uint16_t reserved, uint8_t* index,
                     const void* owner);

  PollTable* TableOf(int port) { return rmod_table_of_port(port); }
  uint32_t now_ = 0;
  std::map<int, std::unique_ptr<RmodBusDevice>> buses_;
};

// A request among those heard; one to the module at the address (two hexadecimal digits).
bool Has(const std::vector<std::string>& heard, const std::string& request);
bool HasAddress(const std::vector<std::string>& heard, const std::string& address);

// A module that answers from a table, "first character + body" to reply text ("" = no
// answer): the test's stand-in for modules of families the bus does not model. Requests it
// has no line for get the common answers of every module.
class ScriptModule : public RmodModule {
 public:
  std::map<std::string, std::string> replies;

 protected:
  bool command(char first, const std::string& body, std::string* reply) override {
    auto it = replies.find(std::string(1, first) + body);
    if (it == replies.end()) return false;
    *reply = it->second;
    return true;
  }
};
// Puts a script module on the bus of `device` at `address`; the module stays the bus's.
ScriptModule* AttachScript(RmodBusDevice& device, int address);
