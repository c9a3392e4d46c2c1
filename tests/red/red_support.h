// Shared pieces of the redundancy tests: one side of a pair (a context whose collaborators
// record what the layer asks of them), the pair's loopback addresses, the
// test application of the active side run as the cycle thread runs it, and byte helpers for
// the pair link written from its layout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_mem.h"
#include "redundancy/q7_red.h"
#include "redundancy/q7_red_internal.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/support/held_port.h"

namespace redtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Blocks, services and the CRC tables the layer's kernel calls need; once per process.
void InstallKernel();

// 127.0.<net>.<host>
std::string Address(int net, int host);

// Two controllers in one process share the kernel's globals (one driver runs one application
// lifecycle at a time): the sides' starts, stops and take-overs, and their reports, are
// ordered through this lock; KernelStep() after each, so that a side's report (made before
// its take-over, possibly under the layer's own locks) is ordered after it without the lock.
std::mutex& KernelOrder();
void KernelStep();

// One controller of a pair: the context and what its collaborators were asked.
class Side {
 public:
  Side();
  ~Side();  // ends whatever of the layer still runs
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  // Settings for one side of the pair on 127.0.<net>.x: pair link .own/.partner, alive
  // datagrams on .alive, the shared LAN1 address `shared` (0: none), the given ports; the code
  // file "\<name>\q7.cod". Short pauses so that tests need not wait the pair's real seconds.
  static Q7RedSettings Settings(const std::string& name, int net, int own, int partner,
                                int alive, int shared, uint16_t port, uint16_t alive_port,
                                const std::string& serial);
  void Init(const Q7RedSettings& settings);
  // The layer as the kernel start makes it: alive link, server, client; then the client
  // thread. Stop ends them in the order of the kernel exit.
  bool Start(bool client_thread = true);
  void Stop();

  Q7RedContext ctx{};
  Q7MemSet mem{};

  // What the collaborators saw.
  std::vector<std::string> Calls();   // LAN adapter operations, "set_time ...", "reboot"
  std::vector<std::string> Reports();
  std::vector<std::string> Traces();
  bool Traced(const std::string& text);
  bool Reported(const std::string& part);
  // Waits until a trace equal to `text` (or a report containing it) was made.
  bool WaitTrace(const std::string& text, std::chrono::milliseconds t = 20s);
  bool WaitReport(const std::string& part, std::chrono::milliseconds t = 20s);

  // The alive datagrams' port, held until Start, just before the alive link binds it (a UDP
  // socket cannot share its port); null when the test holds none.
  testwire::HeldPort* alive_held = nullptr;

  // Collaborators tests may set.
  std::function<int()> on_cold_start;
  std::function<int(Q7Database*, const Q7CodeImage*)> on_take_over;
  std::function<void()> on_stop_app;
  // Called on the client thread as a committed stream writes a retain page: the copy then
  // holds that stream's tables, and the client touches it no more until the call returns.
  std::function<void(int)> on_retain_write;
  std::atomic<int> lan1_link{1};
  std::atomic<int> minute_changed{0};
  SYSTEMTIME clock{2024, 5, 3, 10, 12, 0, 0, 500};
  Bytes schedule;                 // the installed schedule file ("" none)
  std::atomic<int> schedule_changed{0};
  std::vector<Bytes> installed;   // schedule files installed by the stream
  Bytes retain_page[Q7RED_RETAIN_BLOCKS];
  std::atomic<uint8_t> retain_marked[Q7RED_RETAIN_BLOCKS];
  uint32_t retain_flag = 0;
  std::atomic<int> retain_flag_marked{0};
  std::vector<std::pair<int, Bytes>> retain_written;
  std::vector<uint32_t> flags_written;
  std::mutex lock;  // guards the recorded vectors and the fields above that tests change

 private:
  friend struct SideHooks;
  std::vector<std::string> calls_, reports_, traces_;
  bool started_ = false;
};

// The active side's application: a database built from `image` and cold-started by the
// kernel, run by a thread of its own as the cycle thread runs it (snapshot before, send check
// after each cycle). Frozen, it runs the redundancy hooks only, so its data stand still.
class ActiveApp {
 public:
  ActiveApp(Q7RedServer* server, Bytes image);
  // A database built elsewhere (the standby's copy a take-over hands on), stopped at the end.
  ActiveApp(Q7RedServer* server, Q7Database* db, const Q7CodeImage* image);
  ~ActiveApp();
  int rc() const { return rc_; }
  void Start();
  void Stop();
  // Without the thread: the exchange prepared, and one cycle as the thread runs it.
  void Prepare();
  void Step();
  void Freeze(bool frozen) { frozen_ = frozen; }
  Q7Database* db() { return db_; }
  const Q7CodeImage* image() const { return image_ptr_; }
  int32_t Dint(uint16_t index);
  void SetBool(uint16_t index, bool v);
  bool Bool(uint16_t index);
  uint32_t cycles() const { return cycles_; }
  std::mutex& mutex() { return mutex_; }

 private:
  Q7RedServer* server_;
  Bytes bytes_;
  Q7CodeImage image_{};
  const Q7CodeImage* image_ptr_ = &image_;
  std::vector<uint64_t> block_;
  Q7Database* db_ = nullptr;
  int rc_ = -1;
  std::thread thread_;
  std::atomic<bool> run_{false}, frozen_{false};
  std::atomic<uint32_t> cycles_{0};
  std::mutex mutex_;
};

// The pair tests' application: COUNT grows every cycle; GETACTIVERTSTAT's outputs and
// ACTIVERTSWITCH (input SW, output SWOUT).
struct PairApp {
  Bytes image;
  uint16_t count, sw, swout, present, connected, running, alerts, swap, estimate;
};
// `check` is the code image's check value (its code identifier).
PairApp MakePairApp(const std::string& name = "PAIR", uint16_t extra_dints = 0, uint32_t check = 0);

// Exchanged tables of a database, byte for byte: (table, bytes).
std::vector<std::pair<int, Bytes>> ExchangedTables(Q7Database* db);

// Writes bytes below the test ROOT (controller path).
bool WriteFile(const std::string& controller_path, const Bytes& bytes);
Bytes ReadFile(const std::string& controller_path);

// A TCP connection from `local` (address) to `remote`:`port`, blocking, with a 5 s receive
// and send time-out (and a receive buffer of `rcvbuf` bytes when not 0); -1 when refused.
int Connect(const std::string& local, const std::string& remote, uint16_t port, int rcvbuf = 0);
// A listener on address:port (blocking accept); -1 when it cannot be had.
int Listen(const std::string& address, uint16_t port);
int Accept(int listener, std::chrono::milliseconds t = 10s);
// All of `b`, however slowly the peer reads; false when the connection closed or failed.
bool SendAll(int fd, const Bytes& b);
// Exactly n bytes (false when the peer closed or nothing came within the time-out).
bool RecvAll(int fd, size_t n, Bytes* out, std::chrono::milliseconds t = 10s);
// True when the peer closed the connection (or reset it) within the time.
bool PeerClosed(int fd, std::chrono::milliseconds t = 10s);
void Close(int fd);

Bytes Message(char a, char b);
// CRC-16/MODBUS (initial 0xFFFF, reflected polynomial 0xA001).
uint16_t Crc16(const uint8_t* p, size_t n);
// The schedule file's chained CRC: pieces of 1000 bytes, each over the previous value's two
// bytes (low first; 0xFFFF at first) and the piece; 0 for no file.
uint16_t ChainedCrc(const Bytes& file);

}  // namespace redtest
