// The controller's battery-backed memory and EEPROM: an image in RAM that outlives the
// process, kept durable in a checked file by a thread of its own.
//
// On the controller this memory is battery-backed RAM, which never waits. Here a commit (the
// end of a write, or of a batch of writes) is plain memory stores into a shared mapping of a
// file on a RAM file system ("/dev/shm"; beside the area file when there is none): two
// alternating copies of the area, each with a sequence number and checksums, so that a
// process killed at any moment leaves the last commit whole in one copy and the copy it was
// writing recognisably unfinished. No commit waits on the disk.
//
// The area file is made durable from the newest whole copy by the area's writer thread, at
// most every 50 ms while commits come, outside every lock but its own (held only to copy the
// image). The file holds a fixed header and the area in 512-byte blocks, each with its number
// and a CRC-32. A change is first written whole to a journal beside the file (with its own
// CRC), made durable, and only then written into the blocks, so that at the next start either
// the journal is whole and is applied again, or it is torn and the blocks still hold the
// change before. Only the blocks that differ from what the file holds are written.
//
// The RAM image belongs to the very file it was made for: it is named by the file's device
// and inode, and its head holds them with the file's generation and what the file holds as
// the writer last knew it (the states before and after a write under way). A driver holds the
// image (flock) for as long as it maps it; nobody takes, replaces or removes an image held.
// At open the RAM image wins when it is whole, was made for this file, the file holds what
// the image says, and it was written since the machine started (its boot id): a killed
// process loses nothing. A copy of the file, a file restored in its place or the same path in
// another mount namespace is another file and starts from its own contents; a second open of
// a file whose image is held starts from the file with an image in its own memory. After a
// crash of the whole machine the image is gone (or from another boot) and the file alone
// gives the state: the commits since the disk last confirmed are lost, never a part of one.
// A file whose header or blocks fail their checks is damaged: it is kept aside as
// "<name>.damaged", reported, and the area starts empty; its bytes are never taken as values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HostMemoryKeeper;  // the writer thread of one area and what it shares with commits

struct HostMemoryFile {
  std::vector<uint8_t> bytes;  // the area as the controller sees it
  std::vector<uint8_t> dirty;  // per block: changed since the last commit
  std::vector<uint8_t> stale[2];  // per copy of the RAM image and block: behind the last commit
  std::string path, journal_path, ram_path;
  uint8_t* ram = nullptr;  // the RAM image (null: kept in process memory only)
  size_t ram_size = 0;
  int ram_fd = -1;  // the RAM image's file, held (flock) while it is mapped
  int current = 0;      // the copy that holds the last commit
  uint64_t sequence = 0;  // its sequence number
  HostMemoryKeeper* keeper = nullptr;
  int batch = 0;                 // open batches: writes wait for the last end
  bool loaded = false;
  bool damaged = false;          // the file was found damaged at its load
  bool unsaved = false;          // the file could not be made or opened: kept in RAM only
  uint64_t blocks_written = 0;   // blocks that commits changed since the load
};

// Loads (or creates) the area file at the controller path `path`, its journal at
// `journal_path`; `size` bytes. A controller path that cannot be mapped keeps it in RAM.
void host_memory_open(HostMemoryFile* m, const char* path, const char* journal_path,
                      uint32_t size);
// Makes everything committed durable, ends the writer and lets the area go; the RAM image is
// removed once the file holds all of it.
void host_memory_close(HostMemoryFile* m);
// Changes bytes [address, address + n) (the caller has clipped them to the area) and, unless
// a batch is open, commits.
void host_memory_write(HostMemoryFile* m, uint32_t address, const void* data, uint32_t n);
void host_memory_begin(HostMemoryFile* m);
void host_memory_end(HostMemoryFile* m);
// Commits the changed blocks into the RAM image now, unless a batch is open: a batch is
// committed whole at its end or not at all (a reboot in the middle keeps the state before
// it). Never waits on the disk.
void host_memory_commit(HostMemoryFile* m);
// Commits (unless a batch is open) and waits until the file holds the last commit. -1 when
// the file could not take it, else 0.
int host_memory_flush(HostMemoryFile* m);
// True unless the area's file failed to take the writer's last write (until one succeeds) or
// could not be made or opened: the file then lags behind battery memory, and a crash of the
// machine would lose what it lacks (an area without ROOT has no file to lose and counts as
// kept).
bool host_memory_kept(const HostMemoryFile* m);

// ---- tests --------------------------------------------------------------------------------

// Lets the area go as a killed process leaves it: nothing more reaches its file, its RAM
// image stays as it is.
void host_memory_drop(HostMemoryFile* m);
// While held, the writers (these and the boards' state writer) write nothing to the disk (a
// disk that does not answer).
void host_memory_hold_disk(bool hold);
bool host_memory_disk_held();
// The writers' next n writes to the disk succeed and every further one fails (as at a crash
// of the machine in the middle of a write); -1 lifts it.
void host_memory_fail_disk_after(int64_t n);
