// File wrappers and the upload file, on a temporary ROOT.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/os/q7_driver_files.h"
#include "core/os/q7_file.h"
#include "core/os/q7_upl.h"
#include "tests/host/host_test_root.h"
#include "tests/support/file_size_limit.h"

using OsFiles = TempRoot;

TEST_F(OsFiles, ReadLineDropsCrAndStopsAtLf) {
  Write(Trelvane("lines.txt"), "AB\r\nCD");
  Q7Os_File* f = Q7Os_FileOpen("\\System_Disk\\Trelvane\\lines.txt", 0);
  ASSERT_NE(f, nullptr);
  char buffer[256];
  EXPECT_EQ(Q7Os_FileReadLine(f, buffer, 255), 2);
  EXPECT_STREQ(buffer, "AB");
  EXPECT_EQ(Q7Os_FileReadLine(f, buffer, 255), 2);
  EXPECT_STREQ(buffer, "CD");
  EXPECT_EQ(Q7Os_FileReadLine(f, buffer, 255), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Q7Os_FileEof(f), 1);
  Q7Os_FileClose(f);
  EXPECT_EQ(Q7Os_FileReadLine(nullptr, buffer, 255), 0);
  EXPECT_EQ(Q7Os_FileEof(nullptr), 1);
}

TEST_F(OsFiles, ReadLineLimits) {
  Write("long.txt", std::string(300, 'x') + "\nABCDE\n");
  Q7Os_File* f = Q7Os_FileOpen("\\long.txt", 0);
  ASSERT_NE(f, nullptr);
  char buffer[300];
  EXPECT_EQ(Q7Os_FileReadLine(f, buffer, 0x1FF), 255);  // n taken as 8 bits, at most 255
  EXPECT_EQ(std::string(buffer), std::string(255, 'x'));
  EXPECT_EQ(Q7Os_FileReadLine(f, buffer, 256), 0);      // 256 as 8 bits is 0
  Q7Os_FileClose(f);
}

TEST_F(OsFiles, WriteLineAndBlocks) {
  Q7Os_File* f = Q7Os_FileOpen("\\System_Disk\\Trelvane\\out.txt", 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Q7Os_FileWriteLine(f, ""), 0);  // an empty text writes nothing and fails
  EXPECT_EQ(Q7Os_FileWriteLine(f, "one"), 1);
  EXPECT_EQ(Q7Os_FileWrite(f, "ab", 2), 1);
  EXPECT_EQ(Q7Os_FileWrite(f, "zz", 0), 0);  // a block of 0 bytes is not a block written
  Q7Os_FileClose(f);
  EXPECT_EQ(Read(Trelvane("out.txt")), "one\r\nab");

  f = Q7Os_FileOpenAppend("\\system_disk\\trelvane\\OUT.TXT");  // look-up ignores case
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Q7Os_FileWrite(f, "c", 1), 1);
  Q7Os_FileClose(f);
  EXPECT_EQ(Read(Trelvane("out.txt")), "one\r\nabc");

  f = Q7Os_FileOpen("\\System_Disk\\Trelvane\\out.txt", 0);
  char block[16];
  EXPECT_EQ(Q7Os_FileRead(f, block, 0), 0);  // nor one read
  EXPECT_EQ(Q7Os_FileRead(f, block, 8), 1);
  EXPECT_EQ(Q7Os_FileRead(f, block, 8), 0);  // only 0 left: not a whole block
  Q7Os_FileClose(f);
  // A write flag whose low byte is 0 opens for reading.
  EXPECT_EQ(Q7Os_FileOpen("\\missing.txt", 0x100), nullptr);
}

TEST_F(OsFiles, ExistsSizeCopyRenameDelete) {
  Write(Trelvane("a.bin"), "12345");
  EXPECT_EQ(Q7Os_FileExists("\\System_Disk\\Trelvane\\A.BIN"), 1);
  EXPECT_EQ(Q7Os_FileExists("\\System_Disk\\Trelvane"), 1);  // a folder counts
  EXPECT_EQ(Q7Os_FileExists("\\System_Disk\\Trelvane\\none"), 0);
  EXPECT_EQ(Q7Os_FileSize("\\System_Disk\\Trelvane\\a.bin"), 5u);
  EXPECT_EQ(Q7Os_FileSize("\\none"), 0u);
  Write("b.bin", "old");
  EXPECT_EQ(Q7Os_FileCopy("\\System_Disk\\Trelvane\\a.bin", "\\b.bin"), 1);  // overwrites
  EXPECT_EQ(Read("b.bin"), "12345");
  EXPECT_EQ(Q7Os_FileRename("\\b.bin", "\\c.bin"), 1);
  EXPECT_EQ(Q7Os_FileExists("\\b.bin"), 0);
  EXPECT_EQ(Q7Os_FileDelete("\\c.bin"), 1);
  EXPECT_EQ(Q7Os_FileDelete("\\c.bin"), 0);
  EXPECT_EQ(Q7Os_FileCopy("\\none", "\\d.bin"), 0);
}

