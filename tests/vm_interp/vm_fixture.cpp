/*
 * Builds an interpreter database in memory and runs code in it directly. The constructor describes
 * the tables, sizes and links the block, then fills in the status, call-stack slices and strings.
 * Adding a program stores its words and rebuilds the code image, which run() reads through the
 * program's record. Immediate code bypasses the image and runs from its own table as program 0.
 */
#include "tests/vm_interp/vm_fixture.h"

#include <gtest/gtest.h>

#include "core/vm/q7_str.h"

VmFixture::VmFixture(VmSizes s) {
  Q7DbTable d[Q7TB_COUNT] = {};
  auto el = [&](int id, uint16_t size, uint16_t cap) {
    d[id].element_size = size;
    d[id].capacity = cap;
    d[id].used = cap;
    d[id].first_uninit = cap;
  };
  auto bytes = [&](int id, uint32_t n) { d[id].byte_size = n; d[id].element_size = 1; d[id].capacity = 0; };
  el(Q7TB_STATUS, 248, 1);
  bytes(Q7TB_ERRORS, 128);
  el(Q7TB_IMMEDIATE, 1, 1024);
  bytes(Q7TB_KERNEL, 112);
  el(Q7TB_PROGRAMS, 24, s.programs);
  // Locks are indexed like the variables, so the table matches the largest variable table: 64
  // entries with the default sizes.
  uint16_t nl = std::max({s.n8, s.n16, s.n32, s.n64, s.nt, s.nstr});
  el(Q7TB_LOCKS, 1, nl);
  el(Q7TB_VAR8, 1, s.n8);
  el(Q7TB_VAR16, 2, s.n16);
  el(Q7TB_VAR32, 4, s.n32);
  el(Q7TB_VAR64, 8, s.n64);
  el(Q7TB_TIME, 4, s.nt);
  el(Q7TB_TIMERS, 8, s.timers);
  el(Q7TB_FBINSTANCES, 20, s.instances);
  el(Q7TB_CFUNCS, 24, s.cfuncs);
  el(Q7TB_STRINGS, 4, s.nstr);
  bytes(Q7TB_STRBUF, uint32_t(s.nstr) * (s.strcap + 3u));
  el(Q7TB_STEPS, 12, s.steps);
  el(Q7TB_TRANS, 4, s.trans);
  el(Q7TB_CALLSTACK, 4, uint16_t(s.callDepth * s.programs));
  if (s.raw) bytes(Q7TB_RAW, s.raw);
  // These two tables start with no entries in use, overriding the full count set by el(); depth()
  // exposes the call stack's count.
  d[Q7TB_TIMERS].used = 0;
  d[Q7TB_CALLSTACK].used = 0;
  uint32_t size = Q7DB_ComputeSize(d);
  // Rounds up to whole 64-bit words, which also aligns the block for the structures laid over it:
  // 121 bytes take 16 words.
  block_.assign((size + 7) / 8, 0);
  db_ = reinterpret_cast<Q7Database*>(block_.data());
  // The descriptors must be in place before linking; st() and prog() are used only afterwards.
  std::memcpy(db_->tables, d, sizeof d);
  Q7DB_LinkTables(db_);

  Q7AppStatus* status = st();
  status->flags = Q7ST_INITIAL | Q7ST_RUNNING;
  status->call_depth = s.callDepth;
  status->cycle_tick = 1000;
  Q7DB_GetKernel(db_)->magic = Q7KB_MAGIC;
  // Every program gets its own call-stack slice behind the active chain's.
  for (uint16_t p = 1; p < s.programs; ++p) prog(p)->stack_slice = uint16_t(s.callDepth * p);
  // STRING records back to back, pointers as database offsets.
  uint8_t* buf = Q7DB_TableData(db_, Q7TB_STRBUF);
  for (uint16_t i = 0; i < s.nstr; ++i) {
    uint8_t* rec = buf + uint32_t(i) * (s.strcap + 3u);
    Q7Str_InitRecord(reinterpret_cast<Q7String*>(rec), uint8_t(s.strcap));
    uint32_t off = Q7DB_ToOffset(db_, rec);
    std::memcpy(Q7DB_GetElement(db_, Q7TB_STRINGS, i), &off, 4);
  }
}

