// The simulated controller: settings, slot registers, status port, watchdog, memory areas.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "host/pac_hardware.h"
#include "host/ce_base.h"
#include "host/iphlpapi.h"
#include "host/pac_memory.h"
#include "host/pac_sdk.h"
#include "sim/board_model.h"
#include "tests/host/host_test_root.h"
#include "tests/support/wait_until.h"

class HostPac : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    host_pac_load();  // files of this ROOT
    pac_EnableEEPROM(0);  // as at power-on, whatever a test before enabled
  }
  void TearDown() override {
    host_pac_memory_hold_disk(false);
    host_pac_memory_fail_disk_after(-1);
    host_pac_load_text("");
    TempRoot::TearDown();
  }
  // The host path of the retain area's RAM image.
  std::string RamPath() {
    char path[HOST_PATH_MAX];
    EXPECT_TRUE(host_pac_memory_ram_path(0, path, sizeof path));
    return path;
  }
  // What a crash of the machine leaves: the areas' files as the disk has them, the RAM image
  // gone.
  void Crash() {
    std::string ram = RamPath();
    host_pac_memory_drop();
    std::filesystem::remove(ram);
  }
};

TEST_F(HostPac, DefaultsWithoutSettingsFile) {
  EXPECT_EQ(pac_GetSlotCount(), 8);
  EXPECT_EQ(pac_GetRotaryID(), 0);
  EXPECT_EQ(pac_GetDIPSwitch(), 0u);
  char serial[32];
  pac_GetSerialNumber(serial);
  EXPECT_EQ(strlen(serial), 16u);
  EXPECT_EQ(_pac_inp(PAC_STATUS_PORT), 0);  // both batteries good
  EXPECT_EQ(pac_SDExists(), 0);             // no Micro_SD folder
  std::filesystem::create_directories(root_ / "Micro_SD");
  EXPECT_EQ(pac_SDExists(), 1);
}

TEST_F(HostPac, SettingsFile) {
  Write(Trelvane("controller.txt"),
        "# simulated controller\n"
        "slots = 3\nrotary = 9\ndip = 0xA5\nserial = 00112233445566778899\n"
        "battery1 = good\nbattery2 = low\nsd = 1\nslot 1 = plain 0x42\n");
  host_pac_load();
  EXPECT_EQ(pac_GetSlotCount(), 3);
  EXPECT_EQ(pac_GetRotaryID(), 9);
  EXPECT_EQ(pac_GetDIPSwitch(), 0xA5u);
  char serial[32];
  pac_GetSerialNumber(serial);
  EXPECT_STREQ(serial, "00112233445566778899");
  EXPECT_EQ(_pac_inp(PAC_STATUS_PORT), 4);
  EXPECT_EQ(pac_SDExists(), 1);
  int32_t base = _pac_get_slot_offset(1);
  EXPECT_EQ(_pac_inp(base), 0x42);        // register 0: the id byte
  _pac_outp(base + 2 * 3, 0x5A);
  EXPECT_EQ(_pac_inp(base + 2 * 3), 0x5A);
  EXPECT_EQ(_pac_inp(_pac_get_slot_offset(0)), 0xFF);  // empty slot
}

TEST_F(HostPac, MalformedLinesKeepDefaults) {
  struct Case {
    const char* line;
  } cases[] = {{"slots = 9"},          {"slots = -1"},     {"rotary = 16"},
               {"dip = 256"},          {"serial = xyz"},   {"serial = 0123"},
               {"battery1 = maybe"},   {"slot 8 = plain"}, {"slot 1 = plain 300"},
               {"nonsense"},           {"colour = red"},   {"slots = 99999999999999999999"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(host_pac_load_text(c.line), 1) << c.line;
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("controller.txt line 1"), std::string::npos) << c.line;
    EXPECT_EQ(pac_GetSlotCount(), 8) << c.line;
    EXPECT_EQ(pac_GetRotaryID(), 0) << c.line;
  }
  // Binary junk in the file: refused lines, no crash, defaults.
  Write(Trelvane("controller.txt"), "\x01\xff=\x80\n=\nslots=2\n");
  testing::internal::CaptureStderr();
  host_pac_load();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(pac_GetSlotCount(), 2);
}

TEST_F(HostPac, BoardModelsAndSlotCount) {
  struct Counter {
    uint8_t last_write = 0;
    uint32_t last_reg = 0;
  } counter;
  SimBoardModel model{"counter",
                      [](void*, uint32_t reg) { return uint8_t(0x80 + reg); },
                      [](void* c, uint32_t reg, uint8_t v) {
                         static_cast<Counter*>(c)->last_reg = reg;
                         static_cast<Counter*>(c)->last_write = v;
                       },
                       &counter};
  ASSERT_EQ(sim_board_register(&model), 0);
  host_pac_load_text("slots = 2\nslot1 = COUNTER\n");  // model names ignore case
  int32_t base = _pac_get_slot_offset(1);
  EXPECT_EQ(_pac_inp(base + 2 * 5), 0x85);
  _pac_outp(base + 2 * 7, 0x11);
  EXPECT_EQ(counter.last_reg, 7u);
  EXPECT_EQ(counter.last_write, 0x11);
  EXPECT_EQ(_pac_inp(base + 1), 0xFF);  // odd addresses hold no register
  ASSERT_EQ(sim_board_attach(3, &model), 0);
  EXPECT_EQ(_pac_inp(_pac_get_slot_offset(3)), 0xFF);  // slot 3 is past the slot count
  EXPECT_EQ(sim_board_attach(8, &model), -1);
  pac_ChangeSlot(1);
  EXPECT_EQ(host_pac_selected_slot(), 1);
}

