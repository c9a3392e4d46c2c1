// Discovery on its standard port 11173 with the default TCP port. A driver process would
// hold the same port: the test takes a resource lock and a network of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "comm/q7_cs.h"
#include "tests/comm/cs_test_support.h"
#include "tests/e2e/ws_driver.h"

namespace {

TEST(CsDefaultPorts, DiscoveryAnnouncesTheDefaultPort) {
  static Q7CsServer server;
  Q7CsSettings settings{Q7CS_DEFAULT_TCP_PORT, 1, nullptr, 0};
  Q7Cs_Open(&server, &settings);
  ASSERT_GE(server.udp_socket, 0);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(11173);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, "disc", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string got;
  cstest::wait_until(
      [&] {
        char buf[64];
        ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) got.assign(buf, size_t(r));
        return !got.empty();
      },
      [&] { Q7Cs_Poll(&server); });
  ::close(fd);
  Q7Cs_Close(&server);
  // Announced even when the listener could not open (port 502 may need privileges).
  EXPECT_EQ(got, "disc:502,9000,Q7");
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }
