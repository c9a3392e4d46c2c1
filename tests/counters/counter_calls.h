// Calls of the counter functions as an application makes them: the variables of their
// arguments declared in the application's builder, the inputs set before each call, and the
// handlers of the block table called by name with the argument words.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/fblib_table.h"
#include "core/vm/q7_database.h"
#include "fblib/fb_args.h"
#include "tests/builder/q7_image_builder.h"

// PORT, POS, MODULE, CHANNEL of a call.
struct CounterAt {
  int32_t port, pos, module, channel;
};

inline std::string Describe(const CounterAt& c) {
  return "port " + std::to_string(c.port) + " pos " + std::to_string(c.pos) + " module " +
         std::to_string(c.module) + " channel " + std::to_string(c.channel);
}

class CounterCalls {
 public:
  // Declares the variables: the four inputs, the result and one VALUE of every numeric type.
  explicit CounterCalls(Q7ImageBuilder& b) {
    port_ = b.var_dint("CPORT", 0).index;
    pos_ = b.var_dint("CPOS", 0).index;
    module_ = b.var_dint("CMODULE", 0).index;
    channel_ = b.var_dint("CCHANNEL", 0).index;
    ok_ = b.var_bool("COK", false).index;
    value_[Q7T_SINT] = b.var_sint("CV_SINT", 0).index;
    value_[Q7T_USINT] = b.var_usint("CV_USINT", 0).index;
    value_[Q7T_INT] = b.var_int("CV_INT", 0).index;
    value_[Q7T_UINT] = b.var_uint("CV_UINT", 0).index;
    value_[Q7T_DINT] = b.var_dint("CV_DINT", 0).index;
    value_[Q7T_UDINT] = b.var_udint("CV_UDINT", 0).index;
    value_[Q7T_LINT] = b.var_lint("CV_LINT", 0).index;
    value_[Q7T_ULINT] = b.var_ulint("CV_ULINT", 0).index;
    value_[Q7T_REAL] = b.var_real("CV_REAL", 0).index;
  }
  void use(Q7Database* db) { db_ = db; }

  bool start(const CounterAt& c) { return plain("COUNTER_START", c); }
  bool stop(const CounterAt& c) { return plain("COUNTER_STOP", c); }
  bool state(const CounterAt& c) { return plain("COUNTER_STATE", c); }
  // COUNTER_GET into the VALUE of type `type`; `out` its bits, zero-extended.
  bool get(const CounterAt& c, uint64_t* out = nullptr, int type = Q7T_ULINT) {
    set(type, ~0ull);  // so that a call that writes nothing shows
    const bool ok = typed("COUNTER_GET", c, type);
    if (out) *out = value(type);
    return ok;
  }
  // The count as ULINT; ~0 when COUNTER_GET refuses.
  uint64_t count(const CounterAt& c) {
    uint64_t v = 0;
    return get(c, &v) ? v : ~0ull;
  }
  // COUNTER_RESET with `bits` in the VALUE of type `type` (its low bytes).
  bool reset(const CounterAt& c, uint64_t bits, int type = Q7T_ULINT) {
    set(type, bits);
    return typed("COUNTER_RESET", c, type);
  }
  // Every one of the five functions answers FALSE for the counter, and GET leaves VALUE alone.
  void expect_refused(const CounterAt& c) {
    SCOPED_TRACE(Describe(c));
    uint64_t v = 0;
    EXPECT_FALSE(get(c, &v));
    EXPECT_EQ(v, ~0ull) << "VALUE is not written";
    EXPECT_FALSE(reset(c, 5));
    EXPECT_FALSE(start(c));
    EXPECT_FALSE(state(c));
    EXPECT_FALSE(stop(c));
  }
  // The VALUE variable of a type: set from the low bytes of `bits`, read zero-extended.
  void set(int type, uint64_t bits) {
    uint32_t w = 0;
    uint8_t* p = fb::numeric(db_, type, value_.at(type), &w);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, &bits, w);
  }
  uint64_t value(int type) {
    uint32_t w = 0;
    uint64_t v = 0;
    if (const uint8_t* p = fb::numeric(db_, type, value_.at(type), &w)) std::memcpy(&v, p, w);
    return v;
  }

 private:
  static Q7FbHandler handler(const std::string& name) {
    for (int i = 0; i < fblib_count(); ++i)
      if (name == fblib_get_name(i)) return fblib_get_handler(i);
    ADD_FAILURE() << name << " is not in the table";
    return nullptr;
  }
  void inputs(const CounterAt& c) {
    fb::set_dint(db_, port_, c.port);
    fb::set_dint(db_, pos_, c.pos);
    fb::set_dint(db_, module_, c.module);
    fb::set_dint(db_, channel_, c.channel);
    fb::set_bool(db_, ok_, true);  // the function must clear it first
  }
  bool call(const std::string& name, std::vector<uint16_t> args) {
    Q7FbHandler h = handler(name);
    if (!h) return false;
    EXPECT_EQ(h(Q7FB_CHECK_ARGS, db_, nullptr, nullptr, args.data(), nullptr), 1u);
    h(Q7FB_RUN, db_, nullptr, nullptr, args.data(), nullptr);
    return fb::get_bool(db_, ok_);
  }
  bool plain(const std::string& name, const CounterAt& c) {
    inputs(c);
    return call(name, {port_, pos_, module_, channel_, ok_});
  }
  bool typed(const std::string& name, const CounterAt& c, int type) {
    inputs(c);
    return call(name, {uint16_t(type), port_, pos_, module_, channel_, value_.at(type), ok_});
  }

  Q7Database* db_ = nullptr;
  uint16_t port_ = 0, pos_ = 0, module_ = 0, channel_ = 0, ok_ = 0;
  std::map<int, uint16_t> value_;
};
