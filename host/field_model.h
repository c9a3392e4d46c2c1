// A device's lines in the field files: field_in.txt gives it values and faults while the
// driver runs, field_out.txt shows what it does. The interface is the host layer's because
// the serial devices played inside the driver (host/ce_serial.h) have field lines too; the
// slot models of the simulated backplane (sim/board_model.h) implement it as well.
#pragma once

#include <string>

class HostFieldModel {
 public:
  virtual ~HostFieldModel() = default;
  // field_in.txt was read again: its keys for this device follow (a fault the file no
  // longer names is over).
  virtual void field_begin() {}
  // One "slotN.<key> = value" (or "comN.<key> = value") line, the key lower-cased. False
  // with the reason when the device has no such key or the value does not fit it.
  virtual bool field_key(const std::string& key, const std::string& value, std::string* why) {
    return false;
  }
  // Appends the device's lines for field_out.txt, each "<prefix><key> = value\n".
  virtual void field_out(const std::string& prefix, std::string* text) {}
};
