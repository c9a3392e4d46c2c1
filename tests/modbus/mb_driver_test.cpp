// The installed driver as a Modbus slave: libmodbus and mbpoll read and write the default
// slave map through the communication server's TCP port and its serial link (a socat pair),
// every function code on both, and get no answer while no application runs or once it is
// stopped.
#include <gtest/gtest.h>
#include <modbus.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/modbus/mb_peers.h"
#include "tests/modbus/mb_raw.h"
#include "tests/modbus/mb_support.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr int kUnit = 17;
constexpr auto kSoon = 30s;

struct MapApp {
  Q7ImageBuilder b;
  Q7Var setpoint;
  Bytes image;
  MapApp() {
    b.app("MBMAP");
    setpoint = b.var_dint("SETPOINT", 0);
    MbSection s;
    s.node(1, kUnit, kSlaveMap, "MAP");
    s.request({.id = 1, .node = 1, .code = 1, .start = 0, .quantity = 32, .size = 4});
    s.request({.id = 2, .node = 1, .code = 3, .start = 0, .quantity = 125, .size = 250});
    s.request({.id = 3, .node = 1, .code = 3, .start = 125, .quantity = 10, .size = 20});
    s.request({.id = 4, .node = 1, .code = 4, .start = 0, .quantity = 2, .size = 4});
    s.request({.id = 5, .node = 1, .code = 2, .start = 0, .quantity = 8, .size = 1});
    // SETPOINT follows holding registers 10-11 (high word first) when a master writes them.
    s.binding({.request = 2, .item = 10, .format = 2, .var_type = Q7BT_DINT,
               .var_index = setpoint, .type = 0});
    b.modbus(s.bytes());
    image = b.build();
  }
};

void Store(const ws::DriverRoot& root, const Bytes& image) {
  std::ofstream(root.trelvane() + "/q7.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), long(image.size()));
}

// Connects (retrying while the driver comes up) with a generous answer time-out.
bool Connect(modbus_t* ctx) {
  modbus_set_response_timeout(ctx, 5, 0);
  return testwait::until([&] { return modbus_connect(ctx) == 0; }, kSoon, 50ms);
}

// Reads until the map answers (the application may still be starting).
bool ReadWhenUp(modbus_t* ctx, int addr, int n, uint16_t* out) {
  return testwait::until([&] { return modbus_read_registers(ctx, addr, n, out) == n; }, kSoon, 50ms);
}

// Sends a raw request PDU (unit id first) and returns the answer's bytes, empty on none.
Bytes Raw(modbus_t* ctx, const Bytes& pdu) {
  if (modbus_send_raw_request(ctx, pdu.data(), int(pdu.size())) < 0) return {};
  uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
  int n = modbus_receive_confirmation(ctx, rsp);
  return n > 0 ? Bytes(rsp, rsp + n) : Bytes{};
}

const Bytes kEcho = {kUnit, 8, 0, 0, 0x12, 0x34};
const Bytes kIdentify = {kUnit, 43, 14, 1, 0};
const Bytes kIdentity = {kUnit, 43, 14, 1, 1, 0, 0, 3, 0, 6, 'M', 'o', 'r', 'v', 'e', 'k', 1, 2,
                         'Q', '7', 2, 10, '3', '.', '2', '.', '1', '7', '0', '5', '0', '4'};

void EndDriver(ws::DriverProcess& d) {
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitEnd(60s));
  EXPECT_EQ(d.exit_code(), 0) << d.errors();
}

