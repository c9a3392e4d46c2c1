// Second reading of the host layer: faults found against what the callers expect of it.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/ce_files.h"
#include "tests/host/host_test_root.h"

using HostReview = TempRoot;

// Looking a single name up (the file-exists check) must not see through a link that leaves
// ROOT any more than opening or listing does.
TEST_F(HostReview, NamedLookUpRefusesLinksLeavingRoot) {
  std::filesystem::path outside = root_.string() + "-outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "x";
  std::filesystem::create_symlink(outside / "secret.txt", root_ / "file_link");
  std::filesystem::create_symlink(outside, root_ / "dir_link");
  Write("inside.txt", "y");
  std::filesystem::create_symlink(root_ / "inside.txt", root_ / "in_link");

  WIN32_FIND_DATA data;
  for (const char* name : {"\\file_link", "\\FILE_LINK", "\\dir_link"}) {
    HANDLE find = FindFirstFile(name, &data);
    EXPECT_EQ(find, INVALID_HANDLE_VALUE) << name;
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
  }
  HANDLE find = FindFirstFile("\\in_link", &data);  // a link inside ROOT is fine
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.nFileSizeLow, 1u);
  FindClose(find);

  std::error_code ignored;
  std::filesystem::remove_all(outside, ignored);
}
