// Modbus variable exchange: once per cycle every binding moves its value between the
// application variable and its request's data (or reads a status or device counter), then
// the written markers of the slave maps are cleared.
#include <cmath>
#include <cstring>

#include "comm/modbus/q7_mb.h"
#include "comm/modbus/q7_mb_records.h"
#include "core/vm/q7_conv.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_str.h"

namespace {

// Moves values between application variables and Modbus request data, one binding at a time.
// bind_ctx collects what a binding needs, and exchange picks the direction by type: reads decode
// the data into the variable, writes encode the variable and may trigger an on-change request.
// Writable slave areas carry a second half of markers: a marked item goes to the variable, an
// unmarked one is refreshed from it, and the markers are cleared after the last binding. The entry
// points outside the cycle reuse the same helpers. All of them need bindings resolved beforehand
// and the section set, since records are decoded from it.
constexpr int kMaxStringRegs = 127;

// Built anew for each binding. src and rq are decoded copies of the records, while var and data
// point into the database and the table; data may be null for bindings that do not use it.
struct Ctx {
  Q7MbConfig* c;
  Q7Database* db;
  Q7MbBinding* b;
  Q7MbSrcBinding src;
  Q7MbRequest* r;
  Q7MbSrcRequest rq;
  uint8_t* var;
  uint8_t* data;
};

// Not to be asked of string bindings, whose format is a register count and could happen to equal
// one of these values.
bool wide(const Q7MbSrcBinding& s) {
  return s.format == Q7MB_FMT_HIGH_FIRST || s.format == Q7MB_FMT_LOW_FIRST;
}

bool locked(const Ctx& x) {
  // Offset 0 means the variable has no lock byte, as with raw addresses. Otherwise one byte serves
  // an index and the mask picks the bit of the variable's type.
  if (!x.b->lock) return false;
  const uint8_t* l = Q7DB_FromOffset(x.db, x.b->lock);
  return l && (*l & x.b->lock_mask);
}

// Stores a 32-bit number as the variable's type would take it from an unsigned value.
void store_u32(const Ctx& x, uint32_t v) { Q7Conv_ConvertRaw(x.var, &v, x.src.var_type, Q7T_UDINT); }
void set_false(const Ctx& x) { x.var[0] = 0; }
bool var_true(const Ctx& x) { return x.var[0] != 0; }

float var_real(const Ctx& x) {
  float f = 0;
  Q7Conv_ConvertRaw(&f, x.var, Q7T_REAL, x.src.var_type);
  return f;
}

// Truncation toward zero that saturates and gives 0 for NaN.
int64_t trunc_sat(double v) {
  if (std::isnan(v)) return 0;
  // The limits lie just inside the int64 range of about 9.223e18, because converting a larger
  // double to an integer is undefined.
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return int64_t(v);
}

uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// ---- raw values of the data area ---------------------------------------------------------

uint32_t raw_value(const Ctx& x) {
  const uint8_t* p = x.data + x.b->byte_offset;
  // A bit item comes back as 0 or as its mask, for example 8 for item 11, and not as 0 or 1.
  if (x.b->bit) return p[0] & x.b->mask;
  // The mask selects bits without shifting them down: register 0x1234 with mask 0x00F0 gives
  // 0x0030.
  if (!wide(x.src)) return q7mb_reg(p) & x.b->mask;
  // Registers 0x1234 and 0x5678 give 0x12345678 with the high word first and 0x56781234 otherwise.
  // The mask plays no part in two-register items.
  uint16_t first = q7mb_reg(p), second = q7mb_reg(p + 2);
  return x.src.format == Q7MB_FMT_HIGH_FIRST ? uint32_t(first) << 16 | second
                                             : uint32_t(second) << 16 | first;
}

void put_raw(const Ctx& x, uint32_t v) {
  uint8_t* p = x.data + x.b->byte_offset;
  bool changed;
  if (x.b->bit) {
    uint8_t now = v ? uint8_t(p[0] | x.b->mask) : uint8_t(p[0] & ~x.b->mask);
    changed = now != p[0];
    p[0] = now;
  } else if (!wide(x.src)) {
    uint16_t reg = q7mb_reg(p);
    // Bits outside the mask keep their value, so several bindings can share a register: 0x1234
    // with mask 0x00FF and value 0xABCD becomes 0x12CD.
    uint16_t now = uint16_t((reg & ~x.b->mask) | (v & x.b->mask));
    changed = now != reg;
    q7mb_set_reg(p, now);
  } else {
    uint16_t hi = uint16_t(v >> 16), lo = uint16_t(v);
    uint16_t first = x.src.format == Q7MB_FMT_HIGH_FIRST ? hi : lo,
             second = x.src.format == Q7MB_FMT_HIGH_FIRST ? lo : hi;
    // The comparison has to come before the two stores, or it would always find the registers
    // equal.
    changed = q7mb_reg(p) != first || q7mb_reg(p + 2) != second;
    q7mb_set_reg(p, first);
    q7mb_set_reg(p + 2, second);
  }
  // Only a real difference starts an on-change request; writing the same value every cycle sends
  // nothing.
  if (changed && x.rq.mode == Q7MB_MODE_ON_CHANGE) x.r->trigger = 1;
}

// ---- read (data into the variable) -------------------------------------------------------

void read_value(const Ctx& x) {
  int t = x.src.var_type;
  bool scaled = x.src.kind == Q7MB_REC_SCALED || x.src.kind == Q7MB_REC_SCALED_RAW;
  // Must match the special case in q7mb_place_binding, which reserves 6 bytes for these items.
  // They are copied in memory order, not through q7mb_reg, and joined to an unsigned 48-bit
  // number.
  if (x.rq.code == Q7MB_FC_CHANGE_RECORDS && x.src.item >= 1 && x.src.item <= 16 && !x.b->bit) {
    uint32_t low;
    uint16_t high;
    std::memcpy(&low, x.data + x.b->byte_offset, 4);
    std::memcpy(&high, x.data + x.b->byte_offset + 4, 2);
    int64_t v = int64_t(uint64_t(high) << 32 | low);
    Q7Conv_ConvertRaw(x.var, &v, t, Q7T_LINT);
    return;
  }
  uint32_t v = raw_value(x);
  bool two = !x.b->bit && wide(x.src);
  if (scaled) {
    float f;
    // Two registers read into a REAL or LREAL already hold a float's bit pattern; in the other
    // cases the raw number is converted.
    if (two && (t == Q7T_REAL || t == Q7T_LREAL)) std::memcpy(&f, &v, 4);
    else f = float(v);
    // The inverse of write_value: with gain 10 and offset 5, raw 255 becomes 25. A gain of 0
    // leaves the value unscaled instead of dividing by zero.
    if (x.src.gain != 0.0f) f = (f - x.src.offset) / x.src.gain;
    Q7Conv_ConvertRaw(x.var, &f, t, Q7T_REAL);
    return;
  }
  switch (t) {
    case Q7T_BOOL: x.var[0] = v != 0; break;
    case Q7T_USINT: x.var[0] = uint8_t(v); break;
    case Q7T_INT: case Q7T_UINT: {
      // Takes the low 16 bits even when the item spans two registers.
      uint16_t w = uint16_t(v);
      std::memcpy(x.var, &w, 2);
      break;
    }
    case Q7T_DINT: case Q7T_TIME: case Q7T_UDINT: {
      // A single register is extended with zeros, not with its sign: 0xFFFF arrives in a DINT as
      // 65535, not as -1.
      uint32_t w = two ? v : (v & 0xFFFF);
      std::memcpy(x.var, &w, 4);
      break;
    }
    case Q7T_LINT: {
      // Two registers are not sign-extended either, so 0xFFFFFFFF becomes 4294967295.
      uint64_t w = two ? v : (v & 0xFFFF);
      std::memcpy(x.var, &w, 8);
      break;
    }
    case Q7T_REAL: case Q7T_LREAL: {
      float f;
      // Two registers are a float's bit pattern, one register is a plain unsigned number.
      if (two) std::memcpy(&f, &v, 4);
      else f = float(v & 0xFFFF);
      if (t == Q7T_REAL) std::memcpy(x.var, &f, 4);
      else {
        double d = f;
        std::memcpy(x.var, &d, 8);
      }
      break;
    }
    default: break;  // SINT, ULINT, STRING: no conversion defined
  }
}

// ---- write (the variable into the data) --------------------------------------------------

uint32_t unsigned_value(const Ctx& x, bool two) {
  int t = x.src.var_type;
  const uint8_t* p = x.var;
  switch (t) {
    case Q7T_BOOL: return p[0] ? 1 : 0;
    // The byte is taken without its sign, so a SINT of -1 is written as 255.
    case Q7T_SINT: case Q7T_USINT: return p[0];
    case Q7T_INT: case Q7T_UINT: {
      uint16_t w;
      std::memcpy(&w, p, 2);
      return w;
    }
    case Q7T_DINT: case Q7T_TIME: case Q7T_UDINT: {
      uint32_t w;
      std::memcpy(&w, p, 4);
      // A single register keeps the low 16 bits: 70000 is written as 4464.
      return two ? w : (w & 0xFFFF);
    }
    case Q7T_LINT: {
      uint64_t w;
      std::memcpy(&w, p, 8);
      return two ? uint32_t(w) : uint32_t(w & 0xFFFF);
    }
    case Q7T_REAL: {
      float f;
      std::memcpy(&f, p, 4);
      // Two registers carry the float's bit pattern. One register carries the truncated number in
      // two's complement: -1.5 becomes -1 and is written as 0xFFFF.
      return two ? float_bits(f) : uint32_t(trunc_sat(f)) & 0xFFFF;
    }
    case Q7T_LREAL: {
      double d;
      std::memcpy(&d, p, 8);
      return two ? float_bits(float(d)) : uint32_t(trunc_sat(d)) & 0xFFFF;
    }
    default: return 0;  // ULINT writes 0
  }
}

void write_value(const Ctx& x) {
  int t = x.src.var_type;
  if (t == Q7T_STRING) return;
  bool scaled = x.src.kind == Q7MB_REC_SCALED || x.src.kind == Q7MB_REC_SCALED_RAW;
  bool two = !x.b->bit && wide(x.src);
  uint32_t v;
  if (scaled) {
    float f = var_real(x) * x.src.gain + x.src.offset;
    // Going through a signed 64-bit integer first keeps negative results defined: -1 turns into
    // 0xFFFFFFFF, and a single register keeps 0xFFFF of it.
    v = two && (t == Q7T_REAL || t == Q7T_LREAL) ? float_bits(f) : uint32_t(trunc_sat(f));
  } else {
    v = unsigned_value(x, two);
  }
  if (!two && !x.b->bit) {
    // Spreads a true BOOL over the register, so that put_raw sets whatever bits the mask names. A
    // plain 1 under mask 0x0010 would be masked away to 0.
    if (x.b->mask != 0xFFFF && t == Q7T_BOOL) v = v ? 0xFFFF : 0;
    v &= 0xFFFF;
  }
  put_raw(x, v);
}

// ---- strings -----------------------------------------------------------------------------

int string_regs(const Ctx& x) { return x.src.format > kMaxStringRegs ? kMaxStringRegs : x.src.format; }

void read_string(const Ctx& x) {
  char text[2 * kMaxStringRegs];
  int n = 0, regs = string_regs(x);
  for (int i = 0; i < regs; ++i) {
    uint16_t reg = q7mb_reg(x.data + x.b->byte_offset + 2 * i);
    // The first character is in the high byte: 0x4142 reads as "AB".
    text[n++] = char(reg >> 8);
    text[n++] = char(reg & 0xFF);
  }
  // The text ends at the first NUL, or at the last register when there is none. The buffer is not
  // terminated, so the length is passed along.
  const void* nul = std::memchr(text, 0, size_t(n));
  if (nul) n = int(static_cast<const char*>(nul) - text);
  Q7Str_CopyChars(reinterpret_cast<Q7String*>(x.var), text, uint32_t(n));
}

void write_string(const Ctx& x) {
  const auto* s = reinterpret_cast<const Q7String*>(x.var);
  const char* chars = Q7Str_Text(s);
  // Clamps a length larger than the capacity, since bind_ctx has checked the memory only as far as
  // the capacity.
  int len = s->length <= s->capacity ? s->length : s->capacity;
  bool changed = false;
  for (int i = 0; i < string_regs(x); ++i) {
    // Registers behind the text are filled with zeros, which also removes the rest of a longer
    // earlier text: "ABC" in three registers gives 0x4142, 0x4300 and 0.
    uint8_t hi = 2 * i < len ? uint8_t(chars[2 * i]) : 0;
    uint8_t lo = 2 * i + 1 < len ? uint8_t(chars[2 * i + 1]) : 0;
    uint8_t* p = x.data + x.b->byte_offset + 2 * i;
    uint16_t reg = uint16_t(hi << 8 | lo);
    changed |= q7mb_reg(p) != reg;
    q7mb_set_reg(p, reg);
  }
  if (changed && x.rq.mode == Q7MB_MODE_ON_CHANGE) x.r->trigger = 1;
}

// ---- slave maps --------------------------------------------------------------------------

bool writable_map(const Ctx& x) { return x.r->slave && q7mb_writable_area(x.rq.code); }

// A remote master wrote the item in this cycle.
bool marked(const Ctx& x) {
  // Markers mirror the values one area size further on: with size 20, the item at byte 6 has its
  // marker at byte 26. Callers test writable_map first, because other requests have no such half.
  const uint8_t* m = x.data + x.rq.size + x.b->byte_offset;
  if (x.b->bit) return (m[0] & x.b->mask) != 0;
  // One marked register is enough to take the whole string. This test comes before wide, which
  // would misread the string's format.
  if (x.src.type == Q7MB_BT_STRING_READ) {
    for (int i = 0; i < string_regs(x); ++i)
      if (q7mb_reg(m + 2 * i)) return true;
    return false;
  }
  // The second register is looked at only for two-register items; for others it belongs to the
  // next item or lies past the area.
  return q7mb_reg(m) != 0 || (wide(x.src) && q7mb_reg(m + 2) != 0);
}

void clear_marks(Q7MbConfig* c) {
  for (uint32_t i = 0; i < c->request_count; ++i) {
    Q7MbRequest* r = q7mb_request(c, i);
    if (!r->slave) continue;
    Q7MbSrcRequest s = q7mb_src_request(r->source);
    uint8_t* data = q7mb_data(c, r);
    if (data && q7mb_writable_area(s.code)) std::memset(data + s.size, 0, s.size);
  }
}

// ---- one binding -------------------------------------------------------------------------

Q7MbDevice* device_of(const Ctx& x) {
  return x.r->device == Q7MB_NONE ? nullptr : q7mb_device(x.c, x.r->device);
}

// A read or string-read binding takes its data into the variable: only after a successful
// exchange, and never into a locked variable.
void take_read(const Ctx& x) {
  // Data of a fresh request has not been filled by an exchange yet, so taking it would overwrite
  // the variable with the initial content.
  if (x.r->state != Q7MB_RQ_DONE || x.r->fresh || locked(x)) return;
  if (x.b->type == Q7MB_BT_READ) read_value(x);
  else read_string(x);
}

// The variable into the map, as for an item of a writable area that no remote master wrote.
void show_var(const Ctx& x) {
  if (x.b->type == Q7MB_BT_READ || x.b->type == Q7MB_BT_WRITE) write_value(x);
  else write_string(x);
}

void exchange(Ctx& x) {
  uint8_t type = x.b->type;
  // While a request is in any other state its transfer is under way, and writes, triggers and
  // resets wait for a later cycle.
  bool idle = x.r->state == Q7MB_RQ_DONE || x.r->state == Q7MB_RQ_FAILED;
  bool may_write_var = !locked(x);
  switch (type) {
    case Q7MB_BT_READ:
    case Q7MB_BT_STRING_READ:
      // A remote write wins in the cycle in which it arrives; in the others the map shows what the
      // application has in the variable.
      if (writable_map(x) && !marked(x)) show_var(x);
      else take_read(x);
      return;
    case Q7MB_BT_WRITE:
      // A fresh request accepts the value in any state, so that its first transfer carries the
      // variable's content.
      if (idle || x.r->fresh) write_value(x);
      return;
    case Q7MB_BT_STRING_WRITE:
      if (idle) write_string(x);
      return;
    case Q7MB_BT_TRIGGER:
      // The variable is left as it is, so a value that stays true triggers again each time the
      // request is found idle.
      if (idle && var_true(x)) x.r->trigger = 1;
      return;
    case Q7MB_BT_ONE_SHOT:
      if (!idle) return;
      // State 1 stops a variable that is still true from triggering again. Once the state is 255,
      // the variable is cleared and the state returns to 0, so another shot needs the variable set
      // anew.
      if (x.r->one_shot == 0 && var_true(x)) {
        x.r->trigger = 1;
        x.r->one_shot = 1;
      } else if (x.r->one_shot == 255) {
        x.r->one_shot = 0;
        set_false(x);
      }
      return;
    case Q7MB_BT_RESET_COUNTS:
      if (idle && var_true(x)) {
        x.r->success = x.r->errors = 0;
        // Clearing the variable makes the reset happen once for each time the application sets it.
        set_false(x);
      }
      return;
    case Q7MB_BT_ERROR: case Q7MB_BT_RETRIES: case Q7MB_BT_SUCCESSES: case Q7MB_BT_ERRORS:
    case Q7MB_BT_BUSY: case Q7MB_BT_ERROR_IF_ANY: {
      // Until the request stops being fresh, its status variables keep what they have.
      if (x.r->fresh || !may_write_var) return;
      uint32_t v = 0;
      if (type == Q7MB_BT_ERROR) v = x.r->error;
      if (type == Q7MB_BT_RETRIES) v = x.r->retry;
      if (type == Q7MB_BT_SUCCESSES) v = x.r->success;
      if (type == Q7MB_BT_ERRORS) v = x.r->errors;
      if (type == Q7MB_BT_BUSY)
        v = x.r->state == Q7MB_RQ_SENDING || x.r->state == Q7MB_RQ_WAITING;
      if (type == Q7MB_BT_ERROR_IF_ANY) {
        // Leaves the variable alone when there is no error, so it holds the last one until the
        // application clears it, whereas the plain error binding goes back to 0.
        if (x.r->error == 0) return;
        v = x.r->error;
      }
      store_u32(x, v);
      return;
    }
    default:
      break;
  }
  // Device counters belong to master requests; slave maps and unknown types end here without
  // effect.
  if (type < Q7MB_BT_DEV_ERROR || type > Q7MB_BT_DEV_RESET || x.r->slave) return;
  Q7MbDevice* d = device_of(x);
  if (!d) return;
  if (type == Q7MB_BT_DEV_RESET) {
    if (!var_true(x)) return;
    d->last_error = 0;
    d->error_date = d->error_time = 0;
    d->exchanges = d->error_count = 0;
    // The time of the reset is recorded and can be read back through the reset date and time
    // bindings.
    q7mb_now(&d->reset_date, &d->reset_time);
    set_false(x);
    return;
  }
  if (!may_write_var) return;
  // The order must follow the numbering of the device binding types, since the type's distance
  // from the first one is the index. The reset type was handled above and has no entry.
  uint32_t values[] = {d->last_error, d->error_date, d->error_time, d->reset_date,
                       d->reset_time, d->exchanges, d->error_count};
  store_u32(x, values[type - Q7MB_BT_DEV_ERROR]);
}

// The binding, its request, variable and data; false when any of them is missing.
bool bind_ctx(Q7MbConfig* config, Q7Database* db, uint32_t i, Ctx* x) {
  x->c = config;
  x->db = db;
  x->b = q7mb_binding(config, i);
  x->r = x->b ? q7mb_request(config, x->b->request) : nullptr;
  // A variable offset of 0 means that Q7Mb_BindVars did not resolve it, and the binding is
  // skipped.
  if (!x->r || !x->b->var) return false;
  x->src = q7mb_src_binding(x->b->source);
  x->rq = q7mb_src_request(x->r->source);
  uint32_t need = x->src.var_type == Q7T_STRING ? 3 : Q7DB_TypeSize(x->src.var_type);
  // A type without a known size is still checked for one byte.
  x->var = Q7DB_FromOffset(db, x->b->var, need ? need : 1);
  x->data = q7mb_data(config, x->r);
  if (!x->var) return false;
  // A STRING's characters as far as its capacity, and its NUL, lie in the database too.
  if (x->src.var_type == Q7T_STRING && !Q7DB_FromOffset(db, x->b->var, 3u + x->var[0]))
    return false;
  bool data_binding = x->b->type == Q7MB_BT_READ || x->b->type == Q7MB_BT_WRITE ||
                      x->b->type == Q7MB_BT_STRING_READ || x->b->type == Q7MB_BT_STRING_WRITE;
  // Missing data is accepted for triggers, counters and similar bindings, which do not dereference
  // it.
  return !data_binding || x->data;
}

}  // namespace

