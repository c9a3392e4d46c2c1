// The controller's file system below ROOT.
#include "host/ce_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Never destroyed: workers that live as long as the process (file sending) map paths
// until the very end, after static destructors have run.
std::mutex& g_root_lock = *new std::mutex;
// Empty until host_set_root succeeds; map_path refuses every name while it is.
std::string& g_root = *new std::string;       // as given, without trailing '/'
std::string& g_root_real = *new std::string;  // its real path, for the link check

// Writes still allowed before the injected fault; -1: no fault armed.
std::atomic<int64_t> g_writes_left{-1};

// True when this write may go ahead (and counts it).
bool write_allowed() {
  // A failed exchange reloads left, so the loop tests the current count again and two threads
  // cannot both take the last permitted write. Armed with 2, two calls pass; the third and later
  // ones find 0 and fail, since 0 is not counted down further.
  int64_t left = g_writes_left.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (g_writes_left.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The entry of `folder` whose name equals `name` ignoring case; the exact spelling wins.
bool find_entry(const std::string& folder, const std::string& name, std::string* found) {
  struct stat st {};
  // lstat does not follow a link, so a dangling link still counts as an entry and map_path gets to
  // judge it.
  if (lstat((folder + "/" + name).c_str(), &st) == 0) {
    *found = name;
    return true;
  }
  // Without an exact match the folder is scanned, and the first name in directory order that
  // differs only in case is taken.
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool ok = false;
  while (dirent* e = readdir(dir)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      *found = e->d_name;
      ok = true;
      break;
    }
  }
  closedir(dir);
  return ok;
}

// The character after the common prefix must be a slash: with ROOT "/srv/box", "/srv/box/a" is
// inside but "/srv/box2/a" is not.
bool inside_root(const std::string& real, const std::string& root_real) {
  return real == root_real ||
         (real.size() > root_real.size() && real.compare(0, root_real.size(), root_real) == 0 &&
          real[root_real.size()] == '/');
}

// The real path of `path`, when it lies inside ROOT.
bool real_inside(const std::string& path, const std::string& root_real) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return false;
  bool ok = inside_root(real, root_real);
  free(real);
  return ok;
}

// Turns a controller path into a host path below ROOT, one component at a time, replacing each
// with its spelling on disk. After the first component that does not exist, the rest is kept as
// typed, so files about to be created can be mapped too: with System_Disk present and New missing,
// "\system_disk\New\a.txt" becomes ROOT/System_Disk/New/a.txt. An empty name maps to ROOT itself.
// out is written only on success.
bool map_path(const char* controller_path, std::string* out) {
  std::string root, root_real;
  {
    // Both strings are copied under one lock so that they belong to the same ROOT, and the disk
    // lookups below run without holding it.
    std::lock_guard<std::mutex> guard(g_root_lock);
    root = g_root;
    root_real = g_root_real;
  }
  if (root.empty() || !controller_path) return false;
  const char* p = controller_path;
  if (*p == '/') return false;                                      // a host path
  if (p[0] && p[1] == ':') return false;                            // a drive letter
  if (is_separator(p[0]) && is_separator(p[1])) return false;       // a network name
  std::string path = root;
  bool exists = true;  // every component so far exists on disk
  while (*p) {
    while (is_separator(*p)) ++p;
    const char* start = p;
    while (*p && !is_separator(*p)) ++p;
    std::string component(start, size_t(p - start));
    // Repeated or trailing separators yield empty components, which are dropped together with ".".
    if (component.empty() || component == ".") continue;
    // Refused rather than resolved, so even a ".." that would stay below ROOT makes the name
    // invalid.
    if (component == "..") return false;
    if (exists) {
      std::string actual;
      if (find_entry(path, component, &actual)) {
        component = actual;
        struct stat st {};
        std::string next = path + "/" + component;
        // A link is followed only while it stays inside ROOT (a dangling link is refused,
        // since creating its target could write anywhere).
        if (lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !real_inside(next, root_real))
          return false;
      } else {
        // From here on nothing is looked up, because nothing can exist below a missing component.
        exists = false;
      }
    }
    path += "/";
    path += component;
  }
  // The limit counts the terminating zero, so the longest accepted path has HOST_PATH_MAX - 1
  // characters.
  if (path.size() >= HOST_PATH_MAX) return false;
  *out = path;
  return true;
}

bool mapped(const char* name, std::string* out) { return map_path(name, out); }

// Matches a whole name against * and ? ignoring case, without recursion: only the latest star is
// remembered, and on a mismatch it swallows one more character. For "a*c" and "abcc" the star
// first takes nothing, then "b", then "bc", after which the last c matches and both strings end
// together.
bool glob_match(const char* pattern, const char* name) {
  if (strcmp(pattern, "*.*") == 0) return true;  // every name, as on the platform
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '?' || (*pattern && *pattern != '*' &&
                            tolower((unsigned char)*pattern) == tolower((unsigned char)*name))) {
      ++pattern;
      ++name;
    } else if (*pattern == '*') {
      // The star starts out matching nothing; resume marks where its match would end.
      star = pattern++;
      resume = name;
    } else if (star) {
      // Go back to just after the star and let it cover one character more.
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // The name is used up, so the match holds only if nothing but stars was left in the pattern.
  return *pattern == 0;
}

// A running search: all results are collected when it is opened, and next is the index of the
// entry FindNextFile hands out next. The handle given to callers is a pointer to this object,
// which FindClose frees.
struct FindState {
  uint32_t mark;
  std::vector<WIN32_FIND_DATA> entries;
  size_t next;
};
constexpr uint32_t kFindMark = 0x46494E44;

// stat follows a link, so type, size and the read-only flag describe its target, while the
// separate lstat adds the reparse flag for the link itself. Fails for a dangling link. Read-only
// is judged by the owner's write bit alone, the bit SetFileAttributes changes.
bool fill_find_data(const std::string& host_path, const char* name, WIN32_FIND_DATA* data) {
  struct stat st {}, link {};
  if (stat(host_path.c_str(), &st) != 0) return false;
  memset(data, 0, sizeof *data);
  DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  if (lstat(host_path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  data->dwFileAttributes = attributes;
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
  // The 64-bit size is split in two halves: 5368709120 bytes give high 1 and low 1073741824.
  data->nFileSizeLow = DWORD(size);
  data->nFileSizeHigh = DWORD(size >> 32);
  // One byte less than the field is copied, so the zero left by memset always ends the name; a
  // longer name is cut.
  strncpy(data->cFileName, name, sizeof data->cFileName - 1);
  return true;
}

}  // namespace

// Everything is checked before the lock is taken, so a failed call leaves the former ROOT in
// force. Trailing slashes go because map_path adds its own, but a lone "/" is kept.
int host_set_root(const char* host_folder) {
  if (!host_folder || !*host_folder) return -1;
  std::string root = host_folder;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  struct stat st {};
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  char* real = realpath(root.c_str(), nullptr);
  if (!real) return -1;
  std::lock_guard<std::mutex> guard(g_root_lock);
  g_root = root;
  g_root_real = real;
  free(real);
  return 0;
}

const char* host_root() {
  std::lock_guard<std::mutex> guard(g_root_lock);
  // Each thread has its own copy, so the returned pointer is not disturbed by a host_set_root
  // elsewhere; it holds until the same thread calls again or ends.
  static thread_local std::string copy;
  copy = g_root;
  return copy.c_str();
}

int host_find_root() {
  char exe[HOST_PATH_MAX];
  // readlink adds no terminating zero, hence the byte kept free for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    fprintf(stderr, "trelvane: cannot find the executable's own path; no ROOT folder\n");
    return -1;
  }
  exe[n] = 0;
  std::string path = exe;
  // ROOT/System_Disk/Trelvane/trelvane_rx_5000: three components up.
  for (int k = 0; k < 3; ++k) {
    // Each round cuts one component: /srv/box/System_Disk/Trelvane/trelvane_rx_5000 ends as
    // /srv/box.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      path.clear();
      break;
    }
    path.resize(slash);
  }
  // An executable only three levels deep, such as /a/b/c, leaves an empty string, which stands for
  // the file system's root.
  if (path.empty()) path = "/";
  if (host_set_root(path.c_str()) != 0) {
    fprintf(stderr, "trelvane: the ROOT folder %s is missing\n", path.c_str());
    return -1;
  }
  return 0;
}

