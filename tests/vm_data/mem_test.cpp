// Application storage: the three blocks, their files, and the download stream, on real
// files in a temporary root folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/vm/q7_mem.h"
#include "core/vm/q7_mem_file.h"
#include "host/ce_files.h"
#include "tests/builder/q7_image_builder.h"

namespace fs = std::filesystem;

namespace {

class MemStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vm_data_mem.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "System_Disk" / "Trelvane");
    ASSERT_EQ(host_set_root(root.c_str()), 0);
    Q7Mem_InitSet(&set, 0);
  }
  void TearDown() override {
    // Leaves no download open on the shared handle for the next test.
    Q7MemBlock probe{};
    probe.type = Q7MEM_CODE;
    Q7Mem_LoadBlock(&probe);
    Q7Mem_FreeBlock(&probe);
    Q7Mem_FreeCodeAndData(&set);
    Q7Mem_FreeChange(&set);
    fs::remove_all(root);
  }

  fs::path trelvane(const char* name) { return root / "System_Disk" / "Trelvane" / name; }
  static void write(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static Q7DownloadParams piece(const std::string& s, uint8_t target = 1) {
    return Q7DownloadParams{target, uint32_t(s.size()), "q7",
                            reinterpret_cast<const uint8_t*>(s.data())};
  }
  // A code image the start's check accepts, as text.
  static std::string goodImage(const std::string& name) {
    Q7ImageBuilder b;
    b.app(name);
    std::vector<uint8_t> img = b.build();
    return std::string(img.begin(), img.end());
  }
  // Nothing but the expected files: no temporary file is left behind.
  std::vector<std::string> trelvaneFiles() {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(root / "System_Disk" / "Trelvane"))
      v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  fs::path root;
  Q7MemSet set;
};

TEST_F(MemStorage, LoadsCodeWholeAndRefusesAnEmptyOrMissingFile) {
  EXPECT_EQ(Q7Mem_LoadCode(&set), 1);  // missing
  write(trelvane("q7.cod"), "");
  EXPECT_EQ(Q7Mem_LoadCode(&set), 1);  // empty
  EXPECT_EQ(set.code.flags, 0);
  EXPECT_EQ(set.code.type, Q7MEM_CODE);

  std::string big(10000, 'x');  // more than two 4096-byte pieces
  big[9999] = 'y';
  write(trelvane("q7.cod"), big);
  ASSERT_EQ(Q7Mem_LoadCode(&set), 0);
  EXPECT_EQ(set.code.size, 10000u);
  const Q7CodeImage* im = Q7Mem_LockCode(&set);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->size, 10000u);
  EXPECT_EQ(im->bytes[9999], 'y');
  EXPECT_EQ(Q7Mem_LoadCode(&set), 1);  // already allocated
  Q7Mem_UnlockCode(&set);
}

TEST_F(MemStorage, LockCountsMustBalanceBeforeAFree) {
  ASSERT_EQ(Q7Mem_AllocData(&set, 100), 0);
  ASSERT_NE(Q7Mem_LockData(&set), nullptr);
  ASSERT_NE(Q7Mem_LockData(&set), nullptr);
  EXPECT_EQ(Q7Mem_UnlockData(&set), 0);
  EXPECT_EQ(set.data.flags, Q7MEM_ALLOCATED | Q7MEM_LOCKED);
  EXPECT_EQ(Q7Mem_FreeData(&set), 1);
  EXPECT_EQ(Q7Mem_UnlockData(&set), 0);
  EXPECT_EQ(set.data.current, nullptr);
  EXPECT_EQ(Q7Mem_UnlockData(&set), 1);  // no lock left
  EXPECT_EQ(Q7Mem_FreeData(&set), 0);
  EXPECT_EQ(set.data.flags, 0);
  EXPECT_EQ(Q7Mem_AllocData(&set, 8), 0);
  EXPECT_EQ(Q7Mem_AllocData(&set, 8), 1);  // only an empty block can be allocated
}

