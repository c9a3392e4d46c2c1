// The simulated backplane's seams: models in slots, the field files' dispatch, the
// field-output writer, board-side state, devices played inside the driver on a serial port,
// and the slot serial-bus line that follows the slot selection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "host/ce_base.h"
#include "host/ce_serial.h"
#include "host/pac_sdk.h"
#include "sim/board_model.h"
#include "tests/host/host_test_root.h"
#include "tests/support/wait_until.h"

using namespace std::chrono_literals;

namespace {

// A board that shows what the backplane did to it.
class ProbeBoard : public SimSlotModel {
 public:
  struct Seen {
    int power_ons = 0, begins = 0;
    uint32_t last_step = 0;
    std::string keys;
  };
  explicit ProbeBoard(Seen* seen) : seen_(seen) {}
  void step(uint32_t now) override { seen_->last_step = now; }
  void power_on() override { ++seen_->power_ons; }
  uint8_t read(uint32_t reg) override { return reg == 0 ? 0x5D : uint8_t(value_ + reg); }
  void write(uint32_t, uint8_t value) override {
    value_ = value;
    sim_field_out_changed();
  }
  void field_begin() override { ++seen_->begins; }
  bool field_key(const std::string& key, const std::string& value, std::string* why) override {
    if (key != "level") return false;
    if (value == "bad") return *why = "level takes a number", false;
    seen_->keys += key + "=" + value + ";";
    return true;
  }
  void field_out(const std::string& prefix, std::string* text) override {
    *text += prefix + "value = " + std::to_string(value_) + "\n";
  }

 private:
  Seen* seen_;
  uint8_t value_ = 0;
};

// A device that answers every byte with its successor, `delay` ticks later.
class EchoDevice : public HostSerialDevice {
 public:
  void write(const uint8_t* data, uint32_t n, uint32_t now) override {
    std::lock_guard<std::mutex> g(lock_);
    for (uint32_t i = 0; i < n; ++i) pending_.push_back({uint8_t(data[i] + 1), now + delay});
  }
  uint32_t read(uint8_t* buffer, uint32_t n, uint32_t now) override {
    std::lock_guard<std::mutex> g(lock_);
    uint32_t got = 0;
    while (got < n && !pending_.empty() && int32_t(now - pending_.front().second) >= 0) {
      buffer[got++] = pending_.front().first;
      pending_.erase(pending_.begin());
    }
    return got;
  }
  uint32_t waiting(uint32_t now) override {
    std::lock_guard<std::mutex> g(lock_);
    uint32_t n = 0;
    for (auto& p : pending_) n += int32_t(now - p.second) >= 0;
    return n;
  }
  bool field_key(const std::string& key, const std::string& value, std::string*) override {
    if (key != "delay") return false;
    delay = uint32_t(std::stoul(value));
    return true;
  }
  void field_out(const std::string& prefix, std::string* text) override {
    *text += prefix + "delay = " + std::to_string(delay) + "\n";
  }
  uint32_t delay = 5;

 private:
  std::mutex lock_;
  std::vector<std::pair<uint8_t, uint32_t>> pending_;
};

// A slot serial-bus module: every command line ("...\r") is answered with "!" and the slot
// digit after `delay` ticks.
class BusModule : public SimSlotModel {
 public:
  BusModule(int slot, uint32_t delay) : slot_(slot), delay_(delay) {}
  bool is_bus_module() const override { return true; }
  void bus_byte(uint8_t byte, uint32_t now, SimBusReply* reply) override {
    heard += char(byte);
    if (byte != '\r') return;
    std::string answer = "!" + std::to_string(slot_) + "ABCDEFGH\r";
    reply->send(answer.data(), answer.size(), now + delay_);
  }
  std::string heard;

