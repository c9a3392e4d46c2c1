// Registry values from the registry file.
#include <gtest/gtest.h>

#include <cstring>

#include "host/registry.h"
#include "tests/host/host_test_root.h"

using HostRegistry = TempRoot;

TEST_F(HostRegistry, ReadsMultiStringsTextsAndNumbers) {
  Write(Trelvane("registry.txt"),
        "# LAN settings\n"
        "[Comm\\LAN1\\Parms\\TcpIp]\n"
        "IpAddress = multi:\"192.168.1.10\", \"10.0.0.1\"\n"
        "Subnetmask = multi:\"255.255.255.0\"\n"
        "Gateway = \"192.168.1.1\"\n"
        "[comm\\ndispower]\n"
        "LAN1 = dword:4\n");
  // The result is the number of refused lines, so 0 also shows that the "#" line is accepted as a
  // comment.
  EXPECT_EQ(host_registry_load(), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Comm\\LAN1\\Parms\\TcpIp", 0, 0, &key),
            ERROR_SUCCESS);
  uint8_t data[256];
  // The size goes in as the buffer's capacity and comes out as the value's length, so it is set
  // again before a call that needs the full buffer.
  DWORD size = sizeof data, type = 0;
  ASSERT_EQ(RegQueryValueEx(key, "IPADDRESS", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_STREQ(reinterpret_cast<char*>(data), "192.168.1.10");  // the first string
  // Each string counts with its terminating zero, 12 + 1 and 8 + 1, and one more zero ends the
  // list: 23 bytes.
  EXPECT_EQ(size, 13u + 9u + 1u);
  // Four bytes are too few, so the call fails but reports the size needed: 13 characters, their
  // zero and the list's final zero make 15.
  size = 4;
  EXPECT_EQ(RegQueryValueEx(key, "Subnetmask", nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 15u);
  size = sizeof data;
  ASSERT_EQ(RegQueryValueEx(key, "Gateway", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Comm\\NdisPower", 0, 0, &key), ERROR_SUCCESS);
  DWORD value = 0;
  size = sizeof value;
  ASSERT_EQ(RegQueryValueEx(key, "lan1", nullptr, &type, reinterpret_cast<uint8_t*>(&value),
                            &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 4u);
  EXPECT_EQ(RegDeleteValue(key, "LAN1"), ERROR_SUCCESS);  // in memory only
  RegCloseKey(key);
  EXPECT_NE(Read(Trelvane("registry.txt")).find("LAN1 = dword:4"), std::string::npos);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Comm\\LAN2\\Parms\\TcpIp", 0, 0, &key),
            ERROR_FILE_NOT_FOUND);
}

// Refused are a value before any key, a key without its closing bracket, an unclosed quote, a
// number that is not one, a number of 2^32 that exceeds a DWORD, and a line without "=". The third
// and last lines are good and must still take effect.
TEST_F(HostRegistry, MalformedLinesAreReportedAndSkipped) {
  testing::internal::CaptureStderr();
  int refused = host_registry_load_text(
      "Orphan = \"x\"\n"
      "[Comm\\LAN2\\Parms\\TcpIp\n"
      "[Comm\\LAN2\\Parms\\TcpIp]\n"
      "IpAddress = multi:\"1.2.3.4\n"
      "Bad = dword:zz\n"
      "Big = dword:0x100000000\n"
      "NoEquals\n"
      "Subnetmask = multi:\"255.0.0.0\"\n");
  std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, 6);
  EXPECT_NE(message.find("registry.txt line 1"), std::string::npos);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Comm\\LAN2\\Parms\\TcpIp", 0, 0, &key),
            ERROR_SUCCESS);
  uint8_t data[64];
  DWORD size = sizeof data;
  // A malformed value is left out entirely, not stored in part. The type pointer may be null when
  // the caller does not need it.
  EXPECT_EQ(RegQueryValueEx(key, "IpAddress", nullptr, nullptr, data, &size),
            ERROR_FILE_NOT_FOUND);
  size = sizeof data;
  EXPECT_EQ(RegQueryValueEx(key, "Subnetmask", nullptr, nullptr, data, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  // The registry is not part of the fixture, so an empty text is loaded to keep these values from
  // reaching later tests.
  host_registry_load_text("");
}
