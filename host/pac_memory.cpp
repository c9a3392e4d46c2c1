// Battery-backed memory and EEPROM: the RAM image, its writer thread, and the checked file
// with its blocks and journal.
#include "host/pac_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "host/ce_files.h"
#include "host/host_text.h"
#include "host/host_thread.h"

namespace {

constexpr char kFileMagic[8] = {'T', 'V', 'B', 'A', 'T', 'T', '0', '1'};
constexpr char kJournalMagic[8] = {'T', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr char kRamMagic[8] = {'T', 'V', 'B', 'R', 'A', 'M', '0', '1'};
constexpr uint32_t kBlock = 512;
constexpr uint32_t kHeaderSpace = 4096;   // the header's own page
constexpr uint32_t kRecord = kBlock + 8;  // data, block number, CRC
constexpr uint32_t kPage = 4096;
constexpr auto kPace = std::chrono::milliseconds(50);   // between two writes of the file
constexpr auto kRetry = std::chrono::milliseconds(1000);  // after a write that failed
constexpr const char* kRamFolder = "/dev/shm";
constexpr long kTmpfsMagic = 0x01021994;

// RAM image: a head page (magic, size, block size, the file's generation, the boot id, the
// file's host path, CRC), then two copies, each a page or more of head (sequence number, CRC
// of the sequence and of the block CRCs, one CRC per block) and the area's bytes.
constexpr uint32_t kRamSize = 8, kRamBlock = 12, kRamGeneration = 16, kRamBoot = 24;
constexpr uint32_t kBootBytes = 40, kRamPathLength = 64, kRamPath = 68;
constexpr uint32_t kRamHeadCrc = kPage - 4;

const uint32_t* crc_table() {
  static const auto* table = [] {
    auto* t = new uint32_t[256];
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      t[i] = c;
    }
    return t;
  }();
  return table;
}

uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  const uint32_t* t = crc_table();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t get32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
uint64_t get64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

uint32_t blocks_of(size_t size) { return uint32_t((size + kBlock - 1) / kBlock); }
uint64_t record_offset(uint32_t k) { return kHeaderSpace + uint64_t(k) * kRecord; }
size_t block_length(size_t size, uint32_t k) {
  size_t from = size_t(k) * kBlock;
  return size - from < kBlock ? size - from : kBlock;
}
size_t round_page(size_t n) { return (n + kPage - 1) / kPage * kPage; }

// ---- the RAM image's layout ---------------------------------------------------------------

struct RamLayout {
  size_t size;  // the area's
  uint32_t blocks;
  size_t copy_head, copy_span, total;
  explicit RamLayout(size_t area) : size(area), blocks(blocks_of(area)) {
    copy_head = round_page(16 + 4 * size_t(blocks));
    copy_span = copy_head + round_page(area);
    total = kPage + 2 * copy_span;
  }
  size_t copy(int c) const { return kPage + size_t(c) * copy_span; }
};

uint32_t copy_crc(const RamLayout& l, const uint8_t* copy) {
  uint32_t crc = crc32(copy, 8);  // the sequence number
  return crc32(copy + 16, 4 * size_t(l.blocks), crc);
}

// The copy's sequence number when it is whole, else 0 (a whole copy never has 0).
uint64_t whole_copy(const RamLayout& l, const uint8_t* copy) {
  uint64_t sequence = get64(copy);
  if (sequence == 0 || get32(copy + 8) != copy_crc(l, copy)) return 0;
  for (uint32_t k = 0; k < l.blocks; ++k)
    if (crc32(copy + l.copy_head + size_t(k) * kBlock, block_length(l.size, k)) !=
        get32(copy + 16 + 4 * size_t(k)))
      return 0;
  return sequence;
}

// The newest whole copy of an image (0 or 1), or -1 when neither is whole.
int newest_copy(const RamLayout& l, const uint8_t* ram, uint64_t* sequence) {
  uint64_t s0 = whole_copy(l, ram + l.copy(0)), s1 = whole_copy(l, ram + l.copy(1));
  if (s0 == 0 && s1 == 0) return -1;
  *sequence = s0 > s1 ? s0 : s1;
  return s0 > s1 ? 0 : 1;
}

// Block k of the area into a copy, with its CRC.
void put_block(const RamLayout& l, uint8_t* copy, const uint8_t* area, uint32_t k) {
  size_t n = block_length(l.size, k);
  std::memcpy(copy + l.copy_head + size_t(k) * kBlock, area + size_t(k) * kBlock, n);
  put32(copy + 16 + 4 * size_t(k), crc32(area + size_t(k) * kBlock, n));
}

// The copy's sequence number and head CRC, after its blocks: a process killed before these
// stores leaves a copy that fails its check, so the other copy holds the last commit.
void seal_copy(const RamLayout& l, uint8_t* copy, uint64_t sequence) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  put64(copy, sequence);
  put32(copy + 8, copy_crc(l, copy));
}

