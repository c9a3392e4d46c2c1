// The SMS blocks of an application, called cycle by cycle as the program would, with the
// simulated modem on the port GSM_OPEN opens: one GSM_OPEN, two GSM_SEND_SMS and one
// GSM_READ_SMS, their variables and instance data.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fblib/fb_fixture.h"
#include "tests/gsm/modem_peer.h"

class GsmRig : public FbTest {
 protected:
  static constexpr int kPort = 5;

  void SetUp() override;
  void TearDown() override;

  // One cycle: GSM_OPEN, both senders, the reader; a NEW pulse is noted in received_.
  void Cycle();
  // Cycles until `done` holds (true) or `timeout` passed.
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

  ModemPeer modem_;
  uint16_t en_, port_, pin_, ready_, signal_, status_;
  uint16_t send_[2], number_[2], text_[2], codepage_[2], send_status_[2];
  uint16_t read_en_, read_codepage_, new_, from_, message_;
  uint8_t open_data_[8] = {};
  uint8_t send_data_[2][200] = {};
  uint8_t read_data_[204] = {};
  // Messages GSM_READ_SMS handed over: NUMBER and TEXT.
  std::vector<std::pair<std::string, std::string>> received_;
};
