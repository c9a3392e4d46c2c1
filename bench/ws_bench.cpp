// Workstation benchmark (not a test): the installed driver runs the demo application in a
// temporary ROOT; kind-1 reads of one 32-bit variable go to it over 1 and over 32 loopback
// connections. Prints reads per second and the round-trip latency median and 99th
// percentile. Usage: workstation_bench [seconds per run, default 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tools/q7_demo_app.h"

namespace {

using Clock = std::chrono::steady_clock;

// The main thread installs the driver and the demo image in a temporary root, starts the driver
// and waits until the demo's counter reads above 0. Measure then runs one thread per connection;
// each fills its own Run, so the counts need no lock, and the runs are merged after the join. The
// threads share one timetable: connect, warm up from start, count from measured_from to until.
struct Run {
  uint64_t reads = 0;
  uint64_t failures = 0;
  std::vector<double> latency_us;
};

// Picks the nearest rank: for 101 values and p = 0.99, k is 99, the second largest. nth_element
// reorders the caller's vector, and an empty one gives 0.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

void Measure(uint16_t port, uint16_t index, int connections, double seconds, double warmup) {
  // Sized once before any thread starts, so the reference each thread takes to its element stays
  // valid.
  std::vector<Run> runs(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  // Every connection opens first; the warm-up lets the driver's busy-slot count (recounted
  // every 5 s) reflect them before the measured part begins.
  auto start = Clock::now() + std::chrono::milliseconds(200);
  auto measured_from = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(warmup));
  auto until = measured_from + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
  for (int i = 0; i < connections; ++i) {
    // i is copied because the loop goes on changing it; the other locals are shared by reference
    // and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      // The warm-up and the measured part on the same connection.
      ws::TcpLink link;
      Run& r = runs[size_t(i)];
      if (!link.Connect(port)) {
        // A connection that does not open counts as one failure and adds no reads; the others
        // carry on.
        ++r.failures;
        return;
      }
      ws::Client client(&link);
      int32_t value = 0;
      std::this_thread::sleep_until(start);
      while (Clock::now() < measured_from) client.ReadDint(index, &value);
      // The time is checked before each read, so one begun just before the end still counts.
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        bool ok = client.ReadDint(index, &value);
        auto t1 = Clock::now();
        if (!ok) {
          // Failed reads leave no latency, so the percentiles describe successful reads only.
          ++r.failures;
          continue;
        }
        ++r.reads;
        r.latency_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Run all;
  for (Run& r : runs) {
    all.reads += r.reads;
    all.failures += r.failures;
    // Pooling the samples gives percentiles over all reads, not an average of per-connection
    // percentiles.
    all.latency_us.insert(all.latency_us.end(), r.latency_us.begin(), r.latency_us.end());
  }
  double median = Percentile(all.latency_us, 0.5);
  double p99 = Percentile(all.latency_us, 0.99);
  std::printf("%2d connection%s: %9.0f reads/s  latency median %8.0f us  p99 %8.0f us  (%llu reads, %llu failed)\n",
              connections, connections == 1 ? " " : "s", double(all.reads) / seconds, median, p99,
              static_cast<unsigned long long>(all.reads),
              static_cast<unsigned long long>(all.failures));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // Written as a negation so that NaN falls back to 3 as well; text that is no number gives 0 and
  // ends here too.
  if (!(seconds > 0)) seconds = 3.0;
  bool own_network = ws::EnterPrivateNetwork();

  std::ifstream in(TRELVANE_DEMO_IMAGE, std::ios::binary);
  ws::Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  Q7DemoVars vars{};
  // Called for the variable indexes in vars; the image that runs is the one read from the file, so
  // both must describe the same application.
  Q7Demo_BuildImage(&error, &vars);
  if (image.empty()) {
    std::fprintf(stderr, "no demo application at %s\n", TRELVANE_DEMO_IMAGE);
    return 1;
  }

  ws::DriverRoot root;
  if (!root.Install(TRELVANE_DRIVER_EXE)) {
    std::fprintf(stderr, "cannot install %s\n", TRELVANE_DRIVER_EXE);
    return 1;
  }
  {
    // The enclosing block closes the file, and so flushes it, before the driver starts.
    std::ofstream out(root.trelvane() + "/q7.cod", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), long(image.size()));
  }
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  // Ready when the demo answers its counter.
  {
    ws::TcpLink link;
    int32_t value = 0;
    bool ready = link.Connect(port, 10000);
    ws::Client client(&link);
    auto until = Clock::now() + std::chrono::seconds(10);
    // Tries again every 50 ms until a read succeeds or 10 s have passed.
    while (ready && !client.ReadDint(vars.count, &value) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ready || value <= 0) {
      std::fprintf(stderr, "the driver did not come up with the demo application\n%s",
                   driver.errors().c_str());
      return 1;
    }
  }
  std::printf("workstation benchmark: demo application running, kind-1 reads of one DINT, "
              "%.1f s per run%s\n",
              seconds, own_network ? " (own network namespace)" : "");
  Measure(port, vars.count, 1, seconds, 0.5);
  // The 5.5 s warm-up is longer than the driver's 5 s recount, so a recount falls within it while
  // the connections are open.
  Measure(port, vars.count, 32, seconds, 5.5);

  driver.Signal(SIGTERM);
  // Gives the driver time to end before main returns and its root is destroyed.
  driver.WaitEnd(std::chrono::seconds(10));
  return 0;
}
