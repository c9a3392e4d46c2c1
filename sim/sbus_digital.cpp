// Simulated digital slot serial-bus modules: outputs, inputs, and both. "@AA" followed by the
// outputs as a fixed number of hexadecimal digits sets the outputs (answer ">"); "@AA" alone
// reads them: the inputs (">" and their digits), for a module with both the outputs' state
// and then the inputs, for an output module its outputs. Field inputs come from field_in.txt
// ("slotN.in = bits", "slotN.inK = 0|1"); the outputs show in field_out.txt.
#include "host/host_text.h"
#include "sim/sbus_module.h"

namespace {

struct Product {
  const char* name;
  uint8_t inputs, outputs;
  uint8_t in_digits;   // digits of each field of a read reply
  uint8_t out_digits;  // digits of the outputs in a write
};

constexpr Product kProducts[] = {
    {"94329", 0, 16, 4, 4},  {"94965", 0, 8, 2, 2},   {"94261", 0, 8, 2, 2},
    {"94524", 0, 8, 2, 2},   {"94325", 0, 8, 2, 2},   {"94634", 0, 8, 2, 2},
    {"94526", 0, 32, 8, 8},  {"94914", 0, 16, 4, 4},  {"94216", 16, 0, 4, 0},
    {"94143", 32, 0, 8, 0},  {"94345", 8, 8, 2, 2},   {"94592", 8, 8, 2, 2},
    {"94314", 16, 16, 4, 4}, {"94152", 4, 4, 2, 1},
};

uint32_t mask_of(uint8_t channels) { return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1; }

class DigitalModule : public SimBusModule {
 public:
  DigitalModule(const Product& p, int slot) : SimBusModule(p.name, slot, false, 0), p_(p) {}

 protected:
  bool command(char prefix, const std::string& body, std::string* reply) override {
    if (prefix != '@') return false;
    if (body.empty()) {
      std::string text = ">";
      if (p_.outputs) text += sim_sbus_hex_text(outputs_, p_.inputs ? p_.in_digits : p_.out_digits);
      if (p_.inputs) text += sim_sbus_hex_text(inputs_ & mask_of(p_.inputs), p_.in_digits);
      *reply = text;
      return true;
    }
    uint32_t bits;
    if (!p_.outputs || body.size() != p_.out_digits || !sim_sbus_hex(body, 0, body.size(), &bits))
      return false;
    outputs_ = bits & mask_of(p_.outputs);
    ++writes_;
    shown_changed();
    *reply = '>';
    return true;
  }

  void outputs_off() override { outputs_ = 0; }

  bool family_key(const std::string& key, const std::string& value, std::string* why) override {
    return p_.inputs && sim_bits_key(key, value, "in", 32, &inputs_, why, "an input") > 0;
  }

  void family_out(const std::string& prefix, std::string* text) override {
    if (!p_.outputs) return;
    char line[96];
    snprintf(line, sizeof line, "%sout = 0x%08X\n%swrites = %u\n", prefix.c_str(),
             unsigned(outputs_), prefix.c_str(), unsigned(writes_));
    *text += line;
  }

 private:
  const Product& p_;
  uint32_t inputs_ = 0, outputs_ = 0, writes_ = 0;
};

}  // namespace

std::unique_ptr<SimSlotModel> sim_make_sbus_digital(const std::string& product, int, int slot) {
  for (const Product& p : kProducts)
    if (host_text::lower(product) == host_text::lower(p.name))
      return std::make_unique<DigitalModule>(p, slot);
  return nullptr;
}
