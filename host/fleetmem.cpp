// Shared registers in a memory-mapped file below ROOT (layout in fleetmem.h).
#include "host/fleetmem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/ce_files.h"

namespace {

constexpr const char* kPath = "\\System_Disk\\Trelvane\\fleetmem.shm";
constexpr char kMark[8] = {'T', 'R', 'V', 'F', 'L', 'E', 'E', 'T'};
// 2: each text of a string record has a sequence word of its own (1 had one for both).
// 3: each text has a stamp, so that a register reads as the text written last.
constexpr uint32_t kVersion = 3;
constexpr uint32_t kCells = FLEET_HEADER;
constexpr uint32_t kStrings = FLEET_HEADER + FLEET_REGISTERS * 8;

std::mutex g_lock;                     // open/close, and writers of this process
std::atomic<uint8_t*> g_base{nullptr};
bool g_mapped = false;                 // g_base is the file's mapping
alignas(64) uint8_t g_memory[FLEET_FILE_SIZE];  // without ROOT: this process only

void put_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

bool header_ok(const uint8_t* base) {
  uint32_t version, registers, strings;
  memcpy(&version, base + 8, 4);
  memcpy(&registers, base + 12, 4);
  memcpy(&strings, base + 16, 4);
  return memcmp(base, kMark, 8) == 0 && version == kVersion && registers == FLEET_REGISTERS &&
         strings == FLEET_STRINGS;
}

void write_header(uint8_t* base) {
  memset(base, 0, FLEET_HEADER);
  put_u32(base + 8, kVersion);
  put_u32(base + 12, FLEET_REGISTERS);
  put_u32(base + 16, FLEET_STRINGS);
  memcpy(base, kMark, 8);
}

uint8_t* open_locked() {
  char path[HOST_PATH_MAX];
  if (host_map_path(kPath, path, sizeof path) != 0) return nullptr;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "trelvane: cannot open the shared registers %s\n", path);
    return nullptr;
  }
  // One process at a time sets a new file up.
  flock(fd, LOCK_EX);
  struct stat st {};
  bool fresh = fstat(fd, &st) != 0 || st.st_size != off_t(FLEET_FILE_SIZE);
  if (fresh && (ftruncate(fd, 0) != 0 || ftruncate(fd, FLEET_FILE_SIZE) != 0)) {
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  void* map = mmap(nullptr, FLEET_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  auto* base = static_cast<uint8_t*>(map);
  if (fresh || !header_ok(base)) {
    memset(base, 0, FLEET_FILE_SIZE);
    write_header(base);
  }
  flock(fd, LOCK_UN);
  close(fd);  // the mapping stays
  return base;
}

uint8_t* base() {
  uint8_t* b = g_base.load(std::memory_order_acquire);
  if (b) return b;
  std::lock_guard<std::mutex> guard(g_lock);
  b = g_base.load();
  if (b) return b;
  b = open_locked();
  g_mapped = b != nullptr;
  if (!b) {
    b = g_memory;
    write_header(b);
  }
  g_base.store(b, std::memory_order_release);
  return b;
}

std::atomic_ref<uint64_t> cell(uint32_t address) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base() + kCells + address * 8));
}

bool valid_address(uint32_t address) { return address >= 1 && address < FLEET_REGISTERS; }

template <typename T>
void set_value(uint32_t address, T value) {
  if (!valid_address(address)) return;
  uint64_t bits = 0;
  memcpy(&bits, &value, sizeof value);
  cell(address).store(bits, std::memory_order_release);
}

template <typename T>
void get_value(uint32_t address, T* value) {
  if (!value) return;
  uint64_t bits = valid_address(address) ? cell(address).load(std::memory_order_acquire) : 0;
  memcpy(value, &bits, sizeof *value);
}

void set_halves(uint32_t address, uint32_t low, uint32_t high) {
  set_value<uint64_t>(address, uint64_t(high) << 32 | low);
}

void get_halves(uint32_t address, uint32_t* low, uint32_t* high) {
  uint64_t v = 0;
  get_value(address, &v);
  if (low) *low = uint32_t(v);
  if (high) *high = uint32_t(v >> 32);
}

// ---- string records: a sequence word guards each text ---------------------------------