TEST_F(MemStorage, CodeDownloadReplacesTheFileOnlyWhenComplete) {
  write(trelvane("q7.cod"), "OLD");
  write(trelvane("q7.upl"), "upload");
  ASSERT_EQ(Q7Mem_DownloadCode(&set, 2, nullptr), 0);
  EXPECT_FALSE(fs::exists(trelvane("q7.upl")));  // opening a code download drops it
  std::string image = goodImage("NEW");
  std::string s1 = image.substr(0, 10), s2 = image.substr(10);
  auto a = piece(s1), b = piece(s2);
  ASSERT_EQ(Q7Mem_DownloadCode(&set, 3, &a), 0);
  ASSERT_EQ(Q7Mem_DownloadCode(&set, 3, &b), 0);
  EXPECT_EQ(read(trelvane("q7.cod")), "OLD");  // not yet closed
  ASSERT_EQ(Q7Mem_DownloadCode(&set, 4, nullptr), 0);
  EXPECT_EQ(read(trelvane("q7.cod")), image);
  EXPECT_EQ(trelvaneFiles(), std::vector<std::string>{"q7.cod"});
  EXPECT_EQ(Q7Mem_DownloadCode(&set, 4, nullptr), 1);  // nothing open
  EXPECT_EQ(Q7Mem_DownloadCode(&set, 5, nullptr), 1);  // no such step
}

// A code download that arrives whole but damaged is refused at its close with the start's
// own check's error, and the stored application stays as it was. A change download is
// stored as it came, damaged or not: the change request checks it (43).
TEST_F(MemStorage, ADamagedDownloadIsRefusedAtTheCloseAndKeepsTheStoredImage) {
  const std::string good = goodImage("GOOD");
  auto damaged = [&](const std::function<void(std::vector<uint8_t>&)>& harm) {
    std::vector<uint8_t> img(good.begin(), good.end());
    harm(img);
    return std::string(img.begin(), img.end());
  };
  struct Case {
    const char* what;
    std::string bytes;
    int error;
  } cases[] = {
      {"signature", damaged([](auto& i) { q7img::set_signature(i, "Q7RTX"); }), 3},
      {"signature version", damaged([](auto& i) { q7img::set_version(i, "2.00"); }), 4},
      {"format", damaged([](auto& i) { q7img::set_format(i, 2); }), 2},
      {"size field", damaged([](auto& i) { q7img::set_size_field(i, uint32_t(i.size()) + 4); }), 1},
      {"offset past the end", damaged([](auto& i) { q7img::offset_past_end(i, Q7Hdr::Counts); }), 1},
      {"zeros", std::string(good.size(), '\0'), 2},
      {"no bytes at all", "", 1},
  };
  write(trelvane("q7.cod"), good);
  write(trelvane("q7.upd"), good);
  for (uint8_t target : {uint8_t(1), uint8_t(3)}) {
    const char* name = target == 1 ? "q7.cod" : "q7.upd";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      auto step = [&](int kind, const Q7DownloadParams* p) {
        return target == 1 ? Q7Mem_DownloadCode(&set, kind, p)
                           : Q7Mem_DownloadChange(&set, kind, p);
      };
      ASSERT_EQ(step(2, nullptr), 0);
      auto p = piece(c.bytes, target);
      if (!c.bytes.empty()) {
        ASSERT_EQ(step(3, &p), 0);
      }
      EXPECT_EQ(step(4, nullptr), target == 1 ? c.error : 0);
      EXPECT_EQ(read(trelvane(name)), target == 1 ? good : c.bytes);
      // The temporary file went.
      EXPECT_EQ(trelvaneFiles(), (std::vector<std::string>{"q7.cod", "q7.upd"}));
    }
  }
  ASSERT_EQ(Q7Mem_LoadCode(&set), 0);
  EXPECT_EQ(Q7Code_Check(&set.code.image), 0);
  EXPECT_NE(Q7Mem_LoadChange(&set), 0);  // the last change download brought no bytes
}

