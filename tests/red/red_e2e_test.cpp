// End to end: two installed drivers given the main and backup roles by the test-only
// setting, each in a ROOT and a network namespace of its own, linked by two veth pairs (LAN1
// for the alive datagrams and the shared address, LAN2 for the pair link) and by two linked
// pseudo-terminals (the serial alive link). The active one is killed with SIGKILL; the
// standby takes over with its copy of the application.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "tests/e2e/ws_driver.h"
#include "tests/red/red_support.h"
#include "tests/support/driver_proc.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// ---- network namespaces and veth pairs, made in process (no tool: a tool started in a
// user namespace would run without the rights the test holds there) ----------------------------

// A fresh network namespace with its loopback up, kept by the descriptor; -1 when refused.
int MakeNetns(std::string* why) {
  int fd = -1;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    if (!ws::LoopbackUp()) {
      *why = "no loopback in a new network namespace";
      return;
    }
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  });
  t.join();
  return fd;
}

struct Request {
  nlmsghdr h;
  ifinfomsg i;
  char attrs[512];
};

rtattr* Attr(nlmsghdr* h, unsigned short type, const void* data, size_t n) {
  auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(h) + NLMSG_ALIGN(h->nlmsg_len));
  a->rta_type = type;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
  if (n) std::memcpy(RTA_DATA(a), data, n);
  h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len);
  return a;
}

void End(nlmsghdr* h, rtattr* nest) {
  nest->rta_len = static_cast<unsigned short>(reinterpret_cast<char*>(h) + h->nlmsg_len -
                                              reinterpret_cast<char*>(nest));
}

// A veth pair: `a` in the namespace of `ns_a`, its peer `b` in that of `ns_b`.
bool AddVeth(const std::string& a, int ns_a, const std::string& b, int ns_b, std::string* why) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    *why = std::string("netlink: ") + std::strerror(errno);
    return false;
  }
  Request r{};
  r.h.nlmsg_len = NLMSG_LENGTH(sizeof r.i);
  r.h.nlmsg_type = RTM_NEWLINK;
  r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  r.i.ifi_family = AF_UNSPEC;
  Attr(&r.h, IFLA_IFNAME, a.c_str(), a.size() + 1);
  Attr(&r.h, IFLA_NET_NS_FD, &ns_a, sizeof ns_a);
  rtattr* info = Attr(&r.h, IFLA_LINKINFO, nullptr, 0);
  Attr(&r.h, IFLA_INFO_KIND, "veth", 4);
  rtattr* data = Attr(&r.h, IFLA_INFO_DATA, nullptr, 0);
  rtattr* peer = Attr(&r.h, VETH_INFO_PEER, nullptr, 0);
  r.h.nlmsg_len += sizeof(ifinfomsg);  // the peer's own (empty) interface message
  Attr(&r.h, IFLA_IFNAME, b.c_str(), b.size() + 1);
  Attr(&r.h, IFLA_NET_NS_FD, &ns_b, sizeof ns_b);
  End(&r.h, peer);
  End(&r.h, data);
  End(&r.h, info);
  bool ok = ::send(fd, &r, r.h.nlmsg_len, 0) == ssize_t(r.h.nlmsg_len);
  char answer[1024];
  ssize_t n = ok ? ::recv(fd, answer, sizeof answer, 0) : -1;
  ::close(fd);
  auto* h = reinterpret_cast<nlmsghdr*>(answer);
  if (n < ssize_t(sizeof(nlmsghdr) + sizeof(nlmsgerr)) || h->nlmsg_type != NLMSG_ERROR) {
    *why = "no answer from netlink";
    return false;
  }
  int error = static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
  if (error != 0) *why = std::string("a veth pair: ") + std::strerror(-error);
  return error == 0;
}

// An interface of a namespace given an address and mask, and set up.
bool Configure(int ns, const std::string& name, const std::string& address,
               const std::string& mask) {
  bool ok = false;
  std::thread t([&] {
    if (::setns(ns, CLONE_NEWNET) != 0) return;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name.c_str());
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sin->sin_addr);
    ok = ::ioctl(fd, SIOCSIFADDR, &r) == 0;
    inet_pton(AF_INET, mask.c_str(), &sin->sin_addr);
    ok = ok && ::ioctl(fd, SIOCSIFNETMASK, &r) == 0;
    ok = ok && ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = short(r.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
    ::close(fd);
  });
  t.join();
  return ok;
}

// ---- one controller of the pair ----------------------------------------------------------------

constexpr const char* kShared = "10.77.1.10";  // the pair's LAN1 address; the standby's is .11
constexpr uint16_t kWorkstationPort = 15020;

struct Controller {
  Controller(const std::string& role, const std::string& lan1, const std::string& lan2,
             const std::string& tty)
      : role(role), lan1(lan1), lan2(lan2), tty(tty) {}
  ~Controller() {
    if (ns >= 0) ::close(ns);
  }
  bool Install(const std::string& link) {
    return root.Install(TRELVANE_DRIVER_EXE) &&
           root.WriteText("controller.txt", "lan1 = " + lan1 + "\nlan2 = " + lan2 + "\n") &&
           root.WriteText("serial_ports.txt", "com5 = " + tty + "\n") &&
           root.WriteText("registry.txt",
                          std::string("[Comm\\LAN1\\Parms\\TcpIp]\nIpAddress = multi:\"") + kShared +
                              "\"\nSubnetmask = multi:\"255.255.255.0\"\n"
                              "[Comm\\LAN2\\Parms\\TcpIp]\nIpAddress = multi:\"" + link +
                              "\"\nSubnetmask = multi:\"255.255.255.0\"\n"
                              "[Comm\\Trelvane\\Redundancy]\nMainLink = \"192.168.255.1\"\n"
                              "BackupLink = \"192.168.255.2\"\nBackupPause = dword:0\n");
  }
  void Start() {
    proc.start(root.trelvane() + "/trelvane_rx_5000",
               {"/port=" + std::to_string(kWorkstationPort)}, root.path() + "/driver.out",
               root.path() + "/driver.err", ns,
               {"TRELVANE_TEST_RED_ROLE=" + role, "TRELVANE_TEST_RED_TRACE=1",
                "TRELVANE_TEST_LAN_APPLY=1"});
  }
  std::string Errors() { return root.ReadText("driver.err"); }
  bool Says(const std::string& text, std::chrono::milliseconds t = 60s) {
    return testwait::until([&] { return Errors().find(text) != std::string::npos; }, t, 20ms);
  }

  std::string role, lan1, lan2, tty;
  ws::DriverRoot root;
  int ns = -1;
  testproc::Process proc;
};

TEST(PairOfDrivers, TheStandbyTakesOverWhenTheActiveOneIsKilled) {
  if (!ws::InPrivateNetwork()) GTEST_SKIP() << "needs the right to make network namespaces";
  testpty::SocatPair serial;
  ASSERT_TRUE(serial.ok());
  Controller main_side("main", "rm1", "rm2", serial.a), backup("backup", "rb1", "rb2", serial.b);
  std::string why;
  main_side.ns = MakeNetns(&why);
  backup.ns = main_side.ns >= 0 ? MakeNetns(&why) : -1;
  if (backup.ns < 0) GTEST_SKIP() << "no network namespace for a driver: " << why;
  if (!AddVeth("rm1", main_side.ns, "rb1", backup.ns, &why) ||
      !AddVeth("rm2", main_side.ns, "rb2", backup.ns, &why))
    GTEST_SKIP() << "no veth pair between the drivers' namespaces: " << why;
  ASSERT_TRUE(Configure(main_side.ns, "rm1", kShared, "255.255.255.0"));
  ASSERT_TRUE(Configure(backup.ns, "rb1", "10.77.1.11", "255.255.255.0"));
  ASSERT_TRUE(Configure(main_side.ns, "rm2", "192.168.255.1", "255.255.255.0"));
  ASSERT_TRUE(Configure(backup.ns, "rb2", "192.168.255.2", "255.255.255.0"));

  redtest::PairApp app = redtest::MakePairApp("E2E");
  ASSERT_TRUE(main_side.Install("192.168.255.1") && main_side.root.StoreCode(app.image));
  ASSERT_TRUE(backup.Install("192.168.255.2"));  // no code of its own: it is taken over
  // The main controller alone finds no partner and turns active with its stored application.
  main_side.Start();
  ASSERT_TRUE(main_side.Says("C> START AS ACTIVE MODE")) << main_side.Errors();
  backup.Start();
  ASSERT_TRUE(backup.Says("C> Master is running an application!")) << backup.Errors();
  ASSERT_TRUE(main_side.Says("S> Complete app data sent to slave - system is ready"))
      << main_side.Errors();
  EXPECT_EQ(backup.root.ReadText("System_Disk/Trelvane/q7.cod"),
            std::string(app.image.begin(), app.image.end()));
  // Sent is not yet taken: the standby holds a complete copy once the stream's closing record
  // gave it its LAN1 address. Killed before that, the active side leaves it no copy to run.
  ASSERT_TRUE(backup.Says("rebind LAN1 10.77.1.11/255.255.255.0")) << backup.Errors();

  main_side.proc.signal(SIGKILL);
  ASSERT_TRUE(main_side.proc.wait_end(30s));
  ASSERT_TRUE(backup.Says("Hot restart after redundant partner failure.")) << backup.Errors();
  EXPECT_TRUE(backup.Says("the active controller is heard on neither alive channel"));
  // Its cycle runs the copy, and it took the pair's shared LAN1 address.
  EXPECT_TRUE(backup.Says("S> Exchange data = "));
  EXPECT_TRUE(backup.Says(std::string("rebind LAN1 ") + kShared + "/255.255.255.0"));
  // An orderly end; a sanitizer's runtime may swallow an early signal: sent again.
  bool ended = false;
  for (int i = 0; i < 4 && !ended; ++i) {
    backup.proc.signal(SIGTERM);
    ended = backup.proc.wait_end(15s);
  }
  EXPECT_TRUE(ended) << backup.Errors();
  EXPECT_EQ(backup.proc.exit_code(), 0) << backup.Errors();
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }
