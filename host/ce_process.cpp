// Process start with posix_spawn; a thread of its own reaps each child.
#include "host/ce_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/ce_files.h"
#include "host/host_thread.h"

extern char** environ;

BOOL CreateProcess(const char* application, const char* command_line,
                   PROCESS_INFORMATION* information) {
  if (information) information->dwProcessId = 0;
  char path[HOST_PATH_MAX];
  if (host_map_path(application, path, sizeof path) != 0) return FALSE;
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || access(path, X_OK) != 0) return FALSE;

  std::vector<std::string> words{path};
  if (command_line) {
    std::istringstream in(command_line);
    for (std::string w; in >> w;) words.push_back(w);
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The driver's listeners must not live on in the program after the driver ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The driver ignores SIGPIPE and may block signals on its threads: the program starts
  // with the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0 || pid <= 0) return FALSE;
  host_start_thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  if (information) information->dwProcessId = DWORD(pid);
  return TRUE;
}