// What an interrupted save or download left behind goes at start; other files stay.
TEST_F(MemStorage, StaleTemporaryFilesAreRemovedAtStart) {
  write(trelvane("q7.cod"), "CODE");
  write(trelvane("q7.cod.tmp"), "half a download");
  write(trelvane("q7.upd.tmp"), "half a change");
  write(root / "q7.hot.tmp", std::string(5000, 'h'));
  write(trelvane("q7.cod.tmpnotes"), "not ours");
  write(trelvane("notes.tmp"), "not ours");
  Q7Mem_RemoveStaleTemporaries();
  EXPECT_EQ(trelvaneFiles(), (std::vector<std::string>{"notes.tmp", "q7.cod", "q7.cod.tmpnotes"}));
  EXPECT_FALSE(fs::exists(root / "q7.hot.tmp"));
  EXPECT_EQ(read(trelvane("q7.cod")), "CODE");

  // The host's whole-file writes leave "<file>.tmp<pid>.<n>".
  write(trelvane("retain.bin.tmp4242.7"), "x");
  write(trelvane("retain.bin.tmp4242."), "not ours");
  EXPECT_EQ(host_remove_stale_temporaries("\\System_Disk\\Trelvane\\retain.bin"), 1);
  EXPECT_FALSE(fs::exists(trelvane("retain.bin.tmp4242.7")));
  EXPECT_TRUE(fs::exists(trelvane("retain.bin.tmp4242.")));
}

TEST_F(MemStorage, ALoadDuringADownloadEndsItAndKeepsTheOldFile) {
  write(trelvane("q7.cod"), "OLD");
  write(trelvane("q7.upd"), "CHANGE");
  ASSERT_EQ(Q7Mem_DownloadCode(&set, 2, nullptr), 0);
  std::string half = "HALF";
  auto a = piece(half);
  ASSERT_EQ(Q7Mem_DownloadCode(&set, 3, &a), 0);
  ASSERT_EQ(Q7Mem_LoadChange(&set), 0);  // takes the shared handle
  EXPECT_EQ(Q7Mem_DownloadCode(&set, 3, &a), 1);
  EXPECT_EQ(Q7Mem_DownloadCode(&set, 4, nullptr), 1);
  EXPECT_EQ(read(trelvane("q7.cod")), "OLD");
  EXPECT_EQ(trelvaneFiles(), (std::vector<std::string>{"q7.cod", "q7.upd"}));
}

TEST_F(MemStorage, DownloadsAreRefusedOutsideTheirBlocksRules) {
  write(trelvane("q7.cod"), "RUNNING");
  write(trelvane("q7.upl"), "upload");
  ASSERT_EQ(Q7Mem_LoadCode(&set), 0);
  ASSERT_NE(Q7Mem_LockCode(&set), nullptr);
  // An application is loaded: a code download is refused and changes nothing.
  EXPECT_EQ(Q7Mem_DownloadCode(&set, 2, nullptr), 1);
  EXPECT_TRUE(fs::exists(trelvane("q7.upl")));
  // A change download goes ahead while it runs, and leaves "q7.upl".
  ASSERT_EQ(Q7Mem_DownloadChange(&set, 2, nullptr), 0);
  EXPECT_TRUE(fs::exists(trelvane("q7.upl")));
  std::string chg = "CHG";
  auto p = piece(chg, 3);
  EXPECT_EQ(Q7Mem_DownloadCode(&set, 3, &p), 1);  // the open file is the change's
  ASSERT_EQ(Q7Mem_DownloadChange(&set, 3, &p), 0);
  Q7DownloadParams bad{3, 5, "q7", nullptr};      // a length without data
  EXPECT_EQ(Q7Mem_DownloadChange(&set, 3, &bad), 1);
  EXPECT_EQ(Q7Mem_DownloadChange(&set, 4, nullptr), 1);  // the failed piece ended it
  EXPECT_FALSE(fs::exists(trelvane("q7.upd")));
  EXPECT_EQ(read(trelvane("q7.cod")), "RUNNING");
  Q7Mem_UnlockCode(&set);
}

TEST_F(MemStorage, CommittedChangeIsWrittenBackAsTheCode) {
  write(trelvane("q7.cod"), "OLD");
  write(trelvane("q7.upd"), "NEWER");
  ASSERT_EQ(Q7Mem_LoadCode(&set), 0);
  ASSERT_NE(Q7Mem_LockCode(&set), nullptr);
  EXPECT_EQ(Q7Mem_CommitChange(&set), 1);  // no change loaded
  ASSERT_EQ(Q7Mem_LoadChange(&set), 0);
  EXPECT_EQ(Q7Mem_CommitChange(&set), 1);  // old code still locked
  Q7Mem_UnlockCode(&set);
  EXPECT_EQ(Q7Mem_SaveCodeIfChanged(&set), 0);
  EXPECT_EQ(read(trelvane("q7.cod")), "OLD");
  ASSERT_EQ(Q7Mem_CommitChange(&set), 0);
  EXPECT_EQ(set.change.flags, 0);
  EXPECT_EQ(set.change.type, Q7MEM_CHANGE);
  EXPECT_EQ(set.code.save_after_change, 1);
  const Q7CodeImage* im = Q7Mem_LockCode(&set);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(im->bytes), im->size), "NEWER");
  EXPECT_EQ(Q7Mem_SaveCodeIfChanged(&set), 0);
  EXPECT_EQ(read(trelvane("q7.cod")), "NEWER");
  Q7Mem_UnlockCode(&set);
}

