// Standard-function benchmark (not a test): calls per second through OP_CALL_STF of an
// arithmetic function (LIMIT), a string function (MID) and a byte-array function
// (BUF_PUT_VALUE, reversed), each a program of 1000 calls run cycle after cycle by the
// kernel's cycle body, beside the same work written as plain C++ (-O2) in the same run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_str.h"
#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"

namespace {

// Each row in main declares its variables and gives one CALL_STF line; App repeats that line,
// assembles it, lays out and starts a database, and times the cycle bodies. The plain counterpart
// is then called equally often through a function pointer, on globals that hold the same inputs,
// and the last column divides the plain rate by the VM rate. The order is fixed: declare the
// variables, Start, Run, then check that the application has not stopped.
constexpr int kCallsPerCycle = 1000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// An application whose one program is `calls` copies of one CALL_STF line.
struct App {
  std::vector<uint8_t> bytes;
  // Points into bytes, so that vector must stay unchanged while the image is in use.
  Q7CodeImage image{};
  // 64-bit words rather than bytes, so that the database placed in it is 8-byte aligned.
  std::vector<uint64_t> block;
  Q7Database* db = nullptr;
  bool started = false;

  // Returns false at the first step that fails; started then stays false, which keeps the
  // destructor from ending an application that never ran.
  bool Start(Q7ImageBuilder& b, const std::string& line) {
    std::string text;
    for (int i = 0; i < kCallsPerCycle; ++i) text += line + "\n";
    text += "RET\n";
    // The assembler takes the builder's names, so the variables in the line must be declared
    // before Start.
    Q7Asm a(b.names());
    a.code(text);
    std::vector<uint16_t> words = a.finish();
    if (words.empty()) {
      std::printf("assembler: %s\n", a.error().c_str());
      return false;
    }
    b.program("MAIN", words);
    bytes = b.build();
    image = Q7CodeImage{bytes.data(), uint32_t(bytes.size())};
    if (Q7Code_Check(&image) != 0) return false;
    Q7DbTable d[Q7TB_COUNT];
    if (Q7DB_ComputeLayout(&image, d) != 0) return false;
    // Rounds the byte size up to whole words (17 bytes take 3 words) and zeroes them all.
    block.assign((Q7DB_ComputeSize(d) + 7) / 8, 0);
    db = reinterpret_cast<Q7Database*>(block.data());
    // Q7DB_LinkTables gets nothing but the database, so the computed table descriptors must be in
    // it first.
    std::memcpy(db->tables, d, sizeof d);
    Q7DB_LinkTables(db);
    started = Q7VM_StartCold(&image, db, nullptr, 0, "bench") == 0;
    return started;
  }
  // This body runs before the members are destroyed, so block and bytes still exist for both
  // calls.
  ~App() {
    if (started) Q7VM_End(db);
    Q7DB_ReleaseImage(&image);
  }

