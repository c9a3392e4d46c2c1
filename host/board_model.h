// The boards and slot serial-bus modules of the simulated backplane, each modelled from the
// device's side: it decodes what the driver drives (registers, bytes on the bus) and keeps
// its own state, so that a test checks what the device does, not the writes it was given.
// One file per family under host/ (board_digital.cpp, board_counter.cpp, ...), each with a
// factory that host/board_table.cpp lists; the backplane (host/backplane.h) holds one model
// per slot and calls it under the SDK's lock, always with the host tick first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Where a slot serial-bus module puts its reply: bytes that the bus carries back to the
// driver on COM0. They leave the module from `at_tick` (host tick, ms) on, one after the
// other at the line's baud rate; bytes still on their way when the driver selects another
// slot never arrive.
struct HostBusReply {
  virtual void send(const void* data, size_t n, uint32_t at_tick) = 0;

 protected:
  ~HostBusReply() = default;
};

// The field file's lines of one device, and its lines in field_out.txt. Shared by the slot
// models and the serial devices played inside the driver (host/ce_serial.h).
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

class HostSlotModel : public HostFieldModel {
 public:
  // Time passes up to `now` (host tick, ms). Called before every other call.
  virtual void step(uint32_t now) {}
  // Power on: at the attach and when a pulled board is put back.
  virtual void power_on() {}
  // Backplane register `reg`; a slot serial-bus module has none (the bus reads all ones).
  virtual uint8_t read(uint32_t reg) { return 0xFF; }
  virtual void write(uint32_t reg, uint8_t value) {}
  // A slot serial-bus module: a byte the bus carries to it while its slot is selected.
  virtual bool is_bus_module() const { return false; }
  virtual void bus_byte(uint8_t byte, uint32_t now, HostBusReply* reply) {}
};

// A family's factory: the model of `product` (the controller.txt name) for the slot, or null
// when the product is none of the family's. `id` overrides the board's id byte (-1: its own).
using HostSlotFactory = std::unique_ptr<HostSlotModel> (*)(const std::string& product, int id,
                                                           int slot);

// Something field_out.txt shows has changed: the file is written again by a thread of its
// own, off the caller's path, at most once every HOST_FIELD_OUT_PERIOD_MS.
constexpr uint32_t HOST_FIELD_OUT_PERIOD_MS = 50;
void host_field_out_changed();

// Board-side state that survives a restart (a board's serial EEPROM): the file
// "\System_Disk\Trelvane\slotN.<tag>" below ROOT, written whole (temporary file, then rename)
// by a thread of its own, so that the write never waits on the disk; a read gives the bytes
// last written, also before the file holds them. Read gives false when there are none and the
// file is missing or cannot be read; write false when the path is refused.
bool host_board_state_read(int slot, const char* tag, std::string* bytes);
bool host_board_state_write(int slot, const char* tag, const std::string& bytes);
// Returns once the files hold every state written so far (host_pac_flush calls it); -1 when
// one could not be written.
int host_board_state_flush();
// The controller path of that file, into `path` (at least 64 bytes).
void host_board_state_path(int slot, const char* tag, char* path, size_t size);

// Puts a model in a slot (null: the slot is empty), as a "slotN = name" line would; 0 on
// success. For tests and for models no family lists.
int host_slot_attach(int slot, std::unique_ptr<HostSlotModel> model);

// A field line for the model in the slot, as "slotN.<key> = value" in field_in.txt would give
// it (applied at once, each call); false with the reason in `why` when the model refuses it
// or the slot is empty. For tests.
bool host_slot_field(int slot, const std::string& key, const std::string& value,
                     std::string* why = nullptr);
// The value the slot's model shows in field_out.txt for `key` ("" when it shows none).
std::string host_slot_field_out(int slot, const std::string& key);
