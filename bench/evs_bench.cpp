// Event server benchmark (not a test): events per second delivered to 1 and to 32 clients
// that acknowledge every frame, beside the same frames written straight through loopback
// TCP (the peer: what the transport alone carries); and the latency from a public
// variable's change in a kernel cycle to its event on a client, median and 99th percentile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/q7_evs.h"
#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "shell/main/start_routes.h"
#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/evs/evs_client.h"
#include "tests/support/held_port.h"

namespace {

using Clock = std::chrono::steady_clock;
using evstest::Client;
using evstest::Frame;
using evstest::Request;

constexpr auto kRun = std::chrono::seconds(2);

// The low bit is forced on, so the tick is never 0 even when the 32-bit count wraps; 1000 and 1001
// ms both give 1001.
uint32_t tick_now() {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      Clock::now().time_since_epoch()).count()) | 1u;
}

// The server lives inside block, whose 64-bit words give it 8-byte alignment. The destructor body
// closes it before the members are destroyed, so its memory and the held port outlast it; evs
// stays null until Open has allocated the block.
struct Server {
  testwire::HeldPort held;
  Q7EvsConfig config = Q7Evs_DefaultConfig();
  std::vector<uint64_t> block;
  Q7EvsServer* evs = nullptr;
  bool Open() {
    config.tcp_port = held.port();  // the listener binds it beside the hold
    // Dividing and adding one covers any remainder: 20 bytes take 3 words, and 16 bytes also take
    // 3.
    block.assign(Q7Evs_GetSize(&config) / 8 + 1, 0);
    evs = reinterpret_cast<Q7EvsServer*>(block.data());
    return Q7Evs_Open(evs, &config) == 0;
  }
  ~Server() {
    if (evs) Q7Evs_Close(evs);
  }
};

