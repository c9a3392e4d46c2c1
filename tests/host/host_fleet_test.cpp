// Shared registers: typed values and strings, seen by a second process through the file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "host/fleetmem.h"
#include "tests/host/host_test_root.h"

class HostFleet : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ASSERT_EQ(host_fleet_open(), 0);
  }
  void TearDown() override {
    host_fleet_close();
    TempRoot::TearDown();
  }
};

TEST_F(HostFleet, TypedValuesRoundTrip) {
  UserShare_Set_Coil(1, 7);
  uint8_t coil = 0;
  UserShare_Get_Coil(1, &coil);
  EXPECT_EQ(coil, 1);
  UserShare_Set_Short(8203, FLEET_QUIT_CODE_1);
  int16_t s = 0;
  UserShare_Get_Short(8203, &s);
  EXPECT_EQ(s, FLEET_QUIT_CODE_1);
  UserShare_Set_Long(5002, -123456);
  int32_t l = 0;
  UserShare_Get_Long(5002, &l);
  EXPECT_EQ(l, -123456);
  UserShare_Set_Float(5003, 1.5f);
  float f = 0;
  UserShare_Get_Float(5003, &f);
  EXPECT_EQ(f, 1.5f);
  UserShare_Set_Int64(8192, 0x89ABCDEFu, 0x01234567u);  // low half first
  uint32_t lo = 0, hi = 0;
  UserShare_Get_Int64(8192, &lo, &hi);
  EXPECT_EQ(lo, 0x89ABCDEFu);
  EXPECT_EQ(hi, 0x01234567u);
  // Addresses outside the map are ignored and read 0.
  UserShare_Set_Long(0, 5);
  UserShare_Set_Long(FLEET_REGISTERS, 5);
  UserShare_Get_Long(FLEET_REGISTERS, &l);
  EXPECT_EQ(l, 0);
  UserShare_Get_Long(8215, &l);
  EXPECT_EQ(l, 0);
}

TEST_F(HostFleet, StringsAreCutToLengthAndField) {
  UserSetReg_Str_Trelvane(1, "hello world", 5);
  char text[300];
  host_fleet_get_runtime_text(1, text, sizeof text);
  EXPECT_STREQ(text, "hello");
  std::string long_text(400, 'x');
  UserSetReg_Str_Trelvane(1024, long_text.c_str(), 400);
  host_fleet_get_runtime_text(1024, text, sizeof text);
  EXPECT_EQ(strlen(text), 255u);
  host_fleet_set_hmi_text(2, "from hmi");
  UserGetReg_Str_Trelvane(2, text, 5);  // buffer of 5: four characters and the NUL
  EXPECT_STREQ(text, "from");
  UserSetReg_Str_Trelvane(1025, "x", 1);  // outside: ignored
  UserGetReg_Str_Trelvane(0, text, sizeof text);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(UserGetReg_Str_flag_for_Sirevo(1025), 0);
}

TEST_F(HostFleet, SecondProcessSeesAndWrites) {
  UserShare_Set_Short(8204, FLEET_QUIT_CODE_2);
  UserSetReg_Str_Trelvane(7, "runtime text", 80);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A fresh mapping of the same file, as another program would open it.
    host_fleet_close();
    if (host_fleet_open() != 0) _exit(10);
    int16_t quit = 0;
    UserShare_Get_Short(8204, &quit);
    if (quit != FLEET_QUIT_CODE_2) _exit(11);
    char text[64];
    host_fleet_get_runtime_text(7, text, sizeof text);
    if (strcmp(text, "runtime text") != 0) _exit(12);
    host_fleet_set_hmi_text(7, "hmi text");
    host_fleet_set_flag(7, 1);
    UserShare_Set_Short(8208, 3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  char text[64];
  UserGetReg_Str_Trelvane(7, text, sizeof text);
  EXPECT_STREQ(text, "hmi text");
  EXPECT_EQ(UserGetReg_Str_flag_for_Sirevo(7), 1);
  int16_t read_count = 0;
  UserShare_Get_Short(8208, &read_count);
  EXPECT_EQ(read_count, 3);
}

TEST_F(HostFleet, DamagedFileIsSetUpAgain) {
  host_fleet_close();
  Write(Trelvane("fleetmem.shm"), "not a register file");
  ASSERT_EQ(host_fleet_open(), 0);
  EXPECT_EQ(std::filesystem::file_size(root_ / Trelvane("fleetmem.shm")), FLEET_FILE_SIZE);
  int16_t v = 1;
  UserShare_Get_Short(8203, &v);
  EXPECT_EQ(v, 0);
}
