// The slot serial bus's engine: one bus on "COM0:115200,N,8,1", up to eight module objects
// (one per configured module) each carrying a program of command steps, and the poller that
// serves the modules in turn, one command/reply transaction step per PLC cycle. The slot
// selection of the controller SDK connects the line to one module at a time. Everything
// runs on the PLC cycle thread, except the closing at application stop, which runs after the
// cycle thread has ended.
#pragma once

#include <cstdint>

#include "platform/com_port.h"
#include "platform/io/sbus/sbus_data.h"

constexpr int SBUS_MAX_MODULES = 8;
constexpr int SBUS_MAX_STEPS = 16;
constexpr int SBUS_BUFFER = 640;  // request and reply buffers
constexpr int SBUS_KINDS = 44;
constexpr uint32_t SBUS_RETRY_MS = 10000;  // a module not found is tried again after this
constexpr uint32_t SBUS_DEFAULT_TIMEOUT_MS = 40;

// Module status bits.
constexpr uint8_t SBUS_FOUND = 0x01;       // the name check matched
constexpr uint8_t SBUS_DATA_VALID = 0x02;  // a good cyclic reply was taken

// The slot kinds, by the model name they index; kinds that share a model are its
// configurations (OPW: with the open-wire status read).
enum SbusKind : int {
  SBUS_KIND_94329 = 0,         // 16 DO
  SBUS_KIND_94345 = 1,         // 8 DI + 8 DO
  SBUS_KIND_94592 = 2,         // 8 DI + 8 DO
  SBUS_KIND_94395 = 3,         // 4 AO
  SBUS_KIND_94362 = 4,         // 8 AI
  SBUS_KIND_94362D5 = 5,       // 8 AI
  SBUS_KIND_94362K = 6,        // 10 or 20 AI
  SBUS_KIND_94415 = 7,         // 8 AI
  SBUS_KIND_94216 = 8,         // 16 DI
  SBUS_KIND_94143 = 9,         // 32 DI
  SBUS_KIND_94314 = 10,        // 16 DI + 16 DO
  SBUS_KIND_94362SF = 11,      // 8 AI
  SBUS_KIND_94415K = 12,       // 10 AI
  SBUS_KIND_94452T = 13,       // 8 AO
  SBUS_KIND_94452T_OPW = 14,
  SBUS_KIND_94452F = 15,       // 8 AO
  SBUS_KIND_94326 = 16,        // 8 AI + 8 DO
  SBUS_KIND_94354 = 17,        // bridge: 2 AI, excitation AO, DI, DO
  SBUS_KIND_94235 = 18,        // 4 AI
  SBUS_KIND_94293 = 19,        // 7 AI
  SBUS_KIND_94152 = 20,        // 4 DI + 4 DO
  SBUS_KIND_94965 = 21,        // 8 DO
  SBUS_KIND_94261 = 22,        // 8 DO
  SBUS_KIND_94524 = 23,        // 8 DO
  SBUS_KIND_94325 = 24,        // 8 DO
  SBUS_KIND_94634 = 25,        // 8 DO
  SBUS_KIND_94362A = 26,       // 8 or 16 AI + status byte
  SBUS_KIND_94395T = 27,       // 4 AO
  SBUS_KIND_94395T_OPW = 28,
  SBUS_KIND_94539K = 29,       // 10 AI
  SBUS_KIND_94452M = 30,       // 8 AO
  SBUS_KIND_94452M2 = 31,      // 8 AO
  SBUS_KIND_94164N = 32,       // multi-function: 6 AI, 2 AO, DI, DO
  SBUS_KIND_94164N_OPW = 33,
  SBUS_KIND_94539S = 34,       // 8 AI
  SBUS_KIND_94596_FREQ = 35,   // 2 frequencies, DO
  SBUS_KIND_94596_COUNT = 36,  // 2 counters, DO
  SBUS_KIND_94361_FREQ = 37,   // 8 frequencies
  SBUS_KIND_94361_COUNT8 = 38, // 8 counters
  SBUS_KIND_94361_COUNT4 = 39, // 4 counters
  SBUS_KIND_94415N = 40,       // 8 AI
  SBUS_KIND_94Q62 = 41,        // 8 AI + HART
  SBUS_KIND_94526 = 42,        // 32 DO
  SBUS_KIND_94914 = 43         // 16 DO
};
static_assert(SBUS_KIND_94914 + 1 == SBUS_KINDS);

struct SbusBus;
struct SbusModule;