// Connects, reads the greeting and subscribes to queue 4.
bool Subscribe(Client& c, uint16_t port, uint8_t flags, const std::function<void()>& poll) {
  if (!c.Connect(port)) return false;
  Frame f;
  auto end = Clock::now() + std::chrono::seconds(10);
  // A caller with no thread driving the server passes poll, since the greeting cannot arrive
  // unless the server gets to run; Throughput passes an empty function because its poller is
  // already going.
  while (!c.TryFrame(&f)) {
    if (poll) poll();
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // This returns once the request is sent, not once the server has handled it, so callers allow
  // some time before they measure.
  return c.Send(Request(flags));
}

// Events per second through the server to n clients.
double Throughput(int n) {
  Server s;
  if (!s.Open()) return 0;
  std::atomic<bool> stop{false};
  // This thread must be running before the first Subscribe, which waits for a greeting that only
  // polling can produce.
  std::thread poller([&] {
    while (!stop) Q7Evs_Poll(s.evs, tick_now());
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<Client>());
    if (!Subscribe(*clients.back(), s.config.tcp_port, 0x08, {})) {
      // The poller has to be joined on this path too, because destroying a joinable std::thread
      // ends the program.
      stop = true;
      poller.join();
      return 0;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread poster([&] {
    const char text[] = "bench event text";  // 16 bytes + 12 of head
    while (!stop) {
      // A nonzero result means the text was not posted; the poster gives up its time slice and
      // tries again, which keeps the server loaded as far as it accepts.
      if (Q7Evs_PostError(s.evs, text) != 0) std::this_thread::yield();
    }
  });
  std::atomic<uint64_t> events{0};
  std::vector<std::thread> readers;
  std::atomic<bool> measure{false};
  for (auto& c : clients)
    readers.emplace_back([&, client = c.get()] {
      Frame f;
      while (!stop) {
        if (client->TryFrame(&f)) {
          if (measure) events += f.events.size();
          // Each frame is acknowledged whether or not it is counted, by sending the subscription
          // request again, so delivery runs the same way outside the measured window.
          client->Send(Request(0x08));
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
    });
  // The flow settles before counting starts; events that arrive earlier are acknowledged but left
  // out of the total.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  measure = true;
  auto start = Clock::now();
  std::this_thread::sleep_for(kRun);
  measure = false;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // All threads leave their loops on this one flag, and all are joined before the clients and the
  // server they use are destroyed.
  stop = true;
  poster.join();
  for (auto& r : readers) r.join();
  poller.join();
  return double(events) / seconds;
}

// A connected pair of loopback TCP sockets.
bool TcpPair(std::array<int, 2>* pair) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one at bind, and getsockname reads it back for
  // the connect below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(listener);
    return false;
  }
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // One thread can do both ends, as the listening socket's backlog completes the connection before
  // accept is called.
  bool ok = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  int server = ok ? ::accept(listener, nullptr, nullptr) : -1;
  ::close(listener);
  if (server < 0) {
    ::close(client);
    return false;
  }
  int on = 1;
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  *pair = {server, client};
  return true;
}

// The peer: full frames of 28-byte events written straight through loopback TCP and read by
// n readers, one connection each.
double PeerThroughput(int n) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> events{0};
  std::vector<std::thread> threads;
  std::vector<std::array<int, 2>> pairs(static_cast<size_t>(n));
  // 6 + 36 * 28 is 1014 bytes; a 37th event would make it 1042.
  constexpr size_t kEvents = 36, kFrame = 6 + kEvents * 28;  // below 1024 bytes
  for (auto& p : pairs)
    if (!TcpPair(&p)) return 0;
  for (auto& p : pairs) {
    threads.emplace_back([&, fd = p[0]] {
      // When stop is set, the writer shuts down its sending side and the reader's recv returns 0.
      // The reader keeps draining until then, so a writer blocked in send can always finish.
      std::vector<uint8_t> frame(kFrame, 0x55);
      while (!stop)
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) <= 0) break;
      ::shutdown(fd, SHUT_WR);
    });
    threads.emplace_back([&, fd = p[1]] {
      std::vector<uint8_t> buffer(kFrame);
      size_t got = 0;
      for (;;) {
        ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (r <= 0) break;
        // TCP keeps no frame boundaries, so the remainder is carried over: with 1500 bytes in hand
        // one frame counts as 36 events and 486 bytes stay for the next read.
        got += size_t(r);
        events += (got / kFrame) * kEvents;
        got %= kFrame;
      }
    });
  }
  uint64_t before = events;
  auto start = Clock::now();
  std::this_thread::sleep_for(kRun);
  uint64_t total = events - before;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  for (auto& p : pairs) {
    ::close(p[0]);
    ::close(p[1]);
  }
  return double(total) / seconds;
}

// A kernel cycle every millisecond increments a public DINT; the client takes each event's
// value and the time it arrived. Latencies in microseconds.
std::vector<double> Latencies() {
  std::vector<double> out;
  shell_install_route("database services");
  Q7ImageBuilder b;
  b.app("BENCH", 1);
  uint16_t count = b.var_dint("COUNT", 0).index;
  b.var_dint("ONE", 1);
  Q7Asm a(b.names());
  // COUNT rises by exactly one per cycle, so an event's value identifies the cycle that made it.
  a.code("ADD_DINT COUNT, COUNT, ONE\nRET");
  b.program("MAIN", a.finish());
  b.public_list({Q7T_DINT, 0, uint8_t(count), uint8_t(count >> 8), 100, 0, 0, 0, 0});
  std::vector<uint8_t> bytes = b.build();
  Q7CodeImage image{bytes.data(), uint32_t(bytes.size())};
  Q7DbTable d[Q7TB_COUNT];
  if (Q7DB_ComputeLayout(&image, d) != 0) return out;
  std::vector<uint64_t> block((Q7DB_ComputeSize(d) + 7) / 8, 0);
  auto* db = reinterpret_cast<Q7Database*>(block.data());
  // The computed layout must be in the database's head before the tables are linked, and the
  // zeroed block must outlive every use of db.
  std::memcpy(db->tables, d, sizeof d);
  Q7DB_LinkTables(db);
  Server s;
  if (!s.Open() || Q7VM_StartCold(&image, db, s.evs, 0, "BENCH") != 0) return out;

  constexpr int kCycles = 5000;
  // Nanoseconds on the steady clock at which the cycle that made each value began.
  std::vector<std::atomic<int64_t>> started(kCycles + 2);
  std::atomic<bool> stop{false};
  std::mutex cycle;
  // The value this cycle will produce is worked out beforehand and its start time stored before
  // the cycle runs, so the reader finds the stamp when the event arrives and the latency includes
  // the cycle itself. No separate thread polls the server here; it is driven through Q7VM_Cycle.
  auto run_cycle = [&](bool stamp) {
    std::lock_guard<std::mutex> hold(cycle);
    int32_t next;
    std::memcpy(&next, Q7DB_GetVarPtr32(db, count), 4);
    ++next;
    if (stamp && next >= 0 && next < int32_t(started.size())) started[size_t(next)] = Clock::now().time_since_epoch().count();
    Q7VM_Cycle(db, tick_now(), s.evs);
  };
  Client c;
  if (!Subscribe(c, s.config.tcp_port, 0x04, [&] { run_cycle(false); })) return out;
  std::atomic<int32_t> base{-1};
  std::thread reader([&] {
    Frame f;
    while (!stop) {
      // The reader spins without sleeping, so that a sleep does not add to the arrival time.
      if (!c.TryFrame(&f)) continue;
      int64_t arrived = Clock::now().time_since_epoch().count();
      for (const auto& e : f.events) {
        if (e.type != 4 || e.data.size() != 9) continue;
        // The value is the last four bytes, highest first: 00 00 01 02 gives 258.
        int32_t v = int32_t(uint32_t(e.data[5]) << 24 | uint32_t(e.data[6]) << 16 |
                            uint32_t(e.data[7]) << 8 | e.data[8]);
        // While base is negative nothing is recorded. Later, values up to base are dropped because
        // their cycles ran without a stamp: with base 230, 231 is the first one measured.
        if (base < 0 || v <= base || v >= int32_t(started.size())) continue;
        out.push_back(double(arrived - started[size_t(v)].load()) / 1000.0);
      }
      c.Send(Request(0x04));
    }
  });
  for (int i = 0; i < 200; ++i) {
    run_cycle(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int32_t now;
  std::memcpy(&now, Q7DB_GetVarPtr32(db, count), 4);
  // Setting base after the warm-up and before the first stamped cycle opens the measurement.
  base = now;
  while (true) {
    std::memcpy(&now, Q7DB_GetVarPtr32(db, count), 4);
    if (now >= kCycles) break;
    run_cycle(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The extra cycles keep the server running so that events still under way can reach the client.
  for (int i = 0; i < 50; ++i) {
    run_cycle(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  // Only the reader appends to out, so it must have ended before the vector is returned.
  reader.join();
  Q7VM_Stop(db, s.evs, &image);
  Q7DB_ReleaseImage(&image);
  return out;
}

// The vector is taken by value, so sorting leaves the caller's order alone. The rank is rounded
// down: of 200 values, p 0.99 picks index 197.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[size_t(p * double(v.size() - 1))];
}

}  // namespace

int main() {
  std::printf("event server: error texts (28-byte events) to clients that acknowledge every frame\n");
  std::printf("%-10s %16s %22s\n", "clients", "events/s", "peer: loopback TCP ev/s");
  // The server and its peer run one after the other, so neither takes processor time from the
  // other; a setup that fails shows as 0.
  for (int n : {1, 32}) {
    double served = Throughput(n);
    double peer = PeerThroughput(n);
    std::printf("%-10d %16.0f %22.0f\n", n, served, peer);
  }
  std::vector<double> lat = Latencies();
  std::printf("public variable change in a 1 ms cycle to its event on a client (%zu events): "
              "median %.0f us, p99 %.0f us\n",
              lat.size(), Percentile(lat, 0.5), Percentile(lat, 0.99));
  return 0;
}