// Runs before the members are destroyed, so the image's buffer and the database still exist here.
VmFixture::~VmFixture() { Q7DB_ReleaseImage(&im_); }

void VmFixture::attach() {
  // The image: 16 bytes of head (offset 0 means "no code"), then each program's code.
  image_.assign(16, 0);
  // Programs are laid out in number order. If the first has 3 words, it gets offset 16 and size 6,
  // and the next starts at 22.
  for (auto& [n, words] : code_) {
    prog(n)->code = uint32_t(image_.size());
    prog(n)->code_size = uint32_t(words.size() * 2);
    const uint8_t* w = reinterpret_cast<const uint8_t*>(words.data());
    image_.insert(image_.end(), w, w + words.size() * 2);
  }
  // Taken only once the image has stopped growing, because an insert may move its buffer.
  im_ = {image_.data(), uint32_t(image_.size())};
  Q7DB_GetKernel(db_)->code_image = Q7DB_AttachImage(db_, &im_);
}

std::string VmFixture::program(uint16_t n, const std::string& text, uint16_t kind) {
  Q7Asm a(names);
  std::vector<uint16_t> w = a.code(text).finish();
  EXPECT_EQ(a.error(), "");
  programWords(n, w, kind);
  return a.error();
}

void VmFixture::programWords(uint16_t n, const std::vector<uint16_t>& words, uint16_t kind) {
  code_[n] = words;
  prog(n)->kind = kind;
  attach();
}

int VmFixture::run(uint16_t n) {
  Q7ProgramRecord* r = prog(n);
  // Position and size come from the record, so a test that edits the record changes what runs.
  const uint8_t* c = Q7DB_CodeAt(db_, r->code, r->code_size);
  return Q7VM_RunProgram(db_, st(), reinterpret_cast<const uint16_t*>(c), r->code_size, n);
}

int VmFixture::immediate(const std::string& text) {
  Q7Asm a(names);
  std::vector<uint16_t> w = a.code(text).finish();
  EXPECT_EQ(a.error(), "");
  return immediateWords(w);
}

int VmFixture::immediateWords(std::vector<uint16_t> words) {
  words.push_back(OP_RET);
  uint8_t* buf = Q7DB_TableData(db_, Q7TB_IMMEDIATE);
  std::memcpy(buf, words.data(), words.size() * 2);
  // The stored length leaves out the appended OP_RET, while the run includes it: two given words
  // store 4 and run 6 bytes.
  st()->immediate_length = uint16_t(words.size() * 2 - 2);
  int r = Q7VM_RunProgram(db_, st(), reinterpret_cast<const uint16_t*>(buf),
                          st()->immediate_length + 2u, 0);
  st()->immediate_length = 0;
  return r;
}

std::string VmFixture::str(uint16_t i) {
  return std::string(Q7Str_GetChars(db_, i), size_t(Q7Str_GetLength(db_, i)));
}

void VmFixture::setStr(uint16_t i, const std::string& s) {
  Q7StrCounted c{};
  // The length goes in the first byte and the characters follow.
  c.bytes[0] = uint8_t(s.size());
  std::memcpy(c.bytes + 1, s.data(), s.size());
  Q7Str_SetCounted(db_, i, c.bytes);
}

std::vector<VmFixture::Error> VmFixture::errors() {
  std::vector<Error> out;
  Error e;
  while (Q7DB_PopError(db_, &e.code, &e.argument, &e.value)) out.push_back(e);
  return out;
}

// The driver's error report is not linked into this test: reports are dropped, as they are
// while no event server runs.
