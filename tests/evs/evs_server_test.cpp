// The event server on loopback against a client written from the frame layout: greeting,
// subscription and key rule, acknowledgement and resend, frame limits, lost events,
// keep-alive and time-outs, 32 clients, slot reuse and bad input.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "comm/q7_evs.h"
#include "comm/q7_evs_app.h"
#include "core/drv_main.h"
#include "core/drv_options.h"
#include "core/drv_services.h"
#include "core/os/q7_clock.h"
#include "core/os/q7_socket.h"
#include "host/registry.h"
#include "host/winsock.h"
#include "shell/main/start_routes.h"
#include "tests/evs/evs_client.h"
#include "tests/support/held_port.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using evstest::Bytes;
using evstest::Client;
using evstest::Frame;
using evstest::Request;

constexpr auto kSoon = 20s;

// A fixed clock, so that the stamps of the events can be checked.
const ClockSnapshot kClock{2026, 3, 2, 14, 10, 20, 30, 456};
constexpr uint32_t kDate = (2026u << 16) | (3u << 8) | 14u;
constexpr uint32_t kTime = 10 * 3600000u + 20 * 60000u + 30 * 1000u + 456u;

class EvsTest : public testing::Test {
 protected:
  void SetUp() override {
    Q7Os_PublishClock(kClock);
    config_ = Q7Evs_DefaultConfig();
  }
  void TearDown() override {
    if (server_) Q7Evs_Close(server_);
  }

  void Open() {
    config_.tcp_port = held_.port();  // the listener binds it beside the hold
    block_.assign(Q7Evs_GetSize(&config_) / 8 + 1, 0);
    server_ = reinterpret_cast<Q7EvsServer*>(block_.data());
    ASSERT_EQ(Q7Evs_Open(server_, &config_), 0);
  }
  uint16_t port() const { return config_.tcp_port; }

  void Poll() { Q7Evs_Poll(server_, now_); }
  // Polls until the client has a whole frame.
  bool Next(Client& c, Frame* f) {
    return testwait::until([&] { return c.TryFrame(f); }, kSoon, 1ms, [&] { Poll(); });
  }
  // Connects and reads the greeting.
  void Connect(Client& c, Frame* greeting = nullptr) {
    ASSERT_TRUE(c.Connect(port()));
    Frame f;
    ASSERT_TRUE(Next(c, &f));
    ASSERT_EQ(f.events.size(), 1u);
    ASSERT_EQ(f.events[0].type, 8);
    if (greeting) *greeting = f;
  }
  // Connects and subscribes; the first frame after the greeting is left to the test.
  void Subscribe(Client& c, uint8_t flags, uint32_t key = 0, uint32_t max_frame = 0) {
    Connect(c);
    ASSERT_TRUE(c.Send(Request(flags, key, max_frame)));
  }
  // Polls a while and tells whether the client received nothing in that time.
  bool Quiet(Client& c, int polls = 50) {
    Frame f;
    for (int i = 0; i < polls; ++i) {
      Poll();
      std::this_thread::sleep_for(1ms);
      if (c.TryFrame(&f)) return false;
    }
    return true;
  }

  testwire::HeldPort held_;
  Q7EvsConfig config_{};
  std::vector<uint64_t> block_;
  Q7EvsServer* server_ = nullptr;
  uint32_t now_ = 100000;
};

// A server that cannot be had says why, whatever the reason: its port held by another
// program (the listener's error), or queues that do not fit (no memory for them); the driver
// reports either at start as it reports the listener.
TEST_F(EvsTest, AServerThatCannotBeHadSaysWhy) {
  int error = -1;
  config_.tcp_port = held_.port();
  Q7EvsServer* s = Q7Evs_Create(&config_, &error);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Q7Evs_Create(&config_, &error), nullptr);  // the port is the first one's
  EXPECT_EQ(error, WSAEADDRINUSE);
  Q7Evs_Close(s);
  free(s);
  config_.queue_size[2] = 0x7FFFFFFFu;
  EXPECT_EQ(Q7Evs_Create(&config_, &error), nullptr);
  EXPECT_NE(error, 0);
  EXPECT_NE(std::string(Q7Os_SocketErrorText(error)).find("memory"), std::string::npos)
      << Q7Os_SocketErrorText(error);
}