TEST_F(HostPac, RetainAndEepromSurviveReopen) {
  const uint8_t cells[4] = {1, 2, 3, 4};
  pac_WriteMemory(56000, cells, 4, 0);
  pac_WriteMemory(PAC_RETAIN_SIZE - 2, cells, 4, 0);  // clipped at the end of the area
  pac_WriteMemory(10, cells, 4, 1);                   // EEPROM not enabled: ignored
  pac_EnableEEPROM(1);
  pac_WriteMemory(20, cells, 4, 1);
  host_pac_load();  // as after a restart
  uint8_t back[4] = {};
  pac_ReadMemory(56000, back, 4, 0);
  EXPECT_EQ(memcmp(back, cells, 4), 0);
  pac_ReadMemory(PAC_RETAIN_SIZE - 2, back, 4, 0);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[2], 0);  // outside the area reads 0
  pac_ReadMemory(10, back, 4, 1);
  EXPECT_EQ(back[0], 0);
  pac_ReadMemory(20, back, 4, 1);
  EXPECT_EQ(memcmp(back, cells, 4), 0);
  pac_ReadMemory(0, back, 4, 7);  // no such area
  EXPECT_EQ(back[0], 0);
}

// Offset of area byte `address` in the area file: a 4096-byte header, then blocks of 512
// data bytes, each followed by its number and CRC.
size_t FileOffset(uint32_t address) { return 4096 + (address / 512) * 520 + address % 512; }

void Poke(const std::filesystem::path& p, size_t offset, uint8_t value) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(std::streamoff(offset));
  f.put(char(value));
}

uint32_t ReadRetain32(uint32_t address) {
  uint32_t v = 0;
  pac_ReadMemory(address, &v, 4, 0);
  return v;
}

TEST_F(HostPac, DamagedRetainFileIsSetAsideNotLoaded) {
  const std::string cases[] = {"short", "block", "header"};
  for (const std::string& how : cases) {
    SCOPED_TRACE(how);
    uint32_t v = 0x11223344;
    pac_WriteMemory(1000, &v, 4, 0);
    host_pac_load();
    ASSERT_EQ(ReadRetain32(1000), v);
    std::filesystem::path file = root_ / Trelvane("retain.bin");
    if (how == "short") Write(Trelvane("retain.bin"), "\x07\x08");
    if (how == "block") Poke(file, FileOffset(50000), 0x55);  // a block the last change left alone
    if (how == "header") Poke(file, 3, 'x');
    std::string damaged = Read(Trelvane("retain.bin"));
    testing::internal::CaptureStderr();
    host_pac_load();
    EXPECT_EQ(ReadRetain32(1000), 0u);  // never taken as values
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("retain.bin is damaged"), std::string::npos) << err;
    EXPECT_TRUE(host_pac_memory_damaged(0));
    EXPECT_EQ(Read(Trelvane("retain.bin.damaged")), damaged);  // kept for a look
    host_pac_load();  // the fresh file is sound
    EXPECT_FALSE(host_pac_memory_damaged(0));
  }
}

TEST_F(HostPac, PlainRetainImageIsTakenOver) {
  std::string plain(PAC_RETAIN_SIZE, '\0');
  plain[56000] = 9;
  Write(Trelvane("retain.bin"), plain);
  testing::internal::CaptureStderr();
  host_pac_load();
  EXPECT_EQ(ReadRetain32(56000), 9u);
  testing::internal::GetCapturedStderr();
  host_pac_load();
  EXPECT_EQ(ReadRetain32(56000), 9u);
  EXPECT_FALSE(host_pac_memory_damaged(0));
}

// A change cut off half-way through the blocks is completed from the journal; a journal cut
// off half-way is ignored, and the blocks hold the change before it.
TEST_F(HostPac, RetainJournalCompletesOrDropsAChange) {
  std::filesystem::path file = root_ / Trelvane("retain.bin");
  std::filesystem::path journal = root_ / Trelvane("retain.jnl");
  uint32_t a = 0xA1A2A3A4, b = 0xB1B2B3B4;
  pac_WriteMemory(100, &a, 4, 0);
  ASSERT_EQ(host_pac_flush(), 0);
  host_pac_memory_fail_disk_after(2);  // the journal and the first block reach the file
  host_pac_memory_begin(0);
  pac_WriteMemory(2000, &b, 4, 0);
  pac_WriteMemory(30000, &b, 4, 0);
  host_pac_memory_end(0);
  ASSERT_EQ(host_pac_flush(), -1);
  host_pac_memory_fail_disk_after(-1);
  Crash();
  EXPECT_FALSE(host_pac_memory_damaged(0));
  EXPECT_EQ(ReadRetain32(100), a);
  EXPECT_EQ(ReadRetain32(2000), b);
  EXPECT_EQ(ReadRetain32(30000), b);

  // As if the next change were cut off while its journal was written: the blocks untouched.
  uint32_t c = 0xC1C2C3C4;
  host_pac_memory_fail_disk_after(1);  // the journal alone
  pac_WriteMemory(2000, &c, 4, 0);
  ASSERT_EQ(host_pac_flush(), -1);
  host_pac_memory_fail_disk_after(-1);
  std::string torn = Read(Trelvane("retain.jnl"));
  ASSERT_GE(torn.size(), 20u + 516 + 4);
  torn[20 + 516 + 1] ^= 0x5A;  // in the CRC behind the one block of the change
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << torn;
  Crash();
  EXPECT_FALSE(host_pac_memory_damaged(0));
  EXPECT_EQ(ReadRetain32(2000), b);
  EXPECT_EQ(ReadRetain32(30000), b);
}

