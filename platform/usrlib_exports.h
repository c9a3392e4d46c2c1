// What a user block library exports, under these plain C names. Wide texts crossing the
// boundary are 16-bit characters, NUL-terminated. Each block is an export named as the block
// (a C identifier of at most 15 characters) of the handler type Q7FbHandler
// (core/vm/q7_blocks.h), with C linkage.
#pragma once

#include <cstdint>

extern "C" {
// "Q7Blocks_IsValid" (required): non-zero when the library may be used.
typedef int32_t (*UsrLibIsValidFn)(void);
// "Q7Blocks_GetBlockName" (required): the name of block `index` (1-based), null past the last.
typedef const char16_t* (*UsrLibBlockNameFn)(int32_t index);
// "GetLibInfo", "GetLibVer" (optional): store a pointer to the library's text.
typedef void (*UsrLibTextFn)(const char16_t** text);
// "Project_Begin", "Project_End" (optional): at the first cycle of every run, at every stop.
typedef void (*UsrLibHookFn)(void);
}