TEST_F(EvsTest, GreetingIsSentByteForByteWithTheClientsOwnId) {
  Open();
  Client a, b;
  Frame f;
  Connect(a, &f);
  Bytes want = {'Q', '7', 0, 17, 0x12, 1, 8, 0, 3, 1};
  for (int s = 24; s >= 0; s -= 8) want.push_back(uint8_t(kDate >> s));
  for (int s = 24; s >= 0; s -= 8) want.push_back(uint8_t(kTime >> s));
  want.insert(want.end(), {8, 6, 6});
  EXPECT_EQ(f.raw, want);
  Connect(b, &f);
  EXPECT_EQ(f.events[0].client, 2) << "the second slot's client";
}

TEST_F(EvsTest, SubscribedQueuesArriveInQueueOrderAndAreResentUntilAcknowledged) {
  Open();
  Client c;
  Subscribe(c, 0x0F);
  EXPECT_TRUE(Quiet(c, 5));
  Q7Evs_PostError(server_, "boom");
  Q7Evs_PostAppStarted(server_, "DEMO");
  const uint8_t value[] = {0, 7, 2, 0, 9, 0, 0, 0, 1};
  Q7Evs_PostAll(server_, 4, 2, sizeof value, value);
  Q7Evs_PostAll(server_, 2, 0, 0, nullptr);
  Frame f;
  ASSERT_TRUE(Next(c, &f));
  ASSERT_EQ(f.events.size(), 4u);
  EXPECT_EQ(f.kind, 0x12);
  EXPECT_EQ(f.events[0].type, 1);
  EXPECT_EQ(f.events[0].sub, 5);
  EXPECT_EQ(f.events[0].text(), "DEMO");
  EXPECT_EQ(f.events[1].type, 2);
  EXPECT_EQ(f.events[2].type, 4);
  EXPECT_EQ(f.events[2].data, Bytes(value, value + sizeof value));
  EXPECT_EQ(f.events[3].type, 8);
  EXPECT_EQ(f.events[3].sub, 1);
  EXPECT_EQ(f.events[3].text(), "boom");
  for (const auto& e : f.events) {
    EXPECT_EQ(e.client, 1);
    EXPECT_EQ(e.date, kDate);
    EXPECT_EQ(e.time, kTime);
  }
  // Anything but a valid request acknowledges nothing: the same events come again.
  Frame again;
  for (const Bytes& bad : {Bytes{'X', 'Y', 0, 1, 0}, Request(0x0F, 0, 0, 5),
                           Bytes{'Q', '7', 0, 10, 0x13, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    ASSERT_TRUE(c.Send(bad));
    ASSERT_TRUE(Next(c, &again));
    EXPECT_EQ(again.raw, f.raw);
  }
  ASSERT_TRUE(c.Send(Request(0x0F)));
  EXPECT_TRUE(Quiet(c));
  Q7Evs_PostError(server_, "next");
  ASSERT_TRUE(Next(c, &f));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].text(), "next");
}

TEST_F(EvsTest, TheKeyRuleRemovesQueuesByTheKeyGiven) {
  config_.queue_key[0] = 10;
  config_.queue_key[1] = 20;
  config_.queue_key[2] = 30;
  config_.queue_key[3] = 40;
  Open();
  struct Case {
    uint32_t key;
    std::vector<uint8_t> types;  // what a client asking for all four queues receives
  };
  const Case cases[] = {{10, {1, 2, 4, 8}}, {20, {2, 4, 8}}, {30, {4, 8}}, {40, {8}}, {0, {}}};
  for (const Case& k : cases) {
    Client c;
    Subscribe(c, 0x0F, k.key);
    EXPECT_TRUE(Quiet(c, 5));
    for (uint8_t type : {1, 2, 4, 8}) Q7Evs_PostAll(server_, type, 3, 0, nullptr);
    Frame f;
    std::vector<uint8_t> got;
    if (!k.types.empty()) {
      ASSERT_TRUE(Next(c, &f)) << k.key;
      for (const auto& e : f.events) got.push_back(e.type);
    } else {
      EXPECT_TRUE(Quiet(c)) << k.key;
    }
    EXPECT_EQ(got, k.types) << "key " << k.key;
    c.Close();
    Poll();
  }
}

