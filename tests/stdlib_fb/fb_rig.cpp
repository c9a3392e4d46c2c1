/*
 * Builds a one-block application in memory and lets a test drive the block through the same
 * registry call a program would use. The constructor declares the parameter variables, keeps their
 * indexes beside the parameter list, and builds the database. After that the setters write
 * straight into variable memory, run() makes one call, and the getters read the results back.
 * Block state lives in the database, so it carries over from one run() to the next.
 */
#include "tests/stdlib_fb/fb_rig.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/vm/q7_str.h"
#include "stdlib/q7_fb_std.h"

FbRig::FbRig(const std::string& block, std::vector<FbParam> params,
             std::function<void(Q7ImageBuilder&)> extra)
    : params_(std::move(params)) {
  Q7Fb_SetBuiltinOwners(Q7Fb_StdBlockHandler, nullptr);
  Q7ImageBuilder b;
  b.app("FBRIG");
  inst_ = b.builtin(block);
  EXPECT_NE(inst_, 0) << block;
  // A literal still takes an entry in vars_, so k addresses params_ and vars_ alike. Positions in
  // words can drift from k, since an array adds its length: with an array as parameter 6, words[6]
  // is its index, words[7] its count, and parameter 7 sits at words[8].
  vars_ = FbDeclareParams(b, params_, &words);
  if (extra) extra(b);
  app_ = std::make_unique<ExecApp>(b);
  EXPECT_EQ(app_->rc(), 0);
}

void* FbRig::ptr(size_t k, uint32_t i, int* type) {
  *type = params_.at(k).type;
  return Q7DB_GetVarPtr(db(), *type, vars_.at(k).index + i);
}

// The value must fit the target type, as the casts do not clamp; 64-bit integers are exact only up
// to 2^53.
void FbRig::set_at(size_t k, uint32_t i, double v) {
  int t;
  void* p = ptr(k, i, &t);
  ASSERT_NE(p, nullptr);
  switch (t) {
    case Q7T_BOOL: case Q7T_USINT: { uint8_t x = uint8_t(v); std::memcpy(p, &x, 1); break; }
    case Q7T_SINT: { int8_t x = int8_t(v); std::memcpy(p, &x, 1); break; }
    case Q7T_INT: { int16_t x = int16_t(v); std::memcpy(p, &x, 2); break; }
    case Q7T_UINT: { uint16_t x = uint16_t(v); std::memcpy(p, &x, 2); break; }
    case Q7T_DINT: { int32_t x = int32_t(v); std::memcpy(p, &x, 4); break; }
    case Q7T_TIME: case Q7T_UDINT: { uint32_t x = uint32_t(v); std::memcpy(p, &x, 4); break; }
    case Q7T_REAL: { float x = float(v); std::memcpy(p, &x, 4); break; }
    case Q7T_LREAL: std::memcpy(p, &v, 8); break;
    case Q7T_LINT: { int64_t x = int64_t(v); std::memcpy(p, &x, 8); break; }
    case Q7T_ULINT: { uint64_t x = uint64_t(v); std::memcpy(p, &x, 8); break; }
    default: FAIL() << "type " << t;
  }
}

double FbRig::get_at(size_t k, uint32_t i) {
  int t;
  void* p = ptr(k, i, &t);
  EXPECT_NE(p, nullptr);
  // ASSERT_NE cannot be used in a function returning a value, so the failure is recorded and a
  // marker number returned.
  if (!p) return -12345;
  switch (t) {
    case Q7T_BOOL: case Q7T_USINT: { uint8_t x; std::memcpy(&x, p, 1); return x; }
    case Q7T_SINT: { int8_t x; std::memcpy(&x, p, 1); return x; }
    case Q7T_INT: { int16_t x; std::memcpy(&x, p, 2); return x; }
    case Q7T_UINT: { uint16_t x; std::memcpy(&x, p, 2); return x; }
    case Q7T_DINT: { int32_t x; std::memcpy(&x, p, 4); return x; }
    case Q7T_TIME: case Q7T_UDINT: { uint32_t x; std::memcpy(&x, p, 4); return x; }
    case Q7T_REAL: { float x; std::memcpy(&x, p, 4); return x; }
    case Q7T_LREAL: { double x; std::memcpy(&x, p, 8); return x; }
    case Q7T_LINT: { int64_t x; std::memcpy(&x, p, 8); return double(x); }
    case Q7T_ULINT: { uint64_t x; std::memcpy(&x, p, 8); return double(x); }
    default: return -12345;
  }
}

void FbRig::set(size_t k, double v) { set_at(k, 0, v); }
double FbRig::get(size_t k) { return get_at(k, 0); }

void FbRig::set_str(size_t k, const std::string& text) {
  Q7String* s = Q7Str_GetRecord(db(), vars_.at(k).index);
  ASSERT_NE(s, nullptr);
  ASSERT_LE(text.size(), s->capacity) << text;
  Q7Str_CopyChars(s, text.data(), uint32_t(text.size()));
}

std::string FbRig::get_str(size_t k) {
  Q7String* s = Q7Str_GetRecord(db(), vars_.at(k).index);
  if (!s) return "<none>";
  return std::string(Q7Str_Text(s), s->length);
}

void FbRig::lock(size_t k) {
  uint8_t* l = Q7DB_GetElement(db(), Q7TB_LOCKS, vars_.at(k).index);
  // One lock byte serves the same index in several type tables, so the bit is ORed in to keep the
  // others.
  ASSERT_NE(l, nullptr);
  *l = uint8_t(*l | Q7DB_TypeLockBit(params_.at(k).type));
}

void FbRig::run(uint32_t tick) {
  if (tick) st()->cycle_tick = tick;
  // Rebuilt on each call, so a test's edits to words take effect: five scalars give the instance,
  // 5, then five words.
  std::vector<uint16_t> instr{inst_, uint16_t(words.size())};
  instr.insert(instr.end(), words.begin(), words.end());
  uint32_t answer = 0;
  EXPECT_EQ(Q7Fb_CallInstance(db(), inst_, Q7FB_RUN, instr.data() + 2, instr.data(), &answer), 1);
}

void FbRig::command(int cmd) {
  EXPECT_EQ(Q7Fb_CallInstance(db(), inst_, cmd, nullptr, nullptr, nullptr), 1);
}

uint8_t* FbRig::data() {
  const Q7FbInstance* e = Q7Fb_GetInstance(db(), inst_);
  return e ? Q7DB_FromOffset(db(), e->instance_data) : nullptr;
}

void RunScript(FbRig& rig, const std::vector<FbStep>& steps) {
  for (size_t s = 0; s < steps.size(); ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    const FbStep& step = steps[s];
    for (size_t k = 0; k < step.in.size(); ++k) rig.set(k, step.in[k]);
    rig.run(step.tick);
    // Outputs start right behind the inputs, so a step must list every input: three inputs put the
    // first output at parameter 3.
    for (size_t k = 0; k < step.out.size(); ++k)
      EXPECT_EQ(rig.get(step.in.size() + k), step.out[k]) << "output " << k;
  }
}