TEST_F(HostPac, OnlyChangedBlocksAreWritten) {
  uint8_t page[400];
  memset(page, 7, sizeof page);
  pac_WriteMemory(400, page, 400, 0);  // bytes 400..799: blocks 0 and 1
  EXPECT_EQ(host_pac_memory_blocks_written(0), 2u);
  host_pac_memory_begin(0);
  pac_WriteMemory(0, page, 4, 0);
  pac_WriteMemory(8, page, 4, 0);
  host_pac_memory_end(0);
  EXPECT_EQ(host_pac_memory_blocks_written(0), 3u);
  host_pac_memory_begin(0);
  host_pac_memory_end(0);
  EXPECT_EQ(host_pac_memory_blocks_written(0), 3u);
}

TEST_F(HostPac, WatchdogRecordsLateRefresh) {
  host_pac_watchdog_reboots(false);  // count the expiry; the reboot is tested in tests/io
  uint32_t before = host_pac_watchdog_expiries();
  host_set_tick(1000);
  pac_EnableWatchDog(1, 90000);
  pac_RefreshWatchDog(1);
  EXPECT_EQ(host_pac_watchdog_expiries(), before);
  testing::internal::CaptureStderr();  // before the jump: the watchdog's thread may see it first
  host_set_tick(GetTickCount() + 90000 + 500);  // past the time-out however slow the build
  EXPECT_TRUE(host_pac_watchdog_expired());
  pac_RefreshWatchDog(1);  // the same expiry is counted once
  std::string message = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("watchdog"), std::string::npos);
  EXPECT_EQ(host_pac_watchdog_expiries(), before + 1);
  pac_DisableWatchDog(1);
  host_set_tick(500000);
  EXPECT_EQ(host_pac_watchdog_expiries(), before + 1);  // disabled: no expiry
  host_set_tick(1000);
}

TEST_F(HostPac, RebootEndsTheProcessWithItsCode) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    freopen("/dev/null", "w", stderr);
    pac_Reboot();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), PAC_REBOOT_EXIT_CODE);
}

// A watchdog expiry while a retain batch (one cycle's pages) is open reboots the controller
// with the area as it was before the batch: never one page new and the next old.
TEST_F(HostPac, AWatchdogRebootKeepsTheLastCommittedStateOfAnOpenBatch) {
  const uint32_t a = 0xA1A2A3A4, b = 0xB1B2B3B4;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    freopen("/dev/null", "w", stderr);
    host_pac_watchdog_reboots(true);
    pac_WriteMemory(100, &a, 4, 0);  // committed on its own
    host_pac_memory_begin(0);
    pac_WriteMemory(2000, &b, 4, 0);
    pac_WriteMemory(30000, &b, 4, 0);
    pac_EnableWatchDog(1, 200);  // never refreshed: the watchdog reboots
    for (int i = 0; i < 600; ++i) Sleep(100);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), PAC_REBOOT_EXIT_CODE);
  host_pac_load();  // the restart after the reboot
  EXPECT_EQ(ReadRetain32(100), a);
  EXPECT_EQ(ReadRetain32(2000), 0u);
  EXPECT_EQ(ReadRetain32(30000), 0u);
}

// One batch as a cycle writes it: the value v into three blocks far apart.
constexpr uint32_t kBatchCells[] = {100, 30000, 60000};

void WriteBatch(uint32_t v) {
  host_pac_memory_begin(0);
  for (uint32_t address : kBatchCells) pac_WriteMemory(address, &v, 4, 0);
  host_pac_memory_end(0);
}

// The batch's value, or a failure when its cells disagree (a torn batch).
uint32_t BatchValue() {
  uint32_t v = ReadRetain32(kBatchCells[0]);
  for (uint32_t address : kBatchCells) EXPECT_EQ(ReadRetain32(address), v) << "cell at " << address;
  return v;
}