TEST_F(EvsTest, OptionEightyHidesVariablesByAddressOnly) {
  Open();
  Client hide, all, only80;
  Subscribe(hide, 0x84);
  Subscribe(all, 0x04);
  Subscribe(only80, 0x80);
  for (Client* c : {&hide, &all, &only80}) EXPECT_TRUE(Quiet(*c, 5));
  Q7Evs_PostAll(server_, 4, 255, 0, nullptr);
  Q7Evs_PostAll(server_, 132, 255, 0, nullptr);
  Q7Evs_PostAll(server_, 4, 2, 0, nullptr);
  Q7Evs_PostAll(server_, 132, 2, 0, nullptr);
  Frame f;
  ASSERT_TRUE(Next(hide, &f));
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].sub, 2);
  EXPECT_EQ(f.events[1].sub, 2);
  ASSERT_TRUE(Next(all, &f));
  EXPECT_EQ(f.events.size(), 4u);
  // Type 132 belongs to queue 3: a client without queue 3 receives none of it.
  EXPECT_TRUE(Quiet(only80));
}

TEST_F(EvsTest, FramesStayBelowTheClientsLargestFrame) {
  struct Case {
    uint32_t max_frame;
    size_t limit;        // largest frame seen must be below this
    size_t first_count;  // events of 12 bytes in the first frame
  };
  // 6 + 7 x 12 = 90: a maximum of 91 takes the seventh event, 90 does not.
  const Case cases[] = {{0, 1024, 84}, {2000, 1024, 84}, {100, 100, 7}, {91, 91, 7}, {90, 90, 6}};
  Open();
  for (const Case& k : cases) {
    Client c;
    Subscribe(c, 0x08, 0, k.max_frame);
    EXPECT_TRUE(Quiet(c, 5));
    for (int i = 0; i < 85; ++i) Q7Evs_PostAll(server_, 8, 1, 0, nullptr);
    size_t total = 0;
    bool first = true;
    while (total < 85) {
      Frame f;
      ASSERT_TRUE(Next(c, &f)) << k.max_frame;
      EXPECT_LT(f.raw.size(), k.limit) << k.max_frame;
      if (first) {
        EXPECT_EQ(f.events.size(), k.first_count) << k.max_frame;
      }
      first = false;
      total += f.events.size();
      ASSERT_TRUE(c.Send(Request(0x08, 0, k.max_frame)));
    }
    EXPECT_EQ(total, 85u);
    c.Close();
    Poll();
  }
}

TEST_F(EvsTest, AFullQueueCountsLostEventsAndTheMarkerGoesOnceAcknowledged) {
  config_.queue_size[3] = 1024;
  Open();
  Client c;
  Subscribe(c, 0x09);
  EXPECT_TRUE(Quiet(c, 5));
  // Queue 4 holds 1024 bytes: 10 texts of 100 bytes fit, 5 more are lost.
  const std::string text(88, 'x');
  int refused = 0;
  for (int i = 0; i < 15; ++i) refused += Q7Evs_PostError(server_, text.c_str());
  EXPECT_EQ(refused, 5);
  Frame f;
  ASSERT_TRUE(Next(c, &f));
  ASSERT_GE(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].type, 1);
  EXPECT_EQ(f.events[0].sub, 4);
  EXPECT_EQ(f.events[0].length, 0);
  size_t texts = f.events.size() - 1;
  ASSERT_TRUE(c.Send(Request(0x09)));
  while (texts < 10) {
    ASSERT_TRUE(Next(c, &f));
    for (const auto& e : f.events) EXPECT_EQ(e.type, 8) << "no marker after the acknowledgement";
    texts += f.events.size();
    ASSERT_TRUE(c.Send(Request(0x09)));
  }
  EXPECT_EQ(texts, 10u);
  EXPECT_TRUE(Quiet(c));
}

// Events lost while a frame with a lost marker waits for its acknowledgement are not the
// ones that marker reported: the acknowledgement takes off only what it reported, and a
// marker of their own follows.
TEST_F(EvsTest, EventsLostWhileAMarkerIsInFlightGetAMarkerOfTheirOwn) {
  config_.queue_size[3] = 1024;
  Open();
  Client c;
  Subscribe(c, 0x09);
  EXPECT_TRUE(Quiet(c, 5));
  const std::string text(88, 'x');
  for (int i = 0; i < 15; ++i) Q7Evs_PostError(server_, text.c_str());  // 10 queued, 5 lost
  Frame f;
  ASSERT_TRUE(Next(c, &f));
  ASSERT_EQ(f.events.size(), 11u);
  EXPECT_EQ(f.events[0].type, 1);
  EXPECT_EQ(f.events[0].sub, 4);
  EXPECT_EQ(Q7Evs_PostError(server_, text.c_str()), 1) << "the queue is full until the ack";
  ASSERT_TRUE(c.Send(Request(0x09)));
  ASSERT_TRUE(Next(c, &f));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].type, 1);
  EXPECT_EQ(f.events[0].sub, 4);
  ASSERT_TRUE(c.Send(Request(0x09)));
  EXPECT_TRUE(Quiet(c));
}