const std::string& boot_id() {
  static const std::string* id = [] {
    std::string text;
    host_text::read_file("/proc/sys/kernel/random/boot_id", &text, 256);
    return new std::string(host_text::trim(text));
  }();
  return *id;
}

void make_ram_head(uint8_t* head, const std::string& file, uint32_t size, uint64_t generation) {
  std::memset(head, 0, kPage);
  std::memcpy(head, kRamMagic, 8);
  put32(head + kRamSize, size);
  put32(head + kRamBlock, kBlock);
  put64(head + kRamGeneration, generation);
  std::memcpy(head + kRamBoot, boot_id().data(), boot_id().size() < kBootBytes ? boot_id().size() : kBootBytes);
  uint32_t n = uint32_t(file.size() < kRamHeadCrc - kRamPath ? file.size() : kRamHeadCrc - kRamPath);
  put32(head + kRamPathLength, n);
  std::memcpy(head + kRamPath, file.data(), n);
  put32(head + kRamHeadCrc, crc32(head, kRamHeadCrc));
}

bool ram_head_ok(const uint8_t* head) {
  return std::memcmp(head, kRamMagic, 8) == 0 && get32(head + kRamHeadCrc) == crc32(head, kRamHeadCrc);
}

// The RAM image of the area file at a host path: on the RAM file system, named by the path,
// or beside the file where there is none.
std::string ram_path_of(const std::string& file) {
  struct statfs fs {};
  if (statfs(kRamFolder, &fs) == 0 && long(fs.f_type) == kTmpfsMagic && access(kRamFolder, W_OK) == 0) {
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
    for (unsigned char c : file) h = (h ^ c) * 0x100000001B3ull;
    char name[48];
    snprintf(name, sizeof name, "trelvane-%016llx-", static_cast<unsigned long long>(h));
    size_t slash = file.find_last_of('/');
    return std::string(kRamFolder) + "/" + name + file.substr(slash + 1) + ".ram";
  }
  return file + ".ram";
}

bool is_ram_name(const char* name) {
  size_t n = std::strlen(name);
  return std::strncmp(name, "trelvane-", 9) == 0 &&
         (n > 4 && std::strcmp(name + n - 4, ".ram") == 0);
}

// Images on the RAM file system whose area file's folder is gone (a ROOT removed while its
// driver was killed) are of use to nobody: removed, with the temporary files of processes
// that died while they made one.
void sweep_ram_folder() {
  DIR* dir = opendir(kRamFolder);
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name, one = std::string(kRamFolder) + "/" + name;
    if (std::strncmp(e->d_name, "trelvane-", 9) != 0) continue;
    size_t mark = name.rfind(".ram.tmp");
    if (mark != std::string::npos) {
      std::string pid = name.substr(mark + 8);
      if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos &&
          access(("/proc/" + pid).c_str(), F_OK) != 0)
        unlink(one.c_str());
      continue;
    }
    if (!is_ram_name(e->d_name)) continue;
    int fd = open(one.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    uint8_t head[kPage];
    bool read = pread(fd, head, kPage, 0) == ssize_t(kPage);
    close(fd);
    if (!read || !ram_head_ok(head)) continue;
    uint32_t n = get32(head + kRamPathLength);
    if (n == 0 || n > kRamHeadCrc - kRamPath) continue;
    std::string file(reinterpret_cast<const char*>(head + kRamPath), n);
    std::string folder = file.substr(0, file.find_last_of('/') + 1);
    struct stat st {};
    if (!folder.empty() && stat(folder.c_str(), &st) != 0 && errno == ENOENT) unlink(one.c_str());
  }
  closedir(dir);
}

// ---- the area file ------------------------------------------------------------------------

std::atomic<int64_t> g_disk_writes_left{-1};
std::atomic<bool> g_hold_disk{false};

bool write_all(int fd, const uint8_t* p, size_t n, uint64_t offset) {
  for (int64_t left = g_disk_writes_left.load(); left >= 0;) {
    if (left == 0) {
      errno = EIO;
      return false;
    }
    if (g_disk_writes_left.compare_exchange_weak(left, left - 1)) break;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(fd, p + done, n - done, off_t(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

// Block k of `area` as it is stored: its bytes (zero past the area's end), k and the CRC of
// both.
void make_record(const uint8_t* area, size_t size, uint32_t k, uint8_t* out) {
  std::memset(out, 0, kRecord);
  std::memcpy(out, area + size_t(k) * kBlock, block_length(size, k));
  put32(out + kBlock, k);
  put32(out + kBlock + 4, crc32(out, kBlock + 4));
}

std::vector<uint8_t> make_file(const std::vector<uint8_t>& area, uint64_t generation) {
  uint32_t blocks = blocks_of(area.size());
  std::vector<uint8_t> f(record_offset(blocks), 0);
  std::memcpy(f.data(), kFileMagic, 8);
  put32(f.data() + 8, uint32_t(area.size()));
  put32(f.data() + 12, kBlock);
  put64(f.data() + 16, generation);
  put32(f.data() + 28, crc32(f.data(), 28));
  for (uint32_t k = 0; k < blocks; ++k) make_record(area.data(), area.size(), k, f.data() + record_offset(k));
  return f;
}

uint64_t new_generation() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t g = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
  return g ^ (uint64_t(getpid()) << 40) ^ 0x9E3779B97F4A7C15ull;
}

// Checks the file image and takes its blocks into `area`; the blocks a whole journal held go
// to `replayed`. The reason when it is damaged.
const char* take_file(std::vector<uint8_t>& area, uint64_t* generation, std::string& f,
                      const std::string& journal, std::vector<uint32_t>* replayed) {
  const uint32_t blocks = blocks_of(area.size());
  const auto* p = reinterpret_cast<const uint8_t*>(f.data());
  if (f.size() != record_offset(blocks)) return "its size is wrong";
  if (std::memcmp(p, kFileMagic, 8) != 0 || get32(p + 28) != crc32(p, 28)) return "its header is damaged";
  if (get32(p + 8) != area.size() || get32(p + 12) != kBlock) return "its header names another size";
  *generation = get64(p + 16);
  // A whole journal of this file is written into the blocks again: the change it holds may
  // have been cut off half-way through the blocks.
  const auto* j = reinterpret_cast<const uint8_t*>(journal.data());
  if (journal.size() >= 24 && std::memcmp(j, kJournalMagic, 8) == 0 && get64(j + 8) == *generation) {
    uint32_t count = get32(j + 16);
    uint64_t need = 20 + uint64_t(count) * (4 + kBlock) + 4;
    if (count <= blocks && journal.size() >= need &&
        get32(j + need - 4) == crc32(j, size_t(need - 4))) {
      for (uint32_t e = 0; e < count; ++e) {
        const uint8_t* entry = j + 20 + uint64_t(e) * (4 + kBlock);
        uint32_t k = get32(entry);
        if (k >= blocks) continue;
        uint8_t* rec = reinterpret_cast<uint8_t*>(f.data()) + record_offset(k);
        std::memcpy(rec, entry + 4, kBlock);
        put32(rec + kBlock, k);
        put32(rec + kBlock + 4, crc32(rec, kBlock + 4));
        replayed->push_back(k);  // written back once the file is open
      }
    }
  }
  for (uint32_t k = 0; k < blocks; ++k) {
    const uint8_t* rec = p + record_offset(k);
    if (get32(rec + kBlock) != k || get32(rec + kBlock + 4) != crc32(rec, kBlock + 4))
      return "a block fails its check";
    std::memcpy(area.data() + size_t(k) * kBlock, rec, block_length(area.size(), k));
  }
  return nullptr;
}

// Writes the blocks of `area` into the file and makes them durable.
bool write_blocks(int fd, const uint8_t* area, size_t size, const std::vector<uint32_t>& blocks) {
  uint8_t rec[kRecord];
  bool ok = true;
  for (uint32_t k : blocks) {
    make_record(area, size, k, rec);
    if (!write_all(fd, rec, kRecord, record_offset(k))) ok = false;
  }
  return ok && fdatasync(fd) == 0;
}

// The blocks go first to the journal, made durable, then into the file: a failed journal
// leaves the blocks as they were.
bool write_change(int fd, int journal_fd, uint64_t generation, const uint8_t* area, size_t size,
                  const std::vector<uint32_t>& changed) {
  std::vector<uint8_t> j(20 + changed.size() * (4 + kBlock) + 4);
  std::memcpy(j.data(), kJournalMagic, 8);
  put64(j.data() + 8, generation);
  put32(j.data() + 16, uint32_t(changed.size()));
  uint8_t rec[kRecord];
  for (size_t e = 0; e < changed.size(); ++e) {
    make_record(area, size, changed[e], rec);
    put32(j.data() + 20 + e * (4 + kBlock), changed[e]);
    std::memcpy(j.data() + 24 + e * (4 + kBlock), rec, kBlock);
  }
  put32(j.data() + j.size() - 4, crc32(j.data(), j.size() - 4));
  return write_all(journal_fd, j.data(), j.size(), 0) && fdatasync(journal_fd) == 0 &&
         write_blocks(fd, area, size, changed);
}

// Once the file's blocks hold a change, its journal is replaced by one of no blocks: a file
// restored from a backup later must not take the change again. Not synced: should the machine
// crash before it is durable, the journal applied again changes nothing.
void empty_journal(int journal_fd, uint64_t generation) {
  uint8_t j[24] = {};
  std::memcpy(j, kJournalMagic, 8);
  put64(j + 8, generation);
  put32(j + 20, crc32(j, 20));
  write_all(journal_fd, j, sizeof j, 0);
}

}  // namespace

// ---- the writer ---------------------------------------------------------------------------

struct HostMemoryKeeper {
  // Held by a commit while it writes its copy and by the writer while it copies the image:
  // never across a disk write.
  std::mutex lock;
  std::condition_variable wake, written;
  uint64_t committed = 0;  // the last commit's sequence number
  uint64_t durable = 0;    // the sequence number of what the file holds
  uint64_t asked = 0, answered = 0;  // flushes asked for, and the last one a write answered
  bool stop = false, abandon = false;
  bool ended = false;   // the writer has returned
  bool failed = false;  // the last write failed
  std::atomic<bool> failing{false};  // the same, for host_memory_kept

  // The writer's own: the file, its journal and what the file holds.
  HostMemoryFile* owner;
  int fd, journal_fd;
  uint64_t generation;
  RamLayout layout;
  const uint8_t* ram;
  std::vector<uint8_t> on_disk;
  std::string path;
  bool reported = false;
  std::thread thread;

  HostMemoryKeeper(HostMemoryFile* m, int file, int journal, uint64_t g, std::vector<uint8_t> disk)
      : owner(m), fd(file), journal_fd(journal), generation(g), layout(disk.size()), ram(m->ram),
        on_disk(std::move(disk)), path(m->path) {}

  void run();
  bool write_newest();
};

namespace {

// Keepers whose writer runs: ended in order at the process's exit, and forgotten in the
// child of a fork, which has no writer threads.
std::mutex& g_keepers_lock = *new std::mutex;
std::set<HostMemoryKeeper*>& g_keepers = *new std::set<HostMemoryKeeper*>;

void end_writer(HostMemoryKeeper* k, bool abandon) {
  {
    std::lock_guard<std::mutex> guard(k->lock);
    k->stop = true;
    k->abandon = abandon;
  }
  k->wake.notify_all();
  if (k->thread.joinable()) k->thread.join();
}

void end_all_writers() {
  std::set<HostMemoryKeeper*> all;
  {
    std::lock_guard<std::mutex> guard(g_keepers_lock);
    all = g_keepers;
  }
  for (HostMemoryKeeper* k : all) end_writer(k, false);
}

// In the child of a fork (tests) areas get no writer thread: a flush writes itself.
std::atomic<bool> g_fork_child{false};

void forget_in_child() {
  g_fork_child.store(true);
  // The parent's writers did not come along: the areas are let go without a write (the
  // parent still writes them), and opened anew on their next use. The SDK's lock, under
  // which areas open and close, is held across the fork, so the set is whole.
  for (HostMemoryKeeper* k : g_keepers) {
    HostMemoryFile* m = k->owner;
    if (m->ram) munmap(m->ram, m->ram_size);
    close(k->fd);
    close(k->journal_fd);
    *m = HostMemoryFile{};  // the keeper itself is left: its lock may be the parent's to free
  }
  g_keepers.clear();
  new (&g_keepers_lock) std::mutex;  // whatever a thread of the parent held
}

const bool g_fork_hooked = pthread_atfork(nullptr, nullptr, forget_in_child) == 0;

void register_keeper(HostMemoryKeeper* k) {
  static bool at_exit = atexit(end_all_writers) == 0;
  (void)at_exit;
  std::lock_guard<std::mutex> guard(g_keepers_lock);
  g_keepers.insert(k);
}

void unregister_keeper(HostMemoryKeeper* k) {
  std::lock_guard<std::mutex> guard(g_keepers_lock);
  g_keepers.erase(k);
}

}  // namespace

// Writes the newest whole copy of the image into the file: true when the file holds it.
bool HostMemoryKeeper::write_newest() {
  std::vector<uint8_t> image(layout.total);
  {
    std::lock_guard<std::mutex> guard(lock);
    std::memcpy(image.data(), ram, image.size());
  }
  uint64_t sequence = 0;
  const uint8_t* base = image.data();
  int c = newest_copy(layout, base, &sequence);
  if (c < 0) return true;  // only another process tearing it can cause this: nothing to take
  const uint8_t* area = base + layout.copy(c) + layout.copy_head;
  std::vector<uint32_t> changed;
  for (uint32_t k = 0; k < layout.blocks; ++k) {
    size_t at = size_t(k) * kBlock;
    if (std::memcmp(area + at, on_disk.data() + at, block_length(layout.size, k)) != 0) changed.push_back(k);
  }
  bool ok = changed.empty() || write_change(fd, journal_fd, generation, area, layout.size, changed);
  if (ok) std::memcpy(on_disk.data(), area, layout.size);
  if (ok && !changed.empty()) empty_journal(journal_fd, generation);
  std::lock_guard<std::mutex> guard(lock);
  if (ok && sequence > durable) durable = sequence;
  return ok;
}

void HostMemoryKeeper::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now();
  std::unique_lock<std::mutex> l(lock);
  auto end = [&] {
    ended = true;
    written.notify_all();
  };
  for (;;) {
    // Something to write, and its time come (a flush or the end does not wait for it).
    while (!abandon && !(stop && committed <= durable) &&
           !(committed > durable && (asked != answered || stop || Clock::now() >= next))) {
      if (committed > durable && asked == answered)
        wake.wait_until(l, next);
      else
        wake.wait(l);
    }
    if (abandon || (stop && committed <= durable)) return end();
    while (g_hold_disk.load() && !abandon) wake.wait_for(l, std::chrono::milliseconds(5));
    if (abandon) return end();
    uint64_t serving = asked;
    Clock::time_point started = Clock::now();
    l.unlock();
    bool ok = write_newest();
    if (!ok && !reported)
      fprintf(stderr, "trelvane: writing %s failed: %s\n", path.c_str(), strerror(errno));
    l.lock();
    reported = !ok;
    failed = !ok;
    failing.store(!ok);
    answered = serving;
    next = started + (ok ? std::chrono::duration_cast<Clock::duration>(kPace)
                         : std::chrono::duration_cast<Clock::duration>(kRetry));
    written.notify_all();
    if (stop && !ok) return end();  // the end tries once; the RAM image keeps the rest
  }
}

// ---- the area -----------------------------------------------------------------------------

namespace {

// Takes over an existing RAM image of this file written since the machine started: the
// area's bytes from its newest whole copy. False when there is none.
bool take_ram(HostMemoryFile* m, const RamLayout& l, uint64_t generation) {
  int fd = open(m->ram_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool fits = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == l.total;
  void* p = fits ? mmap(nullptr, l.total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  if (p == MAP_FAILED) return false;
  auto* ram = static_cast<uint8_t*>(p);
  uint64_t sequence = 0;
  int c = -1;
  if (ram_head_ok(ram) && get32(ram + kRamSize) == l.size && get32(ram + kRamBlock) == kBlock &&
      get64(ram + kRamGeneration) == generation &&
      std::memcmp(ram + kRamBoot, boot_id().data(), boot_id().size() < kBootBytes ? boot_id().size() : kBootBytes) == 0)
    c = newest_copy(l, ram, &sequence);
  if (c < 0) {
    munmap(ram, l.total);
    return false;
  }
  m->ram = ram;
  m->ram_size = l.total;
  m->current = c;
  m->sequence = sequence;
  std::memcpy(m->bytes.data(), ram + l.copy(c) + l.copy_head, l.size);
  // The other copy is behind wherever it differs (a commit it lacks); a torn one everywhere.
  const uint8_t* other = ram + l.copy(1 - c) + l.copy_head;
  const bool torn = whole_copy(l, ram + l.copy(1 - c)) == 0;
  for (uint32_t k = 0; k < l.blocks; ++k)
    m->stale[1 - c][k] = torn || std::memcmp(other + size_t(k) * kBlock, m->bytes.data() + size_t(k) * kBlock,
                                             block_length(l.size, k)) != 0;
  return true;
}

// A new RAM image holding the area's bytes in both copies, put in place whole.
bool make_ram(HostMemoryFile* m, const RamLayout& l, uint64_t generation) {
  std::string temp = m->ram_path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  void* p = ftruncate(fd, off_t(l.total)) == 0
                ? mmap(nullptr, l.total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
  close(fd);
  if (p == MAP_FAILED) {
    unlink(temp.c_str());
    return false;
  }
  auto* ram = static_cast<uint8_t*>(p);
  make_ram_head(ram, m->path, uint32_t(l.size), generation);
  for (int c = 0; c < 2; ++c) {
    for (uint32_t k = 0; k < l.blocks; ++k) put_block(l, ram + l.copy(c), m->bytes.data(), k);
    seal_copy(l, ram + l.copy(c), uint64_t(2 - c));
  }
  if (rename(temp.c_str(), m->ram_path.c_str()) != 0) {
    munmap(ram, l.total);
    unlink(temp.c_str());
    return false;
  }
  m->ram = ram;
  m->ram_size = l.total;
  m->current = 0;
  m->sequence = 2;
  return true;
}

// Where no RAM file can be made: the same image in process memory, which a killed process
// takes with it.
bool make_private_ram(HostMemoryFile* m, const RamLayout& l) {
  void* p = mmap(nullptr, l.total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  auto* ram = static_cast<uint8_t*>(p);
  for (int c = 0; c < 2; ++c) {
    for (uint32_t k = 0; k < l.blocks; ++k) put_block(l, ram + l.copy(c), m->bytes.data(), k);
    seal_copy(l, ram + l.copy(c), uint64_t(2 - c));
  }
  m->ram = ram;
  m->ram_size = l.total;
  m->current = 0;
  m->sequence = 2;
  m->ram_path.clear();
  return true;
}

// Ends the area's writer (after a last write unless `abandon`) and lets its image and files
// go; true when the file holds the image's newest state.
bool let_go(HostMemoryFile* m, bool abandon) {
  bool whole = false;
  if (HostMemoryKeeper* k = m->keeper) {
    unregister_keeper(k);
    end_writer(k, abandon);
    // Whole only when nobody committed beyond what the file took (another process may share
    // the image).
    RamLayout l(m->bytes.size());
    uint64_t newest = 0;
    whole = !abandon && !k->failed && m->ram && newest_copy(l, m->ram, &newest) >= 0 &&
            newest == k->durable;
    close(k->fd);
    close(k->journal_fd);
    delete k;
  }
  if (m->ram) munmap(m->ram, m->ram_size);
  m->ram = nullptr;
  m->keeper = nullptr;
  return whole;
}

}  // namespace

void host_memory_open(HostMemoryFile* m, const char* path, const char* journal_path,
                      uint32_t size) {
  host_memory_close(m);
  m->loaded = true;
  m->bytes.assign(size, 0);
  m->dirty.assign(blocks_of(size), 0);
  char host[HOST_PATH_MAX], jhost[HOST_PATH_MAX];
  if (host_map_path(path, host, sizeof host) != 0 ||
      host_map_path(journal_path, jhost, sizeof jhost) != 0)
    return;  // no ROOT: memory only
  m->path = host;
  m->journal_path = jhost;
  const uint32_t blocks = blocks_of(size);
  std::string file, journal;
  bool have = host_text::read_file(host, &file, record_offset(blocks) + 1);
  host_text::read_file(jhost, &journal, 20 + (4 + kBlock) * size_t(blocks) + 4);
  bool create = !have;
  uint64_t generation = 0;
  std::vector<uint32_t> replayed;
  if (have && file.size() == size) {
    // The plain image earlier builds kept: taken over once.
    std::memcpy(m->bytes.data(), file.data(), size);
    fprintf(stderr, "trelvane: %s is a plain memory image; it is converted to the checked form\n", host);
    create = true;
  } else if (have) {
    if (const char* why = take_file(m->bytes, &generation, file, journal, &replayed)) {
      std::string aside = std::string(host) + ".damaged";
      fprintf(stderr,
              "trelvane: %s is damaged (%s); it is kept as %s and the memory starts empty\n",
              host, why, aside.c_str());
      rename(host, aside.c_str());
      m->damaged = true;
      std::fill(m->bytes.begin(), m->bytes.end(), 0);
      replayed.clear();
      create = true;
    }
  }
  if (create) {
    generation = new_generation();
    std::vector<uint8_t> f = make_file(m->bytes, generation);
    if (host_write_file_atomic(host, f.data(), f.size()) != 0) {
      fprintf(stderr, "trelvane: cannot write %s; memory kept in RAM only\n", host);
      m->unsaved = true;
      return;
    }
  }
  int fd = open(host, O_RDWR | O_CLOEXEC);
  int journal_fd = open(jhost, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || journal_fd < 0) {
    fprintf(stderr, "trelvane: cannot open %s; memory kept in RAM only\n", host);
    if (fd >= 0) close(fd);
    if (journal_fd >= 0) close(journal_fd);
    m->unsaved = true;
    return;
  }
  // Blocks taken over from a journal go into the file; the journal already holds them, and
  // is emptied once they are durable.
  if (!replayed.empty() && write_blocks(fd, m->bytes.data(), size, replayed))
    empty_journal(journal_fd, generation);
  std::vector<uint8_t> on_disk = m->bytes;

  RamLayout l(size);
  for (auto& s : m->stale) s.assign(blocks, 0);
  m->ram_path = ram_path_of(host);
  if (m->ram_path.compare(0, std::strlen(kRamFolder) + 1, std::string(kRamFolder) + "/") == 0)
    sweep_ram_folder();
  if (!(!create && take_ram(m, l, generation)) && !make_ram(m, l, generation)) {
    fprintf(stderr, "trelvane: cannot make %s: %s; a killed driver may lose the last writes to %s\n",
            m->ram_path.c_str(), strerror(errno), host);
    if (!make_private_ram(m, l)) {
      fprintf(stderr, "trelvane: no memory for the image of %s\n", host);
      close(fd);
      close(journal_fd);
      m->unsaved = true;
      return;
    }
  }
  bool behind = std::memcmp(on_disk.data(), m->bytes.data(), size) != 0;
  auto* k = new HostMemoryKeeper(m, fd, journal_fd, generation, std::move(on_disk));
  k->committed = m->sequence;
  k->durable = behind ? 0 : m->sequence;  // an image newer than the file is written at once
  m->keeper = k;
  try {
    if (!g_fork_child.load()) k->thread = host_start_thread([k] { k->run(); });
  } catch (...) {
    // No writer: the file takes what the flushes of a close or a reboot bring it.
    fprintf(stderr, "trelvane: no writer thread for %s\n", host);
  }
  register_keeper(k);
}

void host_memory_close(HostMemoryFile* m) {
  if (m->keeper) host_memory_flush(m);
  bool whole = let_go(m, false);
  if (whole && !m->ram_path.empty()) unlink(m->ram_path.c_str());
  *m = HostMemoryFile{};
}

void host_memory_drop(HostMemoryFile* m) {
  let_go(m, true);
  *m = HostMemoryFile{};
}

void host_memory_write(HostMemoryFile* m, uint32_t address, const void* data, uint32_t n) {
  if (n == 0 || uint64_t(address) + n > m->bytes.size()) return;
  std::memcpy(m->bytes.data() + address, data, n);
  for (uint32_t k = address / kBlock; k <= (address + n - 1) / kBlock; ++k) m->dirty[k] = 1;
  if (m->batch == 0) host_memory_commit(m);
}

void host_memory_begin(HostMemoryFile* m) { ++m->batch; }

void host_memory_end(HostMemoryFile* m) {
  if (m->batch > 0 && --m->batch == 0) host_memory_commit(m);
}

bool host_memory_kept(const HostMemoryFile* m) {
  return !m->unsaved && !(m->keeper && m->keeper->failing.load());
}

void host_memory_commit(HostMemoryFile* m) {
  if (m->batch > 0) return;  // the batch's end commits it
  std::vector<uint32_t> changed;
  for (uint32_t k = 0; k < m->dirty.size(); ++k)
    if (m->dirty[k]) changed.push_back(k);
  if (changed.empty()) return;
  std::fill(m->dirty.begin(), m->dirty.end(), 0);
  HostMemoryKeeper* keeper = m->keeper;
  if (!m->ram || !keeper) return;  // memory only
  const RamLayout& l = keeper->layout;
  const int next = 1 - m->current;
  for (uint32_t k : changed) m->stale[next][k] = 1;
  bool idle;
  {
    // The copy that does not hold the last commit becomes the new one; the writer copies the
    // image only while no commit writes it.
    std::lock_guard<std::mutex> guard(keeper->lock);
    uint8_t* copy = m->ram + l.copy(next);
    for (uint32_t k = 0; k < l.blocks; ++k)
      if (m->stale[next][k]) put_block(l, copy, m->bytes.data(), k);
    seal_copy(l, copy, m->sequence + 1);
    idle = keeper->committed <= keeper->durable;  // else the writer comes to it by itself
    keeper->committed = m->sequence + 1;
  }
  if (idle) keeper->wake.notify_one();
  ++m->sequence;
  m->current = next;
  std::fill(m->stale[next].begin(), m->stale[next].end(), 0);
  for (uint32_t k : changed) m->stale[1 - next][k] = 1;
  m->blocks_written += changed.size();
}

int host_memory_flush(HostMemoryFile* m) {
  host_memory_commit(m);
  if (m->unsaved) return -1;
  HostMemoryKeeper* k = m->keeper;
  if (!k) return 0;  // memory only
  if (!k->thread.joinable()) return k->write_newest() ? 0 : -1;  // no writer thread
  std::unique_lock<std::mutex> l(k->lock);
  uint64_t target = k->committed, ticket = ++k->asked;
  k->wake.notify_one();
  // Until the file holds the target, or a write begun for this flush has failed.
  k->written.wait(l, [&] { return k->durable >= target || k->answered >= ticket || k->ended; });
  return k->durable >= target ? 0 : -1;
}

void host_memory_hold_disk(bool hold) { g_hold_disk.store(hold); }

bool host_memory_disk_held() { return g_hold_disk.load(); }

void host_memory_fail_disk_after(int64_t n) { g_disk_writes_left.store(n < 0 ? -1 : n); }
