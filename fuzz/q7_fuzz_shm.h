// A fuzz target's own RAM file system: the process moves into a mount namespace of its own
// with a fresh tmpfs on /dev/shm, so that the battery memory's images it makes, damages and
// sweeps are its own alone and vanish with it, whatever it leaves behind when it crashes.
// Other processes' images are never seen. As root a mount namespace is enough; otherwise a
// user namespace is made first (the process must not have started a thread yet).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace q7fuzz {

inline bool WriteProc(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text, std::strlen(text)) == ssize_t(std::strlen(text));
  ::close(fd);
  return ok;
}

// True when /dev/shm is now a tmpfs of this process's own.
inline bool PrivateShm() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const unsigned uid = ::getuid(), gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    char map[64];
    WriteProc("/proc/self/setgroups", "deny");
    std::snprintf(map, sizeof map, "0 %u 1\n", uid);
    if (!WriteProc("/proc/self/uid_map", map)) return false;
    std::snprintf(map, sizeof map, "0 %u 1\n", gid);
    if (!WriteProc("/proc/self/gid_map", map)) return false;
  }
  // Nothing mounted here reaches the namespace the process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("q7fuzz", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=512m,mode=1777") == 0;
}

}  // namespace q7fuzz
