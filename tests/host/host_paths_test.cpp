// Controller paths map below ROOT: case ignored, nothing reaches outside.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/ce_files.h"
#include "tests/host/host_test_root.h"

using HostPaths = TempRoot;

// Components that exist are matched on disk without regard to case, and the result carries the
// disk's spelling: TRELVANE\Q7.COD comes back as Trelvane/q7.cod.
TEST_F(HostPaths, MapsBelowRootIgnoringCase) {
  Write(Trelvane("q7.cod"), "code");
  char out[HOST_PATH_MAX];
  ASSERT_EQ(host_map_path("\\SYSTEM_DISK\\trelvane\\Q7.COD", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), (root_ / "System_Disk/Trelvane/q7.cod").string());
  ASSERT_EQ(host_map_path("\\q7.hot", out, sizeof out), 0);  // new files keep their spelling
  EXPECT_EQ(std::string(out), (root_ / "q7.hot").string());
  // Mapping does not need the file or its parent to exist. The existing part, system_disk, is
  // corrected to System_Disk, while the absent New\x.txt is appended as written.
  ASSERT_EQ(host_map_path("\\system_disk\\Trelvane\\New\\x.txt", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), (root_ / "System_Disk/Trelvane/New/x.txt").string());
  // A path may also lack the leading separator, use forward slashes or double them; it still
  // counts from ROOT.
  ASSERT_EQ(host_map_path("System_Disk/Trelvane//q7.cod", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), (root_ / "System_Disk/Trelvane/q7.cod").string());
  FILE* f = host_fopen("\\System_disk\\TRELVANE\\q7.cod", "rb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(host_fopen("\\System_Disk", "rb"), nullptr);  // a folder is not a file
}

TEST_F(HostPaths, RefusesWhatLeavesRoot) {
  std::filesystem::create_directories(root_ / "inside");
  std::filesystem::create_symlink("/tmp", root_ / "out_link");
  std::filesystem::create_symlink(root_ / "inside", root_ / "in_link");
  // A link with an absent target must be refused too, because opening it for writing could create
  // the target outside ROOT.
  std::filesystem::create_symlink("/nonexistent-target-x", root_ / "dangling");
  // In the second path the first ".." only returns from System_Disk to ROOT and the second one
  // leaves it, so depth matters, not the mere presence of "..". The others cover an absolute host
  // path, a drive letter, a network share and links, one of them in another case.
  const char* refused[] = {"\\..\\etc\\passwd",         "\\System_Disk\\..\\..\\x",
                           "/etc/passwd",               "C:\\Windows\\x",
                           "\\\\server\\share\\x",      "\\out_link\\x",
                           "\\OUT_LINK",                "\\dangling"};
  char out[HOST_PATH_MAX];
  for (const char* path : refused) {
    EXPECT_EQ(host_map_path(path, out, sizeof out), -1) << path;
    // A refusal must also write an empty string, or a caller that ignores the result would go on
    // with whatever the buffer held before.
    EXPECT_STREQ(out, "") << path;
  }
  EXPECT_EQ(host_fopen("\\..\\x", "wb"), nullptr);
  EXPECT_EQ(host_map_path("\\in_link\\a", out, sizeof out), 0);  // a link inside ROOT is fine
  // Components of "." are dropped, and the last name may be absent, as in the line above.
  EXPECT_EQ(host_map_path("\\.\\inside\\.\\a", out, sizeof out), 0);
  // A listing leaves out the links that lead outside.
  WIN32_FIND_DATA data;
  HANDLE find = FindFirstFile("\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    EXPECT_STRNE(data.cFileName, "out_link");
    EXPECT_STRNE(data.cFileName, "dangling");
  } while (FindNextFile(find, &data));
  FindClose(find);
}

TEST_F(HostPaths, FindFilesAndAttributes) {
  Write("dir/One.TXT", "1");
  Write("dir/two.txt", "22");
  Write("dir/three.bin", "333");
  WIN32_FIND_DATA data;
  HANDLE find = FindFirstFile("\\DIR\\*.txt", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // Counting starts at 1 because FindFirstFile has already delivered the first match; One.TXT and
  // two.txt then give 2, so the pattern ignores case as well.
  int count = 1;
  while (FindNextFile(find, &data)) ++count;
  FindClose(find);
  EXPECT_EQ(count, 2);
  find = FindFirstFile("\\dir\\*.*", &data);
  count = 1;
  while (FindNextFile(find, &data)) ++count;
  FindClose(find);
  // Three files give exactly 3, so the listing adds no entries for "." and "..".
  EXPECT_EQ(count, 3);
  // A name without wildcards works as a look-up of one file and reports the disk's spelling and
  // the size, here the single byte "1".
  find = FindFirstFile("\\dir\\one.txt", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(data.cFileName, "One.TXT");
  EXPECT_EQ(data.nFileSizeLow, 1u);
  FindClose(find);
  EXPECT_EQ(FindFirstFile("\\dir\\*.none", &data), INVALID_HANDLE_VALUE);

  EXPECT_TRUE(SetFileAttributes("\\dir\\two.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(GetFileAttributes("\\dir\\two.txt") & FILE_ATTRIBUTE_READONLY);
  // Setting FILE_ATTRIBUTE_NORMAL is how the read-only mark is cleared again.
  EXPECT_TRUE(SetFileAttributes("\\dir\\two.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(GetFileAttributes("\\dir\\two.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(GetFileAttributes("\\dir") & FILE_ATTRIBUTE_DIRECTORY);
  // In Win32 this value has all bits set, so a missing name would pass a bit test like the one
  // above; callers must compare the whole value first.
  EXPECT_EQ(GetFileAttributes("\\nothing"), INVALID_FILE_ATTRIBUTES);
}

// The steps build on each other: the refused copy must leave "B" in place before the next one
// overwrites it with "A".
TEST_F(HostPaths, CopyAndMoveRules) {
  Write("a.txt", "A");
  Write("b.txt", "B");
  EXPECT_FALSE(CopyFile("\\a.txt", "\\b.txt", TRUE));  // fail_if_exists
  EXPECT_EQ(Read("b.txt"), "B");
  EXPECT_TRUE(CopyFile("\\a.txt", "\\b.txt", FALSE));
  EXPECT_EQ(Read("b.txt"), "A");
  EXPECT_FALSE(MoveFile("\\a.txt", "\\b.txt"));  // an existing destination is refused
  // Without regard to case the destination already exists, as the source itself, so the rule on
  // existing destinations has to let this one through.
  EXPECT_TRUE(MoveFile("\\a.txt", "\\A.txt"));   // a change of case is allowed
  EXPECT_FALSE(DeleteFile("\\System_Disk"));     // folders are not files
  EXPECT_TRUE(CreateDirectory("\\newdir", nullptr));
  EXPECT_TRUE(RemoveDirectory("\\NEWDIR"));
}

TEST(HostRoot, MissingFolderIsRefused) {
  EXPECT_EQ(host_set_root("/nonexistent/trelvane-root"), -1);
  EXPECT_EQ(host_set_root(""), -1);
}

// The sweep finds a writer's temporary file by its last ".tmp": a target's own name may hold
// ".tmp" too, and "<target>.tmp<pid>.<n>" must end the name exactly.
TEST_F(HostPaths, SweepTakesTheLastTemporaryMarkOfAName) {
  // Worked example: in "notes.tmp.tmp123.4" the last ".tmp" starts at index 9, so the target is
  // "notes.tmp". In "notes.tmp123.4.tmp" the last ".tmp" has no number after it, which gives 0,
  // and ".tmp1.2" gives 0 because no target name would be left.
  struct Case {
    const char* name;
    size_t target;  // length of the target's name; 0: not a writer's temporary file
  } cases[] = {
      {"notes.tmp.tmp123.4", 9},    {"notes.tmp1.2.tmp3.4", 12}, {"a.tmp.tmp.tmp5.6", 9},
      {"photo.jpg.tmp77.0", 9},     {"notes.tmp123.4.tmp", 0},   {"notes.tmp.tmp123.", 0},
      {"notes.tmp.tmp123.4x", 0},   {"notes.tmp.tmp12a.4", 0},   {"notes.tmp123.4.txt", 0},
      {"notes.tmp.tmp.4", 0},       {"notes.tmp", 0},            {".tmp1.2", 0},
  };
  const std::string folder = "Micro_SD/Sirevo/user/";
  int go = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(host_temporary_target(c.name), c.target) << c.name;
    Write(folder + c.name, "x");
    go += c.target != 0;
  }
  // The sweep returns how many files it removed, here 4 of the 12; the loop below then proves that
  // they were the right ones.
  EXPECT_EQ(host_remove_stale_temporaries("\\Micro_SD\\Sirevo\\user\\*"), go);
  for (const Case& c : cases)
    EXPECT_EQ(std::filesystem::exists(root_ / (folder + c.name)), c.target == 0) << c.name;
}

// A walk's listing names a link that leaves ROOT as a bare link, and only a link goes as a name
// of its own; the plain listing leaves it out.
TEST_F(HostPaths, LinksLeavingRootAreListedForWalksAndRemovedAsNames) {
  // mkdtemp fills in the X characters in place, so this must be a writable array. The folder lies
  // beside ROOT, not below it.
  char pattern[] = "/tmp/trelvane-outside-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path outside = pattern;
  Write("tree/f.txt", "F");
  std::filesystem::create_directories(root_ / "tree" / "sub");
  std::filesystem::create_directory_symlink(outside, root_ / "tree" / "out");
  // Takes the find function as a parameter so that both listings run through the same loop, and
  // joins each entry as "name:attributes;". The result is empty if nothing matches.
  auto names = [](HANDLE (*find)(const char*, WIN32_FIND_DATA*)) {
    std::string all;
    WIN32_FIND_DATA d;
    HANDLE h = find("\\tree\\*.*", &d);
    if (h == INVALID_HANDLE_VALUE) return all;
    do all += std::string(d.cFileName) + ":" + std::to_string(d.dwFileAttributes) + ";";
    while (FindNextFile(h, &d));
    FindClose(h);
    return all;
  };
  const std::string walk = names(host_find_first_with_links);
  // The number between ":" and ";" must match exactly, so the link carries no directory bit that
  // would send a walk down into it.
  EXPECT_NE(walk.find("out:" + std::to_string(FILE_ATTRIBUTE_REPARSE_POINT) + ";"),
            std::string::npos)
      << walk;
  EXPECT_EQ(names(FindFirstFile).find("out:"), std::string::npos);
  // Refused in turn are a plain file, a real folder and a name that is reached through the link
  // rather than being the link.
  EXPECT_FALSE(host_delete_link("\\tree\\f.txt"));
  EXPECT_FALSE(host_delete_link("\\tree\\sub"));
  EXPECT_FALSE(host_delete_link("\\tree\\out\\x"));
  EXPECT_TRUE(host_delete_link("\\TREE\\OUT"));
  // symlink_status looks at the link itself; a plain exists would follow it to the target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "tree" / "out")));
  EXPECT_TRUE(std::filesystem::is_directory(outside));
  EXPECT_EQ(Read("tree/f.txt"), "F");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "tree" / "sub"));
  // TearDown removes only ROOT, so this folder needs its own clean-up.
  std::filesystem::remove_all(outside);
}
