// What the slot serial-bus end-to-end tests share: the application stored as "q7.cod", field
// inputs written as the field file (whole, by rename), variables read over the workstation
// link, the values in field_out.txt, and the orderly end of the driver.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"

namespace sbus_e2e {

using namespace std::chrono_literals;
constexpr auto kSoon = 30s;
constexpr uint16_t kOpMoveBool = 44;  // immediate code: 8-bit d := a

inline void StoreImage(const ws::DriverRoot& root, const ws::Bytes& image) {
  std::ofstream(root.trelvane() + "/q7.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), long(image.size()));
}

// An 8-bit variable (BOOL, USINT) read over the link.
inline bool Read8(ws::Client& c, uint16_t index, int* value) {
  std::vector<ws::Value> v;
  if (!c.Read({{ws::kItemVar8, index}}, &v) || v.size() != 1) return false;
  *value = int(v[0].number());
  return true;
}

inline bool ReadReal(ws::Client& c, uint16_t index, float* value) {
  std::vector<ws::Value> v;
  if (!c.Read({{ws::kItemVar32, index}}, &v) || v.size() != 1) return false;
  *value = std::bit_cast<float>(uint32_t(v[0].number()));
  return true;
}

inline bool Near(float a, float b, float tolerance) { return a > b - tolerance && a < b + tolerance; }

// The value for `key` in a "key = value" or "key value" text; "" when absent.
inline std::string ValueOf(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at);
  return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

inline std::string FieldOut(const ws::DriverRoot& root) {
  return root.ReadText("System_Disk/Trelvane/field_out.txt");
}

inline void SetField(const ws::DriverRoot& root, const std::string& text) {
  std::string path = root.trelvane() + "/field_in.txt";
  { std::ofstream(path + ".tmp") << text; }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

inline void EndInOrder(ws::DriverProcess& driver) {
  driver.Signal(SIGTERM);
  ASSERT_TRUE(driver.WaitEnd(60s));
  EXPECT_EQ(driver.exit_code(), 0) << driver.errors();
}

}  // namespace sbus_e2e
