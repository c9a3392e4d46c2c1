// Battery-backed memory and EEPROM: the RAM image, its writer thread, and the checked file
// with its blocks and journal.
#include "host/pac_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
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
constexpr char kRamMagic[8] = {'T', 'V', 'B', 'R', 'A', 'M', '0', '3'};
constexpr uint32_t kBlock = 512;
constexpr uint32_t kHeaderSpace = 4096;   // the header's own page
constexpr uint32_t kRecord = kBlock + 8;  // data, block number, CRC
constexpr uint32_t kPage = 4096;
constexpr auto kPace = std::chrono::milliseconds(50);   // between two writes of the file
constexpr auto kRetry = std::chrono::milliseconds(1000);  // after a write that failed
constexpr const char* kRamFolder = "/dev/shm";
constexpr long kTmpfsMagic = 0x01021994;

// RAM image: a head page (magic, size, block size, the file's generation, the boot id, the
// file's device and inode, the file's host path, the device and inode of each folder above it
// as its maker saw them, CRC; then, outside the CRC, two alternating records of what the file
// holds), then two copies, each a page or more of head (sequence number, CRC of the sequence
// and of the block CRCs, one CRC per block) and the area's bytes.
constexpr uint32_t kRamSize = 8, kRamBlock = 12, kRamGeneration = 16, kRamBoot = 24;
constexpr uint32_t kBootBytes = 40, kRamFile = 64;
constexpr uint32_t kRamPathLength = 80, kRamPath = 84, kRamPathSpace = 1024;
constexpr uint32_t kRamFolderCount = kRamPath + kRamPathSpace, kRamFolders = kRamFolderCount + 4;
constexpr uint32_t kMaxFolders = 160;
constexpr uint32_t kStateRecord = 32;  // sequence, two digests, CRC
constexpr uint32_t kRamState = kPage - 2 * kStateRecord;
constexpr uint32_t kRamHeadCrc = kRamState - 4;
static_assert(kRamFolders + 16 * kMaxFolders <= kRamHeadCrc, "the folders fit the head");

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

bool same_boot(const uint8_t* head) {
  const std::string& id = boot_id();
  size_t n = id.size() < kBootBytes ? id.size() : kBootBytes;
  return std::memcmp(head + kRamBoot, id.data(), n) == 0;
}

// A file as the kernel tells it apart from every other: its device and inode. Paths do not:
// one path names other files in other mount namespaces and chroots, and a copy or a file
// restored by a rename sits at the path of the one it replaced.
struct FileId {
  uint64_t dev = 0, ino = 0;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
  bool known() const { return ino != 0; }
};

FileId id_of(const struct stat& st) { return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

FileId id_of_path(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 ? id_of(st) : FileId{};
}

// The folder that holds `path` ("/" holds itself).
std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

FileId get_id(const uint8_t* p) { return FileId{get64(p), get64(p + 8)}; }
void put_id(uint8_t* p, FileId id) {
  put64(p, id.dev);
  put64(p + 8, id.ino);
}

// What the area file holds: the same digest for the same bytes, another (but by chance) for
// any other.
uint64_t area_digest(const uint8_t* p, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// What the file holds as the image's writer last knew it: `held` when no write is under way,
// else the state before the write (`held`) and after it (`next`); a write cut off leaves the
// file, once its journal is applied, in one of the two. Kept in two alternating records, each
// with a sequence number and CRC, so that a process killed while it writes one leaves the
// other whole.
struct FileState {
  uint64_t held = 0, next = 0;
};

bool state_record(const uint8_t* r, uint64_t* sequence, FileState* s) {
  *sequence = get64(r);
  if (*sequence == 0 || get32(r + 24) != crc32(r, 24)) return false;
  s->held = get64(r + 8);
  s->next = get64(r + 16);
  return true;
}

// The newest whole record (0 or 1), or -1 when neither is whole.
int read_state(const uint8_t* head, FileState* s, uint64_t* sequence) {
  FileState s0, s1;
  uint64_t q0 = 0, q1 = 0;
  bool w0 = state_record(head + kRamState, &q0, &s0);
  bool w1 = state_record(head + kRamState + kStateRecord, &q1, &s1);
  if (!w0 && !w1) return -1;
  int r = !w1 || (w0 && q0 > q1) ? 0 : 1;
  *s = r == 0 ? s0 : s1;
  *sequence = r == 0 ? q0 : q1;
  return r;
}

// Into the record that does not hold the newest state; its CRC last.
void write_state(uint8_t* head, FileState s) {
  FileState old;
  uint64_t sequence = 0;
  int newest = read_state(head, &old, &sequence);
  uint8_t* r = head + kRamState + (newest == 0 ? kStateRecord : 0);
  put64(r, sequence + 1);
  put64(r + 8, s.held);
  put64(r + 16, s.next);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  put32(r + 24, crc32(r, 24));
}

void make_ram_head(uint8_t* head, const std::string& file, FileId id, uint32_t size,
                   uint64_t generation, uint64_t digest) {
  std::memset(head, 0, kPage);
  std::memcpy(head, kRamMagic, 8);
  put32(head + kRamSize, size);
  put32(head + kRamBlock, kBlock);
  put64(head + kRamGeneration, generation);
  std::memcpy(head + kRamBoot, boot_id().data(), boot_id().size() < kBootBytes ? boot_id().size() : kBootBytes);
  put_id(head + kRamFile, id);
  // The path and the folders above the file, nearest first, as this process sees them: where
  // another process sees the same folder, it sees the file as this one did (a path names other
  // files in other mount namespaces and chroots, and the ids of namespaces are used again once
  // they end; a folder's device and inode are not while it is there). A path too long to
  // record is kept without one: no sweep removes its image.
  if (file.size() <= kRamPathSpace && file[0] == '/') {
    put32(head + kRamPathLength, uint32_t(file.size()));
    std::memcpy(head + kRamPath, file.data(), file.size());
    uint32_t count = 0;
    for (std::string folder = file; count < kMaxFolders && folder != "/"; ++count) {
      folder = folder_of(folder);
      put_id(head + kRamFolders + 16 * count, id_of_path(folder.c_str()));
    }
    put32(head + kRamFolderCount, count);
  }
  put32(head + kRamHeadCrc, crc32(head, kRamHeadCrc));
  write_state(head, FileState{digest, digest});
}

bool ram_head_ok(const uint8_t* head) {
  return std::memcmp(head, kRamMagic, 8) == 0 && get32(head + kRamHeadCrc) == crc32(head, kRamHeadCrc);
}

// True when the image head was made for the very file `id` of this generation, in this boot,
// and the file holds (its journal applied) what the image's writer last knew it to hold: a
// file restored from a backup in its place, or written by anyone else, does not.
bool head_of_file(const uint8_t* head, size_t size, uint64_t generation, FileId id,
                  uint64_t digest) {
  FileState s;
  uint64_t sequence = 0;
  return ram_head_ok(head) && get32(head + kRamSize) == size && get32(head + kRamBlock) == kBlock &&
         get64(head + kRamGeneration) == generation && same_boot(head) &&
         get_id(head + kRamFile) == id && read_state(head, &s, &sequence) >= 0 &&
         (digest == s.held || digest == s.next);
}

// The RAM image of the area file at a host path with identity `id`: on the RAM file system,
// named by the file's device and inode (so two files never share one, whatever their paths),
// or beside the file where there is none.
bool on_ram_folder() {
  struct statfs fs {};
  return statfs(kRamFolder, &fs) == 0 && long(fs.f_type) == kTmpfsMagic &&
         access(kRamFolder, W_OK) == 0;
}

std::string ram_path_of(const std::string& file, FileId id) {
  if (!on_ram_folder()) return file + ".ram";
  char name[64];
  snprintf(name, sizeof name, "trelvane-%llx-%llx-", static_cast<unsigned long long>(id.dev),
           static_cast<unsigned long long>(id.ino));
  size_t slash = file.find_last_of('/');
  return std::string(kRamFolder) + "/" + name + file.substr(slash + 1) + ".ram";
}

// Images are held with an exclusive flock for as long as a driver maps them (the kernel lets
// it go when the process dies): nobody takes, replaces or removes an image without holding
// it, and holds it only while the name still names it (a name changes only under its lock).
bool still_named(int fd, const std::string& path) {
  struct stat a {}, b {};
  return fstat(fd, &a) == 0 && a.st_nlink > 0 && lstat(path.c_str(), &b) == 0 &&
         id_of(a) == id_of(b);
}

bool hold(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;
  return true;
}

constexpr const char kTempMark[] = ".ram.tmp-";  // a new image being made: "<image>.tmp-<pid>-<n>"

bool ends_with(const std::string& s, const char* end) {
  size_t n = std::strlen(end);
  return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

// True when the image head names a file that is gone as seen from where it was made: the
// nearest folder above it that this process sees at its path is the very folder its maker saw
// there, and below it the file is missing or another file. Where that folder is another (a
// tree mounted over the path in another mount namespace, another chroot), this process cannot
// see the maker's file: false.
bool file_gone(const uint8_t* head) {
  if (!ram_head_ok(head)) return false;
  const uint32_t n = get32(head + kRamPathLength), count = get32(head + kRamFolderCount);
  if (n == 0 || n > kRamPathSpace || head[kRamPath] != '/' || count == 0 || count > kMaxFolders)
    return false;
  std::string path(reinterpret_cast<const char*>(head + kRamPath), n);
  struct stat now {};
  if (stat(path.c_str(), &now) == 0) {
    if (id_of(now) == get_id(head + kRamFile)) return false;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return false;
  }
  for (uint32_t k = 0; k < count; ++k) {
    path = folder_of(path);
    if (stat(path.c_str(), &now) == 0) return id_of(now) == get_id(head + kRamFolders + 16 * k);
    if (errno != ENOENT && errno != ENOTDIR) return false;
  }
  return false;
}

// Images nobody holds whose file is gone as seen from where they were made (a ROOT removed
// while its driver was killed, a file replaced by a rename) are of use to nobody: removed, with
// the temporary files of processes that died while they made one. An image whose file this
// process cannot see as its maker did (another mount namespace's or chroot's tree at its path)
// stays. An image is held only to remove it, so that a driver taking its own rarely finds it
// held by a sweep.
void sweep_ram_folder() {
  DIR* dir = opendir(kRamFolder);
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name, one = std::string(kRamFolder) + "/" + name;
    if (name.compare(0, 9, "trelvane-") != 0) continue;
    const bool temp = name.find(kTempMark) != std::string::npos;
    if (!temp && !ends_with(name, ".ram")) continue;
    int fd = open(one.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    uint8_t head[kPage];
    auto gone = [&] {  // a temporary file nobody holds: its maker died (or makes another)
      return temp || (pread(fd, head, kPage, 0) == ssize_t(kPage) && file_gone(head));
    };
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && gone() && hold(fd) && still_named(fd, one) &&
        gone())
      unlink(one.c_str());
    close(fd);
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
  // Its lock is held by a commit while it writes its copy and by the writer while it copies
  // the image: never across a disk write.
  HostWriterThread writer;
  std::condition_variable written;
  uint64_t committed = 0;  // the last commit's sequence number
  uint64_t durable = 0;    // the sequence number of what the file holds
  uint64_t asked = 0, answered = 0;  // flushes asked for, and the last one a write answered
  bool abandon = false;
  bool ended = false;   // the writer has returned
  bool failed = false;  // the last write failed
  std::atomic<bool> failing{false};  // the same, for host_memory_kept

  // The writer's own: the file, its journal and what the file holds; a change whose write
  // failed, written again before any other (the file holds either the state before it or,
  // its journal whole, the state after it, and the image's head says so).
  HostMemoryFile* owner;
  int fd, journal_fd;
  uint64_t generation;
  RamLayout layout;
  uint8_t* ram;
  std::vector<uint8_t> on_disk;
  uint64_t on_disk_digest;
  std::vector<uint8_t> pending;
  std::vector<uint32_t> pending_blocks;
  std::string path;
  bool reported = false;

  HostMemoryKeeper(HostMemoryFile* m, int file, int journal, uint64_t g, std::vector<uint8_t> disk)
      : owner(m), fd(file), journal_fd(journal), generation(g), layout(disk.size()), ram(m->ram),
        on_disk(std::move(disk)), on_disk_digest(area_digest(on_disk.data(), on_disk.size())),
        path(m->path) {}

  void run();
  bool write_newest();
  bool write_change_of(const uint8_t* area, const std::vector<uint32_t>& changed, uint64_t digest);
};

namespace {

// Keepers whose writer runs: ended in order at the process's exit, and forgotten in the
// child of a fork, which has no writer threads.
std::mutex& g_keepers_lock = *new std::mutex;
std::set<HostMemoryKeeper*>& g_keepers = *new std::set<HostMemoryKeeper*>;

void end_writer(HostMemoryKeeper* k, bool abandon) {
  k->writer.end([&] { k->abandon = abandon; });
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
    if (m->ram_fd >= 0) close(m->ram_fd);  // the parent's hold on the image is the parent's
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
    std::lock_guard<std::mutex> guard(writer.lock);
    std::memcpy(image.data(), ram, image.size());
  }
  uint64_t sequence = 0;
  const uint8_t* base = image.data();
  int c = newest_copy(layout, base, &sequence);
  if (c < 0) return true;  // only another process tearing it can cause this: nothing to take
  const uint8_t* area = base + layout.copy(c) + layout.copy_head;
  if (!pending.empty()) {
    if (!write_change_of(pending.data(), pending_blocks, area_digest(pending.data(), layout.size)))
      return false;
    pending.clear();
  }
  std::vector<uint32_t> changed;
  for (uint32_t k = 0; k < layout.blocks; ++k) {
    size_t at = size_t(k) * kBlock;
    if (std::memcmp(area + at, on_disk.data() + at, block_length(layout.size, k)) != 0) changed.push_back(k);
  }
  bool ok = changed.empty() || write_change_of(area, changed, area_digest(area, layout.size));
  if (!ok) {
    pending.assign(area, area + layout.size);
    pending_blocks = changed;
  }
  std::lock_guard<std::mutex> guard(writer.lock);
  if (ok && sequence > durable) durable = sequence;
  return ok;
}

// One change into the file: the image's head first names the state the file goes to, and
// once the blocks are durable, the state it holds.
bool HostMemoryKeeper::write_change_of(const uint8_t* area, const std::vector<uint32_t>& changed,
                                       uint64_t digest) {
  write_state(ram, FileState{on_disk_digest, digest});
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!write_change(fd, journal_fd, generation, area, layout.size, changed)) return false;
  std::memcpy(on_disk.data(), area, layout.size);
  on_disk_digest = digest;
  write_state(ram, FileState{digest, digest});
  empty_journal(journal_fd, generation);
  return true;
}

void HostMemoryKeeper::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now();
  std::unique_lock<std::mutex> l(writer.lock);
  auto end = [&] {
    ended = true;
    written.notify_all();
  };
  for (;;) {
    // Something to write, and its time come (a flush or the end does not wait for it).
    while (!abandon && !(writer.stopping && committed <= durable) &&
           !(committed > durable &&
             (asked != answered || writer.stopping || Clock::now() >= next))) {
      if (committed > durable && asked == answered)
        writer.wake.wait_until(l, next);
      else
        writer.wake.wait(l);
    }
    if (abandon || (writer.stopping && committed <= durable)) return end();
    while (g_hold_disk.load() && !abandon) writer.wake.wait_for(l, std::chrono::milliseconds(5));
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
    if (writer.stopping && !ok) return end();  // the end tries once; the RAM image keeps the rest
  }
}

// ---- the area -----------------------------------------------------------------------------

namespace {

// Takes over the image `fd` (held) when it was made for this very file, written since the
// machine started, and the file holds what its writer last knew: the area's bytes from its
// newest whole copy. False when it is not this file's.
bool take_ram(HostMemoryFile* m, const RamLayout& l, int fd, uint64_t generation, FileId id,
              uint64_t digest) {
  struct stat st {};
  bool fits = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == l.total;
  void* p = fits ? mmap(nullptr, l.total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (p == MAP_FAILED) return false;
  auto* ram = static_cast<uint8_t*>(p);
  uint64_t sequence = 0;
  int c = head_of_file(ram, l.size, generation, id, digest) ? newest_copy(l, ram, &sequence) : -1;
  if (c < 0) {
    munmap(ram, l.total);
    return false;
  }
  write_state(ram, FileState{digest, digest});  // the file as it is now, its journal applied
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

enum class Made { yes, raced, no };

// A new RAM image holding the area's bytes in both copies, held from its creation and put in
// place whole: over the image it replaces (held by this process) when `replacing`, else only
// where there is none.
Made make_ram(HostMemoryFile* m, const RamLayout& l, uint64_t generation, FileId id,
              uint64_t digest, bool replacing) {
  static std::atomic<uint32_t> serial{0};
  std::string temp = m->ram_path + ".tmp-" + std::to_string(getpid()) + "-" +
                     std::to_string(serial.fetch_add(1));
  int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Made::no;
  auto fail = [&](Made why) {
    close(fd);
    unlink(temp.c_str());
    return why;
  };
  // A sweep beside this may catch the new file before it is held: then it is another's to remove.
  if (!hold(fd) || !still_named(fd, temp)) return fail(Made::raced);
  void* p = ftruncate(fd, off_t(l.total)) == 0
                ? mmap(nullptr, l.total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
  if (p == MAP_FAILED) return fail(Made::no);
  auto* ram = static_cast<uint8_t*>(p);
  make_ram_head(ram, m->path, id, uint32_t(l.size), generation, digest);
  for (int c = 0; c < 2; ++c) {
    for (uint32_t k = 0; k < l.blocks; ++k) put_block(l, ram + l.copy(c), m->bytes.data(), k);
    seal_copy(l, ram + l.copy(c), uint64_t(2 - c));
  }
  bool placed = replacing ? rename(temp.c_str(), m->ram_path.c_str()) == 0
                          : link(temp.c_str(), m->ram_path.c_str()) == 0;
  if (!placed) {
    Made why = errno == EEXIST || errno == ENOENT ? Made::raced : Made::no;
    munmap(ram, l.total);
    return fail(why);
  }
  if (!replacing) unlink(temp.c_str());
  m->ram = ram;
  m->ram_size = l.total;
  m->ram_fd = fd;
  m->current = 0;
  m->sequence = 2;
  return Made::yes;
}

enum class Ram { ready, held, failed };

// The image of this file: its own taken over when there is one, else a new one in its place.
// `held` when a live driver holds it (the same file opened twice): this one is left alone.
Ram open_ram(HostMemoryFile* m, const RamLayout& l, uint64_t generation, FileId id,
             uint64_t digest, bool may_take) {
  using Clock = std::chrono::steady_clock;
  // A sweep holds an image for a moment; a driver holds it for as long as it runs.
  const Clock::time_point patience = Clock::now() + std::chrono::seconds(2);
  for (int races = 0; races < 100;) {
    int fd = open(m->ram_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENOENT) return Ram::failed;
      Made made = make_ram(m, l, generation, id, digest, false);
      if (made == Made::raced) {
        ++races;
        continue;
      }
      return made == Made::yes ? Ram::ready : Ram::failed;
    }
    if (!hold(fd)) {
      bool busy = errno == EWOULDBLOCK;
      bool named = still_named(fd, m->ram_path);
      close(fd);
      if (!busy) return Ram::failed;
      if (!named) {  // being replaced or removed: look again
        ++races;
        continue;
      }
      if (Clock::now() >= patience) return Ram::held;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!still_named(fd, m->ram_path)) {  // replaced or removed before it was held
      close(fd);
      ++races;
      continue;
    }
    if (may_take && take_ram(m, l, fd, generation, id, digest)) {
      m->ram_fd = fd;
      return Ram::ready;
    }
    // Not this file's (or not whole): nobody holds it, so it is replaced.
    Made made = make_ram(m, l, generation, id, digest, true);
    close(fd);
    if (made == Made::raced) {
      ++races;
      continue;
    }
    return made == Made::yes ? Ram::ready : Ram::failed;
  }
  return Ram::failed;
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
    // Whole only when nothing was committed beyond what the file took.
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

// Lets the image go (the kernel's lock with it), removed first when `remove`.
void release_ram(HostMemoryFile* m, bool remove) {
  if (m->ram_fd < 0) return;
  if (remove && still_named(m->ram_fd, m->ram_path)) unlink(m->ram_path.c_str());
  close(m->ram_fd);
  m->ram_fd = -1;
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
  const uint64_t digest = area_digest(on_disk.data(), size);
  struct stat st {};
  fstat(fd, &st);

  RamLayout l(size);
  for (auto& s : m->stale) s.assign(blocks, 0);
  m->ram_path = ram_path_of(host, id_of(st));
  Ram ram = open_ram(m, l, generation, id_of(st), digest, !create);
  const int why = errno;
  // Its own image held first: the sweep then leaves it whatever it finds at its path.
  if (m->ram_path.compare(0, std::strlen(kRamFolder) + 1, std::string(kRamFolder) + "/") == 0)
    sweep_ram_folder();
  if (ram != Ram::ready) {
    if (ram == Ram::held)
      fprintf(stderr,
              "trelvane: %s is in use by another driver, which holds its RAM image %s; this one "
              "starts from the file with an image in its own memory, which a kill loses\n",
              host, m->ram_path.c_str());
    else
      fprintf(stderr,
              "trelvane: cannot make %s: %s; a killed driver may lose the last writes to %s\n",
              m->ram_path.c_str(), strerror(why), host);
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
    if (!g_fork_child.load()) k->writer.start([k] { k->run(); });
  } catch (...) {
    // No writer: the file takes what the flushes of a close or a reboot bring it.
    fprintf(stderr, "trelvane: no writer thread for %s\n", host);
  }
  register_keeper(k);
}

void host_memory_close(HostMemoryFile* m) {
  if (m->keeper) host_memory_flush(m);
  release_ram(m, let_go(m, false));
  *m = HostMemoryFile{};
}

void host_memory_drop(HostMemoryFile* m) {
  let_go(m, true);
  release_ram(m, false);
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
    std::lock_guard<std::mutex> guard(keeper->writer.lock);
    uint8_t* copy = m->ram + l.copy(next);
    for (uint32_t k = 0; k < l.blocks; ++k)
      if (m->stale[next][k]) put_block(l, copy, m->bytes.data(), k);
    seal_copy(l, copy, m->sequence + 1);
    idle = keeper->committed <= keeper->durable;  // else the writer comes to it by itself
    keeper->committed = m->sequence + 1;
  }
  if (idle) keeper->writer.notify();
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
  if (!k->writer.running()) return k->write_newest() ? 0 : -1;  // no writer thread
  std::unique_lock<std::mutex> l(k->writer.lock);
  uint64_t target = k->committed, ticket = ++k->asked;
  k->writer.notify();
  // Until the file holds the target, or a write begun for this flush has failed.
  k->written.wait(l, [&] { return k->durable >= target || k->answered >= ticket || k->ended; });
  return k->durable >= target ? 0 : -1;
}

void host_memory_hold_disk(bool hold) { g_hold_disk.store(hold); }

bool host_memory_disk_held() { return g_hold_disk.load(); }

void host_memory_fail_disk_after(int64_t n) { g_disk_writes_left.store(n < 0 ? -1 : n); }
