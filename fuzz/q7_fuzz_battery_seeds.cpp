// Seeds of the battery memory target (fuzz/q7_battery_fuzz.cpp): areas new and taken from
// files, whole journals, plain images of earlier builds, files of another size, images
// damaged, cut, removed or pieced together, batches a kill cuts off, and an image whose
// folder is gone. The files are the battery memory's own, written by it in a child process
// with a RAM file system of its own, so that no image of the machine is touched.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/q7_fuzz_net.h"
#include "fuzz/q7_fuzz_shm.h"
#include "host/ce_files.h"
#include "host/pac_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::ScriptWriter;

// kSizes of the target.
constexpr uint8_t k512 = 2, k4096 = 4, k65536 = 7;

Bytes Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

struct Files {
  Bytes file, journal;
};

// An area of `size` bytes with a few values, closed (a whole file) or, `torn`, with its last
// change in the journal alone (the writes into the blocks failed).
bool MakeFiles(uint32_t size, bool torn, Files* out) {
  char pattern[] = "/tmp/q7-battery-seeds-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "bat");
  pid_t child = fork();
  if (child == 0) {
    q7fuzz::PrivateShm();
    if (host_set_root(root.c_str()) != 0) _exit(1);
    HostMemoryFile m;
    host_memory_open(&m, "\\bat\\area.bin", "\\bat\\area.jnl", size);
    for (uint32_t at = 0; at < size; at += 700) {
      const uint8_t v = uint8_t(at / 700 + 1);
      host_memory_write(&m, at, &v, 1);
    }
    if (host_memory_flush(&m) != 0) _exit(1);
    const std::string image = m.ram_path;
    if (torn) {
      const char change[] = "changed";
      host_memory_write(&m, 0, change, uint32_t(std::min<size_t>(sizeof change, size)));
      host_memory_fail_disk_after(1);  // the journal reaches the disk, the blocks do not
      host_memory_flush(&m);
      host_memory_drop(&m);
    } else {
      host_memory_close(&m);
    }
    if (!image.empty()) ::unlink(image.c_str());
    _exit(0);
  }
  int status = 0;
  bool ok = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0;
  out->file = Read(root / "bat" / "area.bin");
  out->journal = Read(root / "bat" / "area.jnl");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return ok && !out->file.empty();
}

// The input's head: options (the two sizes, the orphan), the file and the journal.
ScriptWriter Head(uint8_t first, uint8_t later, bool orphan, const Bytes& file = {},
                  const Bytes& journal = {}) {
  ScriptWriter w;
  w.byte(uint8_t(first | later << 3 | (orphan ? 0x40 : 0))).long_piece(file).long_piece(journal);
  return w;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The steps of a run and the changes between two runs, each as the target reads it.
Bytes Encoded(const ScriptWriter& w) { return w.bytes(); }
Bytes Write(uint32_t at, const Bytes& b) { return Encoded(ScriptWriter().byte(0).dword(at).piece(b)); }
Bytes Write(uint32_t at, const std::string& text) { return Write(at, Text(text)); }
const Bytes kBegin{1}, kEnd{2}, kCommit{3}, kFlush{4}, kDiskAnswers{7};
Bytes DiskFailsAfter(uint8_t writes) { return {6, writes}; }
Bytes Fill(uint32_t at, uint16_t n, uint8_t v) {
  return Encoded(ScriptWriter().byte(5).dword(at).word(n).byte(v));
}
enum File : uint8_t { kImage, kAreaFile, kJournalFile };
Bytes Poke(File f, uint32_t at, uint8_t v) {
  return Encoded(ScriptWriter().byte(f).byte(0).dword(at).byte(v));
}
Bytes Copy(File f, uint32_t from, uint32_t to, uint16_t n) {
  return Encoded(ScriptWriter().byte(f).byte(1).dword(from).dword(to).word(n));
}
Bytes Resize(File f, uint32_t size) { return Encoded(ScriptWriter().byte(f).byte(2).dword(size)); }
Bytes Remove(File f) { return {f, 3}; }

// A count, then the parts.
void List(ScriptWriter& w, std::initializer_list<Bytes> parts) {
  w.byte(uint8_t(parts.size()));
  for (const Bytes& p : parts)
    for (uint8_t b : p) w.byte(b);
}

constexpr uint8_t kKill = 1, kClose = 0;

// A whole input: two runs, their ends and the damage between them.
ScriptWriter Input(ScriptWriter w, std::initializer_list<Bytes> first, uint8_t end1,
                   std::initializer_list<Bytes> damage, std::initializer_list<Bytes> second,
                   uint8_t end2) {
  List(w, first);
  w.byte(end1);
  List(w, damage);
  List(w, second);
  w.byte(end2);
  return w;
}

}  // namespace

