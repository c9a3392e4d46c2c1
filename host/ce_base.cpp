// Tick, sleep, local time, threads, the named mutex, the module name and the key chord on
// Linux.
#include "host/ce_base.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "host/ce_files.h"
#include "host/host_text.h"
#include "host/host_thread.h"

namespace {

// ---- tick -------------------------------------------------------------------------------

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// The tick is monotonic milliseconds plus an offset. The first offset makes the tick start
// at 1000, so that 0 ("no time yet" for several callers) is never seen at start.
std::atomic<uint64_t> g_tick_offset{0};
std::atomic<DWORD> g_tick_set{0};
std::atomic<bool> g_tick_held{false};
std::once_flag g_tick_once;

void tick_init() {
  g_tick_offset = uint64_t(1000) - monotonic_ms();  // wraps: fine in unsigned arithmetic
}

// ---- local time -------------------------------------------------------------------------

std::mutex g_time_lock;
bool g_time_fixed = false;
SYSTEMTIME g_time_value{};
int64_t g_clock_shift_ms = 0;  // controller clock minus host clock (SetLocalTime)

std::mutex g_perf_lock;
uint64_t g_perf_frequency = 0;  // 0: the monotonic clock in 100-ns steps
uint64_t g_perf_count = 0;

// Local time `ms` milliseconds since the epoch as SYSTEMTIME fields.
void split_local(int64_t ms, SYSTEMTIME* out) {
  time_t seconds = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  tm local{};
  localtime_r(&seconds, &local);
  out->wYear = WORD(local.tm_year + 1900);
  out->wMonth = WORD(local.tm_mon + 1);
  out->wDayOfWeek = WORD(local.tm_wday);
  out->wDay = WORD(local.tm_mday);
  out->wHour = WORD(local.tm_hour);
  out->wMinute = WORD(local.tm_min);
  out->wSecond = WORD(local.tm_sec > 59 ? 59 : local.tm_sec);  // a leap second reads 59
  out->wMilliseconds = WORD(ms - int64_t(seconds) * 1000);
}

// Milliseconds since the epoch of a local date and time; false when it does not exist.
bool join_local(const SYSTEMTIME& t, int64_t* ms) {
  if (t.wYear < 1970 || t.wYear > 9999 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
      t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 || t.wMilliseconds > 999)
    return false;
  tm local{};
  local.tm_year = t.wYear - 1900;
  local.tm_mon = t.wMonth - 1;
  local.tm_mday = t.wDay;
  local.tm_hour = t.wHour;
  local.tm_min = t.wMinute;
  local.tm_sec = t.wSecond;
  local.tm_isdst = -1;
  time_t seconds = mktime(&local);
  if (seconds == time_t(-1) || local.tm_mday != t.wDay || local.tm_mon != t.wMonth - 1)
    return false;  // 31 April and the like
  *ms = int64_t(seconds) * 1000 + t.wMilliseconds;
  return true;
}

int64_t host_epoch_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000L;
}

// ---- kernel objects ---------------------------------------------------------------------

enum ObjectKind : uint32_t { kMutex = 0x4D555458, kThread = 0x54485244 };

struct Object {
  uint32_t kind;
};

struct MutexObject : Object {
  std::string name;
  int handles = 0;  // open handles; the object goes with the last close
  std::mutex lock;
  std::condition_variable freed;
  std::thread::id owner;
  uint32_t depth = 0;
  // Threads waiting for it, first come first: a release hands the mutex to the first, as
  // the platform gives a released mutex to a waiting thread, so that the releaser cannot
  // take it back before the waiter has woken (a cycle that ends and starts again at once
  // would otherwise keep a request waiting through the next cycle too).
  std::deque<std::thread::id> waiters;
};

struct ThreadObject : Object {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  bool closed = false;  // the handle was closed; the runner frees the object
  DWORD exit_code = 0;
  int priority = 251;
  DWORD quantum = 100;
  pthread_t native{};
};

std::mutex g_objects_lock;                       // guards the name table and handle counts
std::map<std::string, MutexObject*> g_mutexes;  // named mutexes of this process

// The record of the calling thread; threads not made by CreateThread get one of their own.
thread_local ThreadObject* t_self = nullptr;
thread_local ThreadObject t_outside{};

const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(intptr_t(-2));

std::atomic<bool> g_realtime{false};

ThreadObject* thread_of(HANDLE h) {
  if (h == kCurrentThread) {
    if (t_self) return t_self;
    t_outside.kind = kThread;
    t_outside.native = pthread_self();
    return &t_outside;
  }
  auto* o = static_cast<Object*>(h);
  return (o && o->kind == kThread) ? static_cast<ThreadObject*>(o) : nullptr;
}

MutexObject* mutex_of(HANDLE h) {
  auto* o = static_cast<Object*>(h);
  return (o && o->kind == kMutex) ? static_cast<MutexObject*>(o) : nullptr;
}

// CE priority 0 (highest) .. 255 onto SCHED_FIFO 98 .. 1; only the real-time band 0..247
// of the platform is mapped, the normal band stays an ordinary thread.
void apply_policy(ThreadObject* t) {
  if (!g_realtime.load() || t->priority > 247) return;
  sched_param param{};
  param.sched_priority = 98 - t->priority * 97 / 247;
  pthread_setschedparam(t->native, SCHED_FIFO, &param);  // refused without the right: fine
}

struct StartBlock {
  ThreadObject* self;
  LPTHREAD_START_ROUTINE proc;
  void* argument;
};

void run_thread(StartBlock block) {
  t_self = block.self;
  DWORD code = block.proc(block.argument);
  bool free_it = false;
  {
    // Notified under the lock: a waiter that sees the end may close (free) the record as
    // soon as the lock is released.
    std::lock_guard<std::mutex> guard(block.self->lock);
    block.self->exit_code = code;
    block.self->done = true;
    free_it = block.self->closed;
    block.self->ended.notify_all();
  }
  if (free_it) delete block.self;
}

// ---- key chord --------------------------------------------------------------------------

std::atomic<bool> g_exit_keys{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// A pipe that holds a byte while the chord is pressed: waits on sockets include its read
// end. Both ends are non-blocking, so the signal handler never blocks on a full pipe.
std::atomic<int> g_exit_pipe_read{-1};
std::atomic<int> g_exit_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);
std::once_flag g_exit_pipe_once;

void make_exit_pipe() {
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return;  // waits then run to their time-out
  g_exit_pipe_read = p[0];
  g_exit_pipe_write = p[1];
}

void signal_exit_pipe() {
  int w = g_exit_pipe_write.load();
  if (w < 0) return;
  char byte = 1;
  ssize_t ignored = write(w, &byte, 1);  // a full pipe is readable already
  (void)ignored;
}

// Only async-signal-safe work: lock-free loads and stores, write and sigaction. Both signals
// go back to their default at the first one, so that either of them ends a shutdown that
// hangs (SA_RESETHAND would reset only the one that arrived).
void on_exit_signal(int) {
  int saved_errno = errno;
  g_exit_keys.store(true);
  signal_exit_pipe();
  errno = saved_errno;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGINT, &fallback, nullptr);
  sigaction(SIGTERM, &fallback, nullptr);
}

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// SIGINT and SIGTERM blocked on the calling thread for the scope: a thread started meanwhile
// has them blocked from its first instruction on. One that comes meanwhile waits, pending,
// for a thread that takes it.
class ExitSignalsBlocked {
 public:
  ExitSignalsBlocked() {
    sigset_t set = exit_signals();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~ExitSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  ExitSignalsBlocked(const ExitSignalsBlocked&) = delete;
  ExitSignalsBlocked& operator=(const ExitSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

DWORD GetTickCount() {
  std::call_once(g_tick_once, tick_init);
  if (g_tick_held.load()) return g_tick_set.load();
  return DWORD(monotonic_ms() + g_tick_offset.load());
}

void host_set_tick(DWORD value) {
  std::call_once(g_tick_once, tick_init);
  g_tick_set = value;
  g_tick_offset = uint64_t(value) - monotonic_ms();
}

void host_hold_tick(bool hold) {
  if (!hold) host_set_tick(GetTickCount());  // counts on from where it was held
  g_tick_held = hold;
}

void Sleep(DWORD ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void GetLocalTime(SYSTEMTIME* out) {
  if (!out) return;
  int64_t shift;
  {
    std::lock_guard<std::mutex> guard(g_time_lock);
    if (g_time_fixed) {
      *out = g_time_value;
      return;
    }
    shift = g_clock_shift_ms;
  }
  split_local(host_epoch_ms() + shift, out);
}

BOOL SetLocalTime(const SYSTEMTIME* time) {
  int64_t ms;
  if (!time || !join_local(*time, &ms)) return FALSE;
  std::lock_guard<std::mutex> guard(g_time_lock);
  if (g_time_fixed) {
    split_local(ms, &g_time_value);  // the weekday follows from the date
    return TRUE;
  }
  g_clock_shift_ms = ms - host_epoch_ms();
  return TRUE;
}

BOOL QueryPerformanceCounter(uint64_t* count) {
  if (!count) return FALSE;
  {
    std::lock_guard<std::mutex> guard(g_perf_lock);
    if (g_perf_frequency) {
      *count = g_perf_count;
      return TRUE;
    }
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *count = uint64_t(ts.tv_sec) * 10000000u + uint64_t(ts.tv_nsec) / 100u;
  return TRUE;
}

BOOL QueryPerformanceFrequency(uint64_t* frequency) {
  if (!frequency) return FALSE;
  std::lock_guard<std::mutex> guard(g_perf_lock);
  *frequency = g_perf_frequency ? g_perf_frequency : 10000000u;  // 100 ns, as a CE counter often has
  return TRUE;
}

BOOL CeGenRandom(DWORD length, uint8_t* buffer) {
  if (!buffer) return FALSE;
  for (DWORD done = 0; done < length;) {
    ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FALSE;
    }
    done += DWORD(n);
  }
  return TRUE;
}

void GlobalMemoryStatus(MEMORYSTATUS* status) {
  if (!status) return;
  *status = MEMORYSTATUS{};
  status->dwLength = sizeof *status;
  std::string text;
  if (!host_text::read_file("/proc/meminfo", &text)) return;
  auto field = [&](const char* key) -> uint64_t {
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + strlen(key), nullptr, 10);
  };
  uint64_t total = field("MemTotal:"), avail = field("MemAvailable:");
  if (avail == 0) avail = field("MemFree:");
  status->dwTotalPhys = size_t(total * 1024);
  status->dwAvailPhys = size_t(avail * 1024);
  status->dwMemoryLoad = total ? DWORD((total - (avail < total ? avail : total)) * 100 / total) : 0;
}

BOOL host_system_thread_times(uint64_t* kernel, uint64_t* user) {
  if (!kernel || !user) return FALSE;
  std::string text;
  if (!host_text::read_file("/proc/stat", &text) || text.compare(0, 4, "cpu ") != 0) return FALSE;
  unsigned long long v[7] = {};  // user nice system idle iowait irq softirq
  if (sscanf(text.c_str() + 4, "%llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
             &v[4], &v[5], &v[6]) < 4)
    return FALSE;
  long hz = sysconf(_SC_CLK_TCK);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (hz <= 0) hz = 100;
  if (cpus <= 0) cpus = 1;
  uint64_t scale = 10000000ull / uint64_t(hz);
  *kernel = (v[2] + v[5] + v[6]) * scale / uint64_t(cpus);
  *user = (v[0] + v[1]) * scale / uint64_t(cpus);
  return TRUE;
}

void host_set_performance_counter(uint64_t frequency, uint64_t count) {
  std::lock_guard<std::mutex> guard(g_perf_lock);
  g_perf_frequency = frequency;
  g_perf_count = count;
}

void host_set_local_time(const SYSTEMTIME* fixed) {
  std::lock_guard<std::mutex> guard(g_time_lock);
  g_time_fixed = fixed != nullptr;
  if (fixed) g_time_value = *fixed;
  else g_clock_shift_ms = 0;
}

// Every thread but the main one blocks the exit signals, so that a signal sent to the process
// always reaches the main thread, which lives to the end of the process and has made its
// first wait before the handler was installed. A ThreadSanitizer runtime sets up a thread's
// signal state at the thread's first wait and drops a signal that arrives meanwhile; the
// driver's threads make their first waits during the start, just when an early stop signal
// comes, and about one in a thousand was lost.
std::thread host_start_thread(std::function<void()> body) {
  ExitSignalsBlocked blocked;
  return std::thread(std::move(body));
}

HANDLE CreateThread(void*, size_t, LPTHREAD_START_ROUTINE proc, void* argument, DWORD,
                    DWORD* thread_id) {
  if (!proc) return nullptr;
  auto* t = new ThreadObject;
  t->kind = kThread;
  try {
    // Under the record's lock: the new thread may already ask for its own priority.
    std::lock_guard<std::mutex> guard(t->lock);
    std::thread runner = host_start_thread([block = StartBlock{t, proc, argument}] {
      run_thread(block);
    });
    t->native = runner.native_handle();
    runner.detach();
  } catch (...) {
    delete t;
    return nullptr;
  }
  if (thread_id) *thread_id = DWORD(reinterpret_cast<uintptr_t>(t));
  return t;
}

HANDLE GetCurrentThread() { return kCurrentThread; }

BOOL CeSetThreadPriority(HANDLE thread, int priority) {
  ThreadObject* t = thread_of(thread);
  if (!t || priority < 0 || priority > 255) return FALSE;
  {
    std::lock_guard<std::mutex> guard(t->lock);
    if (t->done) return FALSE;
    t->priority = priority;
    apply_policy(t);
  }
  return TRUE;
}

int CeGetThreadPriority(HANDLE thread) {
  ThreadObject* t = thread_of(thread);
  if (!t) return -1;
  std::lock_guard<std::mutex> guard(t->lock);
  return t->priority;
}

BOOL CeSetThreadQuantum(HANDLE thread, DWORD ms) {
  ThreadObject* t = thread_of(thread);
  if (!t) return FALSE;
  std::lock_guard<std::mutex> guard(t->lock);
  t->quantum = ms;  // recorded only: Linux has no per-thread quantum
  return TRUE;
}

DWORD CeGetThreadQuantum(HANDLE thread) {
  ThreadObject* t = thread_of(thread);
  if (!t) return 0;
  std::lock_guard<std::mutex> guard(t->lock);
  return t->quantum;
}

void host_set_realtime_threads(bool enabled) { g_realtime = enabled; }

BOOL GetExitCodeThread(HANDLE thread, DWORD* code) {
  ThreadObject* t = thread_of(thread);
  if (!t || thread == kCurrentThread) return FALSE;
  std::lock_guard<std::mutex> guard(t->lock);
  if (!t->done) return FALSE;
  if (code) *code = t->exit_code;
  return TRUE;
}

HANDLE CreateMutex(void*, BOOL initial_owner, const char* name) {
  MutexObject* m = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_objects_lock);
    if (name && *name) {
      auto found = g_mutexes.find(name);
      if (found != g_mutexes.end()) {
        m = found->second;
        ++m->handles;
        return m;  // an existing mutex is opened, never taken, as on the platform
      }
    }
    m = new MutexObject;
    m->kind = kMutex;
    m->handles = 1;
    if (name && *name) {
      m->name = name;
      g_mutexes[m->name] = m;
    }
  }
  if (initial_owner) WaitForSingleObject(m, INFINITE);
  return m;
}

BOOL ReleaseMutex(HANDLE h) {
  MutexObject* m = mutex_of(h);
  if (!m) return FALSE;
  {
    std::lock_guard<std::mutex> guard(m->lock);
    if (m->depth == 0 || m->owner != std::this_thread::get_id()) return FALSE;
    if (--m->depth != 0) return TRUE;
    m->owner = std::thread::id();
    if (m->waiters.empty()) return TRUE;
    m->owner = m->waiters.front();
    m->waiters.pop_front();
    m->depth = 1;
  }
  m->freed.notify_all();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  if (MutexObject* m = mutex_of(h)) {
    std::unique_lock<std::mutex> guard(m->lock);
    auto self = std::this_thread::get_id();
    if (m->depth == 0 || m->owner == self) {
      if (m->depth == UINT32_MAX) return WAIT_FAILED;
      m->owner = self;
      ++m->depth;
      return WAIT_OBJECT_0;
    }
    if (ms == 0) return WAIT_TIMEOUT;
    // Owned once a release has handed it over.
    m->waiters.push_back(self);
    auto handed = [&] { return m->owner == self; };
    if (ms == INFINITE) {
      m->freed.wait(guard, handed);
    } else if (!m->freed.wait_for(guard, std::chrono::milliseconds(ms), handed)) {
      m->waiters.erase(std::find(m->waiters.begin(), m->waiters.end(), self));
      return WAIT_TIMEOUT;
    }
    return WAIT_OBJECT_0;
  }
  ThreadObject* t = thread_of(h);
  if (!t || h == kCurrentThread) return WAIT_FAILED;
  std::unique_lock<std::mutex> guard(t->lock);
  auto is_done = [&] { return t->done; };
  if (ms == INFINITE) {
    t->ended.wait(guard, is_done);
    return WAIT_OBJECT_0;
  }
  return t->ended.wait_for(guard, std::chrono::milliseconds(ms), is_done) ? WAIT_OBJECT_0
                                                                         : WAIT_TIMEOUT;
}

int host_mutex_waiters(HANDLE h) {
  MutexObject* m = mutex_of(h);
  if (!m) return 0;
  std::lock_guard<std::mutex> guard(m->lock);
  return int(m->waiters.size());
}

BOOL CloseHandle(HANDLE h) {
  if (MutexObject* m = mutex_of(h)) {
    std::lock_guard<std::mutex> guard(g_objects_lock);
    if (--m->handles > 0) return TRUE;
    if (!m->name.empty()) g_mutexes.erase(m->name);
    m->kind = 0;
    delete m;
    return TRUE;
  }
  ThreadObject* t = thread_of(h);
  if (!t || h == kCurrentThread) return FALSE;
  bool free_now = false;
  {
    std::lock_guard<std::mutex> guard(t->lock);
    if (t->closed) return FALSE;
    t->closed = true;
    free_now = t->done;
  }
  if (free_now) {
    t->kind = 0;
    delete t;
  }
  return TRUE;
}

DWORD GetCurrentProcessId() { return DWORD(getpid()); }

DWORD GetModuleFileName(HANDLE, char* buffer, DWORD size) {
  if (!buffer || size == 0) return 0;
  char exe[HOST_PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) n = 0;
  exe[n] = 0;
  std::string name;
  const char* root = host_root();
  size_t root_length = strlen(root);
  if (root_length > 0 && strncmp(exe, root, root_length) == 0 && exe[root_length] == '/') {
    name = exe + root_length;
    for (char& c : name)
      if (c == '/') c = '\\';
  } else {
    name = exe;
  }
  name += ".exe";
  size_t keep = name.size() < size - 1 ? name.size() : size - 1;
  memcpy(buffer, name.data(), keep);
  buffer[keep] = 0;
  return DWORD(keep);
}

int16_t GetAsyncKeyState(int virtual_key) {
  if (virtual_key != 0x11 && virtual_key != 0x10 && virtual_key != 0x79) return 0;
  return g_exit_keys.load() ? int16_t(0x8000) : int16_t(0);
}

void host_install_exit_keys() {
  std::call_once(g_exit_pipe_once, make_exit_pipe);  // before a signal can come
  // One wait that returns at once, before the handler is in place: a ThreadSanitizer runtime
  // sets up a thread's signal state at the thread's first wait, and a signal that arrived
  // during that setup was dropped with the state it was kept in.
  poll(nullptr, 0, 0);
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  // Interrupted calls go on; a second signal ends the process at once, should the orderly
  // shutdown hang (the handler puts both back to their default).
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The calling (main) thread takes them, also when the program that started the driver left
  // them blocked: every other thread blocks them (host_start_thread).
  sigset_t set = exit_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void host_press_exit_keys(bool down) {
  std::call_once(g_exit_pipe_once, make_exit_pipe);
  g_exit_keys = down;
  if (down) {
    signal_exit_pipe();
    return;
  }
  char scratch[64];
  int r = g_exit_pipe_read.load();
  while (r >= 0 && read(r, scratch, sizeof scratch) > 0) {
  }
}

int host_exit_keys_descriptor() {
  std::call_once(g_exit_pipe_once, make_exit_pipe);
  return g_exit_pipe_read.load();
}
