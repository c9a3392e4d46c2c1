// Modbus configuration: the image's section read into table 30 (nodes, requests, devices,
// bindings and the data areas), and the bindings resolved against the database.
#include <cstring>

#include "comm/modbus/q7_mb.h"
#include "comm/modbus/q7_mb_records.h"
#include "core/os/q7_clock.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"

namespace {

// Turns the chained little-endian records of a configuration section into one table of fixed-size
// arrays and then ties the bindings to database variables. Q7Mb_FillConfig walks the chain twice:
// first to count and size, then to add nodes, devices, requests and bindings, after which the data
// areas are handed out. Table records keep the offset of their source record, and the q7mb_src_
// readers decode it again through g_section, so that section must be set first and stay readable.
// Q7Mb_BindVars comes after the fill. A record that refers to another finds it only if that one
// stands earlier in the chain.
constexpr uint32_t kFirstRecord = 8;
constexpr uint16_t kMaxRecords = 0xFFFE;  // indexes are 16 bits, 0xFFFF is "none"

// Pointer and length only: the bytes belong to whoever supplied the section and must outlive each
// use of the stored source offsets.
Q7MbSection g_section{};

// Smallest record of each kind that holds the fields the kind uses.
uint32_t min_size(uint16_t kind) {
  // The sizes follow from the fields read later: a node needs its 14 fixed bytes and at least a
  // NUL, a request 4 + 11 * 2 = 26, a binding 4 + 7 * 2 = 18. A raw binding adds a 32-bit offset
  // at 18, and the scaled kinds read two floats at 22 and 26, so they end at 30.
  switch (kind) {
    case Q7MB_REC_NODE: return 15;
    case Q7MB_REC_REQUEST: return 26;
    case Q7MB_REC_BINDING: return 18;
    case Q7MB_REC_BINDING_RAW: return 22;
    case Q7MB_REC_SCALED: case Q7MB_REC_SCALED_RAW: return 30;
    case Q7MB_REC_DEVICE: return 8;
    default: return 4;
  }
}

// Walks the record chain: f(kind, offset) for every record of a known kind that is long
// enough for it (a node's text must end inside its record). A record that leaves the
// section ends the chain, as its size 0 would.
template <class F>
void walk(const uint8_t* s, uint32_t length, F&& f) {
  if (!s || length < kFirstRecord) return;
  // 64 bits, so that adding a record's size near the top of a 32-bit length cannot wrap and pass
  // the bounds test.
  uint64_t off = kFirstRecord;
  while (off + 4 <= length) {
    uint16_t size = Q7_GetLE16(s + off);
    uint16_t kind = Q7_GetLE16(s + off + 2);
    // Without the lower limit a size of 0 would leave the offset where it is and the loop would
    // not end.
    if (size < 4 || off + size > length) return;
    bool ok = kind >= Q7MB_REC_NODE && kind <= Q7MB_REC_DEVICE && size >= min_size(kind);
    // The text starts at byte 14; min_size has already ensured 15 bytes, so the searched length is
    // at least 1.
    if (ok && kind == Q7MB_REC_NODE) ok = std::memchr(s + off + 14, 0, size - 14u) != nullptr;
    if (ok) f(kind, uint32_t(off));
    // Records of an unknown kind, or too short for their kind, are stepped over by their own size
    // and do not end the chain.
    off += size;
  }
}

// Relies on the binding kinds being numbered without a foreign kind between them.
bool is_binding(uint16_t kind) { return kind >= Q7MB_REC_BINDING && kind <= Q7MB_REC_SCALED_RAW; }

Q7MbSrcNode read_node(const uint8_t* p) {
  // The text is a pointer into the section, not a copy, so the result lives no longer than the
  // section does.
  return {Q7_GetLE16(p + 4), Q7_GetLE16(p + 6), Q7_GetLE16(p + 8), Q7_GetLE16(p + 10),
          Q7_GetLE16(p + 12), reinterpret_cast<const char*>(p + 14)};
}

Q7MbSrcRequest read_request(const uint8_t* p) {
  Q7MbSrcRequest r{};
  // The order of this list is the record's layout: entry i is read from byte 4 + 2 * i, so code
  // (entry 5) comes from byte 14 and size (entry 10) from byte 24. Reordering it changes what is
  // read.
  uint16_t* f[] = {&r.id, &r.node, &r.unit, &r.mode, &r.period, &r.code, &r.start, &r.quantity,
                   &r.tries, &r.timeout, &r.size};
  for (int i = 0; i < 11; ++i) *f[i] = Q7_GetLE16(p + 4 + 2 * i);
  // The retry word occupies bytes 26 and 27, so a record must be 28 bytes long to have one. A
  // 26-byte record is still valid and reports has_retry false.
  r.has_retry = Q7_GetLE16(p) >= 28;
  r.retry = r.has_retry ? Q7_GetLE16(p + 26) : 0;
  return r;
}

float le_float(const uint8_t* p) {
  // The bits are assembled as a little-endian integer and copied, which avoids an unaligned or
  // wrongly typed float access into the section.
  uint32_t bits = Q7_GetLE32(p);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

Q7MbSrcBinding read_binding(const uint8_t* p) {
  Q7MbSrcBinding b{};
  b.kind = Q7_GetLE16(p + 2);
  // Same scheme as in read_request: request is at byte 4, item at 6 and type at 16. The fields
  // that only some kinds have follow from byte 18.
  uint16_t* f[] = {&b.request, &b.item, &b.format, &b.mask, &b.var_type, &b.var_index, &b.type};
  for (int i = 0; i < 7; ++i) *f[i] = Q7_GetLE16(p + 4 + 2 * i);
  bool raw = b.kind == Q7MB_REC_BINDING_RAW || b.kind == Q7MB_REC_SCALED_RAW;
  bool scaled = b.kind == Q7MB_REC_SCALED || b.kind == Q7MB_REC_SCALED_RAW;
  b.raw_offset = raw ? Q7_GetLE32(p + 18) : 0;
  b.gain = scaled ? le_float(p + 22) : 0.0f;
  b.offset = scaled ? le_float(p + 26) : 0.0f;
  return b;
}

// Flags of the node with that id among the records before `before`; false when none.
bool node_flags_before(const uint8_t* s, uint32_t length, uint32_t before, uint16_t id,
                       uint16_t* flags) {
  bool found = false;
  walk(s, length, [&](uint16_t kind, uint32_t off) {
    // The walk cannot be stopped from inside, so found makes later matches count for nothing. The
    // first node with an id wins, as in find_node, which keeps counting and building in agreement.
    if (found || off >= before || kind != Q7MB_REC_NODE) return;
    Q7MbSrcNode n = read_node(s + off);
    if (n.id == id) {
      found = true;
      *flags = n.flags;
    }
  });
  return found;
}

// Bytes a request's items need in its data area.
uint32_t items_bytes(uint16_t code, uint32_t quantity, bool bits) {
  // Bits are packed and rounded up to whole bytes: 10 coils need (10 + 7) / 8 = 2 bytes, while 10
  // registers need 20.
  return bits ? (quantity + 7) / 8 : quantity * 2;
}

// A master request whose quantity the protocol cannot carry, or whose data area cannot
// hold what it sends or reads, is refused at build.
bool master_request_sound(const Q7MbSrcRequest& r) {
  uint32_t q = r.quantity;
  switch (r.code) {
    case Q7MB_FC_READ_COILS: case Q7MB_FC_READ_DISCRETE_INPUTS:
      return q >= 1 && q <= Q7MB_MAX_READ_BITS;
    case Q7MB_FC_READ_HOLDING_REGISTERS: case Q7MB_FC_READ_INPUT_REGISTERS:
      return q >= 1 && q <= Q7MB_MAX_READ_REGS;
    // The single writes do not look at the quantity; they need just the one byte or the one
    // register they send.
    case Q7MB_FC_WRITE_SINGLE_COIL: return r.size >= 1;
    case Q7MB_FC_WRITE_SINGLE_REGISTER: return r.size >= 2;
    // Both limits apply: 20 coils need 3 bytes, so a data area of 2 is refused although the
    // quantity itself is allowed.
    case Q7MB_FC_WRITE_MULTIPLE_COILS:
      return q >= 1 && q <= Q7MB_MAX_WRITE_BITS &&
             items_bytes(Q7MB_FC_WRITE_MULTIPLE_COILS, q, true) <= r.size;
    case Q7MB_FC_WRITE_MULTIPLE_REGISTERS:
      return q >= 1 && q <= Q7MB_MAX_WRITE_REGS &&
             items_bytes(Q7MB_FC_WRITE_MULTIPLE_REGISTERS, q, false) <= r.size;
    case Q7MB_FC_CHANGE_RECORDS: return r.size >= 2;
    default: return false;
  }
}

// A slave-map block must name an area and hold all its items.
bool slave_block_sound(const Q7MbSrcRequest& r) {
  if (r.code < Q7MB_AREA_COILS || r.code > Q7MB_AREA_INPUT_REGISTERS || r.quantity == 0)
    return false;
  // The sum is taken in 32 bits so that it cannot wrap. Start 65535 with quantity 1 gives exactly
  // 0x10000 and passes; quantity 2 is refused.
  if (uint32_t(r.start) + r.quantity > 0x10000u) return false;
  return items_bytes(r.code, r.quantity, r.code <= Q7MB_AREA_DISCRETE_INPUTS) <= r.size;
}

struct Counts {
  uint32_t nodes = 0, requests = 0, devices = 0, bindings = 0;
  uint64_t data = 0;
};

// The counts are upper bounds. Records that the build refuses later, such as a request without a
// node, are counted too, so the table can reserve more than it fills.
Counts count_records(const uint8_t* s, uint32_t length) {
  Counts c;
  walk(s, length, [&](uint16_t kind, uint32_t off) {
    if (kind == Q7MB_REC_NODE && c.nodes < kMaxRecords) ++c.nodes;
    if (kind == Q7MB_REC_DEVICE && c.devices < kMaxRecords) ++c.devices;
    if (is_binding(kind) && c.bindings < kMaxRecords) ++c.bindings;
    if (kind == Q7MB_REC_REQUEST && c.requests < kMaxRecords) {
      ++c.requests;
      Q7MbSrcRequest r = read_request(s + off);
      uint16_t flags = 0;
      // Only nodes earlier in the chain are looked at, because add_request can find only those as
      // well. Both passes must classify a request the same way, or the reserved bytes would not
      // match assign_data.
      bool slave = node_flags_before(s, length, off, r.node, &flags) && (flags & Q7MB_NF_SLAVE);
      // A writable slave area takes its size twice, once for the values and once for the markers
      // of remote writes.
      c.data += (slave && q7mb_writable_area(r.code)) ? 2u * r.size : r.size;
    }
  });
  return c;
}

// Must stay in step with the layout in Q7Mb_FillConfig, which adds up the same arrays with the
// same record sizes.
uint64_t records_end(const Counts& c) {
  return Q7MB_HEADER_SIZE + uint64_t(c.nodes) * Q7MB_NODE_SIZE +
         uint64_t(c.requests) * Q7MB_REQUEST_SIZE +
         uint64_t(c.devices + c.bindings) * Q7MB_OTHER_SIZE;
}

uint64_t needed_size(const uint8_t* s, uint32_t length) {
  if (!s || length < kFirstRecord) return 0;
  Counts c = count_records(s, length);
  // Rounds up to a multiple of 8: 1001 becomes 1008, 1000 stays 1000.
  uint64_t total = (records_end(c) + c.data + 7) & ~uint64_t(7);
  // The section's first four bytes hold a lower bound for the table size, which wins when the
  // records need less.
  uint64_t minimum = Q7_GetLE32(s);
  return total > minimum ? total : minimum;
}

Q7MbNode* find_node(Q7MbConfig* c, uint16_t id) {
  // With duplicate ids the node added first is returned, and later ones cannot be reached by id.
  for (uint32_t i = 0; i < c->node_count; ++i)
    if (q7mb_node(c, i)->node_id == id) return q7mb_node(c, i);
  return nullptr;
}

// The index is written only on a match, so callers must test the result before using it.
Q7MbRequest* find_request(Q7MbConfig* c, uint16_t id, uint32_t* index) {
  for (uint32_t i = 0; i < c->request_count; ++i) {
    Q7MbRequest* r = q7mb_request(c, i);
    if (q7mb_src_request(r->source).id == id) {
      *index = i;
      return r;
    }
  }
  return nullptr;
}

void add_node(Q7MbConfig* c, uint32_t off) {
  Q7MbSrcNode src = q7mb_src_node(off);
  // The address is taken before the count is raised, so the new node goes right behind the last
  // one.
  Q7MbNode* n = reinterpret_cast<Q7MbNode*>(q7mb_base(c) + c->first_node +
                                            c->node_count * Q7MB_NODE_SIZE);
  ++c->node_count;
  n->source = off;
  n->node_id = src.id;
  n->flags = src.flags;
  n->first_request = n->first_device = Q7MB_NONE;
  // The table was zeroed, but 0 is a valid descriptor, so "no socket" has to be set explicitly.
  n->socket = -1;
  n->serial = (src.flags & Q7MB_NF_SERIAL) ? 1 : 0;
  if (!(src.flags & Q7MB_NF_SLAVE)) {
    n->state = Q7MB_ST_LINK_ERROR;  // closed until the start opens it
    if (!n->serial && strncasecmp(src.text, "UDP:", 4) == 0) n->flags |= Q7MB_NF_UDP;
  } else if (!c->default_map) {
    // A byte offset from the table's start, set by the first slave node only. Zero can stand for
    // "none yet" because nodes lie behind the header.
    c->default_map = uint32_t(reinterpret_cast<uint8_t*>(n) - q7mb_base(c));
  }
}

void add_device(Q7MbConfig* c, const uint8_t* p) {
  Q7MbNode* n = find_node(c, Q7_GetLE16(p + 4));
  // A device whose node is unknown or comes later in the chain is dropped without using up an
  // index.
  if (!n) return;
  uint32_t i = c->device_count++;
  Q7MbDevice* d = q7mb_device(c, i);
  d->unit = uint8_t(Q7_GetLE16(p + 6));
  d->node = uint16_t(q7mb_node_index(c, n));
  if (n->first_device == Q7MB_NONE) n->first_device = uint16_t(i);
  ++n->device_count;
}

void add_request(Q7MbConfig* c, uint32_t off) {
  Q7MbSrcRequest src = q7mb_src_request(off);
  Q7MbNode* n = find_node(c, src.node);
  if (!n) return;
  bool slave = (n->flags & Q7MB_NF_SLAVE) != 0;
  // Refusal comes before the count is raised, so indexes stay without gaps. Bindings that name a
  // refused request find none and are dropped too.
  if (slave ? !slave_block_sound(src) : !master_request_sound(src)) return;
  uint32_t i = c->request_count++;
  Q7MbRequest* r = q7mb_request(c, i);
  r->source = off;
  r->node = uint16_t(q7mb_node_index(c, n));
  // Index 0 is a valid request or device, so the zeroed memory would not mean "none" here.
  r->next = Q7MB_NONE;
  r->device = Q7MB_NONE;
  for (uint32_t d = 0; d < c->device_count; ++d) {
    Q7MbDevice* dev = q7mb_device(c, d);
    // The stored unit is 8 bits. Without the range test a request for unit 0x101 would be cut to 1
    // and match the device of unit 1.
    if (dev->node == r->node && dev->unit == uint8_t(src.unit) && src.unit <= 0xFF) {
      r->device = uint16_t(d);
      break;
    }
  }
  r->slave = slave ? 1 : 0;
  r->fresh = slave ? 0 : 1;
  r->change = 0xFFFF;
  // Cyclic and on-change requests start out triggered; the other modes wait for something to set
  // the trigger, such as a trigger binding.
  r->trigger = (src.mode == Q7MB_MODE_CYCLIC || src.mode == Q7MB_MODE_ON_CHANGE) ? 1 : 0;
  // The exchange treats a failed request as idle, so its bindings may write data and set triggers
  // before the first transfer.
  if (!slave) r->state = Q7MB_RQ_FAILED;
  // Link to the end of the node's list.
  if (n->first_request == Q7MB_NONE) {
    n->first_request = uint16_t(i);
  } else {
    // Appending at the tail keeps a node's requests in section order.
    Q7MbRequest* last = q7mb_request(c, n->first_request);
    while (last->next != Q7MB_NONE) last = q7mb_request(c, last->next);
    last->next = uint16_t(i);
  }
  ++n->request_count;
}

void add_binding(Q7MbConfig* c, uint32_t off) {
  Q7MbSrcBinding src = q7mb_src_binding(off);
  uint32_t ri = 0;
  Q7MbRequest* r = find_request(c, src.request, &ri);
  if (!r) return;
  Q7MbPlace place;
  // Bindings that would read or write outside the data area are refused.
  if (!q7mb_place_binding(q7mb_src_request(r->source), r->slave != 0, src, &place)) return;
  uint32_t i = c->binding_count++;
  Q7MbBinding* b = q7mb_binding(c, i);
  b->source = off;
  b->request = uint16_t(ri);
  b->type = uint8_t(src.type);
  b->bit = place.bits ? 1 : 0;
  // Fits 16 bits: a data binding was accepted only if its end lies within the request's 16-bit
  // size, and other bindings have offset 0.
  b->byte_offset = uint16_t(place.byte_offset);
  // Bit items select one bit of their byte and ignore the record's mask: item 11 lies in byte 1
  // with mask 1 << 3 = 8.
  b->mask = place.bits ? uint16_t(1u << (src.item % 8u)) : src.mask;
  b->var_type = uint8_t(src.var_type);
}

// The data areas, in request order; a slave map's writable area gets its marker half.
void assign_data(Q7MbConfig* c) {
  // Needs no overflow test, since the fill has compared the 64-bit total with the table size.
  // Areas are packed without padding, so one can start at an odd offset.
  uint32_t at = c->data_area;
  for (uint32_t i = 0; i < c->request_count; ++i) {
    Q7MbRequest* r = q7mb_request(c, i);
    Q7MbSrcRequest src = q7mb_src_request(r->source);
    // Offset 0 marks a request without data.
    r->data = src.size ? at : 0;
    at += (r->slave && q7mb_writable_area(src.code)) ? 2u * src.size : src.size;
  }
}

}  // namespace

// ---- section -------------------------------------------------------------------------------

Q7MbSection& q7mb_section() { return g_section; }

// These readers check nothing: g_section must be set, and the offset must have come from the walk
// or have passed q7mb_record_kind.
Q7MbSrcNode q7mb_src_node(uint32_t source) { return read_node(g_section.bytes + source); }
Q7MbSrcRequest q7mb_src_request(uint32_t source) { return read_request(g_section.bytes + source); }
Q7MbSrcBinding q7mb_src_binding(uint32_t source) { return read_binding(g_section.bytes + source); }

// Applies the walk's tests to a single offset, for tables whose source offsets were not produced
// by walking this section. Returns 0 for anything that does not hold a complete record of a known
// kind.
uint16_t q7mb_record_kind(const uint8_t* section, uint32_t length, uint32_t source) {
  if (!section || source < kFirstRecord || uint64_t(source) + 4 > length) return 0;
  uint16_t size = Q7_GetLE16(section + source);
  uint16_t kind = Q7_GetLE16(section + source + 2);
  if (kind < Q7MB_REC_NODE || kind > Q7MB_REC_DEVICE || size < min_size(kind) ||
      uint64_t(source) + size > length)
    return 0;
  if (kind == Q7MB_REC_NODE && !std::memchr(section + source + 14, 0, size - 14u)) return 0;
  return kind;
}

bool q7mb_place_binding(const Q7MbSrcRequest& rq, bool slave, const Q7MbSrcBinding& src,
                        Q7MbPlace* out) {
  bool bits = slave ? rq.code == Q7MB_AREA_COILS || rq.code == Q7MB_AREA_DISCRETE_INPUTS
                    : rq.code == Q7MB_FC_READ_COILS || rq.code == Q7MB_FC_READ_DISCRETE_INPUTS ||
                          rq.code == Q7MB_FC_WRITE_SINGLE_COIL ||
                          rq.code == Q7MB_FC_WRITE_MULTIPLE_COILS;
  *out = {0, 0, bits,
          src.type == Q7MB_BT_READ || src.type == Q7MB_BT_WRITE ||
              src.type == Q7MB_BT_STRING_READ || src.type == Q7MB_BT_STRING_WRITE};
  // Triggers, counters and the like do not touch the data area, so they are accepted with an empty
  // place.
  if (!out->data) return true;
  if (bits) {
    out->byte_offset = src.item / 8u;
    out->need = 1;
  } else {
    out->byte_offset = uint32_t(src.item) * 2u;
    bool wide = src.format == Q7MB_FMT_HIGH_FIRST || src.format == Q7MB_FMT_LOW_FIRST;
    bool string_binding = src.type == Q7MB_BT_STRING_READ || src.type == Q7MB_BT_STRING_WRITE;
    // For strings the format is a register count, capped at 127 registers or 254 bytes. A count of
    // 0 gives a need of 0 and is refused below.
    out->need = string_binding ? 2u * (src.format > 127 ? 127 : src.format) : (wide ? 4u : 2u);
    if (rq.code == Q7MB_FC_CHANGE_RECORDS && src.type == Q7MB_BT_READ && src.item >= 1 &&
        src.item <= 16) {
      // Answer records are 6 bytes each behind a 2-byte head: item 1 lies at byte 2, item 3 at
      // byte 14.
      out->byte_offset = 2 + 6u * (src.item - 1u);  // record k of the answer
      out->need = 6;
    }
  }
  // Checked against the value half alone. A two-register item 5 starts at byte 10 and needs a size
  // of at least 14.
  return out->need != 0 && uint64_t(out->byte_offset) + out->need <= rq.size;
}

void q7mb_now(uint32_t* date, uint32_t* time) {
  *date = Q7Os_GetDate();
  *time = Q7Os_GetTimeOfDay();
}

const uint8_t* Q7Mb_Section(const Q7CodeImage* image, uint32_t* length) {
  const uint8_t* s = image ? Q7Code_GetModbusConfig(image) : nullptr;
  // The length is what is left of the image behind the section's start, an upper bound and not the
  // section's own size; the record chain decides where it ends.
  uint32_t n = s ? uint32_t(image->bytes + image->size - s) : 0;
  if (length) *length = n;
  return s;
}

// ---- build ---------------------------------------------------------------------------------

uint32_t Q7Mb_GetConfigSize(const uint8_t* section, uint32_t length) {
  uint64_t n = needed_size(section, length);
  // Clamped, so that a need beyond 32 bits does not come out as a small number.
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(n);
}

int Q7Mb_CheckConfigSize(const uint8_t* section, uint32_t length, uint32_t table_size) {
  // Compares the unclamped 64-bit need; 1 means that the table is too small.
  return needed_size(section, length) > table_size ? 1 : 0;
}

// The layout below puts the arrays one behind the other from the header on, so each starts
// on Q7MB_RECORD_ALIGN as long as the header and the record sizes are multiples of it and no
// record needs more.
static_assert(Q7MB_HEADER_SIZE % Q7MB_RECORD_ALIGN == 0 &&
              Q7MB_NODE_SIZE % Q7MB_RECORD_ALIGN == 0 &&
              Q7MB_REQUEST_SIZE % Q7MB_RECORD_ALIGN == 0 &&
              Q7MB_OTHER_SIZE % Q7MB_RECORD_ALIGN == 0);
static_assert(alignof(Q7MbConfig) <= Q7MB_RECORD_ALIGN &&
              alignof(Q7MbNode) <= Q7MB_RECORD_ALIGN &&
              alignof(Q7MbRequest) <= Q7MB_RECORD_ALIGN &&
              alignof(Q7MbDevice) <= Q7MB_RECORD_ALIGN &&
              alignof(Q7MbBinding) <= Q7MB_RECORD_ALIGN);

bool q7mb_table_fits(const Q7MbConfig* c, uint32_t size) {
  if (!c || size < Q7MB_HEADER_SIZE || c->size != size) return false;
  auto fits = [&](uint32_t first, uint32_t count, uint32_t each) {
    // An empty array may have any start, since nothing is read from it. The data area is not
    // covered here and has to be checked per request.
    return count == 0 || (first >= Q7MB_HEADER_SIZE && first % Q7MB_RECORD_ALIGN == 0 &&
                          uint64_t(first) + uint64_t(count) * each <= size);
  };
  return fits(c->first_node, c->node_count, Q7MB_NODE_SIZE) &&
         fits(c->first_request, c->request_count, Q7MB_REQUEST_SIZE) &&
         fits(c->first_device, c->device_count, Q7MB_OTHER_SIZE) &&
         fits(c->first_binding, c->binding_count, Q7MB_OTHER_SIZE);
}

// Returns 0 when the table is built and 1 when it is too small. After a failure the switch state
// holds no configuration.
int Q7Mb_FillConfig(const uint8_t* section, uint32_t length, Q7MbConfig* config, uint32_t size) {
  if (!config || size < Q7MB_HEADER_SIZE) return 1;
  std::memset(config, 0, size);
  config->size = size;
  // The previous image's section may be freed or replaced already: nothing of it stays,
  // and the switch blocks see this configuration only once it is built.
  g_section = {};
  Q7MbSwitchState* sw = Q7Mb_GetSwitchState();
  sw->config = nullptr;
  sw->first_node = nullptr;
  // No section is not an error: the result is a valid configuration without records.
  if (!section || length < kFirstRecord) {
    sw->config = config;
    return 0;
  }
  Counts counts = count_records(section, length);
  // Tested before any record is written, because the add functions do not check the table's end
  // themselves.
  if (needed_size(section, length) > size) return 1;
  // Must precede the second walk, since the add functions decode their records through g_section.
  g_section = {section, length};
  config->first_node = counts.nodes ? Q7MB_HEADER_SIZE : 0;
  uint32_t at = Q7MB_HEADER_SIZE + counts.nodes * Q7MB_NODE_SIZE;
  config->first_request = counts.requests ? at : 0;
  at += counts.requests * Q7MB_REQUEST_SIZE;
  config->first_device = counts.devices ? at : 0;
  at += counts.devices * Q7MB_OTHER_SIZE;
  config->first_binding = counts.bindings ? at : 0;
  at += counts.bindings * Q7MB_OTHER_SIZE;
  config->data_area = at;

  // Counts grow as the records are added, so the accessors see only what is built.
  walk(section, length, [&](uint16_t kind, uint32_t off) {
    // The walk reports every valid record, so these tests keep each array within the space that
    // the capped count reserved.
    if (kind == Q7MB_REC_NODE && config->node_count < counts.nodes) add_node(config, off);
    if (kind == Q7MB_REC_DEVICE && config->device_count < counts.devices)
      add_device(config, section + off);
    if (kind == Q7MB_REC_REQUEST && config->request_count < counts.requests)
      add_request(config, off);
    if (is_binding(kind) && config->binding_count < counts.bindings) add_binding(config, off);
  });
  // Runs after the walk because it needs the final request list; each request's slave flag decides
  // how much it takes.
  assign_data(config);
  sw->config = config;
  sw->first_node = q7mb_node(config, 0);
  return 0;
}

// ---- binding -------------------------------------------------------------------------------

void Q7Mb_BindVars(Q7MbConfig* config, Q7Database* db) {
  if (!config || !db) return;
  // The records are read from the attached image's section; an image without one has none.
  if (const Q7CodeImage* image = Q7DB_GetImage(db)) {
    uint32_t length = 0;
    const uint8_t* section = Q7Mb_Section(image, &length);
    // The source offsets in the table are applied to this section, so it must have the content the
    // table was built from.
    g_section = section && length >= kFirstRecord ? Q7MbSection{section, length} : Q7MbSection{};
  }
  if (!g_section.bytes) return;
  Q7MbSwitchState* sw = Q7Mb_GetSwitchState();
  sw->config = config;
  sw->first_node = q7mb_node(config, 0);
  uint8_t* raw = Q7DB_TableData(db, Q7TB_RAW);
  uint32_t raw_size = Q7DB_TableBytes(db, Q7TB_RAW);
  for (uint32_t i = 0; i < config->binding_count; ++i) {
    Q7MbBinding* b = q7mb_binding(config, i);
    Q7MbSrcBinding src = q7mb_src_binding(b->source);
    // Offset 0 means unresolved. Clearing first makes sure that a variable no longer found is not
    // reached through an earlier result.
    b->var = b->lock = 0;
    b->lock_mask = Q7DB_TypeLockBit(src.var_type);
    void* p = nullptr;
    bool by_raw = src.kind == Q7MB_REC_BINDING_RAW || src.kind == Q7MB_REC_SCALED_RAW;
    if (by_raw) {
      // A string needs at least 3 bytes: two header bytes and the closing NUL.
      uint32_t need = src.var_type == Q7T_STRING ? 3 : Q7DB_TypeSize(src.var_type);
      if (raw && need && uint64_t(src.raw_offset) + need <= raw_size) p = raw + src.raw_offset;
      // The string's first byte is its capacity, so a capacity of 80 needs 83 bytes inside the raw
      // area.
      if (p && src.var_type == Q7T_STRING &&
          uint64_t(src.raw_offset) + static_cast<uint8_t*>(p)[0] + 3 > raw_size)
        p = nullptr;
    } else {
      // Only variables addressed by index get a lock byte; raw addresses keep lock 0 and so count
      // as unlocked.
      p = Q7DB_GetVarPtr(db, src.var_type, src.var_index);
      uint8_t* l = p ? Q7DB_GetElement(db, Q7TB_LOCKS, src.var_index) : nullptr;
      if (l) b->lock = Q7DB_ToOffset(db, l);
    }
    if (p) b->var = Q7DB_ToOffset(db, p);
  }
  // Has to come last, because it reaches the variables through the offsets resolved above.
  q7mb_prefill_writes(config, db);
}

// ---- nodes for the switch blocks -----------------------------------------------------------

uint32_t Q7Mb_NodeCount(const Q7MbConfig* config) { return config ? config->node_count : 0; }

Q7MbNode* Q7Mb_GetNode(Q7MbConfig* config, uint32_t i) { return q7mb_node(config, i); }

// The node is ignored: there is one current configuration, the one in the switch state.
Q7MbConfig* q7mb_config_of(const Q7MbNode*) { return Q7Mb_GetSwitchState()->config; }
