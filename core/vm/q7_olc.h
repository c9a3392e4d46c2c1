// On-line-change checks: does a new code image fit the running database's layout?
//
// An on-line change (and a warm start) puts a new image on top of a live database without
// rebuilding it, so the new code must have been compiled against the same layout: every
// table keeps its capacity, variables are only added behind the existing ones, existing
// strings keep their capacities, existing block instances keep their parameters and existing
// programs of kind 1 and 2 keep their kind. Q7VM_CheckTables compares table by table and, in
// apply mode, moves the variable tables' bookkeeping forward to the new code.
#pragma once

#include <cstdint>

#include "core/vm/q7_code.h"

struct Q7Database;

// Error codes of the comparisons (also the range Q7E_CHANGE_FIRST..Q7E_CHANGE2_LAST).
enum Q7OlcError : uint16_t {
  Q7OLC_VAR8_CAPACITY = 53,
  Q7OLC_VAR16_CAPACITY = 54,
  Q7OLC_VAR32_CAPACITY = 55,
  Q7OLC_VAR64_CAPACITY = 56,
  Q7OLC_TIME_CAPACITY = 57,
  Q7OLC_STRING_CAPACITY = 58,
  Q7OLC_INSTANCE_CAPACITY = 59,
  Q7OLC_CFUNC_CAPACITY = 60,
  Q7OLC_STRBUF_SIZE = 62,
  Q7OLC_STRING_LENGTH = 63,
  Q7OLC_INSTDATA_SIZE = 64,
  Q7OLC_INSTANCE_PARAM = 65,
  Q7OLC_PROGRAM_KIND = 66,
  Q7OLC_PROGRAM_COUNT = 67,
  Q7OLC_VAR8_KEPT = 153,
  Q7OLC_VAR16_KEPT = 154,
  Q7OLC_VAR32_KEPT = 155,
  Q7OLC_VAR64_KEPT = 156,
  Q7OLC_TIME_KEPT = 157,
  Q7OLC_STRING_KEPT = 158,
  Q7OLC_INSTANCE_KEPT = 159
};

// 1 when `image` fits `database`, 0 otherwise with the error in *code (0 on success; code
// may be null). apply == 0 (check mode) runs every comparison in order, stops at the first
// failure and changes nothing. apply != 0 runs only the six variable-table comparisons and
// for each moves the table forward: the new variables are cleared (strings: placed behind
// the existing ones in the string buffer, empty), the first new index and the used count
// follow the image. Apply mode is meant to run only after check mode passed on the same
// image and database; a failure there leaves the earlier tables already moved.
// The caller queues the returned code and writes the new variables' initial values.
int Q7VM_CheckTables(const Q7CodeImage* image, Q7Database* database, int apply,
                     uint16_t* code);
