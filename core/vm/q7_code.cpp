// Code-image reader: the whole-image check and the section accessors.
//
// Q7Code_Check walks every section once and refuses anything that does not lie inside the
// image; the accessors still bound every read themselves, so a caller that skipped the
// check reads zeros, never outside the buffer.
#include "core/vm/q7_code.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Fixed offsets inside the sections.
constexpr uint32_t kAppInfoSize = 44;
// The three section sizes end just past the last field read here: application information and
// initial values have a word at +40, so 44, and the counts have one at +92, so 96. A new field
// beyond these needs the size raised with it.
constexpr uint32_t kCountSize = 96;
constexpr uint32_t kInitialSize = 44;
constexpr uint32_t kNamedRecord = 20;   // C-function and class records
constexpr uint32_t kInstanceRecord = 8;
// Two code words and a 16-bit kind at +8 are read from this record. The stride must stay 12 for
// the check, the counters and Q7Code_GetProgram alike.
constexpr uint32_t kProgramRecord = 12;
// The kernel stores at most 8 task lists and refuses a ninth: the chain is walked no further
// than that, so a long chain cannot make the walk costly.
constexpr uint32_t kMaxTaskRecords = 9;

// Every bounded read rests on this test. It answers null for a null image, a null buffer or a
// range that leaves the image. A length of 0 passes even at off == size, so such a pointer must
// not be read.
const uint8_t* bytesAt(const Q7CodeImage* im, uint64_t off, uint64_t n) {
  // Comparing n with size - off, after off is known not to exceed size, avoids the sum off + n,
  // which could wrap for huge values and pass.
  if (!im || !im->bytes || off > im->size || n > im->size - off) return nullptr;
  return im->bytes + off;
}

uint8_t rd8(const Q7CodeImage* im, uint64_t off) {
  const uint8_t* p = bytesAt(im, off, 1);
  return p ? p[0] : 0;
}
uint16_t rd16(const Q7CodeImage* im, uint64_t off) {
  const uint8_t* p = bytesAt(im, off, 2);
  // The bytes are joined by hand, low byte first, so neither the host's byte order nor an odd
  // offset matters: bytes 34 12 give 0x1234.
  return p ? uint16_t(p[0] | (p[1] << 8)) : 0;
}
uint32_t rd32(const Q7CodeImage* im, uint64_t off) {
  const uint8_t* p = bytesAt(im, off, 4);
  // Each byte is widened to uint32_t before the shift. As a plain int, a top byte of 0x80 or more
  // shifted by 24 would run into the sign bit.
  return p ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
           : 0;
}

// A NUL-terminated text inside [off, off + field) that also lies inside the image.
bool nameFits(const Q7CodeImage* im, uint64_t off, uint64_t field) {
  // The image is read directly here, so callers must already know that im and its buffer are not
  // null. This test also keeps the subtraction below from wrapping.
  if (off >= im->size) return false;
  // The search window is the smaller of the field and what is left of the image. With 10 bytes
  // left and a field of 16, the NUL must be among those 10.
  uint64_t n = im->size - off < field ? im->size - off : field;
  return std::memchr(im->bytes + off, 0, n) != nullptr;
}

uint32_t hdr(const Q7CodeImage* im, uint32_t o) { return rd32(im, o); }

uint32_t appInfo(const Q7CodeImage* im) { return hdr(im, Q7CH_APPINFO); }

// Section offset, or 0 when absent or too small to hold `need` bytes.
uint32_t section(const Q7CodeImage* im, uint32_t header_offset, uint64_t need) {
  // Offset 0 is the header itself, so it can stand for "absent". A section that is too short gives
  // the same answer, and callers therefore need one test for both cases.
  uint32_t off = hdr(im, header_offset);
  if (off == 0 || !bytesAt(im, off, need)) return 0;
  return off;
}

// Count-section base of each group.
constexpr uint32_t kGroupBase[Q7CG_COUNT] = {0, 12, 24, 36, 48, 60};

// Walks a 0-index-terminated list of fixed-size records; false when the end mark is not
// inside the image.
bool fixedListFits(const Q7CodeImage* im, uint32_t off, uint32_t rec) {
  // An absent list is valid. The end mark needs just its own 2 bytes, so the full record length is
  // asked for after the index proves non-zero; a list may thus end right at the image's end.
  if (off == 0) return true;
  for (uint64_t p = off;; p += rec) {
    if (!bytesAt(im, p, 2)) return false;
    if (rd16(im, p) == 0) return true;
    if (!bytesAt(im, p, rec)) return false;
  }
}

bool stringListFits(const Q7CodeImage* im, uint32_t off) {
  if (off == 0) return true;
  for (uint64_t p = off;;) {
    if (!bytesAt(im, p, 2)) return false;
    if (rd16(im, p) == 0) return true;
    if (!bytesAt(im, p, 3)) return false;
    uint64_t n = rd8(im, p + 2);
    // A record is 4 + n bytes rounded up to an even length, which keeps the next index on an even
    // distance from the list start: n = 5 gives 9 and so 10, n = 4 stays 8.
    uint64_t len = (4 + n + 1) & ~uint64_t(1);
    if (!bytesAt(im, p, len)) return false;
    p += len;
  }
}

bool byteListFits(const Q7CodeImage* im, uint32_t off) {
  if (off == 0) return true;
  const uint8_t* p = bytesAt(im, off, 1);
  // The null test must come first: it proves off < size, without which the length handed to memchr
  // would wrap.
  return p && std::memchr(p, 0, im->size - off) != nullptr;
}

bool rawSegmentFits(const Q7CodeImage* im, uint32_t off) {
  if (off == 0) return true;
  if (!bytesAt(im, off, 8)) return false;
  // After the 8-byte head come blocks of a length byte n, four more bytes and n data bytes, hence
  // the step of 5 + n. A block with n = 3 takes 8 bytes; a length byte of 0 ends the segment.
  for (uint64_t p = uint64_t(off) + 8;;) {
    if (!bytesAt(im, p, 1)) return false;
    uint64_t n = rd8(im, p);
    if (n == 0) return true;
    if (!bytesAt(im, p, 5 + n)) return false;
    p += 5 + n;
  }
}

bool countedTableFits(const Q7CodeImage* im, uint32_t off) {
  if (off == 0) return true;
  if (!bytesAt(im, off, 4)) return false;
  // The entry count sits at +2 and entry 1 at +4, so entry i is found at off + 4 * i. With two
  // entries the offsets lie at +4 and +8.
  uint32_t n = rd16(im, uint64_t(off) + 2);
  if (!bytesAt(im, uint64_t(off) + 4, uint64_t(n) * 4)) return false;
  for (uint32_t i = 1; i <= n; ++i) {
    // An entry of 0 is an empty slot and is accepted. For the others just the start is tested, so
    // whoever reads an entry must still bound its contents.
    uint32_t e = rd32(im, uint64_t(off) + 4ull * i);
    if (e != 0 && e >= im->size) return false;
  }
  return true;
}

// Walks the task-list chain: calls f(record offset) for each record; false when damaged.
template <typename F>
bool walkTasks(const Q7CodeImage* im, F&& f) {
  uint32_t off = hdr(im, Q7CH_TASKS);
  if (off == 0) return true;
  uint64_t p = off;
  // Reaching the limit counts as success: nine records are enough for a caller to notice that
  // there are more than eight, and anything behind them is not looked at.
  for (uint32_t i = 0; i < kMaxTaskRecords; ++i) {
    if (!bytesAt(im, p, 2)) return false;
    uint16_t len = rd16(im, p);
    if (len == 0) return true;
    // Four head bytes plus at least one for the name's NUL make 5 the shortest record. This also
    // guarantees that the walk moves forward.
    if (len < 5 || !bytesAt(im, p, len)) return false;
    if (!nameFits(im, p + 4, len - 4)) return false;
    // The program list is addressed relative to its own record, not to the image. It is a run of
    // 16-bit words closed by 0, and its end mark must lie inside the image.
    uint64_t list = p + rd16(im, p + 2);
    for (uint64_t q = list;; q += 2) {
      if (!bytesAt(im, q, 2)) return false;
      if (rd16(im, q) == 0) break;
    }
    // The callback sees a record after its length, name and program list have passed. A false
    // answer stops the walk early, which is not damage, so the result is still true.
    if (!f(uint32_t(p))) return true;
    p += len;
  }
  return true;
}

