// The maker's table of named blocks and functions: the block registry walks it after the
// kernel's built-in blocks and before the user libraries, and the workstation's name
// listing walks it too. With the glue, above fblib/ and redundancy/, because it lists the
// blocks of both.
#pragma once

#include "core/vm/q7_blocks.h"

// Sets the index to 0; 1 when entry 0 has a handler.
int fblib_first(int* index);
// Adds 1 to the index; 1 while the index names an entry with a handler.
int fblib_next(int* index);
// The entry's name or handler; null past the table.
const char* fblib_get_name(int index);
Q7FbHandler fblib_get_handler(int index);
// Number of entries before the end entry.
int fblib_count();

// The table as a registry source; fblib_install makes it the maker's source (driver start).
const Q7FbSource* fblib_source();
void fblib_install();
