// The SDK's side of the table of the hardware behind it (host/pac_hardware.h), in a program
// that links the host layer alone: with no hardware installed the slots are empty and the
// slot bus is silent; with a table, the SDK hands it what the driver does to the slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ce_base.h"
#include "host/ce_serial.h"
#include "host/pac_hardware.h"
#include "host/pac_sdk.h"
#include "tests/host/host_test_root.h"

namespace {

// What the SDK called, one line per call.
std::vector<std::string> g_calls;

void RecordConfigure(const std::string* models, const int* ids, uint32_t) {
  std::string line = "configure";
  for (int k = 0; k < PAC_MAX_SLOTS; ++k) line += " " + models[k] + "/" + std::to_string(ids[k]);
  g_calls.push_back(line);
}
uint8_t RecordRead(int slot, uint32_t reg, uint32_t) {
  g_calls.push_back("read " + std::to_string(slot) + " " + std::to_string(reg));
  return uint8_t(0x40 + reg);
}
void RecordWrite(int slot, uint32_t reg, uint8_t value, uint32_t) {
  g_calls.push_back("write " + std::to_string(slot) + " " + std::to_string(reg) + " " +
                    std::to_string(value));
}
void RecordSelect(int slot, uint32_t) { g_calls.push_back("select " + std::to_string(slot)); }
void RecordPoll(uint32_t) { g_calls.push_back("poll"); }
void RecordForget() { g_calls.push_back("forget"); }
int RecordFlush() {
  g_calls.push_back("flush");
  return 0;
}
constexpr HostPacHardware kRecorder = {RecordConfigure, RecordRead,   RecordWrite, RecordSelect,
                                       RecordPoll,      RecordForget, RecordFlush};

class HostHardware : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    Write(Trelvane("controller.txt"), "slots = 3\nslot 1 = plain 0x42\nslot2 = 6231\n");
    Write(Trelvane("field_in.txt"), "slot1.fault = id 7\n");
  }
  void TearDown() override {
    host_pac_set_hardware(nullptr);
    host_pac_load_text("");
    TempRoot::TearDown();
  }
};

TEST_F(HostHardware, WithoutHardwareTheSlotsAreEmptyAndTheSlotBusSilent) {
  host_pac_set_hardware(nullptr);
  host_pac_load();
  EXPECT_EQ(pac_GetSlotCount(), 3);  // the settings stay the SDK's own
  const int32_t base = _pac_get_slot_offset(1);
  _pac_outp(base + 2 * 3, 0x5A);
  EXPECT_EQ(_pac_inp(base), 0xFF);
  EXPECT_EQ(_pac_inp(base + 2 * 3), 0xFF);
  pac_ChangeSlot(1);
  EXPECT_EQ(host_pac_selected_slot(), 1);
  EXPECT_EQ(ce_serial_open("COM0:"), CE_SERIAL_INVALID);  // no device serves the slot bus
}

TEST_F(HostHardware, TheSdkHandsTheTableTheSlotsAsTheDriverUsesThem) {
  host_pac_set_hardware(&kRecorder);
  g_calls.clear();
  host_pac_load();
  EXPECT_EQ(g_calls, (std::vector<std::string>{
                         "forget", "configure /-1 plain/66 6231/-1 /-1 /-1 /-1 /-1 /-1"}));

  // Every port access looks at the field file first; only a register of a slot the
  // controller has reaches the hardware.
  struct Case {
    int32_t address;
    int expected;
    std::vector<std::string> calls;
  } cases[] = {
      {_pac_get_slot_offset(1) + 2 * 5, 0x45, {"poll", "read 1 5"}},
      {_pac_get_slot_offset(1) + 1, 0xFF, {"poll"}},  // an odd address holds no register
      {_pac_get_slot_offset(3), 0xFF, {"poll"}},      // past the slot count
      {PAC_STATUS_PORT, 0, {}},                       // the SDK's own port
  };
  for (const Case& c : cases) {
    g_calls.clear();
    EXPECT_EQ(_pac_inp(c.address), c.expected) << c.address;
    EXPECT_EQ(g_calls, c.calls) << c.address;
  }
  g_calls.clear();
  _pac_outp(_pac_get_slot_offset(2) + 2 * 7, 0x11);
  _pac_outp(_pac_get_slot_offset(3), 0x11);  // past the slot count: dropped
  pac_ChangeSlot(10);                        // slots count modulo 8
  EXPECT_EQ(g_calls, (std::vector<std::string>{"write 2 7 17", "select 2"}));
  // A flush makes the hardware's own files durable too.
  g_calls.clear();
  EXPECT_EQ(host_pac_flush(), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"flush"}));
}

}  // namespace