bool BatterySeeds(const std::string& dir) {
  bool ok = true;
  auto save = [&](const std::string& name, const ScriptWriter& w) {
    ok = q7fuzz::SaveSeed(dir, name, w.bytes()) && ok;
  };
  Files whole4096, torn4096, whole512, whole65536;
  ok = MakeFiles(4096, false, &whole4096) && ok;
  ok = MakeFiles(4096, true, &torn4096) && ok;
  ok = MakeFiles(512, false, &whole512) && ok;
  ok = MakeFiles(65536, false, &whole65536) && ok;

  // A new area: commits, a batch, a flush; killed; then closed.
  save("new_area", Input(Head(k4096, k4096, false),
                         {Write(0, "hello"), kBegin, Write(500, Bytes(600, 7)), kEnd, kFlush},
                         kKill, {}, {Write(4000, "across the last block")}, kClose));
  // Taken from a whole file, changed, closed; opened again.
  save("file_taken", Input(Head(k4096, k4096, false, whole4096.file, whole4096.journal),
                           {Write(1, "one"), Write(2047, "two")}, kClose, {},
                           {Write(3, "three")}, kKill));
  // A whole journal whose change the blocks lack.
  save("journal_whole",
       Input(Head(k4096, k4096, false, torn4096.file, torn4096.journal), {}, kClose, {}, {},
             kClose));
  // The journal damaged: the blocks as they were. Then a block of the file after a kill.
  Bytes journal = torn4096.journal;
  if (journal.size() > 40) journal[40] ^= 0x55;
  save("journal_damaged", Input(Head(k4096, k4096, false, torn4096.file, journal), {}, kKill,
                                {Poke(kAreaFile, 4096 + 520 + 9, 0x55)}, {}, kClose));
  // The plain image earlier builds kept (exactly the area's size).
  Bytes plain(512, 0);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7);
  save("plain_image", Input(Head(k512, k512, false, plain), {Write(10, "x")}, kKill, {}, {}, kClose));
  // A file of another area size: damaged, set aside.
  save("file_of_another_size",
       Input(Head(k4096, k4096, false, whole512.file, whole512.journal), {}, kClose, {}, {},
             kClose));
  // The area opened again with another size: file and image both of the first.
  save("size_changes", Input(Head(k512, k4096, false, whole512.file), {Write(0, "first size")},
                             kKill, {}, {}, kClose));
  // A block of the file damaged.
  save("file_block_damaged", Input(Head(k4096, k4096, false, whole4096.file), {}, kClose,
                                   {Poke(kAreaFile, 4096 + 700, 0xEE)}, {}, kClose));
  // The image after a kill: bytes of its head and of both copies changed.
  save("image_poked",
       Input(Head(k4096, k4096, false), {Write(0, "aaaa"), Write(1000, "bbbb"), Write(0, "cccc")},
             kKill,
             {Poke(kImage, 8, 0xA5), Poke(kImage, 20, 0xA5), Poke(kImage, 4096, 0xA5),
              Poke(kImage, 4100, 0xA5), Poke(kImage, 8192, 0xA5), Poke(kImage, 16384, 0xA5)},
             {}, kClose));
  // The image pieced together from its own parts: one copy over the other.
  save("image_copies_pieced",
       Input(Head(k4096, k4096, false), {Write(0, "older"), Write(0, "newer")}, kKill,
             {Copy(kImage, 4096, 4096 + 8192, 8192), Copy(kImage, 4096 + 8192, 4096, 4096)},
             {Write(5, "after")}, kKill));
  // The image cut short, and grown.
  save("image_cut", Input(Head(k4096, k4096, false), {Write(0, "cut")}, kKill,
                          {Resize(kImage, 4096)}, {}, kClose));
  save("image_grown", Input(Head(k4096, k4096, false), {Write(0, "grown")}, kKill,
                            {Resize(kImage, 200000)}, {}, kClose));
  // The image removed after a kill (a crash of the machine): the file alone.
  save("image_removed", Input(Head(k4096, k4096, false, whole4096.file), {Write(0, "lost")},
                              kKill, {Remove(kImage)}, {}, kClose));
  // The file removed after a kill, the image kept.
  save("file_removed", Input(Head(k4096, k4096, false, whole4096.file), {Write(0, "kept")},
                             kKill, {Remove(kAreaFile)}, {}, kClose));
  // A batch that a kill cuts off: as if never written.
  save("batch_killed",
       Input(Head(k4096, k4096, false),
             {Write(0, "ended"), kBegin, Write(0, "cut off"), Fill(100, 3000, 9)}, kKill, {},
             {kBegin, kBegin, Fill(9, 600, 3)}, kKill));
  // The retain area's size, filled; an image whose folder is gone is swept meanwhile.
  save("retain_size_swept",
       Input(Head(k65536, k65536, true, whole65536.file, whole65536.journal),
             {Fill(0, 65535, 0x11), Fill(30000, 20000, 0x22), kFlush}, kKill, {}, {}, kClose));
  // The disk fails in the middle of a change (the journal written, the blocks not), then
  // answers again; a close while it fails leaves the image to the next open.
  save("disk_fails_then_answers",
       Input(Head(k4096, k4096, false, whole4096.file, whole4096.journal),
             {Write(0, "before"), kFlush, DiskFailsAfter(1), Write(3000, "during"), kFlush,
              kDiskAnswers, Write(10, "after"), kFlush},
             kClose, {}, {DiskFailsAfter(0), Write(20, "closed on a failing disk")}, kClose));
  // The disk fails for good, the image removed after a kill: the file with its journal.
  save("disk_fails_image_removed",
       Input(Head(k4096, k4096, false, whole4096.file, whole4096.journal),
             {DiskFailsAfter(1), Fill(0, 4096, 0x33), kFlush}, kKill, {Remove(kImage)}, {},
             kClose));
  return ok;
}
