/*
 * Runs the SMS blocks cycle by cycle against a simulated modem and decides when the host tick may
 * move. With a held tick, the driver's bytes pass through a relay that counts both directions, and
 * the rig compares those counts with the modem's own before and after the block calls, then moves
 * the tick one step. The waiting helpers are loops over that cycle. A real-time rig bypasses both
 * the relay and the tick control.
 */
#include "tests/gsm/gsm_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "host/ce_base.h"
#include "host/ce_serial.h"
#include "platform/com_port.h"
#include "tests/support/wait_until.h"

bool ModemLineRelay::connect(const std::string& path) {
  // O_NONBLOCK lets drain_locked() end on an empty line instead of blocking with the lock held.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  return fd_ >= 0;
}

ModemLineRelay::~ModemLineRelay() {
  if (fd_ >= 0) ::close(fd_);
}

// Holds the lock until all n bytes are on the line, so written() never reports half a write.
// Without an open line the bytes are dropped uncounted.
void ModemLineRelay::write(const uint8_t* data, uint32_t n, uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  for (uint32_t done = 0; done < n && fd_ >= 0;) {
    ssize_t w = ::write(fd_, data + done, n - done);
    if (w > 0) {
      done += uint32_t(w);
      written_ += uint64_t(w);
    } else {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }
}

// The caller holds lock_. A byte counts as arrived once it leaves the line, whether the driver
// later reads or purges it.
void ModemLineRelay::drain_locked() {
  char chunk[512];
  for (ssize_t r; fd_ >= 0 && (r = ::read(fd_, chunk, sizeof chunk)) > 0;) {
    kept_.append(chunk, size_t(r));
    arrived_ += uint64_t(r);
  }
}

uint32_t ModemLineRelay::read(uint8_t* buffer, uint32_t n, uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  drain_locked();
  uint32_t k = n < kept_.size() ? n : uint32_t(kept_.size());
  kept_.copy(reinterpret_cast<char*>(buffer), k);
  kept_.erase(0, k);
  return k;
}

uint32_t ModemLineRelay::waiting(uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  drain_locked();
  return uint32_t(kept_.size());
}

void ModemLineRelay::purge(bool rx, bool) {
  std::lock_guard<std::mutex> guard(lock_);
  // Draining first counts the bytes still on the line and discards them too; otherwise they would
  // turn up after the purge.
  drain_locked();
  if (rx) kept_.clear();
}

uint64_t ModemLineRelay::written() {
  std::lock_guard<std::mutex> guard(lock_);
  return written_;
}

uint64_t ModemLineRelay::arrived() {
  std::lock_guard<std::mutex> guard(lock_);
  // Settle() polls this, so the bytes are fetched even while the driver is not reading.
  drain_locked();
  return arrived_;
}

void GsmRig::SetUp() {
  FbTest::SetUp();
  ASSERT_TRUE(modem_.ok());
  if (real_time_) {
    ASSERT_EQ(ce_serial_map_port(kPort, modem_.line().c_str()), 0);
  } else {
    // A tick of its own for every test: the driver keeps ticks across a close.
    static uint32_t base = 0x20000000;
    // The first held-tick test of the process starts at 0x21000000, the next at 0x22000000.
    base += 0x01000000;
    tick_ = base;
    host_set_tick(tick_);
    host_hold_tick(true);
    ASSERT_TRUE(relay_.connect(modem_.line()));
    ASSERT_EQ(ce_serial_map_port(kPort, nullptr), 0);
    ASSERT_EQ(ce_serial_attach_device(kPort, &relay_), 0);
  }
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
  // The relay is a member of this fixture, so the port must let go of it before it is destroyed.
  ce_serial_attach_device(kPort, nullptr);
  host_hold_tick(false);
  FbTest::TearDown();
}

void GsmRig::Cycle() {
  // What the test told the modem is carried out before the driver's next step.
  if (!real_time_) {
    EXPECT_TRUE(Settle()) << "the line did not go quiet" << modem_.transcript();
  }
  Call("GSM_OPEN", {en_, port_, pin_, ready_, signal_, status_}, open_data_);
  for (int k = 0; k < 2; ++k)
    Call("GSM_SEND_SMS", {send_[k], number_[k], text_[k], codepage_[k], send_status_[k]},
         send_data_[k]);
  Call("GSM_READ_SMS", {read_en_, read_codepage_, new_, from_, message_}, read_data_);
  if (B(new_)) received_.emplace_back(Str(from_), Str(message_));
  if (real_time_) return;
  EXPECT_TRUE(Settle()) << "the line did not go quiet" << modem_.transcript();
  // Starts from the host's tick, not tick_, so that a jump by AdvanceTick() is kept: 5001 ms and
  // one cycle make 5011.
  tick_ = GetTickCount() + kCycleMs;
  host_set_tick(tick_);
}

bool GsmRig::Settle() {
  return testwait::until(
      [&] {
        // Bytes still queued in the driver are missing from the relay's count, so equal counts
        // mean nothing until this queue is empty.
        if (com_tx_pending(kPort) != 0) return false;
        const ModemPeer::Traffic t = modem_.traffic();
        return t.controls == modem_.controls_written() && t.heard == relay_.written() &&
               t.said == relay_.arrived();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(1));
}

bool GsmRig::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (real_time_)
    return testwait::until(done, timeout, std::chrono::milliseconds(1), [this] { Cycle(); });
  const uint32_t start = GetTickCount();
  while (!done()) {
    // The unsigned difference stays right across a tick wrap. A condition that is never true just
    // lets time pass: 300 ms are 30 cycles.
    if (GetTickCount() - start >= uint32_t(timeout.count())) return done();
    Cycle();
  }
  return true;
}

bool GsmRig::RunUntilEvent(const std::string& prefix, size_t n,
                           std::chrono::milliseconds timeout) {
  // Counts all events so far, not just new ones: after two sends, waiting for the third takes n =
  // 3.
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
  // A SEND still on from an earlier call would give no rising edge, so one cycle runs with it off.
  SetB(send_[k], false);
  Cycle();
  SetB(send_[k], true);
}

int16_t GsmRig::SendAndWait(int k, const std::string& number, const std::string& text,
                            int32_t codepage) {
  Send(k, number, text, codepage);
  // Lets the block see the edge first; the status from before it could otherwise end the wait at
  // once. A returned 1 or 3 means the 40 s ran out.
  Cycle();
  RunUntil([&] { return SendStatus(k) != 1 && SendStatus(k) != 3; }, std::chrono::seconds(40));
  return SendStatus(k);
}

void GsmRig::AdvanceTick(uint32_t ms) { host_set_tick(GetTickCount() + ms); }