// A driver killed at any moment: every batch that ended is there, none is there in part,
// also when the disk never confirmed any of them (every second round holds it).
TEST_F(HostPac, AKilledProcessLosesNoEndedBatchAndLeavesNoneInPart) {
  std::mt19937 random(std::random_device{}());
  uint32_t last = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    host_pac_memory_drop();  // the child opens the areas as a new driver would
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(reports[0]);
      host_pac_memory_hold_disk(round % 2 == 1);
      for (uint32_t v = ReadRetain32(kBatchCells[0]) + 1;; ++v) {
        WriteBatch(v);
        if (write(reports[1], &v, sizeof v) != sizeof v) _exit(1);
      }
    }
    close(reports[1]);
    uint32_t reported = 0, v = 0;
    // Killed after a few batches, at a moment of its own.
    for (int k = 0; k < 3 && read(reports[0], &v, sizeof v) == sizeof v; ++k) reported = v;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    kill(child, SIGKILL);
    while (read(reports[0], &v, sizeof v) == sizeof v) reported = v;
    close(reports[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GT(reported, last);
    uint32_t found = BatchValue();
    EXPECT_GE(found, reported);      // no ended batch lost
    EXPECT_LE(found, reported + 1);  // at most the one that ended before its report
    last = found;
  }
}

// A commit is memory stores: with the disk not answering, batches go on, and a killed
// process finds them; the file alone (a crash of the machine) has the state the disk last
// confirmed.
TEST_F(HostPac, ACommitDoesNotWaitForTheDisk) {
  WriteBatch(1);
  ASSERT_EQ(host_pac_flush(), 0);
  const std::string file = Read(Trelvane("retain.bin")), journal = Read(Trelvane("retain.jnl"));
  host_pac_memory_hold_disk(true);
  auto batches = std::async(std::launch::async, [] {
    for (uint32_t v = 2; v <= 500; ++v) WriteBatch(v);
  });
  ASSERT_EQ(batches.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a commit waits for the disk";
  EXPECT_EQ(BatchValue(), 500u);
  EXPECT_EQ(Read(Trelvane("retain.bin")), file);
  EXPECT_EQ(Read(Trelvane("retain.jnl")), journal);
  host_pac_memory_drop();  // killed
  EXPECT_EQ(BatchValue(), 500u);
  Crash();
  EXPECT_EQ(BatchValue(), 1u);
  host_pac_memory_hold_disk(false);
}

// A crash of the machine in the middle of a write of the file, and a RAM image that is lost
// or (were it on a disk) has only some of its pages written, in any order: what the next
// start takes is a whole batch, the newer one when the file's journal was whole.
TEST_F(HostPac, AMachineCrashLeavesAWholeBatch) {
  std::mt19937 random(std::random_device{}());
  for (int trial = 0; trial < 40; ++trial) {
    const int cut = trial % 5;  // writes of the file that reach the disk: journal, 3 blocks
    const bool mixed = trial % 10 >= 5;
    SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(cut) + " writes" +
                 (mixed ? ", pages of the image mixed" : ", image lost"));
    const uint32_t older = 2 * uint32_t(trial) + 1, newer = older + 1;
    WriteBatch(older);
    ASSERT_EQ(host_pac_flush(), 0);
    host_pac_memory_hold_disk(true);  // the newer batch reaches the disk only below
    std::ifstream in1(RamPath(), std::ios::binary);
    std::string before((std::istreambuf_iterator<char>(in1)), {});
    WriteBatch(newer);
    std::ifstream in2(RamPath(), std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(in2)), {});
    ASSERT_EQ(before.size(), after.size());
    host_pac_memory_fail_disk_after(cut);
    host_pac_memory_hold_disk(false);
    EXPECT_EQ(host_pac_flush(), cut == 4 ? 0 : -1);
    host_pac_memory_fail_disk_after(-1);
    std::string ram = RamPath();
    if (!mixed) {
      Crash();
      EXPECT_EQ(BatchValue(), cut == 0 ? older : newer);
      continue;
    }
    // Each page as it was before the batch, after it, or never written.
    std::string pages = after;
    for (size_t at = 0; at < pages.size(); at += 4096) {
      size_t n = std::min<size_t>(4096, pages.size() - at);
      switch (random() % 3) {
        case 0: pages.replace(at, n, before, at, n); break;
        case 1: break;
        default: pages.replace(at, n, std::string(n, char(random()))); break;
      }
    }
    host_pac_memory_drop();
    std::ofstream(ram, std::ios::binary | std::ios::trunc) << pages;
    uint32_t v = BatchValue();
    EXPECT_TRUE(v == older || v == newer) << v;
    EXPECT_FALSE(host_pac_memory_damaged(0));
    WriteBatch(newer);  // the next trial starts from a known state
  }
}

// True once the image at `path` is gone. A sweep leaves an image that another process holds,
// and a test process beside this one may be sweeping it at that moment: then that one
// removes it.
bool RemovedSoon(const std::string& path) {
  return testwait::until([&] { return !std::filesystem::exists(path); }, std::chrono::seconds(10));
}

// Images of memory whose ROOT is gone are removed at the next open, wherever that is.
TEST_F(HostPac, ImagesOfARemovedRootAreSweptAway) {
  uint32_t v = 5;
  pac_WriteMemory(0, &v, 4, 0);
  if (RamPath().rfind("/dev/shm/", 0) != 0) GTEST_SKIP() << "no RAM file system: images beside the files";
  char pattern[] = "/tmp/trelvane-host-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path other = pattern;
  std::filesystem::create_directories(other / "System_Disk" / "Trelvane");
  ASSERT_EQ(host_set_root(other.c_str()), 0);
  host_pac_load();
  pac_WriteMemory(0, &v, 4, 0);
  std::string gone = RamPath(), kept;
  host_pac_memory_drop();  // killed
  std::filesystem::remove_all(other);  // (a test process beside this one may sweep it first)
  ASSERT_EQ(host_set_root(root_.c_str()), 0);
  host_pac_load();
  EXPECT_EQ(ReadRetain32(0), 5u);
  kept = RamPath();
  EXPECT_TRUE(RemovedSoon(gone));
  EXPECT_TRUE(std::filesystem::exists(kept));
}

