// Battery-backed memory and EEPROM files: header, checked blocks and a journal.
#include "host/pac_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/ce_files.h"
#include "host/host_text.h"

namespace {

constexpr char kFileMagic[8] = {'T', 'V', 'B', 'A', 'T', 'T', '0', '1'};
constexpr char kJournalMagic[8] = {'T', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr uint32_t kBlock = 512;
constexpr uint32_t kHeaderSpace = 4096;   // the header's own page
constexpr uint32_t kHeaderBytes = 32;     // magic, size, block, generation, reserved, CRC
constexpr uint32_t kRecord = kBlock + 8;  // data, block number, CRC

uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t get32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
uint64_t get64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

uint32_t block_count(const HostMemoryFile& m) { return uint32_t((m.bytes.size() + kBlock - 1) / kBlock); }
uint64_t record_offset(uint32_t k) { return kHeaderSpace + uint64_t(k) * kRecord; }

// Block k as it is stored: the area's bytes (zero past its end), k and the CRC of both.
void make_record(const HostMemoryFile& m, uint32_t k, uint8_t* out) {
  std::memset(out, 0, kRecord);
  size_t from = size_t(k) * kBlock;
  size_t n = m.bytes.size() - from < kBlock ? m.bytes.size() - from : kBlock;
  std::memcpy(out, m.bytes.data() + from, n);
  put32(out + kBlock, k);
  put32(out + kBlock + 4, crc32(out, kBlock + 4));
}

std::vector<uint8_t> make_file(const HostMemoryFile& m) {
  std::vector<uint8_t> f(record_offset(block_count(m)), 0);
  std::memcpy(f.data(), kFileMagic, 8);
  put32(f.data() + 8, uint32_t(m.bytes.size()));
  put32(f.data() + 12, kBlock);
  put64(f.data() + 16, m.generation);
  put32(f.data() + 28, crc32(f.data(), 28));
  for (uint32_t k = 0; k < block_count(m); ++k) make_record(m, k, f.data() + record_offset(k));
  return f;
}

bool write_all(int fd, const uint8_t* p, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(fd, p + done, n - done, off_t(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

uint64_t new_generation() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t g = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
  return g ^ (uint64_t(getpid()) << 40) ^ 0x9E3779B97F4A7C15ull;
}

// Checks the file image and takes its blocks; the reason when it is damaged.
const char* take_file(HostMemoryFile& m, std::string& f, const std::string& journal) {
  const auto* p = reinterpret_cast<const uint8_t*>(f.data());
  if (f.size() != record_offset(block_count(m))) return "its size is wrong";
  if (std::memcmp(p, kFileMagic, 8) != 0 || get32(p + 28) != crc32(p, 28)) return "its header is damaged";
  if (get32(p + 8) != m.bytes.size() || get32(p + 12) != kBlock) return "its header names another size";
  m.generation = get64(p + 16);
  // A whole journal of this file is written into the blocks again: the change it holds may
  // have been cut off half-way through the blocks.
  const auto* j = reinterpret_cast<const uint8_t*>(journal.data());
  if (journal.size() >= 24 && std::memcmp(j, kJournalMagic, 8) == 0 && get64(j + 8) == m.generation) {
    uint32_t count = get32(j + 16);
    uint64_t need = 20 + uint64_t(count) * (4 + kBlock) + 4;
    if (count <= block_count(m) && journal.size() >= need &&
        get32(j + need - 4) == crc32(j, size_t(need - 4))) {
      for (uint32_t e = 0; e < count; ++e) {
        const uint8_t* entry = j + 20 + uint64_t(e) * (4 + kBlock);
        uint32_t k = get32(entry);
        if (k >= block_count(m)) continue;
        uint8_t* rec = reinterpret_cast<uint8_t*>(f.data()) + record_offset(k);
        std::memcpy(rec, entry + 4, kBlock);
        put32(rec + kBlock, k);
        put32(rec + kBlock + 4, crc32(rec, kBlock + 4));
        m.dirty[k] = 1;  // written back once the file is open
      }
    }
  }
  for (uint32_t k = 0; k < block_count(m); ++k) {
    const uint8_t* rec = p + record_offset(k);
    if (get32(rec + kBlock) != k || get32(rec + kBlock + 4) != crc32(rec, kBlock + 4))
      return "a block fails its check";
    size_t from = size_t(k) * kBlock;
    size_t n = m.bytes.size() - from < kBlock ? m.bytes.size() - from : kBlock;
    std::memcpy(m.bytes.data() + from, rec, n);
  }
  return nullptr;
}

// Writes the blocks into the file and makes them durable.
bool write_blocks(HostMemoryFile* m, const std::vector<uint32_t>& blocks) {
  uint8_t rec[kRecord];
  bool ok = true;
  for (uint32_t k : blocks) {
    make_record(*m, k, rec);
    if (!write_all(m->fd, rec, kRecord, record_offset(k))) ok = false;
    ++m->blocks_written;
  }
  return ok && fdatasync(m->fd) == 0;
}

}  // namespace

void host_memory_open(HostMemoryFile* m, const char* path, const char* journal_path,
                      uint32_t size) {
  host_memory_close(m);
  m->loaded = true;
  m->bytes.assign(size, 0);
  m->dirty.assign(block_count(*m), 0);
  char host[HOST_PATH_MAX], jhost[HOST_PATH_MAX];
  if (host_map_path(path, host, sizeof host) != 0 ||
      host_map_path(journal_path, jhost, sizeof jhost) != 0)
    return;  // no ROOT: memory only
  m->path = host;
  m->journal_path = jhost;
  std::string file, journal;
  bool have = host_text::read_file(host, &file, record_offset(block_count(*m)) + 1);
  host_text::read_file(jhost, &journal, 20 + (4 + kBlock) * size_t(block_count(*m)) + 4);
  bool create = !have;
  if (have && file.size() == size) {
    // The plain image earlier builds kept: taken over once.
    std::memcpy(m->bytes.data(), file.data(), size);
    fprintf(stderr, "trelvane: %s is a plain memory image; it is converted to the checked form\n", host);
    create = true;
  } else if (have) {
    if (const char* why = take_file(*m, file, journal)) {
      std::string aside = std::string(host) + ".damaged";
      fprintf(stderr,
              "trelvane: %s is damaged (%s); it is kept as %s and the memory starts empty\n",
              host, why, aside.c_str());
      rename(host, aside.c_str());
      m->damaged = true;
      std::fill(m->bytes.begin(), m->bytes.end(), 0);
      std::fill(m->dirty.begin(), m->dirty.end(), 0);
      create = true;
    }
  }
  if (create) {
    m->generation = new_generation();
    std::fill(m->dirty.begin(), m->dirty.end(), 0);
    std::vector<uint8_t> f = make_file(*m);
    if (host_write_file_atomic(host, f.data(), f.size()) != 0) {
      fprintf(stderr, "trelvane: cannot write %s; memory kept in RAM only\n", host);
      m->unsaved = true;
      return;
    }
  }
  m->fd = open(host, O_RDWR | O_CLOEXEC);
  m->journal_fd = open(jhost, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (m->fd < 0 || m->journal_fd < 0) {
    fprintf(stderr, "trelvane: cannot open %s; memory kept in RAM only\n", host);
    host_memory_close(m);
    m->loaded = true;
    m->unsaved = true;
    return;
  }
  // Blocks taken over from a journal go into the file; the journal already holds them.
  std::vector<uint32_t> replayed;
  for (uint32_t k = 0; k < m->dirty.size(); ++k)
    if (m->dirty[k]) replayed.push_back(k);
  if (!replayed.empty() && write_blocks(m, replayed))
    std::fill(m->dirty.begin(), m->dirty.end(), 0);
}

void host_memory_close(HostMemoryFile* m) {
  if (m->fd >= 0) close(m->fd);
  if (m->journal_fd >= 0) close(m->journal_fd);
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

bool host_memory_kept(const HostMemoryFile* m) { return !m->failed && !m->unsaved; }

int host_memory_commit(HostMemoryFile* m) {
  if (m->batch > 0) return 0;  // the batch's end commits it
  std::vector<uint32_t> changed;
  for (uint32_t k = 0; k < m->dirty.size(); ++k)
    if (m->dirty[k]) changed.push_back(k);
  if (changed.empty()) return 0;
  if (m->fd < 0) {
    std::fill(m->dirty.begin(), m->dirty.end(), 0);
    return 0;
  }
  std::vector<uint8_t> j(20 + changed.size() * (4 + kBlock) + 4);
  std::memcpy(j.data(), kJournalMagic, 8);
  put64(j.data() + 8, m->generation);
  put32(j.data() + 16, uint32_t(changed.size()));
  std::vector<uint8_t> rec(kRecord);
  for (size_t e = 0; e < changed.size(); ++e) {
    make_record(*m, changed[e], rec.data());
    put32(j.data() + 20 + e * (4 + kBlock), changed[e]);
    std::memcpy(j.data() + 24 + e * (4 + kBlock), rec.data(), kBlock);
  }
  put32(j.data() + j.size() - 4, crc32(j.data(), j.size() - 4));
  // The blocks are touched only once the journal is durable; a failed journal leaves them
  // as they were and the change waits for the next commit.
  bool ok = write_all(m->journal_fd, j.data(), j.size(), 0) && fdatasync(m->journal_fd) == 0 &&
            write_blocks(m, changed);
  if (!ok) {
    if (!m->failed)
      fprintf(stderr, "trelvane: writing %s failed: %s\n", m->path.c_str(), strerror(errno));
    m->failed = true;
    return -1;
  }
  m->failed = false;
  std::fill(m->dirty.begin(), m->dirty.end(), 0);
  return 0;
}
