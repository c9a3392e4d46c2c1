// The controller's file system of a fuzz target: a fresh folder, in memory where there is one
// (every file the driver puts in place is flushed to the disk), removed when the target ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/ce_files.h"

namespace q7fuzz {

// Makes the folder ("<name>.XXXXXX") and sets it as ROOT; its path, or "" on failure.
inline std::string MakeRoot(const char* name) {
  static std::string root;
  for (const char* base : {"/dev/shm/", "/tmp/"}) {
    std::string t = std::string(base) + name + ".XXXXXX";
    if (mkdtemp(t.data())) {
      root = t;
      break;
    }
  }
  if (root.empty() || host_set_root(root.c_str()) != 0) return "";
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  return root;
}

}  // namespace q7fuzz