enum { kRuntimeText = 24, kHmiText = 24 + FLEET_TEXT };
enum { kRuntimeStamp = 8, kHmiStamp = 12, kStampCounter = 16 };

uint8_t* record(uint32_t reg) { return base() + kStrings + reg * FLEET_STRING_RECORD; }
bool valid_reg(uint32_t reg) { return reg >= 1 && reg <= FLEET_STRINGS; }

// The runtime and the HMI write their texts from two processes, which share no lock: each
// text has its own sequence word with one writer side, since two writers of one word would
// leave it even while the other is still inside its text.
std::atomic_ref<uint16_t> sequence(uint8_t* r, int field) {
  return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(r + (field == kHmiText ? 2 : 0)));
}
std::atomic_ref<uint32_t> word32(uint8_t* r, int offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(r + offset));
}
int stamp_of(int field) { return field == kHmiText ? kHmiStamp : kRuntimeStamp; }

void write_text(uint32_t reg, int field, const char* chars, uint32_t length) {
  if (!valid_reg(reg)) return;
  uint8_t* r = record(reg);
  uint32_t n = 0;
  if (chars)
    while (n < length && n < FLEET_TEXT - 1 && chars[n] != 0) ++n;
  std::lock_guard<std::mutex> guard(g_lock);
  auto seq = sequence(r, field);
  uint16_t s = seq.load(std::memory_order_relaxed);
  // A word left odd by a writer that died inside stays odd while this one writes.
  if (s & 1u) ++s;
  seq.store(uint16_t(s + 1), std::memory_order_relaxed);
  // Release stores and acquire loads of the bytes: a reader that sees any byte of this
  // write also sees the odd sequence word.
  uint32_t stamp = word32(r, kStampCounter).fetch_add(1, std::memory_order_acq_rel) + 1;
  word32(r, stamp_of(field)).store(stamp, std::memory_order_release);
  for (uint32_t k = 0; k < FLEET_TEXT; ++k)
    std::atomic_ref<uint8_t>(r[field + k]).store(k < n ? uint8_t(chars[k]) : 0,
                                                 std::memory_order_release);
  seq.store(uint16_t(s + 2), std::memory_order_release);
}

// One text of a record, whole, with its stamp.
void read_field(uint8_t* r, int field, char* copy, uint32_t* stamp) {
  auto seq = sequence(r, field);
  for (int attempt = 0;; ++attempt) {
    uint16_t before = seq.load(std::memory_order_acquire);
    *stamp = word32(r, stamp_of(field)).load(std::memory_order_acquire);
    for (uint32_t k = 0; k < FLEET_TEXT; ++k)
      copy[k] = char(std::atomic_ref<uint8_t>(r[field + k]).load(std::memory_order_acquire));
    uint16_t after = seq.load(std::memory_order_relaxed);
    // A writer that died inside a text leaves the word odd: after many tries the text is
    // taken as it stands rather than waiting forever.
    if ((before == after && (before & 1u) == 0) || attempt > 10000) break;
    // A writer preempted inside its text gets the processor to finish it.
    if (attempt >= 64) sched_yield();
  }
  copy[FLEET_TEXT - 1] = 0;
}

void copy_out(const char* copy, char* buffer, uint32_t length) {
  uint32_t n = uint32_t(strnlen(copy, FLEET_TEXT));
  if (n > length - 1) n = length - 1;
  memcpy(buffer, copy, n);
  buffer[n] = 0;
}

// field 0: the newer of the two texts.
void read_text(uint32_t reg, int field, char* buffer, uint32_t length) {
  if (!buffer || length == 0) return;
  buffer[0] = 0;
  if (!valid_reg(reg)) return;
  uint8_t* r = record(reg);
  char runtime[FLEET_TEXT], hmi[FLEET_TEXT];
  uint32_t runtime_stamp = 0, hmi_stamp = 0;
  if (field != kHmiText) read_field(r, kRuntimeText, runtime, &runtime_stamp);
  if (field != kRuntimeText) read_field(r, kHmiText, hmi, &hmi_stamp);
  bool take_hmi = field == kHmiText || (field == 0 && int32_t(hmi_stamp - runtime_stamp) > 0);
  copy_out(take_hmi ? hmi : runtime, buffer, length);
}

}  // namespace