TEST_F(MemStorage, AFailedSaveIsReportedAndKeepsThePreviousHotFile) {
  write(root / "q7.hot", "PREVIOUS");
  ASSERT_EQ(Q7Mem_AllocData(&set, 64), 0);
  fs::create_directory(root / "q7.hot.tmp");  // the temporary file cannot be created
  EXPECT_EQ(Q7Mem_SaveData(&set), 1);
  EXPECT_EQ(read(root / "q7.hot"), "PREVIOUS");
  fs::remove(root / "q7.hot.tmp");
  EXPECT_EQ(Q7Mem_SaveData(&set), 0);
  EXPECT_EQ(fs::file_size(root / "q7.hot"), 64u);
  EXPECT_FALSE(fs::exists(root / "q7.hot.tmp"));
}

TEST_F(MemStorage, AWriteThatFailsLeavesThePreviousFileWhole) {
  // A disk that fills after `writes` more writes, while the hot file of 10000 bytes (three
  // pieces) is saved or a code image of three pieces is downloaded.
  for (uint32_t writes : {0u, 1u, 2u}) {
    SCOPED_TRACE(writes);
    write(root / "q7.hot", "PREVIOUS");
    if (set.data.flags == 0) {
      ASSERT_EQ(Q7Mem_AllocData(&set, 10000), 0);
    }
    host_fault_fail_writes_after(writes);
    EXPECT_EQ(Q7Mem_SaveData(&set), 1);
    host_fault_clear();
    EXPECT_EQ(read(root / "q7.hot"), "PREVIOUS");
    EXPECT_FALSE(fs::exists(root / "q7.hot.tmp"));

    write(trelvane("q7.cod"), "OLD");
    ASSERT_EQ(Q7Mem_DownloadCode(&set, 2, nullptr), 0);
    std::string text = "NEW-";
    auto p = piece(text);
    host_fault_fail_writes_after(writes);
    int failed = 0;
    for (int k = 0; k < 3; ++k) failed += Q7Mem_DownloadCode(&set, 3, &p);
    host_fault_clear();
    EXPECT_EQ(failed, 3 - int(writes));  // the failed piece ends the download
    EXPECT_EQ(Q7Mem_DownloadCode(&set, 4, nullptr), 1);
    EXPECT_EQ(read(trelvane("q7.cod")), "OLD");
    EXPECT_EQ(trelvaneFiles(), std::vector<std::string>{"q7.cod"});
  }
}

TEST_F(MemStorage, AHotFileThatIsNotADatabaseIsNotLoaded) {
  write(root / "q7.hot", std::string(700, '\0'));
  EXPECT_EQ(Q7Mem_LoadData(&set), 1);
  EXPECT_EQ(set.data.flags, 0);
  EXPECT_EQ(Q7Mem_LoadData(&set), 1);
}

TEST_F(MemStorage, ResetFileAttributesLeavesPlainArchiveFiles) {
  write(trelvane("q7.cod"), "C");
  write(root / "q7.hot", "H");
  fs::permissions(trelvane("q7.cod"), fs::perms::owner_read);  // read-only
  Q7Mem_ResetFileAttributes();
  EXPECT_EQ(Q7MemFile_GetAttributes(Q7MEM_CODE_FILE), Q7MEMFILE_ARCHIVE);
  EXPECT_EQ(Q7MemFile_GetAttributes(Q7MEM_HOT_FILE), Q7MEMFILE_ARCHIVE);
  EXPECT_EQ(Q7MemFile_GetAttributes(Q7MEM_CHANGE_FILE), Q7MEMFILE_NONE);  // not created
  EXPECT_FALSE(fs::exists(trelvane("q7.upd")));
}

}  // namespace