void Q7Mb_ExchangeVars(Q7MbConfig* config, Q7Database* db) {
  if (!config || !db || !q7mb_section().bytes) return;
  for (uint32_t i = 0; i < config->binding_count; ++i) {
    Ctx x{};
    if (bind_ctx(config, db, i, &x)) exchange(x);
  }
  // Cleared after the loop and not per binding, so that several bindings on one item all see the
  // same remote write.
  clear_marks(config);
}

namespace {

// A request of the table (which may come from a file) whose record is in the section and
// whose data area, with its marker half for a writable slave-map area, lies in the table.
bool request_fits(Q7MbConfig* c, uint32_t size, const Q7MbSection& s, const Q7MbRequest* r) {
  // Has to come first, because the reader on the next line decodes without any check.
  if (q7mb_record_kind(s.bytes, s.length, r->source) != Q7MB_REC_REQUEST) return false;
  Q7MbSrcRequest rq = q7mb_src_request(r->source);
  uint64_t bytes = uint64_t(rq.size) * (r->slave && q7mb_writable_area(rq.code) ? 2 : 1);
  // An offset of 0 is consistent only with a record that asks for no data.
  if (!r->data) return rq.size == 0;
  // The lower bounds keep the area off the header and the record arrays; the end is computed in 64
  // bits so that it cannot wrap.
  return r->data >= c->data_area && c->data_area >= Q7MB_HEADER_SIZE && r->data + bytes <= size;
}

// A binding whose record is in the section and says what the table holds of it: its data
// lies inside its request's area.
bool binding_fits(Q7MbConfig* c, uint32_t size, const Q7MbSection& s, const Q7MbBinding* b) {
  uint16_t kind = q7mb_record_kind(s.bytes, s.length, b->source);
  if (kind < Q7MB_REC_BINDING || kind > Q7MB_REC_SCALED_RAW) return false;
  const Q7MbRequest* r = q7mb_request(c, b->request);
  // The request is checked first, since the place below is computed from its record.
  if (!r || !request_fits(c, size, s, r)) return false;
  Q7MbSrcBinding src = q7mb_src_binding(b->source);
  Q7MbPlace place;
  // The place is worked out again from the record and must equal the stored one: a table that says
  // byte 10 where the record gives byte 6 is refused.
  return src.type == b->type && src.var_type == b->var_type &&
         q7mb_place_binding(q7mb_src_request(r->source), r->slave != 0, src, &place) &&
         place.byte_offset == b->byte_offset && place.bits == (b->bit != 0);
}

}  // namespace

void Q7Mb_TakeSlaveWrites(Q7MbConfig* config, uint32_t table_size, const uint8_t* section,
                          uint32_t length, Q7Database* db) {
  // The table's arrays are checked before any record is touched, as the loops below rely on their
  // offsets and counts.
  if (!config || !db || !section || !q7mb_table_fits(config, table_size)) return;
  // The records are read from the section the caller names, which need not be the one the
  // running configuration remembers (a hot start has none yet).
  Q7MbSection& current = q7mb_section();
  const Q7MbSection kept = current;
  // Replaces the section that all the record readers share. Any way out from here on must pass the
  // restore at the end.
  current = {section, length};
  for (uint32_t i = 0; i < config->binding_count; ++i) {
    const Q7MbBinding* b = q7mb_binding(config, i);
    bool read = b->type == Q7MB_BT_READ || b->type == Q7MB_BT_STRING_READ;
    // binding_fits comes before bind_ctx, which follows the stored offsets without comparing them
    // with the section.
    if (!read || !binding_fits(config, table_size, current, b)) continue;
    Ctx x{};
    // Only items with a marker are taken; the rest of the map would overwrite variables with
    // values no remote master wrote.
    if (bind_ctx(config, db, i, &x) && writable_map(x) && marked(x)) take_read(x);
  }
  // A separate pass after the bindings, because several of them can share a marker. Clearing keeps
  // the next exchange from taking the same write again.
  for (uint32_t i = 0; i < config->request_count; ++i) {
    Q7MbRequest* r = q7mb_request(config, i);
    if (!r->slave || !request_fits(config, table_size, current, r)) continue;
    Q7MbSrcRequest rq = q7mb_src_request(r->source);
    if (r->data && (rq.code == Q7MB_AREA_COILS || rq.code == Q7MB_AREA_HOLDING_REGISTERS))
      std::memset(q7mb_data(config, r) + rq.size, 0, rq.size);
  }
  current = kept;
}

void Q7Mb_FillSlaveMaps(Q7MbConfig* config, Q7Database* db) {
  if (!config || !db || !q7mb_section().bytes) return;
  for (uint32_t i = 0; i < config->binding_count; ++i) {
    Ctx x{};
    if (!bind_ctx(config, db, i, &x) || !x.r->slave) continue;
    uint8_t type = x.b->type;
    bool read = type == Q7MB_BT_READ || type == Q7MB_BT_STRING_READ;
    // Markers are not consulted, so the variables overwrite the map's values. Read bindings are
    // included only in writable areas; elsewhere they do not show their variable.
    if ((read && writable_map(x)) || type == Q7MB_BT_WRITE || type == Q7MB_BT_STRING_WRITE)
      show_var(x);
  }
}

void q7mb_prefill_writes(Q7MbConfig* config, Q7Database* db) {
  if (!config || !db || !q7mb_section().bytes) return;
  for (uint32_t i = 0; i < config->binding_count; ++i) {
    Ctx x{};
    // Limited to master requests that are still fresh, so that the first transfer sends the
    // variables' values instead of the zeros the table was built with.
    if (!bind_ctx(config, db, i, &x) || x.r->slave || !x.r->fresh) continue;
    if (x.b->type == Q7MB_BT_WRITE) write_value(x);
    if (x.b->type == Q7MB_BT_STRING_WRITE) write_string(x);
  }
}
