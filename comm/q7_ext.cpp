// External variables: the tables built from the image, the link state machine, frames and
// values.
#include "comm/q7_ext.h"

#include <cstring>

#include "comm/q7_evs.h"
#include "core/os/q7_bytes.h"
#include "core/os/q7_clock.h"
#include "core/os/q7_socket.h"
#include "core/vm/q7_conv.h"
#include "core/vm/q7_database.h"

namespace {

// Turns the image's link and variable lists into two database tables, then drives one TCP client
// link per producer from the cycle. Q7Ext_Build must come first because it clears both tables;
// Q7Ext_BindVars then fills in the value and lock offsets, Q7Ext_OpenAll starts the connections
// and Q7Ext_Cycle steps them. A link alternates between reading a frame and sending its request,
// which acknowledges that frame and asks for the next. Received values go through apply_frame and
// apply_value into local variables, while state changes rewrite the link's status entries. Links
// and variables refer to each other by database offset, with 0 meaning none.
constexpr uint16_t kFirstOfPair = 0x10;
constexpr uint16_t kSecondOfPair = 0x20;
constexpr uint16_t kNoStampCheck = 0x40;
constexpr uint16_t kHasData = 0x0001;
constexpr uint8_t kRawFollows = 0x80;
constexpr uint8_t kVarRaw = 0x01;  // Q7ExtVar::reserved: the variable lies in the raw area
// Compared with "greater than", so exactly 5000 ms is not yet late. The same limit paces the retry
// of a closed link.
constexpr uint32_t kLateMs = 5000;
constexpr uint32_t kRecordHead = 10;
constexpr uint32_t kMaxEntries = 0xFFFF;  // table capacities are 16 bits
// Bounds the work of one discard_input call, so that a peer that keeps sending cannot hold the
// cycle thread.
constexpr uint32_t kDiscardPerStep = 4096;

// kStatus and the status-bit kinds describe the link itself; the others are written when an event
// for their address arrives, and kFailMask also on link changes.
enum Kind : uint8_t { kValue = 1, kStatus = 2, kFailMask = 3, kTime = 4, kDate = 5 };

// Bit n (0..6) of a status-bit entry (kind 6 + 16 (n + 1)), or -1.
int status_bit(uint8_t kind) {
  // Kind 22 gives bit 0, 38 gives bit 1 and 118 gives bit 6. For 54: (54 - 6) / 16 - 1 = 2.
  if (kind < 22 || (kind - 6) % 16 != 0) return -1;
  int n = (kind - 6) / 16 - 1;
  return n <= 6 ? n : -1;
}

bool status_entry(uint8_t kind) { return kind == kStatus || status_bit(kind) >= 0; }

struct LinkRecord {
  uint64_t at;
  uint16_t size, port, flags, first, count;
};

struct VarEntry {
  uint8_t type, kind;
  uint16_t index, address;
  uint32_t raw_offset;
  bool raw;
};

// Walks the link records up to the end mark or the first one that does not lie whole in
// the image with its address text; every caller stops at the same place.
template <class F>
uint32_t walk_links(const Q7CodeImage* image, F each) {
  const uint8_t* links = nullptr;
  if (!image || !Q7Code_GetExtLinks(image, &links, nullptr)) return 0;
  uint64_t at = uint64_t(links - image->bytes);
  uint32_t n = 0;
  while (n < kMaxEntries) {
    uint16_t size = 0;
    if (!Q7Code_Read16(image, at, &size) || size == 0) break;
    const uint8_t* r = Q7Code_Bytes(image, at, size);
    if (size <= kRecordHead || !r) break;
    const char* text = reinterpret_cast<const char*>(r + kRecordHead);
    // The NUL must lie inside the record, because the address is later handed on as a C string.
    if (strnlen(text, size - kRecordHead) >= size - kRecordHead) break;
    each(n, LinkRecord{at, size, Q7_GetLE16(r + 2), Q7_GetLE16(r + 4), Q7_GetLE16(r + 6),
                       Q7_GetLE16(r + 8)});
    ++n;
    at += size;
  }
  return n;
}

// Walks the variable entries up to the type byte 0 or the first entry that is cut off, which is
// not counted. An entry takes 6 bytes, or 10 with a raw offset, so the position of a later entry
// is known only by walking the earlier ones.
template <class F>
uint32_t walk_vars(const Q7CodeImage* image, F each) {
  const uint8_t* vars = nullptr;
  if (!image || !Q7Code_GetExtLinks(image, nullptr, &vars)) return 0;
  uint64_t at = uint64_t(vars - image->bytes);
  uint32_t n = 0;
  while (n < kMaxEntries) {
    VarEntry e{};
    uint8_t kind = 0;
    if (!Q7Code_Read8(image, at, &e.type) || e.type == 0) break;
    if (!Q7Code_Read8(image, at + 1, &kind) || !Q7Code_Read16(image, at + 2, &e.index) ||
        !Q7Code_Read16(image, at + 4, &e.address))
      break;
    at += 6;
    // Bit 7 only tells that an offset follows. It is removed here so that kinds compare directly,
    // and is kept separately as the raw flag.
    e.kind = kind & 0x7F;
    e.raw = kind & kRawFollows;
    if (e.raw) {
      if (!Q7Code_Read32(image, at, &e.raw_offset)) break;
      at += 4;
    }
    each(n, e);
    ++n;
  }
  return n;
}

Q7ExtLink* link_at(Q7Database* db, uint32_t i) {
  return reinterpret_cast<Q7ExtLink*>(Q7DB_GetElement(db, Q7TB_EXTLINKS, i));
}

Q7ExtVar* var_at(Q7Database* db, uint32_t i) {
  return reinterpret_cast<Q7ExtVar*>(Q7DB_GetElement(db, Q7TB_EXTVARS, i));
}

// Clamped to the capacity, so loops over the table stay inside it even if the used count is too
// large.
uint32_t used(Q7Database* db, int table) {
  const Q7DbTable* t = Q7DB_GetTable(db, table);
  return t ? (t->used < t->capacity ? t->used : t->capacity) : 0;
}

// The link's variables (or its partner's), checked to lie in table 34.
Q7ExtVar* vars_of(Q7Database* db, uint32_t offset, uint32_t count) {
  if (offset == 0 || count == 0) return nullptr;
  uint8_t* p = Q7DB_FromOffset(db, offset, count * uint32_t(sizeof(Q7ExtVar)));
  uint8_t* table = Q7DB_TableData(db, Q7TB_EXTVARS);
  if (!p || !table || p < table ||
      uint64_t(p - table) + uint64_t(count) * sizeof(Q7ExtVar) > Q7DB_TableBytes(db, Q7TB_EXTVARS))
    return nullptr;
  return reinterpret_cast<Q7ExtVar*>(p);
}

// The partner link of a pair, or null.
Q7ExtLink* partner_of(Q7Database* db, Q7ExtLink* link) {
  if (link->partner_var == 0) return nullptr;
  uint8_t* base = Q7DB_TableData(db, Q7TB_EXTLINKS);
  uint32_t i = uint32_t((reinterpret_cast<uint8_t*>(link) - base) / sizeof(Q7ExtLink));
  // Relies on Q7Ext_Build pairing neighbours only. For a link at index 0 that is not the first of
  // a pair, i - 1 wraps to a huge number, which the range check below rejects.
  uint32_t j = (link->link_flags & kFirstOfPair) ? i + 1 : i - 1;
  return j < used(db, Q7TB_EXTLINKS) ? link_at(db, j) : nullptr;
}

// The variable's bytes (a STRING's record), null when it has none or it left its table.
uint8_t* value_of(Q7Database* db, const Q7ExtVar* v) {
  if (v->value == 0) return nullptr;
  if (v->type == Q7T_STRING) {
    // The record's first byte decides its size, so 3 bytes are checked before it is read and the
    // full length, that byte plus 3, afterwards.
    uint8_t* record = Q7DB_FromOffset(db, v->value, 3);
    return record ? Q7DB_FromOffset(db, v->value, uint32_t(record[0]) + 3) : nullptr;
  }
  uint32_t size = Q7DB_TypeSize(v->type);
  return size ? Q7DB_FromOffset(db, v->value, size) : nullptr;
}

// An entry without a lock byte or mask counts as unlocked and may be written.
bool locked(Q7Database* db, const Q7ExtVar* v) {
  if (v->lock == 0 || v->lock_mask == 0) return false;
  const uint8_t* l = Q7DB_FromOffset(db, v->lock, 1);
  return l && (*l & v->lock_mask);
}

// A 32-bit unsigned value, converted to the variable's type.
void store_unsigned(uint8_t* p, const Q7ExtVar* v, uint32_t value) {
  // For a STRING, p points at its record, which a number must not overwrite.
  if (v->type == Q7T_STRING) return;
  Q7Conv_ConvertRaw(p, &value, v->type, Q7T_UDINT);
}

bool integer_type(uint8_t type) {
  switch (type) {
    case Q7T_SINT: case Q7T_USINT: case Q7T_INT: case Q7T_UINT: case Q7T_DINT: case Q7T_UDINT:
    case Q7T_LINT: case Q7T_ULINT: return true;
    default: return false;
  }
}

// The first link of a pair takes the low four bits and the second the high four, whichever of them
// asks. First closed (2) and second without values (4) gives 0x42; a single link gives its plain
// status.
uint8_t pair_status(Q7Database* db, Q7ExtLink* link) {
  Q7ExtLink* partner = partner_of(db, link);
  uint8_t own = Q7Ext_LinkStatus(link);
  if (!partner) return own;
  uint8_t other = Q7Ext_LinkStatus(partner);
  return (link->link_flags & kFirstOfPair) ? uint8_t(own | other << 4) : uint8_t(other | own << 4);
}

// Bit 0 stands for the first link and bit 1 for the second; a bit is set for a status other than
// 0, so a connected link without values counts as failed too. Status 0 and 4 give mask 2.
uint8_t failure_mask(Q7Database* db, Q7ExtLink* link) {
  Q7ExtLink* partner = partner_of(db, link);
  uint8_t own = Q7Ext_LinkStatus(link) != 0;
  if (!partner) return own;
  uint8_t other = Q7Ext_LinkStatus(partner) != 0;
  return (link->link_flags & kFirstOfPair) ? uint8_t(own | other << 1) : uint8_t(other | own << 1);
}

void write_status_vars(Q7Database* db, Q7ExtLink* link) {
  Q7ExtVar* vars = vars_of(db, link->first_var, link->var_count);
  if (!vars) return;
  uint8_t s = pair_status(db, link);
  // Stops at the first entry with a public address, so status entries must stand at the head of
  // the link's list; one placed later would not be updated.
  for (uint32_t i = 0; i < link->var_count && vars[i].address == 0; ++i) {
    Q7ExtVar* v = &vars[i];
    uint8_t* p = value_of(db, v);
    if (!p || locked(db, v)) continue;
    if (v->kind == kStatus) {
      if (v->type == Q7T_BOOL) {
        *p = s != 0;
      } else if (integer_type(v->type) && v->type != Q7T_LINT && v->type != Q7T_ULINT) {
        store_unsigned(p, v, s);
      }
    } else if (int n = status_bit(v->kind); n >= 0) {
      if (v->type == Q7T_BOOL) {
        *p = s != 0;
      } else if (integer_type(v->type)) {
        uint32_t size = Q7DB_TypeSize(v->type);
        // Read, change one bit, write back: the variable's other bits survive, so several entries
        // can share one variable. Copying the first size bytes into a 64-bit word relies on a
        // little-endian host.
        uint64_t bits = 0;
        std::memcpy(&bits, p, size);
        bits = s != 0 ? bits | (uint64_t(1) << n) : bits & ~(uint64_t(1) << n);
        std::memcpy(p, &bits, size);
      }
    }
  }
}

// Scans the whole list, unlike write_status_vars, because a mask entry may carry a public address
// and stand among the value entries.
void write_mask_vars(Q7Database* db, Q7ExtLink* link) {
  Q7ExtVar* vars = vars_of(db, link->first_var, link->var_count);
  if (!vars) return;
  uint8_t mask = failure_mask(db, link);
  for (uint32_t i = 0; i < link->var_count; ++i) {
    Q7ExtVar* v = &vars[i];
    if (v->kind != kFailMask) continue;
    uint8_t* p = value_of(db, v);
    if (p && !locked(db, v)) store_unsigned(p, v, mask);
  }
}

void write_link_vars(Q7Database* db, Q7ExtLink* link) {
  write_mask_vars(db, link);
  write_status_vars(db, link);
}

// Returns the link's record in the code, or null if it does not lie there whole with a terminated
// address. The 11 bytes checked first are the smallest valid record and make its size field
// readable.
const uint8_t* definition_of(Q7Database* db, const Q7ExtLink* link) {
  const uint8_t* head = Q7DB_CodeAt(db, link->definition, kRecordHead + 1);
  if (!head) return nullptr;
  uint16_t size = Q7_GetLE16(head);
  const uint8_t* r = Q7DB_CodeAt(db, link->definition, size);
  if (!r || size <= kRecordHead) return nullptr;
  const char* text = reinterpret_cast<const char*>(r + kRecordHead);
  return strnlen(text, size - kRecordHead) < size - kRecordHead ? r : nullptr;
}

// Starts a connection attempt with the counters and the has-data flag cleared. On failure the link
// stays closed with its clock at 0, so step_link tries again after the late limit. The state is
// set before the status entries are written, since they are computed from it.
void connect_link(Q7Database* db, Q7ExtLink* link) {
  link->last_activity = 0;
  link->expected = 0;
  link->received = 0;
  link->sent = 0;
  link->flags &= uint16_t(~kHasData);
  const uint8_t* r = definition_of(db, link);
  uint8_t pending = 0;
  int32_t s = -1;
  if (r && Q7Os_TcpConnect(reinterpret_cast<const char*>(r + kRecordHead), Q7_GetLE16(r + 2), &s,
                           &pending) == 0) {
    link->socket = s;
    link->state = Q7EXT_CONNECTING;
  } else {
    link->socket = -1;
    link->state = Q7EXT_CLOSED;
  }
  write_link_vars(db, link);
}

void close_link(Q7Database* db, Q7ExtLink* link) {
  Q7Os_SocketClose(link->socket);
  link->socket = -1;
  link->state = Q7EXT_CLOSED;
  link->last_activity = 0;
  link->flags &= uint16_t(~kHasData);
  write_link_vars(db, link);
}

// False when the connection broke.
bool discard_input(Q7ExtLink* link) {
  // Reads until nothing is waiting or at least 4096 bytes are gone; whatever is left then stays in
  // the socket.
  uint8_t sink[512];
  for (uint32_t total = 0; total < kDiscardPerStep;) {
    uint8_t error = 0;
    uint16_t got = Q7Os_TcpRecv(link->socket, sizeof sink, sink, &error);
    if (error) return false;
    if (got == 0) return true;
    total += got;
  }
  return true;
}

// 1 when a whole frame is in the buffer; the link is closed on errors.
bool read_frame(Q7Database* db, Q7ExtLink* link) {
  uint8_t error = 0;
  // The header is read alone first, so that no byte beyond this frame is taken. Both parts may
  // arrive over several cycles, with received keeping the position; it must be 0 again before the
  // next frame.
  if (link->received < 4) {
    uint16_t got = Q7Os_TcpRecv(link->socket, 4u - link->received, link->buffer + link->received, &error);
    if (error) {
      close_link(db, link);
      return false;
    }
    link->received = uint16_t(link->received + got);
    if (link->received < 4) return false;
    if (link->buffer[0] != 'Q' || link->buffer[1] != '7') {
      discard_input(link);
      close_link(db, link);
      return false;
    }
    // The length field leaves out the 4 header bytes: 0x0020 gives 36 bytes in total. The largest
    // field that fits the buffer is 1020.
    uint32_t expected = uint32_t(Q7_GetBE16(link->buffer + 2)) + 4;
    // The buffer holds 1024 bytes: a longer frame cannot be taken, and the link starts over.
    if (expected > sizeof link->buffer) {
      close_link(db, link);
      return false;
    }
    link->expected = uint16_t(expected);
  }
  if (link->received < link->expected) {
    uint16_t got = Q7Os_TcpRecv(link->socket, uint32_t(link->expected - link->received),
                                link->buffer + link->received, &error);
    if (error) {
      close_link(db, link);
      return false;
    }
    link->received = uint16_t(link->received + got);
  }
  return link->received >= link->expected;
}

// 1 once the whole request is out; the link is closed on errors.
bool send_request(Q7Database* db, Q7ExtLink* link) {
  // Input waiting at this point is dropped, on each call, before the next part of the request goes
  // out.
  if (!discard_input(link)) {
    close_link(db, link);
    return false;
  }
  uint8_t error = 0;
  // A partial send continues at sent in a later cycle, so sent must be 0 when a new request
  // begins.
  uint32_t left = uint32_t(sizeof link->request) - link->sent;
  uint16_t n = Q7Os_TcpSend(link->socket, left, link->request + link->sent, &error);
  if (error) {
    close_link(db, link);
    return false;
  }
  link->sent = uint16_t(link->sent + n);
  return link->sent >= sizeof link->request;
}

// Bytes of a value of this type in an event, 0 for a type that cannot be decoded.
uint32_t event_value_size(uint8_t type) {
  switch (type) {
    case Q7T_BOOL: case Q7T_SINT: case Q7T_USINT: return 1;
    case Q7T_INT: case Q7T_UINT: return 2;
    case Q7T_DINT: case Q7T_REAL: case Q7T_TIME: case Q7T_UDINT: return 4;
    case Q7T_LINT: case Q7T_LREAL: case Q7T_ULINT: return 8;
    // STRING ends up here as well; apply_frame works out its length from the data.
    default: return 0;
  }
}

// Of two producers of one variable the newer value wins.
bool check_stamp(Q7Database* db, Q7ExtLink* link, uint32_t position, Q7ExtVar* v, uint32_t date,
                 uint32_t time) {
  // Without a partner, or with the check switched off, the value is taken and no stamp is stored.
  if (link->partner_var == 0 || (link->link_flags & kNoStampCheck)) return true;
  Q7ExtVar* other = vars_of(db, link->partner_var, link->var_count);
  if (other) {
    // Entry i of one list corresponds to entry i of the partner's, which is why paired lists must
    // have equal length. An equal stamp is accepted: with the partner at time 500 on the same
    // date, 499 is refused and 500 is taken.
    const Q7ExtVar& o = other[position];
    if (date < o.date || (date == o.date && time < o.time)) return false;
  }
  v->date = date;
  v->time = time;
  return true;
}

// Writes one event to the entries with its address. Several entries may share an address, for
// instance one for the value and others for its time and date, so the loop goes on after a match.
void apply_value(Q7Database* db, Q7ExtLink* link, uint16_t address, uint32_t date,
                 uint32_t time, uint8_t type, const uint8_t* value) {
  Q7ExtVar* vars = vars_of(db, link->first_var, link->var_count);
  if (!vars) return;
  uint32_t size = event_value_size(type);
  for (uint32_t i = 0; i < link->var_count; ++i) {
    Q7ExtVar* v = &vars[i];
    // Needs the list sorted by ascending address; an entry behind a larger address would not be
    // found.
    if (v->address > address) break;
    if (v->address != address || status_entry(v->kind)) continue;
    uint8_t* p = value_of(db, v);
    // check_stamp comes last because it also stores the stamp: a forced or unbound variable must
    // not record a value it did not take.
    if (!p || locked(db, v) || !check_stamp(db, link, i, v, date, time)) continue;
    switch (v->kind) {
      case kValue: {
        if (size == 0 || v->type == Q7T_STRING) break;  // STRING is not converted
        uint64_t bits = 0;
        // Builds the number from big-endian bytes: an INT sent as 01 2C becomes 300. It is then
        // copied at its own width, so that the conversion finds a native value of the sent type.
        for (uint32_t k = 0; k < size; ++k) bits = bits << 8 | value[k];
        uint8_t native[8];
        switch (size) {
          case 1: native[0] = uint8_t(bits); break;
          case 2: { uint16_t w = uint16_t(bits); std::memcpy(native, &w, 2); break; }
          case 4: { uint32_t w = uint32_t(bits); std::memcpy(native, &w, 4); break; }
          default: std::memcpy(native, &bits, 8); break;
        }
        Q7Conv_ConvertRaw(p, native, v->type, type);
        break;
      }
      case kFailMask: store_unsigned(p, v, failure_mask(db, link)); break;
      case kTime: store_unsigned(p, v, time); break;
      case kDate: store_unsigned(p, v, date); break;
      default: break;
    }
  }
}

void apply_frame(Q7Database* db, Q7ExtLink* link) {
  const uint8_t* f = link->buffer;
  uint32_t length = link->received;
  if (length < 6 || f[4] != Q7EVS_KIND) return;
  uint32_t count = f[5];
  uint32_t at = 6;
  // Only the last relevant event of the frame decides the link's state: a stop followed by a value
  // leaves it with values, a value followed by a stop leaves it without.
  enum { kNone, kValues, kStopped } last = kNone;
  bool first_values = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 12 > length) break;
    uint8_t type = f[at], sub = f[at + 1], n = f[at + 2];
    // An event that runs past the received bytes ends the loop; the events before it have already
    // been applied.
    if (at + 12 + n > length) break;
    uint32_t date = Q7_GetBE32(f + at + 4);
    uint32_t time = Q7_GetBE32(f + at + 8);
    const uint8_t* data = f + at + 12;
    if (type == Q7EVS_VARIABLE && sub == Q7EVS_SUB_BY_ADDRESS && n >= 5) {
      // The data holds the address in bytes 0-1, the type in byte 2 and the value from byte 5. An
      // INT therefore needs a data length of at least 5 + 2 = 7; a STRING needs 5 + 1 + its length
      // byte.
      uint8_t value_type = data[2];
      uint32_t size = value_type != Q7T_STRING ? event_value_size(value_type)
                      : n > 5                    ? 1u + data[5]
                                                 : 1u;
      // A value shorter than its type, or of a type we do not know, writes nothing.
      if (size != 0 && 5u + size <= n) {
        // The link has values from here on, so that a failure mask stored with this value
        // already says so.
        if (!(link->flags & kHasData)) {
          link->flags |= kHasData;
          first_values = true;
        }
        apply_value(db, link, Q7_GetBE16(data), date, time, value_type, data + 5);
        last = kValues;
      }
    } else if (type == Q7EVS_SYSTEM && sub == Q7EVS_PUB_STOPPED) {
      last = kStopped;
    }
    at += 12u + n;
  }
  if (last == kStopped) {
    // Connected without values again: the mask shows it as the status does (status 4).
    link->flags &= uint16_t(~kHasData);
    write_link_vars(db, link);
  } else if (first_values) {
    write_status_vars(db, link);
  }
}

// Advances one link by a step. A last_activity of 0 means the clock has not started: this step
// starts it and cannot be late. A tick of 0 is stored as 1 to keep that meaning.
void step_link(Q7Database* db, Q7ExtLink* link, uint32_t now) {
  bool late = false;
  if (link->last_activity == 0)
    link->last_activity = now ? now : 1;
  else
    late = link->state != Q7EXT_CONNECTING && Q7Os_TimeDiff(now, link->last_activity) > kLateMs;
  switch (link->state) {
    case Q7EXT_CLOSED:
      // A closed link waits out the late limit before it tries again, so an unreachable producer
      // is not called in each cycle.
      if (late) connect_link(db, link);
      break;
    case Q7EXT_CONNECTING: {
      uint8_t error = 0;
      if (Q7Os_TcpCheckConnect(link->socket, &error) == 0) {
        link->expected = link->received = link->sent = 0;
        link->state = Q7EXT_READING;
        write_status_vars(db, link);
      } else if (error) {
        close_link(db, link);
      }
      break;
    }
    case Q7EXT_READING:
      if (read_frame(db, link)) {
        apply_frame(db, link);
        // Restarts the clock: the next step stamps it anew, and the producer has the full time for
        // its next frame.
        link->last_activity = 0;
        link->sent = 0;
        // Set before sending, because send_request closes the link on an error and a later
        // assignment would overwrite that state. If only part of the request goes out, the link
        // stays here and the next cycle continues.
        link->state = Q7EXT_REQUESTING;
        if (send_request(db, link)) {
          link->expected = link->received = link->sent = 0;
          link->state = Q7EXT_READING;
        }
      } else if (link->state == Q7EXT_READING && late) {
        // The state was tested again because read_frame may have closed the link, which must then
        // stay closed.
        link->state = Q7EXT_SILENT;
        write_status_vars(db, link);
      }
      break;
    case Q7EXT_REQUESTING:
      if (send_request(db, link)) {
        link->last_activity = 0;
        link->expected = link->received = link->sent = 0;
        link->state = Q7EXT_READING;
      }
      break;
    // Lasts one step, so the status entries show 3 until the next cycle; then the old socket is
    // closed and a new connection starts at once.
    case Q7EXT_SILENT:
      close_link(db, link);
      connect_link(db, link);
      break;
    default:
      close_link(db, link);
      break;
  }
}

