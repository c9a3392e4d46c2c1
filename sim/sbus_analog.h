// The simulated analog input modules of the slot serial bus, for the families that build on
// them (the HART input module, the bridge and multi-function modules): the range encoding of
// their readings and the input module itself. See sim/sbus_analog.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "sim/sbus_module.h"

// The raw 16-bit field an input module sends for a measurement in a range code (0x7FFF over,
// 0x8000 under the range; the unsigned current ranges 0..65535); 0 for a code it does not know.
uint16_t sim_sbus_encode(uint8_t code, float value);
// A number as field_in.txt and the bus's commands write it; false for anything else.
bool sim_sbus_parse_real(const std::string& text, float* out);
std::string sim_sbus_three_decimals(float v);

struct SimSbusCodes {  // up to three intervals of range codes
  uint8_t n;
  uint8_t lo[3], hi[3];
  bool has(uint8_t code) const {
    for (int i = 0; i < n && i < 3; ++i)
      if (lo[i] <= code && code <= hi[i]) return true;
    return false;
  }
};

struct SimSbusInProduct {
  static constexpr uint8_t kPerChannel = 1, kMode = 2, kStatus = 4, kDoByte = 8;
  const char* name;
  uint8_t channels;  // with a channel mode: in mode 1
  uint8_t narrow;    // with a channel mode: in mode 0
  uint8_t flags;
  uint8_t factory;   // the factory's range code
  SimSbusCodes codes;       // the range codes it takes
  uint8_t reports = 0;       // the range code its readings are encoded in (0: each channel's)
};

// An input module: "#AA" reads its channels, "$AA7C" sets a channel's range (a module with a
// range per channel), "@AAS", "@AAOD" and "@AADO" where it has them; keys aiK, rawK, mode,
// status.
class SimSbusInput : public SimBusModule {
 public:
  SimSbusInput(const SimSbusInProduct& p, int slot);

 protected:
  int channels() const;
  uint8_t code_of(int ch) const;
  bool command(char prefix, const std::string& body, std::string* reply) override;
  bool type_ok(uint8_t tt) const override;
  void outputs_off() override;
  void forget() override;
  std::string family_state() const override;
  void load_family_state(const std::string& text) override;
  bool family_key(const std::string& key, const std::string& value, std::string* why) override;
  void family_out(const std::string& prefix, std::string* text) override;

  const SimSbusInProduct& p_;
  float value_[20] = {};
  uint16_t raw_[20] = {};
  bool has_raw_[20] = {};
  uint8_t range_[20] = {};
  bool mode_ = false;
  uint8_t status_ = 0;
  uint32_t outputs_ = 0, writes_ = 0;
};