int checkStructure(const Q7CodeImage* im) {
  // Application information and the size field.
  uint32_t ai = appInfo(im);
  if (!bytesAt(im, ai, kAppInfoSize) || !nameFits(im, ai, 16)) return 1;
  // The stored size must match the buffer exactly, so a truncated or padded image is refused. The
  // extra 4 bytes leave room behind the header for the closing checksum word that
  // Q7Code_GetCodeCrc reads.
  if (rd32(im, uint64_t(ai) + 28) != im->size || im->size < Q7CH_HEADER_SIZE + 4) return 1;

  // C functions and classes: counted 20-byte records with a 16-byte name at +4.
  for (uint32_t h : {uint32_t(Q7CH_CFUNCS), uint32_t(Q7CH_CLASSES)}) {
    uint32_t off = hdr(im, h);
    if (off == 0) continue;
    if (!bytesAt(im, off, 4)) return 1;
    uint32_t n = rd16(im, uint64_t(off) + 2);
    // The product is formed in 64 bits and the whole array is bounded at once; after that the loop
    // needs to look at the names alone.
    if (!bytesAt(im, uint64_t(off) + 4, uint64_t(n) * kNamedRecord)) return 1;
    for (uint32_t i = 0; i < n; ++i)
      if (!nameFits(im, uint64_t(off) + 4 + uint64_t(i) * kNamedRecord + 4, 16)) return 1;
  }

  if (!walkTasks(im, [](uint32_t) { return true; })) return 1;

  // Instances: 16-byte head, 8-byte records until class number 0.
  if (uint32_t off = hdr(im, Q7CH_INSTANCES)) {
    if (!bytesAt(im, off, 16)) return 1;
    for (uint64_t p = uint64_t(off) + 16;; p += kInstanceRecord) {
      // Four bytes suffice for the end mark, as the class number lies at +2. The remaining half of
      // the record is demanded for real instances.
      if (!bytesAt(im, p, 4)) return 1;
      if (rd16(im, p + 2) == 0) break;
      if (!bytesAt(im, p, kInstanceRecord)) return 1;
    }
  }

  // The counts are mandatory, unlike the optional sections around them. Offset 0 needs its own
  // test because 96 bytes at the image start could well be readable.
  if (!bytesAt(im, hdr(im, Q7CH_COUNTS), kCountSize) || hdr(im, Q7CH_COUNTS) == 0) return 1;

  if (uint32_t iv = hdr(im, Q7CH_INITIAL)) {
    if (!bytesAt(im, iv, kInitialSize)) return 1;
    // Record sizes of the five lists whose offsets are the first five words of the section, in
    // that order. The string list and the byte list follow at +20 and +24 with formats of their
    // own.
    static constexpr uint32_t kRec[5] = {4, 4, 8, 12, 8};
    for (int g = 0; g < 5; ++g)
      if (!fixedListFits(im, rd32(im, uint64_t(iv) + 4u * g), kRec[g])) return 1;
    if (!stringListFits(im, rd32(im, uint64_t(iv) + 20))) return 1;
    if (!byteListFits(im, rd32(im, uint64_t(iv) + 24))) return 1;
    uint32_t further = rd32(im, uint64_t(iv) + 28);
    if (further != 0 && further >= im->size) return 1;
  }

  if (uint32_t d = hdr(im, Q7CH_DIRECTORY)) {
    if (!bytesAt(im, d, 4)) return 1;
    // Offsets the kernel or other readers follow must point inside the image. The
    // thresholds let a few words be read beyond the directory's own count N; such a word is
    // not part of the directory, so a bad value there makes the entry absent (the accessors
    // bound it), not the image invalid.
    uint32_t n = rd32(im, d);
    // The accessors accept a word once N reaches its threshold, which can be below its index: with
    // N = 4, Q7Code_GetExtLinks still reads words 5 and 6. Here they count as 0, so they cannot
    // fail the image.
    auto word = [&](uint32_t k, uint32_t threshold) {
      return k <= n ? Q7Code_GetDirWord(im, k, threshold) : 0;
    };
    // Pairs of word index and threshold, which must match those the accessors pass for the same
    // words.
    static constexpr uint32_t kOffsetWords[][2] = {{2, 2}, {4, 4}, {5, 4}, {6, 4}, {10, 8},
                                                   {14, 13}};
    for (auto& w : kOffsetWords) {
      uint32_t v = word(w[0], w[1]);
      if (v != 0 && v >= im->size) return 1;
    }
    if (!rawSegmentFits(im, word(9, 7))) return 1;
    if (!countedTableFits(im, word(13, 12))) return 1;
    if (!countedTableFits(im, word(15, 14))) return 1;
    if (!countedTableFits(im, word(16, 14))) return 1;
  }

  if (uint32_t io = hdr(im, Q7CH_IOCONFIG); io != 0 && io >= im->size) return 1;
  if (uint32_t ph = hdr(im, Q7CH_PROGHEADER); ph != 0 && !bytesAt(im, ph, 4)) return 1;

  // Program table: code must lie inside the image and start on a word.
  if (uint32_t pt = hdr(im, Q7CH_PROGTABLE)) {
    for (uint64_t p = pt;; p += kProgramRecord) {
      if (!bytesAt(im, p, 4)) return 1;
      uint32_t code = rd32(im, p);
      if (code == 0) break;
      if (!bytesAt(im, p, kProgramRecord)) return 1;
      // An odd offset would put 16-bit instruction words across word boundaries. The size at +4 is
      // checked together with the offset, so the whole code block is known to lie inside.
      if ((code & 1) != 0 || !bytesAt(im, code, rd32(im, p + 4))) return 1;
    }
  }
  return 0;
}

}  // namespace

// ---- raw readers ---------------------------------------------------------------------------

bool Q7Code_Read8(const Q7CodeImage* im, uint64_t off, uint8_t* out) {
  // The result tells a stored 0 from a read outside the image, which the internal readers cannot
  // do. The output is set in both cases.
  bool ok = bytesAt(im, off, 1) != nullptr;
  *out = ok ? rd8(im, off) : 0;
  return ok;
}
bool Q7Code_Read16(const Q7CodeImage* im, uint64_t off, uint16_t* out) {
  bool ok = bytesAt(im, off, 2) != nullptr;
  *out = ok ? rd16(im, off) : 0;
  return ok;
}
bool Q7Code_Read32(const Q7CodeImage* im, uint64_t off, uint32_t* out) {
  bool ok = bytesAt(im, off, 4) != nullptr;
  *out = ok ? rd32(im, off) : 0;
  return ok;
}
bool Q7Code_Read64(const Q7CodeImage* im, uint64_t off, uint64_t* out) {
  // The low half is stored first; both halves are known to be readable because all 8 bytes were
  // tested together.
  bool ok = bytesAt(im, off, 8) != nullptr;
  *out = ok ? uint64_t(rd32(im, off)) | uint64_t(rd32(im, off + 4)) << 32 : 0;
  return ok;
}
const uint8_t* Q7Code_Bytes(const Q7CodeImage* im, uint64_t off, uint64_t n) {
  // The pointer leads into the image buffer, not to a copy, so it is good for as long as that
  // buffer is.
  return bytesAt(im, off, n);
}
uint32_t Q7Code_HeaderWord(const Q7CodeImage* im, uint32_t o) { return hdr(im, o); }

// ---- check ---------------------------------------------------------------------------------

int Q7Code_Check(const Q7CodeImage* im) {
  // The order of the tests decides which code a bad image gets: structure, format, signature,
  // signature version, then the sections. Later steps use im->bytes directly and depend on this
  // one.
  if (!im || !im->bytes || im->size < Q7CH_HEADER_SIZE) return Q7CODE_STRUCTURE;
  // Just the low four bits are compared, so a header word of 0x21 passes and 0x20 does not.
  if ((hdr(im, Q7CH_FORMAT) & 0xF) != 1) return Q7CODE_FORMAT;
  uint32_t sig = hdr(im, Q7CH_SIGNATURE);
  // The 19 bytes are the 16-byte signature field plus the three version characters compared below.
  if (!bytesAt(im, sig, 19)) return Q7CODE_STRUCTURE;
  // The NUL must be found before strcmp runs, otherwise the comparison could read past the field.
  if (!nameFits(im, sig, 16) || std::strcmp(reinterpret_cast<const char*>(im->bytes + sig),
                                            "Q7RTI") != 0)
    return Q7CODE_SIGNATURE;
  // Three characters are compared, so the last digit is free: "1.00" and "1.05" are both accepted,
  // "1.10" is not.
  if (std::memcmp(im->bytes + sig + 16, "1.00", 3) != 0) return Q7CODE_SIG_VERSION;
  return checkStructure(im);
}

// ---- application information -----------------------------------------------------------

void Q7Code_GetAppName(const Q7CodeImage* im, char out[16]) {
  // Clearing 16 bytes and copying at most 15 guarantees a closing NUL even when the field is full.
  // A missing section leaves an empty name.
  std::memset(out, 0, 16);
  uint32_t ai = appInfo(im);
  const uint8_t* p = bytesAt(im, ai, 16);
  if (!p || ai == 0) return;
  std::memcpy(out, p, 15);
}
uint32_t Q7Code_GetBuildStamp(const Q7CodeImage* im) { return rd32(im, uint64_t(appInfo(im)) + 16); }
uint32_t Q7Code_GetCodeId(const Q7CodeImage* im) { return rd32(im, uint64_t(appInfo(im)) + 20); }
uint32_t Q7Code_GetPeriod(const Q7CodeImage* im) { return rd32(im, uint64_t(appInfo(im)) + 24); }
uint32_t Q7Code_GetImageSize(const Q7CodeImage* im) { return rd32(im, uint64_t(appInfo(im)) + 28); }
uint32_t Q7Code_GetCodeCrc(const Q7CodeImage* im) {
  // The checksum has no offset of its own; it is the last word of the image, wherever that ends.
  return im && im->size >= 4 ? rd32(im, im->size - 4) : 0;
}
uint16_t Q7Code_GetStartStopped(const Q7CodeImage* im) {
  return rd16(im, uint64_t(appInfo(im)) + 32);
}
uint16_t Q7Code_GetVersion(const Q7CodeImage* im) { return rd16(im, uint64_t(appInfo(im)) + 34); }
uint32_t Q7Code_GetCodeStamp1(const Q7CodeImage* im) {
  return rd32(im, uint64_t(appInfo(im)) + 36);
}
uint32_t Q7Code_GetCodeStamp2(const Q7CodeImage* im) {
  return rd32(im, uint64_t(appInfo(im)) + 40);
}
uint32_t Q7Code_GetCodeStamp(const Q7CodeImage* im) { return hdr(im, Q7CH_CODESTAMP); }
uint32_t Q7Code_GetIoConfigOffset(const Q7CodeImage* im) {
  uint32_t off = hdr(im, Q7CH_IOCONFIG);
  return off != 0 && off < (im ? im->size : 0) ? off : 0;
}
const uint8_t* Q7Code_GetIoConfig(const Q7CodeImage* im) {
  uint32_t off = Q7Code_GetIoConfigOffset(im);
  // A non-zero offset already implies a non-null image, since the header of a null image reads as
  // 0.
  return off ? im->bytes + off : nullptr;
}

// ---- C functions, classes, instances ----------------------------------------------------

uint32_t Q7Code_GetCFuncCapacity(const Q7CodeImage* im) {
  uint32_t off = section(im, Q7CH_CFUNCS, 4);
  // The highest number is stored at +0, apart from the record count at +2. One is added because
  // entry 0 stays unused: a stored 20 needs 21 entries, and an absent section gives 0.
  return off ? uint32_t(rd16(im, off)) + 1 : 0;
}

