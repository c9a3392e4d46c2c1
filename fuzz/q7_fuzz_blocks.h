// The maker's blocks as the fuzz targets that call them directly find them.
#pragma once

#include <cstring>

#include "core/fblib_table.h"

namespace q7fuzz {

// The handler of the maker's block `name`; null when the table has no such block.
inline Q7FbHandler MakerBlock(const char* name) {
  for (int i = 0; i < fblib_count(); ++i)
    if (std::strcmp(name, fblib_get_name(i)) == 0) return fblib_get_handler(i);
  return nullptr;
}

}  // namespace q7fuzz
