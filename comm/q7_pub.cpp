// Public variables: the item table, the shared-register exchange and the change events.
#include "comm/q7_pub.h"

#include <cstring>

#include "comm/q7_evs.h"
#include "core/os/q7_bytes.h"
#include "core/os/q7_clock.h"
#include "core/os/q7_crc.h"
#include "core/vm/q7_database.h"
#include "host/fleetmem.h"
#include "platform/sched_outputs.h"

namespace {

// Keeps a table of watched variables and, once per cycle, reconciles the public ones with their
// shared registers and posts events to clients. Q7Pub_Start fills the table from the code image's
// list, Q7Pub_AddItem and Q7Pub_RemoveItem alter it later, and Q7Pub_Cycle walks it, running
// exchange_register before events so that a value arriving from the HMI is reported in the same
// cycle. Items sit densely in the database table and s_register_snapshot runs parallel to them by
// position, so code that adds or moves an item must treat both. The static state has no lock of
// its own, so calls must not overlap.
constexpr uint16_t kMaxAddress = 8192;
// Callers number clients 1 to 32, the items hold them as slots 0 to 31. At two bits each they fill
// the eight bytes of Q7PubItem::clients exactly, so a higher limit needs a larger array.
constexpr uint16_t kMaxClient = 32;
constexpr uint32_t kShortString = 222;  // longer STRING values go as a type-132 event first
// Set in the flags byte of a list record that ends with a four-byte raw offset.
constexpr uint8_t kRawFlag = 0x80;

// What the shared register and the variable last agreed on, per item. Kept apart from the
// item's event snapshot: while static items send no events (the alternative mode) the event
// snapshot stands still, and comparing the register with it would take every application
// write for an HMI write and undo it.
uint64_t s_register_snapshot[Q7DB_PUBLIC_COUNT];
// Set by every start and on-line change, cleared by the cycle after it: the first cycle of a
// run, in which the application's values overwrite the registers.
bool s_write_cycle = false;
// The event server whose clients subscriptions name, from the start to the stop.
Q7EvsServer* s_evs = nullptr;

// The codes form two separate ranges, so both are tested. Q7Pub_AddItem refuses a code outside
// them before using it to look up a variable or its size.
bool known_type(uint8_t type) {
  return (type >= Q7T_BOOL && type <= Q7T_STRING) || (type >= Q7T_SINT && type <= Q7T_ULINT);
}

Q7DbTable* table(Q7Database* db) { return Q7DB_GetTable(db, Q7TB_PUBLIC); }

// The pointer names a place in the table, not a lasting item: delete_item can put another item
// there, so do not hold it across a deletion.
Q7PubItem* item_at(Q7Database* db, uint32_t i) {
  return reinterpret_cast<Q7PubItem*>(Q7DB_GetElement(db, Q7TB_PUBLIC, i));
}

// Four clients share a byte, lowest pair first: slot 5 is in byte 1, shifted right by 2.
uint8_t client_state(const Q7PubItem* it, int c) {
  return uint8_t((it->clients[c / 4] >> (2 * (c % 4))) & 3);
}

// Clears the slot's pair before setting it and leaves the other three clients of the byte alone.
// The subscriber count is not touched; a caller that adds or drops a client changes it separately.
void set_client_state(Q7PubItem* it, int c, uint8_t state) {
  uint8_t shift = uint8_t(2 * (c % 4));
  it->clients[c / 4] = uint8_t((it->clients[c / 4] & ~(3u << shift)) | (uint32_t(state) << shift));
}

// Stops at zero because a static item starts with a count of 1 while all 32 slots are marked
// pending, so more clients can drop out than were counted. An unsigned wrap would give 65535.
void drop_subscriber(Q7PubItem* it) {
  if (it->subscribers > 0) --it->subscribers;
}

// The variable's bytes (a STRING's record, capacity byte first); null when the index or
// offset does not name a variable of the database.
uint8_t* locate(Q7Database* db, uint8_t type, uint16_t index, uint32_t raw_offset) {
  if (raw_offset == 0) return static_cast<uint8_t*>(Q7DB_GetVarPtrAndLock(db, type, index, nullptr, nullptr));
  uint8_t* raw = Q7DB_TableData(db, Q7TB_RAW);
  uint64_t size = Q7DB_TableBytes(db, Q7TB_RAW);
  if (!raw) return nullptr;
  // A STRING record is a capacity byte, a length byte, the characters and one closing byte, so at
  // least 3 bytes; the capacity may be read only once those are known to fit. Capacity 20 then
  // needs 23 bytes. The sums are done in 64 bits so that an offset near the 32-bit limit cannot
  // wrap.
  uint64_t need = type == Q7T_STRING ? 3 : Q7DB_TypeSize(type);
  if (uint64_t(raw_offset) + need > size) return nullptr;
  if (type == Q7T_STRING && uint64_t(raw_offset) + raw[raw_offset] + 3 > size) return nullptr;
  return raw + raw_offset;
}

// The item's value now: a STRING's record, or the value's bytes. Checked against the
// database each time, so a damaged table cannot reach outside it.
uint8_t* value_of(Q7Database* db, const Q7PubItem* it) {
  if (it->type != Q7T_STRING) return Q7DB_FromOffset(db, it->value, it->value_size);
  // For a STRING the stored offset points at the length byte, so the record starts one byte
  // earlier, and offset 0 has nothing before it. The first lookup covers the smallest record so
  // that the capacity can be read, the second the whole record.
  if (it->value < 1) return nullptr;
  uint8_t* record = Q7DB_FromOffset(db, it->value - 1, 3);
  return record ? Q7DB_FromOffset(db, it->value - 1, uint32_t(record[0]) + 3) : nullptr;
}

// Puts the bytes at the low end of a zeroed word, which on a little-endian host is the
// zero-extended value. The size must not exceed 8. exchange_register and build_event rely on this
// order when they mask and shift.
uint64_t bits_of(const uint8_t* p, uint32_t size) {
  uint64_t v = 0;
  std::memcpy(&v, p, size);
  return v;
}

// Caps the length at the capacity: with capacity 20 and length 35 the result is 20, so a damaged
// record is not read past its end.
uint32_t string_length(const uint8_t* record) { return record[1] <= record[0] ? record[1] : record[0]; }

// All eight bytes are cleared first because has_changed compares all eight, also those a short
// value leaves unused. A STRING can be too long to fit, so its CRC and length stand for it.
void take_snapshot(Q7PubItem* it, const uint8_t* p) {
  std::memset(it->snapshot, 0, sizeof it->snapshot);
  if (it->type == Q7T_STRING) {
    uint32_t n = string_length(p);
    uint16_t crc = Q7Util_Crc16(p + 2, n);
    std::memcpy(it->snapshot, &crc, 2);
    it->snapshot[2] = uint8_t(n);
  } else {
    std::memcpy(it->snapshot, p, it->value_size);
  }
}

// Bits, not values: a NaN stays unchanged from cycle to cycle.
bool has_changed(const Q7PubItem* it, const uint8_t* p) {
  // Works on a copy, so the item's own snapshot stays at the last value sent until events decides
  // to send again.
  Q7PubItem now = *it;
  take_snapshot(&now, p);
  return std::memcmp(now.snapshot, it->snapshot, sizeof now.snapshot) != 0;
}

// ---- shared registers ----------------------------------------------------------------------

uint64_t read_register(uint8_t type, uint16_t a) {
  // Signed values pass through the unsigned type of their own width so that they are not
  // sign-extended: SINT -1 returns 0xFF, the same as bits_of gives for the variable.
  uint32_t low = 0, high = 0;
  switch (type) {
    case Q7T_BOOL: { uint8_t v = 0; UserShare_Get_Coil(a, &v); return v; }
    case Q7T_SINT: { int8_t v = 0; UserShare_Get_Char(a, &v); return uint8_t(v); }
    case Q7T_USINT: { uint8_t v = 0; UserShare_Get_UChar(a, &v); return v; }
    case Q7T_INT: { int16_t v = 0; UserShare_Get_Short(a, &v); return uint16_t(v); }
    case Q7T_UINT: { uint16_t v = 0; UserShare_Get_UShort(a, &v); return v; }
    case Q7T_DINT: { int32_t v = 0; UserShare_Get_Long(a, &v); return uint32_t(v); }
    case Q7T_TIME:
    case Q7T_UDINT: { uint32_t v = 0; UserShare_Get_ULong(a, &v); return v; }
    case Q7T_REAL: {
      float v = 0;
      UserShare_Get_Float(a, &v);
      uint32_t b;
      std::memcpy(&b, &v, 4);
      return b;
    }
    case Q7T_LINT: UserShare_Get_Int64(a, &low, &high); break;
    case Q7T_ULINT: UserShare_Get_UInt64(a, &low, &high); break;
    case Q7T_LREAL: UserShare_Get_Double(a, &low, &high); break;
    default: return 0;
  }
  return uint64_t(high) << 32 | low;
}

// The reverse of read_register: the value's bits are at the low end of v, and the 8-byte types go
// out as two 32-bit halves. A type without a case, such as STRING, writes nothing.
void write_register(uint8_t type, uint16_t a, uint64_t v) {
  uint32_t low = uint32_t(v), high = uint32_t(v >> 32);
  switch (type) {
    case Q7T_BOOL: UserShare_Set_Coil(a, uint8_t(v)); break;
    case Q7T_SINT: UserShare_Set_Char(a, int8_t(uint8_t(v))); break;
    case Q7T_USINT: UserShare_Set_UChar(a, uint8_t(v)); break;
    case Q7T_INT: UserShare_Set_Short(a, int16_t(uint16_t(v))); break;
    case Q7T_UINT: UserShare_Set_UShort(a, uint16_t(v)); break;
    case Q7T_DINT: UserShare_Set_Long(a, int32_t(low)); break;
    case Q7T_TIME:
    case Q7T_UDINT: UserShare_Set_ULong(a, low); break;
    case Q7T_REAL: {
      float f;
      std::memcpy(&f, &low, 4);
      UserShare_Set_Float(a, f);
      break;
    }
    case Q7T_LINT: UserShare_Set_Int64(a, low, high); break;
    case Q7T_ULINT: UserShare_Set_UInt64(a, low, high); break;
    case Q7T_LREAL: UserShare_Set_Double(a, low, high); break;
    default: break;
  }
}

// REAL and LREAL compare as numbers (0.0 equals -0.0); equal bits are equal too, so that a
// NaN is not taken for a new HMI write every cycle.
bool same_value(uint8_t type, uint64_t a, uint64_t b) {
  if (a == b) return true;
  // Reached only when the bits differ, so it matters for the two zeros: 0x80000000 against 0 is
  // -0.0 against 0.0 and counts as equal.
  if (type == Q7T_REAL) {
    float x, y;
    uint32_t xa = uint32_t(a), yb = uint32_t(b);
    std::memcpy(&x, &xa, 4);
    std::memcpy(&y, &yb, 4);
    return x == y;
  }
  if (type == Q7T_LREAL) {
    double x, y;
    std::memcpy(&x, &a, 8);
    std::memcpy(&y, &b, 8);
    return x == y;
  }
  return false;
}

// Compares variable, register and the value they last agreed on. A register that moved away from
// the agreed value was written by the HMI and wins, even if the application changed the variable
// too. With agreed 5, variable 7 and register 5, the register becomes 7; with register 9 instead,
// the variable becomes 9.
void exchange_register(Q7PubItem* it, uint32_t n, uint8_t* p, bool write_cycle) {
  // Shifting a 64-bit value by 64 is undefined, hence the separate case for 8 bytes. A 2-byte
  // value gives 0xFFFF.
  uint64_t mask = it->value_size >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * it->value_size)) - 1;
  uint64_t value = bits_of(p, it->value_size);
  uint64_t& agreed = s_register_snapshot[n];
  if (write_cycle) {
    write_register(it->type, it->address, value);
    // The register is read back, not assumed to hold the value. If it kept something else,
    // recording the variable's value here would make the next cycle see an HMI write and overwrite
    // the variable.
    agreed = read_register(it->type, it->address) & mask;
    return;
  }
  uint64_t reg = read_register(it->type, it->address) & mask;
  if (same_value(it->type, reg, agreed)) {
    // The HMI has not written it: the application's value goes out when it changed.
    if (!same_value(it->type, value, agreed)) {
      write_register(it->type, it->address, value);
      agreed = read_register(it->type, it->address) & mask;
    }
  } else {
    std::memcpy(p, &reg, it->value_size);
    // Without this the register would still look freshly written in the next cycle and would
    // override the application again and again.
    agreed = reg;
  }
}

// ---- events --------------------------------------------------------------------------------

struct Event {
  // The fullest event has 5 bytes of head, a length byte, 222 characters and a 4-byte offset, 232
  // in all, so its length fits one byte.
  uint8_t data[255];
  uint8_t length;
  const uint8_t* chars;  // a long STRING's characters for the type-132 event, else null
  uint8_t chars_length;
};

// Lays the event out big-endian: public address or item number + 1, type, index, value and, for an
// item with a raw offset or index 0, that offset. A static DINT of value 5 at address 100 with
// index 7 gives 00 64, the type, 00 07 and 00 00 00 05, 9 bytes. For a long STRING, e->chars
// points into the variable itself, so the event must be posted before that changes.
void build_event(const Q7PubItem* it, uint32_t n, const uint8_t* p, Event* e) {
  bool by_address = it->state & Q7PUB_STATIC;
  bool send_offset = it->raw_offset != 0 || it->index == 0;
  uint8_t* d = e->data;
  Q7_PutBE16(d, by_address ? it->address : uint16_t(n + 1));
  d[2] = it->type;
  Q7_PutBE16(d + 3, send_offset ? 0 : it->index);
  uint32_t at = 5;
  e->chars = nullptr;
  e->chars_length = 0;
  if (it->type == Q7T_STRING) {
    uint32_t len = string_length(p);
    if (len > kShortString) {
      e->chars = p + 2;
      e->chars_length = uint8_t(len);
      // A length of 0 takes the place of the text, which travels ahead in the other event.
      d[at++] = 0;
    } else {
      d[at++] = uint8_t(len);
      std::memcpy(d + at, p + 2, len);
      at += len;
    }
  } else {
    uint64_t v = bits_of(p, it->value_size);
    for (uint32_t i = 0; i < it->value_size; ++i)
      d[at + i] = uint8_t(v >> (8 * (it->value_size - 1 - i)));
    at += it->value_size;
  }
  if (send_offset) {
    Q7_PutBE32(d + at, it->raw_offset);
    at += 4;
  }
  e->length = uint8_t(at);
}

