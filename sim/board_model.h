// The boards and slot serial-bus modules of the simulated backplane, each modelled from the
// device's side: it decodes what the driver drives (registers, bytes on the bus) and keeps
// its own state, so that a test checks what the device does, not the writes it was given.
// One file per family under sim/ (board_digital.cpp, board_counter.cpp, ...), each with a
// factory that sim/board_table.cpp lists; the backplane (sim/backplane.h) holds one model
// per slot and calls it under the SDK's lock, always with the host tick first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/field_model.h"

// Where a slot serial-bus module puts its reply: bytes that the bus carries back to the
// driver on COM0. They leave the module from `at_tick` (host tick, ms) on, one after the
// other at the line's baud rate; bytes still on their way when the driver selects another
// slot never arrive.
struct SimBusReply {
  virtual void send(const void* data, size_t n, uint32_t at_tick) = 0;

 protected:
  ~SimBusReply() = default;
};

class SimSlotModel : public HostFieldModel {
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
  virtual void bus_byte(uint8_t byte, uint32_t now, SimBusReply* reply) {}
};

// A family's factory: the model of `product` (the controller.txt name) for the slot, or null
// when the product is none of the family's. `id` overrides the board's id byte (-1: its own).
using SimSlotFactory = std::unique_ptr<SimSlotModel> (*)(const std::string& product, int id,
                                                         int slot);

// Something field_out.txt shows has changed: the file is written again by a thread of its
// own, off the caller's path, at most once every SIM_FIELD_OUT_PERIOD_MS.
constexpr uint32_t SIM_FIELD_OUT_PERIOD_MS = 50;
void sim_field_out_changed();

// Board-side state that survives a restart (a board's serial EEPROM): the file
// "\System_Disk\Trelvane\slotN.<tag>" below ROOT, written whole (temporary file, then rename)
// by a thread of its own, so that the write never waits on the disk; a read gives the bytes
// last written, also before the file holds them. Read gives false when there are none and the
// file is missing or cannot be read; write false when the path is refused.
bool sim_board_state_read(int slot, const char* tag, std::string* bytes);
bool sim_board_state_write(int slot, const char* tag, const std::string& bytes);
// Returns once the files hold every state written so far (host_pac_flush calls it); -1 when
// one could not be written.
int sim_board_state_flush();
// The controller path of that file, into `path` (at least 64 bytes).
void sim_board_state_path(int slot, const char* tag, char* path, size_t size);

// Puts a model in a slot (null: the slot is empty), as a "slotN = name" line would; 0 on
// success. For tests and for models no family lists.
int sim_slot_attach(int slot, std::unique_ptr<SimSlotModel> model);

// A field line for the model in the slot, as "slotN.<key> = value" in field_in.txt would give
// it (applied at once, each call); false with the reason in `why` when the model refuses it
// or the slot is empty. For tests.
bool sim_slot_field(int slot, const std::string& key, const std::string& value,
                    std::string* why = nullptr);
// The value the slot's model shows in field_out.txt for `key` ("" when it shows none).
std::string sim_slot_field_out(int slot, const std::string& key);

// A field key for bits (`stem = BITS`, or `stemK = 0|1` for channel K below `channels`, at most
// 32) into *bits: 1 taken, 0 not such a key, -1 a value that does not fit (the reason in *why,
// where `one` names a channel when given: "an input is 0 or 1").
int sim_bits_key(const std::string& key, const std::string& value, const char* stem,
                 int channels, uint32_t* bits, std::string* why, const char* one = nullptr);

// ---- register models, and the boards' hooks for tests -----------------------------------

// A board's register model. Register 0 holds the board's id byte.
struct SimBoardModel {
  const char* name;                                     // model name used in controller.txt
  uint8_t (*read)(void* context, uint32_t reg);         // register value
  void (*write)(void* context, uint32_t reg, uint8_t);  // register write
  void* context;
};

// Attaches a model to slot 0..7 (null detaches); 0 on success. The model is copied; its
// context must outlive the attachment.
int sim_board_attach(int slot, const SimBoardModel* model);
// Makes a model known by name, so that "slotN = name" in controller.txt attaches it at the
// next settings load. Returns 0; at most 32 names.
int sim_board_register(const SimBoardModel* model);
// field_out.txt written now with what the boards show (otherwise a thread of its own writes
// it, at most every SIM_FIELD_OUT_PERIOD_MS after a change).
void sim_field_out_flush();
// Digital boards ("slotN = 6231", a product number, optionally with another id byte): their
// field inputs (bit i = input i on; the registers read them active low), the field outputs
// they latched and the count of output register writes. ROOT/System_Disk/Trelvane/
// field_in.txt sets inputs and faults while the driver runs (docs/hardware.md); field_out.txt shows the
// outputs.
void sim_board_set_inputs(int slot, uint32_t bits);
uint32_t sim_board_outputs(int slot);
uint32_t sim_board_output_writes(int slot);
// Faults of any board in a slot: pulled (reads 0xFF, takes no writes), register 0 reading
// `id` instead of the board's (-1: the board's own), bit 0 of register 0 stuck at 0.
void sim_board_set_fault(int slot, bool pulled, int id, bool ready_stuck);
