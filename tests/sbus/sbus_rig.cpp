/*
 * Runs an application against simulated bus modules inside the test process, on a held host tick
 * that the rig moves through advance(). The constructor loads the simulated controller and
 * declares the variables; start() adds the module records and builds the application, and cycle()
 * does one I/O exchange on its database. The variable helpers read and write that database
 * directly, so they need a started application.
 */
#include "shell/main/start_routes.h"
#include "tests/sbus/sbus_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "core/os/drv_cycle_flags.h"
#include "core/q7_vm_cycle.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "platform/io/sbus/sbus.h"
#include "platform/io/sbus/sbus_engine.h"
#include "platform/io/slot_io.h"
#include "platform/pac_prim.h"
#include "sim/board_model.h"
#include "sim/sbus_line.h"
#include "tests/support/wait_until.h"

SbusRig::SbusRig(const std::string& controller) {
  // The I/O driver's area and its open, as the driver has them.
  shell_install_route("database services");
  host_set_tick(tick_);
  host_hold_tick(true);
  slot_init_offsets();
  EXPECT_EQ(host_pac_load_text(("slots = 8\n" + controller).c_str()), 0) << controller;
  builder_.app("SBUSAPP", 1).period_ms(10);
  for (int i = 0; i < kBools; ++i) {
    Q7Var v = builder_.var_bool("B" + std::to_string(i), false);
    // Only the first index is kept: b_index(i) adds i to it, which relies on the run having
    // consecutive indexes.
    if (i == 0) b0_ = v.index;
  }
  for (int i = 0; i < kReals; ++i) {
    Q7Var v = builder_.var_real("R" + std::to_string(i), 0.0f);
    if (i == 0) r0_ = v.index;
  }
  AddProgram(builder_, "MAIN", "RET");
}

SbusRig::~SbusRig() {
  stop();
  host_pac_load_text("");
  host_hold_tick(false);
  host_set_tick(1000);
}

void SbusRig::start(const std::vector<Q7IoRecord>& records) {
  stop();
  builder_.io_config(Q7Builder_IoChain(records));
  app_ = std::make_unique<BuiltApp>(builder_.build());
  ASSERT_EQ(app_->rc(), 0);
}

void SbusRig::stop() {
  if (!app_) return;
  // The close takes the database, so it must come before app_ is released.
  slot_io_close(nullptr, app_->db(), nullptr);
  app_.reset();
}

void SbusRig::cycle(bool first) {
  ASSERT_TRUE(app_);
  const SbusBus* bus = sbus_bus();
  // When a request from an earlier cycle still awaits its reply, this cycle returns without
  // waiting for the line.
  const bool was_awaiting = bus && bus->awaiting;
  const uint64_t heard = sim_sbus_line_heard();  // every earlier request has been carried
  drv_first_cycle = first ? 1 : 0;
  Q7VM_DoIoExchange(app_->db());
  drv_first_cycle = 0;
  bus = sbus_bus();
  if (!bus || !bus->awaiting || was_awaiting) return;
  // A request went out: the line carries it on the transmit thread's next pass.
  const uint64_t want = heard + uint64_t(bus->sent);
  ASSERT_TRUE(testwait::until([&] { return sim_sbus_line_heard() >= want; },
                              std::chrono::seconds(20)))
      << "the line did not carry the request " << bus->request;
}

void SbusRig::run(uint32_t ms, uint32_t step_ms) {
  // A part step counts as a whole one: run(5, 2) makes three cycles and moves the tick 6 ms. The
  // step must not be 0.
  for (uint32_t t = 0; t < ms; t += step_ms) {
    advance(step_ms);
    cycle();
  }
}

void SbusRig::advance(uint32_t ms) {
  tick_ += ms;
  host_set_tick(tick_);
}

uint8_t& SbusRig::b(int i) {
  return *static_cast<uint8_t*>(Q7DB_GetVarPtr8(app_->db(), b_index(i)));
}

float SbusRig::r(int i) {
  float v;
  std::memcpy(&v, Q7DB_GetVarPtr32(app_->db(), r_index(i)), 4);
  return v;
}

void SbusRig::set_r(int i, float v) { std::memcpy(Q7DB_GetVarPtr32(app_->db(), r_index(i)), &v, 4); }

void SbusRig::lock_b(int i) { *Q7DB_GetElement(app_->db(), Q7TB_LOCKS, b_index(i)) |= 0x01; }

void SbusRig::lock_r(int i) { *Q7DB_GetElement(app_->db(), Q7TB_LOCKS, r_index(i)) |= 0x04; }

uint32_t SbusRig::bits(int first, int n) {
  uint32_t v = 0;
  // With b(4) and b(6) set and b(5) clear, bits(4, 3) gives 1 + 4 = 5. The 32-bit result limits n
  // to 32.
  for (int k = 0; k < n; ++k)
    if (b(first + k)) v |= 1u << k;
  return v;
}

void SbusRig::set_bits(int first, int n, uint32_t v) {
  for (int k = 0; k < n; ++k) b(first + k) = (v >> k) & 1;
}

// Popping empties the queue, so a second call returns only errors queued since.
std::vector<uint16_t> SbusRig::errors() {
  std::vector<uint16_t> codes;
  uint16_t code;
  while (Q7DB_PopError(app_->db(), &code, nullptr, nullptr)) codes.push_back(code);
  return codes;
}

SbusModule* SbusRig::module(int slot) { return sbus_get_module(slot); }

void SbusField(int slot, const std::string& key, const std::string& value) {
  std::string why;
  EXPECT_TRUE(sim_slot_field(slot, key, value, &why)) << key << " = " << value << ": " << why;
}

std::string SbusShown(int slot, const std::string& key) { return sim_slot_field_out(slot, key); }

int SbusShownInt(int slot, const std::string& key) {
  std::string v = SbusShown(slot, key);
  // Base 0 lets the prefix choose: "0x1F" gives 31 and "010" gives 8. An empty field gives -1, the
  // same as a shown "-1".
  return v.empty() ? -1 : int(std::stol(v, nullptr, 0));
}
