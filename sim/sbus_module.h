// What every simulated slot serial-bus module has in common, written from the module's side:
// it collects the bytes the bus carries to it into command lines (ending with CR), answers
// the commands addressed to it ("$AAM" its name, "~AA1" a status reset, and for modules that
// keep a configuration "$AA2" and "%AANNTTCCFF"), "?AA" to what it does not understand, and
// misbehaves on request (the faults of field_in.txt). Its configuration (type code TT, baud
// code CC, data format FF, and what a family keeps beside it) survives a power cycle in the
// board state file "slotN.sbus". The families (sim/sbus_digital.cpp, sim/sbus_analog.cpp)
// add their commands, field keys and field outputs.
#pragma once

#include <cstdint>
#include <string>

#include "sim/board_model.h"

class SimBusModule : public SimSlotModel {
 public:
  SimBusModule(const char* name, int slot, bool configured, uint8_t factory_type);

  bool is_bus_module() const override { return true; }
  void step(uint32_t now) override { now_ = now; }
  void power_on() override;
  void bus_byte(uint8_t byte, uint32_t now, SimBusReply* reply) override;
  void field_begin() override;
  bool field_key(const std::string& key, const std::string& value, std::string* why) override;
  void field_out(const std::string& prefix, std::string* text) override;

 protected:
  // A command addressed to this module: its prefix character and what follows the address.
  // The reply without its CR; false for a command the module does not have ("?AA").
  virtual bool command(char prefix, const std::string& body, std::string* reply) = 0;
  // Power on: outputs off. forget(): the configuration back to the factory's as well.
  virtual void outputs_off() {}
  virtual void forget() {}
  virtual bool family_key(const std::string& key, const std::string& value, std::string* why) {
    return false;
  }
  virtual void family_out(const std::string& prefix, std::string* text) {}
  // The family's configuration beside TT/CC/FF, as text for the state file, and back.
  virtual std::string family_state() const { return ""; }
  virtual void load_family_state(const std::string& text) {}
  // A type code TT the module takes in a configuration write.
  virtual bool type_ok(uint8_t tt) const { return true; }
  // TT as the module reports it (a module with a fixed type code ignores what is written).
  virtual uint8_t reported_type() const { return tt_; }
  // The longest command line it takes; longer lines are noise, dropped at their CR.
  virtual size_t line_max() const { return 96; }

  // Something field_out.txt shows has changed; the configuration with it.
  void shown_changed();
  void config_changed();
  std::string address() const;  // "00"

  uint8_t tt_, cc_, ff_;
  uint32_t now_ = 0;
  // Set by command() for the reply it gives: the module takes this much longer to answer (a
  // setting it writes to its memory); the reply leaves in two pieces, the bytes from
  // `piece_at_` on `piece_ms_` after the others. Both apply to that one reply.
  uint32_t busy_ms_ = 0;
  size_t piece_at_ = 0;
  uint32_t piece_ms_ = 0;

 private:
  void line(const std::string& text, SimBusReply* reply);
  void answer(std::string text, SimBusReply* reply);
  void load_state();

  const char* name_;
  int slot_;
  bool configured_;  // keeps TT/CC/FF
  uint8_t factory_type_;
  std::string pending_;  // bytes of the command being received
  uint32_t requests_ = 0, config_writes_ = 0;
  // Faults.
  bool silent_ = false, garbled_ = false, short_ = false, refusing_ = false;
  uint32_t late_ms_ = 0, pieces_ms_ = 0;
  std::string name_fault_;
  bool resetting_ = false;
  uint32_t reset_until_ = 0;
};

// Parses what follows a prefix: exactly `digits` hexadecimal digits.
bool sim_sbus_hex(const std::string& text, size_t at, size_t digits, uint32_t* out);
std::string sim_sbus_hex_text(uint32_t value, int digits);