  // Calls per second over `cycles` cycles.
  double Run(int cycles) {
    uint32_t tick = 1000;
    // The warm-up takes the tick from 1000 to 1200 and the timed cycles go on from there, so time
    // never steps back for the application.
    for (int i = 0; i < 20; ++i) Q7VM_RunCycleBody(db, tick += 10);  // warm-up
    auto t0 = Clock::now();
    for (int i = 0; i < cycles; ++i) Q7VM_RunCycleBody(db, tick += 10);
    auto t1 = Clock::now();
    return double(cycles) * kCallsPerCycle / Seconds(t0, t1);
  }
};

// ---- the same work in plain C++ ----------------------------------------------------------------

volatile int32_t g_in = 17, g_lo = 0, g_hi = 10;
// Volatile, so that the store, and with it the work of each call, cannot be optimized away.
volatile int32_t g_out;

// With 17 in the range 0 to 10 the result is 10. Staying out of line keeps a real call in the
// timing loop.
__attribute__((noinline)) void Limit() {
  const int32_t mn = g_lo, in = g_in, mx = g_hi;
  g_out = in < mn ? mn : in <= mx ? in : mx;
}

char g_text[33] = "The quick brown fox jumps over";
uint8_t g_textLen = 30;
// One byte more than the capacity, for the terminating zero.
struct {
  uint8_t capacity = 20, length = 0;
  char chars[21];
} g_result;
volatile int32_t g_pos = 5, g_len = 10;

// The position counts from 1: position 5 and length 10 give from = 4 and k = 10, which copies
// "quick brow". A start past the end or a negative length gives an empty result.
__attribute__((noinline)) void Mid() {
  // 64-bit, so that subtracting 1 cannot overflow for the smallest position.
  const int64_t p = int64_t(g_pos) - 1, n = g_len;
  uint32_t from = p < 0 ? 0 : p > g_textLen ? g_textLen : uint32_t(p);
  uint32_t k = n < 0 ? 0 : n > g_textLen - from ? g_textLen - from : uint32_t(n);
  // The text length is a uint8_t, so k is at most 255 here; the cut to the result's capacity comes
  // only after this copy.
  char local[256];
  std::memcpy(local, g_text + from, k);
  if (k > g_result.capacity) k = g_result.capacity;
  std::memcpy(g_result.chars, local, k);
  g_result.length = uint8_t(k);
  g_result.chars[k] = 0;
}

uint8_t g_buffer[16];
volatile int32_t g_value = 0x11223344, g_at = 4;
volatile int32_t g_next;

// On a little-endian host src holds 44 33 22 11, so bytes 4 to 7 of the buffer become 11 22 33 44
// and g_next 8. A value that does not fit leaves the buffer alone and gives 0.
__attribute__((noinline)) void PutValue() {
  const int32_t pos = g_at;
  int32_t next = 0;
  if (pos >= 0 && pos + 4 <= int32_t(sizeof g_buffer)) {
    const int32_t v = g_value;
    uint8_t src[4];
    std::memcpy(src, &v, 4);
    for (int i = 0; i < 4; ++i) g_buffer[pos + i] = src[3 - i];
    next = pos + 4;
  }
  g_next = next;
}

// Has the same shape as App::Run: 20 rounds of warm-up, then cycles times 1000 timed calls, so the
// two rates compare directly.
double PlainCallsPerSecond(void (*f)(), int cycles) {
  for (int i = 0; i < 20 * kCallsPerCycle; ++i) f();
  auto t0 = Clock::now();
  for (int c = 0; c < cycles; ++c)
    for (int i = 0; i < kCallsPerCycle; ++i) f();
  auto t1 = Clock::now();
  return double(cycles) * kCallsPerCycle / Seconds(t0, t1);
}

}  // namespace

int main() {
  const int cycles = 2000;
  std::printf("%-36s %14s %14s %8s\n", "function", "calls/s (VM)", "calls/s (C++)", "ratio");
  struct Row {
    const char* name;
    std::string line;
    void (*plain)();
    void (*declare)(Q7ImageBuilder&);
  };
  // The initial values repeat the globals of the plain functions; change both together, or the two
  // sides no longer do the same work.
  const Row rows[] = {
      {"LIMIT (21), DINT", "CALL_STF 21, [R, MN, IN, MX]", Limit,
       [](Q7ImageBuilder& b) {
         b.var_dint("R");
         b.var_dint("MN", 0);
         b.var_dint("IN", 17);
         b.var_dint("MX", 10);
       }},
      {"MID (46), STRING of 30 into 20", "CALL_STF 46, [R, S, L, P]", Mid,
       [](Q7ImageBuilder& b) {
         b.var_string("R", 20);
         b.var_string("S", 40, "The quick brown fox jumps over");
         b.var_dint("L", 10);
         b.var_dint("P", 5);
       }},
      {"BUF_PUT_VALUE (104), DINT reversed", "CALL_STF 104, [R, 2, B0, 16, V, POS, REV]",
       PutValue,
       [](Q7ImageBuilder& b) {
         for (int i = 0; i < 16; ++i) b.var_usint("B" + std::to_string(i));
         b.var_bool("REV", true);
         b.var_dint("R");
         b.var_dint("V", 0x11223344);
         b.var_dint("POS", 4);
       }},
  };
  for (const Row& row : rows) {
    Q7ImageBuilder b;
    b.app("STFBENCH");
    row.declare(b);
    App app;
    if (!app.Start(b, row.line)) {
      std::printf("%s: the application did not start\n", row.name);
      return 1;
    }
    const double vm = app.Run(cycles);
    // Checked after the timing, because a rate taken from a stopped application would count calls
    // that may not have run.
    if ((Q7DB_GetStatus(app.db)->flags & Q7ST_RUNSTATE_MASK) == Q7ST_STOPPED) {
      std::printf("%s: the application stopped\n", row.name);
      return 1;
    }
    const double plain = PlainCallsPerSecond(row.plain, cycles);
    std::printf("%-36s %14.0f %14.0f %8.1f\n", row.name, vm, plain, plain / vm);
  }
  return 0;
}