// Brings each listed client up to date or records why not. A client that is gone loses its slot;
// one that was refused stays pending and sets Q7PUB_PENDING on the item, which makes events try
// again next cycle. With pending_only, clients that already have the value are passed over.
void post_item(Q7EvsServer* evs, Q7PubItem* it, const Event& e, bool pending_only,
               uint32_t date, uint32_t time) {
  uint8_t sub = (it->state & Q7PUB_STATIC) ? Q7EVS_SUB_BY_ADDRESS : Q7EVS_SUB_SUBSCRIPTION;
  for (int c = 0; c < kMaxClient; ++c) {
    uint8_t st = client_state(it, c);
    if (st == Q7PUB_CLIENT_NONE || (pending_only && st != Q7PUB_CLIENT_PENDING)) continue;
    int refused = 0;
    int connected = 1;
    // The characters go first, and the variable event follows only if they were taken. When either
    // is refused, the retry builds and posts both again.
    if (e.chars) {
      connected = Q7Evs_PostToSlot(evs, c, Q7EVS_LONG_STRING, sub, e.chars_length, e.chars,
                                   date, time, &refused);
    }
    if (connected && !refused)
      connected = Q7Evs_PostToSlot(evs, c, Q7EVS_VARIABLE, sub, e.length, e.data, date, time,
                                   &refused);
    if (!connected) {
      // This is also how the subscriptions of a vanished client end: when the count reaches 0,
      // Q7Pub_Cycle deletes the item.
      set_client_state(it, c, Q7PUB_CLIENT_NONE);
      drop_subscriber(it);
    } else if (refused) {
      set_client_state(it, c, Q7PUB_CLIENT_PENDING);
      it->state |= Q7PUB_PENDING;
    } else {
      set_client_state(it, c, Q7PUB_CLIENT_SENT);
    }
  }
}

