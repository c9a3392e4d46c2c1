// Reading the I/O configuration chain within its bounds.
#include "platform/io/io_records.h"

#include <cstring>

#include "core/vm/q7_code.h"

#include "core/vm/q7_database.h"

namespace {

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

namespace {

// The image a hot restart or an on-line change is about to link: its database still names
// the image of the run that saved it, or the one being replaced.
// A copy of the view: only its range is compared, never read through, so a view that has
// gone since is harmless; every entry call names the image again.
Q7CodeImage g_next_image{};

bool holds(const Q7CodeImage* image, const uint8_t* chain) {
  return image && image->bytes && chain >= image->bytes && chain < image->bytes + image->size;
}

}  // namespace

void slot_io_set_next_image(const Q7CodeImage* image) {
  g_next_image = image ? *image : Q7CodeImage{};
}

IoChain io_chain_of(const uint8_t* chain, Q7Database* db) {
  const Q7CodeImage* image = db ? Q7DB_GetImage(db) : nullptr;
  if (!chain) return {};
  if (!holds(image, chain)) image = holds(&g_next_image, chain) ? &g_next_image : nullptr;
  if (!image) return {};
  return IoChain{chain, uint32_t(image->bytes + image->size - chain)};
}

IoNext io_next_record(const IoChain& chain, uint32_t* offset, uint32_t* number,
                      IoDeviceRecord* out) {
  uint64_t at = *offset;
  if (!chain.bytes || at + 2 > chain.size) return IO_END;
  uint16_t size = rd16(chain.bytes + at);
  if (size == 0) return IO_END;
  *out = IoDeviceRecord{};
  out->offset = uint32_t(at);
  out->number = ++*number;
  out->size = size;
  if (size < 4 || at + size > chain.size) return IO_BROKEN;
  const uint8_t* p = chain.bytes + at;
  out->kind = rd16(p + 2);
  if (size >= IO_RECORD_HEAD) {
    out->first = rd16(p + 4);
    out->device = rd16(p + 6);
    out->optional = rd16(p + 8);
    out->count = rd16(p + 10);
    out->type = int32_t(rd32(p + 12));
    out->params = p + IO_RECORD_HEAD;
    out->param_count = (size - IO_RECORD_HEAD) / 4;
  }
  *offset = uint32_t(at + size);
  return IO_RECORD;
}

int32_t io_param(const IoDeviceRecord& r, uint32_t n) {
  return n < r.param_count ? int32_t(rd32(r.params + 4 * n)) : 0;
}

float io_param_real(const IoDeviceRecord& r, uint32_t n) {
  uint32_t bits = uint32_t(io_param(r, n));
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

const uint8_t* io_param_bytes(const IoDeviceRecord& r, uint32_t at, uint32_t n) {
  uint64_t have = uint64_t(r.param_count) * 4;
  return r.params && uint64_t(at) + n <= have ? r.params + at : nullptr;
}
