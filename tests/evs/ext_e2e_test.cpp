// A second driver process as the producer: its application publishes a counter; an event
// client sees its events on port 9000, and external variables in this process take its
// values until the producer vanishes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_driver.h"
#include "tests/evs/evs_client.h"
#include "tests/evs/ext_support.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using namespace exttest;
using evstest::Client;
using evstest::Frame;
using evstest::Request;

constexpr auto kSoon = 30s;

// The producer: COUNT (DINT, public address 100) counts every cycle.
Bytes ProducerImage() {
  Q7ImageBuilder b;
  b.app("PRODUCER", 1);
  uint16_t count = b.var_dint("COUNT", 0).index;
  b.var_dint("ONE", 1);
  Q7Asm a(b.names());
  a.code("ADD_DINT COUNT, COUNT, ONE\nRET");
  b.program("MAIN", a.finish());
  Bytes list{Q7T_DINT, 0, uint8_t(count), uint8_t(count >> 8), 100, 0, 0, 0, 0};
  b.public_list(list);
  return b.build();
}

TEST(ExternalProducer, ValuesFromAnotherDriverUntilItVanishes) {
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  Bytes image = ProducerImage();
  std::ofstream(root.trelvane() + "/q7.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), long(image.size()));
  testwire::HeldPort held;
  ws::DriverProcess producer(root, {"/port=" + std::to_string(held.port())});

  // An event client on the producer's port 9000: the application's public variable arrives
  // by its address.
  Client events;
  ASSERT_TRUE(testwait::until([&] { return events.Connect(9000); }, kSoon, 20ms))
      << producer.errors();
  Frame f;
  ASSERT_TRUE(testwait::until([&] { return events.TryFrame(&f); }, kSoon, 1ms));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].type, 8);
  ASSERT_TRUE(events.Send(Request(0x05)));
  bool by_address = testwait::until([&] {
    if (!events.TryFrame(&f)) return false;
    events.Send(Request(0x05));
    for (const auto& e : f.events)
      if (e.type == 4 && e.sub == 255 && e.data.size() == 9 && e.data[0] == 0 && e.data[1] == 100)
        return true;
    return false;
  }, kSoon, 1ms);
  EXPECT_TRUE(by_address);
  events.Close();

  // The consumer in this process: X takes the producer's COUNT, ST the link status.
  Q7ImageBuilder b;
  b.app("CONSUMER", 1);
  uint16_t st = b.var_dint("ST", -1).index;
  uint16_t x = b.var_dint("X", 0).index;
  Bytes vars;
  VarEntry(vars, Q7T_DINT, 2, st, 0);
  VarEntry(vars, Q7T_DINT, 1, x, 100);
  vars.push_back(0);
  Bytes links;
  LinkRecord(links, 9000, 0, 0, 2);
  links.push_back(0);
  links.push_back(0);
  b.ext_links(links, vars);
  Consumer c(b);
  ASSERT_EQ(c.rc(), 0);
  ASSERT_TRUE(testwait::until([&] { return c.Dint(st) == 0 && c.Dint(x) > 0; }, kSoon, 1ms,
                              [&] { c.Cycle(); }))
      << "status " << c.Dint(st);
  int32_t first = c.Dint(x);
  ASSERT_TRUE(testwait::until([&] { return c.Dint(x) > first; }, kSoon, 1ms, [&] { c.Cycle(); }));

  // The producer vanishes without a word.
  producer.Signal(SIGKILL);
  ASSERT_TRUE(producer.WaitEnd(kSoon));
  ASSERT_TRUE(testwait::until([&] { return c.Dint(st) == 2 || c.Dint(st) == 3; }, kSoon, 1ms,
                              [&] { c.Cycle(100); }))
      << "status " << c.Dint(st);
  int32_t last = c.Dint(x);
  for (int i = 0; i < 100; ++i) c.Cycle(100);
  EXPECT_EQ(c.Dint(x), last);
  EXPECT_EQ(c.Dint(st), 2) << "the producer stays away: not connected, tried every 5 s";
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }
