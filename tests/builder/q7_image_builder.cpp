// Lays a code image out section by section, in the order a compiler would: header,
// signature, application information, the named sections, counts, initial values and their
// lists, the extension directory with its sections, the raw segment, the I/O configuration,
// the program header and table, the code, and the code CRC in the last four bytes.
#include "tests/builder/q7_image_builder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Sixteen 32-bit words. build() fills one array slot per word and writes exactly 16 of them back,
// so this size and that loop must change together.
constexpr uint32_t kHeaderSize = 64;
constexpr uint32_t kSignatureSize = 32;
// The three fixed sizes below, like this one, end right after the last field build() writes: +40
// plus 4 bytes here, +92 plus 4 for the counts, +40 plus 4 for the initial values.
constexpr uint32_t kAppInfoSize = 44;
constexpr uint32_t kCountSize = 96;
constexpr uint32_t kInitialSize = 44;

// Value-record sizes per group (8-, 16-, 32-, 64-bit, TIME); STRING records vary.
constexpr uint32_t kRecordSize[5] = {4, 4, 8, 12, 8};
// Count-section base of each group: highest, highest used, highest kept at +0, +2, +4.
constexpr uint32_t kCountBase[kQ7GroupCount] = {0, 12, 24, 36, 48, 60};

// Growing little-endian byte buffer.
struct Out {
  std::vector<uint8_t> b;
  uint32_t here() const { return uint32_t(b.size()); }
  // Pads with zeros up to the next multiple of `a`, which must not be 0. A length of 45 aligned to
  // 4 becomes 48.
  void align(uint32_t a) { while (b.size() % a) b.push_back(0); }
  // Hands back an offset, not a pointer, because later appends may move the vector's storage. The
  // new bytes are zero, and build() relies on that for end records and for fields it leaves unset.
  uint32_t reserve(uint32_t n) { uint32_t at = here(); b.resize(b.size() + n, 0); return at; }
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { u8(uint8_t(v)); u8(uint8_t(v >> 8)); }
  void u32(uint32_t v) { u16(uint16_t(v)); u16(uint16_t(v >> 16)); }
  void u64(uint64_t v) { u32(uint32_t(v)); u32(uint32_t(v >> 32)); }
  void bytes(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
  // Overwrites bytes that already exist and never grows the buffer, so the place must have been
  // reserved first.
  void put16(uint32_t at, uint16_t v) { b[at] = uint8_t(v); b[at + 1] = uint8_t(v >> 8); }
  void put32(uint32_t at, uint32_t v) { put16(at, uint16_t(v)); put16(at + 2, uint16_t(v >> 16)); }
  // A text in a fixed field: up to `field` bytes copied, the rest zero.
  void text(uint32_t at, const std::string& s, uint32_t field) {
    // The whole field must be reserved beforehand. A text that fills the field gets no terminating
    // zero.
    std::memcpy(&b[at], s.data(), std::min<size_t>(s.size(), field));
  }
  // Appends on a 4-byte boundary and returns where the bytes start. An empty vector still yields a
  // valid offset.
  uint32_t blob(const std::vector<uint8_t>& v) { align(4); uint32_t at = here(); bytes(v); return at; }
};

// Copies the bit pattern instead of converting the number: 1.0f gives 0x3F800000, not 1.
uint32_t floatBits(float f) { uint32_t u; std::memcpy(&u, &f, 4); return u; }
uint64_t doubleBits(double d) { uint64_t u; std::memcpy(&u, &d, 8); return u; }

}  // namespace

// Any type code not listed lands in the STRING group, so a new numeric type must be added here
// before it is declared as a variable.
Q7Group Q7Builder_GroupOf(uint8_t type) {
  switch (type) {
    case Q7BT_BOOL: case Q7BT_SINT: case Q7BT_USINT: return Q7Group::Var8;
    case Q7BT_INT: case Q7BT_UINT: return Q7Group::Var16;
    case Q7BT_DINT: case Q7BT_REAL: case Q7BT_UDINT: return Q7Group::Var32;
    case Q7BT_LINT: case Q7BT_LREAL: case Q7BT_ULINT: return Q7Group::Var64;
    case Q7BT_TIME: return Q7Group::Time;
    default: return Q7Group::String;
  }
}

// Exact, case-sensitive match. 0 means "not a built-in", which builtin() uses to refuse the name.
uint16_t Q7Builder_BuiltinClassId(const std::string& block) {
  struct Entry { const char* name; uint16_t id; };
  static const Entry kBuiltins[] = {
      {"R_TRIG", 4}, {"F_TRIG", 5}, {"RS", 2}, {"SR", 3}, {"CTU", 6}, {"CTD", 7},
      {"CTUD", 8}, {"CMP", 13}, {"SEMA", 12}, {"TON", 9}, {"TOF", 10}, {"TP", 11},
      {"BLINK", 19}, {"STACKINT", 14}, {"SERIO", 21}, {"SERIO_B", 55}, {"AVERAGE", 17},
      {"HYSTER", 16}, {"LIM_ALRM", 18}, {"INTEGRAL", 20}, {"DERIVATE", 15}, {"SIG_GEN", 1},
      {"RAMP", 27}, {"CURVELIN", 44}, {"SURFLIN", 45}, {"UNPACK8", 22}, {"TOFR", 23},
      {"TPR", 24}, {"PLS", 25}, {"FLIPFLOP", 26}, {"BLINKA", 28}, {"DTAT", 29},
      {"DTCURDATETIME", 46}, {"DTEVERY", 30}, {"FIFO", 31}, {"LIFO", 32}, {"ALARM_M", 33},
      {"ALARM_A", 34}, {"LOGFILECSV", 35}, {"TMU", 36}, {"TMUSEC", 52}, {"TMD", 37},
      {"MBSLAVEUDP", 38}, {"MBSLAVEUDPEX", 47}, {"MBSLAVERTU", 39}, {"MBSLAVERTUEX", 48},
      {"SIGPLAY", 40}, {"ISFCSTEP", 41}, {"ISFCINITSTEP", 42}, {"AVERAGEL", 43},
      {"HYSTERACC", 54}, {"MBMASTERTCP", 50}, {"MBMASTERRTU", 51}, {"MBSLAVETCP", 53}};
  for (const auto& e : kBuiltins)
    if (block == e.name) return e.id;
  return 0;
}

// CRC-16 with start value 0xFFFF and reflected polynomial 0xA001, the variant Modbus uses. Empty
// input returns 0xFFFF; the single byte 0x00 returns 0x40BF.
uint16_t Q7Builder_Crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

Q7ImageBuilder::Q7ImageBuilder() = default;

// Keeps the full name; build() cuts it to the 16 bytes of its field. Like the other setters, it
// returns the builder so that calls can be chained.
Q7ImageBuilder& Q7ImageBuilder::app(const std::string& name, uint16_t version) {
  name_ = name;
  version_ = version;
  return *this;
}

Q7ImageBuilder& Q7ImageBuilder::code_stamps(uint32_t first, uint32_t second) {
  stamp1_ = first;
  stamp2_ = second;
  return *this;
}

// ---- variables ------------------------------------------------------------------------

Q7Var Q7ImageBuilder::add(const std::string& name, uint8_t type, std::optional<uint64_t> bits,
                          std::optional<std::string> text, uint8_t capacity) {
  int g = int(Q7Builder_GroupOf(type));
  // Indices start at 1 and are shared by the whole group, not by type: a BOOL followed by a USINT
  // gets 1 and 2 in the 8-bit group.
  Q7Var v{type, ++declared_[g]};
  // Declaring a name again only redirects the lookup. The earlier variable keeps its index and its
  // initial value.
  if (!name.empty()) vars_[name] = v;
  if (g == int(Q7Group::String)) {
    // Every string adds a capacity, with or without an initial text, so the list follows
    // declaration order. The first string's capacity comes first unless extra_string_capacity()
    // was called before it.
    capacities_.push_back(capacity);
    if (text) strings_.push_back({v.index, *text});
  } else if (bits) {
    values_[g].push_back({v.index, *bits});
  }
  return v;
}

// `bits` is the raw pattern, low bits first; build() keeps only as many as the group's record
// holds. Without a value, no initial-value record is written.
Q7Var Q7ImageBuilder::var(const std::string& name, uint8_t type, std::optional<uint64_t> bits) {
  return add(name, type, bits, std::nullopt, 0);
}

Q7Var Q7ImageBuilder::var_bool(const std::string& n) { return var(n, Q7BT_BOOL); }
Q7Var Q7ImageBuilder::var_bool(const std::string& n, bool v) { return var(n, Q7BT_BOOL, v ? 1 : 0); }
Q7Var Q7ImageBuilder::var_sint(const std::string& n) { return var(n, Q7BT_SINT); }
// Going through the unsigned type of the same width avoids sign extension: -1 is stored as 0xFF,
// not as 64 one bits.
Q7Var Q7ImageBuilder::var_sint(const std::string& n, int8_t v) { return var(n, Q7BT_SINT, uint8_t(v)); }
Q7Var Q7ImageBuilder::var_usint(const std::string& n) { return var(n, Q7BT_USINT); }
Q7Var Q7ImageBuilder::var_usint(const std::string& n, uint8_t v) { return var(n, Q7BT_USINT, v); }
Q7Var Q7ImageBuilder::var_int(const std::string& n) { return var(n, Q7BT_INT); }
Q7Var Q7ImageBuilder::var_int(const std::string& n, int16_t v) { return var(n, Q7BT_INT, uint16_t(v)); }
Q7Var Q7ImageBuilder::var_uint(const std::string& n) { return var(n, Q7BT_UINT); }
Q7Var Q7ImageBuilder::var_uint(const std::string& n, uint16_t v) { return var(n, Q7BT_UINT, v); }
Q7Var Q7ImageBuilder::var_dint(const std::string& n) { return var(n, Q7BT_DINT); }
Q7Var Q7ImageBuilder::var_dint(const std::string& n, int32_t v) { return var(n, Q7BT_DINT, uint32_t(v)); }
Q7Var Q7ImageBuilder::var_udint(const std::string& n) { return var(n, Q7BT_UDINT); }
Q7Var Q7ImageBuilder::var_udint(const std::string& n, uint32_t v) { return var(n, Q7BT_UDINT, v); }
Q7Var Q7ImageBuilder::var_real(const std::string& n) { return var(n, Q7BT_REAL); }
Q7Var Q7ImageBuilder::var_real(const std::string& n, float v) { return var(n, Q7BT_REAL, floatBits(v)); }
Q7Var Q7ImageBuilder::var_lint(const std::string& n) { return var(n, Q7BT_LINT); }
Q7Var Q7ImageBuilder::var_lint(const std::string& n, int64_t v) { return var(n, Q7BT_LINT, uint64_t(v)); }
Q7Var Q7ImageBuilder::var_ulint(const std::string& n) { return var(n, Q7BT_ULINT); }
Q7Var Q7ImageBuilder::var_ulint(const std::string& n, uint64_t v) { return var(n, Q7BT_ULINT, v); }
Q7Var Q7ImageBuilder::var_lreal(const std::string& n) { return var(n, Q7BT_LREAL); }
Q7Var Q7ImageBuilder::var_lreal(const std::string& n, double v) { return var(n, Q7BT_LREAL, doubleBits(v)); }
Q7Var Q7ImageBuilder::var_time(const std::string& n) { return var(n, Q7BT_TIME); }
Q7Var Q7ImageBuilder::var_time(const std::string& n, uint32_t ms) { return var(n, Q7BT_TIME, ms); }
Q7Var Q7ImageBuilder::var_string(const std::string& n, uint8_t cap) {
  return add(n, Q7BT_STRING, std::nullopt, std::nullopt, cap);
}
Q7Var Q7ImageBuilder::var_string(const std::string& n, uint8_t cap, const std::string& init) {
  return add(n, Q7BT_STRING, std::nullopt, init, cap);
}

