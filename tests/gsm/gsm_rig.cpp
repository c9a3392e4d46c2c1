#include "tests/gsm/gsm_rig.h"

#include <thread>

#include "host/ce_base.h"
#include "host/ce_serial.h"
#include "platform/com_port.h"
#include "tests/support/wait_until.h"

void GsmRig::SetUp() {
  FbTest::SetUp();
  ASSERT_TRUE(modem_.ok());
  ASSERT_EQ(ce_serial_map_port(kPort, modem_.line().c_str()), 0);
  en_ = b_.var_bool("en");
  port_ = b_.var_dint("port", kPort);
  pin_ = b_.var_string("pin", 16);
  ready_ = b_.var_bool("ready");
  signal_ = b_.var_usint("signal");
  status_ = b_.var_int("status");
  for (int k = 0; k < 2; ++k) {
    std::string n = std::to_string(k);
    send_[k] = b_.var_bool("send" + n);
    number_[k] = b_.var_string("number" + n, 32);
    text_[k] = b_.var_string("text" + n, 255);
    codepage_[k] = b_.var_dint("codepage" + n);
    send_status_[k] = b_.var_int("send_status" + n);
  }
  read_en_ = b_.var_bool("read_en");
  read_codepage_ = b_.var_dint("read_codepage");
  new_ = b_.var_bool("new");
  from_ = b_.var_string("from", 20);
  message_ = b_.var_string("message", 255);
  Build();
  Call("GSM_OPEN", {}, open_data_, Q7FB_INSTANCE_INIT);
  for (auto& d : send_data_) Call("GSM_SEND_SMS", {}, d, Q7FB_INSTANCE_INIT);
  Call("GSM_READ_SMS", {}, read_data_, Q7FB_INSTANCE_INIT);
}

void GsmRig::TearDown() {
  // The application's stop: every instance's exit, which closes the driver.
  Call("GSM_READ_SMS", {}, read_data_, Q7FB_INSTANCE_EXIT);
  for (auto& d : send_data_) Call("GSM_SEND_SMS", {}, d, Q7FB_INSTANCE_EXIT);
  Call("GSM_OPEN", {}, open_data_, Q7FB_INSTANCE_EXIT);
  EXPECT_EQ(com_port_is_open(kPort), 0);
  ce_serial_map_port(kPort, nullptr);
  FbTest::TearDown();
}

void GsmRig::Cycle() {
  Call("GSM_OPEN", {en_, port_, pin_, ready_, signal_, status_}, open_data_);
  for (int k = 0; k < 2; ++k)
    Call("GSM_SEND_SMS", {send_[k], number_[k], text_[k], codepage_[k], send_status_[k]},
         send_data_[k]);
  Call("GSM_READ_SMS", {read_en_, read_codepage_, new_, from_, message_}, read_data_);
  if (B(new_)) received_.emplace_back(Str(from_), Str(message_));
}

bool GsmRig::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return testwait::until(done, timeout, std::chrono::milliseconds(1), [this] { Cycle(); });
}

bool GsmRig::RunUntilEvent(const std::string& prefix, size_t n,
                           std::chrono::milliseconds timeout) {
  return RunUntil([&] { return modem_.events(prefix).size() >= n; }, timeout);
}

bool GsmRig::Open(const std::string& pin) {
  SetStr(pin_, pin);
  SetB(en_, true);
  return RunUntil([this] { return B(ready_); });
}

bool GsmRig::Close() {
  SetB(en_, false);
  return RunUntil([this] { return com_port_is_open(kPort) == 0; });
}

void GsmRig::Send(int k, const std::string& number, const std::string& text, int32_t codepage) {
  SetStr(number_[k], number);
  SetStr(text_[k], text);
  SetD(codepage_[k], codepage);
  SetB(send_[k], false);
  Cycle();
  SetB(send_[k], true);
}

int16_t GsmRig::SendAndWait(int k, const std::string& number, const std::string& text,
                            int32_t codepage) {
  Send(k, number, text, codepage);
  Cycle();
  RunUntil([&] { return SendStatus(k) != 1 && SendStatus(k) != 3; }, std::chrono::seconds(40));
  return SendStatus(k);
}

void GsmRig::AdvanceTick(uint32_t ms) { host_set_tick(GetTickCount() + ms); }