// Formats the step's request into the bus's request buffer; returns its length.
using SbusBuilder = int (*)(SbusBus* bus, SbusModule* module);
// Reads the reply buffer (`received` bytes): -1 bad reply, 0 stay on the step, 1 next step,
// 2 the parser has set the current step itself.
using SbusParser = int (*)(SbusBus* bus, SbusModule* module, int received);
using SbusErrorCallback = void (*)(SbusBus* bus, SbusModule* module, int result);

struct SbusStep {
  uint16_t request_length;  // stored by the engine from the builder's result
  uint16_t reply_length;    // a complete reply, its final CR included
  SbusBuilder builder;
  SbusParser parser;
  // The reply's length varies (a module's name): it is complete at a CR from reply_length on.
  uint8_t until_cr;
};

struct SbusModule {
  SbusData data;
  uint8_t use_address;  // commands carry the slot as address; every class clears it (00)
  uint8_t slot;
  uint8_t status;    // SBUS_FOUND | SBUS_DATA_VALID; 0 = not found
  uint8_t timeouts;  // consecutive reply time-outs, 0..2
  uint16_t kind;     // slot kind 0..43
  uint32_t retry_time;  // tick before which a module with status 0 is not polled
  int32_t step_count;
  int32_t current_step;
  int32_t first_cyclic;  // 0: no cyclic part
  SbusErrorCallback error_callback;
  SbusStep steps[SBUS_MAX_STEPS];
};

struct SbusBus {
  ComPort port;
  int32_t module_count;
  int32_t current;      // module whose transaction is under way or next
  SbusModule* modules;  // the 8 module objects; null unless the bus is on port 0
  uint8_t awaiting;     // the whole request was queued; the reply is being collected
  int32_t received;
  int32_t sent;
  uint32_t deadline;  // tick after which the reply has timed out
  char request[SBUS_BUFFER];
  char reply[SBUS_BUFFER];  // always NUL behind the received bytes
};

struct IoDeviceRecord;
struct Q7Database;
// Called for every configured record of the slot each cycle (the exchange with variables).
using SbusIoCallback = void (*)(const IoDeviceRecord& record, Q7Database* db);
// Called at application stop for the slot.
using SbusExitCallback = void (*)(int slot);

constexpr int SBUS_SLOT_RECORDS = 8;

// What the slot I/O driver reaches a slot's module through; cleared with the bus.
struct SbusSlotBinding {
  SbusModule* module;
  SbusIoCallback io;
  SbusExitCallback exit;
  int32_t module_type;   // type code of the record that made the module
  uint32_t main_record;  // its number in the chain, for messages
  // The slot's records served through the module (its main record and the further parts of
  // the same module): chain offsets and type codes, one record per type code.
  uint32_t records[SBUS_SLOT_RECORDS];
  int32_t types[SBUS_SLOT_RECORDS];
  uint8_t record_count;
  // The output ranges of the slot's parameter record (the multi-function module's outputs),
  // kept until the module's main record has made the module when the parameters come first.
  uint8_t ao_ranges[2];
  uint8_t ao_ranges_given;
};

// The binding of slot 0..7, or null.
SbusSlotBinding* sbus_binding(int slot);

// ---- construction (module classes and set-ups) -------------------------------------------

// Opens the bus's port; null when it does not open.
SbusBus* sbus_open_bus(const char* settings);
// The bus record while it exists, else null.
SbusBus* sbus_bus();
int sbus_bus_is_open(const SbusBus* bus);
// Closes the port and clears the bus record, every module object and every slot binding.
void sbus_close_bus(SbusBus* bus);
// The next module object for the slot (0..7); null for no bus, a slot past 7 or a full bus.
SbusModule* sbus_add_module(SbusBus* bus, int slot);
SbusStep* sbus_add_step(SbusModule* module, SbusBuilder builder, SbusParser parser);
SbusStep* sbus_add_cyclic_step(SbusModule* module, SbusBuilder builder, SbusParser parser);
int sbus_set_reply_length(SbusStep* step, int length);
void sbus_set_error_callback(SbusModule* module, SbusErrorCallback callback);
void sbus_clear_data(SbusModule* module);

// The reply time-out of the transactions that start from now on (ms; initially 40).
uint32_t sbus_reply_timeout();
void sbus_set_reply_timeout(uint32_t ms);

// The module's command address: its slot when it uses addresses, else 0.
int sbus_address(const SbusModule* module);
// The index of the module's first step with this builder, or -1.
int sbus_find_step(const SbusModule* module, SbusBuilder builder);

// ---- poll engine ----------------------------------------------------------------------------

// One poll step of the bus: one transaction step of the current module; when its step has
// ended (reply, bad reply, time-out, or a skip during its retry wait) the next module's slot
// is selected. 0.
int sbus_poll_step(SbusBus* bus);
void sbus_advance_step(SbusModule* module, int result);
