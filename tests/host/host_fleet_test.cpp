// Shared registers: typed values and strings, seen by a second process through the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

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

// A register holds one text: whichever side wrote last, both read that.
TEST_F(HostFleet, RegisterReadsAsTheTextWrittenLast) {
  char text[64];
  UserGetReg_Str_Trelvane(3, text, sizeof text);
  EXPECT_STREQ(text, "");
  UserSetReg_Str_Trelvane(3, "from runtime", 40);
  UserGetReg_Str_Trelvane(3, text, sizeof text);
  EXPECT_STREQ(text, "from runtime");
  host_fleet_set_hmi_text(3, "from hmi");
  UserGetReg_Str_Trelvane(3, text, sizeof text);
  EXPECT_STREQ(text, "from hmi");
  UserSetReg_Str_Trelvane(3, "runtime again", 40);
  host_fleet_get_text(3, text, sizeof text);
  EXPECT_STREQ(text, "runtime again");
  host_fleet_get_runtime_text(3, text, sizeof text);
  EXPECT_STREQ(text, "runtime again");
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

// The HMI program maps the file itself and follows the layout of fleetmem.h. The two
// processes share no lock: while the HMI is inside its text, the runtime publishing its own
// text must neither hold the HMI up nor make the HMI's half-written text look finished. This
// HMI takes its stamp as it finishes a text.
TEST_F(HostFleet, HmiAndRuntimeWriteTheirTextsIndependently) {
  constexpr uint32_t reg = 9;
  host_fleet_set_hmi_text(reg, "HMI-OLD-TEXT");
  std::string path = (root_ / Trelvane("fleetmem.shm")).string();
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = mmap(nullptr, FLEET_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(map, MAP_FAILED);
  uint8_t* record = static_cast<uint8_t*>(map) + FLEET_HEADER + FLEET_REGISTERS * 8 +
                    reg * FLEET_STRING_RECORD;
  std::atomic_ref<uint16_t> runtime_seq(*reinterpret_cast<uint16_t*>(record));
  std::atomic_ref<uint16_t> hmi_seq(*reinterpret_cast<uint16_t*>(record + 2));
  std::atomic_ref<uint32_t> hmi_stamp(*reinterpret_cast<uint32_t*>(record + 12));
  std::atomic_ref<uint32_t> counter(*reinterpret_cast<uint32_t*>(record + 16));
  char* hmi_text = reinterpret_cast<char*>(record + 24 + FLEET_TEXT);
  const char* runtime_text = reinterpret_cast<const char*>(record + 24);

  // The HMI begins its write and has done half of it.
  uint16_t h = hmi_seq.load();
  ASSERT_EQ(h & 1u, 0u);
  hmi_seq.store(uint16_t(h + 1));
  memcpy(hmi_text, "HMI-NE", 6);

  UserSetReg_Str_Trelvane(reg, "runtime two", 80);
  EXPECT_EQ(hmi_seq.load(), uint16_t(h + 1)) << "the HMI's write looks finished";
  // The HMI reads the runtime's text as its layout tells: a stable, even sequence word.
  uint16_t r = runtime_seq.load();
  EXPECT_EQ(r & 1u, 0u) << "the runtime's text looks busy while no one writes it";
  EXPECT_STREQ(runtime_text, "runtime two");

  // The HMI finishes; the runtime then reads the whole new text.
  memcpy(hmi_text, "HMI-NEW-TEXT", 13);
  hmi_stamp.store(counter.fetch_add(1) + 1);
  hmi_seq.store(uint16_t(h + 2));
  char text[64];
  UserGetReg_Str_Trelvane(reg, text, sizeof text);
  EXPECT_STREQ(text, "HMI-NEW-TEXT");

  // The other way round: a runtime in another process is inside its text while this side
  // writes the HMI's text. The runtime's mark stays, and its finished text reads whole.
  r = runtime_seq.load();
  runtime_seq.store(uint16_t(r + 1));
  memcpy(const_cast<char*>(runtime_text), "runtime th", 10);
  host_fleet_set_hmi_text(reg, "HMI-THIRD");
  EXPECT_EQ(runtime_seq.load(), uint16_t(r + 1)) << "the runtime's write looks finished";
  memcpy(const_cast<char*>(runtime_text), "runtime three", 14);
  runtime_seq.store(uint16_t(r + 2));
  host_fleet_get_runtime_text(reg, text, sizeof text);
  EXPECT_STREQ(text, "runtime three");
  UserGetReg_Str_Trelvane(reg, text, sizeof text);
  EXPECT_STREQ(text, "HMI-THIRD");
  munmap(map, FLEET_FILE_SIZE);
}
