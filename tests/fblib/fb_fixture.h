// Shared fixture of the maker's block library tests: an application's variables built into
// a database, a temporary ROOT for the controller's memory areas, and calls of the table's
// handlers by name with argument words, as the interpreter makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/fblib_table.h"
#include "core/os/drv_cycle_flags.h"
#include "fblib/fb_args.h"
#include "host/pac_sdk.h"
#include "tests/host/host_test_root.h"
#include "tests/vm_exec/exec_fixture.h"

// The handler of a table entry by name (the first entry of that name); null when none.
inline Q7FbHandler FbHandler(const std::string& name) {
  for (int i = 0; i < fblib_count(); ++i)
    if (name == fblib_get_name(i)) return fblib_get_handler(i);
  return nullptr;
}

class FbTest : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    host_pac_load();
    pac_EnableEEPROM(0);
  }
  void TearDown() override {
    app_.reset();
    drv_first_cycle = 0;
    host_pac_load_text("");
    TempRoot::TearDown();
  }
  // Builds the database from the variables declared in b_.
  void Build() {
    app_ = std::make_unique<ExecApp>(b_);
    ASSERT_EQ(app_->rc(), 0);
  }
  Q7Database* db() { return app_->db(); }
  // Command `command` of the named entry with these argument words and instance data.
  uint32_t Call(const std::string& name, std::vector<uint16_t> args, void* instance = nullptr,
                int command = Q7FB_RUN) {
    Q7FbHandler h = FbHandler(name);
    EXPECT_NE(h, nullptr) << name;
    if (!h) return 0;
    return h(command, db(), nullptr, instance, args.data(), nullptr);
  }
  bool B(uint16_t i) { return fb::get_bool(db(), i); }
  int32_t D(uint16_t i) { return fb::get_dint(db(), i); }
  float R(uint16_t i) { return fb::get_real(db(), i); }
  void SetB(uint16_t i, bool v) { fb::set_bool(db(), i, v); }
  void SetD(uint16_t i, int32_t v) { fb::set_dint(db(), i, v); }
  void SetR(uint16_t i, float v) { fb::set_real(db(), i, v); }
  template <class T> T Get(int type, uint16_t i) {
    T v{};
    if (uint8_t* p = fb::numeric(db(), type, i, nullptr)) std::memcpy(&v, p, sizeof v);
    return v;
  }
  template <class T> void Set(int type, uint16_t i, T v) {
    uint8_t* p = fb::numeric(db(), type, i, nullptr);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, &v, sizeof v);
  }
  std::string Str(uint16_t i) {
    Q7String* s = fb::string(db(), i);
    return s ? std::string(Q7Str_Text(s), s->length) : "?";
  }
  void SetStr(uint16_t i, const std::string& v) {
    fb::set_chars(fb::string(db(), i), v.data(), uint32_t(v.size()));
  }
  Q7ImageBuilder b_;
  std::unique_ptr<ExecApp> app_;
};