// The length field is 10, the 14 bytes less the header's 4. Queue 1 brings the stop event and
// queue 3 the values that apply_frame handles. The final 0x0400 limits frames to 1024 bytes, the
// size of the link's buffer.
void build_request(uint8_t* r) {
  const uint8_t request[14] = {'Q', '7', 0x00, 0x0A, Q7EVS_KIND,
                               Q7EVS_QUEUE1 | Q7EVS_QUEUE3 | Q7EVS_LINK, 0, 0, 0, 0, 0, 0, 0x04, 0x00};
  std::memcpy(r, request, sizeof request);
}

}  // namespace

uint8_t Q7Ext_LinkStatus(const Q7ExtLink* link) {
  switch (link->state) {
    case Q7EXT_CLOSED: return 2;
    case Q7EXT_CONNECTING: return 1;
    case Q7EXT_SILENT: return 3;
    // Reading and requesting both count as connected; the has-data flag separates 0 from 4.
    default: return (link->flags & kHasData) ? 0 : 4;
  }
}

uint32_t Q7Ext_CountLinks(const Q7CodeImage* image) {
  return walk_links(image, [](uint32_t, const LinkRecord&) {});
}

uint32_t Q7Ext_CountVars(const Q7CodeImage* image) {
  return walk_vars(image, [](uint32_t, const VarEntry&) {});
}

