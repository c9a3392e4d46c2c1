// User block libraries ("USER_C.DLL", "Brevantix.DLL") in the installation folder, loaded once
// at driver start. Their blocks join the block registry behind the built-in and the maker's
// blocks; their project hooks run at the first cycle of every run and at every stop.
//
// A library is code the driver runs, so everything it hands back is checked before use: its
// block table (names, count, one export per name) is read once at load time and kept, and a
// library whose table is malformed is freed like one that declares itself invalid.
#pragma once

#include <cstdint>

#include "core/vm/q7_blocks.h"
#include "platform/usrlib_exports.h"

// The two libraries, in the installation folder "\System_Disk\Trelvane\".
inline constexpr const char* USRLIB_USER_C = "USER_C.DLL";
inline constexpr const char* USRLIB_BREVANTIX = "Brevantix.DLL";
constexpr int USRLIB_ENTRIES = 2;
// Blocks one library may name; a table that does not end by then is malformed.
constexpr int USRLIB_MAX_BLOCKS = 1024;
// Room of the information and version texts (narrowed to 8-bit characters, with the NUL).
constexpr int USRLIB_TEXT = 256;

struct UserLibBlock {
  char name[16];  // 1..15 characters of a C identifier
  Q7FbHandler handler;
};

// One loaded library. The table holds USRLIB_ENTRIES of them and an end entry whose module
// is always null; loaded libraries fill it from entry 0 without gaps.
struct UserLibEntry {
  void* module;                      // null = empty
  const char* file;                  // USRLIB_USER_C or USRLIB_BREVANTIX
  UsrLibBlockNameFn get_block_name;  // null = no blocks to walk
  UsrLibHookFn project_begin;        // either may be null
  UsrLibHookFn project_end;
  char info[USRLIB_TEXT];            // from GetLibInfo, "" without one
  char version[USRLIB_TEXT];         // from GetLibVer ("USER_C.DLL" only), "" without one
  int block_count;
  UserLibBlock blocks[USRLIB_MAX_BLOCKS];  // block i + 1 of the library at [i]
};

// Makes the loaded libraries the block registry's user source (Q7FB_SRC_USER); with none
// loaded it walks no block. Installed at the kernel's start, before the libraries load.
void usrlib_install();
// Loads "USER_C.DLL" into entry 0, then "Brevantix.DLL" into entry 1, or into entry 0 when
// the first was not loaded. Called once at driver start, which then shows the entries' texts
// on the status window. Returns the number of libraries loaded.
int usrlib_load_all();
// Load one library into `entry` (freeing what it held first): the module, or null when the
// library is absent or unusable (the entry is then empty).
void* usrlib_load_user_c(int entry);
void* usrlib_load_brevantix(int entry);
// Frees every loaded library in table order up to the first empty entry, and empties it.
void usrlib_free_all();
// Project_Begin / Project_End of every loaded library that has one, entry 0 first.
void usrlib_project_begin();
void usrlib_project_end();

// Enumeration of the blocks, for the registry and the workstation's name listing: the blocks
// of entry 0 with indexes 1..n, then those of entry 1 from index 1.
int usrlib_begin_blocks();
int usrlib_end_blocks(int value);
int usrlib_first_block(int* index);
int usrlib_next_block(int* index);
// The current library's block `index`; null when there is none or no library is current.
const char* usrlib_block_name(int index);
Q7FbHandler usrlib_block_handler(int index);

// Entry `i` of the table (0..USRLIB_ENTRIES), null outside it.
const UserLibEntry* usrlib_entry(int i);