int host_map_path(const char* controller_path, char* out, size_t out_size) {
  if (!out || out_size == 0) return -1;
  // Emptied first, so after a failed mapping the caller holds an empty string and not old
  // contents.
  out[0] = 0;
  std::string path;
  if (!map_path(controller_path, &path) || path.size() >= out_size) return -1;
  memcpy(out, path.c_str(), path.size() + 1);
  return 0;
}

FILE* host_fopen(const char* controller_path, const char* mode) {
  std::string path;
  if (!mode || !mapped(controller_path, &path)) return nullptr;
  // A folder is not a file (Linux would open it for reading).
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  return fopen(path.c_str(), mode);
}

size_t host_fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  if (!stream || size == 0 || count == 0) return 0;
  // One call uses up one permitted write whatever its size; calls with nothing to write return
  // earlier and are not counted.
  if (!write_allowed()) {
    errno = ENOSPC;
    return 0;
  }
  return fwrite(data, size, count, stream);
}

int host_fsync(FILE* stream) {
  // fsync only sees what the kernel already has, so the stream's own buffer is flushed first.
  // ferror also reports a write that failed earlier on this stream.
  if (!stream || fflush(stream) != 0 || ferror(stream)) return -1;
  return fsync(fileno(stream)) == 0 ? 0 : -1;
}

int host_fclose(FILE* stream) {
  if (!stream) return -1;
  // fclose writes out what is still buffered, so a failed write may first show up here.
  return fclose(stream) == 0 ? 0 : -1;
}

// Arms the fault for all writers that ask write_allowed, on every thread: 0 makes the very next
// write fail, and it stays armed until host_fault_clear.
void host_fault_fail_writes_after(uint32_t n) { g_writes_left = int64_t(n); }

void host_fault_clear() { g_writes_left = -1; }

namespace {

// The atomic writer's temporary files, named here alone: "<target>.tmp<pid>.<n>" beside the
// target, <n> counting this process's writes, so that two writers of one file never share
// one. The writers below make their names with it; the start-up sweep knows them by it.
constexpr const char kTempMark[] = ".tmp";

// The names (without their folder) of the temporary files this process is writing now: a
// sweep leaves them, whatever their pid says.
std::mutex& g_live_lock = *new std::mutex;
// Filled by begin_temporary and emptied by end_temporary; every path out of a writer must call the
// latter, or the name stays protected from sweeps for the life of the process.
std::set<std::string>& g_live = *new std::set<std::string>;

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new temporary file's host path for the target, entered as one being written.
std::string begin_temporary(const std::string& target) {
  static std::atomic<uint32_t> serial{0};
  // For target "/r/cfg.ini", process 812 and serial 0 this gives "/r/cfg.ini.tmp812.0". Staying in
  // the target's folder keeps both on one file system, which the later rename needs.
  std::string temp = target + kTempMark + std::to_string(getpid()) + "." +
                     std::to_string(serial.fetch_add(1));
  std::lock_guard<std::mutex> guard(g_live_lock);
  // Entered before the caller creates the file, so a sweep on another thread cannot meet it
  // unregistered.
  g_live.insert(base_name(temp));
  return temp;
}

// The temporary file is renamed into place or removed: no longer one being written.
void end_temporary(const std::string& temp) {
  std::lock_guard<std::mutex> guard(g_live_lock);
  g_live.erase(base_name(temp));
}

bool being_written(const std::string& name) {
  std::lock_guard<std::mutex> guard(g_live_lock);
  return g_live.count(name) != 0;
}

}  // namespace