// Counts with the same walkers that Q7Ext_Build fills from, so a passed check means that the
// build's entries fit.
int Q7Ext_CheckCapacity(const Q7CodeImage* image, Q7Database* db) {
  const Q7DbTable* links = Q7DB_GetTable(db, Q7TB_EXTLINKS);
  const Q7DbTable* vars = Q7DB_GetTable(db, Q7TB_EXTVARS);
  if (!links || !vars) return 1;
  return (links->capacity < Q7Ext_CountLinks(image) || vars->capacity < Q7Ext_CountVars(image)) ? 1 : 0;
}

// Clears and refills both tables, including sockets and bound offsets. Open links must be closed
// beforehand, or their handles are lost, and Q7Ext_BindVars must run afterwards, or no variable is
// written.
int Q7Ext_Build(const Q7CodeImage* image, Q7Database* db) {
  if (!db || Q7Ext_CheckCapacity(image, db) != 0) return 1;
  Q7DbTable* lt = Q7DB_GetTable(db, Q7TB_EXTLINKS);
  Q7DbTable* vt = Q7DB_GetTable(db, Q7TB_EXTVARS);
  if (uint8_t* p = Q7DB_TableData(db, Q7TB_EXTLINKS)) std::memset(p, 0, Q7DB_TableBytes(db, Q7TB_EXTLINKS));
  if (uint8_t* p = Q7DB_TableData(db, Q7TB_EXTVARS)) std::memset(p, 0, Q7DB_TableBytes(db, Q7TB_EXTVARS));
  lt->used = 0;
  vt->used = 0;
  // Variables come before links, because the links need the number of entries to check their
  // ranges.
  uint32_t nv = walk_vars(image, [&](uint32_t i, const VarEntry& e) {
    Q7ExtVar* v = var_at(db, i);
    if (!v) return;
    v->type = e.type;
    v->kind = e.kind;
    v->index = e.index;
    v->address = e.address;
    v->raw_offset = e.raw_offset;
    v->reserved = e.raw ? kVarRaw : 0;
  });
  uint32_t nl = walk_links(image, [&](uint32_t i, const LinkRecord& r) {
    Q7ExtLink* l = link_at(db, i);
    if (!l) return;
    l->definition = uint32_t(r.at);
    // The cleared table holds 0 here, which is not the mark for a closed socket.
    l->socket = -1;
    l->link_flags = r.flags;
    build_request(l->request);
    // A link whose entries do not lie in the list has none.
    if (r.count > 0 && uint32_t(r.first) + r.count <= nv) {
      l->first_var = Q7DB_ToOffset(db, var_at(db, r.first));
      l->var_count = r.count;
    }
  });
  vt->used = uint16_t(nv);
  lt->used = uint16_t(nl);
  // Pairs: two neighbouring records marked first and second, with lists of equal length.
  for (uint32_t i = 0; i + 1 < nl; ++i) {
    Q7ExtLink* a = link_at(db, i);
    Q7ExtLink* b = link_at(db, i + 1);
    if (!(a->link_flags & kFirstOfPair) || !(b->link_flags & kSecondOfPair) || a->first_var == 0 ||
        b->first_var == 0 || a->var_count != b->var_count)
      continue;
    a->partner_var = b->first_var;
    b->partner_var = a->first_var;
    // Skips the second record, so that a link belongs to one pair at most.
    ++i;
  }
  return 0;
}

