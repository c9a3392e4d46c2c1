// Simulated digital boards. Written from the board's side: register 0 reads the board's id
// byte, registers 1..4 read its field inputs active low (an input that is on reads 0), and
// writes to registers 0..3 latch its field outputs; registers 5 and 6 take the input mask of
// the boards that have one. Field inputs come from a test or from
// ROOT/System_Disk/Trelvane/field_in.txt; the outputs are shown in field_out.txt.
#include "host/pac_boards.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/ce_files.h"
#include "host/host_text.h"
#include "host/pac_sdk.h"

namespace host_boards {
namespace {

// Plays digital input and output boards behind register reads and writes, with one entry of state
// and one of faults per slot. make_digital fills a slot and hands out a model whose callbacks work
// directly on that entry. Inputs arrive through set_inputs or the polled field file; outputs are
// latched by register writes, which also rewrite the output file. Faults are only stored here: the
// register callbacks do not look at them. No function takes a lock, so callers must serialize
// their calls.
constexpr const char* kFieldIn = "\\System_Disk\\Trelvane\\field_in.txt";
constexpr const char* kFieldOut = "\\System_Disk\\Trelvane\\field_out.txt";

struct Product {
  const char* name;
  uint8_t id;
  uint8_t inputs;   // input channels
  uint8_t outputs;  // output channels
};

constexpr Product kProducts[] = {
    {"6143", 44, 32, 0}, {"6231", 98, 16, 0}, {"6125", 23, 16, 0}, {"6216", 24, 16, 0},
    {"6314", 46, 16, 16}, {"6439", 18, 8, 0}, {"6541", 19, 8, 0},  {"6345", 21, 8, 8},
    {"6592", 22, 8, 8},  {"6152", 29, 8, 8},  {"6654", 30, 16, 16}, {"6526", 47, 0, 32},
    {"6251", 45, 0, 16}, {"6163", 28, 0, 16}, {"6329", 20, 0, 16}, {"6635", 16, 0, 8},
    {"6965", 25, 0, 8},  {"6325", 17, 0, 8},  {"6634", 31, 0, 8},
};

struct Digital {
  bool present = false;
  const Product* product = nullptr;
  uint8_t id = 0;
  uint32_t inputs = 0;   // bit i: field input i is on
  uint32_t outputs = 0;  // bit i: field output i is on
  uint8_t mask[2] = {};
  uint32_t writes = 0;   // output register writes
};

// Models hold pointers to these entries, so the array must stay in place while any model is in
// use.
Digital g_digital[PAC_MAX_SLOTS];
Fault g_fault[PAC_MAX_SLOTS];
uint32_t g_last_poll = 0;
bool g_polled = false;
struct timespec g_seen_mtime {};
// No real file has size -1, so this value forces the next look to read the file.
off_t g_seen_size = -1;

// A shift by 32 is undefined for a 32-bit value, so full boards are handled apart; 8 channels give
// 0xFF.
uint32_t mask_of(uint8_t channels) { return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1; }

void write_outputs_file() {
  char path[HOST_PATH_MAX];
  if (host_root()[0] == 0 || host_map_path(kFieldOut, path, sizeof path) != 0) return;
  std::string text = "# Field outputs of the simulated digital boards (bit i = output i on)\n";
  for (int k = 0; k < PAC_MAX_SLOTS; ++k) {
    const Digital& d = g_digital[k];
    if (!d.present || d.product->outputs == 0) continue;
    char line[96];
    snprintf(line, sizeof line, "slot%d.out = 0x%08X\nslot%d.writes = %u\n", k,
             unsigned(d.outputs), k, unsigned(d.writes));
    text += line;
  }
  host_write_file_atomic(path, text.data(), text.size(), false);
}

uint8_t digital_read(void* context, uint32_t reg) {
  const Digital& d = *static_cast<Digital*>(context);
  if (reg == 0) return d.id;
  if (reg >= 1 && reg <= 4) {
    // Inputs beyond the board's channels are cut off and so read as off. With 16 channels and
    // inputs 0x0105, register 1 reads 0xFA, register 2 reads 0xFE and register 3 reads 0xFF.
    uint32_t shown = d.inputs & mask_of(d.product->inputs);
    return uint8_t(~(shown >> (8 * (reg - 1))));
  }
  return 0xFF;
}

void digital_write(void* context, uint32_t reg, uint8_t value) {
  Digital& d = *static_cast<Digital*>(context);
  if (reg == 5 || reg == 6) {
    d.mask[reg - 5] = value;
    return;
  }
  // A board with 16 outputs takes registers 0 and 1; register 2 fails as 8 * 2 >= 16. Boards
  // without outputs ignore them all.
  if (reg > 3 || 8 * reg >= d.product->outputs) return;
  uint32_t shift = 8 * reg;
  // Only the addressed byte changes: outputs 0x1234 with 0xAB written to register 1 become 0xAB34.
  d.outputs = (d.outputs & ~(0xFFu << shift)) | uint32_t(value) << shift;
  ++d.writes;
  write_outputs_file();
}

bool parse_int(const std::string& text, int max, int* out) {
  uint64_t v;
  if (!host_text::parse_uint(text, uint64_t(max), &v)) return false;
  *out = int(v);
  return true;
}

// "slotN.in = bits", "slotN.inK = 0|1", "slotN.fault = none | pulled | id N | ready-stuck"
void apply_field_line(const std::string& raw, int number, Fault faults[], bool named[]) {
  std::string line = raw;
  size_t hash = line.find('#');
  if (hash != std::string::npos) line.resize(hash);
  line = host_text::trim(line);
  if (line.empty()) return;
  // Both positions are taken in the trimmed line and used again in key, which starts at the same
  // character. "slot3.in5 = 1" gives slot 3 and channel 5, so bit 0x20 is set.
  size_t eq = line.find('='), dot = line.find('.');
  std::string key = host_text::lower(host_text::trim(line.substr(0, eq)));
  std::string value = eq == std::string::npos ? "" : host_text::lower(host_text::trim(line.substr(eq + 1)));
  int slot = -1;
  if (eq == std::string::npos || dot == std::string::npos || dot > eq ||
      key.compare(0, 4, "slot") != 0 || !parse_int(key.substr(4, dot - 4), PAC_MAX_SLOTS - 1, &slot)) {
    fprintf(stderr, "trelvane: field_in.txt line %d: not \"slotN.in = bits\" or \"slotN.fault = ...\"\n", number);
    return;
  }
  std::string what = key.substr(dot + 1);
  uint64_t bits = 0;
  int channel = 0;
  if (what == "in" && host_text::parse_uint(value, 0xFFFFFFFFu, &bits)) {
    // Inputs change at once and bit by bit, so an input the file does not mention keeps its value.
    // Faults are collected first and replaced as a whole by poll_field_file.
    g_digital[slot].inputs = uint32_t(bits);
  } else if (what.compare(0, 2, "in") == 0 && parse_int(what.substr(2), 31, &channel) &&
             (value == "0" || value == "1")) {
    uint32_t bit = 1u << channel;
    g_digital[slot].inputs = value == "1" ? g_digital[slot].inputs | bit : g_digital[slot].inputs & ~bit;
  } else if (what == "fault") {
    Fault f;
    int id = 0;
    if (value == "pulled") f.pulled = true;
    else if (value == "ready-stuck") f.ready_stuck = true;
    else if (value.compare(0, 3, "id ") == 0 && parse_int(value.substr(3), 255, &id)) f.id = id;
    else if (value != "none") {
      fprintf(stderr, "trelvane: field_in.txt line %d: a fault is none, pulled, id N or ready-stuck\n", number);
      return;
    }
    // Each fault line starts from a fresh Fault, so the last line for a slot wins and faults do
    // not add up.
    faults[slot] = f;
    named[slot] = true;
  } else {
    fprintf(stderr, "trelvane: field_in.txt line %d: cannot use \"%s\"\n", number, line.c_str());
  }
}

}  // namespace

bool make_digital(const std::string& name, int id, int slot, HostBoardModel* out) {
  const Product* product = nullptr;
  for (const Product& p : kProducts)
    if (name == p.name) product = &p;
  if (!product || slot < 0 || slot >= PAC_MAX_SLOTS) return false;
  Digital& d = g_digital[slot];
  // The slot starts afresh: inputs set earlier are lost, while its fault stays.
  d = Digital{};
  d.present = true;
  d.product = product;
  d.id = id >= 0 ? uint8_t(id) : product->id;
  *out = HostBoardModel{product->name, digital_read, digital_write, &d};
  return true;
}

// The entry loses its product, which digital_read and digital_write need, so a model made for this
// slot must not be used until make_digital fills it again.
void reset_slot(int slot) {
  if (slot < 0 || slot >= PAC_MAX_SLOTS) return;
  g_digital[slot] = Digital{};
  g_fault[slot] = Fault{};
}

// The index is wrapped into 0 to 7 rather than refused: slot 8 reaches the fault of slot 0.
Fault& fault(int slot) { return g_fault[slot & 7]; }

// Works on a slot without a board too, but a later make_digital clears the value.
void set_inputs(int slot, uint32_t bits) {
  if (slot >= 0 && slot < PAC_MAX_SLOTS) g_digital[slot].inputs = bits;
}

uint32_t outputs(int slot) {
  return slot >= 0 && slot < PAC_MAX_SLOTS && g_digital[slot].present ? g_digital[slot].outputs : 0;
}

uint32_t output_writes(int slot) {
  return slot >= 0 && slot < PAC_MAX_SLOTS ? g_digital[slot].writes : 0;
}

bool is_digital(int slot) { return slot >= 0 && slot < PAC_MAX_SLOTS && g_digital[slot].present; }

void poll_field_file(uint32_t now) {
  // The unsigned difference stays right when the tick wraps: from 0xFFFFFFF8 to 8 is 16 ms, still
  // too soon. g_polled lets the first look through whatever the tick.
  if (g_polled && now - g_last_poll < 20) return;
  g_polled = true;
  g_last_poll = now;
  char path[HOST_PATH_MAX];
  if (host_root()[0] == 0 || host_map_path(kFieldIn, path, sizeof path) != 0) return;
  struct stat st {};
  if (stat(path, &st) != 0) {
    // A file that comes back is read again even with its old size and time. Until then the last
    // inputs and faults stay in force.
    g_seen_size = -1;
    return;
  }
  if (st.st_size == g_seen_size && st.st_mtim.tv_sec == g_seen_mtime.tv_sec &&
      st.st_mtim.tv_nsec == g_seen_mtime.tv_nsec)
    return;
  // The stamp is kept before the read, so a change made during the read shows as a new stamp at a
  // later look. It also means a file that could not be read is not tried again until it changes.
  g_seen_size = st.st_size;
  g_seen_mtime = st.st_mtim;
  std::string text;
  if (!host_text::read_file(path, &text, 64 * 1024)) return;
  Fault faults[PAC_MAX_SLOTS];
  bool named[PAC_MAX_SLOTS] = {};
  int number = 0;
  for (const std::string& line : host_text::lines(text.c_str()))
    apply_field_line(line, ++number, faults, named);
  // The file says which slots have a fault: a slot it does not name has none.
  for (int k = 0; k < PAC_MAX_SLOTS; ++k) g_fault[k] = named[k] ? faults[k] : Fault{};
}

// Clearing g_polled lifts the 20 ms wait as well, so the very next poll looks at the file.
void forget_field_file() {
  g_polled = false;
  g_seen_size = -1;
  g_seen_mtime = {};
}

}  // namespace host_boards