// ---- one battery memory per file ------------------------------------------------------------

// What a driver beside this test's process checked: `body` runs in a forked child (after the
// fork the child has none of the parent's areas: it opens them as a new driver would), and
// Report waits for its end and gives what it reported, "" when all it checked held.
struct Beside {
  pid_t pid = -1;
  int report = -1;
};

Beside Start(const std::function<std::string()>& body) {
  int report[2];
  if (pipe(report) != 0) return {};
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::string r = body();
    if (write(report[1], r.data(), r.size()) < 0) _exit(2);
    _exit(0);  // as a killed driver: no area closed
  }
  close(report[1]);
  if (child < 0) close(report[0]);
  return {child, child < 0 ? -1 : report[0]};
}

std::string Report(Beside b) {
  if (b.pid < 0) return "no child";
  std::string r;
  char buffer[256];
  for (ssize_t n; (n = read(b.report, buffer, sizeof buffer)) > 0;) r.append(buffer, size_t(n));
  close(b.report);
  int status = 0;
  if (waitpid(b.pid, &status, 0) != b.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    r += " (the child did not end normally)";
  return r;
}

std::string InChild(const std::function<std::string()>& body) { return Report(Start(body)); }

// Steps between the test and a child: one byte each way over a socket pair.
void Tell(int fd) { (void)!write(fd, "s", 1); }
bool Heard(int fd) {
  char c;
  return read(fd, &c, 1) == 1;
}

constexpr char kRefused[] = "the system refuses a mount namespace";

// In a child: a mount namespace of its own (its mounts private, /dev/shm shared as it stays),
// with a tmpfs mounted over `where`, or `what` bound there. "" when done.
std::string OwnMounts(const std::string& where, const std::string& what = "") {
  if (unshare(CLONE_NEWNS) != 0)
    return errno == EPERM ? std::string(kRefused) + " (unshare: EPERM)"
                          : std::string("unshare: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno == EINVAL
               ? std::string(kRefused) +
                     " whose mounts stay its own here (making / private: EINVAL: the root is "
                     "not a mount point, as in a chroot)"
               : std::string("making the mounts private: ") + strerror(errno);
  int r = what.empty() ? mount("trelvane-test", where.c_str(), "tmpfs", 0, "mode=0700")
                       : mount(what.c_str(), where.c_str(), nullptr, MS_BIND, nullptr);
  return r == 0 ? "" : "mounting over " + where + ": " + strerror(errno);
}

#define SKIP_IF_REFUSED(report) \
  if ((report).rfind(kRefused, 0) == 0) GTEST_SKIP() << (report)

// "" when each cell of the batch holds `want`, else what `who` found.
std::string BatchIs(uint32_t want, const std::string& who) {
  std::string found;
  for (uint32_t address : kBatchCells)
    if (uint32_t v = ReadRetain32(address); v != want)
      found += who + ": the cell at " + std::to_string(address) + " holds " + std::to_string(v) +
               ", not " + std::to_string(want) + ". ";
  return found;
}

// Two controllers at one ROOT path in two mount namespaces (/dev/shm shared): the second's
// start neither takes nor replaces the first's image, and the first, killed, comes back with
// every batch that ended.
TEST_F(HostPac, AControllerAtThisPathInAnotherMountNamespaceLeavesThisOnesImage) {
  WriteBatch(1);
  ASSERT_EQ(host_pac_flush(), 0);
  host_pac_memory_hold_disk(true);
  WriteBatch(2);  // in the image alone
  std::string other = InChild([this] {
    std::string refused = OwnMounts(root_.string());
    if (!refused.empty()) return refused;
    std::filesystem::create_directories(root_ / "System_Disk" / "Trelvane");
    host_pac_memory_hold_disk(false);
    std::string seen = BatchIs(0, "the other controller's start");
    WriteBatch(7);
    host_pac_memory_drop();  // killed
    seen += BatchIs(7, "the other controller, restarted");
    host_pac_load();  // stopped: its image goes with its namespace
    return seen;
  });
  SKIP_IF_REFUSED(other);
  EXPECT_EQ(other, "");
  host_pac_memory_drop();  // killed
  EXPECT_EQ(BatchValue(), 2u);
}

// Two controllers whose ROOTs were copied from one stopped controller (one generation), at one
// path in two mount namespaces: each starts from its own file and sees only its own values.
TEST_F(HostPac, CopiesOfOneStoppedControllerEachKeepTheirOwnValues) {
  WriteBatch(1);
  host_pac_load();  // stopped
  char pattern[] = "/tmp/trelvane-copy-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path copy = pattern;
  std::filesystem::copy(root_, copy, std::filesystem::copy_options::recursive);
  WriteBatch(2);  // this controller, on the original
  auto the_copy = [&](uint32_t found, uint32_t next, bool killed) {
    return InChild([&] {
      std::string refused = OwnMounts(root_.string(), copy.string());
      if (!refused.empty()) return refused;
      std::string seen = BatchIs(found, "the copy's start");
      WriteBatch(next);
      if (!killed) host_pac_load();
      return seen;
    });
  };
  std::string report = the_copy(1, 3, true);
  if (report.rfind(kRefused, 0) == 0) std::filesystem::remove_all(copy);
  SKIP_IF_REFUSED(report);
  EXPECT_EQ(report, "");
  host_pac_memory_drop();  // killed
  EXPECT_EQ(BatchValue(), 2u);
  EXPECT_EQ(the_copy(3, 4, false), "");  // its own last batch
  std::filesystem::remove_all(copy);
}

// A controller killed in a mount namespace that then ended, and a driver starting in a later
// namespace (the kernel gives a new namespace the id of one that ended) with another tree at
// the controller's ROOT path: that start leaves the image, and the controller, back in a
// namespace with its own tree at the path, finds its last batch.
TEST_F(HostPac, ALaterNamespaceWithAnotherTreeAtThePathLeavesTheImageOfOneThatEnded) {
  char pattern[] = "/tmp/trelvane-ended-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string top = pattern, point = top + "/plc", mine = top + "/mine",
                    other = top + "/other";
  for (const std::string& tree : {mine, other})
    std::filesystem::create_directories(tree + "/System_Disk/Trelvane");
  std::filesystem::create_directories(point);
  auto namespace_id = [] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/ns/mnt", ec).string();
  };
  auto at_point = [&](const std::string& tree, const std::function<std::string()>& body) {
    return InChild([&] {
      std::string refused = OwnMounts(point, tree);
      if (!refused.empty()) return refused;
      host_set_root(point.c_str());
      host_pac_load();
      std::string r = body();
      return r.empty() ? "in " + namespace_id() : r;
    });
  };
  const std::string first_id = at_point(mine, [] {
    WriteBatch(4);
    host_pac_flush();
    WriteBatch(5);  // in the image alone (a forked child has no writer), then killed
    return std::string();
  });
  if (first_id.rfind(kRefused, 0) == 0) std::filesystem::remove_all(top);
  SKIP_IF_REFUSED(first_id);
  const std::string later_id = at_point(other, [] {
    host_pac_memory_open();  // a start there: its sweep
    return std::string();
  });
  const std::string back = at_point(mine, [] {
    std::string found = BatchIs(5, "the controller, back");
    host_pac_load();  // stopped
    return found;
  });
  std::filesystem::remove_all(top);
  EXPECT_EQ(first_id.rfind("in mnt:", 0), 0u) << first_id;
  EXPECT_EQ(later_id.rfind("in mnt:", 0), 0u) << later_id;
  EXPECT_EQ(back.rfind("in mnt:", 0), 0u)
      << back << (first_id == later_id ? " (the later namespace had the ended one's id)" : "");
}

// The controller inside a private mount namespace or chroot: batches in its image (a forked
// child has no writer: the file has the first), held while a driver starts outside, then
// killed while another starts; its restart finds its last batch.
std::string ControllerInside(int step) {
  WriteBatch(1);
  host_pac_flush();
  WriteBatch(2);
  Tell(step);
  if (!Heard(step)) return "the outside went away";
  WriteBatch(3);
  host_pac_memory_drop();  // killed
  Tell(step);
  if (!Heard(step)) return "the outside went away";
  std::string found = BatchIs(3, "the controller inside, restarted");
  host_pac_load();  // stopped: its image goes with its namespace
  return found;
}

// A driver starting outside, twice, each time the controller inside asks for it.
std::string DriverOutside(int step, const std::filesystem::path& root) {
  for (int start = 0; start < 2; ++start) {
    if (!Heard(step)) return "the controller inside went away. ";
    host_set_root(root.c_str());
    host_pac_load();
    host_pac_memory_open();
    Tell(step);
  }
  host_pac_load();  // and stops
  return "";
}

TEST_F(HostPac, ADriverStartingOutsideLeavesTheImageOfAControllerInAPrivateNamespaceOrChroot) {
  for (bool chrooted : {false, true}) {
    SCOPED_TRACE(chrooted ? "a chroot (its own namespace holds its mounts)" : "a mount namespace");
    char pattern[] = "/tmp/trelvane-inside-XXXXXX";  // empty outside
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string inside = pattern;
    int steps[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, steps), 0);
    std::string report;
    if (!chrooted) {
      Beside controller = Start([&] {
        close(steps[0]);
        std::string refused = OwnMounts(inside);
        if (!refused.empty()) return refused;
        std::filesystem::create_directories(inside + "/plc/System_Disk/Trelvane");
        host_set_root((inside + "/plc").c_str());
        return ControllerInside(steps[1]);
      });
      close(steps[1]);
      std::string outside = DriverOutside(steps[0], root_);
      close(steps[0]);
      std::string inside_report = Report(controller);
      report = inside_report.rfind(kRefused, 0) == 0 ? inside_report : outside + inside_report;
    } else {
      // The driver outside shares the chroot's namespace, in which /dev/shm and /proc are bound
      // into the chroot.
      report = InChild([&] {
        std::string refused = OwnMounts(inside);
        if (!refused.empty()) return refused;
        for (const char* bound : {"/dev/shm", "/proc"}) {
          std::filesystem::create_directories(inside + bound);
          if (mount(bound, (inside + bound).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return std::string("binding ") + bound + ": " + strerror(errno);
        }
        std::filesystem::create_directories(inside + "/plc/System_Disk/Trelvane");
        std::filesystem::create_directories(inside + "/outside/System_Disk/Trelvane");
        Beside controller = Start([&] {
          close(steps[0]);
          if (chroot(inside.c_str()) != 0 || chdir("/") != 0) return std::string("chroot failed");
          host_set_root("/plc");
          return ControllerInside(steps[1]);
        });
        close(steps[1]);
        std::string outside = DriverOutside(steps[0], inside + "/outside");
        close(steps[0]);
        return outside + Report(controller);
      });
      close(steps[0]);
      close(steps[1]);
    }
    std::filesystem::remove_all(inside);
    SKIP_IF_REFUSED(report);
    EXPECT_EQ(report, "");
  }
}

// A retain.bin restored from a backup while its driver is stopped or killed: the restored
// contents win over the RAM image and the journal of the file it replaced, renamed into place
// or copied over the file (the same inode, as `cp` and `cp -p` do).
TEST_F(HostPac, ARetainFileRestoredFromABackupStartsFromTheBackup) {
  const std::filesystem::path file = root_ / Trelvane("retain.bin");
  struct Case {
    const char* how;
    bool killed, in_place;
  } cases[] = {{"stopped, renamed into place", false, false},
               {"stopped, copied over the file", false, true},
               {"killed, renamed into place", true, false},
               {"killed, copied over the file", true, true}};
  uint32_t v = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    WriteBatch(++v);
    ASSERT_EQ(host_pac_flush(), 0);
    const std::string backup = Read(Trelvane("retain.bin"));
    const uint32_t backed_up = v;
    WriteBatch(++v);
    ASSERT_EQ(host_pac_flush(), 0);  // the file moved on from the backup
    const std::string ram = RamPath();
    if (c.killed) {
      host_pac_memory_hold_disk(true);
      WriteBatch(++v);  // in the image alone
      host_pac_memory_drop();
      host_pac_memory_hold_disk(false);
    } else {
      host_pac_load();
    }
    struct stat before {}, after {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    if (c.in_place) {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << backup;
    } else {
      Write(Trelvane("retain.bin.restored"), backup);
      std::filesystem::rename(root_ / Trelvane("retain.bin.restored"), file);
    }
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    ASSERT_EQ(before.st_ino == after.st_ino, c.in_place);
    EXPECT_EQ(BatchValue(), backed_up);
    // The image of the file the rename replaced is nobody's now.
    if (c.killed && !c.in_place) {
      EXPECT_FALSE(std::filesystem::exists(ram));
    }
  }
}

// A second open of the very file whose image a live driver holds (in this process, as in
// another): it starts from the file with an image of its own and says so; the first's image
// stays as it was.
TEST_F(HostPac, ASecondOpenOfAFileWhoseImageIsHeldStartsFromTheFile) {
  WriteBatch(1);
  ASSERT_EQ(host_pac_flush(), 0);
  host_pac_memory_hold_disk(true);
  WriteBatch(2);  // in the image alone
  HostMemoryFile second;
  testing::internal::CaptureStderr();
  host_memory_open(&second, "\\System_Disk\\Trelvane\\retain.bin",
                   "\\System_Disk\\Trelvane\\retain.jnl", PAC_RETAIN_SIZE);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("retain.bin is in use by another driver"), std::string::npos) << said;
  uint32_t v = 0;
  std::memcpy(&v, second.bytes.data() + kBatchCells[0], 4);
  EXPECT_EQ(v, 1u);
  const uint32_t other = 9;
  host_memory_write(&second, kBatchCells[0], &other, 4);
  host_memory_drop(&second);
  host_pac_memory_drop();  // the first, killed
  EXPECT_EQ(BatchValue(), 2u);
}

// An image is removed only when nobody holds it: not while its driver runs, even with its
// ROOT gone.
TEST_F(HostPac, TheSweepLeavesAnImageItsDriverHolds) {
  char pattern[] = "/tmp/trelvane-host-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path other = pattern;
  std::filesystem::create_directories(other / "System_Disk" / "Trelvane");
  int steps[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, steps), 0);
  Beside driver = Start([&] {
    close(steps[0]);
    host_set_root(other.c_str());
    char ram[HOST_PATH_MAX] = {};
    if (!host_pac_memory_ram_path(0, ram, sizeof ram)) return std::string("no image");
    if (write(steps[1], ram, sizeof ram) != ssize_t(sizeof ram)) return std::string("no pipe");
    Heard(steps[1]);  // until the test lets it end
    return std::string();
  });
  close(steps[1]);
  char ram[HOST_PATH_MAX] = {};
  ASSERT_EQ(read(steps[0], ram, sizeof ram), ssize_t(sizeof ram));
  ASSERT_TRUE(std::filesystem::exists(ram));
  std::filesystem::remove_all(other);
  host_pac_load();
  host_pac_memory_open();
  EXPECT_TRUE(std::filesystem::exists(ram)) << "an image its driver holds was removed";
  Tell(steps[0]);
  close(steps[0]);
  EXPECT_EQ(Report(driver), "");  // killed: the image nobody's now
  host_pac_load();
  host_pac_memory_open();
  EXPECT_TRUE(RemovedSoon(ram));
}

