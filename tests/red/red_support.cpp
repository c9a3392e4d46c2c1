/*
 * Surrounds the redundancy layer with a test double of its controller, runs an application as the
 * cycle thread would, and speaks the pair link over plain sockets. Side::Init hands the layer a
 * table of SideHooks functions; these record calls, traces and reports under the side's lock and
 * pass starts and stops to collaborators the test sets. Side::Start then opens the alive link,
 * server and client, and Side::Stop takes them down in reverse dependence. ActiveApp owns or
 * borrows a database and steps it under its own mutex, which the tests share to look at variables.
 * One process-wide mutex orders the application starts and stops of both sides.
 */
#include "shell/main/start_routes.h"
#include "tests/red/red_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/os/q7_crc.h"
#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_db_hooks.h"
#include "host/ce_files.h"
#include "tests/asm/q7_asm.h"
#include "tests/support/wait_until.h"

namespace redtest {

// Routes are installed once per process, however many fixtures and MakePairApp calls ask for it;
// later calls return at once.
void InstallKernel() {
  static bool done = false;
  if (done) return;
  done = true;
  Q7Util_InitCrc16();
  shell_install_route("database services");
  shell_install_route("block owners");
  shell_install_route("standard function services");
  shell_install_route("maker's blocks");
}

// Each test file takes its own net number (44 for the pair, 42 for the server), so their loopback
// addresses do not meet. Linux accepts a bind to the whole 127 block without configuring it.
std::string Address(int net, int host) {
  return "127.0." + std::to_string(net) + "." + std::to_string(host);
}

// Held around each start, take-over and stop of an application, by the hooks and by a test that
// stops one itself. It is one mutex for both sides and not recursive, so a collaborator called
// from a hook must not take it again.
std::mutex& KernelOrder() {
  static std::mutex m;
  return m;
}

namespace {
std::atomic<uint32_t> g_kernel_steps{0};
}  // namespace

// The release half of a pair: the report hook loads the counter with acquire, so a side that
// reports after reading this step also sees all that the stopping thread wrote before it. Call it
// last, after the application is stopped.
void KernelStep() { g_kernel_steps.fetch_add(1, std::memory_order_release); }

// ---- one side --------------------------------------------------------------------------------

struct SideHooks {
  // The layer passes back the pointer that Init stored as env, so a Side has to stay at its
  // address while its context is in use.
  static Side* of(void* env) { return static_cast<Side*>(env); }
  static void call(void* env, const std::string& text) {
    Side* s = of(env);
    std::lock_guard<std::mutex> g(s->lock);
    s->calls_.push_back(text);
  }
  // The kernel calls are recorded once the test's collaborator has returned: a test that
  // sees the call recorded (under the side's lock) then also sees what the collaborator wrote.
  static int cold_start(void* env) {
    // Without a collaborator the result is 1, a failed start, so a side whose test sets none never
    // appears to run an application.
    int rc;
    {
      std::lock_guard<std::mutex> order(KernelOrder());
      rc = of(env)->on_cold_start ? of(env)->on_cold_start() : 1;
      KernelStep();
    }
    call(env, "cold_start");
    return rc;
  }
  static int take_over(void* env, Q7Database* db, const Q7CodeImage* image) {
    int rc;
    {
      std::lock_guard<std::mutex> order(KernelOrder());
      rc = of(env)->on_take_over ? of(env)->on_take_over(db, image) : 1;
      KernelStep();
    }
    call(env, "take_over");
    return rc;
  }
  // The copy's restart: the kernel's own lifecycle, as the driver's context calls it.
  static int check_copy(void*, const Q7CodeImage* image, Q7Database* db) {
    return Q7VM_CheckCompatibility(image, db);
  }
  static int start_copy(void*, const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs) {
    return Q7VM_StartWarm(image, db, evs, "q7", GetTickCount());
  }
  static void stop_copy(void*, Q7Database* db, const Q7CodeImage* image) {
    Q7VM_Stop(db, nullptr, image);
  }
  // The pair's collaborator joins the cycle thread while KernelOrder is held, so nothing that runs
  // inside a cycle may wait for that mutex.
  static void stop_app(void* env) {
    {
      std::lock_guard<std::mutex> order(KernelOrder());
      if (of(env)->on_stop_app) of(env)->on_stop_app();
      KernelStep();
    }
    call(env, "stop_app");
  }
  static int lan1_link(void* env) { return of(env)->lan1_link.load(); }
  // Null texts are written as "-", so each recorded line has the same five fields after its name
  // and a test can compare it whole: a null gateway ends the line in "0 -".
  static void set_ip(void* env, int adapter, const char* a, const char* m, uint32_t dhcp,
                     const char* g) {
    call(env, "set_ip " + std::to_string(adapter) + " " + (a ? a : "-") + " " + (m ? m : "-") +
                  " " + std::to_string(dhcp) + " " + (g ? g : "-"));
  }
  static void rebind(void* env) { call(env, "rebind 1"); }
  static void power(void* env, int adapter, int on) {
    call(env, "power " + std::to_string(adapter) + (on ? " on" : " off"));
  }
  // A fixed answer, so the planned-switch test can search the recorded calls for the exact set_ip
  // line that results.
  static void temp_ip(void*, char out[16]) { std::snprintf(out, 16, "218.1.2.115"); }
  // The clock is a stored value that does not tick by itself, so the tests can compare the
  // stream's time record exactly.
  static void get_time(void* env, SYSTEMTIME* t) {
    std::lock_guard<std::mutex> g(of(env)->lock);
    *t = of(env)->clock;
  }
  static int set_time(void* env, const SYSTEMTIME* t) {
    char text[64];
    std::snprintf(text, sizeof text, "set_time %04u-%02u-%02u %02u:%02u:%02u.%03u", t->wYear,
                  t->wMonth, t->wDay, t->wHour, t->wMinute, t->wSecond, t->wMilliseconds);
    // Recorded before the lock is taken: call() locks the same mutex, which is not recursive.
    call(env, text);
    std::lock_guard<std::mutex> g(of(env)->lock);
    of(env)->clock = *t;
    return 1;
  }
  // Read and cleared in one atomic step: a mark set by the test at the same moment is either taken
  // now or kept for the next call.
  static int take_minute(void* env) { return of(env)->minute_changed.exchange(0); }
  static int read_schedule(void* env, uint8_t* buffer, uint32_t cap, uint32_t* size) {
    Side* s = of(env);
    std::lock_guard<std::mutex> g(s->lock);
    // An empty schedule stands for a missing file, and one larger than the buffer is refused too.
    // In both cases the result is 0 and neither the buffer nor the size is touched.
    if (s->schedule.empty() || s->schedule.size() > cap) return 0;
    std::memcpy(buffer, s->schedule.data(), s->schedule.size());
    *size = uint32_t(s->schedule.size());
    return 1;
  }
  // Kept twice: in the list of installations for the test, and as the side's current schedule,
  // which read_schedule returns from then on.
  static int install_schedule(void* env, const uint8_t* data, uint32_t n) {
    Side* s = of(env);
    std::lock_guard<std::mutex> g(s->lock);
    s->installed.emplace_back(data, data + n);
    s->schedule.assign(data, data + n);
    return 0;
  }
  static int take_schedule_changed(void* env) { return of(env)->schedule_changed.exchange(0); }
  static void clear_schedule_changed(void* env) { of(env)->schedule_changed = 0; }
  static void mark_schedule_changed(void* env) { of(env)->schedule_changed = 1; }
  static int take_block(void* env, int k, uint8_t out[400]) {
    Side* s = of(env);
    // The mark is consumed before the page is read, and the tests fill the page before they mark
    // it. The other order could send an old page and lose the mark for the new one.
    if (!s->retain_marked[k].exchange(0)) return 0;
    std::lock_guard<std::mutex> g(s->lock);
    // A page that was marked but never filled goes out as zeros; without the resize the copy would
    // read past its end.
    s->retain_page[k].resize(400);
    std::memcpy(out, s->retain_page[k].data(), 400);
    return 1;
  }
  static int take_flag(void* env, uint32_t* word) {
    Side* s = of(env);
    if (!s->retain_flag_marked.exchange(0)) return 0;
    std::lock_guard<std::mutex> g(s->lock);
    *word = s->retain_flag;
    return 1;
  }
  static void mark_all(void* env) { call(env, "retain_mark_all"); }
  static void write_block(void* env, int k, const uint8_t* data) {
    Side* s = of(env);
    {
      std::lock_guard<std::mutex> g(s->lock);
      s->retain_written.emplace_back(k, Bytes(data, data + 400));
    }
    // Called after the lock is released, so the callback may use the side's accessors, which take
    // that lock. It runs on the thread that writes the page, where the pair test copies the
    // standby's tables.
    if (s->on_retain_write) s->on_retain_write(k);
  }
  static void write_flag(void* env, uint32_t word) {
    Side* s = of(env);
    std::lock_guard<std::mutex> g(s->lock);
    s->flags_written.push_back(word);
  }
  static int line_codes(void*, int port, ComLineCodes* out) {
    // COM2 at 9600,E,8,1 on the active side: mirrored ports open with these codes.
    *out = port == 2 ? ComLineCodes{6, 2, 8, 1} : ComLineCodes{};
    return 1;
  }
  static void reboot(void* env) { call(env, "reboot"); }
  static void trace(void* env, const char* text) {
    Side* s = of(env);
    std::lock_guard<std::mutex> g(s->lock);
    s->traces_.push_back(text);
  }
  static void report(void* env, const char* text) {
    Side* s = of(env);
    // A take-over reports before it restarts the copy: ordered after the partner's stop.
    (void)g_kernel_steps.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> g(s->lock);
    s->reports_.push_back(text);
  }
};

Side::Side() {
  for (auto& m : retain_marked) m = 0;
  Q7Mem_InitSet(&mem, 0);
}

// Stop comes first, so that no thread or server still uses the blocks freed below. An ActiveApp
// over a taken-over copy must already be gone, as its destructor still works on that database.
Side::~Side() {
  Stop();
  // A copy taken over is the application's: its blocks go here, as a stop frees them.
  if (mem.data.flags & Q7MEM_LOCKED) Q7Mem_UnlockData(&mem);
  if (mem.code.flags & Q7MEM_LOCKED) Q7Mem_UnlockCode(&mem);
  Q7Mem_FreeCodeAndData(&mem);
}

// Both sides get the same role setting and differ in their host numbers. For net 44, own 3 and
// partner 2, side "A" links host 3 to host 2 and keeps its code in \A\q7.cod. A shared host of 0
// leaves the shared LAN1 address and mask at their defaults. The pauses are short for the tests;
// one may still change ctx.settings between Init and Start.
Q7RedSettings Side::Settings(const std::string& name, int net, int own, int partner, int alive,
                             int shared, uint16_t port, uint16_t alive_port,
                             const std::string& serial) {
  Q7RedSettings s;
  Q7Red_DefaultSettings(&s);
  s.role = Q7RED_ROLE_MAIN;
  std::snprintf(s.own_link, sizeof s.own_link, "%s", Address(net, own).c_str());
  std::snprintf(s.partner_link, sizeof s.partner_link, "%s", Address(net, partner).c_str());
  std::snprintf(s.alive_address, sizeof s.alive_address, "%s", Address(net, alive).c_str());
  if (shared) {
    std::snprintf(s.shared_lan1, sizeof s.shared_lan1, "%s", Address(net, shared).c_str());
    std::snprintf(s.shared_mask, sizeof s.shared_mask, "255.255.255.0");
  }
  s.port = port;
  s.client_port = 0;
  s.alive_port = alive_port;
  s.gateway_port = 0;
  std::snprintf(s.alive_serial, sizeof s.alive_serial, "%s", serial.c_str());
  std::snprintf(s.code_file, sizeof s.code_file, "\\%s\\q7.cod", name.c_str());
  s.start_pause_ms = 0;
  s.passive_pause_ms = 300;
  s.watch_ms = 300;
  return s;
}

// The table starts zeroed, so a hook not set here stays null. Init has to come before Start and
// before a test creates a server on the context itself.
void Side::Init(const Q7RedSettings& settings) {
  Q7RedHooks h{};
  h.env = this;
  h.cold_start = SideHooks::cold_start;
  h.take_over = SideHooks::take_over;
  h.stop_app = SideHooks::stop_app;
  h.check_copy = SideHooks::check_copy;
  h.start_copy = SideHooks::start_copy;
  h.stop_copy = SideHooks::stop_copy;
  h.lan1_link = SideHooks::lan1_link;
  h.lan_set_ip = SideHooks::set_ip;
  h.lan_rebind_lan1 = SideHooks::rebind;
  h.lan_set_power = SideHooks::power;
  h.lan_make_temp_ip = SideHooks::temp_ip;
  h.get_time = SideHooks::get_time;
  h.set_time = SideHooks::set_time;
  h.take_minute_changed = SideHooks::take_minute;
  h.read_schedule = SideHooks::read_schedule;
  h.install_schedule = SideHooks::install_schedule;
  h.take_schedule_changed = SideHooks::take_schedule_changed;
  h.clear_schedule_changed = SideHooks::clear_schedule_changed;
  h.mark_schedule_changed = SideHooks::mark_schedule_changed;
  h.retain_take_block = SideHooks::take_block;
  h.retain_take_flag = SideHooks::take_flag;
  h.retain_mark_all = SideHooks::mark_all;
  h.retain_write_block = SideHooks::write_block;
  h.retain_write_flag = SideHooks::write_flag;
  h.line_codes = SideHooks::line_codes;
  h.reboot = SideHooks::reboot;
  h.trace = SideHooks::trace;
  h.report = SideHooks::report;
  Q7Red_InitContext(&ctx, settings, h, &mem, nullptr);
}

// With client_thread false the side listens but does not yet decide its role; the test starts the
// threads once both sides are up.
bool Side::Start(bool client_thread) {
  // Set before anything is opened, so that Stop also clears up after a start that failed halfway.
  started_ = true;
  // Held until this moment so that no other process takes the port. The two sides of a pair share
  // one hold, so the second start releases it again.
  if (alive_held) alive_held->release();
  bool ok = Q7Red_OpenAliveLink(&ctx) == 1;
  // The call stands before "&& ok" so that it is made even when an earlier step failed; only the
  // result remembers the failure.
  ok = Q7Red_CreateServer(&ctx, 1, ctx.settings.port) != nullptr && ok;
  ok = Q7Red_CreateClient(&ctx) != nullptr && ok;
  if (client_thread) Q7Red_StartClientThread(&ctx);
  return ok;
}

void Side::Stop() {
  // Tests stop a side themselves, then the fixture and the destructor do it again: the later calls
  // end here. A side never started also returns, so a server the test created on its context
  // remains the test's to delete.
  if (!started_) return;
  started_ = false;
  // The client thread ends before the client, server and alive link it works with are deleted.
  Q7Red_StopClientThread(&ctx);
  if (ctx.client) q7red_stop_gateway(ctx.client);
  Q7Red_DeleteServer(ctx.server);
  Q7Red_DeleteClient(ctx.client);
  Q7Red_EndAliveLink(&ctx);
}

std::vector<std::string> Side::Calls() {
  std::lock_guard<std::mutex> g(lock);
  return calls_;
}

std::vector<std::string> Side::Reports() {
  std::lock_guard<std::mutex> g(lock);
  return reports_;
}

std::vector<std::string> Side::Traces() {
  std::lock_guard<std::mutex> g(lock);
  return traces_;
}

// Matches the whole text, whereas Reported accepts a part of one.
bool Side::Traced(const std::string& text) {
  std::lock_guard<std::mutex> g(lock);
  for (const std::string& t : traces_)
    if (t == text) return true;
  return false;
}

bool Side::Reported(const std::string& part) {
  std::lock_guard<std::mutex> g(lock);
  for (const std::string& t : reports_)
    if (t.find(part) != std::string::npos) return true;
  return false;
}

// Polls every 5 ms and takes the lock anew each time, so the hooks can add traces in between.
bool Side::WaitTrace(const std::string& text, std::chrono::milliseconds t) {
  return testwait::until([&] { return Traced(text); }, t, 5ms);
}

bool Side::WaitReport(const std::string& part, std::chrono::milliseconds t) {
  return testwait::until([&] { return Reported(part); }, t, 5ms);
}

// ---- the active side's application -----------------------------------------------------------

ActiveApp::ActiveApp(Q7RedServer* server, Bytes image) : server_(server), bytes_(std::move(image)) {
  // The image points into bytes_, which therefore must not change or move as long as the
  // application lives.
  image_ = Q7CodeImage{bytes_.data(), uint32_t(bytes_.size())};
  Q7DbTable d[Q7TB_COUNT];
  // A failed layout leaves rc nonzero, and then Start creates no thread and the destructor stops
  // no kernel.
  rc_ = Q7DB_ComputeLayout(&image_, d);
  if (rc_ != 0) return;
  // Sized in units of eight bytes, rounded up: a layout of 4097 bytes takes (4097 + 7) / 8 = 513
  // units, 4104 bytes.
  block_.assign((Q7DB_ComputeSize(d) + 7) / 8, 0);
  db_ = reinterpret_cast<Q7Database*>(block_.data());
  // The table descriptors go in first, since linking works on those in the database.
  std::memcpy(db_->tables, d, sizeof d);
  Q7DB_LinkTables(db_);
  rc_ = Q7VM_StartCold(&image_, db_, nullptr, 0, "test");
}

// Borrows a copy and does not start it cold, which would lose the data taken over. The copy's
// memory stays with its side.
ActiveApp::ActiveApp(Q7RedServer* server, Q7Database* db, const Q7CodeImage* image)
    : server_(server), image_ptr_(image), db_(db), rc_(db && image ? 0 : -1) {}

// The thread is joined before the kernel stops the database it cycles on. Only an image of its own
// is released here, never a borrowed one.
ActiveApp::~ActiveApp() {
  Stop();
  if (db_ && rc_ == 0) Q7VM_Stop(db_, nullptr, image_ptr_);
  if (image_ptr_ == &image_) Q7DB_ReleaseImage(&image_);
}

// Start calls it on the cycle thread before the first step; a test that steps by hand calls it
// itself.
void ActiveApp::Prepare() { Q7Red_PrepareExchange(server_, 0, db_); }

// The mutex covers the whole step, so a test that reads or sets a variable does so between cycles.
// The snapshot is taken before the program runs and thus holds the state the last cycle left.
// Freezing skips only the program: snapshots, time-out checks and the cycle count go on, which
// lets the pair test compare both databases at rest.
void ActiveApp::Step() {
  std::lock_guard<std::mutex> g(mutex_);
  Q7Red_TakeSnapshot(server_, db_);
  if (!frozen_) Q7VM_Cycle(db_, GetTickCount(), nullptr);
  Q7Red_CheckSendTimeout(server_);
  Q7Red_EndCycle(server_);
  ++cycles_;
}

void ActiveApp::Start() {
  if (run_ || rc_ != 0) return;
  // Set before the thread exists; otherwise its loop could find it false and end at once.
  run_ = true;
  thread_ = std::thread([this] {
    Prepare();
    while (run_) {
      Step();
      std::this_thread::sleep_for(5ms);
    }
    Q7Red_ReleaseExchange(server_);
  });
}

// Waits for the step in progress. Call it neither from the cycle thread nor with mutex() held, as
// the join would then never return. An application stepped by hand has no thread, and nothing
// happens.
void ActiveApp::Stop() {
  if (!run_) return;
  run_ = false;
  thread_.join();
}

int32_t ActiveApp::Dint(uint16_t index) {
  std::lock_guard<std::mutex> g(mutex_);
  // Stays INT32_MIN when the index has no 32-bit variable, so the tests can tell it from a real
  // count.
  int32_t v = INT32_MIN;
  if (void* p = Q7DB_GetVarPtr32(db_, index)) std::memcpy(&v, p, 4);
  return v;
}

bool ActiveApp::Bool(uint16_t index) {
  std::lock_guard<std::mutex> g(mutex_);
  const uint8_t* p = static_cast<const uint8_t*>(Q7DB_GetVarPtr8(db_, index));
  return p && *p;
}

void ActiveApp::SetBool(uint16_t index, bool v) {
  std::lock_guard<std::mutex> g(mutex_);
  if (uint8_t* p = static_cast<uint8_t*>(Q7DB_GetVarPtr8(db_, index))) *p = v ? 1 : 0;
}

// Builds an application that counts its cycles in COUNT and calls both redundancy blocks; the
// indices returned are the tests' handles to its variables. A nonzero check sets the image's check
// value explicitly.
PairApp MakePairApp(const std::string& name, uint16_t extra_dints, uint32_t check) {
  InstallKernel();
  Q7ImageBuilder b;
  b.app(name, 1).period_ms(5);
  if (check) b.check_value(check);
  PairApp a{};
  a.count = b.var_dint("COUNT", 0);
  b.var_dint("ONE", 1);
  a.sw = b.var_bool("SW", false);
  a.swout = b.var_bool("SWOUT", false);
  a.present = b.var_bool("SP", false);
  a.connected = b.var_bool("SC", false);
  a.running = b.var_bool("SR", false);
  a.alerts = b.var_dint("AL", 0);
  a.swap = b.var_bool("SWP", false);
  a.estimate = b.var_time("EST", 0);
  // These only enlarge the 32-bit table. With 800 of them plus COUNT, ONE and AL it holds at least
  // 803 * 4 = 3212 bytes, enough for several stream pieces of 1431. Declared last, they leave the
  // indices above unchanged.
  for (uint16_t i = 0; i < extra_dints; ++i) b.var_dint("X" + std::to_string(i), int32_t(i));
  uint16_t stat = b.block("GETACTIVERTSTAT");
  uint16_t sw = b.block("ACTIVERTSWITCH");
  Q7Asm as(b.names());
  // The operands are bound by position: the status block fills SP, SC, SR, AL, SWP and EST in that
  // order, then the switch block reads SW and writes SWOUT. A reordered list would put states in
  // the wrong variables.
  as.code("ADD_DINT COUNT, COUNT, ONE\nCALL_FB " + std::to_string(stat) +
          ", [SP, SC, SR, AL, SWP, EST]\nCALL_FB " + std::to_string(sw) + ", [SW, SWOUT]\nRET");
  b.program("MAIN", as.finish());
  a.image = b.build();
  return a;
}

// Copies the tables in ascending number and leaves out empty ones, so two results can be compared
// with ==. Hold the application's mutex() meanwhile if its cycles are running.
std::vector<std::pair<int, Bytes>> ExchangedTables(Q7Database* db) {
  std::vector<std::pair<int, Bytes>> out;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(db);
  for (int t = 0; t < Q7RED_TABLES; ++t) {
    uint32_t at = 0;
    uint32_t n = q7red_exchanged_size(db, t, &at);
    if (n) out.emplace_back(t, Bytes(base + at, base + at + n));
  }
  return out;
}

bool WriteFile(const std::string& controller_path, const Bytes& bytes) {
  return q7img::write_to(host_root(), controller_path, bytes);
}

// An unmapped path, a missing file and an empty file all give an empty result.
Bytes ReadFile(const std::string& controller_path) {
  char path[1024];
  if (host_map_path(controller_path.c_str(), path, sizeof path) != 0) return {};
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// ---- sockets ---------------------------------------------------------------------------------

namespace {

void set_timeouts(int fd) {
  timeval t{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

sockaddr_in addr(const std::string& a, uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  inet_pton(AF_INET, a.c_str(), &s.sin_addr);
  return s;
}

bool wait_in(int fd, std::chrono::milliseconds t) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or error also counts as ready, so the recv that follows reports the close. A failed
  // poll counts as a time-out.
  return ::poll(&p, 1, int(t.count())) > 0;
}

}  // namespace

int Connect(const std::string& local, const std::string& remote, uint16_t port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, because the receive window is negotiated in the handshake; the
  // stalled-reader test needs a small one.
  if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Local port 0 lets the system choose one; the local address matters, since the server tells its
  // partner by it.
  sockaddr_in l = addr(local, 0), r = addr(remote, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&r), sizeof r) != 0) {
    ::close(fd);
    return -1;
  }
  set_timeouts(fd);
  // The four-byte messages go out at once instead of waiting to be merged with later data.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int Listen(const std::string& address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Allows a new bind while closed connections of an earlier listener still linger on the port.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = addr(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Accept(int listener, std::chrono::milliseconds t) {
  if (!wait_in(listener, t)) return -1;
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd >= 0) set_timeouts(fd);
  return fd;
}

bool SendAll(int fd, const Bytes& b) {
  // A peer that reads slowly (a sanitizer, a loaded machine) is waited for: the socket's
  // send time-out only paces the loop; a closed connection, or a minute without progress,
  // ends it.
  size_t done = 0;
  auto progress = std::chrono::steady_clock::now();
  while (done < b.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
    // the whole test program.
    ssize_t k = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (k > 0) {
      done += size_t(k);
      progress = std::chrono::steady_clock::now();
      continue;
    }
    bool later = k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    if (!later || std::chrono::steady_clock::now() - progress > 60s) return false;
  }
  return true;
}

// The time limit covers all n bytes together. With n = 0 it succeeds without waiting, as records
// of length zero need. After a failure, out holds what did arrive, and those bytes are gone from
// the socket.
bool RecvAll(int fd, size_t n, Bytes* out, std::chrono::milliseconds t) {
  out->clear();
  auto end = std::chrono::steady_clock::now() + t;
  while (out->size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_in(fd, left)) return false;
    uint8_t buffer[4096];
    // Never asks for more than is missing, so the bytes of the next record stay in the socket for
    // the next call.
    ssize_t k = ::recv(fd, buffer, std::min(sizeof buffer, n - out->size()), 0);
    if (k <= 0) return false;
    out->insert(out->end(), buffer, buffer + k);
  }
  return true;
}