// An unknown name gives a default Q7Var and does not add an entry.
Q7Var Q7ImageBuilder::operator[](const std::string& name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? Q7Var{} : it->second;
}

// All kinds share one map, so on equal names the later loop wins: variables over programs, over
// instances, over classes, over C functions. C functions and classes carry their stored number,
// instances and programs their position counted from 1.
std::map<std::string, int64_t> Q7ImageBuilder::names() const {
  std::map<std::string, int64_t> m;
  for (const auto& c : cfuncs_) if (!c.name.empty()) m[c.name] = c.number;
  for (const auto& c : classes_) if (!c.name.empty()) m[c.name] = c.number;
  for (size_t i = 0; i < insts_.size(); ++i)
    if (!insts_[i].name.empty()) m[insts_[i].name] = int64_t(i + 1);
  for (size_t i = 0; i < progs_.size(); ++i)
    if (!progs_[i].name.empty()) m[progs_[i].name] = int64_t(i + 1);
  for (const auto& [n, v] : vars_) m[n] = v.index;
  return m;
}

// Adds a record for any index, declared or not. Repeated indices are all written, in call order.
// Index 0 with value 0 produces the same bytes as the end record of the list. A STRING group is
// ignored; initial_string() serves that one.
Q7ImageBuilder& Q7ImageBuilder::initial_value(Q7Group g, uint16_t index, uint64_t bits) {
  if (g != Q7Group::String) values_[int(g)].push_back({index, bits});
  return *this;
}

Q7ImageBuilder& Q7ImageBuilder::initial_string(uint16_t index, const std::string& value) {
  strings_.push_back({index, value});
  return *this;
}

// These three replace the derived counts as given, with no check against the declared variables or
// against each other, so inconsistent counts can be built on purpose.
Q7ImageBuilder& Q7ImageBuilder::highest(Q7Group g, uint16_t v) { highest_[int(g)] = v; return *this; }
Q7ImageBuilder& Q7ImageBuilder::highest_used(Q7Group g, uint16_t v) { used_[int(g)] = v; return *this; }
Q7ImageBuilder& Q7ImageBuilder::highest_kept(Q7Group g, uint16_t v) { kept_[int(g)] = v; return *this; }

// Lengthens the capacity list without declaring a string, so the list no longer matches the string
// count.
Q7ImageBuilder& Q7ImageBuilder::extra_string_capacity(uint8_t cap) {
  capacities_.push_back(cap);
  return *this;
}

Q7ImageBuilder& Q7ImageBuilder::further_block(std::vector<uint8_t> bytes) {
  further_ = std::move(bytes);
  return *this;
}

// ---- named sections, programs, tasks -----------------------------------------------------

uint16_t Q7ImageBuilder::cfunc(const std::string& name) {
  // The size is read before the element is added, so the first function gets number 1, the same
  // value the next line returns.
  cfuncs_.push_back({name, uint16_t(cfuncs_.size() + 1), false});
  return uint16_t(cfuncs_.size());
}

// Returns the position in the class list, not the class number. Instances refer to the number, so
// do not pass this result to instance().
uint16_t Q7ImageBuilder::block_class(const std::string& name, uint16_t number, bool required) {
  classes_.push_back({name, number, required});
  return uint16_t(classes_.size());
}

