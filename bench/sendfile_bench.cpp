// File-sending benchmark (not a test): seconds for SEND_FILE_TO of a 1,000,000-byte file to
// the tests' file server on loopback, once against a server that acknowledges at once and
// once against one that holds its acknowledgements back (delayed ACKs, as most servers on
// other systems have); beside the pace the worker sets itself, the same 504-byte frames one
// per 5 ms turn written on a plain socket to a receiver that holds its acknowledgements the
// same way (the peer: what the line and the pacing need, without the protocol's waits).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fblib/fb_args.h"
#include "fblib/fb_sendfile.h"
#include "fblib/sendfile_worker.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/registry.h"
#include "tests/sendfile/file_server.h"
#include "tests/vm_exec/exec_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kSize = 1000000;
constexpr size_t kBlock = 498;
constexpr size_t kFrame = 2 + 2 + kBlock + 2;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct App {
  Q7ImageBuilder b;
  uint16_t address, port, user, password, number, destination, source, ok, state;
  std::unique_ptr<ExecApp> app;
  App() {
    address = b.var_string("address", 20);
    port = b.var_dint("port");
    user = b.var_string("user", 40);
    password = b.var_string("password", 40);
    number = b.var_dint("number");
    destination = b.var_string("destination", 140);
    source = b.var_string("source", 140);
    ok = b.var_bool("ok");
    state = b.var_dint("state");
    app = std::make_unique<ExecApp>(b);
  }
  Q7Database* db() { return app->db(); }
  void set(uint16_t i, const std::string& v) {
    fb::set_chars(fb::string(db(), i), v.data(), uint32_t(v.size()));
  }
  bool send_file_to(uint16_t server_port) {
    set(address, "127.0.0.1");
    fb::set_dint(db(), port, server_port);
    set(user, "plant");
    set(password, "secret");
    fb::set_dint(db(), number, 1);
    set(destination, "\\logs\\day.bin");
    set(source, "\\Micro_SD\\day.bin");
    uint16_t args[] = {address, port, user, password, number, destination, source, ok};
    fbh::send_file_to(Q7FB_RUN, db(), nullptr, nullptr, args, nullptr);
    return fb::get_bool(db(), ok);
  }
  int32_t send_file_state() {
    uint16_t args[] = {state};
    fbh::send_file_state(Q7FB_RUN, db(), nullptr, nullptr, args, nullptr);
    return fb::get_dint(db(), state);
  }
};

struct Result {
  double seconds = -1;  // negative: the transfer failed
  double longest_gap_ms = 0;  // between two blocks' arrivals at the server
  size_t late = 0;            // blocks that came more than 20 ms after the one before
};

// One transfer to a server of this mode.
Result transfer(App& app, ServerMode mode) {
  Result r;
  FileServer server(mode);
  if (server.port() == 0 || !app.send_file_to(server.port())) return r;
  const auto start = Clock::now();
  int32_t s = 0;
  while ((s = app.send_file_state()) >= 1 && s <= 99) {
    if (seconds_since(start) > 600) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double t = seconds_since(start);
  if (s != SENDFILE_DONE) {
    std::fprintf(stderr, "sendfile_bench: the transfer ended with %d\n", int(s));
    return r;
  }
  const ServerSession session = server.last();
  if (session.data.size() != kSize || !session.fault.empty()) return r;
  r.seconds = t;
  for (size_t k = 1; k < session.arrivals.size(); ++k) {
    const double gap =
        std::chrono::duration<double, std::milli>(session.arrivals[k] - session.arrivals[k - 1]).count();
    if (gap > r.longest_gap_ms) r.longest_gap_ms = gap;
    if (gap > 20) ++r.late;
  }
  return r;
}

void print(const char* what, const Result& r) {
  std::printf("  %-36s %7.2f s, longest gap between blocks %5.1f ms, %4zu blocks over 20 ms late\n",
              what, r.seconds, r.longest_gap_ms, r.late);
}

// The peer: the frames of the transfer, one per 5 ms, on a plain socket with or without
// Nagle's algorithm, to a receiver that holds its acknowledgements back; seconds until the
// receiver has every byte.
double paced_frames(bool nodelay) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    return -1;
  const size_t frames = (kSize + kBlock - 1) / kBlock;
  const size_t total = frames * kFrame;
  Clock::time_point received{};
  std::thread sink([&] {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<uint8_t> buffer(65536);
    size_t got = 0;
    while (got < total) {
      int off = 0;
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
      if (r <= 0) break;
      got += size_t(r);
    }
    received = Clock::now();
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = nodelay ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto start = Clock::now();
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::vector<uint8_t> frame(kFrame, 0x5A);
    for (size_t k = 0; k < frames; ++k) {
      if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) break;
      Sleep(5);
    }
  }
  sink.join();
  close(fd);
  close(listener);
  return received == Clock::time_point{} ? -1
                                         : std::chrono::duration<double>(received - start).count();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/trelvane-sendfile-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "System_Disk" / "Trelvane");
  fs::create_directories(root / "Email_ETH");
  fs::create_directories(root / "Micro_SD");
  if (host_set_root(root.c_str()) != 0) return 1;
  host_registry_load_text("");
  {
    std::vector<char> bytes(kSize);
    std::mt19937 random{1};
    for (char& c : bytes) c = char(random());
    std::ofstream(root / "Micro_SD" / "day.bin", std::ios::binary).write(bytes.data(), kSize);
  }
  int rc = 0;
  {
    App app;
    if (app.app->rc() != 0) {
      std::fprintf(stderr, "sendfile_bench: the application does not build\n");
      return 1;
    }
    sendfile_start();
    std::printf("SEND_FILE_TO of %zu bytes in %zu blocks, loopback\n", kSize,
                (kSize + kBlock - 1) / kBlock);
    const Result prompt = transfer(app, ServerMode::kNormal);
    print("server acknowledging at once:", prompt);
    const Result held = transfer(app, ServerMode::kHeldAcks);
    print("server holding its acknowledgements:", held);
    std::printf("peer: the same frames, one per 5 ms, plain socket, acknowledgements held\n");
    std::printf("  %-36s %7.2f s\n", "with TCP_NODELAY:", paced_frames(true));
    std::printf("  %-36s %7.2f s\n", "with Nagle's algorithm:", paced_frames(false));
    if (prompt.seconds < 0 || held.seconds < 0) rc = 1;
    sendfile_start();  // ends anything still held
    for (int i = 0; i < 2000 && sendfile_worker_busy(); ++i) Sleep(10);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return rc;
}