TEST_F(EvsTest, AnEventNoFrameCanHoldIsDroppedAndCountedNotLeftToBlock) {
  Open();
  Client c;
  Subscribe(c, 0x09, 0, 60);
  EXPECT_TRUE(Quiet(c, 5));
  Q7Evs_PostError(server_, std::string(100, 'y').c_str());
  Q7Evs_PostError(server_, "small");
  Frame f;
  ASSERT_TRUE(Next(c, &f));
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].type, 1);
  EXPECT_EQ(f.events[1].text(), "small");
}

TEST_F(EvsTest, IdleClientsGetKeepAlivesAndSilentOnesAreClosedAfterFiveSeconds) {
  Open();
  Client idle, silent, push;
  Subscribe(idle, 0x08);
  Connect(silent);
  Subscribe(push, 0x28);
  EXPECT_TRUE(Quiet(idle, 5));
  now_ += 2001;
  Frame f;
  ASSERT_TRUE(Next(idle, &f));
  EXPECT_EQ(f.events[0].type, 8);
  EXPECT_EQ(f.events[0].sub, 0);
  ASSERT_TRUE(Next(push, &f));
  EXPECT_EQ(f.events[0].sub, 0);
  ASSERT_TRUE(idle.Send(Request(0x08)));
  now_ += 3000;  // 5001 since the silent client's greeting
  EXPECT_TRUE(testwait::until([&] { return silent.Gone(); }, kSoon, 1ms, [&] { Poll(); }));
  EXPECT_FALSE(idle.Gone());
  // The push client is never waited for: hours of keep-alives without a request.
  for (int i = 0; i < 20; ++i) {
    now_ += 2001;
    ASSERT_TRUE(Next(push, &f));
  }
  EXPECT_FALSE(push.Gone());
}

TEST_F(EvsTest, AClientThatStopsReadingHoldsUpNoOneAndIsClosed) {
  Open();
  Client slow, fast;
  ASSERT_TRUE(slow.Connect(port(), 2048));
  Frame f;
  ASSERT_TRUE(Next(slow, &f));
  ASSERT_TRUE(slow.Send(Request(0x28)));
  Subscribe(fast, 0x28);
  std::string text(200, 'z');
  uint64_t received = 0;
  // The slow client reads nothing more; the fast one keeps up. Time moves on so that the
  // stalled send is given up.
  bool gone = testwait::until(
      [&] { return slow.Gone(); }, 60s, 0ms, [&] {
        Q7Evs_PostError(server_, text.c_str());
        Poll();
        while (fast.TryFrame(&f)) received += f.events.size();
        now_ += 50;
      });
  EXPECT_TRUE(gone);
  EXPECT_GT(received, 0u);
  EXPECT_FALSE(fast.Gone());
}

