// The core calls of the controller's operating system that the driver uses: tick, sleep,
// local time, threads with their priority and quantum, the named recursive mutex, the
// module file name and the asynchronous key state of the shutdown chord.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* HANDLE;
typedef int BOOL;
typedef uint32_t DWORD;
typedef uint16_t WORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// ---- tick and sleep ---------------------------------------------------------------------

// Milliseconds since boot as a wrapping 32-bit value; never 0 at the first call.
DWORD GetTickCount();
void Sleep(DWORD ms);
// Test hook: from now on GetTickCount counts on from `value` (e.g. just before the wrap).
void host_set_tick(DWORD value);
// Test hook: while held, GetTickCount answers exactly what host_set_tick last set, so a test
// that steps the tick is not moved by the real time between two of its steps.
void host_hold_tick(bool hold);

// ---- local time -------------------------------------------------------------------------

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1..12
  WORD wDayOfWeek;  // 0 = Sunday .. 6 = Saturday
  WORD wDay;        // 1..31
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

void GetLocalTime(SYSTEMTIME* time);
// Test hook: GetLocalTime returns this fixed time; null returns to the system clock (and
// drops a clock set with SetLocalTime).
void host_set_local_time(const SYSTEMTIME* fixed);
// Sets the controller's clock: the host's clock is never changed; the simulated controller
// keeps the difference, so GetLocalTime reads the new time and runs on from it. FALSE (and
// nothing changes) for a date or time that does not exist. With a fixed test time, that
// time is replaced.
BOOL SetLocalTime(const SYSTEMTIME* time);

// ---- performance counter ----------------------------------------------------------------

// A 64-bit counter and its frequency (ticks per second); TRUE on success.
BOOL QueryPerformanceCounter(uint64_t* count);
BOOL QueryPerformanceFrequency(uint64_t* frequency);

// ---- random bytes -----------------------------------------------------------------------

// Fills the buffer from the system's cryptographic generator; TRUE on success.
BOOL CeGenRandom(DWORD length, uint8_t* buffer);
// ---- system load ------------------------------------------------------------------------

struct MEMORYSTATUS {
  DWORD dwLength;
  DWORD dwMemoryLoad;   // percent
  size_t dwTotalPhys;   // bytes
  size_t dwAvailPhys;
  size_t dwTotalPageFile;
  size_t dwAvailPageFile;
  size_t dwTotalVirtual;
  size_t dwAvailVirtual;
};
void GlobalMemoryStatus(MEMORYSTATUS* status);
// Kernel and user time of all threads of the system, in 100-ns units: what a thread
// snapshot summing every thread's times gives on the controller's single processor (the
// host's processors are taken as one: their times are divided by their number). FALSE when
// the times cannot be read.
BOOL host_system_thread_times(uint64_t* kernel, uint64_t* user);

// Test hook: with a non-zero frequency the counter stands at `count` until set again and
// the frequency reads `frequency`; 0 returns to the monotonic clock.
void host_set_performance_counter(uint64_t frequency, uint64_t count);

// ---- threads ----------------------------------------------------------------------------

typedef DWORD (*LPTHREAD_START_ROUTINE)(void* argument);

// Starts a thread running `proc(argument)`; its handle (wait on it for its end, then close
// it), or null. The attributes, stack size and flags are accepted and ignored. The thread
// blocks SIGINT and SIGTERM (see host_install_exit_keys).
HANDLE CreateThread(void* attributes, size_t stack_size, LPTHREAD_START_ROUTINE proc,
                    void* argument, DWORD flags, DWORD* thread_id);
// A pseudo handle naming the calling thread (needs no close).
HANDLE GetCurrentThread();
// Windows CE priorities run 0 (highest) .. 255 (lowest); 251 is normal. The values are
// recorded; a real-time policy is applied only when host_set_realtime_threads(true) was
// called and the process may use one.
BOOL CeSetThreadPriority(HANDLE thread, int priority);
int CeGetThreadPriority(HANDLE thread);
BOOL CeSetThreadQuantum(HANDLE thread, DWORD ms);
DWORD CeGetThreadQuantum(HANDLE thread);
void host_set_realtime_threads(bool enabled);
// The exit code of an ended thread; FALSE while it runs.
BOOL GetExitCodeThread(HANDLE thread, DWORD* code);

// ---- named mutex ------------------------------------------------------------------------

// A mutex owned recursively by one thread at a time. The same name in this process opens
// the same mutex. Null on failure.
HANDLE CreateMutex(void* attributes, BOOL initial_owner, const char* name);
BOOL ReleaseMutex(HANDLE mutex);

// Waits for a mutex (WAIT_OBJECT_0 once owned, WAIT_TIMEOUT) or for a thread to end.
DWORD WaitForSingleObject(HANDLE object, DWORD ms);
// Test hook: threads waiting for the mutex now.
int host_mutex_waiters(HANDLE mutex);
// Closes a mutex or thread handle (a running thread runs on, detached).
BOOL CloseHandle(HANDLE object);

// ---- module file name -------------------------------------------------------------------

// Writes the module file name as the controller names it,
// "\System_Disk\Trelvane\trelvane_rx_5000.exe" when the executable sits at
// ROOT/System_Disk/Trelvane/trelvane_rx_5000 (otherwise its host path with a ".exe"), cut
// to size - 1 characters; returns the length written. `module` is ignored (null = self).
DWORD GetModuleFileName(HANDLE module, char* buffer, DWORD size);
// The process's id: a child of fork (tests) has another one than its parent.
DWORD GetCurrentProcessId();

// ---- key chord --------------------------------------------------------------------------

// Bit 15 is set for Ctrl (0x11), Shift (0x10) and F10 (0x79) once SIGINT or SIGTERM has
// arrived (the key chord Ctrl+Shift+F10); 0 for every other key and before.
int16_t GetAsyncKeyState(int virtual_key);
// Installs the SIGINT/SIGTERM handlers that press the chord and ignores SIGPIPE. Called
// once at process start, on the main thread, which alone takes the two signals: it unblocks
// them for itself, and every thread CreateThread starts has them blocked. A second SIGINT or
// SIGTERM ends the process the default way.
void host_install_exit_keys();
// Test hook: presses (true) or releases (false) the chord.
void host_press_exit_keys(bool down);
// For the host layer's waits (host_wait_ready): a descriptor that is readable from the
// moment the chord is pressed until it is released, so that a wait on sockets on any thread
// ends at once when SIGINT or SIGTERM arrives.
int host_exit_keys_descriptor();
