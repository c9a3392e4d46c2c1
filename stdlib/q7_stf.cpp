// The standard-function dispatcher and its 222-slot number table.
#include "stdlib/q7_stf.h"

#include <array>
#include <atomic>
#include <cstring>

#include "core/vm/q7_conv.h"
#include "core/vm/q7_stf_entry.h"
#include "stdlib/stf_common.h"

namespace {

// Slots that a compiler may still name but that have no function: the call stops the
// application with error 17.
uint32_t Reserved(Q7Database*, const uint16_t*) { return 0; }
// Two unnamed slots that read nothing and report done.
uint32_t NoOp(Q7Database*, const uint16_t*) { return 1; }

struct Slot {
  Q7StfHandler handler = nullptr;
  const char* name = nullptr;
  Q7StfSlotClass cls = Q7STF_EMPTY;
};

constexpr uint16_t kReserved[] = {13,  127, 128, 129, 130, 131, 143, 144, 145, 146,
                                  147, 187, 188, 189, 190, 191, 192, 193, 194, 195,
                                  199, 206, 207, 208, 209, 210, 211, 212, 213, 220};
constexpr uint16_t kNoOp[] = {216, 217};
constexpr uint16_t kHalt = 135;

constexpr std::array<Slot, Q7STF_SLOTS> MakeTable() {
  std::array<Slot, Q7STF_SLOTS> t{};
  for (uint16_t n : kReserved) t[n] = Slot{Reserved, nullptr, Q7STF_RESERVED};
  for (uint16_t n : kNoOp) t[n] = Slot{NoOp, nullptr, Q7STF_NOOP};
#define Q7STF_SLOT(n, name) t[n] = Slot{Q7Stf_##name, #name, Q7STF_NAMED};
  Q7STF_FUNCTIONS(Q7STF_SLOT)
#undef Q7STF_SLOT
  return t;
}

constexpr std::array<Slot, Q7STF_SLOTS> kTable = MakeTable();

}  // namespace

uint32_t Q7Stf_Dispatch(Q7Database* db, const uint16_t* fn) {
  uint16_t head[2] = {0, 0};
  if (fn) std::memcpy(head, fn, sizeof head);
  const uint16_t n = head[0];
  uint32_t answer = 0;
  if (n < Q7STF_SLOTS && kTable[n].handler) {
    // The handler reads its words from a copy bounded by the call's own count word, so a
    // damaged call can never make it read past the end of the code.
    uint16_t args[Q7STF_MAX_ARGS] = {};
    const uint32_t count = head[1] < Q7STF_MAX_ARGS ? head[1] : Q7STF_MAX_ARGS;
    std::memcpy(args, fn + 2, count * sizeof(uint16_t));
    answer = kTable[n].handler(db, args);
    if ((answer & 0xFFu) == 0 && n == kHalt) return 0;
  }
  if ((answer & 0xFFu) == 0) Q7DB_PushError(db, Q7E_STF_FAILED, n, 0);
  return answer;
}

void Q7Stf_Install() { Q7VM_SetStfDispatcher(Q7Stf_Dispatch); }

// ---- services ----------------------------------------------------------------------------------

namespace {

void DropText(const char*) {}
void DropDeviceId(const char*, const char*, const char*, const uint16_t*, uint32_t) {}
const Q7StfServices kDefaults = {DropText, DropDeviceId};
std::atomic<const Q7StfServices*> g_services{&kDefaults};

}  // namespace

void Q7Stf_SetServices(const Q7StfServices* services) {
  g_services.store(services ? services : &kDefaults);
}

void Q7Stf_Report(const char* text) { g_services.load()->report(text); }

void Q7Stf_SetDeviceId(const char* vendor, const char* product, const char* revision,
                       const uint16_t* words, uint32_t count) {
  g_services.load()->set_device_id(vendor, product, revision, words, count);
}

Q7StfSlotClass Q7Stf_SlotClass(uint32_t n) { return n < Q7STF_SLOTS ? kTable[n].cls : Q7STF_EMPTY; }
Q7StfHandler Q7Stf_GetHandler(uint32_t n) { return n < Q7STF_SLOTS ? kTable[n].handler : nullptr; }
const char* Q7Stf_GetName(uint32_t n) { return n < Q7STF_SLOTS ? kTable[n].name : nullptr; }

// ---- shared accessors ------------------------------------------------------------------------

namespace stf {

uint32_t ElementSize(int type) {
  switch (type) {
    case Q7T_BOOL: case Q7T_SINT: case Q7T_USINT: return 1;
    case Q7T_INT: case Q7T_UINT: return 2;
    case Q7T_DINT: case Q7T_REAL: case Q7T_UDINT: case Q7T_TIME: return 4;
    case Q7T_LINT: case Q7T_LREAL: case Q7T_ULINT: return 8;
    default: return 0;
  }
}

Array GetArray(Q7Database* db, int type, uint32_t first, uint32_t count) {
  Array a;
  const uint32_t size = ElementSize(type);
  const int table = Q7DB_TypeTable(type);
  if (size == 0 || count == 0) return a;
  auto* p = static_cast<uint8_t*>(Q7DB_GetVarPtr(db, type, first));
  // The elements lie one behind the other in the table (or raw area) that holds the first.
  const int holder = Q7DB_TableBytes(db, Q7TB_RAW) ? int(Q7TB_RAW) : table;
  const uint8_t* base = Q7DB_TableData(db, holder);
  if (!p || !base) return a;
  const uint64_t start = uint64_t(p - base);
  if (start + uint64_t(count) * size > Q7DB_TableBytes(db, holder)) return a;
  a.p = p;
  a.n = count;
  a.size = size;
  return a;
}

uint8_t* Scalar(Q7Database* db, int type, uint32_t i, bool* locked) {
  int lock = 0;
  uint32_t size = 0;
  void* p = type == Q7T_STRING ? nullptr : Q7DB_GetVarPtrAndLock(db, type, i, &lock, &size);
  if (locked) *locked = lock != 0;
  return size ? static_cast<uint8_t*>(p) : nullptr;
}

}  // namespace stf
