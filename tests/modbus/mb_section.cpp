/*
 * Composes a Modbus section as bytes, low byte first. node(), request(), binding() and device()
 * each append one finished record to records_ through raw_record() and return the section, so that
 * calls chain. bytes() then puts an eight-byte head before the records and four zero bytes after
 * them. Records keep the order of the calls.
 */
#include "tests/modbus/mb_section.h"

#include <cstring>

namespace {

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, uint16_t(v));
  put16(b, uint16_t(v >> 16));
}
void putf(Bytes& b, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put32(b, u);
}
void set_size(Bytes& rec) {
  rec[0] = uint8_t(rec.size());
  rec[1] = uint8_t(rec.size() >> 8);
}

}  // namespace

MbSection& MbSection::node(uint16_t id, uint16_t port_or_unit, uint16_t flags,
                           const std::string& text, uint16_t poll_delay, uint16_t reconnect) {
  Bytes r;
  put16(r, 0);
  put16(r, 1);
  put16(r, id);
  put16(r, port_or_unit);
  put16(r, poll_delay);
  put16(r, flags);
  put16(r, reconnect);
  r.insert(r.end(), text.begin(), text.end());
  r.push_back(0);
  // The size at the front counts the whole record, so it waits for the text: "MAP" gives 14 + 3 +
  // 1 = 18 bytes.
  set_size(r);
  return raw_record(r);
}

MbSection& MbSection::request(const MbRequestRec& q) {
  Bytes r;
  put16(r, 0);
  put16(r, 2);
  for (uint16_t v : {q.id, q.node, q.unit, q.mode, q.period, q.code, q.start, q.quantity,
                     q.tries, q.timeout, q.size})
    put16(r, v);
  if (q.retry >= 0) put16(r, uint16_t(q.retry));
  set_size(r);
  return raw_record(r);
}

MbSection& MbSection::binding(const MbBindingRec& b) {
  Bytes r;
  put16(r, 0);
  put16(r, b.kind);
  for (uint16_t v : {b.request, b.item, b.format, b.mask, b.var_type, b.var_index, b.type})
    put16(r, v);
  // A record of kind 3 ends after 18 bytes; the other kinds go on with offsets and gain to 30.
  if (b.kind != 3) {
    put32(r, b.raw_offset);
    putf(r, b.gain);
    putf(r, b.offset);
  }
  set_size(r);
  return raw_record(r);
}

MbSection& MbSection::device(uint16_t node, uint16_t unit) {
  Bytes r;
  put16(r, 8);
  put16(r, 7);
  put16(r, node);
  put16(r, unit);
  return raw_record(r);
}

MbSection& MbSection::raw_record(const Bytes& record) {
  records_.insert(records_.end(), record.begin(), record.end());
  return *this;
}

Bytes MbSection::bytes() const {
  Bytes b;
  put32(b, minimum_);
  put32(b, 0);
  b.insert(b.end(), records_.begin(), records_.end());
  put16(b, 0);
  put16(b, 0);
  return b;
}
