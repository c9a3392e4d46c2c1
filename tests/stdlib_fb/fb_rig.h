// A built-in block in a database of its own: its parameters are variables (or arrays, or a
// literal word) of a small application, and a call goes through the registry with argument
// words laid out as the calling instruction lays them out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/vm_exec/exec_fixture.h"

// One parameter: a scalar of a type, an array of `count` elements, or a literal word.
struct FbParam {
  uint8_t type;         // Q7BType; 0 for a literal word
  uint16_t count = 0;   // 0 scalar, else array elements
  uint16_t literal = 0;
  uint8_t capacity = 0; // STRING capacity (default 80)
};
inline FbParam Scalar(uint8_t type) { return {type}; }
inline FbParam ArrayOf(uint8_t type, uint16_t count) { return {type, count}; }
inline FbParam Literal(uint16_t word) { return {0, 0, word}; }
inline FbParam Str(uint8_t capacity) { return {Q7BT_STRING, 0, 0, capacity}; }
// Scalars of these types, in order.
inline std::vector<FbParam> Scalars(const std::vector<uint8_t>& types) {
  std::vector<FbParam> p;
  for (uint8_t t : types) p.push_back(Scalar(t));
  return p;
}

// Declares each parameter's variables (a literal declares none) in the builder and appends
// its argument words as the calling instruction lays them out; the first variable of each.
// Their names begin with `prefix` (another prefix for each block of one application).
inline std::vector<Q7Var> FbDeclareParams(Q7ImageBuilder& b, const std::vector<FbParam>& params,
                                          std::vector<uint16_t>* words,
                                          const std::string& prefix = "P") {
  std::vector<Q7Var> vars;
  int n = 0;
  for (const FbParam& p : params) {
    std::string name = prefix + std::to_string(n++);
    if (p.type == 0) {
      vars.push_back({});
      words->push_back(p.literal);
      continue;
    }
    uint16_t count = p.count ? p.count : 1;
    Q7Var first{};
    for (uint16_t i = 0; i < count; ++i) {
      std::string el = count > 1 || p.count ? name + "_" + std::to_string(i) : name;
      Q7Var v = p.type == Q7BT_STRING ? b.var_string(el, p.capacity ? p.capacity : 80)
                                      : b.var(el, p.type);
      if (i == 0) first = v;
    }
    vars.push_back(first);
    words->push_back(first.index);
    if (p.count) words->push_back(p.count);
  }
  return vars;
}

class FbRig {
 public:
  // `extra` may add to the application (sections, profiles) before it is built.
  FbRig(const std::string& block, std::vector<FbParam> params,
        std::function<void(Q7ImageBuilder&)> extra = nullptr);

  Q7Database* db() { return app_->db(); }
  Q7AppStatus* st() { return app_->st(); }
  ExecApp& app() { return *app_; }
  uint16_t instance() const { return inst_; }

  // Scalar parameter k (REAL/LREAL as numbers, BOOL 0/1, TIME unsigned).
  void set(size_t k, double v);
  double get(size_t k);
  // Element i of array parameter k.
  void set_at(size_t k, uint32_t i, double v);
  double get_at(size_t k, uint32_t i);
  void set_str(size_t k, const std::string& text);
  std::string get_str(size_t k);
  // Forces (locks) parameter k as the workstation does.
  void lock(size_t k);
  // Variable index of parameter k (first element for an array).
  uint16_t var(size_t k) const { return vars_[k].index; }

  // One call with command 0 at cycle tick `tick` (0 keeps the tick as it is).
  void run(uint32_t tick = 0);
  // Another command (6, 7, 8) to the instance.
  void command(int cmd);
  // The instance's data bytes.
  uint8_t* data();

  std::vector<uint16_t> words;  // the argument words of a call

 private:
  void* ptr(size_t k, uint32_t i, int* type);
  std::vector<FbParam> params_;
  std::vector<Q7Var> vars_;
  uint16_t inst_ = 0;
  std::unique_ptr<ExecApp> app_;
};

// One step of a script: the cycle tick (0 keeps it), the inputs (parameters 0..n-1) and the
// outputs expected behind them.
struct FbStep {
  uint32_t tick;
  std::vector<double> in;
  std::vector<double> out;
};
// Runs the steps; a failure names the step.
void RunScript(FbRig& rig, const std::vector<FbStep>& steps);