TEST_F(OsFiles, UploadFileNames) {
  struct Case {
    const char* name;
    bool accepted;
  } cases[] = {{"q7.upl", true},      {"Q7.UPL", false}, {"\\q7.upl", false},
               {"dir\\q7.upl", false}, {"a/q7.upl", false}, {"q7.up", false}};
  for (const Case& c : cases) {
    Q7Os_File* f = Q7Os_UplCreate(c.name);
    EXPECT_EQ(f != nullptr, c.accepted) << c.name;
    Q7Os_UplClose(f);
  }
  Q7Os_File* f = Q7Os_UplCreate("q7.upl");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Q7Os_UplWrite(f, 3, "xyz"), 1);
  Q7Os_UplClose(f);
  EXPECT_EQ(Read(Trelvane("q7.upl")), "xyz");

  uint32_t size = 0;
  f = Q7Os_UplOpen("q7.upl", &size);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(size, 3u);
  char buffer[8];
  EXPECT_EQ(Q7Os_UplRead(f, 8, buffer), 3);
  Q7Os_UplClose(f);
  EXPECT_EQ(Q7Os_UplOpen(std::string(300, 'q').c_str(), &size), nullptr);
  EXPECT_EQ(Q7Os_UplOpen("Q7.upl", &size), nullptr);
  EXPECT_EQ(Q7Os_UplApply(), 0);
  EXPECT_EQ(Q7Os_DirOpen("*"), nullptr);
  int marker;
  EXPECT_EQ(Q7Os_DirClose(&marker), &marker);
}

TEST_F(OsFiles, FailedWritesAreReportedAndCopiesLeaveTheOldFile) {
  Write("old.txt", "old contents");
  Write("new.txt", "new contents");
  Q7Os_File* f = Q7Os_FileOpen("\\out.txt", 1);
  ASSERT_NE(f, nullptr);
  host_fault_fail_writes_after(1);  // the disk fills after one write
  EXPECT_EQ(Q7Os_FileWrite(f, "a", 1), 1);
  EXPECT_EQ(Q7Os_FileWrite(f, "b", 1), 0);
  EXPECT_EQ(Q7Os_FileWriteLine(f, "c"), 0);
  Q7Os_FileClose(f);
  host_fault_fail_writes_after(0);
  EXPECT_EQ(Q7Os_FileCopy("\\new.txt", "\\old.txt"), 0);
  host_fault_clear();
  EXPECT_EQ(Read("old.txt"), "old contents");  // never half a file
  for (const auto& entry : std::filesystem::directory_iterator(root_))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);  // no leftovers
  EXPECT_EQ(Q7Os_FileCopy("\\new.txt", "\\old.txt"), 1);
  EXPECT_EQ(Read("old.txt"), "new contents");
}

// The bytes of a small write wait in the stream's buffer, so a full disk shows only at the
// close: the close reports it, for the upload file too, and the handle is gone either way.
TEST_F(OsFiles, AWriteThatFailsOnlyAtTheCloseIsReported) {
  EXPECT_EQ(Q7Os_FileClose(nullptr), 0);
  Q7Os_File* plain = Q7Os_FileOpen("\\plain.txt", 1);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Q7Os_FileWriteLine(plain, "fits"), 1);
  EXPECT_EQ(Q7Os_FileClose(plain), 1);
  const std::string block(300, 'x');
  {
    testfs::SizeLimit disk(100);
    ASSERT_TRUE(disk.ok());
    Q7Os_File* f = Q7Os_FileOpen("\\full.txt", 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Q7Os_FileWrite(f, block.data(), uint32_t(block.size())), 1);  // only buffered
    EXPECT_EQ(Q7Os_FileClose(f), 0);
    Q7Os_File* upl = Q7Os_UplCreate("q7.upl");
    ASSERT_NE(upl, nullptr);
    EXPECT_EQ(Q7Os_UplWrite(upl, uint32_t(block.size()), block.data()), 1);
    EXPECT_EQ(Q7Os_UplClose(upl), 0);
    // Reading is untouched by the limit.
    Q7Os_File* in = Q7Os_FileOpen("\\plain.txt", 0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(Q7Os_FileClose(in), 1);
  }
  EXPECT_EQ(Read("full.txt").size(), 100u);
  EXPECT_EQ(Read("plain.txt"), "fits\r\n");
}

// The driver's own files (the ROOT layout), their temporary and damaged copies and the
// folders that hold them, against names an application may well use.
TEST_F(OsFiles, TheDriversOwnFilesAreKeptFromApplications) {
  Write("q7.hot", "hot");
  Write(Trelvane("retain.bin"), "cells");
  struct Case {
    const char* name;
    uint8_t file, tree;  // Q7Os_AppMayUse with each reach
  } cases[] = {
      {"\\q7.hot", 0, 0},
      {"\\Q7.HOT", 0, 0},
      {"q7.hot", 0, 0},  // a leading separator is optional
      {"\\System_Disk\\Trelvane\\q7.cod", 0, 0},
      {"system_disk/TRELVANE/q7.cod", 0, 0},
      {"\\System_Disk\\.\\Trelvane\\\\q7.upd", 0, 0},
      {"\\System_Disk\\Trelvane\\q7.upl", 0, 0},
      {"\\System_Disk\\Trelvane\\trelvane_rx_5000", 0, 0},
      {"\\System_Disk\\Trelvane\\controller.txt", 0, 0},
      {"\\System_Disk\\Trelvane\\registry.txt", 0, 0},
      {"\\System_Disk\\Trelvane\\extra_ports.txt", 0, 0},
      {"\\System_Disk\\Trelvane\\serial_ports.txt", 0, 0},
      {"\\System_Disk\\Trelvane\\status.txt", 0, 0},
      {"\\System_Disk\\Trelvane\\Trelvane-RX-5000.lock", 0, 0},
      {"\\System_Disk\\Trelvane\\trelvane-rx-5000.FIFO", 0, 0},
      {"\\System_Disk\\Trelvane\\fleetmem.shm", 0, 0},
      {"\\System_Disk\\Trelvane\\Retain.Bin", 0, 0},
      {"\\System_Disk\\Trelvane\\retain.jnl", 0, 0},
      {"\\System_Disk\\Trelvane\\eeprom.bin", 0, 0},
      {"\\System_Disk\\Trelvane\\eeprom.jnl", 0, 0},
      {"\\System_Disk\\Trelvane\\field_in.txt", 0, 0},
      {"\\System_Disk\\Trelvane\\field_out.txt", 0, 0},
      {"\\System_Disk\\Trelvane\\schedule_in_pac.lnk", 0, 0},
      {"\\System_Disk\\Trelvane\\slot3.counts", 0, 0},  // a simulated board's own state
      {"\\System_Disk\\Trelvane\\SLOT0.eeprom.tmp77.1", 0, 0},
      {"\\System_Disk\\Trelvane\\q7.cod.tmp", 0, 0},
      {"\\System_Disk\\Trelvane\\retain.bin.tmp4242.7", 0, 0},
      {"\\System_Disk\\Trelvane\\retain.bin.damaged", 0, 0},
      {"\\q7.hot.tmp", 0, 0},
      // The HMI program's files that the driver writes.
      {"\\System_Disk\\Trelvane\\sirevoy\\passwd.txt", 0, 0},
      {"\\System_Disk\\Trelvane\\Sirevoy\\Sirevoy_15.txt", 0, 0},
      {"\\Email_ETH\\SIREVOY\\Sirevoy_03.txt", 0, 0},
      {"\\EMAIL_ETH\\g_alarm\\current_alarm.bin", 0, 0},
      {"\\System_Disk\\Trelvane\\Sirevoy", 1, 0},
      {"\\Email_ETH", 1, 0},
      // Folders above them: readable, never moved or removed.
      {"\\System_Disk", 1, 0},
      {"\\system_disk\\trelvane", 1, 0},
      {"\\", 1, 0},
      // The application's own names.
      {"\\System_Disk\\Trelvane\\data.csv", 1, 1},
      {"\\System_Disk\\Trelvane\\q7.cod.bak", 1, 1},
      {"\\System_Disk\\Trelvane\\q7.codx", 1, 1},
      {"\\System_Disk\\Trelvane\\slots_2024.txt", 1, 1},
      {"\\System_Disk\\Trelvane\\slot12.csv", 1, 1},
      {"\\System_Disk\\Trelvane\\Sirevoy\\user", 1, 1},
      {"\\Micro_SD\\Sirevo\\user\\notes.txt", 1, 1},
      {"\\Email_ETH\\Sirevoy\\Sirevoy_1.txt", 1, 1},
      // Files the driver writes for others are the application's; the atomic writer's
      // temporary file beside one is not, and nothing else is refused for looking alike.
      {"\\Micro_SD\\Sirevo\\user\\photo.jpg.tmp77.1", 0, 0},
      {"\\Windows\\Desktop\\Trelvane_RX_5000.lnk.tmp3.0", 0, 0},
      {"\\Windows\\Desktop\\Trelvane_RX_5000.lnk", 1, 1},
      {"\\Micro_SD\\Sirevo\\user\\notes.tmp", 1, 1},
      {"\\Micro_SD\\Sirevo\\user\\photo.jpg.tmp77.", 1, 1},
      {"\\Micro_SD\\Sirevo\\user\\photo.tmp77.1.jpg", 1, 1},
      {"\\Micro_SD\\data.csv.tmp77.1", 1, 1},
      {"\\System_Disk2", 1, 1},
      {"\\q7.hotter", 1, 1},
      {"\\Micro_SD\\q7.cod", 1, 1},
      // Outside ROOT: refused either way.
      {"..\\outside.txt", 0, 0},
      {"/etc/passwd", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Q7Os_AppMayUse(c.name, Q7OS_REACH_FILE), c.file) << c.name;
    EXPECT_EQ(Q7Os_AppMayUse(c.name, Q7OS_REACH_TREE), c.tree) << c.name;
  }
  EXPECT_EQ(Q7Os_AppMayUse(nullptr, Q7OS_REACH_FILE), 0);
}

