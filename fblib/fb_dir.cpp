// Directory functions: F_DIR (PATH STRING, OK BOOL) creates a folder, F_CP_DIR (SOURCE
// STRING, TARGET STRING, OK BOOL) copies a folder tree, F_DEL_DIR (PATH STRING, OK BOOL)
// deletes one. Names stay below ROOT and away from the driver's own files: the root, a
// folder that holds one of them and a path through a symbolic link are refused, a TARGET at
// or below SOURCE is refused, and a walk follows no link. A large tree is walked within one
// cycle, so the watchdog is refreshed after every file.
#include <strings.h>

#include <cstring>
#include <string>

#include "core/os/q7_driver_files.h"
#include "fblib/fb_args.h"
#include "fblib/fb_dir.h"
#include "host/ce_files.h"
#include "platform/pac_prim.h"

namespace {

// An application's folder name that a walk may take: every file below it is the
// application's to copy or delete.
bool usable(const std::string& name, Q7OsReach reach) {
  return Q7Os_AppMayUseWithoutLink(name.c_str(), reach) != 0;
}

bool is_folder(const std::string& name) {
  const DWORD a = GetFileAttributes(name.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
         !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Calls `each(entry)` for every entry of the folder (none when it cannot be listed).
template <class Each>
void for_each_entry(const std::string& folder, Each each) {
  WIN32_FIND_DATA data;
  // Links that leave ROOT too: a walk must meet every link of its tree.
  HANDLE find = host_find_first_with_links((folder + "\\*.*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    each(data);
  } while (FindNextFile(find, &data));
  FindClose(find);
}

// TARGET is SOURCE or lies below it (as mapped below ROOT, case ignored).
bool inside(const std::string& target, const std::string& source) {
  char t[HOST_PATH_MAX], s[HOST_PATH_MAX];
  if (host_map_path(target.c_str(), t, sizeof t) != 0 ||
      host_map_path(source.c_str(), s, sizeof s) != 0)
    return true;
  const size_t n = std::strlen(s);
  return strncasecmp(t, s, n) == 0 && (t[n] == 0 || t[n] == '/');
}

// One level of the copy; false when anything was not copied.
bool copy_tree(const std::string& source, const std::string& target) {
  if (!usable(source, Q7OS_REACH_TREE) || !is_folder(source) ||
      !usable(target, Q7OS_REACH_TREE))
    return false;
  if (GetFileAttributes(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (!is_folder(target)) return false;
  } else if (!CreateDirectory(target.c_str(), nullptr)) {
    return false;
  }
  bool all = true;
  for_each_entry(source, [&](const WIN32_FIND_DATA& e) {
    const std::string from = source + "\\" + e.cFileName, to = target + "\\" + e.cFileName;
    if (e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      all = false;  // a link is not followed
    } else if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      all = copy_tree(from, to) && all;
    } else {
      all = Q7Os_AppMayUse(from.c_str(), Q7OS_REACH_FILE) &&
            Q7Os_AppMayUse(to.c_str(), Q7OS_REACH_FILE) && CopyFile(from.c_str(), to.c_str(), FALSE) &&
            all;
      drv_refresh_watchdog();
    }
  });
  return all;
}

// Empties the folder; then removes it. False when it is not gone.
bool delete_tree(const std::string& folder) {
  for_each_entry(folder, [&](const WIN32_FIND_DATA& e) {
    const std::string name = folder + "\\" + e.cFileName;
    const DWORD a = e.dwFileAttributes;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
      host_delete_link(name.c_str());  // the link itself, never what it points to
    } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
      delete_tree(name);
    } else {
      DeleteFile(name.c_str());
      drv_refresh_watchdog();
    }
  });
  return RemoveDirectory(folder.c_str()) != 0;
}

std::string text_of(Q7Database* db, const uint16_t* args, int i) {
  return Q7Str_GetChars(db, fb::word(args, i));
}

}  // namespace

namespace fbh {

FB_HANDLER(f_dir) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  const std::string path = text_of(db, args, 0);
  const bool ok = usable(path, Q7OS_REACH_FILE) && CreateDirectory(path.c_str(), nullptr);
  fb::set_bool(db, fb::word(args, 1), ok);
  return 0;
}

FB_HANDLER(f_cp_dir) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  const std::string source = text_of(db, args, 0), target = text_of(db, args, 1);
  const bool ok = !source.empty() && !target.empty() && !inside(target, source) &&
                  copy_tree(source, target);
  fb::set_bool(db, fb::word(args, 2), ok);
  return 0;
}

FB_HANDLER(f_del_dir) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  const std::string path = text_of(db, args, 0);
  const bool ok = usable(path, Q7OS_REACH_TREE) && is_folder(path) && delete_tree(path);
  fb::set_bool(db, fb::word(args, 1), ok);
  return 0;
}

}  // namespace fbh
