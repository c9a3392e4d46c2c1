// The installed driver with an application that has a scheduler record and public outputs at
// 5001..5003, on a held controller clock: the schedule tool sets the clock and uploads a
// schedule over the service's port, and the outputs, read over the workstation link, switch
// at the scheduled minute; the tool reads the clock back and downloads the file.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/sched/sched_app.h"
#include "tests/sched/sched_file_builder.h"
#include "tests/sched/sched_tool.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kSoon = 30s;

struct Outputs {
  int b = -1;
  int32_t d = 0;
  float r = 0;
  bool operator==(const Outputs& o) const { return b == o.b && d == o.d && r == o.r; }
};

bool ReadOutputs(ws::Client& c, const schedtest::SchedApp& app, Outputs* out) {
  std::vector<ws::Value> v;
  if (!c.Read({{ws::kItemVar8, app.out_b[1]}, {ws::kItemVar32, app.out_d[1]},
               {ws::kItemVar32, app.out_r[1]}},
              &v) ||
      v.size() != 3)
    return false;
  out->b = int(v[0].number());
  out->d = int32_t(uint32_t(v[1].number()));
  out->r = std::bit_cast<float>(uint32_t(v[2].number()));
  return true;
}

// A new session of the tool, as soon as the service accepts one (once a second).
bool Session(schedtest::Tool& tool) {
  return testwait::until([&] { return tool.Connect(); }, kSoon, 100ms);
}

TEST(ScheduleEndToEnd, AnUploadedScheduleSwitchesOutputsAtItsMinute) {
  schedtest::SchedApp app;
  ws::Bytes image = app.b.build();
  schedtest::SchedFile file;
  file.Channel(1).Defaults(1, false, -1, "-1.5").Period0(1).Weekdays(1, 0, 1, 0x02, 1);
  file.Slot(1, 0, 1, 1, 8, 0, 17, 30, true, 100, "2.5");

  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  testwire::HeldPort sched_held;
  const uint16_t sched_port = sched_held.port();
  ASSERT_TRUE(root.WriteText("controller.txt",
                             "clock = held\nsched_port = " + std::to_string(sched_port) + "\n"));
  ASSERT_TRUE(root.StoreCode(image));
  testwire::HeldPort held;
  const uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  ASSERT_TRUE(driver.started());
  ws::TcpLink link;
  ASSERT_TRUE(link.Connect(port)) << driver.errors();
  ws::Client c(&link);

  // Monday 14 December 2026, 7:59: the schedule arrives a minute before its slot.
  schedtest::Tool tool(sched_port, schedtest::kKey);
  ASSERT_TRUE(Session(tool)) << driver.errors();
  uint16_t answer = 0;
  ASSERT_TRUE(tool.SetClock(20261214, 75900, &answer));
  EXPECT_EQ(answer, schedtest::Tool::ClockSetAnswer(20261214, 75900));
  ws::Bytes reply;
  ASSERT_TRUE(tool.Upload(file.Bytes(), &reply)) << driver.errors();
  EXPECT_EQ(root.ReadText("System_Disk/Trelvane/schedule_in_pac.txt"), file.Text());

  Outputs now;
  const Outputs defaults{0, -1, -1.5f}, slot{1, 100, 2.5f};
  EXPECT_TRUE(testwait::until([&] { return ReadOutputs(c, app, &now) && now == defaults; }, kSoon,
                              50ms))
      << now.b << " " << now.d << " " << now.r << "\n" << driver.errors();

  ASSERT_TRUE(Session(tool));
  ASSERT_TRUE(tool.SetClock(20261214, 80000, &answer));
  EXPECT_TRUE(testwait::until([&] { return ReadOutputs(c, app, &now) && now == slot; }, kSoon,
                              50ms))
      << now.b << " " << now.d << " " << now.r;
  // The clock stands where it was set.
  uint32_t date = 0, time = 0;
  EXPECT_TRUE(testwait::until([&] { return tool.ReadClock(&date, &time) && time == 80000; },
                              kSoon, 100ms))
      << date << " " << time;
  EXPECT_EQ(date, 20261214u);

  ASSERT_TRUE(tool.SetClock(20261214, 173000, &answer));
  EXPECT_TRUE(testwait::until([&] { return ReadOutputs(c, app, &now) && now == defaults; }, kSoon,
                              50ms));

  ASSERT_TRUE(Session(tool));
  int32_t size = 0;
  ws::Bytes got;
  ASSERT_TRUE(tool.Download(&size, &got));
  EXPECT_EQ(got, file.Bytes());

  EXPECT_TRUE(driver.EndInOrder()) << driver.errors();
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }
