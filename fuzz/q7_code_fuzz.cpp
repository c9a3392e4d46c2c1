// Program code from the input, run against a database the test image builder made: the
// table sizes, the programs' instructions and their operand words all come from the input.
// Each program is a run of instructions of the list (and now and then a word that is none),
// with operands as the input gives them, wild ones included; jump targets go forward to an
// instruction, to the end of the code or past it, so that no jump of a program turns back
// (the loop guard bounds the one backward jump the instructions have). A word drawn as "no
// instruction" that names one is laid out as that instruction: its operands and targets
// follow, so the code is read as it was laid out and never from inside an instruction,
// where a stray operand word could be a jump back. Now and then one more such program is
// queued as immediate code. Verified and as-given runs must never read or write outside the
// database: AddressSanitizer and UndefinedBehaviorSanitizer watch.
//
// Runs that end but take long (the loop guard's million turns around a body of program
// calls, a fan of calls as deep as the call stack allows) are asked to stop after a second,
// as the driver's stop asks a program that runs on: at its next backward jump, loop turn or
// call, with error 39. libFuzzer's own time-out is left for code that never ends.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/q7_vm_cycle.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_exec.h"
#include "core/vm/q7_interp.h"
#include "core/vm/q7_opcodes.h"
#include "fuzz/q7_fuzz_common.h"
#include "tests/builder/q7_image_builder.h"

namespace {

struct Target {
  size_t word;   // the operand word to fill
  bool relative;
  size_t from;   // relative: the word behind the offset word
};

std::vector<uint16_t> program(FuzzedDataProvider& p) {
  std::vector<uint16_t> w;
  std::vector<size_t> starts;
  std::vector<Target> targets;
  size_t count = p.ConsumeIntegralInRange<size_t>(1, 60);
  auto operand = [&]() -> uint16_t {
    switch (p.ConsumeIntegralInRange(0, 7)) {
      case 0: return p.ConsumeIntegral<uint16_t>();
      case 1: return uint16_t(p.ConsumeIntegralInRange(0, 40));
      default: return uint16_t(p.ConsumeIntegralInRange(0, 9));
    }
  };
  for (size_t i = 0; i < count && p.remaining_bytes() > 0; ++i) {
    starts.push_back(w.size());
    const Q7OpInfo* named = nullptr;
    if (p.ConsumeIntegralInRange(0, 31) == 0) {  // a word that need not be an instruction
      const uint16_t word = p.ConsumeIntegral<uint16_t>();
      named = Q7Op_Find(word);
      if (!named) {
        w.push_back(word);
        continue;
      }
    }
    const Q7OpInfo& op =
        named ? *named : kQ7OpInfo[p.ConsumeIntegralInRange<size_t>(0, kQ7OpCount - 1)];
    w.push_back(op.number);
    for (const char* c = op.shape; *c; ++c) {
      switch (*c) {
        case 'r':
          targets.push_back({w.size(), true, w.size() + 1});
          w.push_back(0);
          break;
        case 'a':
          targets.push_back({w.size(), false, 0});
          w.push_back(0);
          break;
        case 'n': case 'c': case 's': {
          uint16_t n = uint16_t(p.ConsumeIntegralInRange(0, 4));
          w.push_back(n);
          for (uint16_t k = 0; k < n; ++k) {
            if (*c == 'c') targets.push_back({w.size(), false, 0});
            w.push_back(operand());
          }
          break;
        }
        case 't': {
          for (int k = 0; k < 8; ++k) w.push_back(operand());
          uint16_t n = uint16_t(p.ConsumeIntegralInRange(0, 4));
          w.push_back(n);
          for (uint16_t k = 0; k < n; ++k) w.push_back(operand());
          break;
        }
        default:
          for (unsigned k = 0; k < Q7OpShapeWords(*c); ++k) w.push_back(operand());
      }
    }
  }
  if (p.ConsumeBool()) w.push_back(OP_RET);
  // Forward targets only: a later instruction, the end of the code, or an odd byte.
  for (const Target& t : targets) {
    size_t at = t.word;
    std::vector<size_t> later;
    for (size_t s : starts)
      if (s > at) later.push_back(s);
    size_t to = w.size();
    int pick = p.ConsumeIntegralInRange(0, 15);
    if (pick > 1 && !later.empty()) to = later[size_t(pick) % later.size()];
    int64_t bytes = int64_t(to) * 2 + (pick == 1 ? 1 : 0);
    w[at] = uint16_t(t.relative ? bytes - int64_t(t.from) * 2 : bytes);
  }
  return w;
}

// Asks the run in progress to stop once it has taken a second; one watcher for the process.
class RunBudget {
 public:
  RunBudget() : watcher_([this] { watch(); }) { watcher_.detach(); }
  void start() {
    Q7VM_SetStopRequest(false);
    started_.store(now_ms());
  }
  void end() {
    started_.store(0);
    Q7VM_SetStopRequest(false);
  }

 private:
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  [[noreturn]] void watch() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int64_t t = started_.load();
      if (t != 0 && now_ms() - t > 1000) Q7VM_SetStopRequest(true);
    }
  }
  std::atomic<int64_t> started_{0};
  std::thread watcher_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RunBudget* budget = new RunBudget;  // never destroyed: its thread runs to the end
  FuzzedDataProvider p(data, size);
  Q7ImageBuilder b;
  b.raw(p.ConsumeIntegralInRange<uint32_t>(0, 64));
  for (int i = p.ConsumeIntegralInRange(0, 8); i > 0; --i) b.var_bool("B" + std::to_string(i));
  for (int i = p.ConsumeIntegralInRange(0, 8); i > 0; --i) b.var_int("I" + std::to_string(i));
  for (int i = p.ConsumeIntegralInRange(0, 8); i > 0; --i)
    b.var_dint("D" + std::to_string(i), p.ConsumeIntegralInRange(-4, 12));
  for (int i = p.ConsumeIntegralInRange(0, 8); i > 0; --i) b.var_lint("L" + std::to_string(i));
  for (int i = p.ConsumeIntegralInRange(0, 8); i > 0; --i) b.var_time("T" + std::to_string(i));
  for (int i = p.ConsumeIntegralInRange(0, 3); i > 0; --i)
    b.var_string("S" + std::to_string(i), uint8_t(p.ConsumeIntegralInRange(0, 8)));
  b.highest_step(uint16_t(p.ConsumeIntegralInRange(0, 4)));
  b.highest_transition(uint16_t(p.ConsumeIntegralInRange(0, 4)));
  b.highest_timer(uint16_t(p.ConsumeIntegralInRange(0, 4)));
  b.call_depth(uint16_t(p.ConsumeIntegralInRange(1, 6)));
  bool verified = p.ConsumeBool();
  int programs = p.ConsumeIntegralInRange(1, 3);
  for (int i = 0; i < programs; ++i)
    b.program("P" + std::to_string(i), program(p), uint16_t(p.ConsumeIntegralInRange(0, 2)));
  std::vector<uint16_t> immediate;
  if (p.ConsumeBool()) immediate = program(p);
  const std::vector<uint8_t> bytes = b.build();
  Q7CodeImage im{bytes.data(), uint32_t(bytes.size())};
  Q7FuzzDb fdb;
  if (Q7Fuzz_Build(&im, &fdb) && fdb.rc == 0) {
    Q7VM_UseVerifiedCode(verified);
    Q7AppStatus* st = Q7DB_GetStatus(fdb.db);
    // Immediate code as a request queues it (the closing OP_RET is its own).
    uint8_t* buf = Q7DB_TableData(fdb.db, Q7TB_IMMEDIATE);
    uint64_t bytesImm = immediate.size() * 2;
    if (buf && bytesImm >= 2 && bytesImm <= Q7DB_TableBytes(fdb.db, Q7TB_IMMEDIATE)) {
      std::memcpy(buf, immediate.data(), bytesImm);
      st->immediate_length = uint16_t(bytesImm - 2);
    }
    uint32_t tick = 1000;
    budget->start();
    for (int c = 0; c < 4; ++c) {
      tick += 10;
      Q7VM_RunCycleBody(fdb.db, tick);
      // An error stops the application: run the next cycle anyway.
      st->flags = uint16_t((st->flags & ~Q7ST_RUNSTATE_MASK) | Q7ST_RUNNING);
    }
    budget->end();
    Q7VM_UseVerifiedCode(true);
    Q7Fuzz_ReadDatabase(fdb.db);
  }
  Q7Fuzz_Stop(&fdb);
  Q7DB_ReleaseImage(&im);
  return 0;
}