TEST(DriverSlave, LibmodbusAndMbpollReadAndWriteTheMapOverTcp) {
  MapApp app;
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  Store(root, app.image);
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  ASSERT_NE(ctx, nullptr);
  modbus_set_slave(ctx, kUnit);
  ASSERT_TRUE(Connect(ctx)) << driver.errors();
  uint16_t regs[125] = {};
  ASSERT_TRUE(ReadWhenUp(ctx, 0, 125, regs)) << driver.errors();

  const uint16_t sp[2] = {0x0001, 0x0002};
  EXPECT_EQ(modbus_write_registers(ctx, 10, 2, sp), 2);
  EXPECT_EQ(modbus_write_register(ctx, 20, 0xBEEF), 1);
  ASSERT_EQ(modbus_read_registers(ctx, 20, 1, regs), 1);
  EXPECT_EQ(regs[0], 0xBEEF);
  uint8_t bits[32] = {};
  const uint8_t on[10] = {1, 0, 1, 0, 1, 0, 1, 0, 1, 1};
  EXPECT_EQ(modbus_write_bits(ctx, 3, 10, on), 10);
  EXPECT_EQ(modbus_write_bit(ctx, 20, 1), 1);
  ASSERT_EQ(modbus_read_bits(ctx, 0, 32, bits), 32);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bits[3 + i], on[i]) << i;
  EXPECT_EQ(bits[20], 1);
  EXPECT_EQ(bits[0] + bits[1] + bits[2] + bits[13], 0);
  EXPECT_EQ(modbus_read_input_registers(ctx, 0, 2, regs), 2);
  EXPECT_EQ(modbus_read_input_bits(ctx, 0, 8, bits), 8);

  // The remote write reached the variable: the workstation reads it.
  ws::TcpLink link;
  ASSERT_TRUE(link.Connect(port));
  ws::Client ws_client(&link);
  int32_t value = 0;
  EXPECT_TRUE(testwait::until(
      [&] { return ws_client.ReadDint(app.setpoint, &value) && value == 0x00010002; }, kSoon, 20ms))
      << value;

  // A range across two blocks, an oversized quantity and a byte count that does not match
  // the quantity get exception 2; an unknown function exception 1.
  EXPECT_EQ(modbus_read_registers(ctx, 120, 10, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);
  Bytes over = Raw(ctx, {kUnit, 3, 0, 0, 0, 126});
  ASSERT_EQ(over.size(), 9u);
  EXPECT_EQ(Bytes(over.begin() + 6, over.end()), (Bytes{kUnit, 0x83, 2}));
  Bytes mismatch = Raw(ctx, {kUnit, 16, 0, 0, 0, 2, 2, 0, 1});
  ASSERT_EQ(mismatch.size(), 9u);
  EXPECT_EQ(Bytes(mismatch.begin() + 6, mismatch.end()), (Bytes{kUnit, 0x90, 2}));
  Bytes unknown = Raw(ctx, {kUnit, 0x41, 0, 0});
  ASSERT_EQ(unknown.size(), 9u);
  EXPECT_EQ(Bytes(unknown.begin() + 6, unknown.end()), (Bytes{kUnit, 0xC1, 1}));
  Bytes echo = MbRawExact(ctx, kEcho, 6 + kEcho.size());
  ASSERT_EQ(echo.size(), 6 + kEcho.size());
  EXPECT_EQ(Bytes(echo.begin() + 6, echo.end()), kEcho);
  Bytes ident = MbRawExact(ctx, kIdentify, 6 + kIdentity.size());
  ASSERT_EQ(ident.size(), 6 + kIdentity.size());
  EXPECT_EQ(Bytes(ident.begin() + 6, ident.end()), kIdentity);
  // Unit 0 over TCP is served and answered.
  modbus_set_slave(ctx, 0);
  EXPECT_EQ(modbus_write_register(ctx, 21, 0x1234), 1);
  modbus_set_slave(ctx, kUnit);
  modbus_close(ctx);
  modbus_free(ctx);

  // mbpoll: references are 1-based. Its answer time-out (1 s by default) is stretched: a
  // driver on a loaded machine answers later.
  std::string p = std::to_string(port);
  ToolResult w = RunTool("/usr/bin/mbpoll",
                         {"-o", "10", "-m", "tcp", "-p", p, "-a", "17", "-r", "31", "-1", "127.0.0.1",
                          "4660", "22136"});
  EXPECT_EQ(w.exit_code, 0) << w.out;
  ToolResult r = RunTool("/usr/bin/mbpoll",
                         {"-o", "10", "-m", "tcp", "-p", p, "-a", "17", "-r", "21", "-c", "2", "-1",
                          "127.0.0.1"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[21]: \t48879"), std::string::npos) << r.out;  // 0xBEEF as INT
  EXPECT_NE(r.out.find("[22]: \t4660"), std::string::npos) << r.out;
  ToolResult c = RunTool("/usr/bin/mbpoll",
                         {"-o", "10", "-m", "tcp", "-p", p, "-a", "17", "-t", "0", "-r", "4", "-c", "3",
                          "-1", "127.0.0.1"});
  EXPECT_NE(c.out.find("[4]: \t1"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("[5]: \t0"), std::string::npos) << c.out;

  // Once the workstation stops the application, its map answers nothing.
  ASSERT_EQ(ws_client.Stop(), 0);
  modbus_t* stopped = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(stopped, kUnit);
  ASSERT_TRUE(Connect(stopped));
  modbus_set_response_timeout(stopped, 1, 0);
  EXPECT_EQ(modbus_read_registers(stopped, 20, 1, regs), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  modbus_close(stopped);
  modbus_free(stopped);
  ASSERT_NO_FATAL_FAILURE(EndDriver(driver));
}

TEST(DriverSlave, NoAnswerWhileNoApplicationRuns) {
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/wait", "/port=" + std::to_string(port)});
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(ctx, kUnit);
  ASSERT_TRUE(Connect(ctx));
  modbus_set_response_timeout(ctx, 1, 0);
  uint16_t regs[2];
  EXPECT_EQ(modbus_read_registers(ctx, 0, 2, regs), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  modbus_close(ctx);
  modbus_free(ctx);
  ASSERT_NO_FATAL_FAILURE(EndDriver(driver));
}

TEST(DriverSlave, LibmodbusAndMbpollOverTheSerialLink) {
  MapApp app;
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  Store(root, app.image);
  SocatPair line(root.path());
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(root.WriteText("serial_ports.txt", "com5 = " + line.a + "\n"));
  ASSERT_TRUE(root.WriteText("extra_ports.txt", "COM5:19200,N,8,1\r\n"));
  ws::DriverProcess driver(root, {"/port=0"});
  modbus_t* ctx = modbus_new_rtu(line.b.c_str(), 19200, 'N', 8, 1);
  ASSERT_NE(ctx, nullptr);
  modbus_set_slave(ctx, kUnit);
  modbus_set_response_timeout(ctx, 5, 0);  // as generous as over TCP
  ASSERT_EQ(modbus_connect(ctx), 0);
  uint16_t regs[125] = {};
  ASSERT_TRUE(ReadWhenUp(ctx, 0, 125, regs)) << driver.errors();
  EXPECT_EQ(modbus_write_register(ctx, 40, 0x4242), 1);
  const uint16_t two[2] = {7, 8};
  EXPECT_EQ(modbus_write_registers(ctx, 41, 2, two), 2);
  ASSERT_EQ(modbus_read_registers(ctx, 40, 3, regs), 3);
  EXPECT_EQ(regs[0], 0x4242);
  EXPECT_EQ(regs[2], 8);
  uint8_t bits[8];
  EXPECT_EQ(modbus_write_bit(ctx, 7, 1), 1);
  ASSERT_EQ(modbus_read_bits(ctx, 0, 8, bits), 8);
  EXPECT_EQ(bits[7], 1);
  const uint8_t on[3] = {1, 1, 0};
  EXPECT_EQ(modbus_write_bits(ctx, 8, 3, on), 3);
  ASSERT_EQ(modbus_read_bits(ctx, 6, 6, bits), 6);
  EXPECT_EQ(Bytes(bits, bits + 6), (Bytes{0, 1, 1, 1, 0, 0}));
  EXPECT_EQ(modbus_read_input_registers(ctx, 0, 2, regs), 2);
  EXPECT_EQ(modbus_read_input_bits(ctx, 0, 8, bits), 8);
  EXPECT_EQ(MbRawExact(ctx, kEcho, kEcho.size() + 2), WithCrc(kEcho));
  EXPECT_EQ(MbRawExact(ctx, kIdentify, kIdentity.size() + 2), WithCrc(kIdentity));
  EXPECT_EQ(modbus_read_registers(ctx, 130, 10, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);
  // A broadcast is carried out and not answered: the master waits in vain.
  modbus_set_slave(ctx, 0);
  modbus_set_response_timeout(ctx, 0, 500000);
  EXPECT_EQ(modbus_write_register(ctx, 50, 0x0505), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  modbus_set_response_timeout(ctx, 5, 0);
  modbus_set_slave(ctx, kUnit);
  EXPECT_TRUE(testwait::until([&] { return modbus_read_registers(ctx, 50, 1, regs) == 1 && regs[0] == 0x0505; },
                              kSoon, 20ms));
  modbus_close(ctx);
  modbus_free(ctx);

  ToolResult r = RunTool("/usr/bin/mbpoll", {"-o", "10", "-m", "rtu", "-b", "19200", "-P", "none",
                                             "-a", "17", "-r", "41", "-c", "2", "-1", line.b});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[41]: \t16962"), std::string::npos) << r.out;
  ASSERT_NO_FATAL_FAILURE(EndDriver(driver));
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }
