// Writes the demo application's code image: "DEMO", a 100 ms cycle that counts, toggles a
// BOOL every ten cycles and keeps a greeting with the count in a STRING, and a Modbus slave
// map of its values at unit 1.
//
//   q7_mkdemo <output file>
//
// Run at build time; the driver's demo ROOT installs the result as "q7.cod".
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/asm/q7_asm.h"
#include "tools/q7_demo_app.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: q7_mkdemo <output file>\n");
    return 2;
  }
  std::string error;
  std::vector<uint8_t> image = Q7Demo_BuildImage(&error);
  if (image.empty()) {
    std::fprintf(stderr, "q7_mkdemo: %s\n", error.c_str());
    return 1;
  }
  // Written beside the target and renamed, so an interrupted build leaves no half image.
  const std::string path = argv[1];
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "q7_mkdemo: cannot write %s\n", tmp.c_str());
      std::remove(tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "q7_mkdemo: cannot rename %s to %s\n", tmp.c_str(), path.c_str());
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
