// Interpreter benchmark: programs typical of PLC code run for many cycles; for each, the
// nanoseconds per cycle of the interpreter, of the same program in Lua 5.4 (bench/lua, run by
// the lua5.4 found at configure time, when there is one) and of the same work as plain C++
// compiled with -O2, in one table; then the cost of one simple instruction, of a block call
// beyond the block's own work, and of the run of an empty program.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/interp_ref.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_interp.h"
#include "tests/asm/q7_asm.h"

namespace {

// A database laid out directly: typed tables, one program slot, a block instance.
struct Db {
  std::vector<uint64_t> block;
  Q7Database* db = nullptr;
  std::vector<uint8_t> image;
  Q7CodeImage im{};

  Db() {
    Q7DbTable d[Q7TB_COUNT] = {};
    auto el = [&](int id, uint16_t size, uint16_t cap) {
      d[id] = {0, 0, size, cap, cap, cap};
    };
    el(Q7TB_STATUS, 248, 1);
    d[Q7TB_ERRORS] = {0, 128, 1, 0, 0, 0};
    el(Q7TB_IMMEDIATE, 1, 1024);
    d[Q7TB_KERNEL] = {0, 112, 1, 0, 0, 0};
    el(Q7TB_PROGRAMS, 24, 2);
    el(Q7TB_LOCKS, 1, 512);
    el(Q7TB_VAR8, 1, 512);
    el(Q7TB_VAR16, 2, 16);
    el(Q7TB_VAR32, 4, 256);
    el(Q7TB_VAR64, 8, 16);
    el(Q7TB_TIME, 4, 16);
    el(Q7TB_FBCLASSES, 36, 1);
    el(Q7TB_FBINSTANCES, 20, 2);
    d[Q7TB_INSTDATA] = {0, 64, 1, 0, 0, 0};
    el(Q7TB_CALLSTACK, 4, 32);
    d[Q7TB_CALLSTACK].used = 0;
    uint32_t size = Q7DB_ComputeSize(d);
    block.assign((size + 7) / 8, 0);
    db = reinterpret_cast<Q7Database*>(block.data());
    std::memcpy(db->tables, d, sizeof d);
    Q7DB_LinkTables(db);
    Q7AppStatus* st = Q7DB_GetStatus(db);
    st->flags = Q7ST_INITIAL | Q7ST_RUNNING;
    st->call_depth = 16;
    Q7DB_GetKernel(db)->magic = Q7KB_MAGIC;
  }
  ~Db() { Q7DB_ReleaseImage(&im); }