// A forked child does not keep its parent's hold on the image: the parent, killed while the
// child lives on, comes back with its image.
TEST_F(HostPac, AForkedChildDoesNotHoldItsParentsImage) {
  WriteBatch(1);
  ASSERT_EQ(host_pac_flush(), 0);
  host_pac_memory_hold_disk(true);
  WriteBatch(2);  // in the image alone
  int steps[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, steps), 0);
  Beside child = Start([&] {
    close(steps[0]);
    Heard(steps[1]);
    return std::string();
  });
  close(steps[1]);
  host_pac_memory_drop();  // killed
  EXPECT_EQ(BatchValue(), 2u);
  Tell(steps[0]);
  close(steps[0]);
  EXPECT_EQ(Report(child), "");
}

// A write of the file that failed is written again before any other, so that the image's head
// keeps naming what the file may hold: a driver killed while its disk fails comes back with
// every batch that ended.
TEST_F(HostPac, ADriverKilledWhileItsDiskFailsLosesNoEndedBatch) {
  WriteBatch(1);
  ASSERT_EQ(host_pac_flush(), 0);
  host_pac_memory_fail_disk_after(1);  // the next change's journal alone reaches the file
  WriteBatch(2);
  EXPECT_EQ(host_pac_flush(), -1);
  host_pac_memory_fail_disk_after(0);  // then nothing
  WriteBatch(3);
  EXPECT_EQ(host_pac_flush(), -1);
  host_pac_memory_drop();  // killed
  host_pac_memory_fail_disk_after(-1);
  EXPECT_EQ(BatchValue(), 3u);
}

// A forked child has none of its parent's threads: its watchdog needs a thread of its own,
// also when the parent's already runs.
TEST_F(HostPac, AForkedChildWatchesItsOwnWatchdog) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child that starts a thread after a multi-threaded fork";
#endif
  // The parent's watchdog thread runs, past its start: it reports the expiry of a watchdog
  // that nothing else checks. (A thread still starting at the fork can leave the child a
  // lock of the sanitizer's allocator that it never gets back.)
  host_pac_watchdog_reboots(false);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  fflush(stderr);
  const int saved = dup(2);
  dup2(report[1], 2);
  pac_EnableWatchDog(1, 1);
  pollfd said{report[0], POLLIN, 0};
  const bool reported = poll(&said, 1, 30000) == 1;
  dup2(saved, 2);
  for (int fd : {saved, report[0], report[1]}) close(fd);
  ASSERT_TRUE(reported) << "the watchdog's thread saw no expiry";
  pac_DisableWatchDog(1);
  host_pac_watchdog_reboots(true);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    freopen("/dev/null", "w", stderr);
    pac_EnableWatchDog(1, 200);  // never refreshed: the watchdog reboots
    for (int i = 0; i < 300; ++i) Sleep(100);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), PAC_REBOOT_EXIT_CODE);
}

// A fork while another thread holds the controller (the watchdog's thread takes it every
// 20 ms) leaves the child a controller it can use.
TEST_F(HostPac, AForkWhileAnotherThreadHoldsTheControllerLeavesTheChildOneItCanUse) {
  // Detached, so that the child (which has a copy of it, but not the thread) leaves nothing
  // to join at its end; 1 while it holds the lock, 2 once it let go.
  auto state = std::make_shared<std::atomic<int>>(0);
  std::thread([state] {
    {
      std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
      *state = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    *state = 2;
  }).detach();
  while (*state == 0) std::this_thread::yield();
  pid_t child = fork();
  if (child == 0) _exit(pac_GetSlotCount() == 8 ? 0 : 1);
  while (*state != 2) std::this_thread::yield();
  ASSERT_GE(child, 0);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 1000 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++i) usleep(10000);
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_EQ(ended, child) << "the child waits for ever on the controller's lock";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HostPac, AdapterListNamesLan1First) {
  DWORD size = 0;
  DWORD result = GetAdaptersInfo(nullptr, &size);
  if (result == ERROR_NO_DATA) GTEST_SKIP() << "no network interface besides the loopback";
  ASSERT_EQ(result, ERROR_BUFFER_OVERFLOW);
  std::vector<uint8_t> buffer(size);
  auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  ASSERT_EQ(GetAdaptersInfo(info, &size), 0u);
  EXPECT_STREQ(info->AdapterName, "LAN1");
  EXPECT_NE(info->IpAddressList.IpAddress.String[0], 0);
  // Naming an interface for LAN2 moves that name onto it.
  host_pac_load_text((std::string("lan2 = ") + info->Description).c_str());
  ASSERT_EQ(GetAdaptersInfo(info, &size), 0u);
  EXPECT_STREQ(info->AdapterName, "LAN2");
}
