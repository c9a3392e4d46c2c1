// The slot I/O driver with simulated backplane boards, in process: an application with runs
// of REAL, DINT and BOOL channel variables and a record chain given by each test, cycles of
// the I/O exchange on a held host tick, and the boards' field lines and shown values.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/os/drv_cycle_flags.h"
#include "core/q7_vm_cycle.h"
#include "core/vm/q7_database.h"
#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "platform/io/slot_io.h"
#include "platform/pac_prim.h"
#include "sim/board_model.h"
#include "tests/lifecycle/life_support.h"

struct BoardApp {
  Q7ImageBuilder b;
  uint16_t real = 0, dint = 0, bools = 0;  // 16 REAL, 8 DINT, 16 BOOL channels
  BoardApp() {
    b.app("BOARDS", 1).period_ms(10);
    for (int i = 0; i < 16; ++i) {
      Q7Var v = b.var_real("R" + std::to_string(i), -99.0f);
      if (i == 0) real = v.index;
    }
    for (int i = 0; i < 8; ++i) {
      Q7Var v = b.var_dint("D" + std::to_string(i), -1);
      if (i == 0) dint = v.index;
    }
    for (int i = 0; i < 16; ++i) {
      Q7Var v = b.var_bool("B" + std::to_string(i), false);
      if (i == 0) bools = v.index;
    }
    AddProgram(b, "MAIN", "RET");
  }
  std::vector<uint8_t> with(const std::vector<Q7IoRecord>& records) {
    b.io_config(Q7Builder_IoChain(records));
    return b.build();
  }
};

inline int32_t RealBits(float f) { return std::bit_cast<int32_t>(f); }

class BoardRig : public ::testing::Test {
 protected:
  // `controller` is controller.txt's text: the slots and their boards.
  void Boot(const std::string& controller) {
    host_set_tick(tick_);
    host_hold_tick(true);
    slot_init_offsets();
    ASSERT_EQ(host_pac_load_text(controller.c_str()), 0);
  }
  void TearDown() override {
    Stop();
    host_pac_load_text("");
    host_hold_tick(false);
    host_set_tick(1000);
  }
  void Start(const std::vector<Q7IoRecord>& records) {
    Stop();
    app_ = std::make_unique<BuiltApp>(io_.with(records));
    ASSERT_EQ(app_->rc(), 0);
  }
  void Stop() {
    if (app_) slot_io_close(nullptr, app_->db(), nullptr);
    app_.reset();
  }
  // One exchange after `ms` of time; the first of a run configures.
  void Cycle(uint32_t ms = 10, bool first = false) {
    host_set_tick(tick_ += ms);
    drv_first_cycle = first ? 1 : 0;
    Q7VM_DoIoExchange(app_->db());
    drv_first_cycle = 0;
  }
  void FirstCycle() { Cycle(10, true); }
  void Run(uint32_t total_ms, uint32_t step_ms = 10) {
    for (uint32_t t = 0; t < total_ms; t += step_ms) Cycle(step_ms);
  }
  float Real(int i) {
    float v;
    std::memcpy(&v, Q7DB_GetVarPtr32(app_->db(), uint32_t(io_.real + i)), 4);
    return v;
  }
  void SetReal(int i, float v) {
    std::memcpy(Q7DB_GetVarPtr32(app_->db(), uint32_t(io_.real + i)), &v, 4);
  }
  int32_t Dint(int i) { return app_->dint(uint16_t(io_.dint + i)); }
  int Bool(int i) {
    return *static_cast<uint8_t*>(Q7DB_GetVarPtr8(app_->db(), uint32_t(io_.bools + i)));
  }
  // A field line for the board in the slot; fails the test when the board refuses it.
  void Field(int slot, const std::string& key, const std::string& value) {
    std::string why;
    EXPECT_TRUE(sim_slot_field(slot, key, value, &why)) << key << ": " << why;
  }
  std::string Shown(int slot, const std::string& key) { return sim_slot_field_out(slot, key); }
  double ShownNumber(int slot, const std::string& key) {
    std::string v = Shown(slot, key);
    EXPECT_FALSE(v.empty()) << "slot " << slot << " shows no " << key;
    return v.empty() ? -1e9 : std::stod(v, nullptr);
  }
  // The 64-bit value c of the slot's counter block.
  uint64_t Kept(int slot, int c) {
    const uint32_t* block = slot_get_area_block(slot);
    return block ? uint64_t(block[3 + 2 * c]) << 32 | block[2 + 2 * c] : ~0ull;
  }
  std::vector<uint16_t> Errors() {
    std::vector<uint16_t> codes;
    uint16_t code;
    while (Q7DB_PopError(app_->db(), &code, nullptr, nullptr)) codes.push_back(code);
    return codes;
  }

  uint32_t tick_ = 500000;
  TempRoot root_;
  BoardApp io_;
  std::unique_ptr<BuiltApp> app_;
};
