// Remote-module poll benchmark (not a test): the poll engine, called every millisecond as a
// fast cycle would call it, against the simulated module bus (rmod_bus beside socat) with
// four input modules, at 9600 and 115200 baud: exchanges per second on the port and the bytes
// they put on the line (requests and replies, as the bus counts them) as a ratio of the
// line's limit, baud / 10 bytes per second. Beside it, the peer: a plain loop on the same bus
// that writes a request, waits for its reply and writes the next at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/os/drv_cycle_flags.h"
#include "host/ce_serial.h"
#include "platform/io/io_records.h"
#include "platform/io/rmod/rmod.h"
#include "platform/io/rmod/rmod_entry.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kModules = 4;
constexpr auto kRun = 5s;

struct Figures {
  double exchanges_per_s = 0;
  double ratio = 0;  // bytes on the line per second / (baud / 10)
};

// A value of the bus's state file; -1 when not there.
long long StateValue(const std::string& path, const std::string& key) {
  std::string text = testproc::read_file(path);
  size_t at = text.find(key + " = ");
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 3), nullptr, 0);
}

long long LineBytes(const std::string& state) {
  return StateValue(state, "bus.bytes_in") + StateValue(state, "bus.bytes_out");
}

// The bus's counters are written at most every 50 ms: wait until they stand still.
long long SettledLineBytes(const std::string& state) {
  long long last = -2;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    long long now = LineBytes(state);
    if (now == last) return now;
    last = now;
  }
  return last;
}

Figures Engine(int32_t baud, const std::string& line, const std::string& state) {
  ce_serial_map_port(1, line.c_str());
  rmod_reset_tables();
  const int32_t params[6] = {1, baud, 0, 3000, 0, 0};
  IoDeviceRecord r{};
  r.kind = IO_KIND_DEVICE;
  r.type = 5;
  r.params = reinterpret_cast<const uint8_t*>(params);
  r.param_count = 6;
  rmod_configure_port(r);
  static RmodTemplate read = RmodTemplate().command('@', "", '>', 6);
  uint8_t index[kModules];
  drv_first_cycle = 1;
  for (int a = 1; a <= kModules; ++a) {
    index[a - 1] = 255;
    RmodEntry e = rmod_entry_for(&index[a - 1], &index[a - 1], 1, a,
                                 RmodEntryLayout{4526, 0, 12, &read});
    if (e.valid()) e.set_enable(true);
  }
  drv_first_cycle = 0;
  rmod_poll_ports();  // opens the port
  std::this_thread::sleep_for(200ms);
  const long long bytes0 = SettledLineBytes(state);
  uint32_t exchanges0 = 0, exchanges1 = 0;
  rmod_port_counters(1, nullptr, &exchanges0);
  const auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    rmod_poll_ports();
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rmod_port_counters(1, nullptr, &exchanges1);
  rmod_close_tables();
  const long long bytes1 = SettledLineBytes(state);
  ce_serial_map_port(1, nullptr);
  return {(exchanges1 - exchanges0) / seconds, (bytes1 - bytes0) / seconds / (baud / 10.0)};
}

Figures Peer(int32_t baud, const std::string& line, const std::string& state) {
  int fd = ::open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  termios tio;
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  const long long bytes0 = SettledLineBytes(state);
  long exchanges = 0;
  const auto start = Clock::now();
  char request[8];
  while (Clock::now() - start < kRun) {
    std::snprintf(request, sizeof request, "@%02X\r", int(exchanges % kModules) + 1);
    if (::write(fd, request, 4) != 4) break;
    // The reply: '>', four digits, carriage return.
    int got = 0;
    while (got < 6) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      char b[16];
      ssize_t n = ::read(fd, b, sizeof b);
      if (n > 0) got += int(n);
    }
    if (got < 6) break;
    ++exchanges;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  const long long bytes1 = SettledLineBytes(state);
  return {exchanges / seconds, (bytes1 - bytes0) / seconds / (baud / 10.0)};
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/rmod_bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  std::printf("remote-module polls, %d input modules on one port (@AA, 4 + 6 bytes each)\n",
              kModules);
  std::printf("%8s  %-28s  %-28s\n", "baud", "engine: exchanges/s, ratio",
              "peer loop: exchanges/s, ratio");
  for (int32_t baud : {9600, 115200}) {
    const std::string config = dir + "/rmod_com1.txt", state = dir + "/rmod_com1_out.txt";
    {
      std::ofstream f(config);
      f << "baud = " << baud << "\n";
      for (int a = 1; a <= kModules; ++a) f << "addr" << a << " = 4526 di=" << a << "\n";
    }
    testpty::SocatPair line(dir, "line" + std::to_string(baud));
    if (!line.ok()) return 1;
    testproc::Process bus;
    bus.start(TRELVANE_RMOD_BUS_EXE, {config, line.b}, dir + "/bus.out", dir + "/bus.err");
    if (!testwait::until([&] { return StateValue(state, "bus.baud") == baud; }, 30s, 20ms)) {
      std::fprintf(stderr, "rmod_bench: the bus did not start: %s\n",
                   testproc::read_file(dir + "/bus.err").c_str());
      return 1;
    }
    Figures engine = Engine(baud, line.a, state);
    Figures peer = Peer(baud, line.a, state);
    std::printf("%8d  %10.1f /s  %6.3f          %10.1f /s  %6.3f\n", baud, engine.exchanges_per_s,
                engine.ratio, peer.exchanges_per_s, peer.ratio);
    bus.signal(SIGTERM);
    bus.wait_end(10s);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
