// The SMS blocks of an application, called cycle by cycle as the program would, with the
// simulated modem on the port GSM_OPEN opens: one GSM_OPEN, two GSM_SEND_SMS and one
// GSM_READ_SMS, their variables and instance data.
//
// The host tick is held: each cycle moves it on by kCycleMs, but only once the line is quiet
// (the modem has carried out the test's control lines, heard and answered everything, and its
// answer is at the driver's side), so the driver's time-outs and silences pass without real
// waiting and no reply is ever late in the driver's time, however loaded the machine. A
// real-time rig (real_time_) runs the clock and opens the pseudo-terminal directly.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/ce_serial.h"
#include "tests/fblib/fb_fixture.h"
#include "tests/gsm/modem_peer.h"

// The driver's end of the modem's line, played inside the driver on the port: what the
// driver sends goes to the line at once, and what the modem said is kept until the driver
// reads it, each byte counted, so the rig knows when nothing is on its way in either
// direction.
class ModemLineRelay : public HostSerialDevice {
 public:
  bool connect(const std::string& path);
  ~ModemLineRelay() override;
  void write(const uint8_t* data, uint32_t n, uint32_t now) override;
  uint32_t read(uint8_t* buffer, uint32_t n, uint32_t now) override;
  uint32_t waiting(uint32_t now) override;
  void purge(bool rx, bool tx) override;
  // Bytes written to the line and bytes taken from it, so far.
  uint64_t written();
  uint64_t arrived();

 private:
  void drain_locked();
  std::mutex lock_;
  int fd_ = -1;
  std::string kept_;
  uint64_t written_ = 0, arrived_ = 0;
};

class GsmRig : public FbTest {
 protected:
  static constexpr int kPort = 5;
  // The host tick each cycle moves on, once the line is quiet.
  static constexpr uint32_t kCycleMs = 10;

  void SetUp() override;
  void TearDown() override;

  // One cycle: GSM_OPEN, both senders, the reader; a NEW pulse is noted in received_.
  void Cycle();
  // Cycles until `done` holds (true) or `timeout` passed: of the held tick, or of real time
  // in a real-time rig.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Cycles until the modem has told `n` events that begin with `prefix`.
  bool RunUntilEvent(const std::string& prefix, size_t n = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // EN on and cycles until READY.
  bool Open(const std::string& pin = "");
  // EN off and cycles until the driver has closed.
  bool Close();
  // A rising edge of sender k's SEND (k 0 or 1) with these inputs, in the next cycle.
  void Send(int k, const std::string& number, const std::string& text, int32_t codepage = 0);
  // Sends and cycles until sender k's STATUS leaves 1 and 3; returns it.
  int16_t SendAndWait(int k, const std::string& number, const std::string& text,
                      int32_t codepage = 0);
  // Moves the host tick on (the signal reading comes every 5 s).
  static void AdvanceTick(uint32_t ms);

  int16_t Status() { return Get<int16_t>(Q7T_INT, status_); }
  int16_t SendStatus(int k) { return Get<int16_t>(Q7T_INT, send_status_[k]); }
  uint8_t Signal() { return Get<uint8_t>(Q7T_USINT, signal_); }

  // Waits until the modem has heard all the driver sent and the driver's side holds all the
  // modem said (and has done the control lines); false after 20 s of real time.
  bool Settle();

  // Set by a test's constructor: the host clock runs and the driver opens the line itself
  // (for timings that must be real, such as a reply slower than its silence).
  bool real_time_ = false;
  ModemPeer modem_;
  ModemLineRelay relay_;
  uint32_t tick_ = 0;
  uint16_t en_, port_, pin_, ready_, signal_, status_;
  uint16_t send_[2], number_[2], text_[2], codepage_[2], send_status_[2];
  uint16_t read_en_, read_codepage_, new_, from_, message_;
  uint8_t open_data_[8] = {};
  uint8_t send_data_[2][200] = {};
  uint8_t read_data_[204] = {};
  // Messages GSM_READ_SMS handed over: NUMBER and TEXT.
  std::vector<std::pair<std::string, std::string>> received_;
};