static uint32_t namedCount(const Q7CodeImage* im, uint32_t h) {
  uint32_t off = section(im, h, 4);
  if (!off) return 0;
  uint64_t n = rd16(im, uint64_t(off) + 2);
  // An unchecked image may claim more records than it holds. With 64 bytes from the section start
  // to the image end, (64 - 4) / 20 gives at most 3. The subtraction cannot wrap, as section()
  // proved the 4 bytes.
  uint64_t fit = (im->size - uint64_t(off) - 4) / kNamedRecord;
  return uint32_t(n < fit ? n : fit);
}

static const char* namedRecordName(const Q7CodeImage* im, uint32_t h, uint32_t i) {
  // Records are numbered from 1. Refusing 0 first keeps i - 1 below from wrapping, and the count
  // test implies a valid image.
  if (i == 0 || i > namedCount(im, h)) return nullptr;
  uint64_t rec = uint64_t(hdr(im, h)) + 4 + uint64_t(i - 1) * kNamedRecord;
  if (!nameFits(im, rec + 4, 16)) return nullptr;
  return reinterpret_cast<const char*>(im->bytes + rec + 4);
}

uint32_t Q7Code_GetCFuncCount(const Q7CodeImage* im) { return namedCount(im, Q7CH_CFUNCS); }
const char* Q7Code_GetCFuncName(const Q7CodeImage* im, uint32_t i) {
  return namedRecordName(im, Q7CH_CFUNCS, i);
}

uint32_t Q7Code_GetClassCount(const Q7CodeImage* im) { return namedCount(im, Q7CH_CLASSES); }
bool Q7Code_GetClass(const Q7CodeImage* im, uint32_t i, const char** name, uint16_t* number,
                     uint16_t* required) {
  // The name decides whether the record is usable: without a NUL in its field the answer is false
  // and the outputs stay untouched. Any output the caller does not want may be null.
  const char* n = namedRecordName(im, Q7CH_CLASSES, i);
  if (!n) return false;
  uint64_t rec = uint64_t(hdr(im, Q7CH_CLASSES)) + 4 + uint64_t(i - 1) * kNamedRecord;
  if (name) *name = n;
  if (number) *number = rd16(im, rec);
  if (required) *required = rd16(im, rec + 2);
  return true;
}
uint32_t Q7Code_FindClassByNumber(const Q7CodeImage* im, uint16_t number) {
  uint32_t n = Q7Code_GetClassCount(im);
  for (uint32_t i = 1; i <= n; ++i) {
    uint16_t num = 0;
    // With duplicate numbers the lowest record wins. Q7Code_FindClassIndexed keeps the same rule,
    // so both ways of looking up agree.
    if (Q7Code_GetClass(im, i, nullptr, &num, nullptr) && num == number) return i;
  }
  return 0;
}

void Q7Code_IndexClasses(const Q7CodeImage* im, Q7CodeClassIndex* index) {
  // Old contents are overwritten without being freed, so an index in use must go through
  // Q7Code_FreeClassIndex before it is built again.
  index->keys = nullptr;
  index->count = 0;
  uint32_t n = Q7Code_GetClassCount(im);  // bounded by what fits in the image
  if (n == 0) return;
  auto* keys = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * size_t(n)));
  if (!keys) return;  // look-ups fall back to the walk
  uint32_t count = 0;
  for (uint32_t i = 1; i <= n; ++i) {
    uint16_t num = 0;
    // The class number fills the upper half of the key and the record index the lower, so one sort
    // orders by number and then by record. Number 7 in record 3 becomes 7 << 32 | 3.
    if (Q7Code_GetClass(im, i, nullptr, &num, nullptr)) keys[count++] = uint64_t(num) << 32 | i;
  }
  std::sort(keys, keys + count);
  index->keys = keys;
  index->count = count;
}

void Q7Code_FreeClassIndex(Q7CodeClassIndex* index) {
  std::free(index->keys);
  // Clearing the pointer makes a second call harmless and sends later look-ups back to the walk.
  index->keys = nullptr;
  index->count = 0;
}

uint32_t Q7Code_FindClassIndexed(const Q7CodeImage* im, const Q7CodeClassIndex* index,
                                 uint16_t number) {
  // The index must come from the same image, since its answers are record indexes there.
  if (!index || !index->keys) return Q7Code_FindClassByNumber(im, number);
  const uint64_t* end = index->keys + index->count;
  // Record indexes start at 1, so number << 32 sorts just before all keys of that number. For
  // number 7 in records 3 and 9 the search lands on record 3.
  const uint64_t* k = std::lower_bound(static_cast<const uint64_t*>(index->keys), end,
                                       uint64_t(number) << 32);
  // When the number is absent the search stops at the next larger one or at the end, so the upper
  // half must be compared. The cast then keeps the record index.
  return k != end && (*k >> 32) == number ? uint32_t(*k) : 0;
}