// The class number is stored unchecked, so an instance can refer to a class that is not listed.
// The result is the instance's number, counted from 1.
uint16_t Q7ImageBuilder::instance(uint16_t class_number, uint32_t parameter, bool builtin,
                                  const std::string& name) {
  insts_.push_back({uint16_t(builtin ? 1 : 0), class_number, parameter, name});
  return uint16_t(insts_.size());
}

// Lists the class once, on first use, then adds the instance. An unknown block name returns 0 and
// changes nothing.
uint16_t Q7ImageBuilder::builtin(const std::string& blk, const std::string& name,
                                 uint32_t parameter) {
  uint16_t id = Q7Builder_BuiltinClassId(blk);
  if (id == 0) return 0;
  bool listed = false;
  for (const auto& c : classes_) listed = listed || c.name == blk;
  if (!listed) block_class(blk, id, true);
  return instance(id, parameter, true, name);
}

uint16_t Q7ImageBuilder::block(const std::string& cls, const std::string& name,
                               uint32_t parameter, bool required) {
  // New classes are numbered from 100 up, clear of the built-in ids, which end at 55. With classes
  // 2 and 100 already listed, the next one becomes 101.
  uint16_t number = 0, next = 100;
  for (const auto& c : classes_) {
    if (c.name == cls) number = c.number;
    if (c.number >= next) next = uint16_t(c.number + 1);
  }
  // `required` matters only when the class is first listed here; later calls with the same name
  // reuse the entry and its flag.
  if (number == 0) {
    number = next;
    block_class(cls, number, required);
  }
  return instance(number, parameter, false, name);
}

uint16_t Q7ImageBuilder::program(const std::string& name, std::vector<uint16_t> words,
                                 uint16_t kind) {
  std::vector<uint8_t> code;
  // Words are stored low byte first: 0x1234 becomes 34 12.
  for (uint16_t w : words) { code.push_back(uint8_t(w)); code.push_back(uint8_t(w >> 8)); }
  return program_bytes(name, std::move(code), kind);
}

uint16_t Q7ImageBuilder::program_bytes(const std::string& name, std::vector<uint8_t> code,
                                       uint16_t kind) {
  progs_.push_back({name, std::move(code), kind});
  return uint16_t(progs_.size());
}

// Returns the first program of that name, or 0 if there is none. names() reports the last one when
// a name is repeated.
uint16_t Q7ImageBuilder::program_number(const std::string& name) const {
  for (size_t i = 0; i < progs_.size(); ++i)
    if (progs_[i].name == name) return uint16_t(i + 1);
  return 0;
}

// Returns an index counted from 0, unlike the program and instance numbers, which count from 1.
// The program numbers are not checked.
int Q7ImageBuilder::task(const std::string& name, std::vector<uint16_t> programs) {
  tasks_.push_back({name, std::move(programs)});
  return int(tasks_.size()) - 1;
}