  void load(const std::vector<uint16_t>& code) {
    image.assign(16, 0);
    const uint8_t* w = reinterpret_cast<const uint8_t*>(code.data());
    image.insert(image.end(), w, w + code.size() * 2);
    im = {image.data(), uint32_t(image.size())};
    Q7DB_GetKernel(db)->code_image = Q7DB_AttachImage(db, &im);
    Q7ProgramRecord* r = Q7DB_GetProgram(db, 1);
    r->code = 16;
    r->code_size = uint32_t(code.size() * 2);
    r->status = 1;
    words = reinterpret_cast<const uint16_t*>(Q7DB_CodeAt(db, r->code, r->code_size));
    size = r->code_size;
    status = Q7DB_GetStatus(db);
  }
  // The executor's part of a run (finding the code and the status record) is left out.
  const uint16_t* words = nullptr;
  uint32_t size = 0;
  Q7AppStatus* status = nullptr;
  int run() { return Q7VM_RunProgram(db, status, words, size, 1); }
  int32_t& i32(uint16_t i) { return *reinterpret_cast<int32_t*>(Q7DB_GetElement(db, Q7TB_VAR32, i)); }
  float& f32(uint16_t i) { return *reinterpret_cast<float*>(Q7DB_GetElement(db, Q7TB_VAR32, i)); }
  uint8_t& b8(uint16_t i) { return *Q7DB_GetElement(db, Q7TB_VAR8, i); }
};

uint32_t counterBlock(int command, Q7Database* db, void*, void*, const uint16_t* args,
                      const uint16_t*) {
  if (command != 0) return 0;
  uint16_t i;
  std::memcpy(&i, args, 2);
  if (auto* p = static_cast<uint8_t*>(Q7DB_GetVarPtr32(db, i))) {
    int32_t v;
    std::memcpy(&v, p, 4);
    v = int32_t(uint32_t(v) + 1u);
    std::memcpy(p, &v, 4);
  }
  return 1;
}
void refBlock(int32_t* s) { *s = int32_t(uint32_t(*s) + 1u); }

const std::map<std::string, int64_t> kNames = {
    {"i", 1}, {"one", 2}, {"three", 3}, {"t", 4}, {"acc", 5}, {"x", 6}, {"half", 7},
    {"onef", 8}, {"n", 9}, {"s", 10}, {"v", 11}, {"cnt", 12}, {"V", 100},
    {"done", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"t1", 5}, {"t2", 6}, {"r", 7},
    {"A", 100}, {"B", 200}, {"C", 300}};

struct Bench {
  const char* name;
  const char* lua;          // its Lua program under bench/lua
  const char* code;
  int32_t n;
  uint64_t perIter, fixed;  // instructions executed per cycle = perIter * n + fixed
};

const Bench kBenches[] = {
    {"arith: DINT and REAL with compare and jump", "arith.lua", R"(
        CONST_32 i, 0
      loop:
        ADD_DINT i, i, one
        MUL_DINT t, i, three
        ADD_DINT acc, acc, t
        MUL_REAL x, x, half
        ADD_REAL x, x, onef
        GE_DINT done, i, n
        JMPF done, loop
        RET)", 1000, 7, 2},
    {"bits: BOOL array logic", "bits.lua", R"(
        CONST_32 i, 0
      loop:
        LDX_BOOL a, A, i
        LDX_BOOL b, B, i
        LDX_BOOL c, C, i
        AND_BOOL t1, a, b
        XOR_BOOL t2, a, c
        OR_BOOL r, t1, t2
        STX_BOOL C, i, r
        ADD_DINT i, i, one
        GE_DINT done, i, n
        JMPF done, loop
        RET)", 64, 10, 2},
    {"array: indexed DINT sum", "sum.lua", R"(
        CONST_32 i, 0
        CONST_32 s, 0
      loop:
        LDX_DINT v, V, i
        ADD_DINT s, s, v
        ADD_DINT i, i, one
        GE_DINT done, i, n
        JMPF done, loop
        RET)", 64, 5, 3},
    {"calls: one block call per iteration", "calls.lua", R"(
        CONST_32 i, 0
      loop:
        CALL_FB 1, [cnt]
        ADD_DINT i, i, one
        GE_DINT done, i, n
        JMPF done, loop
        RET)", 100, 4, 2},
    // Not in the table: the calls program without its call, and an empty program.
    {"loop of the calls program", nullptr, R"(
        CONST_32 i, 0
      loop:
        ADD_DINT i, i, one
        GE_DINT done, i, n
        JMPF done, loop
        RET)", 100, 3, 2},
    {"empty program", nullptr, "RET", 0, 0, 1},
};
constexpr int kTable = 4;

// Nanoseconds per cycle of a Lua program, measured by bench/lua/run.lua; negative when there
// is no Lua or it failed.
double luaNs(const char* program) {
#ifdef TRELVANE_LUA
  std::string cmd = std::string("'") + TRELVANE_LUA + "' '" + TRELVANE_LUA_DIR + "/run.lua' '" +
                    TRELVANE_LUA_DIR + "/" + program + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double ns = -1;
  if (std::fscanf(p, "%lf", &ns) != 1) ns = -1;
  return pclose(p) == 0 ? ns : -1;
#else
  (void)program;
  return -1;
#endif
}

// Processor time, as the Lua side measures it (os.clock): a busy machine that takes the
// processor away from the benchmark does not count against either side.
struct Clock {
  using time_point = double;
  static double now() { return double(std::clock()) / CLOCKS_PER_SEC; }
};
double seconds(double a, double b) { return b - a; }

// Nanoseconds per call of `f` over about 0.3 s of processor time. Reading the processor clock
// is a system call (about 1.5 us on a virtual machine), so the batch between two readings
// doubles until one takes a few milliseconds: the readings cost well under 0.1% of any
// figure, the shortest ones included. False from `f` ends the measurement with -1.
template <class F>
double nsPerCall(F f) {
  uint64_t batch = 16, calls = 0;
  Clock::time_point t0 = Clock::now(), t1;
  do {
    for (uint64_t r = 0; r < batch; ++r)
      if (!f()) return -1;
    calls += batch;
    t1 = Clock::now();
    if (seconds(t0, t1) < 0.005) batch *= 2;
  } while (seconds(t0, t1) < 0.3);
  return seconds(t0, t1) * 1e9 / double(calls);
}

// The counter block's own work per call: called through a pointer, as the interpreter calls
// it, with the arguments of the calls program.
double blockNs() {
  Db d;
  const uint16_t args[] = {1, uint16_t(kNames.at("cnt"))};
  Q7FbHandler volatile h = counterBlock;
  return nsPerCall([&] { return h(0, d.db, nullptr, nullptr, args + 1, args) == 1; });
}

}  // namespace

