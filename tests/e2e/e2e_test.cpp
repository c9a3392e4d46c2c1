// The installed driver against a workstation client written from the protocol's layout:
// discovery, download of the demo application, start, reads, writes and forcing through
// immediate code, stop and hot start; and the same client over the serial link.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/evs/evs_client.h"
#include "tests/modbus/mb_raw.h"
#include "tests/modbus/mb_section.h"
#include "tests/support/wait_until.h"
#include "tests/support/held_port.h"
#include "tools/q7_demo_app.h"

namespace {

using namespace std::chrono_literals;

ws::Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return ws::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The demo's variable indexes; GREETING is the STRING declared two before MESSAGE.
struct DemoIndexes {
  uint16_t count, lamp, message, greeting;
};
DemoIndexes Demo() {
  std::string error;
  Q7DemoVars v{};
  Q7Demo_BuildImage(&error, &v);
  return {v.count, v.lamp, v.message, uint16_t(v.message - 2)};
}

// How long a condition the driver should reach soon may take on a loaded machine running
// sanitizer builds side by side; waits end as soon as it holds.
constexpr auto kSoon = 30s;

// Polls a DINT until pred holds (at most kSoon); the last value read in *value.
template <class Pred>
bool WaitDint(ws::Client& c, uint16_t index, int32_t* value, Pred pred) {
  return testwait::until([&] { return c.ReadDint(index, value) && pred(*value); }, kSoon, 20ms);
}

bool WaitStringPrefix(ws::Client& c, uint16_t index, const std::string& prefix, std::string* s) {
  return testwait::until([&] { return c.ReadString(index, s) && s->rfind(prefix, 0) == 0; },
                         kSoon, 20ms);
}

// Stores the image as the application file the driver starts from.
void StoreImage(const ws::DriverRoot& root, const ws::Bytes& image) {
  std::ofstream(root.trelvane() + "/q7.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), long(image.size()));
}

// Waits (at most kSoon) until the file below ROOT is gone.
void WaitGone(const ws::DriverRoot& root, const std::string& relative) {
  testwait::until([&] { return !root.Exists(relative); }, kSoon, 20ms);
}

// Signal to exit: the driver saves and closes everything first.
constexpr auto kEnd = 60s;

// The stop signal ends the driver in order: it saves and closes everything, then exits 0.
void EndInOrder(ws::DriverProcess& driver) {
  ASSERT_TRUE(driver.SignalAndWaitEnd(SIGTERM, kEnd)) << driver.NotEnded();
  EXPECT_EQ(driver.exit_code(), 0) << driver.errors();
}

int Ms(std::chrono::seconds s) { return int(std::chrono::milliseconds(s).count()); }

TEST(Workstation, DownloadStartForceStopAndHotStartOverTcp) {
  ws::Bytes image = ReadFile(TRELVANE_DEMO_IMAGE);
  ASSERT_GT(image.size(), 100u) << TRELVANE_DEMO_IMAGE;
  DemoIndexes demo = Demo();

  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/wait", "/port=" + std::to_string(port)});
  ASSERT_TRUE(driver.started());

  // Discovery names the configured TCP port and the event-server port; the client connects
  // to the port it announced.
  std::string disc = ws::Discover(11173, Ms(kSoon));
  ASSERT_EQ(disc, "disc:" + std::to_string(port) + ",9000,Q7") << driver.errors();
  uint16_t announced = uint16_t(std::stoul(disc.substr(5)));

  ws::TcpLink link;
  ASSERT_TRUE(link.Connect(announced)) << driver.errors();
  ws::Client c(&link);

  // Without an application: the ping answers, the name is empty, variables fail the read.
  ws::Answer ping;
  ASSERT_TRUE(c.Request(ws::kTypePing, {}, &ping));
  EXPECT_EQ(ping.status, 0);
  EXPECT_EQ(ping.data, (ws::Bytes{0x23, 0x28, 0, 0, 0, 0}));
  std::vector<ws::Value> v;
  ASSERT_TRUE(c.Read({{ws::kItemName, 0}, {ws::kItemMark, 0}}, &v));
  EXPECT_EQ(v[0].bytes, (ws::Bytes{0, 0}));
  EXPECT_EQ(v[1].bytes, (ws::Bytes{'.', 'X', 'T', 'I'}));
  int32_t count = 0;
  EXPECT_FALSE(c.ReadDint(demo.count, &count));
  EXPECT_EQ(c.Stop(), 1);  // nothing to stop

  // The download lands in q7.cod, and its close cold-starts the application.
  ASSERT_EQ(c.Download(ws::kTargetCode, image, "q7"), 0) << driver.errors();
  EXPECT_EQ(ReadFile(root.trelvane() + "/q7.cod"), image);
  ASSERT_TRUE(c.Read({{ws::kItemName, 0}, {ws::kItemStatus, 0}, {ws::kItemVersion, 0},
                      {ws::kItemPeriod, 1}},
                     &v));
  EXPECT_EQ(v[0].text(), Q7DEMO_NAME);
  EXPECT_EQ(v[1].bytes.size(), 2u);
  EXPECT_EQ(ws::get16(v[1].bytes.data()) & 0x000F, 0x0001) << "running";
  EXPECT_EQ(ws::get32(v[2].bytes.data()), Q7DEMO_VERSION);
  // A second download or a cold start while it runs is refused.
  EXPECT_EQ(c.Status(ws::kDownloadOpen, ws::DownloadBody(ws::kTargetCode, 0, "q7", {})), 1);
  EXPECT_EQ(c.ColdStart("q7"), 1);

  // The counter advances between two reads.
  int32_t first = 0, second = 0;
  ASSERT_TRUE(c.ReadDint(demo.count, &first));
  ASSERT_TRUE(WaitDint(c, demo.count, &second, [&](int32_t x) { return x > first; }))
      << first << " then " << second;

  // Written through immediate code, the counter goes on from the written value.
  ASSERT_EQ(c.Immediate(ws::WriteDint(demo.count, 1000000)), 0);
  ASSERT_TRUE(WaitDint(c, demo.count, &count, [](int32_t x) { return x >= 1000000; })) << count;
  EXPECT_LT(count, 1000000 + 1000);

  // Forcing: the greeting written and locked; it reads back locked and the program's
  // message is built from it.
  std::string text;
  bool locked = true;
  ASSERT_TRUE(c.ReadString(demo.greeting, &text, &locked));
  ASSERT_EQ(text, Q7DEMO_GREETING) << "GREETING index";
  EXPECT_FALSE(locked);
  std::vector<uint16_t> force = ws::WriteString(demo.greeting, "FORCED ");
  force.insert(force.end(), {ws::kOpLockString, demo.greeting});
  ASSERT_EQ(c.Immediate(force), 0);
  ASSERT_TRUE(WaitStringPrefix(c, demo.message, "FORCED ", &text)) << text;
  ASSERT_TRUE(c.ReadString(demo.greeting, &text, &locked));
  EXPECT_EQ(text, "FORCED ");
  EXPECT_TRUE(locked);

  // Stop: the hot image is saved; the application is gone.
  int32_t before_stop = 0;
  ASSERT_TRUE(c.ReadDint(demo.count, &before_stop));
  ASSERT_EQ(c.Stop(), 0);
  EXPECT_TRUE(root.Exists("q7.hot"));
  EXPECT_FALSE(c.ReadDint(demo.count, &count));
  EXPECT_EQ(c.Stop(), 1);

  // Hot start: the counter continues from the saved value, the force is still in place.
  ASSERT_EQ(c.HotStart("q7"), 0) << driver.errors();
  int32_t after = 0;
  ASSERT_TRUE(c.ReadDint(demo.count, &after));
  EXPECT_GE(after, before_stop);
  ASSERT_TRUE(WaitDint(c, demo.count, &count, [&](int32_t x) { return x > after; })) << count;
  ASSERT_TRUE(c.ReadString(demo.greeting, &text, &locked));
  EXPECT_EQ(text, "FORCED ");
  EXPECT_TRUE(locked);
  ASSERT_TRUE(c.Read({{ws::kItemName, 0}}, &v));
  EXPECT_EQ(v[0].text(), Q7DEMO_NAME);

  link.Close();
  EndInOrder(driver);
}

// Refused and malformed requests get their answers (or none) and the driver goes on serving.
TEST(Workstation, RefusedAndMalformedRequestsLeaveTheDriverServing) {
  ws::Bytes image = ReadFile(TRELVANE_DEMO_IMAGE);
  DemoIndexes demo = Demo();
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  StoreImage(root, image);
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  ws::TcpLink link;
  ASSERT_TRUE(link.Connect(port)) << driver.errors();
  ws::Client c(&link);

  ws::Answer a;
  // A variable index past the table and an item kind that always fails: status 255, no data.
  for (const std::vector<ws::Item>& items :
       std::vector<std::vector<ws::Item>>{{{ws::kItemVar32, 60000}}, {{8, 0}},
                                          {{ws::kItemName, 0}, {ws::kItemVar32, 60000}}}) {
    ASSERT_TRUE(c.Request(ws::kTypeRead, ws::ReadItemsData(items), &a));
    EXPECT_EQ(a.status, 255);
    EXPECT_TRUE(a.data.empty());
  }
  // An unknown request type and an odd immediate-code length.
  ASSERT_TRUE(c.Request(9, {}, &a));
  EXPECT_EQ(a.status, 255);
  ASSERT_TRUE(c.Request(ws::kTypeImmediate, {0x01, 0x0F, 0x00}, &a));
  EXPECT_EQ(a.status, 255);
  // A kind outside the table and a kind-0 mark frame answer status 1 with their kind byte.
  EXPECT_EQ(c.Status(9, {}), 1);
  EXPECT_EQ(c.Status(0, {}), 1);
  EXPECT_EQ(c.Status(ws::kStatusProbe, {0, 1}), 0);
  // Requests sent back to back in one write are answered one after the other, in order.
  ws::Bytes three = ws::Frame(ws::kStatusProbe, {0, 1});
  ws::Bytes second = ws::Frame(ws::kStatusProbe, {0, 2});
  ws::Bytes third = ws::Frame(9, {});
  three.insert(three.end(), second.begin(), second.end());
  three.insert(three.end(), third.begin(), third.end());
  ASSERT_TRUE(link.Send(three));
  ws::Bytes answers(21);
  ASSERT_TRUE(link.Receive(answers.data(), answers.size(), Ms(kSoon)));
  EXPECT_EQ(answers, (ws::Bytes{'Q', '7', 0, 3, 21, 0, 0, 'Q', '7', 0, 3, 21, 0, 1,
                                'Q', '7', 0, 3, 9, 0, 1}));
  // A head announcing 1025 bytes is dropped; the connection goes on with the next frame.
  ASSERT_TRUE(link.Send({'Q', '7', 0x04, 0x01}));
  EXPECT_EQ(c.Status(ws::kStatusProbe, {0, 1}), 0);
  int32_t count = 0, later = 0;
  ASSERT_TRUE(c.ReadDint(demo.count, &count));
  EXPECT_TRUE(WaitDint(c, demo.count, &later, [&](int32_t x) { return x > count; }))
      << "the application still runs";
  // Immediate code naming a variable outside the table is refused by the interpreter with
  // error 8 (bad instruction); nothing is written and the driver keeps serving.
  ASSERT_EQ(c.Immediate(ws::WriteDint(60000, 1)), 0);
  std::vector<ws::Value> v;
  uint16_t code = 0;
  auto until = std::chrono::steady_clock::now() + kSoon;
  // A loaded machine may queue cycle overruns (error 30) before it: they are skipped.
  auto next_error = [&] {
    uint16_t e = 30;
    while (e == 30 && std::chrono::steady_clock::now() < until) {
      if (!c.Read({{ws::kItemError, 0}}, &v)) return uint16_t(0xFFFF);
      e = ws::get16(v[0].bytes.data());
    }
    return e;
  };
  while (code == 0 && std::chrono::steady_clock::now() < until) {
    code = next_error();
    if (code == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(code, 8);
  // The error item takes the entry off the queue.
  EXPECT_EQ(next_error(), 0);
  EXPECT_EQ(c.Status(ws::kStatusProbe, {0, 1}), 0);
  EXPECT_TRUE(driver.running());

  EndInOrder(driver);
}

// Bytes that are no image and a cut-off download leave the driver serving; a paused cold start
// builds the application without running it; one orderly stop allows one hot start.
TEST(Workstation, BrokenAndCutOffDownloadsPausedStartAndOneHotStartPerStop) {
  ws::Bytes image = ReadFile(TRELVANE_DEMO_IMAGE);
  DemoIndexes demo = Demo();
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/wait", "/port=" + std::to_string(port)});
  ws::TcpLink link;
  ASSERT_TRUE(link.Connect(port)) << driver.errors();
  ws::Client c(&link);
  std::vector<ws::Value> v;

  // Bytes that are no image, in pieces that fill frames to the largest length (1024): refused
  // at the close with the image check's error, and never stored.
  ws::Bytes junk(2500);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 7 + 3);
  ASSERT_EQ(ws::Frame(ws::kDownloadWrite, ws::DownloadBody(ws::kTargetCode, 1015, "q7",
                                                           ws::Bytes(1015)))
                .size(),
            1028u);
  int rc = c.Download(ws::kTargetCode, junk, "q7", 1015);
  EXPECT_EQ(rc, 2) << "format word 3";
  EXPECT_TRUE(ReadFile(root.trelvane() + "/q7.cod").empty());
  ASSERT_TRUE(c.Read({{ws::kItemName, 0}}, &v));
  EXPECT_EQ(v[0].bytes, (ws::Bytes{0, 0})) << "no application after a failed start";
  EXPECT_NE(c.HotStart("q7"), 0) << "no hot image yet";

  // A download cut off by the connection's end replaces nothing; the next one starts over.
  ASSERT_EQ(c.Status(ws::kDownloadOpen, ws::DownloadBody(ws::kTargetCode, 0, "q7", {})), 0);
  ws::Bytes piece(image.begin(), image.begin() + 500);
  ASSERT_EQ(c.Status(ws::kDownloadWrite, ws::DownloadBody(ws::kTargetCode, 500, "q7", piece)), 0);
  // A piece whose count runs past its frame is refused.
  EXPECT_EQ(c.Status(ws::kDownloadWrite, ws::DownloadBody(ws::kTargetCode, 600, "q7", piece)), 1);
  link.Close();
  EXPECT_TRUE(ReadFile(root.trelvane() + "/q7.cod").empty());
  ASSERT_TRUE(link.Connect(port));
  ASSERT_EQ(c.Download(ws::kTargetCode, image, "q7", 1013), 0) << driver.errors();
  EXPECT_EQ(ReadFile(root.trelvane() + "/q7.cod"), image);
  int32_t count = 0;
  ASSERT_TRUE(WaitDint(c, demo.count, &count, [](int32_t x) { return x > 0; }));

  // Stop, then a paused cold start: built but not running, the counter at its initial value.
  ASSERT_EQ(c.Stop(), 0);
  ASSERT_TRUE(root.Exists("q7.hot"));
  ASSERT_EQ(c.ColdStart("q7", true), 0);
  // Time for a cycle that should not run: the check below holds on a fast or a slow machine.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.Read({{ws::kItemStatus, 0}, {ws::kItemVar32, demo.count}}, &v));
  EXPECT_EQ(ws::get16(v[0].bytes.data()) & 0x0001, 0);
  EXPECT_EQ(v[1].number(), 0u);

  // The first cycle of a run removes the hot image: a stop writes it, one hot start uses it.
  WaitGone(root, "q7.hot");
  EXPECT_FALSE(root.Exists("q7.hot"));
  ASSERT_EQ(c.Stop(), 0);
  ASSERT_EQ(c.HotStart("q7"), 0);
  WaitGone(root, "q7.hot");
  EXPECT_FALSE(root.Exists("q7.hot"));

  EndInOrder(driver);
}

// Item values the workstation cross-checks against the image it downloaded, the 1022-byte
// budget of a multi-item read, memory reads, and the 32 client slots.
TEST(Workstation, ItemValuesBudgetMemoryReadsAndClientSlots) {
  ws::Bytes image = ReadFile(TRELVANE_DEMO_IMAGE);
  ASSERT_GT(image.size(), 4u);
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  StoreImage(root, image);
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  ws::TcpLink link;
  ASSERT_TRUE(link.Connect(port)) << driver.errors();
  ws::Client c(&link);

  std::vector<ws::Value> v;
  ASSERT_TRUE(c.Read({{ws::kItemIdent, 1}, {ws::kItemIdent, 2}, {ws::kItemIdent, 3},
                      {ws::kItemIdent, 4}, {ws::kItemIdent, 15}, {ws::kItemIdent, 99}},
                     &v));
  ASSERT_EQ(v[0].bytes.size(), 5u);
  EXPECT_EQ(v[0].bytes[0], 4);
  EXPECT_NE(v[0].bytes[1] & 0x80, 0) << "bit 31 of the option word";
  EXPECT_EQ(v[1].bytes, (ws::Bytes{4, 0xDE, 0x7F, 0xFF, 0xFF}));
  EXPECT_EQ(v[2].bytes, (ws::Bytes{4, 0x01, 0x62, 0x97, 0x8F}));
  EXPECT_EQ(v[3].bytes, (ws::Bytes{4, 0x00, 0x08, 0x06, 0x06}));
  EXPECT_EQ(v[4].bytes, (ws::Bytes{4, 0, 0, 0, 0}));
  EXPECT_EQ(v[5].bytes, (ws::Bytes{0}));

  // The code CRC is the image's last four bytes (little-endian in the image, big-endian on
  // the wire); the configured period is in microseconds.
  ASSERT_TRUE(c.Read({{ws::kItemCode, 0}, {ws::kItemCode, 1}, {ws::kItemPeriod, 1},
                      {ws::kItemStamp, 0}},
                     &v));
  uint32_t code_id = ws::get32(v[0].bytes.data());
  size_t n = image.size();
  uint32_t crc = uint32_t(image[n - 4]) | uint32_t(image[n - 3]) << 8 |
                 uint32_t(image[n - 2]) << 16 | uint32_t(image[n - 1]) << 24;
  EXPECT_EQ(ws::get32(v[1].bytes.data()), crc);
  EXPECT_EQ(ws::get32(v[2].bytes.data()), Q7DEMO_PERIOD_MS * 1000);
  EXPECT_EQ(ws::get32(v[3].bytes.data()), 20261215u);

  // Budget: three 256-byte items fit, a fourth does not, and neither does a 280-byte
  // identification item behind them: the read fails whole.
  std::vector<ws::Item> three(3, ws::Item{30, 0});
  ASSERT_TRUE(c.Read(three, &v));
  EXPECT_EQ(v[2].bytes, ws::Bytes(256, 0xFF));
  for (ws::Item last : {ws::Item{30, 0}, ws::Item{ws::kItemIdent, 2}}) {
    std::vector<ws::Item> items = three;
    items.push_back(last);
    ws::Answer a;
    ASSERT_TRUE(c.Request(ws::kTypeRead, ws::ReadItemsData(items), &a));
    EXPECT_EQ(a.status, 255);
    EXPECT_TRUE(a.data.empty());
  }
  ws::Answer a;
  ASSERT_TRUE(c.Request(ws::kTypeRead, {0}, &a));
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, ws::Bytes{0});

  // Memory reads: table, 32-bit offset, 16-bit length, code identifier.
  auto memory = [&](uint8_t table, uint32_t offset, uint16_t length, uint32_t id) {
    ws::Bytes d = {table};
    ws::put32(d, offset);
    ws::put16(d, length);
    ws::put32(d, id);
    ws::Answer r;
    EXPECT_TRUE(c.Request(8, d, &r));
    EXPECT_EQ(r.status, 0);
    return r.data;
  };
  ws::Bytes status = memory(0, 0, 16, code_id);
  ASSERT_EQ(status.size(), 8u + 16u);
  EXPECT_EQ(ws::Bytes(status.begin(), status.begin() + 8), (ws::Bytes{0, 0, 0, 0, 0, 0, 0, 16}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&status[8])), Q7DEMO_NAME);
  EXPECT_EQ(memory(40, 0, 4, code_id), ws::Bytes{6});
  EXPECT_EQ(memory(0, 0, 1001, code_id), ws::Bytes{6});
  EXPECT_EQ(memory(0, 0, 4, code_id ^ 1), ws::Bytes{70});
  EXPECT_EQ(memory(0, 0xFFFFFFF0u, 32, code_id), ws::Bytes{6}) << "range outside the table";
  EXPECT_EQ(memory(255, 0, 8, code_id).size(), 8u + 8u);

  // 32 clients hold every slot; a 33rd is closed at once, and a freed slot is taken again.
  std::vector<std::unique_ptr<ws::TcpLink>> links;
  for (int i = 1; i < 32; ++i) {
    links.push_back(std::make_unique<ws::TcpLink>());
    ASSERT_TRUE(links.back()->Connect(port));
    ws::Client other(links.back().get());
    ASSERT_EQ(other.Status(ws::kStatusProbe, {0, 1}), 0) << "client " << i + 1;
  }
  ws::TcpLink extra;
  ASSERT_TRUE(extra.Connect(port));
  ws::Client extra_client(&extra, 2000);
  EXPECT_EQ(extra_client.Status(ws::kStatusProbe, {0, 1}), -1) << "the 33rd is closed";
  links.front()->Close();
  bool served = false;
  auto until = std::chrono::steady_clock::now() + kSoon;
  while (!served && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(extra.Connect(port));
    served = extra_client.Status(ws::kStatusProbe, {0, 1}) == 0;
  }
  EXPECT_TRUE(served) << "a freed slot serves a new client";

  EndInOrder(driver);
}

// A stop signal at any moment of the start (before the handler is in place, during the
// cold start of the stored application, once it runs) ends the driver, and the stored
// application stays as it was.
TEST(Workstation, StopSignalDuringTheStartEndsTheDriverAndKeepsTheApplication) {
  ws::Bytes image = ReadFile(TRELVANE_DEMO_IMAGE);
  for (auto delay : {0ms, 5ms, 20ms, 80ms, 300ms}) {
    ws::DriverRoot root;
    ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
    StoreImage(root, image);
    testwire::HeldPort held;
    ws::DriverProcess driver(root, {"/port=" + std::to_string(held.port())});
    ASSERT_TRUE(driver.started());
    // The delay only picks the moment of the signal; nothing waits on it.
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(driver.SignalAndWaitEnd(SIGTERM, kEnd))
        << "signalled after " << delay.count() << " ms" << driver.NotEnded();
    // Ended in order, or by the signal's default action before the handler was in place.
    if (driver.exit_code() != 0) {
      EXPECT_EQ(driver.end_signal(), SIGTERM) << driver.exit_code() << "\n" << driver.errors();
    }
    EXPECT_EQ(ReadFile(root.trelvane() + "/q7.cod"), image) << delay.count() << " ms";
  }
}

// Stops and hot starts while other clients keep reading, then a stop signal with a download
// of new code still open: every stop and start answers, the driver ends in order and the
// cut-off download replaces nothing.
TEST(Workstation, StopsAndStartsUnderBusyReadersThenASignalWithADownloadOpen) {
  ws::Bytes image = ReadFile(TRELVANE_DEMO_IMAGE);
  DemoIndexes demo = Demo();
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  StoreImage(root, image);
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  ws::TcpLink link;
  ASSERT_TRUE(link.Connect(port)) << driver.errors();
  ws::Client c(&link);
  int32_t count = 0;
  ASSERT_TRUE(WaitDint(c, demo.count, &count, [](int32_t x) { return x > 0; }));

  // Readers on links of their own; a read may fail while the application is stopped.
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  struct Joiner {
    std::vector<std::thread> threads;
    std::atomic<bool>* done;
    ~Joiner() {
      *done = true;
      for (std::thread& t : threads) t.join();
    }
  } readers{{}, &done};
  for (int i = 0; i < 4; ++i)
    readers.threads.emplace_back([&] {
      ws::TcpLink own;
      if (!own.Connect(port)) return;
      ws::Client r(&own);
      std::string text;
      int32_t value = 0;
      while (!done) {
        bool read = r.ReadDint(demo.count, &value) | r.ReadString(demo.message, &text);
        if (read) ++answered;
      }
    });
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(c.Stop(), 0) << "round " << round << "\n" << driver.errors();
    ASSERT_EQ(c.HotStart("q7"), 0) << "round " << round << "\n" << driver.errors();
  }
  ASSERT_TRUE(WaitDint(c, demo.count, &count, [](int32_t x) { return x > 0; }));
  testwait::until([&] { return answered >= 20; }, kSoon, 20ms);
  EXPECT_GE(answered.load(), 20) << "the readers were served";

  // A code download needs the application stopped.
  ASSERT_EQ(c.Stop(), 0);
  ws::Bytes other(3000, 0x11);
  ASSERT_EQ(c.Status(ws::kDownloadOpen,
                     ws::DownloadBody(ws::kTargetCode, uint32_t(other.size()), "q7", {})),
            0);
  ws::Bytes piece(other.begin(), other.begin() + 1000);
  ASSERT_EQ(c.Status(ws::kDownloadWrite, ws::DownloadBody(ws::kTargetCode, 1000, "q7", piece)),
            0);
  ASSERT_NO_FATAL_FAILURE(EndInOrder(driver));
  EXPECT_EQ(ReadFile(root.trelvane() + "/q7.cod"), image);
}

// An on-line change to bytes that are no image is refused while the application runs on,
// and a stop after it answers and saves the hot image.
TEST(Workstation, RefusedOnlineChangeLeavesTheApplicationRunningAndStoppable) {
  ws::Bytes image = ReadFile(TRELVANE_DEMO_IMAGE);
  DemoIndexes demo = Demo();
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  StoreImage(root, image);
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  ws::TcpLink link;
  ASSERT_TRUE(link.Connect(port)) << driver.errors();
  ws::Client c(&link);
  int32_t count = 0;
  ASSERT_TRUE(WaitDint(c, demo.count, &count, [](int32_t x) { return x > 0; }));

  ws::Bytes junk(1500);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 13 + 1);
  // Stored at its close as it came; the change request checks it and refuses it with 43.
  EXPECT_EQ(c.Download(ws::kTargetChange, junk, "q7"), 0) << driver.errors();
  EXPECT_TRUE(root.Exists("System_Disk/Trelvane/q7.upd"));
  EXPECT_EQ(c.Status(ws::kOnlineChange, ws::ControlBody(0, 0, "q7")), 43);
  int32_t later = 0;
  ASSERT_TRUE(c.ReadDint(demo.count, &count));
  EXPECT_TRUE(WaitDint(c, demo.count, &later, [&](int32_t x) { return x > count; }))
      << "the old code runs on";
  EXPECT_EQ(ReadFile(root.trelvane() + "/q7.cod"), image);
  EXPECT_EQ(c.Stop(), 0) << driver.errors();
  EXPECT_TRUE(root.Exists("q7.hot"));

  EndInOrder(driver);
}

// An application that counts its cycles until the workstation writes GO, and then runs into
// a jump back to itself. Its program holds the cycle mutex for good: requests under the mutex
// are refused (status 1 after the 3 s wait), yet a stop reaches it.
struct Spinning {
  ws::Bytes image;
  uint16_t count = 0, go = 0;
};
Spinning SpinningApp() {
  Spinning s;
  Q7ImageBuilder b;
  b.app("SPIN", 1);
  s.count = b.var_dint("COUNT", 0).index;
  s.go = b.var_dint("GO", 0).index;
  b.var_dint("ONE", 1);
  b.var_bool("NOW", false);
  Q7Asm a(b.names());
  a.code(R"(
      ADD_DINT COUNT, COUNT, ONE
      GE_DINT  NOW, GO, ONE
      JMPF     NOW, done
    spin:
      JMP      spin
    done:
      RET)");
  std::vector<uint16_t> words = a.finish();
  EXPECT_TRUE(a.error().empty()) << a.error();
  b.program("MAIN", words);
  s.image = b.build();
  return s;
}

// Sends the application into its loop and waits until it holds the cycle (a read refused).
void SendIntoTheLoop(ws::Client& c, const Spinning& s, ws::DriverProcess& driver) {
  int32_t n = 0;
  ASSERT_TRUE(WaitDint(c, s.count, &n, [](int32_t x) { return x > 0; })) << driver.errors();
  ASSERT_EQ(c.Immediate(ws::WriteDint(s.go, 1)), 0);
  ASSERT_TRUE(testwait::until([&] { return !c.ReadDint(s.count, &n); }, kSoon, 20ms));
}

