// The controller's battery-backed memory and EEPROM as files that a power cut cannot leave
// half-written.
//
// The file holds a fixed header and the area in 512-byte blocks, each with its number and a
// CRC-32. A change is first written whole to a journal beside the file (with its own CRC),
// made durable, and only then written into the blocks, so that at the next start either the
// journal is whole and is applied again, or it is torn and the blocks still hold the change
// before. Only the blocks a change touched are written. A file whose header or blocks fail
// their checks is damaged: it is kept aside as "<name>.damaged", reported, and the area
// starts empty; its bytes are never taken as values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HostMemoryFile {
  std::vector<uint8_t> bytes;  // the area as the controller sees it
  std::vector<uint8_t> dirty;  // per block: changed since the last commit
  std::string path, journal_path;
  int fd = -1, journal_fd = -1;  // -1: kept in RAM only
  uint64_t generation = 0;       // ties the journal to this file
  int batch = 0;                 // open batches: writes wait for the last end
  bool loaded = false;
  bool damaged = false;          // the file was found damaged at its load
  bool failed = false;           // a write failed (reported once)
  bool unsaved = false;          // the file could not be made or opened: kept in RAM only
  uint64_t blocks_written = 0;   // blocks written into the file since the load
};

// Loads (or creates) the area file at the controller path `path`, its journal at
// `journal_path`; `size` bytes. A controller path that cannot be mapped keeps it in RAM.
void host_memory_open(HostMemoryFile* m, const char* path, const char* journal_path,
                      uint32_t size);
void host_memory_close(HostMemoryFile* m);
// Changes bytes [address, address + n) (the caller has clipped them to the area) and, unless
// a batch is open, commits.
void host_memory_write(HostMemoryFile* m, uint32_t address, const void* data, uint32_t n);
void host_memory_begin(HostMemoryFile* m);
void host_memory_end(HostMemoryFile* m);
// Writes the changed blocks durably now, unless a batch is open: a batch is written whole at
// its end or not at all (a reboot in the middle keeps the state before it). -1 when a write
// failed, else 0.
int host_memory_commit(HostMemoryFile* m);
// True while the file holds every change made outside an open batch: false after a write
// that failed until one succeeds, and for an area whose file could not be made or opened (an
// area without ROOT has no file to lose and counts as kept).
bool host_memory_kept(const HostMemoryFile* m);