// Returns the length of the target's name inside a temporary's name, or 0 if the name does not
// have that form. "a.tmp.tmp812.3" gives 5, the length of "a.tmp"; "a.tmp" alone gives 0 because
// no digits follow the mark.
size_t host_temporary_target(const char* name) {
  if (!name) return 0;
  // The last mark: a target's own name may hold ".tmp" too.
  const char* mark = nullptr;
  for (const char* p = std::strstr(name, kTempMark); p; p = std::strstr(p + 1, kTempMark)) mark = p;
  if (!mark) return 0;
  const char* p = mark + sizeof kTempMark - 1;
  // Moves p past a run of digits and answers whether there was at least one.
  auto digits = [&p] {
    const char* start = p;
    while (isdigit((unsigned char)*p)) ++p;
    return p != start;
  };
  if (!digits() || *p++ != '.' || !digits() || *p != 0) return 0;
  return size_t(mark - name);
}

// Writes all data to a temporary and renames it over the target, so a reader finds either the old
// contents or the complete new ones. Takes a host path and does no ROOT mapping. With n of 0 the
// target becomes an empty file.
int host_write_file_atomic(const char* host_path, const void* data, size_t n, bool sync) {
  if (!host_path) return -1;
  const std::string temp = begin_temporary(host_path);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    end_temporary(temp);
    return -1;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < n) {
    // Asked before each write call, so a short write that needs a second call uses up two
    // permitted writes.
    if (!write_allowed()) {
      ok = false;
      errno = ENOSPC;
      break;
    }
    ssize_t w = write(fd, p + done, n - done);
    // A signal interrupted the call before any byte was written; the same piece is tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    done += size_t(w);
  }
  // The data must reach the disk before the rename does, or a power loss could leave the new name
  // on incomplete contents.
  if (ok && sync && fsync(fd) != 0) ok = false;
  // close can report a delayed write error, so it is checked before the old target is replaced.
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), host_path) != 0) ok = false;
  if (!ok) unlink(temp.c_str());
  end_temporary(temp);
  // The rename itself lives in the folder, which needs its own sync. The new file is already in
  // place, so the result here does not change the answer.
  if (ok && sync) host_fsync_folder_of(host_path);
  return ok ? 0 : -1;
}

int host_fsync_folder_of(const char* host_path) {
  if (!host_path) return -1;
  std::string folder = host_path;
  size_t slash = folder.find_last_of('/');
  // "a.txt" gives ".", "/a" gives "/" and "/x/a" gives "/x".
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  close(fd);
  return rc == 0 ? 0 : -1;
}

// Deletes leftover temporaries whose target fits the last component of targets and returns how
// many went. For "\System_Disk\*.ini" the file "cfg.ini.tmp812.0" is compared as "cfg.ini", so the
// pattern describes the targets and not the temporaries.
int host_remove_stale_temporaries(const char* targets) {
  if (!targets) return 0;
  const std::string text = targets;
  const size_t cut = text.find_last_of("\\/");
  const std::string folder = cut == std::string::npos ? "\\" : text.substr(0, cut + 1);
  const std::string pattern = cut == std::string::npos ? text : text.substr(cut + 1);
  std::string path;
  // A folder reached through a link is some other folder's: it is not looked into.
  if (pattern.empty() || !mapped(folder.c_str(), &path) || host_path_has_link(folder.c_str()))
    return 0;
  DIR* dir = opendir(path.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (dirent* e = readdir(dir)) {
    const size_t n = host_temporary_target(e->d_name);
    if (n == 0 || !glob_match(pattern.c_str(), std::string(e->d_name, n).c_str())) continue;
    if (being_written(e->d_name)) continue;
    const std::string one = path + "/" + e->d_name;
    // Only regular files are removed; a folder or link that happens to bear such a name stays.
    struct stat st {};
    if (lstat(one.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(one.c_str()) == 0)
      ++removed;
  }
  closedir(dir);
  return removed;
}

// The source is read into memory completely before the destination is touched, so a read error
// leaves the destination as it was. The atomic writer then replaces it in one step.
BOOL CopyFile(const char* source, const char* destination, BOOL fail_if_exists) {
  std::string from, to;
  if (!mapped(source, &from) || !mapped(destination, &to)) return FALSE;
  struct stat st {};
  if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FALSE;
  if (fail_if_exists && access(to.c_str(), F_OK) == 0) return FALSE;
  FILE* in = fopen(from.c_str(), "rb");
  if (!in) return FALSE;
  std::vector<uint8_t> bytes;
  uint8_t chunk[8192];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  bool read_ok = !ferror(in);
  fclose(in);
  if (!read_ok) return FALSE;
  return host_write_file_atomic(to.c_str(), bytes.data(), bytes.size()) == 0 ? TRUE : FALSE;
}

BOOL DeleteFile(const char* name) {
  std::string path;
  if (!mapped(name, &path)) return FALSE;
  struct stat st {};
  // lstat looks at the entry itself, so for a link that stays inside ROOT the link is removed and
  // its target remains.
  if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return FALSE;
  return unlink(path.c_str()) == 0 ? TRUE : FALSE;
}

BOOL MoveFile(const char* old_name, const char* new_name) {
  std::string from, to;
  if (!mapped(old_name, &from) || !mapped(new_name, &to)) return FALSE;
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) return FALSE;
  // The platform refuses an existing destination, unless it is the same file spelled
  // differently (a change of case).
  struct stat dst {};
  if (lstat(to.c_str(), &dst) == 0 && !(dst.st_ino == st.st_ino && dst.st_dev == st.st_dev))
    return FALSE;
  return rename(from.c_str(), to.c_str()) == 0 ? TRUE : FALSE;
}

BOOL CreateDirectory(const char* name, void*) {
  std::string path;
  if (!mapped(name, &path)) return FALSE;
  // Creates one level only; the parent must exist. A name differing only in case from an existing
  // entry maps to that entry, so mkdir fails.
  return mkdir(path.c_str(), 0755) == 0 ? TRUE : FALSE;
}

BOOL RemoveDirectory(const char* name) {
  std::string path;
  if (!mapped(name, &path)) return FALSE;
  // rmdir refuses a folder that still has entries.
  return rmdir(path.c_str()) == 0 ? TRUE : FALSE;
}

BOOL SetFileAttributes(const char* name, DWORD attributes) {
  std::string path;
  if (!mapped(name, &path)) return FALSE;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return FALSE;
  mode_t mode = st.st_mode & 07777;
  // Only the read-only attribute has an effect. Setting it clears the write bit for everyone, 0644
  // to 0444; clearing it gives write permission back to the owner alone, 0444 to 0644.
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
  return chmod(path.c_str(), mode) == 0 ? TRUE : FALSE;
}

DWORD GetFileAttributes(const char* name) {
  std::string path;
  WIN32_FIND_DATA data;
  // Only the attributes are wanted, so the entry's name is left empty.
  if (!mapped(name, &path) || !fill_find_data(path, "", &data)) return INVALID_FILE_ATTRIBUTES;
  return data.dwFileAttributes;
}

// Answers for regular files only, following links; size may be null when just the existence
// matters.
bool host_file_size(const char* name, uint64_t* size) {
  std::string path;
  struct stat st {};
  if (!mapped(name, &path) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = uint64_t(st.st_size);
  return true;
}

// Takes a host path, not a controller path. The inode is part of the stamp because a file replaced
// by rename has another one than its predecessor, even when size and time are equal.
bool host_file_stamp(const char* host_path, HostFileStamp* stamp) {
  struct stat st {};
  if (!host_path || stat(host_path, &st) != 0) return false;
  *stamp = HostFileStamp{int64_t(st.st_size), uint64_t(st.st_ino), int64_t(st.st_mtim.tv_sec),
                         int64_t(st.st_mtim.tv_nsec)};
  return true;
}

bool host_path_has_link(const char* name) {
  std::string path, root;
  // A name that cannot be mapped counts as having a link, so callers that avoid links leave it
  // alone too.
  if (!mapped(name, &path)) return true;
  {
    std::lock_guard<std::mutex> guard(g_root_lock);
    root = g_root;
  }
  // Every prefix below ROOT, the whole path last.
  for (size_t at = root.size(); at != std::string::npos && at < path.size();) {
    // The search starts at ROOT's end, so links in ROOT's own path are not counted. With ROOT "/r"
    // and path "/r/a/b" the prefixes tested are "/r/a" and "/r/a/b".
    size_t next = path.find('/', at + 1);
    std::string prefix = path.substr(0, next);
    struct stat st {};
    if (lstat(prefix.c_str(), &st) != 0) return false;  // the rest does not exist yet
    if (S_ISLNK(st.st_mode)) return true;
    at = next;
  }
  return false;
}

// A file written in pieces that takes its target's place only on commit. It owns the descriptor
// and the temporary; the caller ends it with exactly one call of host_new_file_commit or
// host_new_file_abort, both of which free it.
struct HostNewFile {
  std::string target, temp;
  int fd;
  bool ok;
};

HostNewFile* host_new_file(const char* controller_path, bool owner_only) {
  std::string target;
  if (!mapped(controller_path, &target)) return nullptr;
  const std::string temp = begin_temporary(target);
  // O_EXCL and O_NOFOLLOW make the open fail if the name is already there, even as a link. The
  // mode is set at creation and survives the rename, so an owner-only file is at no time readable
  // by others.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                owner_only ? 0600 : 0644);
  if (fd < 0) {
    end_temporary(temp);
    return nullptr;
  }
  return new HostNewFile{target, temp, fd, true};
}

int host_new_file_write(HostNewFile* f, const void* data, size_t n) {
  if (!f || !f->ok) return -1;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < n;) {
    if (!write_allowed()) {
      errno = ENOSPC;
      // The failure sticks: later writes are refused and commit discards the file instead of
      // publishing one with a gap.
      f->ok = false;
      return -1;
    }
    ssize_t w = write(f->fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      f->ok = false;
      return -1;
    }
    done += size_t(w);
  }
  return 0;
}

// Syncs, closes and renames in that order, each step only counting if the earlier ones succeeded.
// On failure the temporary is removed and the old target stays. The handle is freed either way, so
// it must not be used again even after -1.
int host_new_file_commit(HostNewFile* f) {
  if (!f) return -1;
  bool ok = f->ok && fsync(f->fd) == 0;
  if (close(f->fd) != 0) ok = false;
  if (ok && rename(f->temp.c_str(), f->target.c_str()) != 0) ok = false;
  if (ok)
    host_fsync_folder_of(f->target.c_str());
  else
    unlink(f->temp.c_str());
  end_temporary(f->temp);
  delete f;
  return ok ? 0 : -1;
}

void host_new_file_abort(HostNewFile* f) {
  if (!f) return;
  close(f->fd);
  unlink(f->temp.c_str());
  end_temporary(f->temp);
  delete f;
}

namespace {

// A link's own entry, not followed.
void fill_bare_link(const char* name, WIN32_FIND_DATA* data) {
  memset(data, 0, sizeof *data);
  data->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
  strncpy(data->cFileName, name, sizeof data->cFileName - 1);
}

bool is_link(const std::string& host_path) {
  struct stat st {};
  return lstat(host_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Collects all matches at once, so files deleted or added between two FindNextFile calls do not
// disturb the walk. Without a match no state is kept and INVALID_HANDLE_VALUE is returned, so
// there is nothing to close.
HANDLE find_first(const char* pattern, WIN32_FIND_DATA* data, bool with_links) {
  if (!pattern || !data) return INVALID_HANDLE_VALUE;
  // Split off the last component: it is the pattern; the rest names the folder.
  std::string text = pattern;
  size_t cut = text.find_last_of("\\/");
  std::string folder = cut == std::string::npos ? "" : text.substr(0, cut);
  std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  if (last.empty() || last == "..") return INVALID_HANDLE_VALUE;
  std::string folder_path;
  // A pattern without a folder, or directly below the root as in "\*.ini", leaves folder empty and
  // is searched in ROOT.
  if (!mapped(folder.empty() ? "\\" : folder.c_str(), &folder_path)) return INVALID_HANDLE_VALUE;
  auto* state = new FindState{kFindMark, {}, 0};
  // Without wildcards at most one entry can result, reported with its spelling on disk; with_links
  // plays no part in this branch.
  if (last.find_first_of("*?") == std::string::npos) {
    std::string actual, one;
    WIN32_FIND_DATA entry;
    // Mapped whole, so that a link leaving ROOT is refused here as everywhere else.
    if (map_path((folder + "\\" + last).c_str(), &one) &&
        find_entry(folder_path, last, &actual) &&
        fill_find_data(folder_path + "/" + actual, actual.c_str(), &entry))
      state->entries.push_back(entry);
  } else if (DIR* dir = opendir(folder_path.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      if (!glob_match(last.c_str(), e->d_name)) continue;
      WIN32_FIND_DATA entry;
      std::string one;
      // Entries reached through links leaving ROOT are left out of a listing.
      if (!map_path((folder + "\\" + e->d_name).c_str(), &one) ||
          !fill_find_data(one, e->d_name, &entry)) {
        // Mapping fails for a link that leaves ROOT, and the target's data cannot be read for a
        // dangling one. Such links are listed only on request, with just a name and the reparse
        // flag.
        if (!with_links || !is_link(folder_path + "/" + e->d_name)) continue;
        fill_bare_link(e->d_name, &entry);
      }
      state->entries.push_back(entry);
    }
    closedir(dir);
  }
  if (state->entries.empty()) {
    delete state;
    return INVALID_HANDLE_VALUE;
  }
  *data = state->entries[0];
  // Entry 0 has been handed out with the handle, so FindNextFile goes on with entry 1.
  state->next = 1;
  return state;
}

}  // namespace

HANDLE FindFirstFile(const char* pattern, WIN32_FIND_DATA* data) {
  return find_first(pattern, data, false);
}

HANDLE host_find_first_with_links(const char* pattern, WIN32_FIND_DATA* data) {
  return find_first(pattern, data, true);
}

// Maps only the folder and looks up the last component itself, because mapping the whole name
// would refuse a link that is dangling or leaves ROOT. This way those can be removed too, and
// anything that is not a link is left alone.
BOOL host_delete_link(const char* name) {
  if (!name) return FALSE;
  const std::string text = name;
  const size_t cut = text.find_last_of("\\/");
  const std::string folder = cut == std::string::npos ? "\\" : text.substr(0, cut);
  const std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  std::string folder_path, actual;
  if (last.empty() || last == "." || last == ".." ||
      !mapped(folder.empty() ? "\\" : folder.c_str(), &folder_path) ||
      !find_entry(folder_path, last, &actual))
    return FALSE;
  const std::string path = folder_path + "/" + actual;
  return is_link(path) && unlink(path.c_str()) == 0 ? TRUE : FALSE;
}

BOOL FindNextFile(HANDLE find, WIN32_FIND_DATA* data) {
  auto* state = static_cast<FindState*>(find);
  // The null and INVALID_HANDLE_VALUE tests must come before mark is read, since neither value
  // points to a FindState.
  if (!state || find == INVALID_HANDLE_VALUE || state->mark != kFindMark || !data) return FALSE;
  // At the end data keeps the last entry and the handle stays open until FindClose.
  if (state->next >= state->entries.size()) return FALSE;
  *data = state->entries[state->next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  auto* state = static_cast<FindState*>(find);
  if (!state || find == INVALID_HANDLE_VALUE || state->mark != kFindMark) return FALSE;
  state->mark = 0;
  delete state;
  return TRUE;
}