void UserShare_Set_Coil(uint32_t a, uint8_t v) { set_value<uint8_t>(a, v ? 1 : 0); }
void UserShare_Get_Coil(uint32_t a, uint8_t* v) {
  get_value(a, v);
  if (v) *v = *v ? 1 : 0;
}
void UserShare_Set_Char(uint32_t a, int8_t v) { set_value(a, v); }
void UserShare_Get_Char(uint32_t a, int8_t* v) { get_value(a, v); }
void UserShare_Set_UChar(uint32_t a, uint8_t v) { set_value(a, v); }
void UserShare_Get_UChar(uint32_t a, uint8_t* v) { get_value(a, v); }
void UserShare_Set_Short(uint32_t a, int16_t v) { set_value(a, v); }
void UserShare_Get_Short(uint32_t a, int16_t* v) { get_value(a, v); }
void UserShare_Set_UShort(uint32_t a, uint16_t v) { set_value(a, v); }
void UserShare_Get_UShort(uint32_t a, uint16_t* v) { get_value(a, v); }
void UserShare_Set_Long(uint32_t a, int32_t v) { set_value(a, v); }
void UserShare_Get_Long(uint32_t a, int32_t* v) { get_value(a, v); }
void UserShare_Set_ULong(uint32_t a, uint32_t v) { set_value(a, v); }
void UserShare_Get_ULong(uint32_t a, uint32_t* v) { get_value(a, v); }
void UserShare_Set_Float(uint32_t a, float v) { set_value(a, v); }
void UserShare_Get_Float(uint32_t a, float* v) { get_value(a, v); }
void UserShare_Set_Int64(uint32_t a, uint32_t lo, uint32_t hi) { set_halves(a, lo, hi); }
void UserShare_Get_Int64(uint32_t a, uint32_t* lo, uint32_t* hi) { get_halves(a, lo, hi); }
void UserShare_Set_UInt64(uint32_t a, uint32_t lo, uint32_t hi) { set_halves(a, lo, hi); }
void UserShare_Get_UInt64(uint32_t a, uint32_t* lo, uint32_t* hi) { get_halves(a, lo, hi); }
void UserShare_Set_Double(uint32_t a, uint32_t lo, uint32_t hi) { set_halves(a, lo, hi); }
void UserShare_Get_Double(uint32_t a, uint32_t* lo, uint32_t* hi) { get_halves(a, lo, hi); }

void UserSetReg_Str_Trelvane(uint32_t reg, const char* chars, uint32_t length) {
  write_text(reg, kRuntimeText, chars, length);
}

void UserGetReg_Str_Trelvane(uint32_t reg, char* buffer, uint32_t length) {
  read_text(reg, 0, buffer, length);
}

uint8_t UserGetReg_Str_flag_for_Sirevo(uint32_t reg) {
  if (!valid_reg(reg)) return 0;
  return std::atomic_ref<uint8_t>(record(reg)[4]).load(std::memory_order_acquire);
}

int host_fleet_open() {
  host_fleet_close();
  std::lock_guard<std::mutex> guard(g_lock);
  uint8_t* b = open_locked();
  if (!b) return -1;
  g_mapped = true;
  g_base.store(b, std::memory_order_release);
  return 0;
}

void host_fleet_close() {
  std::lock_guard<std::mutex> guard(g_lock);
  uint8_t* b = g_base.exchange(nullptr);
  if (b && g_mapped) munmap(b, FLEET_FILE_SIZE);
  g_mapped = false;
}

void host_fleet_set_hmi_text(uint32_t reg, const char* text) {
  write_text(reg, kHmiText, text, FLEET_TEXT);
}

void host_fleet_get_text(uint32_t reg, char* buffer, uint32_t length) {
  read_text(reg, 0, buffer, length);
}

void host_fleet_get_runtime_text(uint32_t reg, char* buffer, uint32_t length) {
  read_text(reg, kRuntimeText, buffer, length);
}

void host_fleet_set_flag(uint32_t reg, uint8_t flag) {
  if (!valid_reg(reg)) return;
  std::atomic_ref<uint8_t>(record(reg)[4]).store(flag, std::memory_order_release);
}
