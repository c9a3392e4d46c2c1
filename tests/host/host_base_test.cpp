// Tick, threads, the named recursive mutex and the key chord.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "host/ce_base.h"
#include "host/ce_files.h"

TEST(HostTick, StartsAboveZeroAndWrapsUnsigned) {
  EXPECT_NE(GetTickCount(), 0u);
  // The tick set is the starting point: a read of it would already have wrapped when more
  // than 20 ms pass before it on a loaded machine.
  const DWORD before = 0xFFFFFFFFu - 20;
  host_set_tick(before);
  Sleep(50);
  DWORD after = GetTickCount();
  EXPECT_LT(after, before);                  // the counter wrapped
  EXPECT_GE(DWORD(after - before), 50u);     // the unsigned difference is still right
  EXPECT_LT(DWORD(after - before), 30000u);  // however slow the machine, not ~2^32
  host_set_tick(1000);
}

TEST(HostTime, FixedClockHook) {
  SYSTEMTIME fixed{2018, 12, 1, 10, 13, 5, 9, 250};
  host_set_local_time(&fixed);
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_EQ(now.wYear, 2018);
  EXPECT_EQ(now.wDay, 10);
  EXPECT_EQ(now.wMilliseconds, 250);
  host_set_local_time(nullptr);
  GetLocalTime(&now);
  EXPECT_GE(now.wYear, 2020);
  EXPECT_LE(now.wMonth, 12);
}

TEST(HostMutex, RecursiveForOwnerTimedForOthers) {
  HANDLE m = CreateMutex(nullptr, FALSE, "Q7VMCycle");
  ASSERT_NE(m, nullptr);
  HANDLE same = CreateMutex(nullptr, FALSE, "Q7VMCycle");  // the same name opens it again
  EXPECT_EQ(same, m);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // the owner takes it again

  std::atomic<DWORD> other{0xDEAD};
  std::thread t([&] { other = WaitForSingleObject(m, 50); });
  t.join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);

  EXPECT_TRUE(ReleaseMutex(m));
  std::thread t2([&] { other = WaitForSingleObject(m, 50); });
  t2.join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);  // still held once

  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));  // not owned any more
  std::thread t3([&] {
    other = WaitForSingleObject(m, 10000);
    ReleaseMutex(m);
  });
  t3.join();
  EXPECT_EQ(other.load(), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(same));
  EXPECT_TRUE(CloseHandle(m));
}

TEST(HostMutex, WaiterGetsItWhenReleased) {
  HANDLE m = CreateMutex(nullptr, TRUE, nullptr);  // initially owned
  std::atomic<DWORD> result{0xDEAD};
  std::thread t([&] {
    result = WaitForSingleObject(m, 10000);
    ReleaseMutex(m);
  });
  Sleep(30);
  ReleaseMutex(m);
  t.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  CloseHandle(m);
}

// A release hands the mutex to the threads waiting for it, first come first: the releaser
// that takes it again at once waits its turn, so a cycle that starts again at once cannot
// keep a waiting request out.
TEST(HostMutex, AReleaseHandsItToTheWaitersInTurn) {
  HANDLE m = CreateMutex(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  std::mutex order_lock;
  std::vector<int> order;
  auto took = [&](int who) {
    std::lock_guard<std::mutex> guard(order_lock);
    order.push_back(who);
  };
  auto waiter = [&](int who) {
    if (WaitForSingleObject(m, 20000) != WAIT_OBJECT_0) return;
    took(who);
    ReleaseMutex(m);
  };
  auto waiters_reach = [&](int n) {
    for (int i = 0; i < 20000 && host_mutex_waiters(m) < n; ++i) Sleep(1);
    return host_mutex_waiters(m) == n;
  };
  std::thread first(waiter, 1);
  ASSERT_TRUE(waiters_reach(1));
  std::thread second(waiter, 2);
  ASSERT_TRUE(waiters_reach(2));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 20000), WAIT_OBJECT_0);
  took(0);
  EXPECT_TRUE(ReleaseMutex(m));
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
  // A waiter whose time ran out is no longer in line.
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  std::thread late([&] { EXPECT_EQ(WaitForSingleObject(m, 20), DWORD(WAIT_TIMEOUT)); });
  late.join();
  EXPECT_EQ(host_mutex_waiters(m), 0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

DWORD thread_proc(void* argument) {
  auto* seen = static_cast<std::atomic<int>*>(argument);
  *seen = CeGetThreadPriority(GetCurrentThread());
  Sleep(30);
  return 42;
}

TEST(HostThreads, PriorityRecordedAndEndAwaited) {
  std::atomic<int> seen{-1};
  HANDLE t = CreateThread(nullptr, 0, thread_proc, &seen, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(CeSetThreadPriority(t, 150));
  EXPECT_TRUE(CeSetThreadQuantum(t, 2));
  EXPECT_EQ(CeGetThreadPriority(t), 150);
  EXPECT_EQ(CeGetThreadQuantum(t), 2u);
  EXPECT_FALSE(CeSetThreadPriority(t, 256));
  ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(CloseHandle(t));

  EXPECT_TRUE(CeSetThreadPriority(GetCurrentThread(), 118));
  EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 118);
}

TEST(HostKeys, SignalPressesTheChord) {
  host_install_exit_keys();
  EXPECT_EQ(GetAsyncKeyState(0x11), 0);
  raise(SIGTERM);
  EXPECT_TRUE(GetAsyncKeyState(0x11) & 0x8000);
  EXPECT_TRUE(GetAsyncKeyState(0x10) & 0x8000);
  EXPECT_TRUE(GetAsyncKeyState(0x79) & 0x8000);
  EXPECT_EQ(GetAsyncKeyState(0x41), 0);
  host_press_exit_keys(false);
  EXPECT_EQ(GetAsyncKeyState(0x79), 0);

  // A second signal, while the shutdown runs, ends the process the default way, also when
  // it is the other one of the two (a service manager's SIGTERM, then the operator's Ctrl+C).
  struct Pair {
    int first, second;
  } pairs[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGINT, SIGTERM}};
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(testing::Message() << pair.first << " then " << pair.second);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      host_install_exit_keys();
      raise(pair.first);
      if (!(GetAsyncKeyState(0x79) & 0x8000)) _exit(10);
      raise(pair.second);
      _exit(11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), pair.second);
  }
}

TEST(HostModule, NameIsTheControllerPathBelowRoot) {
  // The test binary sits at BUILD/tests/host/host_layer_test: BUILD plays ROOT.
  ASSERT_EQ(host_find_root(), 0);
  char name[256];
  DWORD n = GetModuleFileName(nullptr, name, sizeof name);
  EXPECT_STREQ(name, "\\tests\\host\\host_layer_test.exe");
  EXPECT_EQ(n, strlen(name));
  EXPECT_EQ(GetModuleFileName(nullptr, name, 4), 3u);  // cut to the buffer
  EXPECT_STREQ(name, "\\te");
}