uint32_t Q7Code_GetInstanceCapacity(const Q7CodeImage* im) {
  uint32_t off = section(im, Q7CH_INSTANCES, 16);
  return off ? uint32_t(rd16(im, off)) + 1 : 0;
}
uint16_t Q7Code_GetInstanceKept(const Q7CodeImage* im) {
  uint32_t off = section(im, Q7CH_INSTANCES, 16);
  return off ? rd16(im, uint64_t(off) + 2) : 0;
}
uint32_t Q7Code_GetInstanceMinData(const Q7CodeImage* im) {
  uint32_t off = section(im, Q7CH_INSTANCES, 16);
  return off ? rd32(im, uint64_t(off) + 12) : 0;
}
uint32_t Q7Code_GetInstanceCount(const Q7CodeImage* im) {
  uint32_t off = section(im, Q7CH_INSTANCES, 16);
  if (!off) return 0;
  uint32_t n = 0;
  // Requiring a full record here still counts correctly when the end mark is cut short at the
  // image end: the loop stops there either way.
  for (uint64_t p = uint64_t(off) + 16; bytesAt(im, p, kInstanceRecord); p += kInstanceRecord) {
    if (rd16(im, p + 2) == 0) break;
    ++n;
  }
  return n;
}
bool Q7Code_GetInstance(const Q7CodeImage* im, uint32_t i, uint16_t* builtin,
                        uint16_t* class_number, uint32_t* parameter) {
  uint32_t off = section(im, Q7CH_INSTANCES, 16);
  if (!off || i == 0) return false;
  // The record is addressed directly without walking the list, so i is expected to lie within
  // 1..Q7Code_GetInstanceCount.
  uint64_t rec = uint64_t(off) + 16 + uint64_t(i - 1) * kInstanceRecord;
  if (!bytesAt(im, rec, kInstanceRecord) || rd16(im, rec + 2) == 0) return false;
  if (builtin) *builtin = rd16(im, rec);
  if (class_number) *class_number = rd16(im, rec + 2);
  if (parameter) *parameter = rd32(im, rec + 4);
  return true;
}

// ---- counts ------------------------------------------------------------------------------

static uint32_t countsOff(const Q7CodeImage* im) { return section(im, Q7CH_COUNTS, kCountSize); }

bool Q7Code_GetCounts(const Q7CodeImage* im, Q7CodeGroup g, Q7CodeCounts* out) {
  *out = Q7CodeCounts{};
  uint32_t c = countsOff(im);
  if (g < 0 || g >= Q7CG_COUNT || !c) return false;
  uint64_t b = uint64_t(c) + kGroupBase[g];
  // The stored values are highest indexes, and one is added to make counts: stored 9, 5 and 3 give
  // capacity 10, used 6 and first_uninit 4.
  out->highest = rd16(im, b);
  out->capacity = out->highest + 1;
  out->used = uint32_t(rd16(im, b + 2)) + 1;
  out->first_uninit = uint32_t(rd16(im, b + 4)) + 1;
  return true;
}
static uint32_t countPlusOne(const Q7CodeImage* im, uint32_t o) {
  uint32_t c = countsOff(im);
  // A present section gives at least 1, even for a stored 0, so 0 always means that the counts are
  // missing.
  return c ? uint32_t(rd16(im, uint64_t(c) + o)) + 1 : 0;
}
uint32_t Q7Code_GetTimerCapacity(const Q7CodeImage* im) { return countPlusOne(im, 58); }
uint32_t Q7Code_GetStepCapacity(const Q7CodeImage* im) { return countPlusOne(im, 72); }
uint32_t Q7Code_GetTransCapacity(const Q7CodeImage* im) { return countPlusOne(im, 84); }
uint32_t Q7Code_GetStringBufMin(const Q7CodeImage* im) {
  uint32_t c = countsOff(im);
  return c ? rd32(im, uint64_t(c) + 92) : 0;
}

static uint32_t initialOff(const Q7CodeImage* im) {
  return section(im, Q7CH_INITIAL, kInitialSize);
}

uint64_t Q7Code_GetStringBufSum(const Q7CodeImage* im) {
  uint32_t iv = initialOff(im);
  if (!iv) return 0;
  uint32_t list = rd32(im, uint64_t(iv) + 24);
  if (!list) return 0;
  uint64_t sum = 0;
  // Each byte is a string length and 0 ends the list. Three bytes are added per string, so lengths
  // 10 and 20 give 13 + 23 = 36.
  for (uint64_t p = list; bytesAt(im, p, 1) && rd8(im, p) != 0; ++p) sum += uint64_t(rd8(im, p)) + 3;
  return sum;
}

int Q7Code_CountError(Q7CodeGroup g) {
  static constexpr int kErr[Q7CG_COUNT] = {9, 10, 11, 19, 13, 20};
  return g >= 0 && g < Q7CG_COUNT ? kErr[g] : 1;
}