void events(Q7Database* db, Q7EvsServer* evs, Q7PubItem* it, uint32_t n, uint8_t* p,
            bool clients_changed, uint32_t date, uint32_t time) {
  bool changed;
  // A change among the clients sends the current value again. A static item takes in every free
  // slot, and post_item drops those with nobody connected; a subscription keeps to the clients it
  // already has.
  if (clients_changed) {
    for (int c = 0; c < kMaxClient; ++c) {
      uint8_t st = client_state(it, c);
      if (it->state & Q7PUB_STATIC) {
        if (st == Q7PUB_CLIENT_NONE) {
          set_client_state(it, c, Q7PUB_CLIENT_PENDING);
          ++it->subscribers;
        }
      } else if (st != Q7PUB_CLIENT_NONE) {
        set_client_state(it, c, Q7PUB_CLIENT_PENDING);
      }
    }
    changed = true;
  } else if (!(it->state & Q7PUB_SNAPSHOT)) {
    // A new item has an all-zero snapshot, and comparing with it would keep a variable whose value
    // is 0 from being sent the first time.
    it->state |= Q7PUB_SNAPSHOT;
    changed = true;
  } else {
    changed = has_changed(it, p);
  }
  Event e;
  if (changed) {
    take_snapshot(it, p);
    it->state |= Q7PUB_SNAPSHOT;
    // Cleared before posting because post_item sets the bit again on a refusal; clearing it
    // afterwards would lose the retry.
    it->state &= uint16_t(~Q7PUB_PENDING);
    build_event(it, n, p, &e);
    post_item(evs, it, e, false, date, time);
  } else if (it->state & Q7PUB_PENDING) {
    it->state &= uint16_t(~Q7PUB_PENDING);
    build_event(it, n, p, &e);
    post_item(evs, it, e, true, date, time);
  }
}