// Data still under way is read and dropped until the close shows; a reset counts as closed too.
bool PeerClosed(int fd, std::chrono::milliseconds t) {
  auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    if (!wait_in(fd, 50ms)) continue;
    uint8_t buffer[4096];
    ssize_t k = ::recv(fd, buffer, sizeof buffer, 0);
    if (k <= 0) return true;
  }
  return false;
}

void Close(int fd) {
  if (fd < 0) return;
  // Lingering for zero seconds resets the connection and drops unsent data, so no waiting state
  // keeps the address and port busy for the next test.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

Bytes Message(char a, char b) { return Bytes{'{', uint8_t(a), uint8_t(b), '}'}; }

// Bit by bit, from the polynomial: not the layer's table.
uint16_t Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // The lowest bit leaves first. For a single zero byte the register goes 0xFFFF, 0xDFFE, 0x6FFF
    // and so on to 0x40BF after eight shifts.
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

// Each piece of up to 1000 bytes is preceded by the CRC so far, low byte first, and summed afresh.
// A file of 2500 bytes gives sums over 1002, 1002 and 502 bytes, the first starting with FF FF.
uint16_t ChainedCrc(const Bytes& file) {
  uint16_t crc = 0xFFFF;
  for (size_t at = 0; at < file.size(); at += 1000) {
    Bytes piece{uint8_t(crc), uint8_t(crc >> 8)};
    piece.insert(piece.end(), file.begin() + long(at),
                 file.begin() + long(std::min(file.size(), at + 1000)));
    crc = Crc16(piece.data(), piece.size());
  }
  // An empty file gives 0, not the start value 0xFFFF, as the code-information block carries 0
  // when there is no schedule.
  return file.empty() ? 0 : crc;
}

}  // namespace redtest