int Q7Code_CheckCount(const Q7CodeImage* im, Q7CodeGroup g, uint32_t table_capacity) {
  Q7CodeCounts c;
  // Missing counts are reported with the group's own error code, the same as a count that is too
  // large.
  if (!Q7Code_GetCounts(im, g, &c)) return Q7Code_CountError(g);
  uint32_t highest_used = c.used - 1;
  // TIME compares against its highest index itself, not the capacity.
  uint32_t bound = g == Q7CG_TIME ? c.highest : table_capacity;
  // Also bounded by the table itself, should it come from another layout.
  if (highest_used >= table_capacity) return Q7Code_CountError(g);
  // For most groups a highest used index of 9 fits a table of 10. For TIME with a stored highest
  // index of 9, 8 passes and 9 is refused, even if the table has room.
  return highest_used < bound ? 0 : Q7Code_CountError(g);
}

uint32_t Q7Code_GetFurtherBlockOffset(const Q7CodeImage* im) {
  uint32_t iv = initialOff(im);
  return iv ? rd32(im, uint64_t(iv) + 28) : 0;
}
uint32_t Q7Code_GetOptions(const Q7CodeImage* im) {
  uint32_t iv = initialOff(im);
  return iv ? rd32(im, uint64_t(iv) + 40) : 0;
}

// ---- extension directory ---------------------------------------------------------------

uint32_t Q7Code_GetDirCount(const Q7CodeImage* im) {
  uint32_t d = section(im, Q7CH_DIRECTORY, 4);
  return d ? rd32(im, d) : 0;
}
uint32_t Q7Code_GetDirWord(const Q7CodeImage* im, uint32_t k, uint32_t threshold) {
  uint32_t d = section(im, Q7CH_DIRECTORY, 4);
  // The threshold is compared with the directory's count, not with k. Word 0 is that count, so
  // word k lies at 4 * k.
  if (!d || rd32(im, d) < threshold) return 0;
  return rd32(im, uint64_t(d) + 4ull * k);  // 0 when the word lies outside the image
}

static const uint8_t* dirSection(const Q7CodeImage* im, uint32_t k, uint32_t threshold) {
  uint32_t off = Q7Code_GetDirWord(im, k, threshold);
  // One byte is proved readable, no more. Callers must bound whatever they read behind the
  // returned pointer.
  return off ? bytesAt(im, off, 1) : nullptr;
}

uint32_t Q7Code_GetCheckValue(const Q7CodeImage* im) { return Q7Code_GetDirWord(im, 1, 1); }
const uint8_t* Q7Code_GetModbusConfig(const Q7CodeImage* im) { return dirSection(im, 2, 2); }
const uint8_t* Q7Code_GetPublicList(const Q7CodeImage* im) { return dirSection(im, 4, 4); }
int Q7Code_GetExtLinks(const Q7CodeImage* im, const uint8_t** links, const uint8_t** vars) {
  const uint8_t* l = dirSection(im, 5, 4);
  const uint8_t* v = dirSection(im, 6, 4);
  // The two lists are handed out as a pair: if either is absent, both outputs are null and the
  // answer is 0.
  bool both = l && v;
  if (links) *links = both ? l : nullptr;
  if (vars) *vars = both ? v : nullptr;
  return both ? 1 : 0;
}
const uint8_t* Q7Code_GetResource(const Q7CodeImage* im) { return dirSection(im, 10, 8); }
const uint8_t* Q7Code_GetValueTables(const Q7CodeImage* im) { return dirSection(im, 13, 12); }
const uint8_t* Q7Code_GetLogLists(const Q7CodeImage* im) { return dirSection(im, 14, 13); }

static const uint8_t* countedEntry(const Q7CodeImage* im, uint32_t word, uint32_t threshold,
                                   uint32_t n) {
  uint32_t off = Q7Code_GetDirWord(im, word, threshold);
  // Entries are numbered from 1 and the count at +2 is the upper limit. The head must be readable
  // before that count is trusted.
  if (!off || n == 0 || !bytesAt(im, off, 4) || n > rd16(im, uint64_t(off) + 2)) return nullptr;
  uint32_t e = rd32(im, uint64_t(off) + 4ull * n);
  return e ? bytesAt(im, e, 1) : nullptr;
}
const uint8_t* Q7Code_GetStringTable(const Q7CodeImage* im, uint32_t n) {
  return countedEntry(im, 15, 14, n);
}
const uint8_t* Q7Code_GetProfileTable(const Q7CodeImage* im, uint32_t n) {
  return countedEntry(im, 16, 14, n);
}
uint32_t Q7Code_GetStringTableCount(const Q7CodeImage* im) {
  uint32_t off = Q7Code_GetDirWord(im, 15, 14);
  return off && bytesAt(im, off, 4) ? rd16(im, uint64_t(off) + 2) : 0;
}
bool Q7Code_GetFlag12Clear(const Q7CodeImage* im) {
  // A directory too short for the flag gives the default, true, just as a word that reads as 0
  // does.
  if (Q7Code_GetDirCount(im) < 10) return true;
  return (Q7Code_GetDirWord(im, 12, 10) & 1) == 0;
}
int32_t Q7Code_GetHeapSize(const Q7CodeImage* im) {
  // The word is taken as signed, so 0xFFFFFFFF comes out as -1. An absent word gives 0.
  return static_cast<int32_t>(Q7Code_GetDirWord(im, 18, 16));
}
uint32_t Q7Code_GetMinPrograms(const Q7CodeImage* im) { return Q7Code_GetDirWord(im, 19, 17); }
uint32_t Q7Code_GetFlags21(const Q7CodeImage* im) {
  uint32_t w = Q7Code_GetDirWord(im, 21, 19);
  uint32_t flags = w & 1;
  // The second bit needs a longer directory than the first. A word of 3 gives 1 when the count is
  // 19 and 3 when it is 20.
  if (Q7Code_GetDirCount(im) >= 20) flags |= w & 2;
  return flags;
}

// ---- raw segment ---------------------------------------------------------------------------

static uint32_t rawOff(const Q7CodeImage* im) {
  uint32_t off = Q7Code_GetDirWord(im, 9, 7);
  // The whole 8-byte head is required, so size and kept size are either both readable or the
  // segment counts as absent.
  return off && bytesAt(im, off, 8) ? off : 0;
}
bool Q7Code_HasRawSegment(const Q7CodeImage* im) { return rawOff(im) != 0; }
uint32_t Q7Code_GetRawSize(const Q7CodeImage* im) {
  uint32_t off = rawOff(im);
  return off ? rd32(im, off) : 0;
}
uint32_t Q7Code_GetRawKept(const Q7CodeImage* im) {
  uint32_t off = rawOff(im);
  return off ? rd32(im, uint64_t(off) + 4) : 0;
}

// ---- task lists ----------------------------------------------------------------------------

uint32_t Q7Code_GetTaskCount(const Q7CodeImage* im) {
  uint32_t n = 0;
  // The walk's own result is ignored: a damaged chain gives the number of good records before the
  // damage. The count never exceeds kMaxTaskRecords.
  walkTasks(im, [&](uint32_t) { ++n; return true; });
  return n;
}
bool Q7Code_GetTask(const Q7CodeImage* im, uint32_t i, uint32_t* name_offset,
                    uint32_t* programs_offset) {
  uint32_t k = 0;
  bool found = false;
  walkTasks(im, [&](uint32_t rec) {
    // Tasks are numbered from 0 here, unlike functions, classes, instances and programs. Records
    // before the wanted one just advance the counter.
    if (k++ != i) return true;
    if (name_offset) *name_offset = rec + 4;
    // The list offset stored in the record is relative, so the record's position is added to hand
    // out an image offset.
    if (programs_offset) *programs_offset = rec + rd16(im, uint64_t(rec) + 2);
    found = true;
    return false;
  });
  return found;
}

// ---- programs ------------------------------------------------------------------------------

uint64_t Q7Code_GetProgramCapacity(const Q7CodeImage* im) {
  uint32_t ph = section(im, Q7CH_PROGHEADER, 4);
  // Without a program header the capacity is still 1. A stored 9 gives 10, and a directory minimum
  // of 20 raises that to 20.
  uint64_t cap = ph ? uint64_t(rd16(im, ph)) + 1 : 1;
  uint64_t min = Q7Code_GetMinPrograms(im);
  return min > cap ? min : cap;
}
uint16_t Q7Code_GetCallDepth(const Q7CodeImage* im) {
  uint32_t ph = section(im, Q7CH_PROGHEADER, 4);
  uint16_t d = ph ? rd16(im, uint64_t(ph) + 2) : 0;
  // A stored 0 and a missing header both mean the default depth of 16.
  return d == 0 ? 16 : d;
}
uint32_t Q7Code_GetProgramRecordCount(const Q7CodeImage* im) {
  uint32_t pt = hdr(im, Q7CH_PROGTABLE);
  if (!pt) return 0;
  uint32_t n = 0;
  for (uint64_t p = pt; bytesAt(im, p, kProgramRecord) && rd32(im, p) != 0; p += kProgramRecord)
    ++n;
  return n;
}
uint32_t Q7Code_GetCyclicProgramCount(const Q7CodeImage* im) {
  uint32_t pt = hdr(im, Q7CH_PROGTABLE);
  if (!pt) return 0;
  uint32_t k = 0;
  // This must stop at the same place as Q7Code_GetProgramRecordCount, at a code offset of 0 or the
  // image end. Records of kind 0 are the ones counted.
  for (uint64_t p = pt; bytesAt(im, p, kProgramRecord) && rd32(im, p) != 0; p += kProgramRecord)
    if (rd16(im, p + 8) == 0) ++k;
  return k;
}
bool Q7Code_GetProgram(const Q7CodeImage* im, uint32_t i, Q7CodeProgram* out) {
  *out = Q7CodeProgram{};
  uint32_t pt = hdr(im, Q7CH_PROGTABLE);
  if (!pt || i == 0) return false;
  uint64_t rec = uint64_t(pt) + uint64_t(i - 1) * kProgramRecord;
  // The output is already cleared at this point, so a false answer leaves zeros. As with
  // instances, the record is addressed directly and i should not exceed the record count.
  if (!bytesAt(im, rec, kProgramRecord) || rd32(im, rec) == 0) return false;
  out->code_offset = rd32(im, rec);
  out->code_size = rd32(im, rec + 4);
  out->kind = rd16(im, rec + 8);
  return true;
}