int main() {
  std::printf("%-44s %12s %12s %12s %9s %9s\n", "ns per cycle", "interpreter", "Lua 5.4",
              "C++ -O2", "/ Lua", "/ C++");
  volatile int32_t sink = 0;
  double vm[std::size(kBenches)] = {};
  for (size_t k = 0; k < std::size(kBenches); ++k) {
    const Bench& bm = kBenches[k];
    Db d;
    Q7Asm a(kNames);
    std::vector<uint16_t> code = a.code(bm.code).finish();
    if (code.empty()) {
      std::printf("%s: %s\n", bm.name, a.error().c_str());
      return 1;
    }
    d.load(code);
    d.i32(2) = 1;
    d.i32(3) = 3;
    d.f32(7) = 0.5f;
    d.f32(8) = 1.0f;
    d.i32(9) = bm.n;
    for (int j = 0; j < 64; ++j) {
      d.i32(uint16_t(100 + j)) = j * 7;
      d.b8(uint16_t(100 + j)) = uint8_t(j & 1);
      d.b8(uint16_t(200 + j)) = uint8_t((j >> 1) & 1);
    }
    auto* inst = reinterpret_cast<Q7FbInstance*>(Q7DB_GetElement(d.db, Q7TB_FBINSTANCES, 1));
    inst->handler = Q7Fb_HandlerNumber(counterBlock);
    inst->instance_data = d.db->tables[Q7TB_INSTDATA].buffer;
    // Its class (entry 0) gives the instance 8 bytes, so every call checks the data's place.
    auto* cls = reinterpret_cast<Q7FbClass*>(Q7DB_GetElement(d.db, Q7TB_FBCLASSES, 0));
    std::memcpy(cls->name, "COUNTER", 8);
    cls->instance_size = 8;
    cls->handler = inst->handler;
    cls->flags = 1;

    // Interpreter: as many cycles as fit in about 0.3 s.
    vm[k] = nsPerCall([&] { return d.run() == 1; });
    if (vm[k] < 0) {
      std::printf("%s: the program failed\n", bm.name);
      return 1;
    }
    if (k >= kTable) continue;

    // The same work in plain C++.
    int32_t acc = 0, state = 0, vals[64];
    float x = 0;
    uint8_t A[64], B[64], C[64] = {};
    for (int j = 0; j < 64; ++j) {
      vals[j] = j * 7;
      A[j] = uint8_t(j & 1);
      B[j] = uint8_t((j >> 1) & 1);
    }
    double refNs = nsPerCall([&] {
      switch (k) {
        case 0: sink = ref_arith(bm.n, &acc, &x); break;
        case 1: ref_bits(A, B, C, bm.n); sink = C[5]; break;
        case 2: sink = ref_sum(vals, bm.n); break;
        default: sink = ref_calls(refBlock, &state, bm.n); break;
      }
      return true;
    });
    double lua = luaNs(bm.lua);
    char luaText[32] = "-", ratio[32] = "-";
    if (lua > 0) {
      std::snprintf(luaText, sizeof luaText, "%.0f", lua);
      std::snprintf(ratio, sizeof ratio, "%.2f", vm[k] / lua);
    }
    std::printf("%-44s %12.0f %12s %12.1f %9s %9.1f\n", bm.name, vm[k], luaText, refNs, ratio,
                vm[k] / refNs);
  }
  // A simple instruction: the arithmetic program's cycle over its instruction count; a block
  // call: the calls program less its loop, per call, less the block's own work (the block
  // called through a pointer with the same arguments).
  const Bench& ar = kBenches[0];
  double perInstr = vm[0] / double(ar.perIter * uint64_t(ar.n) + ar.fixed);
  double own = blockNs();
  double perCall = (vm[3] - vm[4]) / double(kBenches[3].n) - own;
  std::printf("\nsimple instruction %.2f ns, block call %.1f ns beyond the block's own work "
              "(%.1f ns), empty program run %.1f ns\n", perInstr, perCall, own, vm[5]);
  (void)sink;
  return 0;
}