// Deleting moves the last item into the freed place.
void delete_item(Q7Database* db, uint32_t n) {
  // Needs n below the used count. The register snapshot moves along because it is found by
  // position, and the vacated last place is zeroed so that its type marks it empty.
  Q7DbTable* t = table(db);
  uint32_t last = t->used - 1u;
  if (n != last) {
    std::memcpy(item_at(db, n), item_at(db, last), sizeof(Q7PubItem));
    s_register_snapshot[n] = s_register_snapshot[last];
  }
  std::memset(item_at(db, last), 0, sizeof(Q7PubItem));
  t->used = uint16_t(last);
}

// An item by index and one by raw offset count as different even where both reach the same bytes.
// The public address plays no part.
bool same_variable(const Q7PubItem* it, uint8_t type, uint16_t index, uint32_t raw_offset) {
  return it->type == type && it->index == index && it->raw_offset == raw_offset;
}

void clear_table(Q7Database* db) {
  Q7DbTable* t = table(db);
  if (!t) return;
  if (uint8_t* items = Q7DB_TableData(db, Q7TB_PUBLIC)) std::memset(items, 0, Q7DB_TableBytes(db, Q7TB_PUBLIC));
  t->used = 0;
}

// The image's list, record by record; 1 when a record was refused or the list is damaged.
int register_static(const Q7CodeImage* image, Q7Database* db) {
  const uint8_t* list = Q7Code_GetPublicList(image);
  if (!list) return 0;
  uint64_t at = uint64_t(list - image->bytes);
  int refused = 0;
  for (;;) {
    uint8_t type = 0, flags = 0;
    uint16_t index = 0, address = 0, words = 0;
    if (!Q7Code_Read8(image, at, &type)) return 1;
    if (type == 0) break;
    if (!Q7Code_Read8(image, at + 1, &flags) || !Q7Code_Read16(image, at + 2, &index) ||
        !Q7Code_Read16(image, at + 4, &address) || !Q7Code_Read16(image, at + 6, &words))
      return 1;
    // A record is 8 bytes, then `words` 16-bit words that are skipped unread, then the raw offset
    // if flagged: 3 words and the flag make 8 + 6 + 4 = 18 bytes.
    at += 8 + 2ull * words;
    uint32_t raw_offset = 0;
    if (flags & kRawFlag) {
      if (!Q7Code_Read32(image, at, &raw_offset)) return 1;
      at += 4;
    }
    // A refused record does not stop the rest of the list. A damaged list does, and the items
    // added up to there stay.
    if (Q7Pub_AddItem(db, 0, type, index, address, raw_offset) == 0) refused = 1;
  }
  return refused;
}

}  // namespace