std::vector<uint8_t> Q7Builder_IoChain(const std::vector<Q7IoRecord>& records) {
  std::vector<uint8_t> out;
  auto put16 = [&out](uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  for (const Q7IoRecord& r : records) {
    size_t at = out.size();
    // The fixed part is six 16-bit fields and one 32-bit field, 16 bytes, plus 4 per parameter:
    // two parameters give 24. A size of 0 or more is written as given; if it exceeds the real
    // length, no padding is added.
    put16(r.size >= 0 ? uint32_t(r.size) : 16 + 4 * uint32_t(r.params.size()));
    put16(r.kind);
    put16(r.first);
    put16(r.device);
    put16(r.optional);
    put16(r.count);
    put32(uint32_t(r.type));
    for (int32_t p : r.params) put32(uint32_t(p));
    // A record shorter than its fields (a size set on purpose) keeps only its size's bytes.
    if (r.size >= 0 && size_t(r.size) < out.size() - at) out.resize(at + size_t(r.size));
  }
  // A zero size ends the chain. Even an empty record list therefore gives two bytes, enough for
  // build() to write an I/O section.
  put16(0);
  return out;
}

Q7ImageBuilder& Q7ImageBuilder::io_config(std::vector<uint8_t> bytes) {
  io_ = std::move(bytes);
  return *this;
}

// ---- directory and raw segment ------------------------------------------------------------

Q7ImageBuilder& Q7ImageBuilder::dir_value(uint32_t k, uint32_t value) {
  // The entry for `k` is replaced as a whole, so the last dir_value(), dir_section() or
  // dir_counted() call for a word wins. The value goes into the word unchanged.
  dir_[k] = DirEntry{false, value, {}, false, {}};
  return *this;
}

Q7ImageBuilder& Q7ImageBuilder::dir_section(uint32_t k, std::vector<uint8_t> bytes) {
  // The directory word will hold the offset of these bytes, which build() knows only once it
  // places them.
  dir_[k] = DirEntry{true, 0, std::move(bytes), false, {}};
  return *this;
}

Q7ImageBuilder& Q7ImageBuilder::dir_counted(uint32_t k, std::vector<std::vector<uint8_t>> entries) {
  dir_[k] = DirEntry{true, 0, {}, true, std::move(entries)};
  return *this;
}

Q7ImageBuilder& Q7ImageBuilder::ext_links(std::vector<uint8_t> links, std::vector<uint8_t> vars) {
  dir_section(Q7DW_EXT_LINKS, std::move(links));
  return dir_section(Q7DW_EXT_VARS, std::move(vars));
}

Q7ImageBuilder& Q7ImageBuilder::raw(uint32_t size, uint32_t kept) {
  has_raw_ = true;
  raw_size_ = size;
  raw_kept_ = kept;
  return *this;
}

// build() writes the length as one byte and ends the list with a zero length, so a record should
// carry 1 to 255 bytes. Works without a raw() call, as it switches the segment on itself.
Q7ImageBuilder& Q7ImageBuilder::raw_init(uint32_t offset, std::vector<uint8_t> bytes) {
  has_raw_ = true;
  raw_recs_.push_back({offset, std::move(bytes)});
  return *this;
}

// ---- on-line change -------------------------------------------------------------------

uint16_t Q7ImageBuilder::usedOf(int g) const { return used_[g].value_or(declared_[g]); }

uint16_t Q7ImageBuilder::highestOf(int g) const {
  // An explicit value is returned untouched, skipping the reserve, the TIME rule and the cap
  // below.
  if (highest_[g]) return *highest_[g];
  uint32_t h = uint32_t(declared_[g]) + room_;
  // The highest used TIME index must lie below the highest TIME index.
  if (g == int(Q7Group::Time)) h = std::max<uint32_t>(h, uint32_t(usedOf(g)) + 1);
  return uint16_t(std::min<uint32_t>(h, 0xFFFF));
}

// Copies the builder and freezes each highest number at its present value, so later additions use
// up the reserve instead of moving the limit. Three INTs with room 5 give 8; after two more in the
// next version the highest stays 8, where it would otherwise become 10.
Q7ImageBuilder Q7ImageBuilder::next_version() const {
  Q7ImageBuilder n = *this;
  for (int g = 0; g < kQ7GroupCount; ++g) {
    n.highest_[g] = highestOf(g);
    // Used and kept numbers go back to being derived, so they follow the variables the new version
    // adds.
    n.kept_[g].reset();
    n.used_[g].reset();
  }
  n.inst_highest_ = inst_highest_.value_or(uint16_t(insts_.size() + room_));
  n.inst_kept_.reset();
  if (!cfuncs_.empty() || cfunc_highest_ || room_)
    n.cfunc_highest_ = cfunc_highest_.value_or(uint16_t(cfuncs_.size() + room_));
  n.prog_highest_ = prog_highest_.value_or(uint16_t(progs_.size() + room_));
  // Forced size and CRC values belong to the old image; clearing them makes build() compute both
  // again.
  n.size_field_.reset();
  n.crc_.reset();
  return n;
}

// Hides an unnamed UDINT whose initial value is the offset into the raw segment. The result
// combines the caller's type with that UDINT's index, so the index counts in the 32-bit group
// whatever `type` is. After two 32-bit variables, a BOOL at offset 12 gets index 3, and record 3
// starts with 12.
Q7Var Q7ImageBuilder::raw_var(const std::string& name, uint8_t type, uint32_t offset) {
  has_raw_ = true;
  Q7Var at = add("", Q7BT_UDINT, offset, std::nullopt, 0);
  Q7Var v{type, at.index};
  if (!name.empty()) vars_[name] = v;
  return v;
}

// ---- build --------------------------------------------------------------------------------

std::vector<uint8_t> Q7ImageBuilder::build() const {
  Out o;
  // Forgets the previous build, so where(), program_code() and dir_word_offset() describe the
  // latest image only.
  layout_ = Layout{};
  uint32_t* hdr = layout_.header;  // indexed by header offset / 4
  // Offsets are collected here and copied into the image near the end. A section that is not
  // written keeps offset 0.
  auto setHdr = [&](Q7Hdr f, uint32_t v) { hdr[uint32_t(f) / 4] = v; };

  o.reserve(kHeaderSize);

  uint32_t sig = o.reserve(kSignatureSize);
  o.text(sig, sig_text_, 16);
  o.text(sig + 16, sig_version_, 16);
  setHdr(Q7Hdr::Signature, sig);

  uint32_t ai = o.reserve(kAppInfoSize);
  o.text(ai, name_, 16);
  o.put32(ai + 16, build_stamp_);
  o.put32(ai + 20, code_id_);
  o.put32(ai + 24, period_us_);
  // The field at +28 is left out here because it holds the image size, known only at the end.
  o.put16(ai + 32, start_stopped_);
  o.put16(ai + 34, version_);
  o.put32(ai + 36, stamp1_);
  o.put32(ai + 40, stamp2_);
  setHdr(Q7Hdr::AppInfo, ai);

  // C functions: +0 highest number, +2 record count, 20-byte records {4 bytes, name}.
  if (!cfuncs_.empty() || cfunc_highest_ || room_) {
    o.align(4);
    uint32_t at = o.here();
    o.u16(cfunc_highest_.value_or(uint16_t(cfuncs_.size() + room_)));
    o.u16(uint16_t(cfuncs_.size()));
    for (const auto& c : cfuncs_) {
      uint32_t r = o.reserve(20);
      o.text(r + 4, c.name, 16);
    }
    setHdr(Q7Hdr::CFuncs, at);
  }

  // Classes: +2 record count, 20-byte records {number, required flag, name}.
  if (!classes_.empty()) {
    o.align(4);
    uint32_t at = o.here();
    o.u16(0);
    o.u16(uint16_t(classes_.size()));
    for (const auto& c : classes_) {
      uint32_t r = o.reserve(20);
      o.put16(r, c.number);
      o.put16(r + 2, c.required ? 1 : 0);
      o.text(r + 4, c.name, 16);
    }
    setHdr(Q7Hdr::Classes, at);
  }

  // Task lists: chained records {length, program-list offset, name, program list}.
  if (!tasks_.empty() || empty_tasks_) {
    o.align(4);
    setHdr(Q7Hdr::Tasks, o.here());
    for (const auto& t : tasks_) {
      uint32_t namelen = uint32_t(t.name.size()) + 1;
      // The name with its zero is rounded up to an even length so the program list starts on a
      // 16-bit boundary. "Main" takes 5 bytes, rounded to 6, so the list starts at 10; two
      // programs and a closing zero make the record 16 bytes long.
      uint32_t listoff = 4 + ((namelen + 1) & ~1u);
      uint32_t len = listoff + 2 * uint32_t(t.programs.size() + 1);
      uint32_t r = o.reserve(len);
      o.put16(r, uint16_t(len));
      o.put16(r + 2, uint16_t(listoff));
      o.text(r + 4, t.name, namelen);
      for (size_t i = 0; i < t.programs.size(); ++i) o.put16(r + listoff + 2 * uint32_t(i), t.programs[i]);
    }
    // A record of length 0 closes the chain; with `empty_tasks_` and no tasks it is the whole
    // section.
    o.u16(0);
    o.u16(0);
  }

  // Instances: +0 highest, +2 highest kept, +12 minimum data size, 8-byte records from +16.
  {
    o.align(4);
    uint32_t at = o.reserve(16);
    o.put16(at, inst_highest_.value_or(uint16_t(insts_.size() + room_)));
    // Without an override every present instance counts as kept, while the highest number also
    // includes the spare room.
    o.put16(at + 2, inst_kept_.value_or(uint16_t(insts_.size())));
    o.put32(at + 12, inst_min_);
    for (const auto& i : insts_) {
      o.u16(i.builtin);
      o.u16(i.cls);
      o.u32(i.param);
    }
    o.reserve(8);  // the end record (class number 0)
    setHdr(Q7Hdr::Instances, at);
  }

  // Counts.
  {
    o.align(4);
    uint32_t at = o.reserve(kCountSize);
    for (int g = 0; g < kQ7GroupCount; ++g) {
      o.put16(at + kCountBase[g], highestOf(g));
      o.put16(at + kCountBase[g] + 2, usedOf(g));
      // Falls back to the used number, not the declared one, so overriding "used" moves "kept"
      // along with it.
      o.put16(at + kCountBase[g] + 4, kept_[g].value_or(usedOf(g)));
    }
    // Lies inside the TIME group's 12 bytes (+48 to +59), behind its three counts, so it
    // overwrites none of them.
    o.put16(at + 58, timers_);
    o.put16(at + 72, steps_);
    o.put16(at + 84, transitions_);
    o.put32(at + 92, strbuf_min_);
    setHdr(Q7Hdr::Counts, at);
  }

  // Initial values: seven list offsets, the further block, the options word.
  {
    o.align(4);
    uint32_t at = o.reserve(kInitialSize);
    for (int g = 0; g < 5; ++g) {
      o.align(4);
      uint32_t list = o.here();
      // Records keep the order in which they were added; nothing sorts them by index.
      for (const auto& v : values_[g]) {
        uint32_t r = o.reserve(kRecordSize[g]);
        o.put16(r, v.index);
        switch (g) {
          case 0: o.b[r + 2] = uint8_t(v.bits); break;
          case 1: o.put16(r + 2, uint16_t(v.bits)); break;
          case 3: o.put32(r + 4, uint32_t(v.bits)); o.put32(r + 8, uint32_t(v.bits >> 32)); break;
          default: o.put32(r + 4, uint32_t(v.bits)); break;
        }
      }
      // All zeros, thanks to reserve(). An empty list is just this record, so its offset is still
      // set.
      o.reserve(kRecordSize[g]);  // end record
      o.put32(at + 4 * uint32_t(g), list);
      layout_.lists[g] = list;
    }
    o.align(4);
    uint32_t slist = o.here();
    for (const auto& s : strings_) {
      uint32_t n = uint32_t(std::min<size_t>(s.text.size(), 255));
      // Three bytes of index and length, the text and a closing zero, rounded up to even: 4
      // characters take 8 bytes, 5 take 10. The length has to fit one byte, hence the limit of 255
      // above.
      uint32_t r = o.reserve((4 + n + 1) & ~1u);
      o.put16(r, s.index);
      o.b[r + 2] = uint8_t(n);
      std::memcpy(&o.b[r + 3], s.text.data(), n);
    }
    o.reserve(4);
    o.put32(at + 20, slist);
    layout_.lists[int(Q7Group::String)] = slist;

    uint32_t caps = o.here();
    o.bytes(capacities_);
    o.u8(0);
    o.put32(at + 24, caps);
    layout_.caplist = caps;

    // The argument is evaluated first, so the buffer has already grown when put32() writes; `at`
    // stays right because it is an offset. Without a further block the field remains 0.
    if (!further_.empty()) o.put32(at + 28, o.blob(further_));
    o.put32(at + 40, options_);
    setHdr(Q7Hdr::Initial, at);
  }

  // Extension directory: N, then words 1..N; sections follow it.
  uint32_t dirN = dir_count_.value_or(0);
  if (!dir_count_) {
    for (const auto& [k, e] : dir_) dirN = std::max(dirN, k);
    if (has_raw_) dirN = std::max<uint32_t>(dirN, Q7DW_RAW);
  }
  bool wantDir = dir_count_.has_value() || !dir_.empty() || has_raw_;
  if (wantDir) {
    // Room is reserved for the highest word written, whatever count is stated, so the writes below
    // stay inside the directory. A count of 2 with an entry at 5 stores N = 2 but reserves 4 + 4 *
    // 5 = 24 bytes.
    uint32_t words = dirN;
    for (const auto& [k, e] : dir_) words = std::max(words, k);
    if (has_raw_) words = std::max<uint32_t>(words, Q7DW_RAW);
    o.align(4);
    uint32_t at = o.reserve(4 + 4 * words);
    o.put32(at, dirN);
    layout_.directory = at;
    setHdr(Q7Hdr::Directory, at);
    for (const auto& [k, e] : dir_) {
      // Word 0 holds N and must not be overwritten by an entry.
      if (k == 0) continue;
      uint32_t v = e.value;
      if (e.counted) {
        o.align(4);
        // The table comes first and its entries follow, each on a 4-byte boundary: the count at
        // +2, then one offset per entry from +4.
        uint32_t t = o.reserve(4 + 4 * uint32_t(e.entries.size()));
        o.put16(t + 2, uint16_t(e.entries.size()));
        for (size_t i = 0; i < e.entries.size(); ++i) o.put32(t + 4 + 4 * uint32_t(i), o.blob(e.entries[i]));
        v = t;
      } else if (e.section) {
        v = o.blob(e.bytes);
      }
      o.put32(at + 4 * k, v);
    }
    if (has_raw_) {
      o.align(4);
      uint32_t r = o.here();
      o.u32(raw_size_);
      o.u32(raw_kept_);
      // Records are packed without alignment: a length byte, a 32-bit offset, the data. Three
      // bytes for offset 16 become 03 10 00 00 00 and the data, 8 bytes in all.
      for (const auto& rec : raw_recs_) {
        o.u8(uint8_t(rec.bytes.size()));
        o.u32(rec.offset);
        o.bytes(rec.bytes);
      }
      o.u8(0);
      layout_.raw = r;
      // Written after the loop over `dir_`, so the raw segment replaces any entry set for the same
      // word.
      o.put32(at + 4 * Q7DW_RAW, r);
    }
  }

  if (!io_.empty()) setHdr(Q7Hdr::IoConfig, o.blob(io_));

  // Program header and table; the code follows.
  {
    o.align(4);
    uint32_t ph = o.here();
    o.u16(prog_highest_.value_or(uint16_t(progs_.size() + room_)));
    o.u16(call_depth_);
    setHdr(Q7Hdr::ProgHeader, ph);
    // One record more than there are programs; the last stays zero. The two 16-bit fields before
    // it take 4 bytes, so the table is still aligned.
    uint32_t pt = o.reserve(12 * uint32_t(progs_.size() + 1));
    setHdr(Q7Hdr::ProgTable, pt);
    for (size_t i = 0; i < progs_.size(); ++i) {
      o.align(4);
      uint32_t code = o.here();
      o.bytes(progs_[i].code);
      uint32_t r = pt + 12 * uint32_t(i);
      o.put32(r, code);
      // The exact code length, without the padding that aligns the next program.
      o.put32(r + 4, uint32_t(progs_[i].code.size()));
      o.put16(r + 8, progs_[i].kind);
      layout_.code.push_back(code);
    }
  }

  setHdr(Q7Hdr::Format, format_);
  setHdr(Q7Hdr::CodeStamp, code_stamp_);
  // Has to come before the CRC, which covers the header as well.
  for (uint32_t i = 0; i < 16; ++i) o.put32(4 * i, hdr[i]);

  // The order matters: reserving the CRC word first makes the size include it, and the size is
  // stored before the CRC is taken over everything up to `crcAt`. The 16-bit result fills the low
  // half of the word.
  uint32_t crcAt = o.reserve(4);
  o.put32(ai + 28, size_field_.value_or(o.here()));
  o.put32(crcAt, crc_.value_or(Q7Builder_Crc16(o.b.data(), crcAt)));
  // A member of a local object is not moved implicitly on return, so the explicit move saves
  // copying the image.
  return std::move(o.b);
}

uint32_t Q7ImageBuilder::where(Q7Hdr section) const { return layout_.header[uint32_t(section) / 4]; }

// Numbers count from 1, as program() returns them; 0 or a number past the last program gives 0.
uint32_t Q7ImageBuilder::program_code(uint16_t number) const {
  return number >= 1 && number <= layout_.code.size() ? layout_.code[number - 1] : 0;
}

// Gives the place of the word, not its content; `k` = 0 is the count N. Returns 0 if the last
// build had no directory.
uint32_t Q7ImageBuilder::dir_word_offset(uint32_t k) const {
  return layout_.directory ? layout_.directory + 4 * k : 0;
}

// ---- helpers on built images --------------------------------------------------------------

namespace q7img {

// Reading past the end gives 0, which looks the same as a stored 0. The 64-bit offset keeps the
// sum from wrapping when a 32-bit offset is passed.
uint16_t peek16(const std::vector<uint8_t>& img, uint64_t off) {
  if (off + 2 > img.size()) return 0;
  return uint16_t(img[off] | img[off + 1] << 8);
}
uint32_t peek32(const std::vector<uint8_t>& img, uint64_t off) {
  if (off + 4 > img.size()) return 0;
  return uint32_t(peek16(img, off)) | uint32_t(peek16(img, off + 2)) << 16;
}
// Writes outside the image are dropped, never extending it. The wider pokes go byte by byte, so
// one that straddles the end is partly done: poke32() at 8 in a 10-byte image changes two bytes.
void poke8(std::vector<uint8_t>& img, uint64_t off, uint8_t v) {
  if (off < img.size()) img[off] = v;
}
void poke16(std::vector<uint8_t>& img, uint64_t off, uint16_t v) {
  poke8(img, off, uint8_t(v));
  poke8(img, off + 1, uint8_t(v >> 8));
}
void poke32(std::vector<uint8_t>& img, uint64_t off, uint32_t v) {
  poke16(img, off, uint16_t(v));
  poke16(img, off + 2, uint16_t(v >> 16));
}

uint32_t header(const std::vector<uint8_t>& img, Q7Hdr f) { return peek32(img, uint32_t(f)); }
void set_header(std::vector<uint8_t>& img, Q7Hdr f, uint32_t v) { poke32(img, uint32_t(f), v); }
// Returns an offset to use with the peek and poke helpers, not the field's value. It follows the
// AppInfo offset in the image, so changing that header word changes what this addresses.
uint32_t app_field(const std::vector<uint8_t>& img, Q7AppField f) {
  return header(img, Q7Hdr::AppInfo) + uint32_t(f);
}

uint32_t dir_word(const std::vector<uint8_t>& img, uint32_t k) {
  uint32_t d = header(img, Q7Hdr::Directory);
  return d ? peek32(img, uint64_t(d) + 4ull * k) : 0;
}
void set_dir_word(std::vector<uint8_t>& img, uint32_t k, uint32_t v) {
  uint32_t d = header(img, Q7Hdr::Directory);
  // Unlike a bare poke32(), writes the whole word or nothing.
  if (d && uint64_t(d) + 4ull * k + 4 <= img.size()) poke32(img, uint64_t(d) + 4ull * k, v);
}

void truncate(std::vector<uint8_t>& img, size_t n) {
  if (n < img.size()) img.resize(n);
}
// Changes the field only. The CRC at the end is left as it was, as with the other editing helpers
// here.
void set_size_field(std::vector<uint8_t>& img, uint32_t v) {
  poke32(img, app_field(img, Q7AppField::Size), v);
}
void cut_consistently(std::vector<uint8_t>& img, size_t n) {
  // Cut first, so that the size stored next is the real one. If `n` is not below the current
  // length nothing is cut, but the size field is still set to the actual length.
  truncate(img, n);
  set_size_field(img, uint32_t(img.size()));
}
void set_format(std::vector<uint8_t>& img, uint32_t word) { set_header(img, Q7Hdr::Format, word); }

static void setText(std::vector<uint8_t>& img, uint32_t at, const std::string& text) {
  // Writes all 16 bytes, zeros after the text, so nothing of a longer old text remains.
  for (uint32_t i = 0; i < 16; ++i) poke8(img, at + i, i < text.size() ? uint8_t(text[i]) : 0);
}
void set_signature(std::vector<uint8_t>& img, const std::string& text) {
  setText(img, header(img, Q7Hdr::Signature), text);
}
void set_version(std::vector<uint8_t>& img, const std::string& text) {
  setText(img, header(img, Q7Hdr::Signature) + 16, text);
}
void offset_past_end(std::vector<uint8_t>& img, Q7Hdr section, uint32_t beyond) {
  // With `beyond` = 0 the offset is the first byte outside the image.
  set_header(img, section, uint32_t(img.size()) + beyond);
}

bool write_to(const std::string& root, const std::string& controller_path,
              const std::vector<uint8_t>& img) {
  std::string rel = controller_path;
  // Turns a controller path into a relative one: \DATA\app becomes /DATA/app here and DATA/app
  // after the loop below. An absolute path would make the `/` operator drop `root`.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  std::filesystem::path p = std::filesystem::path(root) / rel;
  std::error_code ec;
  // The error code is not looked at; if the directory cannot be made, opening the file fails and
  // the function returns false.
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
  return bool(f);
}

}  // namespace q7img
