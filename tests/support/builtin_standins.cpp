/*
 * Makes one handler function per row of the built-in table at compile time, since a plain function
 * pointer cannot carry a row number along, and finds the one for a class id by a linear search
 * over the rows.
 */
#include "tests/support/builtin_standins.h"

#include <array>
#include <utility>

namespace testfb {
namespace {

template <int I>
uint32_t standin(int command, Q7Database*, void*, void*, const uint16_t*, const uint16_t*) {
  const Q7FbBuiltinInfo* info = Q7Fb_BuiltinInfo(I);
  switch (command) {
    case Q7FB_CLASS_ID: return info->class_id;
    case Q7FB_INSTANCE_SIZE: return info->instance_size;
    case Q7FB_CHECK_ARGS: return info->check_args;
    // No other command does anything, and none of the pointers passed in is read.
    default: return 0;
  }
}

template <int... I>
constexpr auto make_standins(std::integer_sequence<int, I...>) {
  return std::array<Q7FbHandler, sizeof...(I)>{&standin<I>...};
}
constexpr auto kStandins = make_standins(std::make_integer_sequence<int, Q7FB_BUILTIN_COUNT>{});

}  // namespace

Q7FbHandler BuiltinStandin(uint16_t class_id) {
  for (int i = 0; i < Q7FB_BUILTIN_COUNT; ++i)
    if (Q7Fb_BuiltinInfo(i)->class_id == class_id) return kStandins[size_t(i)];
  return nullptr;
}

}  // namespace testfb
