// Stand-ins for the built-in block classes, for tests whose registry has no owner of them
// installed (the product's owners are the standard library and Modbus): each class answers
// the registry's questions (class id, instance size, argument check) from the built-in table
// and does nothing when run.
#pragma once

#include <cstdint>

#include "core/vm/q7_blocks.h"

namespace testfb {

// The stand-in of the built-in class with this id; null for an id the table does not hold.
Q7FbHandler BuiltinStandin(uint16_t class_id);

// Installs the stand-ins as the only owner of the built-in classes for its lifetime, and
// removes every owner again at its end.
class BuiltinStandins {
 public:
  BuiltinStandins() { Q7Fb_SetBuiltinOwners(BuiltinStandin, nullptr); }
  ~BuiltinStandins() { Q7Fb_SetBuiltinOwners(nullptr, nullptr); }
  BuiltinStandins(const BuiltinStandins&) = delete;
  BuiltinStandins& operator=(const BuiltinStandins&) = delete;
};

}  // namespace testfb