int Q7Ext_Rebuild(const Q7CodeImage* image, Q7Database* db) {
  if (Q7Ext_CheckCapacity(image, db)) return 1;
  return Q7Ext_Build(image, db);
}

// Resolves each entry to the offset of its local variable. The offsets are cleared first, so an
// entry that cannot be resolved stays at 0 and is passed over when values arrive.
void Q7Ext_BindVars(Q7Database* db) {
  uint32_t n = used(db, Q7TB_EXTVARS);
  uint8_t* raw = Q7DB_TableData(db, Q7TB_RAW);
  uint64_t raw_size = Q7DB_TableBytes(db, Q7TB_RAW);
  for (uint32_t i = 0; i < n; ++i) {
    Q7ExtVar* v = var_at(db, i);
    v->value = v->lock = 0;
    v->lock_mask = 0;
    if (v->type > 127) continue;
    if (v->reserved & kVarRaw) {
      // A raw STRING is checked in two steps: 3 bytes so that its first byte can be read, then
      // that byte plus 3. At offset 100 with a first byte of 80, the area must reach 183. Raw
      // variables get no lock and so count as unlocked.
      uint64_t need = v->type == Q7T_STRING ? 3 : Q7DB_TypeSize(v->type);
      if (!raw || need == 0 || uint64_t(v->raw_offset) + need > raw_size) continue;
      if (v->type == Q7T_STRING && uint64_t(v->raw_offset) + raw[v->raw_offset] + 3 > raw_size) continue;
      v->value = Q7DB_ToOffset(db, raw + v->raw_offset);
      continue;
    }
    void* p = Q7DB_GetVarPtrAndLock(db, v->type, v->index, nullptr, nullptr);
    if (!p) continue;
    v->value = Q7DB_ToOffset(db, p);
    // The lock byte is found by the variable's index and shared between types, each with its own
    // bit in it.
    if (uint8_t* l = Q7DB_GetElement(db, Q7TB_LOCKS, v->index)) {
      v->lock = Q7DB_ToOffset(db, l);
      v->lock_mask = Q7DB_TypeLockBit(v->type);
    }
  }
}

// One failure does not stop the loop: the other links are still started, and the failed one is
// retried by Q7Ext_Cycle.
int Q7Ext_OpenAll(Q7Database* db) {
  int rc = 0;
  uint32_t n = used(db, Q7TB_EXTLINKS);
  for (uint32_t i = 0; i < n; ++i) {
    Q7ExtLink* link = link_at(db, i);
    connect_link(db, link);
    if (link->state == Q7EXT_CLOSED) rc = 1;
  }
  return rc;
}

// Leaves the status entries and the clocks as they were. Q7Ext_Cycle must not run afterwards if
// the links are to stay closed, since it reconnects closed links.
void Q7Ext_CloseAll(Q7Database* db) {
  uint32_t n = used(db, Q7TB_EXTLINKS);
  for (uint32_t i = 0; i < n; ++i) {
    Q7ExtLink* link = link_at(db, i);
    Q7Os_SocketClose(link->socket);
    link->socket = -1;
    link->state = Q7EXT_CLOSED;
  }
}

void Q7Ext_Cycle(Q7Database* db, uint32_t now) {
  uint32_t n = used(db, Q7TB_EXTLINKS);
  for (uint32_t i = 0; i < n; ++i) step_link(db, link_at(db, i), now);
}
