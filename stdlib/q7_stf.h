// Standard functions called by number from program code (OP_CALL_STF).
//
// The compiler turns a call of a standard function into [285][N][count][count argument
// words]. Argument word 0 is the result variable's index, the next words the inputs in the
// order of the function's parameter list; an input of any type is preceded by a literal word
// holding its type code, and an array is two words (index of its first element, element
// count). The numbers are a contract with the workstation's compiler and never move.
#pragma once

#include <cstdint>

struct Q7Database;

// A standard function: `args` points at argument word 0 (the result variable's index).
// The low 8 bits of the answer are not 0 when the function succeeded.
using Q7StfHandler = uint32_t (*)(Q7Database* db, const uint16_t* args);

// Number of slots of the standard-function table.
constexpr uint16_t Q7STF_SLOTS = 222;
// Argument words a handler may read; the dispatcher hands it a copy of at most this many,
// words beyond the call's count word reading as 0 (no variable).
constexpr uint16_t Q7STF_MAX_ARGS = 16;

// Runs standard function N, where `fn` points at the word holding N; the count word and
// the argument words follow it. Returns the handler's answer; 0 on failure, in which case
// error 17 with argument N has been queued (except for HALT, number 135).
uint32_t Q7Stf_Dispatch(Q7Database* db, const uint16_t* fn);
// Installs Q7Stf_Dispatch as the kernel's entry (Q7VM_SetStfDispatcher), through which the
// interpreter calls the standard functions; the driver does this once at start.
void Q7Stf_Install();

// ---- the table ------------------------------------------------------------------------------
enum Q7StfSlotClass : int {
  Q7STF_EMPTY = 0,     // no handler: the call fails with error 17
  Q7STF_NAMED = 1,     // a standard function with a name
  Q7STF_RESERVED = 2,  // a handler that always answers 0 (error 17)
  Q7STF_NOOP = 3       // a handler that does nothing and answers 1
};
// Class, handler and name of slot N (N >= 222: empty, null, null).
Q7StfSlotClass Q7Stf_SlotClass(uint32_t n);
Q7StfHandler Q7Stf_GetHandler(uint32_t n);
const char* Q7Stf_GetName(uint32_t n);

// ---- services of the driver above the kernel -------------------------------------------------
// The texts of LOG_MESSAGE and of the UDP address check go to the driver's error reporter,
// and MB_DEVICE_ID sets the Modbus slave's identification. The kernel library links without
// them: the driver installs them once at start, and until then texts and identifications
// are dropped.
struct Q7StfServices {
  void (*report)(const char* text);
  void (*set_device_id)(const char* vendor, const char* product, const char* revision,
                        const uint16_t* words, uint32_t count);
};
// Every field must be set; null restores the defaults (which drop everything). The real ones
// are installed by Q7Stf_InstallServices (stf_services.h).
void Q7Stf_SetServices(const Q7StfServices* services);
// Used by the handlers.
void Q7Stf_Report(const char* text);
void Q7Stf_SetDeviceId(const char* vendor, const char* product, const char* revision,
                       const uint16_t* words, uint32_t count);
