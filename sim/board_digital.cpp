// Simulated digital boards. Written from the board's side: register 0 reads the board's id
// byte, registers 1..4 read its field inputs active low (an input that is on reads 0), and
// writes to registers 0..3 latch its field outputs; registers 5 and 6 take the input mask of
// the boards that have one. Field inputs come from a test or from field_in.txt
// ("slotN.in = bits", "slotN.inK = 0|1"); the outputs show in field_out.txt.
#include "host/pac_sdk.h"
#include "sim/backplane.h"

namespace {

struct Product {
  const char* name;
  uint8_t id;
  uint8_t inputs;   // input channels
  uint8_t outputs;  // output channels
};

constexpr Product kProducts[] = {
    {"6143", 44, 32, 0}, {"6231", 98, 16, 0}, {"6125", 23, 16, 0}, {"6216", 24, 16, 0},
    {"6314", 46, 16, 16}, {"6439", 18, 8, 0}, {"6541", 19, 8, 0},  {"6345", 21, 8, 8},
    {"6592", 22, 8, 8},  {"6152", 29, 8, 8},  {"6654", 30, 16, 16}, {"6526", 47, 0, 32},
    {"6251", 45, 0, 16}, {"6163", 28, 0, 16}, {"6329", 20, 0, 16}, {"6635", 16, 0, 8},
    {"6965", 25, 0, 8},  {"6325", 17, 0, 8},  {"6634", 31, 0, 8},
};

uint32_t mask_of(uint8_t channels) { return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1; }

class DigitalBoard : public SimSlotModel {
 public:
  DigitalBoard(const Product& p, int id) : product_(p), id_(id >= 0 ? uint8_t(id) : p.id) {}

  uint8_t read(uint32_t reg) override {
    if (reg == 0) return id_;
    if (reg >= 1 && reg <= 4) {
      uint32_t shown = inputs_ & mask_of(product_.inputs);
      return uint8_t(~(shown >> (8 * (reg - 1))));
    }
    return 0xFF;
  }

  void write(uint32_t reg, uint8_t value) override {
    if (reg == 5 || reg == 6) {
      mask_[reg - 5] = value;
      return;
    }
    if (reg > 3 || 8 * reg >= product_.outputs) return;
    uint32_t shift = 8 * reg;
    outputs_ = (outputs_ & ~(0xFFu << shift)) | uint32_t(value) << shift;
    ++writes_;
    sim_field_out_changed();
  }

  bool field_key(const std::string& key, const std::string& value, std::string* why) override {
    return sim_bits_key(key, value, "in", 32, &inputs_, why, "an input") > 0;
  }

  void field_out(const std::string& prefix, std::string* text) override {
    if (product_.outputs == 0) return;
    char line[96];
    snprintf(line, sizeof line, "%sout = 0x%08X\n%swrites = %u\n", prefix.c_str(),
             unsigned(outputs_), prefix.c_str(), unsigned(writes_));
    *text += line;
  }

  void set_inputs(uint32_t bits) { inputs_ = bits; }
  uint32_t outputs() const { return outputs_; }
  uint32_t writes() const { return writes_; }

 private:
  const Product& product_;
  uint8_t id_;
  uint32_t inputs_ = 0;   // bit i: field input i is on
  uint32_t outputs_ = 0;  // bit i: field output i is on
  uint8_t mask_[2] = {};
  uint32_t writes_ = 0;  // output register writes
};

DigitalBoard* digital_at(int slot) {
  return dynamic_cast<DigitalBoard*>(sim_backplane::at(slot));
}

}  // namespace

std::unique_ptr<SimSlotModel> sim_make_digital_board(const std::string& product, int id, int) {
  for (const Product& p : kProducts)
    if (product == p.name) return std::make_unique<DigitalBoard>(p, id);
  return nullptr;
}

void sim_board_set_inputs(int slot, uint32_t bits) {
  std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
  if (DigitalBoard* d = digital_at(slot)) d->set_inputs(bits);
}

uint32_t sim_board_outputs(int slot) {
  std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
  DigitalBoard* d = digital_at(slot);
  return d ? d->outputs() : 0;
}

uint32_t sim_board_output_writes(int slot) {
  std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
  DigitalBoard* d = digital_at(slot);
  return d ? d->writes() : 0;
}
