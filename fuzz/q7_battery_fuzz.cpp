// The battery memory's file, its journal and its RAM image as host_memory_open meets them,
// the sweep of images at every open included: an area file and a journal from the input,
// commits and batches on the area, an end by a close or as a killed process leaves it, then
// the image, the file or the journal damaged, truncated, removed or pieced together from
// their own parts, and the area opened again. A start never crashes on what it finds and a
// damaged file gives an empty area; an area opened after a close, or after a kill with
// nothing damaged in between, holds exactly what the last commit held (a batch still open
// counts as never written).
//
// The process runs in a mount namespace of its own with a fresh /dev/shm when the system
// grants one (fuzz/q7_fuzz_shm.h), so that the images it makes and sweeps are its own alone;
// otherwise it touches no image but its own. The image's path is always the one the open
// gave (HostMemoryFile::ram_path), never made here.
//
// The input (see Script): a byte of options (bits 0..2 the first size, 3..5 the size of the
// later opens, from kSizes; bit 6 first an area in a folder that is then removed, so that the
// opens sweep its image), the file and the journal (each a piece with a 32-bit length; empty:
// none); then the first open's steps, its end, the damage (a count and that many changes) and
// the second open's steps and end, after which the area is opened a third time and checked.
//   steps: a count (mod 24), each an operation byte: 0 a write (address dword, piece), 1 a
//     batch begins, 2 a batch ends, 3 a commit, 4 a flush, 5 a fill (address dword, length
//     word, value byte), 6 the disk fails after a number of writes (byte mod 8), as at a
//     crash of the machine in the middle of a change, until 7 it answers again (the RAM
//     image still holds every commit, so the checks stay as they are)
//   end: a byte, even a close, odd a kill
//   damage: the count (mod 8), each: the file (byte mod 3: the image, the area file, the
//     journal) and the change (byte mod 4): 0 a byte set (offset dword, value byte), 1 a
//     part copied within it (from dword, to dword, length word), 2 cut or grown to a size
//     (dword), 3 removed
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fuzz/q7_fuzz_net.h"
#include "fuzz/q7_fuzz_root.h"
#include "fuzz/q7_fuzz_shm.h"
#include "host/ce_files.h"
#include "host/pac_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::Script;

constexpr uint32_t kSizes[8] = {1, 100, 512, 513, 4096, 5000, 20000, 65536};
constexpr const char* kArea = "\\bat\\area.bin";
constexpr const char* kJournal = "\\bat\\area.jnl";
constexpr const char* kGoneArea = "\\gone\\area.bin";
constexpr const char* kGoneJournal = "\\gone\\area.jnl";
constexpr size_t kMaxFile = 1u << 20;  // a file grown by the damage stays this small

struct Place {
  bool private_shm = false;
  std::string root, shm_root;  // ROOT; its name in /dev/shm when it lies there
};

Place g_place;

std::string Host(const char* controller) {
  char path[HOST_PATH_MAX];
  return host_map_path(controller, path, sizeof path) == 0 ? path : "";
}

bool ReadAll(const std::string& path, Bytes* out) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out->insert(out->end(), buffer, buffer + n);
  ::close(fd);
  return n == 0;
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
    std::abort();
  ::close(fd);
}

// The file changed where it lies (the same file, not a new one put in its place).
void Rewrite(const std::string& path, const Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (!bytes.empty() && ::pwrite(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
    std::abort();
  if (::ftruncate(fd, off_t(bytes.size())) != 0) std::abort();
  ::close(fd);
}

void Fail(const char* what) {
  std::fprintf(stderr, "q7_battery_fuzz: %s\n", what);
  __builtin_trap();
}

// One area as the controller uses it, and what its last commit held.
struct Area {
  HostMemoryFile m;
  Bytes committed;
  int batch = 0;
  std::string image;  // the RAM image the last open named ("" none)
};

std::set<std::string> g_images;  // every image an open named in this input

void Open(Area& a, const char* path, const char* journal, uint32_t size) {
  host_memory_open(&a.m, path, journal, size);
  if (a.m.bytes.size() != size) Fail("the area has another size than asked for");
  if (a.m.damaged && std::any_of(a.m.bytes.begin(), a.m.bytes.end(), [](uint8_t b) { return b; }))
    Fail("a damaged file gave values");
  a.committed = a.m.bytes;
  a.batch = 0;
  a.image = a.m.ram_path;
  if (!a.image.empty()) g_images.insert(a.image);
}

void Committed(Area& a) {
  if (a.batch == 0) a.committed = a.m.bytes;
}

void Write(Area& a, uint32_t at, const uint8_t* p, size_t n) {
  const size_t size = a.m.bytes.size();
  at %= uint32_t(size);
  n = std::min(n, size - at);
  if (n == 0) return;
  host_memory_write(&a.m, at, p, uint32_t(n));
  Committed(a);
}

void Steps(Script& s, Area& a) {
  for (int n = s.byte() % 24; n > 0 && s.more(); --n) {
    switch (s.byte() % 8) {
      case 0: {
        const uint32_t at = s.dword();
        const Bytes b = s.piece(4096);
        Write(a, at, b.data(), b.size());
        break;
      }
      case 1:
        host_memory_begin(&a.m);
        ++a.batch;
        break;
      case 2:
        host_memory_end(&a.m);
        if (a.batch > 0) --a.batch;
        Committed(a);
        break;
      case 3:
        host_memory_commit(&a.m);
        Committed(a);
        break;
      case 4: {
        const int flushed = host_memory_flush(&a.m);
        if (flushed != 0 && host_memory_kept(&a.m)) Fail("a flush failed on a kept area");
        if (flushed == 0 && !host_memory_kept(&a.m)) Fail("a flush that succeeded left the area not kept");
        Committed(a);
        break;
      }
      case 6:
        host_memory_fail_disk_after(s.byte() % 8);
        break;
      case 7:
        host_memory_fail_disk_after(-1);
        break;
      default: {
        const uint32_t at = s.dword();
        const Bytes b(s.word(), s.byte());
        Write(a, at, b.data(), b.size());
        break;
      }
    }
  }
}

// What the next open must find after a run ended; nothing when the area had no file.
struct Ended {
  Bytes bytes;
  bool kept;
};

// The end of a run: closed, or killed (odd).
Ended End(Script& s, Area& a) {
  Ended e{a.committed, !a.m.unsaved};
  if (s.byte() & 1)
    host_memory_drop(&a.m);
  else
    host_memory_close(&a.m);
  return e;
}

// The damage between two runs; true when anything changed.
bool Damage(Script& s, const std::string& image) {
  bool changed = false;
  const std::string files[3] = {image, Host(kArea), Host(kJournal)};
  for (int n = s.byte() % 8; n > 0 && s.more(); --n) {
    const std::string& path = files[s.byte() % 3];
    const int kind = s.byte() % 4;
    Bytes b;
    const bool there = !path.empty() && ReadAll(path, &b);
    if (kind == 0) {
      const uint32_t at = s.dword();
      const uint8_t value = s.byte();
      if (!there || b.empty() || b[at % b.size()] == value) continue;
      b[at % b.size()] = value;
    } else if (kind == 1) {
      const uint32_t from = s.dword(), to = s.dword(), length = s.word();
      if (!there || b.empty()) continue;
      const size_t f = from % b.size(), t = to % b.size();
      const size_t k = std::min<size_t>({length, b.size() - f, b.size() - t});
      if (k == 0 || std::memcmp(&b[t], &b[f], k) == 0) continue;
      std::memmove(&b[t], &b[f], k);
    } else if (kind == 2) {
      const size_t size = s.dword() % kMaxFile;
      if (!there || size == b.size()) continue;
      b.resize(size, 0);
    } else {
      if (!there) continue;
      ::unlink(path.c_str());
      changed = true;
      continue;
    }
    Rewrite(path, b);
    changed = true;
  }
  return changed;
}

void Check(const Area& a, const Ended& expected, const char* when) {
  if (expected.kept && !a.m.unsaved && a.m.bytes != expected.bytes) Fail(when);
}

// An area whose folder is removed while its image stays: the next opens sweep it.
void Orphan() {
  const std::string folder = g_place.root + "/gone";
  ::mkdir(folder.c_str(), 0755);
  Area g;
  Open(g, kGoneArea, kGoneJournal, 512);
  const uint8_t one = 1;
  Write(g, 7, &one, 1);
  host_memory_drop(&g.m);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// Nothing of the input stays: the area's files, every image an open named and, on a RAM file
// system of this process's own, whatever else lies there beside ROOT.
void Clean() {
  host_memory_fail_disk_after(-1);
  std::error_code ec;
  for (const char* folder : {"/bat", "/gone"}) {
    std::filesystem::remove_all(g_place.root + folder, ec);
  }
  ::mkdir((g_place.root + "/bat").c_str(), 0755);
  for (const std::string& image : g_images) ::unlink(image.c_str());
  g_images.clear();
  if (!g_place.private_shm) return;
  if (DIR* d = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name == g_place.shm_root) continue;
      std::filesystem::remove_all("/dev/shm/" + name, ec);
    }
    ::closedir(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_place.private_shm = q7fuzz::PrivateShm();
  if (!g_place.private_shm)
    std::fprintf(stderr,
                 "q7_battery_fuzz: no RAM file system of its own; only the images it "
                 "makes are touched\n");
  g_place.root = q7fuzz::MakeRoot("q7-battery-fuzz");
  if (g_place.root.empty()) std::abort();
  if (g_place.root.rfind("/dev/shm/", 0) == 0) g_place.shm_root = g_place.root.substr(9);
  Clean();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(data, size);
  const uint8_t options = s.byte();
  const uint32_t first = kSizes[options & 7], later = kSizes[(options >> 3) & 7];
  if (options & 0x40) Orphan();
  const Bytes file = s.long_piece(kMaxFile), journal = s.long_piece(kMaxFile);
  if (!file.empty()) WriteAll(Host(kArea), file);
  if (!journal.empty()) WriteAll(Host(kJournal), journal);

  Area a;
  Open(a, kArea, kJournal, first);
  Steps(s, a);
  const std::string image = a.image;
  Ended expected = End(s, a);
  const bool damaged = Damage(s, image);
  Open(a, kArea, kJournal, later);
  if (!damaged && later == first) Check(a, expected, "a second open lost or changed a commit");
  Steps(s, a);
  expected = End(s, a);
  Open(a, kArea, kJournal, later);
  Check(a, expected, "a third open lost or changed a commit");
  host_memory_close(&a.m);
  Clean();
  return 0;
}
