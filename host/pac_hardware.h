// What the SDK expects of the hardware behind it: the boards and modules in the slots, the
// slot serial bus COM0 and the field files around them. The hardware is not the platform
// layer's: the simulated backplane stands above it and installs its table at the start
// (sim_install_hardware, sim/hardware.h), as the upper layers install their routes. Without
// a table the slots are empty (they read 0xFF and take no writes), no device serves COM0 (the
// slot bus is silent) and the field files are not read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Every entry is called under the SDK's lock; `now` is the host tick.
struct HostPacHardware {
  // controller.txt was read: slot k gets a model of models[k] ("": none) with the id byte
  // ids[k] (-1: the model's own), powered on; the slot serial bus takes port 0. Both arrays
  // hold PAC_MAX_SLOTS entries.
  void (*configure)(const std::string* models, const int* ids, uint32_t now);
  // Register `reg` of the board in the slot, with the slot's faults (0xFF for none).
  uint8_t (*read)(int slot, uint32_t reg, uint32_t now);
  void (*write)(int slot, uint32_t reg, uint8_t value, uint32_t now);
  // pac_ChangeSlot: the slot bus now reaches that slot's module alone.
  void (*select)(int slot, uint32_t now);
  // field_in.txt looked at (read again when it changed); forgotten by host_pac_load, so that
  // the next look reads it again, below the current ROOT.
  void (*poll_field_file)(uint32_t now);
  void (*forget_field_file)();
  // What the hardware keeps in files of its own (a board's EEPROM, a module's settings),
  // written behind the cycle, made durable now (host_pac_flush); 0, or -1 when a file could
  // not be written.
  int (*flush)();
};

// Installs the hardware (null: none) before the first SDK call; the table must outlive it.
void host_pac_set_hardware(const HostPacHardware* hardware);

// The SDK's lock. A device played inside the driver may take its own lock inside this one,
// never this one inside its own.
std::recursive_mutex& host_pac_mutex();
// controller.txt read on first use; under the SDK's lock.
void host_pac_ensure_loaded();
// 1 when the slot is one the controller has (controller.txt's slot count); under the lock.
int host_pac_in_slots(int slot);
// The field file looked at, under the SDK's lock: every access to a serial device played
// inside the driver does it too, so that a controller with no boards still reads the file.
void host_pac_poll_field_file(uint32_t now);
