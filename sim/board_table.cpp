// The board table of the simulated backplane: which model a "slotN = name" line of
// controller.txt puts in the slot. A family of boards or modules adds one line here and one
// file of its own (sim/board_<family>.cpp) with its factory.
#include <cstring>
#include <vector>

#include "host/ce_base.h"
#include "host/host_text.h"
#include "host/pac_sdk.h"
#include "sim/backplane.h"

// The families' factories, each in its own file.
using Made = std::unique_ptr<SimSlotModel>;
// Each factory keeps the exact signature of SimSlotFactory, so that its address can stand in
// kFamilies, and returns null for a product it does not know.
Made sim_make_digital_board(const std::string& product, int id, int slot);
Made sim_make_counter_board(const std::string& product, int id, int slot);
Made sim_make_analog_board(const std::string& product, int id, int slot);
Made sim_make_pwm_board(const std::string& product, int id, int slot);
Made sim_make_sbus_digital(const std::string& product, int id, int slot);
Made sim_make_sbus_analog(const std::string& product, int id, int slot);
Made sim_make_sbus_counter(const std::string& product, int id, int slot);
Made sim_make_sbus_mixed(const std::string& product, int id, int slot);
Made sim_make_sbus_hart(const std::string& product, int id, int slot);

namespace {

struct Family {
  const char* name;
  SimSlotFactory make;
};

// make_model tries the rows from the top and takes the first model that is not null, so a product
// name listed by two families goes to the upper one.
constexpr Family kFamilies[] = {
    {"digital boards", sim_make_digital_board},
    {"counter boards", sim_make_counter_board},
    {"analog boards", sim_make_analog_board},
    {"PWM boards", sim_make_pwm_board},
    {"slot serial-bus digital modules", sim_make_sbus_digital},
    {"slot serial-bus analog modules", sim_make_sbus_analog},
    {"slot serial-bus counter modules", sim_make_sbus_counter},
    {"slot serial-bus bridge and multi-function modules", sim_make_sbus_mixed},
    {"the slot serial-bus HART module", sim_make_sbus_hart},
};

// A register file whose register 0 reads the id given in the settings.
class PlainBoard : public SimSlotModel {
 public:
  // A negative id means none was given, and register 0 then reads 0.
  explicit PlainBoard(int id) { regs_[0] = uint8_t(id < 0 ? 0 : id); }
  // The mask keeps the index inside the array, so register numbers repeat every 256: 0x100 reads
  // the id again.
  uint8_t read(uint32_t reg) override { return regs_[reg & 0xFF]; }
  void write(uint32_t reg, uint8_t value) override {
    if ((reg & 0xFF) != 0) regs_[reg & 0xFF] = value;
  }

 private:
  uint8_t regs_[256] = {};
};

// A model given as a register read and write (sim_board_attach, sim_board_register).
class RegisterModel : public SimSlotModel {
 public:
  // The struct is copied, but its name and context stay the caller's pointers.
  explicit RegisterModel(const SimBoardModel& m) : m_(m) {}
  uint8_t read(uint32_t reg) override { return m_.read ? m_.read(m_.context, reg) : 0xFF; }
  void write(uint32_t reg, uint8_t value) override {
    if (m_.write) m_.write(m_.context, reg, value);
  }

 private:
  SimBoardModel m_;
};

// The vector is made at the first call and never freed, so it can be used during static
// initialization and until the process ends. It has no lock of its own; sim_board_register changes
// it under host_pac_mutex.
std::vector<SimBoardModel>& known() {
  static std::vector<SimBoardModel>* k = new std::vector<SimBoardModel>;
  return *k;
}

}  // namespace

namespace sim_backplane {

// Registered names come first and ignore case, so one can stand in for a family's product; of two
// equal names the earlier registration wins. The id reaches the families and PlainBoard, not a
// registered model. The result is never null, since an unknown name gets a PlainBoard.
std::unique_ptr<SimSlotModel> make_model(const std::string& name, int id, int slot) {
  for (const SimBoardModel& m : known())
    if (m.name && host_text::lower(m.name) == host_text::lower(name))
      return std::make_unique<RegisterModel>(m);
  for (const Family& f : kFamilies)
    if (std::unique_ptr<SimSlotModel> model = f.make(name, id, slot)) return model;
  return std::make_unique<PlainBoard>(id);
}

}  // namespace sim_backplane

int sim_board_attach(int slot, const SimBoardModel* model) {
  if (slot < 0 || slot >= PAC_MAX_SLOTS) return -1;
  std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
  // Loading comes before the attach: configure in sim/hardware.cpp attaches all slots, the empty
  // ones too, so a load after this point would replace the model.
  host_pac_ensure_loaded();
  sim_backplane::attach(slot, model ? std::make_unique<RegisterModel>(*model) : nullptr,
                        GetTickCount());
  return 0;
}

// Slots already filled do not change; the name counts from the next make_model call on.
int sim_board_register(const SimBoardModel* model) {
  if (!model || !model->name) return -1;
  std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
  if (known().size() >= 32) return -1;
  known().push_back(*model);
  return 0;
}

// Takes ownership in any case: with a slot out of range the model is destroyed and -1 returned.
int sim_slot_attach(int slot, std::unique_ptr<SimSlotModel> model) {
  if (slot < 0 || slot >= PAC_MAX_SLOTS) return -1;
  std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
  host_pac_ensure_loaded();
  sim_backplane::attach(slot, std::move(model), GetTickCount());
  return 0;
}

void sim_board_set_fault(int slot, bool pulled, int id, bool ready_stuck) {
  if (slot < 0 || slot >= PAC_MAX_SLOTS) return;
  std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
  sim_backplane::set_fault(slot, sim_backplane::Fault{pulled, id, ready_stuck}, GetTickCount());
}

// Key and value reach the model in lower case. The reason can be empty on failure, as when a model
// does not know the key.
bool sim_slot_field(int slot, const std::string& key, const std::string& value,
                    std::string* why) {
  std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
  host_pac_ensure_loaded();
  std::string reason;
  SimSlotModel* m = sim_backplane::live(slot, GetTickCount());
  bool ok = m && m->field_key(host_text::lower(key), host_text::lower(value), &reason);
  if (why) *why = m ? reason : "no board in the slot";
  return ok;
}

// With an empty prefix the model prints bare keys, so for "out" the line "out = 0x0000000F" gives
// "0x0000000F". The whole key must match, case included.
std::string sim_slot_field_out(int slot, const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
  host_pac_ensure_loaded();
  SimSlotModel* m = sim_backplane::live(slot, GetTickCount());
  if (!m) return "";
  std::string text;
  m->field_out("", &text);
  for (const std::string& line : host_text::lines(text.c_str())) {
    size_t eq = line.find(" = ");
    if (eq != std::string::npos && line.compare(0, eq, key) == 0) return line.substr(eq + 3);
  }
  return "";
}

int sim_bits_key(const std::string& key, const std::string& value, const char* stem,
                 int channels, uint32_t* bits, std::string* why, const char* one) {
  const std::string s = stem;
  uint64_t v = 0, channel = 0;
  if (key == s) {
    // The shift is done in 64 bits: 8 channels give 0xFF.
    const uint64_t most = channels >= 32 ? 0xFFFFFFFFu : (uint64_t(1) << channels) - 1;
    if (!host_text::parse_uint(value, most, &v)) return *why = s + " takes bits", -1;
    *bits = uint32_t(v);
    return 1;
  }
  // The test for channels below 1 keeps channels - 1 from wrapping to a huge limit. A channel
  // number past the last gives 0, not -1, so the caller may try the key otherwise.
  if (key.compare(0, s.size(), s) != 0 || channels < 1 ||
      !host_text::parse_uint(key.substr(s.size()), uint64_t(channels - 1), &channel))
    return 0;
  if (value != "0" && value != "1")
    return *why = (one ? std::string(one) : "a channel of " + s) + " is 0 or 1", -1;
  *bits = value == "1" ? *bits | (1u << channel) : *bits & ~(1u << channel);
  return 1;
}
