// The controller's file system. It is a root folder, ROOT: the executable sits at
// ROOT/System_Disk/Trelvane/trelvane_rx_5000, and a controller path such as
// "\System_Disk\Trelvane\q7.cod" or "\q7.hot" names a file below ROOT. Look-up ignores
// case in every component, as the controller's file system does. No controller path
// reaches outside ROOT: "..", host-absolute paths, drive letters and links that leave ROOT
// are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "host/ce_base.h"

constexpr size_t HOST_PATH_MAX = 1024;

// Finds ROOT from the executable's own location (/proc/self/exe three folders up).
// 0 when found; otherwise -1, with a message on stderr, and ROOT stays unset.
int host_find_root();
// Sets ROOT explicitly (tests, tools). The folder must exist; 0 on success, -1 otherwise.
int host_set_root(const char* host_folder);
// ROOT as a host path without trailing '/', or "" when unset.
const char* host_root();

// Maps a controller path to the host path below ROOT. Separators '\' and '/' are both
// taken; a leading separator is optional. Every existing component is matched ignoring
// case; components that do not exist yet keep their spelling. 0 on success; -1 when the
// path is refused or ROOT is unset (out is then "").
int host_map_path(const char* controller_path, char* out, size_t out_size);

// fopen on a controller path; null when refused or when fopen fails.
FILE* host_fopen(const char* controller_path, const char* mode);

// File attributes as the platform names them.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// A symbolic link (the entry itself, whatever it points to).
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// TRUE on success. CopyFile overwrites unless fail_if_exists; it writes to a temporary file
// and renames it into place, so the destination is never half a file.
BOOL CopyFile(const char* source, const char* destination, BOOL fail_if_exists);
BOOL DeleteFile(const char* name);
// Moves a file; an existing destination is refused, as on the platform.
BOOL MoveFile(const char* old_name, const char* new_name);
BOOL CreateDirectory(const char* name, void* attributes);
BOOL RemoveDirectory(const char* name);
// READONLY maps to the owner's write bit; the other attributes are accepted and not kept.
BOOL SetFileAttributes(const char* name, DWORD attributes);
DWORD GetFileAttributes(const char* name);
// Size of a file in bytes; false when it does not exist or is refused.
bool host_file_size(const char* name, uint64_t* size);
// What tells one version of a host file from the next: its size, its inode (a file put in
// place by a rename) and its modification time. False when the file does not exist.
struct HostFileStamp {
  int64_t size = -1;
  uint64_t inode = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const HostFileStamp&) const = default;
};
bool host_file_stamp(const char* host_path, HostFileStamp* stamp);
// True when an existing component of the path below ROOT is a symbolic link (or the path is
// refused): walks of folder trees that copy or delete follow no link.
bool host_path_has_link(const char* name);

// Listing by a pattern whose last component may hold '*' and '?' (case ignored).
struct WIN32_FIND_DATA {
  DWORD dwFileAttributes;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  char cFileName[260];
};
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(intptr_t(-1)))
// INVALID_HANDLE_VALUE when nothing matches.
HANDLE FindFirstFile(const char* pattern, WIN32_FIND_DATA* data);
BOOL FindNextFile(HANDLE find, WIN32_FIND_DATA* data);
BOOL FindClose(HANDLE find);
// As FindFirstFile, but a symbolic link that leaves ROOT or points nowhere, which a listing
// leaves out, is listed too, as a bare link (FILE_ATTRIBUTE_REPARSE_POINT alone, size 0):
// walks that delete or copy a tree must know of every link in it, though nothing is reached
// through one.
HANDLE host_find_first_with_links(const char* pattern, WIN32_FIND_DATA* data);
// Removes a symbolic link as a name of its own, wherever it points: nothing it points to is
// touched. FALSE when the name is no link or its folder is refused.
BOOL host_delete_link(const char* name);

// fwrite through the seam: tests can make writes fail, as a full disk would. Returns the
// items written, like fwrite.
size_t host_fwrite(const void* data, size_t size, size_t count, FILE* stream);
// Flushes the stream and asks the disk to keep what was written (fflush + fsync); 0 done.
// A file about to be renamed over a stored one goes through this first, so that a power cut
// after the rename never finds an empty file in its place.
int host_fsync(FILE* stream);
// Closes the stream (null: -1). 0 only when the bytes still buffered reached the file and the
// close succeeded: a write that fails at the flush of the close (a full disk) is reported
// here and nowhere else. The stream is gone either way.
int host_fclose(FILE* stream);
// Test hook: after `n` more successful writes (host_fwrite calls and the writes of
// host_write_file_atomic), every further one fails and writes nothing until
// host_fault_clear().
void host_fault_fail_writes_after(uint32_t n);
void host_fault_clear();

// A file that arrives in pieces, written whole or not at all: the bytes go to a temporary
// file beside the target (owner-only when asked, else 0644); host_new_file_commit flushes
// it to the disk and renames it over the target, so a broken transfer leaves the earlier
// file as it was. The target's folder must exist. Null when the path is refused or the
// temporary file cannot be made.
struct HostNewFile;
HostNewFile* host_new_file(const char* controller_path, bool owner_only);
// Appends n bytes (through the write-fault hook); 0 done.
int host_new_file_write(HostNewFile* file, const void* data, size_t n);
// 0 when the file is in place; the temporary file is gone and the handle freed either way.
int host_new_file_commit(HostNewFile* file);
void host_new_file_abort(HostNewFile* file);

// Writes a whole file safely: temporary file in the same folder, every write checked,
// flushed to the disk (unless `sync` is false, for files that may be lost, such as the
// status file), then renamed over the target. 0 on success; the old file stays on failure.
int host_write_file_atomic(const char* host_path, const void* data, size_t n, bool sync = true);
// Asks the disk to keep the folder entry of a host path (after a rename into place, so that
// the swap itself survives a power cut). 0 done.
int host_fsync_folder_of(const char* host_path);
// host_new_file and host_write_file_atomic write into a temporary file beside the target,
// "<target>.tmp<pid>.<n>". When the file name `name` (no folder) is one of that form, the
// length of its target's name; otherwise 0.
size_t host_temporary_target(const char* name);
// Removes the temporary files of those two writers that an earlier process left (a power cut
// in a write) beside the files that `targets` names: a controller path whose last component
// may hold '*' and '?'. Only regular files of exactly that form go, never one this process is
// writing, and never in a folder reached through a link. Call only while no other process
// writes below ROOT (once the running copy owns it). Returns the number removed.
int host_remove_stale_temporaries(const char* targets);