// A program that never ends its pass no longer leaves the driver without a way out: the
// workstation's stop reaches it (answered 0, "\q7.hot" saved), and after a new start so does
// the stop signal, which ends the driver in order.
TEST(Workstation, AStopReachesAProgramThatNeverEndsItsPass) {
  Spinning app = SpinningApp();
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  StoreImage(root, app.image);
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  ws::TcpLink link;
  ASSERT_TRUE(link.Connect(port)) << driver.errors();
  ws::Client c(&link);
  ASSERT_NO_FATAL_FAILURE(SendIntoTheLoop(c, app, driver));
  EXPECT_EQ(c.Stop(), 0) << driver.errors();
  EXPECT_TRUE(root.Exists("q7.hot"));
  EXPECT_NE(driver.errors().find("its running program is stopped"), std::string::npos)
      << driver.errors();

  ASSERT_EQ(c.ColdStart("q7"), 0) << driver.errors();
  WaitGone(root, "q7.hot");  // the new run's first cycle
  ASSERT_FALSE(root.Exists("q7.hot"));
  ASSERT_NO_FATAL_FAILURE(SendIntoTheLoop(c, app, driver));
  ASSERT_NO_FATAL_FAILURE(EndInOrder(driver));
  EXPECT_TRUE(root.Exists("q7.hot"));
}

// A client that sends requests and never reads the answers fills its connection; the driver
// goes on serving the others and ends in order on the stop signal.
TEST(Workstation, AClientThatNeverReadsHoldsUpNeitherOtherClientsNorTheEnd) {
  ws::Bytes image = ReadFile(TRELVANE_DEMO_IMAGE);
  DemoIndexes demo = Demo();
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  StoreImage(root, image);
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  ws::TcpLink link;
  ASSERT_TRUE(link.Connect(port)) << driver.errors();
  ws::Client c(&link);
  std::vector<ws::Value> v;
  ASSERT_TRUE(c.Read({{ws::kItemCode, 0}}, &v));
  uint32_t code_id = ws::get32(v[0].bytes.data());

  // Memory reads of 1000 bytes each, written without waiting until the connection takes no
  // more.
  ws::TcpLink stuck;
  ASSERT_TRUE(stuck.Connect(port));
  ws::Bytes data = {255};
  ws::put32(data, 0);
  ws::put16(data, 1000);
  ws::put32(data, code_id);
  ws::Bytes frame = ws::Frame(ws::kWorkstation, ws::RequestBody(1, 8, data));
  int sent = 0;
  size_t at = 0;
  auto until = std::chrono::steady_clock::now() + kSoon;
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::send(stuck.fd(), frame.data() + at, frame.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      // Full for half a second: the driver no longer takes requests from this client (on a
      // slow machine the fill may end sooner; the checks below hold either way).
      pollfd pfd{stuck.fd(), POLLOUT, 0};
      if (::poll(&pfd, 1, 500) == 0) break;
      continue;
    }
    at += size_t(n);
    if (at == frame.size()) {
      at = 0;
      ++sent;
    }
  }
  EXPECT_GT(sent, 100);

  // The others are served: the ping answers and the application runs on.
  int32_t count = 0, later = 0;
  ASSERT_TRUE(c.ReadDint(demo.count, &count)) << "after " << sent << " unread requests";
  EXPECT_TRUE(WaitDint(c, demo.count, &later, [&](int32_t x) { return x > count; }));
  ws::TcpLink fresh;
  ASSERT_TRUE(fresh.Connect(port));
  EXPECT_EQ(ws::Client(&fresh).Status(ws::kStatusProbe, {0, 1}), 0);

  driver.Signal(SIGTERM);
  ASSERT_TRUE(driver.WaitEnd(kEnd)) << "the end waits for the client that never reads";
  EXPECT_EQ(driver.exit_code(), 0) << driver.errors();
}

