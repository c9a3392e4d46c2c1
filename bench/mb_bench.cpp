// Modbus benchmark (not a test), every figure beside a libmodbus peer measured in the same
// run, all on loopback:
// - the slave: the installed driver serves a slave map through its TCP port; libmodbus
//   clients read 10 holding registers in a loop over 1 and over 8 connections. Beside it the
//   same clients against a libmodbus slave. The application counts its cycles in a DINT that
//   a workstation connection reads (kind 1) before and after each run, so the cycles per
//   second under the flood stand beside those of the idle driver; the same connection's
//   kind-1 reads in a loop give the workstation's rate, and the driver's processor use with
//   no client is read from /proc.
// - the master: one master connection of an application on the real cycle thread polls a
//   libmodbus slave (a cyclic read of 10 registers, no period, no poll delay), with its
//   cycles per exchange. Beside it a libmodbus client loop against the same slave.
// Prints requests per second and the latency per request, median and 99th percentile.
// Usage: modbus_bench [seconds per run, default 3]
#include <modbus.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/modbus/q7_mb_records.h"
#include "core/drv_glue.h"
#include "core/drv_main.h"
#include "core/drv_services.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "host/ce_files.h"
#include "shell/main/start_routes.h"
#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/modbus/mb_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kUnit = 17;
constexpr int kRegisters = 10;

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

struct Figures {
  double per_second = 0;
  double median_us = 0;
  double p99_us = 0;
  uint64_t count = 0;
  uint64_t failures = 0;
};

void Print(const char* what, const Figures& f) {
  std::printf("  %-34s %8.0f req/s  latency median %8.0f us  p99 %8.0f us  (%llu, %llu failed)\n",
              what, f.per_second, f.median_us, f.p99_us, static_cast<unsigned long long>(f.count),
              static_cast<unsigned long long>(f.failures));
}

// A libmodbus slave on loopback serving any number of connections from one thread, as the
// library's own examples do; every request's arrival is noted when asked.
class PeerSlave {
 public:
  PeerSlave() {
    map_ = modbus_mapping_new(0, 0, 200, 0);
    for (int i = 0; i < 200; ++i) map_->tab_registers[i] = uint16_t(1000 + i);
    ctx_ = modbus_new_tcp("127.0.0.1", 0);  // a port of the system's choice, read back below
    modbus_set_slave(ctx_, kUnit);
    listener_ = modbus_tcp_listen(ctx_, 16);
    port_ = testwire::port_of(listener_);
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~PeerSlave() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }
  bool ok() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }
  void Record(bool on) {
    std::lock_guard<std::mutex> l(lock_);
    if (on) arrivals_.clear();
    record_ = on;
  }
  std::vector<Clock::time_point> Arrivals() {
    std::lock_guard<std::mutex> l(lock_);
    return arrivals_;
  }

 private:
  void Serve() {
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener_, &all);
    int top = listener_;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      fd_set ready = all;
      timeval tv{0, 100000};
      if (::select(top + 1, &ready, nullptr, nullptr, &tv) <= 0) continue;
      for (int fd = 0; fd <= top; ++fd) {
        if (!FD_ISSET(fd, &ready)) continue;
        if (fd == listener_) {
          int c = ::accept(listener_, nullptr, nullptr);
          if (c >= 0 && c < FD_SETSIZE) {
            FD_SET(c, &all);
            top = std::max(top, c);
          } else if (c >= 0) {
            ::close(c);
          }
          continue;
        }
        modbus_set_socket(ctx_, fd);
        int n = modbus_receive(ctx_, query);
        if (n > 0) {
          {
            std::lock_guard<std::mutex> l(lock_);
            if (record_) arrivals_.push_back(Clock::now());
          }
          modbus_reply(ctx_, query, n, map_);
        } else if (n < 0) {
          ::close(fd);
          FD_CLR(fd, &all);
        }
      }
    }
    for (int fd = 0; fd <= top; ++fd)
      if (fd != listener_ && FD_ISSET(fd, &all)) ::close(fd);
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  bool record_ = false;
  std::vector<Clock::time_point> arrivals_;
};

// libmodbus clients reading 10 holding registers in a loop, one thread per connection; the
// warm-up and the measured part on the same connections. `at_start` and `at_end` run on the
// calling thread as the measured part begins and ends.
Figures ClientLoop(uint16_t port, int connections, double seconds, double warmup,
                   const std::function<void()>& at_start = {},
                   const std::function<void()>& at_end = {}) {
  struct Run {
    uint64_t reads = 0, failures = 0;
    std::vector<double> latency_us;
  };
  std::vector<Run> runs(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  auto start = Clock::now() + std::chrono::milliseconds(200);
  auto measured_from = start + Seconds(warmup);
  auto until = measured_from + Seconds(seconds);
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      Run& r = runs[size_t(i)];
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(ctx, kUnit);
      modbus_set_response_timeout(ctx, 5, 0);
      if (modbus_connect(ctx) != 0) {
        ++r.failures;
        modbus_free(ctx);
        return;
      }
      uint16_t regs[kRegisters];
      std::this_thread::sleep_until(start);
      while (Clock::now() < measured_from) modbus_read_registers(ctx, 0, kRegisters, regs);
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        int n = modbus_read_registers(ctx, 0, kRegisters, regs);
        auto t1 = Clock::now();
        if (n != kRegisters || regs[0] != 1000) {
          ++r.failures;
          continue;
        }
        ++r.reads;
        r.latency_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  std::this_thread::sleep_until(measured_from);
  if (at_start) at_start();
  std::this_thread::sleep_until(until);
  if (at_end) at_end();
  for (std::thread& t : threads) t.join();
  Figures f;
  std::vector<double> all;
  for (Run& r : runs) {
    f.count += r.reads;
    f.failures += r.failures;
    all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
  }
  f.per_second = double(f.count) / seconds;
  f.median_us = Percentile(all, 0.5);
  f.p99_us = Percentile(all, 0.99);
  return f;
}

// Processor time of a process so far (all its threads), in seconds, from the scheduler's
// nanosecond counts (the tick counts of /proc/<pid>/stat are too coarse for an idle driver).
double ProcessCpuSeconds(pid_t pid) {
  uint64_t ns = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return double(ns) / 1e9;
}

// Kind-1 reads of one DINT in a loop over one workstation connection.
Figures KindOneLoop(ws::Client& client, uint16_t index, double seconds) {
  Figures f;
  std::vector<double> latency_us;
  int32_t value = 0;
  auto start = Clock::now();
  auto until = start + Seconds(seconds);
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    bool ok = client.ReadDint(index, &value);
    auto t1 = Clock::now();
    if (!ok) {
      ++f.failures;
      continue;
    }
    ++f.count;
    latency_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  f.per_second = double(f.count) / std::chrono::duration<double>(Clock::now() - start).count();
  f.median_us = Percentile(latency_us, 0.5);
  f.p99_us = Percentile(latency_us, 0.99);
  return f;
}

// The application's cycle counter as a workstation reads it, and when it was read.
struct CycleMark {
  int32_t count = 0;
  Clock::time_point at;
  bool ok = false;
};
CycleMark ReadCycles(ws::Client& client, uint16_t index) {
  CycleMark m;
  m.ok = client.ReadDint(index, &m.count);
  m.at = Clock::now();
  return m;
}
double CyclesPerSecond(const CycleMark& a, const CycleMark& b) {
  if (!a.ok || !b.ok) return 0;
  return double(uint32_t(b.count) - uint32_t(a.count)) /
         std::chrono::duration<double>(b.at - a.at).count();
}

// The slave map the driver serves: holding registers 0..124 holding 1000 + i; the program
// counts the application's cycles in COUNT.
std::vector<uint8_t> SlaveImage(uint16_t* count_index) {
  Q7ImageBuilder b;
  b.app("MBBENCH");
  *count_index = b.var_dint("COUNT", 0).index;
  b.var_dint("ONE", 1);
  Q7Asm a(b.names());
  a.code("ADD_DINT COUNT, COUNT, ONE\nRET");
  b.program("MAIN", a.finish());
  std::vector<Q7Var> vars;
  MbSection s;
  s.node(1, kUnit, kSlaveMap, "MAP");
  s.request({.id = 1, .node = 1, .code = 3, .start = 0, .quantity = kRegisters,
             .size = 2 * kRegisters});
  for (uint16_t i = 0; i < kRegisters; ++i) {
    vars.push_back(b.var_int("R" + std::to_string(i), int16_t(1000 + i)));
    s.binding({.request = 1, .item = i, .var_type = Q7BT_INT, .var_index = vars.back(), .type = 1});
  }
  b.modbus(s.bytes());
  return b.build();
}

// Processor use of a process over `seconds`, as a share of one processor.
double CpuShare(pid_t pid, double seconds) {
  double cpu0 = ProcessCpuSeconds(pid);
  auto from = Clock::now();
  std::this_thread::sleep_for(Seconds(seconds));
  return (ProcessCpuSeconds(pid) - cpu0) / std::chrono::duration<double>(Clock::now() - from).count();
}

// The driver started with /wait (no application) and no client: its main loop alone.
bool IdleBenchmark(double seconds) {
  ws::DriverRoot root;
  if (!root.Install(TRELVANE_DRIVER_EXE)) return false;
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port), "/wait"});
  ws::TcpLink link;
  if (!link.Connect(port, 20000)) {
    std::fprintf(stderr, "the driver did not come up\n%s", driver.errors().c_str());
    return false;
  }
  link.Close();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("driver with no client and no application: %.2f %% of one processor\n",
              100 * CpuShare(driver.pid(), std::max(seconds, 10.0)));
  driver.Signal(SIGTERM);
  driver.WaitEnd(std::chrono::seconds(10));
  return true;
}

bool SlaveBenchmark(double seconds) {
  ws::DriverRoot root;
  if (!root.Install(TRELVANE_DRIVER_EXE)) {
    std::fprintf(stderr, "cannot install %s\n", TRELVANE_DRIVER_EXE);
    return false;
  }
  uint16_t count_index = 0;
  std::vector<uint8_t> image = SlaveImage(&count_index);
  std::ofstream(root.trelvane() + "/q7.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), long(image.size()));
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  bool up = false;
  for (auto until = Clock::now() + std::chrono::seconds(20); !up && Clock::now() < until;) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, kUnit);
    uint16_t regs[kRegisters];
    up = modbus_connect(ctx) == 0 && modbus_read_registers(ctx, 0, kRegisters, regs) == kRegisters &&
         regs[0] == 1000;
    modbus_free(ctx);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    std::fprintf(stderr, "the driver's slave did not answer\n%s", driver.errors().c_str());
    return false;
  }
  // No client: the driver's processor use while it waits (the application runs).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double idle_cpu = CpuShare(driver.pid(), std::max(seconds, 10.0));

  // One workstation connection stays open from here on: it reads the cycle counter.
  ws::TcpLink link;
  if (!link.Connect(port, 10000)) {
    std::fprintf(stderr, "no workstation connection to the driver\n");
    return false;
  }
  ws::Client client(&link, 5000);
  PeerSlave peer;
  if (!peer.ok()) {
    std::fprintf(stderr, "the libmodbus slave did not open\n");
    return false;
  }
  std::printf("driver with no client, application running: %.2f %% of one processor\n",
              100 * idle_cpu);
  {
    // The busy-slot count (recounted every 5 s) sees the workstation connection first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    CycleMark a = ReadCycles(client, count_index);
    std::this_thread::sleep_for(Seconds(seconds));
    CycleMark b = ReadCycles(client, count_index);
    std::printf("cycles with one workstation connection and no Modbus client: %.0f cycles/s\n",
                CyclesPerSecond(a, b));
  }
  std::printf("workstation: kind-1 reads of one DINT, %.1f s\n", seconds);
  Print("1 connection, driver", KindOneLoop(client, count_index, seconds));
  std::printf("slave: reads of %d holding registers, %.1f s per run\n", kRegisters, seconds);
  for (int n : {1, 8}) {
    // The driver recounts its busy client slots every 5 s; the warm-up lets that count
    // (which sets the cycle's sleep) see the connections.
    double warmup = n == 1 ? 0.5 : 5.5;
    std::string a = std::to_string(n) + (n == 1 ? " connection, driver" : " connections, driver");
    std::string b = std::to_string(n) + (n == 1 ? " connection, libmodbus" : " connections, libmodbus");
    CycleMark from, to;
    Print(a.c_str(), ClientLoop(port, n, seconds, warmup,
                                [&] { from = ReadCycles(client, count_index); },
                                [&] { to = ReadCycles(client, count_index); }));
    std::printf("  %-34s %8.0f cycles/s\n", "  the driver's cycle meanwhile", CyclesPerSecond(from, to));
    Print(b.c_str(), ClientLoop(peer.port(), n, seconds, 0.5));
  }
  driver.Signal(SIGTERM);
  driver.WaitEnd(std::chrono::seconds(10));
  return true;
}

// The master: a cyclic read without period or poll delay, as fast as the cycle steps it.
std::vector<uint8_t> MasterImage(uint16_t port) {
  Q7ImageBuilder b;
  b.app("MBMBENCH");
  Q7Var first = b.var_int("R0");
  MbSection s;
  s.node(1, port, 0x0001, "127.0.0.1");
  s.request({.id = 1, .node = 1, .unit = kUnit, .mode = 1, .period = 0, .code = 3, .start = 0,
             .quantity = kRegisters, .tries = 1, .timeout = 1000, .size = 2 * kRegisters});
  s.binding({.request = 1, .var_type = Q7BT_INT, .var_index = first, .type = 0});
  b.modbus(s.bytes());
  return b.build();
}

