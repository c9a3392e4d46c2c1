// Retain benchmark (not a test): Modbus/TCP latency of the installed driver while its
// application's retained value changes every cycle, once with the disk quiet and once with a
// neighbour process writing and syncing the same file system as the ROOT. 8 libmodbus
// clients read 10 holding registers in a loop; the figures are the median, the 99th
// percentile and the worst latency, and the application's cycles per second meanwhile (read
// by a workstation connection). The Modbus requests are served under the cycle mutex, so a
// cycle that waits on the disk shows in their latency.
// Usage: retain_bench [seconds per phase, default 10]
#include <fcntl.h>
#include <modbus.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/modbus/q7_mb_records.h"
#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/modbus/mb_support.h"
#include "tests/support/held_port.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kUnit = 17;
constexpr int kRegisters = 10;
constexpr int kClients = 8;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

// The slave map of 10 holding registers (1000 + i); every cycle COUNT := COUNT + 1, COUNT
// retained in cell 1, so each cycle writes one changed page of battery memory.
std::vector<uint8_t> RetainSlaveImage(uint16_t* count_index) {
  Q7ImageBuilder b;
  b.app("RTBENCH");
  *count_index = b.var_dint("COUNT", 0).index;
  b.var_dint("ONE", 1);
  b.var_dint("CELL", 1);
  b.var_bool("OK", false);
  uint16_t rv = b.cfunc("RETAIN_VAR");
  Q7Asm a(b.names());
  a.name("RV", rv);
  a.code("CALL_CFUNC RV, [2, COUNT, CELL, OK], 0\nADD_DINT COUNT, COUNT, ONE\nRET");
  b.program("MAIN", a.finish());
  MbSection s;
  s.node(1, kUnit, kSlaveMap, "MAP");
  s.request({.id = 1, .node = 1, .code = 3, .start = 0, .quantity = kRegisters,
             .size = 2 * kRegisters});
  for (uint16_t i = 0; i < kRegisters; ++i) {
    Q7Var v = b.var_int("R" + std::to_string(i), int16_t(1000 + i));
    s.binding({.request = 1, .item = i, .var_type = Q7BT_INT, .var_index = v, .type = 1});
  }
  b.modbus(s.bytes());
  return b.build();
}

struct Figures {
  uint64_t count = 0, failures = 0;
  double median_us = 0, p99_us = 0, worst_us = 0;
};

// kClients connections reading in a loop for `seconds` (after half a second's warm-up).
Figures Clients(uint16_t port, double seconds) {
  std::vector<std::vector<double>> latency(kClients);
  std::vector<uint64_t> failures(kClients, 0);
  std::vector<std::thread> threads;
  auto from = Clock::now() + std::chrono::milliseconds(500);
  auto until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(ctx, kUnit);
      modbus_set_response_timeout(ctx, 10, 0);
      if (modbus_connect(ctx) != 0) {
        ++failures[size_t(i)];
        modbus_free(ctx);
        return;
      }
      uint16_t regs[kRegisters];
      while (Clock::now() < from) modbus_read_registers(ctx, 0, kRegisters, regs);
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        int n = modbus_read_registers(ctx, 0, kRegisters, regs);
        auto t1 = Clock::now();
        if (n != kRegisters || regs[0] != 1000) {
          ++failures[size_t(i)];
          continue;
        }
        latency[size_t(i)].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  for (std::thread& t : threads) t.join();
  Figures f;
  std::vector<double> all;
  for (int i = 0; i < kClients; ++i) {
    f.failures += failures[size_t(i)];
    all.insert(all.end(), latency[size_t(i)].begin(), latency[size_t(i)].end());
  }
  f.count = all.size();
  f.median_us = Percentile(all, 0.5);
  f.p99_us = Percentile(all, 0.99);
  f.worst_us = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  return f;
}

// A neighbour on the same disk, as a logger would be: appends 1 MiB pieces to a file beside
// the ROOT, syncing after every 4 MiB, and starts it anew at 256 MiB (so that its writes
// keep allocating blocks), until it is killed.
pid_t StartNeighbour(const std::string& file) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) _exit(1);
  std::vector<char> piece(1 << 20);
  for (uint64_t k = 0;; ++k) {
    if (k % 256 == 0 && ::ftruncate(fd, 0) != 0) _exit(2);
    std::memset(piece.data(), int(k & 0xFF), piece.size());
    if (::pwrite(fd, piece.data(), piece.size(), off_t((k % 256) << 20)) < 0) _exit(3);
    if (k % 4 == 3) ::fdatasync(fd);
  }
}

bool Phase(const char* what, uint16_t port, ws::Client& client, uint16_t count_index,
           double seconds) {
  int32_t c0 = 0, c1 = 0;
  auto t0 = Clock::now();
  bool ok = client.ReadDint(count_index, &c0);
  Figures f = Clients(port, seconds);
  ok = client.ReadDint(count_index, &c1) && ok;
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("  %-22s %8llu reads (%llu failed)  median %8.0f us  p99 %8.0f us  worst %9.0f us"
              "  %6.0f cycles/s\n",
              what, static_cast<unsigned long long>(f.count),
              static_cast<unsigned long long>(f.failures), f.median_us, f.p99_us, f.worst_us,
              ok ? double(uint32_t(c1) - uint32_t(c0)) / elapsed : 0.0);
  return f.count > 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (!(seconds > 0)) seconds = 10.0;
  bool own_network = ws::EnterPrivateNetwork();
  ws::DriverRoot root;
  struct statfs fs {};
  if (statfs(root.path().c_str(), &fs) != 0) return 1;
  if (fs.f_type == 0x01021994) {  // TMPFS_MAGIC
    std::fprintf(stderr, "%s is on a tmpfs: the neighbour would not load a disk\n",
                 root.path().c_str());
    return 1;
  }
  if (!root.Install(TRELVANE_DRIVER_EXE)) {
    std::fprintf(stderr, "cannot install %s\n", TRELVANE_DRIVER_EXE);
    return 1;
  }
  uint16_t count_index = 0;
  if (!root.StoreCode(RetainSlaveImage(&count_index))) return 1;
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  ws::TcpLink link;
  if (!link.Connect(port, 20000)) {
    std::fprintf(stderr, "the driver did not come up\n%s", driver.errors().c_str());
    return 1;
  }
  ws::Client client(&link, 20000);
  std::printf("Retain benchmark%s: %d Modbus/TCP clients, the application's retained value "
              "changes every cycle; ROOT %s (file system type 0x%lx), %.0f s per phase\n",
              own_network ? " (own network namespace)" : "", kClients, root.path().c_str(),
              static_cast<unsigned long>(fs.f_type), seconds);
  // The busy-slot count (recounted every 5 s) sees the connections before the figures.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  bool ok = Phase("disk quiet", port, client, count_index, seconds);
  const std::string neighbour_file = root.path() + "/neighbour.bin";
  pid_t neighbour = StartNeighbour(neighbour_file);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // its writes under way
  ok = Phase("neighbour writing", port, client, count_index, seconds) && ok;
  ::kill(neighbour, SIGKILL);
  ::waitpid(neighbour, nullptr, 0);
  ::unlink(neighbour_file.c_str());
  driver.Signal(SIGTERM);
  driver.WaitEnd(std::chrono::seconds(30));
  return ok ? 0 : 1;
}