 private:
  int slot_;
  uint32_t delay_;
};

// A device attached to a port for the length of a test, whatever way it ends.
struct Attached {
  Attached(int port, HostSerialDevice* d) : port(port) { ce_serial_attach_device(port, d); }
  ~Attached() {
    ce_serial_map_port(port, nullptr);
    ce_serial_attach_device(port, nullptr);
  }
  int port;
};

class Backplane : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    host_pac_load();
    host_set_tick(tick_);
    host_hold_tick(true);
  }
  void TearDown() override {
    host_hold_tick(false);
    host_pac_load_text("");
    TempRoot::TearDown();
  }
  // `same_time`: the new file takes the time of the one it replaces, as a write within one
  // tick of the file clock does.
  void Field(const std::string& text, bool same_time = false) {
    std::string path = (root_ / Trelvane("field_in.txt")).string();
    { std::ofstream(path + ".new") << text; }
    if (same_time)
      std::filesystem::last_write_time(path + ".new", std::filesystem::last_write_time(path));
    std::filesystem::rename(path + ".new", path);
    host_set_tick(tick_ += 100);  // past the file's re-read interval
    _pac_inp(PAC_STATUS_PORT + 2);  // any SDK access looks at the file
  }
  uint32_t tick_ = 500000;
};

TEST_F(Backplane, TheFieldFileGoesToTheSlotsModelAndTheSlotsFaultsToTheBackplane) {
  ProbeBoard::Seen seen;
  ASSERT_EQ(sim_slot_attach(2, std::make_unique<ProbeBoard>(&seen)), 0);
  EXPECT_EQ(seen.power_ons, 1);
  EXPECT_EQ(seen.last_step, tick_);
  int32_t base = _pac_get_slot_offset(2);
  host_set_tick(tick_ += 7);
  EXPECT_EQ(_pac_inp(base), 0x5D);
  EXPECT_EQ(seen.last_step, tick_);  // the model sees the tick before every access

  testing::internal::CaptureStderr();
  Field("slot2.level = 17\nslot2.level = bad\nslot2.colour = red\nslot5.level = 1\n");
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.keys, "level=17;");
  EXPECT_EQ(seen.begins, 1);
  EXPECT_NE(errors.find("line 2: level takes a number"), std::string::npos) << errors;
  EXPECT_NE(errors.find("line 3: cannot use \"slot2.colour = red\""), std::string::npos) << errors;
  EXPECT_NE(errors.find("line 4:"), std::string::npos) << errors;  // an empty slot takes nothing

  // The slot's own faults stay the backplane's: pulled reads as empty, and the board put
  // back is powered on again.
  Field("slot2.fault = pulled\n");
  EXPECT_EQ(seen.begins, 2);
  EXPECT_EQ(_pac_inp(base), 0xFF);
  Field("slot2.fault = ready-stuck\n");
  EXPECT_EQ(seen.power_ons, 2);
  EXPECT_EQ(_pac_inp(base), 0x5C);
  Field("");
  EXPECT_EQ(_pac_inp(base), 0x5D);

  // A file of the same size and time as the one before is read all the same.
  Field("slot2.level = 18\n");
  Field("slot2.level = 19\n", true);
  EXPECT_EQ(seen.keys, "level=17;level=18;level=19;");
}

// The field file is read only when it changed: polls of an unchanged file read nothing (each
// read begins a field update at the models), one rewritten in place with a new time is read.
TEST_F(Backplane, AnUnchangedFieldFileIsNotReadAgain) {
  ProbeBoard::Seen seen;
  ASSERT_EQ(sim_slot_attach(2, std::make_unique<ProbeBoard>(&seen)), 0);
  Field("slot2.level = 1\n");
  ASSERT_EQ(seen.begins, 1);
  for (int poll = 0; poll < 5; ++poll) {
    host_set_tick(tick_ += 100);
    _pac_inp(PAC_STATUS_PORT + 2);
  }
  EXPECT_EQ(seen.begins, 1);
  const std::filesystem::path path = root_ / Trelvane("field_in.txt");
  const auto before = std::filesystem::last_write_time(path);
  { std::ofstream(path, std::ios::trunc) << "slot2.level = 2\n"; }  // the same inode and size
  std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
  host_set_tick(tick_ += 100);
  _pac_inp(PAC_STATUS_PORT + 2);
  EXPECT_EQ(seen.begins, 2);
  EXPECT_EQ(seen.keys, "level=1;level=2;");
}

TEST_F(Backplane, FieldOutputsAreWrittenOffTheWritePathAtABoundedRate) {
  ProbeBoard::Seen seen;
  ASSERT_EQ(sim_slot_attach(1, std::make_unique<ProbeBoard>(&seen)), 0);
  EchoDevice device;
  Attached attached(9, &device);
  std::string path = (root_ / Trelvane("field_out.txt")).string();
  int32_t base = _pac_get_slot_offset(1);
  // Hundreds of register writes in a row, as a serial EEPROM protocol makes them: the file
  // follows afterwards with the last state.
  for (int i = 0; i < 600; ++i) _pac_outp(base + 2, uint8_t(i));
  std::string text;
  EXPECT_TRUE(testwait::until(
      [&] {
        text = Read(Trelvane("field_out.txt"));
        return text.find("slot1.value = 87\n") != std::string::npos;
      },
      10s, 10ms))
      << text;
  EXPECT_NE(text.find("com9.delay = 5\n"), std::string::npos) << text;
  // Once nothing changes, the file is not written again. A write that was still due when the
  // writes ended may come a period late on a loaded machine: the file first goes quiet.
  const auto period = std::chrono::milliseconds(SIM_FIELD_OUT_PERIOD_MS);
  auto mtime = std::filesystem::last_write_time(path);
  EXPECT_TRUE(testwait::until(
      [&] {
        auto before = std::filesystem::last_write_time(path);
        std::this_thread::sleep_for(2 * period);
        mtime = std::filesystem::last_write_time(path);
        return mtime == before;
      },
      10s, 1ms));
  std::this_thread::sleep_for(3 * period);
  EXPECT_EQ(std::filesystem::last_write_time(path), mtime);
}

TEST_F(Backplane, BoardStateFilesSurviveAndStayBelowRoot) {
  std::string bytes("\x01\x02\x00\xFF", 4), back;
  EXPECT_FALSE(sim_board_state_read(3, "eeprom", &back));
  ASSERT_TRUE(sim_board_state_write(3, "eeprom", bytes));
  ASSERT_EQ(sim_board_state_flush(), 0);
  EXPECT_TRUE(std::filesystem::exists(root_ / Trelvane("slot3.eeprom")));
  ASSERT_TRUE(sim_board_state_read(3, "eeprom", &back));
  EXPECT_EQ(back, bytes);
}

// A board's EEPROM write (made under the SDK's lock, in the cycle) never waits on the disk:
// with the disk not answering it returns, a read gives the new bytes, and the file takes
// them once the disk answers.
TEST_F(Backplane, BoardStateWritesDoNotWaitForTheDisk) {
  const std::string older(128, '\x11'), newer(128, '\x22');
  ASSERT_TRUE(sim_board_state_write(4, "eeprom", older));
  ASSERT_EQ(sim_board_state_flush(), 0);
  host_pac_memory_hold_disk(true);
  ASSERT_TRUE(sim_board_state_write(4, "eeprom", newer));
  std::string back;
  ASSERT_TRUE(sim_board_state_read(4, "eeprom", &back));
  EXPECT_EQ(back, newer);
  EXPECT_EQ(Read(Trelvane("slot4.eeprom")), older);
  host_pac_memory_hold_disk(false);
  ASSERT_EQ(sim_board_state_flush(), 0);
  EXPECT_EQ(Read(Trelvane("slot4.eeprom")), newer);
}

TEST_F(Backplane, ADevicePlayedInsideTheDriverServesAPortWithoutADevicePath) {
  EchoDevice device;
  Attached attached(7, &device);
  int32_t h = ce_serial_open("COM7:");
  ASSERT_NE(h, CE_SERIAL_INVALID);
  EXPECT_EQ(ce_serial_open("COM7:"), CE_SERIAL_INVALID);  // one user at a time
  CeSerialLine line{9600, 0, 8, 0, 0};
  EXPECT_EQ(ce_serial_set_line(h, &line), 1);
  CeSerialLine odd{9600, 0, 8, 1, 0};  // one and a half stop bits with 8 data bits
  EXPECT_EQ(ce_serial_set_line(h, &odd), 0);
  ASSERT_EQ(ce_serial_write(h, "AB", 2), 2);
  // The reply is timed in host ticks: not there before its time, whole after it.
  char buffer[8] = {};
  host_set_tick(tick_ + 4);
  EXPECT_EQ(ce_serial_waiting(h), 0);
  EXPECT_EQ(ce_serial_read(h, buffer, sizeof buffer), 0);
  host_set_tick(tick_ + 5);
  EXPECT_EQ(ce_serial_waiting(h), 2);
  ASSERT_EQ(ce_serial_read(h, buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "BC");
  // comN keys of the field file reach the device on port N.
  Field("com7.delay = 50\n");
  EXPECT_EQ(device.delay, 50u);
  EXPECT_EQ(ce_serial_close(h), 1);
  EXPECT_NE(h = ce_serial_open("COM7:"), CE_SERIAL_INVALID);  // free again after the close
  ce_serial_close(h);

  // A device path for the port stands over the device (a peer in another process).
  std::string tty = (root_ / "not-a-tty").string();
  { std::ofstream(tty) << ""; }
  ASSERT_EQ(ce_serial_map_port(7, tty.c_str()), 0);
  h = ce_serial_open("COM7:");
  ASSERT_NE(h, CE_SERIAL_INVALID);
  EXPECT_EQ(ce_serial_write(h, "A", 1), 1);
  EXPECT_EQ(device.waiting(tick_ + 1000), 0u);
  ce_serial_close(h);
}

TEST_F(Backplane, TheSlotBusReachesTheSelectedModuleAloneAtTheLinesPace) {
  auto* one = new BusModule(1, 3);
  auto* two = new BusModule(2, 0);
  ASSERT_EQ(sim_slot_attach(1, std::unique_ptr<SimSlotModel>(one)), 0);
  ASSERT_EQ(sim_slot_attach(2, std::unique_ptr<SimSlotModel>(two)), 0);
  EXPECT_EQ(_pac_inp(_pac_get_slot_offset(1)), 0xFF);  // a bus module has no registers
  int32_t h = ce_serial_open("COM0:");
  ASSERT_NE(h, CE_SERIAL_INVALID);
  CeSerialLine line{115200, 0, 8, 0, 0};
  ASSERT_EQ(ce_serial_set_line(h, &line), 1);
  char buffer[64];

  pac_ChangeSlot(1);
  ASSERT_EQ(ce_serial_write(h, "$00M\r", 5), 5);
  EXPECT_EQ(one->heard, "$00M\r");
  EXPECT_EQ(two->heard, "");
  // 11 bytes at 115200 baud take 0.95 ms after the module's 3 ms.
  host_set_tick(tick_ + 3);
  EXPECT_EQ(ce_serial_waiting(h), 0);
  host_set_tick(tick_ + 4);
  ASSERT_EQ(ce_serial_read(h, buffer, sizeof buffer), 11);
  EXPECT_EQ(std::string(buffer, 11), "!1ABCDEFGH\r");

  // A late reply never reaches the driver once another slot is selected.
  ASSERT_EQ(ce_serial_write(h, "$00M\r", 5), 5);
  pac_ChangeSlot(2);
  ASSERT_EQ(ce_serial_write(h, "$00M\r", 5), 5);
  host_set_tick(tick_ + 100);
  int n = ce_serial_read(h, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, size_t(n)), "!2ABCDEFGH\r");

  // At another line setting the module hears only noise: nothing is understood.
  CeSerialLine slow{9600, 0, 8, 0, 0};
  ASSERT_EQ(ce_serial_set_line(h, &slow), 1);
  two->heard.clear();
  ASSERT_EQ(ce_serial_write(h, "$00M\r", 5), 5);
  EXPECT_EQ(two->heard, "");
  ce_serial_close(h);
}

}  // namespace
