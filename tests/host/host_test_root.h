// A temporary ROOT folder for a test: System_Disk/Trelvane inside, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/ce_files.h"

// Gives each test a fresh folder tree and makes it the host layer's ROOT before the body runs.
// Write and Read use the disk directly, without the path mapping under test, so they can check it
// independently. Their names must therefore match the disk's spelling.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trelvane-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "System_Disk" / "Trelvane");
    ASSERT_EQ(host_set_root(root_.c_str()), 0);
  }
  void TearDown() override {
    // The error_code form keeps a failed clean-up from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // Writes a file below ROOT (host-relative path with '/').
  void Write(const std::string& relative, const std::string& text) {
    std::filesystem::path p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Read(const std::string& relative) {
    // A missing file reads as an empty string.
    std::ifstream in(root_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Trelvane(const std::string& name) { return "System_Disk/Trelvane/" + name; }
  std::filesystem::path root_;
};