// The kernel as the driver's start leaves it, which no test binary's own set-up stands in
// for here, seen from outside: an application's standard function runs (MAX, number 22,
// gives its result instead of stopping the application with error 17); the texts of its
// LOG_MESSAGE (number 80) and the driver's own error texts (a workstation frame whose
// length is too large) reach an event client on port 9000; and the identification that its
// MB_DEVICE_ID (number 218) sets is what a Modbus master (libmodbus) reads with function 43.
TEST(Workstation, TheStartInstallsTheStandardFunctionsTheirServicesAndTheErrorTextsRoute) {
  constexpr uint8_t kUnit = 17;
  Q7ImageBuilder b;
  b.app("STF", 1).period_ms(100);
  const uint16_t top = b.var_dint("TOP", 0).index;
  b.var_dint("LOW", 7);
  b.var_dint("HIGH", 12);
  b.var_bool("LOGGED");
  b.var_string("FORMAT", 40, "MAX(7, 12) gave %d");
  b.var_bool("IDENTIFIED");
  b.var_string("VENDOR", 20, "Lindqvist Pumps");
  b.var_string("PRODUCT", 20, "LP-40");
  b.var_string("REVISION", 20, "2.7");
  b.var_uint("W0", 0x1234);
  b.var_uint("W1", 0xBEEF);
  MbSection map;  // a slave map, so that the communication server's Modbus frames are served
  map.node(1, kUnit, kSlaveMap, "MAP");
  map.request({.id = 1, .node = 1, .code = 3, .start = 0, .quantity = 2, .size = 4});
  b.modbus(map.bytes());
  Q7Asm a(b.names());
  a.code("CALL_STF 22, [TOP, LOW, HIGH]\n"
         "CALL_STF 80, [LOGGED, FORMAT, TOP, LOW, LOW, LOW]\n"
         "CALL_STF 218, [IDENTIFIED, VENDOR, PRODUCT, REVISION, W0, 2]\n"
         "RET");
  std::vector<uint16_t> words = a.finish();
  ASSERT_TRUE(a.error().empty()) << a.error();
  b.program("MAIN", words);
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  StoreImage(root, b.build());
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  ws::TcpLink link;
  ASSERT_TRUE(link.Connect(port)) << driver.errors();
  ws::Client c(&link);
  int32_t value = 0;
  EXPECT_TRUE(WaitDint(c, top, &value, [](int32_t x) { return x == 12; }))
      << "MAX(7, 12) gave " << value;

  // The event client takes error texts as they come; the keep-alive that follows its request
  // shows that the server has its subscription.
  evstest::Client events;
  ASSERT_TRUE(testwait::until([&] { return events.Connect(9000); }, kSoon, 20ms));
  evstest::Frame f;
  ASSERT_TRUE(testwait::until([&] { return events.TryFrame(&f); }, kSoon, 1ms));
  ASSERT_TRUE(events.Send(evstest::Request(0x20 | 0x08)));  // push, queue 4
  ASSERT_TRUE(testwait::until([&] { return events.TryFrame(&f); }, kSoon, 1ms));
  ws::TcpLink bad;
  ASSERT_TRUE(bad.Connect(port));
  ASSERT_TRUE(bad.Send({'Q', '7', 0x04, 0x01}));  // 1025: beyond the largest frame
  const std::string logged = "MAX(7, 12) gave 12";
  const std::string invalid = "Invalid frame size - endianness maybe incorrect";
  bool seen_logged = false, seen_invalid = false;
  testwait::until([&] {
    while (events.TryFrame(&f))
      for (const evstest::Event& e : f.events)
        if (e.type == 8 && e.sub == 1) {
          seen_logged = seen_logged || e.text() == logged;
          seen_invalid = seen_invalid || e.text() == invalid;
        }
    return seen_logged && seen_invalid;
  }, kSoon, 1ms);
  EXPECT_TRUE(seen_logged) << "the application's LOG_MESSAGE text on the event client";
  EXPECT_TRUE(seen_invalid) << "the driver's error text on the event client";
  EXPECT_EQ(ws::Client(&bad).Status(ws::kStatusProbe, {0, 1}), 0) << "the link serves on";

  // Function 43, MEI type 14: the basic objects (read code 1 from object 0), then private
  // object 0x81 (read code 4).
  modbus_t* master = modbus_new_tcp("127.0.0.1", port);
  ASSERT_NE(master, nullptr);
  modbus_set_slave(master, kUnit);
  ASSERT_EQ(modbus_connect(master), 0);
  auto identify = [&](const ws::Bytes& request, size_t length) {
    ws::Bytes answer = MbRawExact(master, request, 6 + length, kSoon);
    return std::string(answer.begin() + long(std::min<size_t>(6, answer.size())), answer.end());
  };
  auto object = [](char id, const std::string& text) {
    return std::string{id, char(text.size())} + text;
  };
  const std::string basic = std::string{char(kUnit), 43, 14, 1, 1, 0, 0, 3} +
                            object(0, "Lindqvist Pumps") + object(1, "LP-40") + object(2, "2.7");
  EXPECT_EQ(identify({kUnit, 43, 14, 1, 0}, basic.size()), basic) << "the identification it set";
  const std::string word = {char(kUnit), 43, 14, 4, char(0x83), 0, 0, 1, char(0x81), 2,
                            char(0xBE), char(0xEF)};
  EXPECT_EQ(identify({kUnit, 43, 14, 4, 0x81}, word.size()), word);
  modbus_close(master);
  modbus_free(master);

  link.Close();
  EndInOrder(driver);
}

// The serial link: the workstation's frames carry a CRC, high byte first, on a
// pseudo-terminal named in the port map.
TEST(Workstation, DownloadIdentificationAndVariableReadOverTheSerialLink) {
  ws::Bytes image = ReadFile(TRELVANE_DEMO_IMAGE);
  DemoIndexes demo = Demo();
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);

  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.WriteText("serial_ports.txt", std::string("com3 = ") + name + "\n"));
  ASSERT_TRUE(root.WriteText("extra_ports.txt", "COM3:115200,N,8,1\r\n"));
  ws::DriverProcess driver(root, {"/wait", "/port=0"});
  ws::SerialLink link(master);
  // A request the driver drops (port not open yet, noise flushed with it) is repeated after a
  // short wait, up to kSoon in all; a slow answer to an earlier try may then still stand in
  // the line, and Sync drops it before the client goes on with its patient time-out.
  ws::Client c(&link);
  auto answered_soon = [&](auto request) {
    c.set_timeout(1000);
    auto until = std::chrono::steady_clock::now() + kSoon;
    bool ok = false;
    while (!ok && std::chrono::steady_clock::now() < until) ok = request();
    c.set_timeout(Ms(kSoon));
    return ok && c.Sync();
  };
  // Without a TCP listener discovery still answers, announcing port 0.
  EXPECT_EQ(ws::Discover(11173, Ms(kSoon)), "disc:0,9000,Q7");

  // The driver may not have opened the port yet: repeat the first request until answered.
  ws::Answer a;
  ASSERT_TRUE(answered_soon([&] { return c.Request(ws::kTypePing, {}, &a); }))
      << driver.errors();
  EXPECT_EQ(a.status, 0);
  // Noise on the line is flushed; the repeated request is answered.
  ASSERT_TRUE(link.Send({0x01, 0x63, 0x00, 0x00}));
  EXPECT_TRUE(answered_soon([&] { return c.Status(ws::kStatusProbe, {0, 1}) == 0; }));

  // The application comes down the serial line, in frames of the largest length.
  ws::Bytes junk(1200, 0x5A);
  EXPECT_GT(c.Download(ws::kTargetCode, junk, "q7", 1015), 0);
  ASSERT_EQ(c.Download(ws::kTargetCode, image, "q7"), 0) << driver.errors();
  EXPECT_EQ(ReadFile(root.trelvane() + "/q7.cod"), image);

  std::vector<ws::Value> v;
  ASSERT_TRUE(c.Read({{ws::kItemIdent, 7}, {ws::kItemIdent, 8}, {ws::kItemName, 0}}, &v));
  EXPECT_EQ(v[0].text(), "Trelvane Runtime for RX-5xx3 - Multithreaded - Single application storing");
  EXPECT_EQ(v[0].bytes.size(), 1u + 74u);
  EXPECT_EQ(v[1].text(), "Quendrak");
  EXPECT_EQ(v[2].text(), Q7DEMO_NAME);
  int32_t first = 0, later = 0;
  ASSERT_TRUE(c.ReadDint(demo.count, &first));
  ASSERT_TRUE(WaitDint(c, demo.count, &later, [&](int32_t x) { return x > first; }));

  // A frame whose CRC is sent low byte first is dropped: no answer.
  ws::Bytes frame = ws::Frame(ws::kStatusProbe, {0, 1});
  uint16_t crc = ws::Crc16(frame.data(), frame.size());
  frame.push_back(uint8_t(crc));
  frame.push_back(uint8_t(crc >> 8));
  ASSERT_TRUE(link.Send(frame));
  uint8_t byte = 0;
  EXPECT_FALSE(link.Receive(&byte, 1, 700));
  EXPECT_EQ(c.Status(ws::kStatusProbe, {0, 1}), 0);

  ASSERT_NO_FATAL_FAILURE(EndInOrder(driver));
  ::close(slave);
  ::close(master);
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }
