// A database laid out directly for interpreter tests: small typed tables, a call stack with a
// slice per program, an image holding the programs' code. Programs come from the assembler.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/vm/q7_database.h"
#include "core/vm/q7_interp.h"
#include "tests/asm/q7_asm.h"

struct VmSizes {
  uint16_t n8 = 64, n16 = 32, n32 = 64, n64 = 32, nt = 16, nstr = 8, strcap = 12;
  uint16_t timers = 6, steps = 8, trans = 8, programs = 8, callDepth = 4;
  uint16_t instances = 4, cfuncs = 4;
  uint32_t raw = 0;
};

class VmFixture {
 public:
  explicit VmFixture(VmSizes s = {});
  ~VmFixture();
  VmFixture(const VmFixture&) = delete;
  VmFixture& operator=(const VmFixture&) = delete;

  // Assembles `text` as program n (1-based) of the given kind; returns the assembler's error.
  std::string program(uint16_t n, const std::string& text, uint16_t kind = 0);
  void programWords(uint16_t n, const std::vector<uint16_t>& words, uint16_t kind = 0);
  // One pass of program n, as the executor runs it.
  int run(uint16_t n);
  // The immediate code (an OP_RET is appended, as the request handler does).
  int immediate(const std::string& text);
  int immediateWords(std::vector<uint16_t> words);

  Q7Database* db() { return db_; }
  Q7AppStatus* st() { return Q7DB_GetStatus(db_); }
  Q7ProgramRecord* prog(uint16_t n) { return Q7DB_GetProgram(db_, n); }
  Q7CallFrame* frames() { return reinterpret_cast<Q7CallFrame*>(Q7DB_TableData(db_, Q7TB_CALLSTACK)); }
  uint16_t& depth() { return db_->tables[Q7TB_CALLSTACK].used; }
  Q7SfcStep* step(uint16_t i) { return reinterpret_cast<Q7SfcStep*>(Q7DB_GetElement(db_, Q7TB_STEPS, i)); }
  Q7SfcTransition* trans(uint16_t i) {
    return reinterpret_cast<Q7SfcTransition*>(Q7DB_GetElement(db_, Q7TB_TRANS, i));
  }
  uint8_t* raw() { return Q7DB_TableData(db_, Q7TB_RAW); }
  uint8_t& lock(uint16_t i) { return *Q7DB_GetElement(db_, Q7TB_LOCKS, i); }

  template <class T> T get(int table, uint16_t i) {
    T v;
    std::memcpy(&v, Q7DB_GetElement(db_, table, i), sizeof v);
    return v;
  }
  template <class T> void set(int table, uint16_t i, T v) {
    std::memcpy(Q7DB_GetElement(db_, table, i), &v, sizeof v);
  }
  uint8_t b8(uint16_t i) { return get<uint8_t>(Q7TB_VAR8, i); }
  int32_t i32(uint16_t i) { return get<int32_t>(Q7TB_VAR32, i); }
  float f32(uint16_t i) { return get<float>(Q7TB_VAR32, i); }
  uint32_t t(uint16_t i) { return get<uint32_t>(Q7TB_TIME, i); }
  std::string str(uint16_t i);
  void setStr(uint16_t i, const std::string& s);

  struct Error { uint16_t code, argument; uint32_t value; };
  std::vector<Error> errors();  // pops the queue

  // Names the assembler knows in every program of this fixture.
  std::map<std::string, int64_t> names;

 private:
  void attach();
  Q7Database* db_ = nullptr;
  std::vector<uint64_t> block_;
  std::map<uint16_t, std::vector<uint16_t>> code_;
  std::vector<uint8_t> image_;
  Q7CodeImage im_{};
};
