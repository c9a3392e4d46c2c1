// Typed FIFO and LIFO queues kept in an application array, and the two alarm state machines.
#include "stdlib/fb_common.h"

using fb::Array;
using fb::Call;
using fb::ClassDesc;

namespace {

// ---- FIFO and LIFO -------------------------------------------------------------------------

// Bound to the array by its first element's variable index and its count, so that a queue
// survives a hot restart that reloads the database elsewhere.
struct QueueRec {
  uint32_t first;  // FIFO: read position; LIFO: top
  uint32_t second; // FIFO: write position; LIFO: next free
  int32_t count;
  uint32_t capacity;
  uint32_t bound;  // variable index of the array's first element, 0 = not bound yet
  uint8_t push, pop;
};
static_assert(sizeof(QueueRec) <= 24);

// type code (literal), PUSH, POP, RST, IN, OUT, buffer array | EMPTY, OFLO, count, first
// position, second position. Every output is written whatever its lock.
enum : uint32_t { kType, kPush, kPop, kRst, kIn, kOut, kBuf, kBufCount, kEmpty, kOflo,
                  kCount, kFirst, kSecond };

void show(Call& c, bool empty, int32_t count, uint32_t first, uint32_t second) {
  c.out_bool(kEmpty, empty, true);
  c.out_dint(kCount, count, true);
  c.out_dint(kFirst, int32_t(first), true);
  c.out_dint(kSecond, int32_t(second), true);
}

// Element size of a type a queue can hold; 0 for codes it cannot (STRING is handled apart).
uint32_t element_size(int type) {
  switch (type) {
    case Q7T_BOOL: case Q7T_DINT: case Q7T_REAL: case Q7T_TIME: case Q7T_SINT: case Q7T_INT:
    case Q7T_LINT: case Q7T_LREAL: case Q7T_USINT: case Q7T_UINT: case Q7T_UDINT: case Q7T_ULINT:
      return Q7DB_TypeSize(type);
    default: return 0;
  }
}

// The record describes a queue of n elements: a FIFO's write position is count elements on
// from its read position; a LIFO's next free position is its count, with the top just below
// it (0 while empty).
bool consistent(const QueueRec& q, uint32_t n, bool lifo) {
  if (q.count < 0 || uint32_t(q.count) > n) return false;
  const uint32_t count = uint32_t(q.count);
  if (lifo) return q.second == count && q.first == (count ? count - 1 : 0);
  return q.first < n && q.second < n && (uint64_t(q.first) + count) % n == q.second;
}

void queue(Call& c, bool lifo) {
  QueueRec& q = c.rec<QueueRec>();
  const int type = c.word(kType);
  if (type == Q7T_STRING) {
    if (uint8_t* s = Q7DB_GetStringRecord(c.db, c.word(kOut))) {
      s[1] = 0;
      s[2] = 0;
    }
    c.out_bool(kOflo, false, true);
    show(c, true, 0, 0, 0);
    return;
  }
  // An unknown type code is refused: nothing is read or written.
  const uint32_t size = element_size(type);
  if (size == 0) return;
  c.out_bool(kOflo, false, true);
  const uint32_t index = c.word(kBuf), n = c.word(kBufCount);
  Array buf = fb::array_of(c.db, type, index, n);
  if (q.bound == 0 && buf.p) {
    q = QueueRec{};
    q.bound = index;
    q.capacity = n;
  }
  if (!buf.p || q.bound != index || q.capacity != n) {
    show(c, true, 0, 0, 0);
    return;
  }
  // A restored instance may hold anything: positions and a count that do not describe one
  // queue of this array empty it, before anything is read or written through them.
  if (!consistent(q, n, lifo)) {
    q.first = q.second = 0;
    q.count = 0;
  }
  const bool push = c.in_bool(kPush), pop = c.in_bool(kPop);
  if (c.in_bool(kRst)) {
    q.first = q.second = 0;
    q.count = 0;
  } else if (pop && !q.pop) {
    if (q.count > 0) {
      --q.count;
      if (lifo) {
        q.second = q.second ? q.second - 1 : 0;
        if (q.first != 0) --q.first;
      } else {
        q.first = q.first + 1 == n ? 0 : q.first + 1;
      }
    }
  } else if (push && !q.push) {
    if (uint32_t(q.count) == n) {
      c.out_bool(kOflo, true, true);
    } else {
      uint8_t* slot = buf.p + uint64_t(q.second) * size;
      if (const void* in = Q7DB_GetVarPtrAndLock(c.db, type, c.word(kIn), nullptr, nullptr))
        std::memcpy(slot, in, size);
      else
        std::memset(slot, 0, size);
      if (lifo) {
        if (q.count > 0) ++q.first;
        ++q.second;
      } else {
        q.second = q.second + 1 == n ? 0 : q.second + 1;
      }
      ++q.count;
    }
  }
  q.push = push;
  q.pop = pop;
  if (void* out = Q7DB_GetVarPtrAndLock(c.db, type, c.word(kOut), nullptr, nullptr)) {
    if (q.count > 0) std::memcpy(out, buf.p + uint64_t(q.first) * size, size);
    else std::memset(out, 0, size);
  }
  show(c, q.count == 0, q.count, q.first, q.second);
}
void fifo(Call& c) { queue(c, false); }
void lifo(Call& c) { queue(c, true); }

// ---- alarms --------------------------------------------------------------------------------

enum : uint8_t { kIdle = 0, kActive = 1, kAcked = 2 };

// IN, ACK, RST | Q, acknowledged
void alarm_m(Call& c) {
  uint8_t& s = c.inst[0];
  bool in = c.in_bool(0);
  if (s > kAcked) s = kIdle;
  if (s == kIdle && in) s = kActive;
  else if (s == kActive && c.in_bool(1)) s = kAcked;
  else if (s == kAcked && !in && c.in_bool(2)) s = kIdle;
  c.out_bool(3, s == kActive);
  c.out_bool(4, s == kAcked);
}

// IN, ACK | Q, acknowledged. An active alarm whose IN has fallen stays active until ACK.
void alarm_a(Call& c) {
  uint8_t& s = c.inst[0];
  bool in = c.in_bool(0);
  if (s > kAcked) s = kIdle;
  if (s == kIdle && in) s = kActive;
  else if (s == kActive && c.in_bool(1)) s = in ? kAcked : kIdle;
  else if (s == kAcked && !in) s = kIdle;
  c.out_bool(2, s == kActive);
  c.out_bool(3, s == kAcked);
}

constexpr ClassDesc kFifo{31, 24, 1, 13, fifo};
constexpr ClassDesc kLifo{32, 24, 1, 13, lifo};
constexpr ClassDesc kAlarmM{33, 1, 0, 5, alarm_m};
constexpr ClassDesc kAlarmA{34, 1, 0, 4, alarm_a};

constexpr fb::Entry kBlocks[] = {fb::entry<&kFifo>(), fb::entry<&kLifo>(), fb::entry<&kAlarmM>(),
                                 fb::entry<&kAlarmA>()};

}  // namespace

Q7FbHandler Q7Fb_QueueHandler(uint16_t class_id) { return fb::find(kBlocks, class_id); }
