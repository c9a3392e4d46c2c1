/*
 * Carries an application from assembler text to a running database and gives tests access to its
 * variables. Programs are assembled against the merged names and collected in the builder; start()
 * turns them into an image and a linked database, which cycle() then runs. Reads and writes by
 * name look up type and index in the builder, then go straight to database memory, so they need a
 * start() that got as far as linking.
 */
#include "tests/vm_run/run_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_str.h"
#include "tests/asm/q7_asm.h"

// The 32-bit pattern is widened with zeros, so it compares equal to what bits() returns for a
// 4-byte variable.
uint64_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

RunApp::RunApp() = default;

RunApp::~RunApp() {
  if (started_) Q7VM_End(db_);
  Q7DB_ReleaseImage(&image_);
}

std::map<std::string, int64_t> RunApp::names() const {
  std::map<std::string, int64_t> n = b.names();
  // Added names are written last, so one that repeats a builder name replaces it.
  for (const auto& [k, v] : extra_) n[k] = v;
  return n;
}

uint16_t RunApp::program(const std::string& name, const std::string& text, uint16_t kind) {
  Q7Asm a(names());
  a.code(text);
  std::vector<uint16_t> w = a.finish();
  EXPECT_TRUE(a.error().empty()) << name << ": " << a.error();
  return b.program(name, w, kind);
}

uint32_t RunApp::label(const std::string& text, const std::string& label) {
  // This assembly only measures: nothing is added to the builder, so the offset fits a program
  // built from the same text and names.
  Q7Asm a(names());
  a.code(text);
  a.finish();
  EXPECT_TRUE(a.error().empty()) << a.error();
  return a.labelOffset(label);
}

int RunApp::start() {
  bytes_ = b.build();
  image_ = Q7CodeImage{bytes_.data(), uint32_t(bytes_.size())};
  if (int rc = Q7Code_Check(&image_)) return rc;
  Q7DbTable d[Q7TB_COUNT];
  if (int rc = Q7DB_ComputeLayout(&image_, d)) return rc;
  // Rounds up to whole 8-byte words, so 13 bytes take 2 words; the word vector also keeps the
  // block aligned and zeroed.
  block_.assign((Q7DB_ComputeSize(d) + 7) / 8, 0);
  db_ = reinterpret_cast<Q7Database*>(block_.data());
  // The layout has to be in the block before linking, which works on the database alone.
  std::memcpy(db_->tables, d, sizeof d);
  Q7DB_LinkTables(db_);
  int rc = Q7VM_StartCold(&image_, db_, nullptr, 0, "test");
  started_ = rc == 0;
  return rc;
}

void RunApp::cycle(int n, uint32_t ms) {
  ASSERT_TRUE(started_);
  for (int i = 0; i < n; ++i) {
    tick_ += ms;
    Q7VM_RunCycleBody(db_, tick_);
  }
}

namespace {
bool is_signed(uint8_t t) {
  return t == Q7BT_DINT || t == Q7BT_SINT || t == Q7BT_INT || t == Q7BT_LINT;
}
}  // namespace

uint64_t RunApp::bits(const std::string& var) {
  Q7Var v = b[var];
  EXPECT_NE(v.type, 0) << "no variable " << var;
  void* p = db_ ? Q7DB_GetVarPtrAndLock(db_, v.type, v.index, nullptr, nullptr) : nullptr;
  EXPECT_NE(p, nullptr) << var;
  if (!p) return 0;
  uint32_t size = Q7DB_TypeSize(v.type);
  uint64_t out = 0;
  std::memcpy(&out, p, size <= 8 ? size : 8);
  return out;
}

int64_t RunApp::get(const std::string& var) {
  uint64_t raw = bits(var);
  uint8_t t = b[var].type;
  uint32_t size = Q7DB_TypeSize(t);
  if (size >= 8 || !is_signed(t)) return int64_t(raw);
  // Moves the sign bit to bit 63 so the arithmetic shift back copies it down: a SINT 0x80 shifts
  // by 56 and returns -128.
  unsigned shift = 64 - 8 * size;
  return int64_t(raw << shift) >> shift;
}

float RunApp::real(const std::string& var) { return std::bit_cast<float>(uint32_t(bits(var))); }
double RunApp::lreal(const std::string& var) { return std::bit_cast<double>(bits(var)); }

void RunApp::set(const std::string& var, uint64_t value) {
  Q7Var v = b[var];
  ASSERT_NE(v.type, 0) << "no variable " << var;
  void* p = Q7DB_GetVarPtrAndLock(db_, v.type, v.index, nullptr, nullptr);
  ASSERT_NE(p, nullptr) << var;
  std::memcpy(p, &value, Q7DB_TypeSize(v.type));
}

std::string RunApp::str(const std::string& var) {
  uint16_t i = b[var].index;
  return std::string(Q7Str_GetChars(db_, i), size_t(Q7Str_GetLength(db_, i)));
}

void RunApp::setStr(const std::string& var, const std::string& text) {
  Q7StrCounted c{};
  c.bytes[0] = uint8_t(text.size());
  std::memcpy(c.bytes + 1, text.data(), text.size());
  Q7Str_SetCounted(db_, b[var].index, c.bytes);
}

uint8_t& RunApp::lock(uint16_t index) { return *Q7DB_GetElement(db_, Q7TB_LOCKS, index); }

std::vector<RunApp::Error> RunApp::errors() {
  std::vector<Error> out;
  Error e;
  while (Q7DB_PopError(db_, &e.code, &e.argument, &e.value)) out.push_back(e);
  return out;
}

void RunApp::immediate(const std::string& text) {
  Q7Asm a(names());
  a.code(text);
  std::vector<uint16_t> w = a.finish();
  ASSERT_TRUE(a.error().empty()) << a.error();
  w.push_back(OP_RET);
  uint8_t* buf = Q7DB_TableData(db_, Q7TB_IMMEDIATE);
  ASSERT_NE(buf, nullptr);
  ASSERT_LE(w.size() * 2, Q7DB_TableBytes(db_, Q7TB_IMMEDIATE));
  std::memcpy(buf, w.data(), w.size() * 2);
  // The length in bytes leaves out the OP_RET: three words of code copy 8 bytes but announce 6.
  st()->immediate_length = uint16_t((w.size() - 1) * 2);
}