// Client 0 adds a static item; another client joins an existing subscription to the same variable,
// or gets a new item if there is none. Either way the item is left without Q7PUB_SNAPSHOT, which
// makes its next pass through events send the value without comparing.
int Q7Pub_AddItem(Q7Database* db, uint16_t client, uint8_t type, uint16_t index,
                  uint16_t address, uint32_t raw_offset) {
  Q7DbTable* t = db ? table(db) : nullptr;
  if (!t || client > kMaxClient || !known_type(type)) return 0;
  uint8_t* p = locate(db, type, index, raw_offset);
  if (!p) return 0;
  // A subscription names an event-server client that exists (is connected now).
  if (client != 0 && !Q7Evs_ClientConnected(s_evs, client - 1)) return 0;
  if (client != 0) {
    for (uint32_t n = 0; n < t->used; ++n) {
      Q7PubItem* it = item_at(db, n);
      // Static items are passed over, so a client subscribing to a public variable gets a separate
      // item with its own slots and count.
      if (!it || (it->state & Q7PUB_STATIC) || !same_variable(it, type, index, raw_offset)) continue;
      if (client_state(it, client - 1) != Q7PUB_CLIENT_NONE) return 0;  // already subscribed
      set_client_state(it, client - 1, Q7PUB_CLIENT_PENDING);
      // Every subscriber gets the value once more.
      it->state = Q7PUB_PENDING;
      ++it->subscribers;
      return int(n + 1);
    }
  }
  // There are two limits: the table in this database, and s_register_snapshot, whose size is
  // fixed.
  if (t->used >= t->capacity || t->used >= Q7DB_PUBLIC_COUNT) return 0;
  uint32_t n = t->used;
  Q7PubItem* it = item_at(db, n);
  if (!it) return 0;
  std::memset(it, 0, sizeof *it);
  it->type = type;
  it->index = index;
  it->raw_offset = raw_offset;
  it->value_size = type == Q7T_STRING ? 1 : uint8_t(Q7DB_TypeSize(type));
  // Kept as a database offset that value_of resolves and checks again each cycle.
  it->value = Q7DB_ToOffset(db, type == Q7T_STRING ? p + 1 : p);
  it->subscribers = 1;
  if (client != 0) {
    // Marked as sent although nothing has gone out yet: the missing Q7PUB_SNAPSHOT makes the first
    // pass post to every slot in use.
    set_client_state(it, client - 1, Q7PUB_CLIENT_SENT);
  } else {
    std::memset(it->clients, 0xAA, sizeof it->clients);  // every client: pending
    it->state = Q7PUB_STATIC | Q7PUB_PENDING;
    it->address = address;
  }
  s_register_snapshot[n] = 0;
  t->used = uint16_t(n + 1);
  return int(n + 1);
}

