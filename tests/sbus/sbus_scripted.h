// A slot serial-bus module that answers what a test scripts, for replies no simulated module
// gives: each command line (without its CR) has its reply, sent 1 ms after the CR (or as
// late as the test sets); a line
// without one gets the reply set for "" (none: no reply). The bus reaches it on the serial line's
// transmit thread, under the SDK's lock, so a test changes or reads it through set() and
// heard().
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/backplane.h"
#include "sim/board_model.h"

class SbusScripted : public SimSlotModel {
 public:
  // Answers its name with `name` and the configuration read with "!00" + `config`.
  SbusScripted(const std::string& name, const std::string& config) {
    answers_["$00M"] = "!00" + name + "\r";
    answers_["~001"] = "!00\r";
    answers_["$002"] = "!00" + config + "\r";
  }
  bool is_bus_module() const override { return true; }
  void bus_byte(uint8_t byte, uint32_t now, SimBusReply* reply) override {
    if (byte != '\r') {
      line_ += char(byte);
      return;
    }
    heard_.push_back(line_);
    auto it = answers_.find(line_);
    std::string answer = it != answers_.end() ? it->second : fallback_;
    auto late = delays_.find(line_);
    const uint32_t after = late != delays_.end() ? late->second : 1;
    line_.clear();
    if (answer.empty()) return;
    reply->send(answer.data(), answer.size(), now + after);
  }

  // The reply to a command line, CR added unless `cr` is false, sent `after_ms` after the
  // line's CR; `line` "" sets the reply to any other line.
  void set(const std::string& line, const std::string& answer, bool cr = true,
           uint32_t after_ms = 1) {
    std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
    (line.empty() ? fallback_ : answers_[line]) = answer + (cr ? "\r" : "");
    if (!line.empty()) delays_[line] = after_ms;
  }
  // The command lines heard so far.
  std::vector<std::string> heard() {
    std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
    return heard_;
  }

 private:
  std::map<std::string, std::string> answers_;
  std::map<std::string, uint32_t> delays_;
  std::string fallback_, line_;
  std::vector<std::string> heard_;
};

// Puts a scripted module in the slot; the model stays owned by the backplane.
inline SbusScripted* SbusAttachScripted(int slot, const std::string& name, const std::string& config) {
  auto m = std::make_unique<SbusScripted>(name, config);
  SbusScripted* p = m.get();
  sim_slot_attach(slot, std::move(m));
  return p;
}
