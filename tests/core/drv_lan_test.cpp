// LAN settings from the registry file and the heartbeat on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "host/registry.h"
#include "platform/lan.h"
#include "platform/lan_ip.h"

namespace {

TEST(LanText, ValidIpv4Texts) {
  // An empty group passes, as in "1..22.33", but the number of groups, the limit of 255 and stray
  // characters are checked.
  for (const char* ok : {"10.0.0.1", "255.255.255.255", "1.2.3.4", "1..22.33"})
    EXPECT_EQ(lan_is_valid_ip(ok), 1) << ok;
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.999", "1.2.3.a",
                          "1234567890.123456", "", "1.2.3.4 ", "-1.2.3.4"})
    EXPECT_EQ(lan_is_valid_ip(bad), 0) << bad;
  EXPECT_EQ(lan_is_valid_ip(nullptr), 0);
}

TEST(LanText, HeartbeatDestination) {
  struct Case {
    const char* address;
    const char* mask;
    const char* destination;  // nullptr: refused
  } cases[] = {
      {"10.1.2.3", "255.255.0.0", "10.1.255.255"},
      {"192.168.1.5", "255.255.255.0", "192.168.1.255"},
      {"192.168.1.5", "", "192.168.1.255"},
      {"", "255.255.255.0", nullptr},
      {"300.1.2.3", "255.255.255.0", nullptr},
      {"1.2.3.4x", "255.255.255.0", nullptr},
  };
  for (const Case& c : cases) {
    char out[LAN_TEXT] = {};
    bool ok = lan_heartbeat_destination(c.address, c.mask, out);
    EXPECT_EQ(ok, c.destination != nullptr) << c.address;
    // Both conditions are needed: a wrongly accepted address has no expected text to compare with.
    if (ok && c.destination) {
      EXPECT_STREQ(out, c.destination);
    }
  }
}

TEST(LanSettings, ReadFromTheRegistryAndUnreadableValuesKeepTheirText) {
  ASSERT_EQ(host_registry_load_text("[Comm\\LAN1\\Parms\\TcpIp]\n"
                                    "IpAddress = multi:\"192.168.7.9\",\"10.0.0.1\"\n"
                                    "Subnetmask = multi:\"255.255.255.0\"\n"
                                    "[Comm\\LAN2\\Parms\\TcpIp]\n"
                                    "IpAddress = multi:\"10.9.8.7\"\n"),
            0);
  // The LAN2 section below has no Subnetmask, so this text must survive the read.
  snprintf(lan_lan2_mask, LAN_TEXT, "kept");
  lan_read_settings_lan1();
  lan_read_settings_lan2();
  // Of several values in a multi entry, the first is taken.
  EXPECT_STREQ(lan_lan1_address, "192.168.7.9");
  EXPECT_STREQ(lan_lan1_mask, "255.255.255.0");
  EXPECT_STREQ(lan_lan2_address, "10.9.8.7");
  EXPECT_STREQ(lan_lan2_mask, "kept");
}

TEST(LanHeartbeat, TenOnesFromPort40751ToPort40753) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(LAN_HEARTBEAT_DEST_PORT);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound before anything is sent, because a datagram to a port without a socket is lost, not
  // kept.
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // LAN1 on loopback; LAN2 has no address, which must not keep LAN1's heartbeat back.
  ASSERT_EQ(host_registry_load_text("[Comm\\LAN1\\Parms\\TcpIp]\n"
                                    "IpAddress = multi:\"127.0.0.1\"\n"
                                    "Subnetmask = multi:\"255.255.255.0\"\n"),
            0);
  // These buffers are global and may still hold text from an earlier test in the same process.
  lan_lan2_address[0] = lan_lan2_mask[0] = '\0';
  lan_read_settings_lan1();
  // Opening follows the settings and precedes sending, so the heartbeat works from the loopback
  // address just read.
  lan_open_heartbeats();
  lan_send_heartbeats();

  pollfd p{rx, POLLIN, 0};
  // Limits the wait to 10 seconds; without it, a missing heartbeat would leave the blocking
  // recvfrom hanging.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char data[64];
  sockaddr_in from{};
  socklen_t n = sizeof from;
  ssize_t got = recvfrom(rx, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &n);
  // A failed receive returns -1, which as a size_t would be a huge length, so it is turned into an
  // empty text.
  EXPECT_EQ(std::string(data, size_t(got > 0 ? got : 0)), "1111111111");
  // The source port is checked too, so the heartbeat socket must be bound to its own port, not to
  // one the system picks.
  EXPECT_EQ(ntohs(from.sin_port), LAN_HEARTBEAT_PORT_LAN1);
  lan_close_heartbeats();
  close(rx);
}

}  // namespace