int Q7Pub_RemoveItem(Q7Database* db, uint16_t client, uint8_t type, uint16_t index,
                     uint32_t raw_offset) {
  Q7DbTable* t = db ? table(db) : nullptr;
  if (!t || client > kMaxClient) return 1;
  for (uint32_t n = 0; n < t->used; ++n) {
    Q7PubItem* it = item_at(db, n);
    if (!it || !same_variable(it, type, index, raw_offset)) continue;
    if (client == 0) {
      if (!(it->state & Q7PUB_STATIC)) return 1;
      delete_item(db, n);
      return 0;
    }
    if ((it->state & Q7PUB_STATIC) || client_state(it, client - 1) == Q7PUB_CLIENT_NONE) continue;
    set_client_state(it, client - 1, Q7PUB_CLIENT_NONE);
    drop_subscriber(it);
    // delete_item may have put another item in place n, so the function returns at once and does
    // not go on with the loop.
    if (it->subscribers == 0) delete_item(db, n);
    return 0;
  }
  return 1;
}

// The table is emptied first, subscriptions included, so after the reset event clients have to
// subscribe again. Without an image the table stays empty and the result is 0.
int Q7Pub_Start(const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs) {
  if (!db) return 1;
  s_evs = evs;
  clear_table(db);
  // The schedule's outputs are the public variables at 5001..5030 of the code from now on,
  // bound again by the next (write) cycle.
  sched_forget_outputs();
  // New items start with an agreed value of 0, so without a write cycle a register still holding
  // an old value would pass for an HMI write and overwrite the variable.
  s_write_cycle = true;
  Q7Evs_PostAll(evs, Q7EVS_SYSTEM, Q7EVS_PUB_RESET, 0, nullptr);
  return image ? register_static(image, db) : 0;
}

void Q7Pub_Stop(Q7Database* db, Q7EvsServer* evs) {
  s_evs = nullptr;
  Q7Evs_ResetVarQueues(evs);
  Q7Evs_PostAll(evs, Q7EVS_SYSTEM, Q7EVS_PUB_STOPPED, 0, nullptr);
  if (db) clear_table(db);
}

void Q7Pub_Cycle(Q7Database* db, Q7EvsServer* evs) {
  if (!db || !evs) return;
  Q7AppStatus* st = Q7DB_GetStatus(db);
  Q7DbTable* t = table(db);
  if (!st || !t) return;
  bool write_cycle = s_write_cycle || (st->options & Q7OPT_AFTER_CHANGE);
  // Cleared only past the checks above, so a cycle that returns early leaves the first write still
  // to be done.
  s_write_cycle = false;
  bool clients_changed = Q7Evs_TakeClientsChanged(evs) != 0;
  bool static_events = !(st->flags & Q7ST_PUBLIC_ALT);
  uint32_t date = Q7Os_GetDate();
  uint32_t time = Q7Os_GetTimeOfDay();
  uint32_t used = t->used;
  // A count above the capacity, as in a damaged table, is cut back before it is used.
  if (used > t->capacity) used = t->used = t->capacity;
  // Runs from the end because delete_item fills place k with the last item: going down, that one
  // has already been handled; going up, it would be skipped.
  for (uint32_t k = used; k-- > 0;) {
    Q7PubItem* it = item_at(db, k);
    if (!it || it->type == 0) continue;
    uint8_t* p = value_of(db, it);
    if (!p) continue;
    bool is_static = it->state & Q7PUB_STATIC;
    // Subscriptions have no public address and a STRING has no register, so both go on to events
    // alone.
    if (is_static && it->address >= 1 && it->address <= kMaxAddress && it->type != Q7T_STRING) {
      exchange_register(it, k, p, write_cycle);
      if (write_cycle) sched_bind_output(it->address, it->type, it->index, it->raw_offset);
    }
    if (!is_static || static_events) events(db, evs, it, k, p, clients_changed, date, time);
    // post_item may just have dropped the last client.
    if (!is_static && it->subscribers == 0) delete_item(db, k);
  }
}