bool MasterBenchmark(double seconds) {
  PeerSlave peer;
  if (!peer.ok()) {
    std::fprintf(stderr, "the libmodbus slave did not open\n");
    return false;
  }
  char templ[] = "/tmp/q7mbbench.XXXXXX";
  if (!mkdtemp(templ)) return false;
  const std::string root = templ;
  std::filesystem::create_directories(root + "/System_Disk/Trelvane");
  if (host_set_root(root.c_str()) != 0 ||
      !q7img::write_to(root, "\\System_Disk\\Trelvane\\q7.cod", MasterImage(peer.port()))) {
    std::fprintf(stderr, "cannot prepare %s\n", root.c_str());
    return false;
  }
  shell_install_route("database services");  // the Modbus build, as the kernel's start
  drv_create_cycle_mutex();
  Q7Mem_InitSet(&drv_state.mem, 0);
  const Q7StartRequest boot{0, 0, "q7"};
  if (drv_start_app(&boot) != 0) {
    std::fprintf(stderr, "the master application did not start\n");
    return false;
  }
  Q7Database* db = drv_state.database.load();
  auto* config = reinterpret_cast<Q7MbConfig*>(Q7DB_TableData(db, Q7TB_MODBUS));
  Q7MbRequest* request = q7mb_request(config, 0);
  if (!request) {
    std::fprintf(stderr, "the master application has no Modbus request (%u nodes)\n",
                 config ? config->node_count : 0u);
    return false;
  }
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  // Watched from here without the cycle mutex, so as not to pace the cycle it measures.
  std::atomic_ref<uint16_t> successes(request->success);
  std::atomic_ref<const uint32_t> cycles(st->cycle_count);

  // Warm-up: the connection is up and answers come back.
  auto until = Clock::now() + std::chrono::seconds(10);
  while (successes.load(std::memory_order_relaxed) < 5 && Clock::now() < until) {
  }
  peer.Record(true);
  uint16_t seen = successes.load(std::memory_order_relaxed);
  uint32_t first_cycle = cycles.load(std::memory_order_relaxed);
  std::vector<Clock::time_point> done;
  auto start = Clock::now();
  until = start + Seconds(seconds);
  while (Clock::now() < until) {
    uint16_t now = successes.load(std::memory_order_relaxed);
    if (now == seen) continue;
    Clock::time_point t = Clock::now();
    for (uint16_t k = seen; k != now; ++k) done.push_back(t);
    seen = now;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  uint32_t cycle_count = cycles.load(std::memory_order_relaxed) - first_cycle;
  peer.Record(false);
  std::vector<Clock::time_point> sent = peer.Arrivals();
  drv_stop_app(0);
  drv_close_cycle_mutex();
  std::filesystem::remove_all(root);

  // The k-th request that reached the slave is the k-th exchange the master finished.
  std::vector<double> latency_us;
  for (size_t k = 0; k < done.size() && k < sent.size(); ++k)
    if (sent[k] <= done[k])
      latency_us.push_back(std::chrono::duration<double, std::micro>(done[k] - sent[k]).count());
  std::vector<double> interval_us;
  for (size_t k = 1; k < sent.size(); ++k)
    interval_us.push_back(std::chrono::duration<double, std::micro>(sent[k] - sent[k - 1]).count());
  Figures master;
  master.count = done.size();
  master.per_second = double(done.size()) / elapsed;
  master.median_us = Percentile(latency_us, 0.5);
  master.p99_us = Percentile(latency_us, 0.99);
  std::printf("master: a cyclic read of %d registers, %.1f s per run\n", kRegisters, seconds);
  Print("driver's master connection", master);
  std::printf("  %-34s %8.0f cycles/s  %.2f cycles per exchange  request to request median "
              "%6.0f us  p99 %6.0f us\n",
              "  its cycle", double(cycle_count) / elapsed,
              done.empty() ? 0.0 : double(cycle_count) / double(done.size()),
              Percentile(interval_us, 0.5), Percentile(interval_us, 0.99));
  Print("libmodbus client loop", ClientLoop(peer.port(), 1, seconds, 0.5));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (!(seconds > 0)) seconds = 3.0;
  bool own_network = ws::EnterPrivateNetwork();
  std::printf("Modbus benchmark on loopback%s\n", own_network ? " (own network namespace)" : "");
  if (!IdleBenchmark(seconds)) return 1;
  if (!SlaveBenchmark(seconds)) return 1;
  if (!MasterBenchmark(seconds)) return 1;
  return 0;
}
