// Replays inputs through a fuzz target without libFuzzer, so that the sanitizer build of the
// test command (g++) runs every target over its seeds and the inputs that once failed: a
// target that no longer builds, or an old finding that comes back, fails a test.
//
// Usage: <target> [-random=N] <folder or file>...
// Each regular file of each folder (in name order) goes through LLVMFuzzerTestOneInput once,
// after LLVMFuzzerInitialize when the target has one; -random=N adds N inputs of fixed
// pseudo-random bytes (the same every run). A folder or file that does not exist is an
// error: a seed program that stopped writing its folder must not pass unseen.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Runs one input from its own heap block, exactly its size, as libFuzzer does, so that a
// read past its end is seen.
void run(const std::vector<uint8_t>& input) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  LLVMFuzzerTestOneInput(copy, input.size());
  std::free(copy);
}

// The files to replay from a folder or a file: false when it does not exist.
bool collect(const std::string& path, std::vector<std::string>* files) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    files->push_back(path);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  std::vector<std::string> found;
  while (dirent* e = ::readdir(dir)) {
    std::string file = path + "/" + e->d_name;
    if (e->d_name[0] != '.' && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      found.push_back(file);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  files->insert(files->end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long random = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-random=", 8) == 0) {
      random = std::strtol(argv[i] + 8, nullptr, 10);
      continue;
    }
    if (!collect(argv[i], &files)) {
      std::fprintf(stderr, "%s: %s: no such folder or file\n", argv[0], argv[i]);
      return 2;
    }
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<uint8_t> input;
  for (const std::string& file : files) {
    if (!read_file(file, &input)) {
      std::fprintf(stderr, "%s: %s cannot be read\n", argv[0], file.c_str());
      return 2;
    }
    run(input);
  }
  // Lengths from empty to a few KiB, bytes from a fixed xorshift sequence.
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (long k = 0; k < random; ++k) {
    input.resize(k == 0 ? 0 : size_t(next() % (k < random / 2 ? 64 : 4096)) + 1);
    for (uint8_t& b : input) b = uint8_t(next() >> 24);
    run(input);
  }
  std::printf("%s: %zu files and %ld pseudo-random inputs replayed\n", argv[0], files.size(),
              random);
  return 0;
}
