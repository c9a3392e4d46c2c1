// The user block library the usrlib fuzz target installs: what it hands the loader is set
// by the target (through q7_fuzz_usrlib_set, found with dlsym) before each load.
#pragma once

#include <cstdint>

extern "C" {
struct Q7FuzzUsrLibPlan {
  int32_t valid;                  // Q7Blocks_IsValid's answer
  int32_t count;                  // names 1..count, then null
  int32_t endless;                // non-zero: past count the last name again, never null
  const char16_t* const* names;   // count of them, each may be null
  const char16_t* info;           // GetLibInfo's text (may be null)
  const char16_t* version;        // GetLibVer's text (may be null)
};
typedef void (*Q7FuzzUsrLibSetFn)(const Q7FuzzUsrLibPlan* plan);
}