namespace {

// A writer that stops in the middle, as at a power cut: a process of its own begins these
// files through the atomic writer and ends without finishing them.
void CutWriters(const std::vector<std::string>& files) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const std::string& f : files) {
      HostNewFile* file = host_new_file(f.c_str(), false);
      if (!file || host_new_file_write(file, "half", 4) != 0) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

// The one sweep at start: what the atomic writer left beside the driver's files and the
// files it writes for others goes; a user's file that only looks alike, a temporary file beside
// an application's own file, a folder or a link of that name, and a temporary file this process
// is still writing stay.
TEST_F(OsFiles, TheStartUpSweepRemovesOnlyTheWritersLeftovers) {
  namespace fs = std::filesystem;
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      names.insert(fs::relative(e.path(), root_).string());
    return names;
  };
  for (const char* folder : {"Email_ETH/Sirevoy", "System_Disk/Trelvane/Sirevoy",
                             "Micro_SD/Sirevo/user", "Windows/Desktop"})
    fs::create_directories(root_ / folder);
  // Look-alikes of a user's or an application's.
  for (const char* name : {"Micro_SD/Sirevo/user/notes.tmp", "Micro_SD/Sirevo/user/a.txt.tmp12.",
                           "Micro_SD/Sirevo/user/a.tmp1.2.txt", "Micro_SD/Sirevo/user/a.txt.TMP1.2",
                           "Micro_SD/Sirevo/user/.tmp1.2", "System_Disk/Trelvane/mine.txt.tmp12.3",
                           "Email_ETH/Sirevoy/Sirevoy_00.txt.tmpx.1"})
    Write(name, "mine");
  fs::create_directory(root_ / Trelvane("retain.bin.tmp9.9"));
  fs::create_symlink(root_ / "Micro_SD/Sirevo/user/notes.tmp",
                     root_ / "Email_ETH/Sirevoy/Sirevoy_01.txt.tmp9.9");
  const std::set<std::string> before = listing();

  CutWriters({"\\Email_ETH\\Sirevoy\\Sirevoy_00.txt", "\\System_Disk\\Trelvane\\Sirevoy\\Sirevoy_15.txt",
              "\\System_Disk\\Trelvane\\Sirevoy\\passwd.txt", "\\Micro_SD\\Sirevo\\user\\photo.jpg",
              "\\System_Disk\\Trelvane\\schedule_in_pac.txt", "\\EMAIL_ETH\\schedule_in_pac.txt",
              "\\System_Disk\\Trelvane\\retain.bin", "\\System_Disk\\Trelvane\\status.txt",
              "\\q7.hot", "\\Windows\\Desktop\\Trelvane_RX_5000.lnk"});
  const std::set<std::string> cut = listing();
  ASSERT_EQ(cut.size(), before.size() + 10);
  // An application's copies, and a file of the project's name in another folder.
  CutWriters({"\\Micro_SD\\data.csv", "\\Email_ETH\\Sirevoy_00.txt"});
  HostNewFile* live = host_new_file("\\Email_ETH\\Sirevoy\\Sirevoy_02.txt", false);
  ASSERT_NE(live, nullptr);
  std::set<std::string> kept = listing();
  for (const std::string& name : cut)
    if (!before.count(name)) kept.erase(name);

  EXPECT_EQ(Q7Os_RemoveStaleTemporaries(), 10);
  EXPECT_EQ(listing(), kept);
  EXPECT_EQ(host_new_file_write(live, "whole", 5), 0);
  EXPECT_EQ(host_new_file_commit(live), 0);
  EXPECT_EQ(Read("Email_ETH/Sirevoy/Sirevoy_02.txt"), "whole");
  EXPECT_EQ(Q7Os_RemoveStaleTemporaries(), 0);
}