// Push clients that stop reading hold no slot for good, however much the system would still
// buffer for them: each is closed once it has taken nothing for 5 s, while a client that
// reads goes on, and the slots take new clients again. The clock is held: 10 ms a poll.
TEST_F(EvsTest, PushClientsThatStopReadingAreClosedFiveSecondsAfterTheyLastTookAByte) {
  Open();
  std::vector<std::unique_ptr<Client>> stalled;
  Frame f;
  for (int i = 0; i < Q7EVS_CLIENTS - 1; ++i) {
    stalled.push_back(std::make_unique<Client>());
    ASSERT_TRUE(stalled.back()->Connect(port(), 2048));  // a small receive buffer
    ASSERT_TRUE(Next(*stalled.back(), &f));
    ASSERT_TRUE(stalled.back()->Send(Request(Q7EVS_PUSH | Q7EVS_QUEUE4)));
  }
  Client reader;
  Subscribe(reader, Q7EVS_PUSH | Q7EVS_QUEUE4);
  const std::string text(100, 'e');
  const uint32_t stopped = now_;  // the stalled clients read nothing from here on
  uint32_t first_gone = 0, all_gone = 0;
  uint64_t received = 0;
  while (all_gone == 0 && now_ - stopped <= 60000) {
    Q7Evs_PostError(server_, text.c_str());
    Poll();
    while (reader.TryFrame(&f)) received += f.events.size();
    size_t gone = 0;
    for (auto& c : stalled) gone += c->Gone() ? 1 : 0;
    if (gone > 0 && first_gone == 0) first_gone = now_;
    if (gone == stalled.size()) all_gone = now_;
    now_ += 10;
  }
  ASSERT_NE(all_gone, 0u) << "push clients that read nothing still hold their slots";
  EXPECT_GT(first_gone - stopped, 5000u) << "closed before 5 s without progress";
  EXPECT_LT(all_gone - stopped, 15000u);
  EXPECT_FALSE(reader.Gone());
  EXPECT_GT(received, 0u);
  Q7Evs_PostError(server_, "after");
  EXPECT_TRUE(testwait::until([&] {
    while (reader.TryFrame(&f))
      for (const auto& e : f.events)
        if (e.text() == "after") return true;
    return false;
  }, kSoon, 1ms, [&] { Poll(); }));
  Client next;
  Connect(next);  // a freed slot greets a new client
}

// The server's end of a client's connection, found by its two ports, with the smallest send
// buffer the system allows, so that an answer stops part way as soon as the client stops
// reading instead of after the megabytes the system would otherwise take.
int ShrinkServerEnd(const Client& c, uint16_t server_port) {
  sockaddr_in mine{};
  socklen_t n = sizeof mine;
  if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &n) != 0) return -1;
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0 ||
        local.sin_family != AF_INET || local.sin_port != htons(server_port) ||
        peer.sin_port != mine.sin_port)
      continue;
    int size = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
  }
  return -1;
}

// A request-and-answer client (no push) that asks and asks but reads no answer: the answers
// fill its connection until one stops part way; `c` has then taken nothing since the
// server's time `now_`.
class EvsStalledTest : public EvsTest {
 protected:
  void Stall(Client& c) {
    Open();
    ASSERT_TRUE(c.Connect(port(), 2048));  // a small receive buffer
    Frame f;
    ASSERT_TRUE(Next(c, &f));
    ASSERT_GE(ShrinkServerEnd(c, port()), 0);
    const std::string text(100, 'q');
    for (int i = 0; i < 100; ++i) {
      for (int e = 0; e < 8; ++e) Q7Evs_PostError(server_, text.c_str());
      ASSERT_TRUE(c.Send(Request(Q7EVS_QUEUE4)));
      for (int p = 0; p < 3; ++p) Poll();
    }
  }
  bool Connected() { return Q7Evs_ClientConnected(server_, 0) != 0; }
};

// It keeps its slot for 5 s from the last byte it took, and not beyond.
TEST_F(EvsStalledTest, AClientThatStopsReadingInTheMiddleOfAnAnswerIsClosedAfterFiveSeconds) {
  Client c;
  Stall(c);
  ASSERT_TRUE(Connected());
  now_ += 5000;
  for (int p = 0; p < 5; ++p) Poll();
  EXPECT_TRUE(Connected()) << "closed at 5 s, not after";
  now_ += 1;
  Poll();
  EXPECT_FALSE(Connected()) << "a client that takes nothing keeps its slot";
  EXPECT_TRUE(testwait::until([&] { return c.Gone(); }, kSoon, 1ms));
}

// One that reads slowly, taking its answers 4 s late, and asks again 3 s after it took the
// last of them, is kept: the 5 s run from the last byte the server passed on, not from the
// start of the answer (7 s before the next request comes).
TEST_F(EvsStalledTest, AClientThatTakesItsAnswersLateIsKeptAndAnsweredAgain) {
  Client c;
  Stall(c);
  now_ += 4000;
  uint8_t some[4096];
  for (int quiet = 0; quiet < 50;) {  // until the server has passed on the whole answer
    Poll();
    bool got = false;
    while (::recv(c.fd(), some, sizeof some, 0) > 0) got = true;
    quiet = got ? 0 : quiet + 1;
    if (!got) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(Connected());
  now_ += 3000;
  for (int p = 0; p < 5; ++p) Poll();
  ASSERT_TRUE(Connected()) << "closed 7 s after the answer began, 3 s after it was taken";
  ASSERT_TRUE(c.Send(Request(Q7EVS_QUEUE4)));
  Frame f;
  ASSERT_TRUE(Next(c, &f)) << "the next answer, whole";
  EXPECT_FALSE(f.events.empty()) << "the events still queued for it";
}

// One that takes its answers in pieces, 4 s apart, is kept and answered whole, though an
// answer's last piece goes 8 s and more after its first: every piece the server passes on
// restarts the 5 s. Between two pieces the server finds the connection full (a poll passes
// nothing on) while an answer that began more than 5 s before is still part way. The
// client's segments are the smallest the system takes, so that a piece is smaller than an
// answer. Every answer is 9 texts of 100 characters, 1014 bytes under the largest frame of
// 1024, so how much the server has written into its end of the connection tells how far
// into an answer it is; the client asks again whenever the server is between two answers.
TEST_F(EvsStalledTest, AClientThatTakesAnAnswerInPiecesIsKeptAndAnsweredWhole) {
  Open();
  Client c;
  ASSERT_TRUE(c.Connect(port(), 1, 88));  // the smallest receive buffer and segments
  Frame f;
  ASSERT_TRUE(Next(c, &f));
  const int server_end = ShrinkServerEnd(c, port());
  ASSERT_GE(server_end, 0);
  constexpr int kTexts = 9;
  constexpr int64_t kGreeting = 21, kAnswer = 6 + kTexts * (12 + 100);
  const std::string text(100, 'r');
  auto post = [&](int texts) {
    for (int e = 0; e < texts; ++e) Q7Evs_PostError(server_, text.c_str());
  };
  auto ask = [&] { return c.Send(Request(Q7EVS_QUEUE4)); };
  auto written = [&] { return evstest::BytesWritten(server_end); };
  ASSERT_EQ(written(), kGreeting);
  auto into_answer = [&] { return (written() - kGreeting) % kAnswer; };
  Bytes taken;  // what the client read behind the greeting
  auto take = [&](size_t most) {
    uint8_t some[300];
    ssize_t n = ::recv(c.fd(), some, std::min(most, sizeof some), MSG_DONTWAIT);
    if (n > 0) taken.insert(taken.end(), some, some + n);
  };
  // It asks again and again, reading little, until an answer stops part way.
  for (int i = 0; i < 200 && into_answer() == 0; ++i) {
    post(kTexts);
    ASSERT_TRUE(ask());
    for (int p = 0; p < 3; ++p) Poll();
    if (into_answer() == 0) take(100);
  }
  ASSERT_NE(into_answer(), 0) << "no answer stopped part way";
  post(20 * kTexts);  // every answer from here on is whole: the queue never runs short

  // The answer the server is in, and the server's time of its first bytes.
  int64_t answer = -1;
  uint32_t answer_began = 0;
  auto poll = [&] {
    if (into_answer() == 0) ask();  // between two answers: the server waits for a request
    Poll();
    if (Connected() && into_answer() != 0 && (written() - kGreeting) / kAnswer != answer) {
      answer = (written() - kGreeting) / kAnswer;
      answer_began = now_;
    }
  };
  // Polls until a poll passes nothing on: the server has found the connection full.
  auto until_full = [&] {
    return testwait::until([&] {
      const int64_t before = written();
      poll();
      return !Connected() || written() == before;
    }, kSoon) && Connected();
  };
  poll();
  ASSERT_TRUE(until_full());
  int long_answers = 0;  // times it was found full in an answer that began more than 5 s before
  const int64_t wanted = written() + 6 * kAnswer;  // six answers more, taken whole
  while (kGreeting + int64_t(taken.size()) < wanted) {
    now_ += 4000;  // it reads on, 4 s after its last piece
    const uint32_t age = now_ - answer_began;
    ASSERT_TRUE(until_full()) << "closed " << age << " ms after the answer began, 4 s after "
                              << "its last piece";
    if (into_answer() != 0 && age > 5000) ++long_answers;
    const int64_t before = written();
    ASSERT_TRUE(testwait::until([&] {
      take(50);
      poll();
      return written() > before || !Connected();
    }, kSoon, 0ms));
    ASSERT_TRUE(until_full());
  }
  EXPECT_GT(long_answers, 0) << "no answer was found full more than 5 s after it began";

  // What it took is one answer after the other, each whole.
  const int64_t whole = int64_t(taken.size()) / kAnswer * kAnswer;
  ASSERT_GE(whole, 6 * kAnswer);
  for (int64_t at = 0; at < whole; at += kAnswer) {
    SCOPED_TRACE(at);
    Bytes one(taken.begin() + at, taken.begin() + at + kAnswer);
    ASSERT_TRUE(evstest::ParseFrame(one, &f));
    ASSERT_EQ(f.events.size(), size_t(kTexts));
    for (const auto& e : f.events) EXPECT_EQ(e.text(), text);
  }
}

// A push client that falls behind is kept while it goes on taking bytes, however slowly:
// each byte it takes restarts its 5 s. Once it stops for good it is closed.
TEST_F(EvsTest, APushClientThatFallsBehindIsKeptWhileItTakesBytes) {
  Open();
  Client slow;
  Frame f;
  ASSERT_TRUE(slow.Connect(port(), 2048));
  ASSERT_TRUE(Next(slow, &f));
  ASSERT_TRUE(slow.Send(Request(Q7EVS_PUSH | Q7EVS_QUEUE4)));
  const std::string text(100, 'p');
  // Behind: its queue fills, since what its connection cannot pass on is not added to.
  bool full = false;
  for (int i = 0; i < 200000 && !full; ++i) {
    full = Q7Evs_PostError(server_, text.c_str()) != 0;
    Poll();
  }
  ASSERT_TRUE(full);
  auto has_data = [&] {
    int n = 0;
    return ioctl(slow.fd(), FIONREAD, &n) == 0 && n > 0;
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    now_ += 4000;
    // It takes what has reached it; the server sees the bytes move on and sends more.
    while (slow.TryFrame(&f)) {
    }
    ASSERT_TRUE(testwait::until(has_data, kSoon, 1ms, [&] { Poll(); }));
    Poll();
    ASSERT_FALSE(slow.Gone());
  }
  now_ += 5000;
  Poll();
  EXPECT_FALSE(slow.Gone()) << "closed at 5 s, not after";
  bool gone = false;
  for (int i = 0; i < 20 && !gone; ++i) {
    now_ += 5001;
    Poll();
    gone = slow.Gone();
  }
  EXPECT_TRUE(gone);
}

TEST_F(EvsTest, ThirtyTwoClientsNineAcceptedPerPollAndTheThirtyThirdIsClosed) {
  Open();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->Connect(port()));
  }
  Poll();
  Frame f;
  int greeted = 0;
  std::vector<int> ids;
  ASSERT_TRUE(testwait::until([&] {
    for (auto& c : clients)
      if (c->TryFrame(&f)) {
        ++greeted;
        ids.push_back(f.events[0].client);
      }
    return greeted == 9;
  }, kSoon));
  EXPECT_TRUE(Quiet(*clients[9], 0)) << "the tenth waits for the next poll";
  ASSERT_TRUE(Next(*clients[9], &f));
  ids.push_back(f.events[0].client);
  for (int i = 10; i < 33; ++i) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->Connect(port()));
    if (i < 32) {
      ASSERT_TRUE(Next(*clients.back(), &f));
      ids.push_back(f.events[0].client);
    }
  }
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(ids[size_t(i)], i + 1);
  EXPECT_TRUE(testwait::until([&] { return clients[32]->Gone(); }, kSoon, 1ms, [&] { Poll(); }));
  // All 32 receive an error text.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(clients[size_t(i)]->Send(Request(0x08)));
  for (int i = 0; i < 5; ++i) Poll();
  Q7Evs_PostError(server_, "all");
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(Next(*clients[size_t(i)], &f)) << i;
    EXPECT_EQ(f.events.back().text(), "all");
  }
}

TEST_F(EvsTest, AClientInAUsedSlotGetsNoneOfTheEventsLeftThere) {
  Open();
  Client first;
  Subscribe(first, 0x08);
  EXPECT_TRUE(Quiet(first, 5));
  Q7Evs_PostError(server_, "for the first");
  Frame f;
  ASSERT_TRUE(Next(first, &f));
  first.Close();  // without acknowledging
  for (int i = 0; i < 5; ++i) Poll();
  Client second;
  Subscribe(second, 0x08);
  EXPECT_TRUE(Quiet(second));
  Q7Evs_PostError(server_, "for the second");
  ASSERT_TRUE(Next(second, &f));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].text(), "for the second");
  EXPECT_EQ(f.events[0].client, 1);
}

TEST_F(EvsTest, ResettingVariableQueuesDropsWhatIsInFlightToo) {
  Open();
  Client c;
  Subscribe(c, 0x0C);
  EXPECT_TRUE(Quiet(c, 5));
  Q7Evs_PostAll(server_, 4, 2, 0, nullptr);
  Frame f;
  ASSERT_TRUE(Next(c, &f));
  Q7Evs_ResetVarQueues(server_);
  Q7Evs_PostAll(server_, 4, 3, 0, nullptr);
  Q7Evs_PostError(server_, "after");
  ASSERT_TRUE(c.Send(Request(0x0C)));
  ASSERT_TRUE(Next(c, &f));
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].sub, 3);
  EXPECT_EQ(f.events[1].text(), "after");
}

TEST_F(EvsTest, BadInputNeverCrashesTheServerOrStopsOthers) {
  Open();
  Client good;
  Subscribe(good, 0x08);
  std::mt19937 random(1234);
  for (int round = 0; round < 40; ++round) {
    Client bad;
    Connect(bad);
    Bytes junk(random() % 64 + 1);
    for (auto& b : junk) b = uint8_t(random());
    switch (round % 4) {
      case 0: break;                                                  // random bytes
      case 1: junk = {'Q', '7', 0xFF, 0xFF, 0x12}; break;             // oversized length
      case 2: junk = {'Q', '7', 0x03, 0xFD, 0x12, 0x0F}; break;       // 1021: too long
      case 3: junk = Request(0x0F, 0, 0, uint16_t(random() % 6)); break;  // too short
    }
    ASSERT_TRUE(bad.Send(junk));
    for (int i = 0; i < 5; ++i) Poll();
  }
  Q7Evs_PostText(server_, 77, 1, "unknown type");
  Q7Evs_PostError(server_, "still here");
  Frame f;
  ASSERT_TRUE(Next(good, &f));
  EXPECT_EQ(f.events.back().text(), "still here");
}

TEST_F(EvsTest, ErrorTextsFromManyThreadsArriveWhileThePollRuns) {
  config_.queue_size[3] = 64000;
  Open();
  Client c;
  Subscribe(c, 0x29);  // push, queues 1 and 4
  EXPECT_TRUE(Quiet(c, 5));
  shell_install_route("error route");
  drv_state.evs = server_;
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) {
      Q7Evs_Poll(server_, now_);
      std::this_thread::sleep_for(100us);
    }
  });
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([t] {
      // Texts from outside go as the argument: their % signs stay characters.
      for (int i = 0; i < kEach; ++i) drv_report_error("%s %d %d", "%s%n%x", t, i);
    });
  std::vector<int> next(kThreads, 0);
  int texts = 0;
  Frame f;
  bool all = testwait::until([&] {
    while (c.TryFrame(&f))
      for (const auto& e : f.events) {
        int t = -1, i = -1;
        EXPECT_EQ(e.type, 8);
        EXPECT_EQ(std::sscanf(e.text().c_str(), "%%s%%n%%x %d %d", &t, &i), 2) << e.text();
        if (t < 0 || t >= kThreads) continue;
        EXPECT_EQ(i, next[size_t(t)]) << "each thread's texts in order";
        next[size_t(t)] = i + 1;
        ++texts;
      }
    return texts == kThreads * kEach;
  }, 60s);
  for (auto& p : posters) p.join();
  stop = true;
  poller.join();
  drv_state.evs = nullptr;
  EXPECT_TRUE(all) << texts;
}

}  // namespace

namespace {

TEST(EvsSettings, QueueKeysComeFromTheRegistryAndDefaultToZero) {
  Q7EvsConfig config = Q7Evs_DefaultConfig();
  host_registry_load_text("");
  drv_read_event_keys(config.queue_key);
  for (uint32_t key : config.queue_key) EXPECT_EQ(key, 0u);
  host_registry_load_text(
      "[Comm\\Trelvane\\EventServer]\nKey1 = dword:0x1234\nKey3 = dword:7\nKey4 = \"text\"\n");
  drv_read_event_keys(config.queue_key);
  EXPECT_EQ(config.queue_key[0], 0x1234u);
  EXPECT_EQ(config.queue_key[1], 0u);
  EXPECT_EQ(config.queue_key[2], 7u);
  EXPECT_EQ(config.queue_key[3], 0u) << "a value that is not a number is ignored";
  host_registry_load_text("");
}

}  // namespace
