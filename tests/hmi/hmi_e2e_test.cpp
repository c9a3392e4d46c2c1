// The installed driver with the stand-in HMI program: an application with an HMI link record
// publishes two STRINGs; the test plays the HMI side of the shared-register file and the PC
// tool on the HMI link's port.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/ce_files.h"
#include "host/fleetmem.h"
#include "platform/hmi_link.h"
#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/hmi/hmi_client.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kSoon = 30s;

std::string RegisterText(uint32_t reg) {
  char text[300];
  host_fleet_get_text(reg, text, sizeof text);
  return text;
}

TEST(HmiEndToEnd, PublishedStringsAndTheHmiProgramWithTheInstalledDriver) {
  Q7ImageBuilder b;
  b.app("HMIE2E", 1).period_ms(10);
  b.var_dint("R5", 5);
  b.var_dint("R6", 6);
  b.var_bool("OK", false);
  b.var_bool("OK2", false);
  Q7Var link = b.var_bool("LINK", false);
  b.var_string("OUT", 20);
  Q7Var in = b.var_string("IN", 20, "initial");
  Q7Asm a(b.names());
  a.name("PUBF", b.cfunc("PUB_STRING"));
  a.code("CALL_CFUNC PUBF, [R5, OUT, OK], 0\nCALL_CFUNC PUBF, [R6, IN, OK2], 0\n"
         "CONST_STRING OUT, \"from app\"\nRET\n");
  std::vector<uint16_t> words = a.finish();
  ASSERT_FALSE(words.empty()) << a.error();
  b.program("MAIN", words);
  b.io_config(Q7Builder_IoChain({{7, 0, link.index, 1}}));
  ws::Bytes image = b.build();

  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  testwire::HeldPort hmi_held;
  const uint16_t hmi_port = hmi_held.port();
  ASSERT_TRUE(root.WriteText("controller.txt", "hmi_port = " + std::to_string(hmi_port) + "\n"));
  const std::string program = root.trelvane() + "/Sirevo-TSL.exe";
  std::filesystem::copy_file(TRELVANE_SOURCE_DIR "/tools/hmi_stand_in.py", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::ofstream(root.trelvane() + "/q7.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), long(image.size()));
  testwire::HeldPort held;
  const uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  ASSERT_TRUE(driver.started());
  ws::TcpLink wlink;
  ASSERT_TRUE(wlink.Connect(port)) << driver.errors();
  ws::Client c(&wlink);

  // The first cycle starts the HMI program with an empty command line.
  const std::string log = "System_Disk/Trelvane/Sirevo-TSL.log";
  ASSERT_TRUE(testwait::until([&] { return root.ReadText(log).find("start") != std::string::npos; },
                              kSoon, 20ms))
      << driver.errors();
  EXPECT_NE(root.ReadText(log).find("args=0"), std::string::npos) << root.ReadText(log);

  // The HMI's side of the string registers.
  ASSERT_EQ(host_set_root(root.path().c_str()), 0);
  ASSERT_EQ(host_fleet_open(), 0);
  EXPECT_TRUE(testwait::until([&] { return RegisterText(5) == "from app"; }, kSoon, 20ms))
      << RegisterText(5);
  EXPECT_TRUE(testwait::until([&] { return RegisterText(6) == "initial"; }, kSoon, 20ms));
  host_fleet_set_hmi_text(6, "from hmi");
  std::string value;
  EXPECT_TRUE(testwait::until([&] { return c.ReadString(in.index, &value) && value == "from hmi"; },
                              kSoon, 20ms))
      << value;

  // The tool on the link's port: no memory card in this ROOT.
  hmitool::Client tool;
  ASSERT_TRUE(tool.Connect(hmi_port));
  ASSERT_TRUE(tool.SendHeader(HMI_CARD_QUERY));
  EXPECT_EQ(tool.Answer(), HMI_CARD_NO);

  // The orderly end stops the application: the link tells the HMI program to quit.
  driver.Signal(SIGTERM);
  ASSERT_TRUE(driver.WaitEnd(60s));
  EXPECT_EQ(driver.exit_code(), 0) << driver.errors();
  EXPECT_TRUE(testwait::until([&] { return root.ReadText(log).find("quit") != std::string::npos; },
                              kSoon, 20ms))
      << root.ReadText(log);
  host_fleet_close();
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }
