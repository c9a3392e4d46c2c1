// User block libraries: loading, checking and freeing them, their project hooks, and the walk
// over their blocks that the block registry and the workstation's name listing make.
#include "platform/usrlib.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/ce_library.h"

namespace {

constexpr const char* kFolder = "\\System_Disk\\Trelvane\\";

// Two entries and the end entry, whose module stays null.
UserLibEntry g_table[USRLIB_ENTRIES + 1];

// The walk: the current entry (-1 = none). The registry and the name listing both run on the
// worker thread; the lock keeps a walk step whole if a test walks from another.
std::mutex g_walk_lock;
int g_current = -1;

void empty_entry(UserLibEntry* e) {
  e->module = nullptr;
  e->file = nullptr;
  e->get_block_name = nullptr;
  e->project_begin = e->project_end = nullptr;
  e->info[0] = e->version[0] = '\0';
  e->block_count = 0;
}

// Present but not usable: said on standard error for the maintainer; the status window shows
// nothing, as for an absent library.
void refuse(UserLibEntry* e, const char* file, const char* why) {
  fprintf(stderr, "trelvane: user block library %s is not used: %s\n", file, why);
  if (e->module) FreeLibrary(e->module);
  empty_entry(e);
}

template <typename F>
F export_of(void* module, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(module, name));
}

// A wide text of the library as 8-bit characters: read up to its NUL but never past
// USRLIB_TEXT - 1 characters; what is not printable ASCII shows as '?'.
void narrow_text(const char16_t* text, char out[USRLIB_TEXT]) {
  int n = 0;
  for (; text && n < USRLIB_TEXT - 1 && text[n] != u'\0'; ++n)
    out[n] = text[n] >= 0x20 && text[n] < 0x7F ? char(text[n]) : '?';
  out[n] = '\0';
}

bool ident_char(char16_t c, bool first) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' ||
         (!first && c >= u'0' && c <= u'9');
}

// A block name is the name of its handler's export and of a class of at most 15 characters:
// a C identifier of 1..15 characters. False (with the reason) otherwise.
bool take_name(const char16_t* name, char out[16], const char** why) {
  if (!name) {
    *why = "has no name";
    return false;
  }
  int n = 0;
  for (; n < 16 && name[n] != u'\0'; ++n) {
    if (!ident_char(name[n], n == 0)) {
      *why = "has a name that is no C identifier";
      return false;
    }
    out[n] = char(name[n]);
  }
  if (n == 0 || n > 15) {
    *why = n == 0 ? "has an empty name" : "has a name longer than 15 characters";
    return false;
  }
  out[n] = '\0';
  return true;
}

// Reads the library's block table once: names 1.. until the first null, copied as they come
// (a library may hand out one buffer for every name), at most USRLIB_MAX_BLOCKS of them;
// then each must be unique within the library and served by an export of that name. False
// (with a reason) when the table is malformed; the entry's blocks are then not used.
bool read_blocks(UserLibEntry* e, char* why, size_t why_size) {
  e->block_count = 0;
  int count = 0;
  for (int index = 1;; ++index) {
    const char16_t* wide = e->get_block_name(index);
    if (!wide) break;
    if (index > USRLIB_MAX_BLOCKS) {
      snprintf(why, why_size, "its block table names more than %d blocks", USRLIB_MAX_BLOCKS);
      return false;
    }
    const char* fault = nullptr;
    if (!take_name(wide, e->blocks[index - 1].name, &fault)) {
      snprintf(why, why_size, "block %d of its table %s", index, fault);
      return false;
    }
    count = index;
  }
  for (int i = 0; i < count; ++i) {
    UserLibBlock& b = e->blocks[i];
    for (int k = 0; k < i; ++k)
      if (std::strcmp(e->blocks[k].name, b.name) == 0) {
        snprintf(why, why_size, "block %d of its table repeats the name %s", i + 1, b.name);
        return false;
      }
    b.handler = export_of<Q7FbHandler>(e->module, b.name);
    if (!b.handler) {
      snprintf(why, why_size, "block %d of its table, %s, has no export of that name", i + 1,
               b.name);
      return false;
    }
  }
  e->block_count = count;
  return true;
}

void* load_library(int entry, const char* file, bool user_c) {
  if (entry < 0 || entry >= USRLIB_ENTRIES) return nullptr;
  UserLibEntry* e = &g_table[entry];
  if (e->module) FreeLibrary(e->module);
  empty_entry(e);

  char path[64];
  snprintf(path, sizeof path, "%s%s", kFolder, file);
  e->module = LoadLibrary(path);
  if (!e->module) {
    const HostLibraryFailure& f = host_library_failure();
    if (f.error != HOST_LIB_MISSING) refuse(e, file, f.text);
    return nullptr;
  }
  auto is_valid = export_of<UsrLibIsValidFn>(e->module, "Q7Blocks_IsValid");
  if (!is_valid) {
    refuse(e, file, "it has no Q7Blocks_IsValid export");
    return nullptr;
  }
  if (is_valid() == 0) {
    refuse(e, file, "its Q7Blocks_IsValid answers 0");
    return nullptr;
  }
  e->get_block_name = export_of<UsrLibBlockNameFn>(e->module, "Q7Blocks_GetBlockName");
  if (!e->get_block_name) {
    refuse(e, file, "it has no Q7Blocks_GetBlockName export");
    return nullptr;
  }
  char why[160];
  if (!read_blocks(e, why, sizeof why)) {
    refuse(e, file, why);
    return nullptr;
  }
  if (auto info = export_of<UsrLibTextFn>(e->module, "GetLibInfo")) {
    const char16_t* text = nullptr;
    info(&text);
    narrow_text(text, e->info);
  }
  if (user_c)
    if (auto version = export_of<UsrLibTextFn>(e->module, "GetLibVer")) {
      const char16_t* text = nullptr;
      version(&text);
      narrow_text(text, e->version);
    }
  e->project_begin = export_of<UsrLibHookFn>(e->module, "Project_Begin");
  e->project_end = export_of<UsrLibHookFn>(e->module, "Project_End");
  e->file = file;
  return e->module;
}

// The current entry's block `index`, null when there is none.
const UserLibBlock* current_block(int index) {
  if (g_current < 0 || g_current >= USRLIB_ENTRIES) return nullptr;
  const UserLibEntry& e = g_table[g_current];
  return index >= 1 && index <= e.block_count ? &e.blocks[index - 1] : nullptr;
}

// Moves on from a current entry without a block at `*index` to the next entry that has a
// first block. True when the current entry then has a block at `*index`.
bool settle(int* index) {
  while (!current_block(*index)) {
    int next = g_current + 1;
    if (g_current < 0 || next >= USRLIB_ENTRIES || !g_table[next].get_block_name) return false;
    g_current = next;
    *index = 1;
  }
  return true;
}

constexpr Q7FbSource kSource = {usrlib_begin_blocks, usrlib_first_block, usrlib_next_block,
                                usrlib_block_name,   usrlib_block_handler, usrlib_end_blocks};

}  // namespace

void* usrlib_load_user_c(int entry) { return load_library(entry, USRLIB_USER_C, true); }

void* usrlib_load_brevantix(int entry) { return load_library(entry, USRLIB_BREVANTIX, false); }

void usrlib_install() { Q7Fb_SetSource(Q7FB_SRC_USER, &kSource); }

int usrlib_load_all() {
  int loaded = usrlib_load_user_c(0) ? 1 : 0;
  if (usrlib_load_brevantix(loaded)) ++loaded;
  return loaded;
}

void usrlib_free_all() {
  {
    std::lock_guard<std::mutex> guard(g_walk_lock);
    g_current = -1;
  }
  for (int i = 0; i < USRLIB_ENTRIES && g_table[i].module; ++i) {
    FreeLibrary(g_table[i].module);
    empty_entry(&g_table[i]);
  }
}

void usrlib_project_begin() {
  for (int i = 0; i < USRLIB_ENTRIES && g_table[i].module; ++i)
    if (g_table[i].project_begin) g_table[i].project_begin();
}

void usrlib_project_end() {
  for (int i = 0; i < USRLIB_ENTRIES && g_table[i].module; ++i)
    if (g_table[i].project_end) g_table[i].project_end();
}

int usrlib_begin_blocks() {
  std::lock_guard<std::mutex> guard(g_walk_lock);
  if (!g_table[0].get_block_name) return 0;
  g_current = 0;
  return 1;
}

int usrlib_end_blocks(int value) { return value; }

// A library without blocks does not hide the blocks of the one behind it.
int usrlib_first_block(int* index) {
  if (!index) return 0;
  std::lock_guard<std::mutex> guard(g_walk_lock);
  *index = 1;
  return settle(index) ? 1 : 0;
}

int usrlib_next_block(int* index) {
  if (!index) return 0;
  std::lock_guard<std::mutex> guard(g_walk_lock);
  ++*index;
  return settle(index) ? 1 : 0;
}

const char* usrlib_block_name(int index) {
  std::lock_guard<std::mutex> guard(g_walk_lock);
  const UserLibBlock* b = current_block(index);
  return b ? b->name : nullptr;
}

Q7FbHandler usrlib_block_handler(int index) {
  std::lock_guard<std::mutex> guard(g_walk_lock);
  const UserLibBlock* b = current_block(index);
  return b ? b->handler : nullptr;
}

const UserLibEntry* usrlib_entry(int i) {
  return i >= 0 && i <= USRLIB_ENTRIES ? &g_table[i] : nullptr;
}
