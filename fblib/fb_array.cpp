// Array functions over application arrays of any elementary type: ARCOUNT, ARFIND, ARFILL,
// ARMIN, ARMAX, ARSORT.
#include <cstring>

#include "fblib/fb_args.h"
#include "fblib/fb_handlers.h"

namespace {

// Copies the bytes out instead of dereferencing a cast pointer, so the element need not be aligned
// for T.
template <class T> T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// a < b by the type's order (false for a NaN on either side).
bool less(int type, const uint8_t* a, const uint8_t* b) {
  switch (type) {
    case Q7T_BOOL: case Q7T_USINT: return load<uint8_t>(a) < load<uint8_t>(b);
    case Q7T_SINT: return load<int8_t>(a) < load<int8_t>(b);
    case Q7T_INT: return load<int16_t>(a) < load<int16_t>(b);
    case Q7T_UINT: return load<uint16_t>(a) < load<uint16_t>(b);
    case Q7T_DINT: return load<int32_t>(a) < load<int32_t>(b);
    case Q7T_TIME: case Q7T_UDINT: return load<uint32_t>(a) < load<uint32_t>(b);
    case Q7T_LINT: return load<int64_t>(a) < load<int64_t>(b);
    case Q7T_ULINT: return load<uint64_t>(a) < load<uint64_t>(b);
    case Q7T_REAL: return load<float>(a) < load<float>(b);
    case Q7T_LREAL: return load<double>(a) < load<double>(b);
    case Q7T_STRING: {
      const auto* x = reinterpret_cast<const Q7String*>(a);
      const auto* y = reinterpret_cast<const Q7String*>(b);
      // Only the common length is compared first, and on a tie the shorter text is less: "AB"
      // against "ABC" compares 2 bytes, finds them equal and gives true since 2 < 3.
      uint32_t n = x->length < y->length ? x->length : y->length;
      int c = std::memcmp(Q7Str_Text(x), Q7Str_Text(y), n);  // unsigned bytes
      return c < 0 || (c == 0 && x->length < y->length);
    }
    default: return false;
  }
}

bool equal(int type, const uint8_t* a, const uint8_t* b) {
  switch (type) {
    // Compared as numbers, so 0.0 equals -0.0 and a NaN matches nothing, not even the same bits;
    // the bytewise default would decide both the other way.
    case Q7T_LREAL: return load<double>(a) == load<double>(b);
    case Q7T_STRING: {
      const auto* x = reinterpret_cast<const Q7String*>(a);
      const auto* y = reinterpret_cast<const Q7String*>(b);
      return x->length == y->length && std::memcmp(Q7Str_Text(x), Q7Str_Text(y), x->length) == 0;
    }
    default: {
      uint32_t w = Q7DB_TypeSize(type);  // REAL: equal bit patterns
      return w && std::memcmp(a, b, w) == 0;
    }
  }
}

// The value or result argument in its typed table (STRING: its record); null when it does
// not exist or the type is unknown.
uint8_t* scalar(Q7Database* db, int type, uint32_t i) {
  if (type == Q7T_STRING) return reinterpret_cast<uint8_t*>(fb::string(db, i));
  if (Q7DB_TypeSize(type) == 0) return nullptr;
  int lock = 0;
  return static_cast<uint8_t*>(Q7DB_GetVarPtrAndLock(db, type, i, &lock, nullptr));
}

// Words 0 to 2 hold the type, first index and element count in each of these functions, so their
// own arguments start at word 3.
bool resolve(Q7Database* db, const uint16_t* args, fb::Array* a) {
  return fb::array(db, fb::word(args, 0), fb::word(args, 1), fb::word(args, 2), a);
}

// Copies a STRING record's text into another record, cut to its capacity.
void copy_string(uint8_t* to, const uint8_t* from) {
  const auto* s = reinterpret_cast<const Q7String*>(from);
  fb::set_chars(reinterpret_cast<Q7String*>(to), Q7Str_Text(s), s->length);
}

// ARCOUNT and ARFIND (type, array, value, start, result).
void count_or_find(Q7Database* db, const uint16_t* args, bool find) {
  uint32_t result = fb::word(args, 5);
  // Written ahead of the checks, so a refused call or a search without a match leaves -1 for
  // ARFIND and 0 for ARCOUNT.
  fb::set_dint(db, result, find ? -1 : 0);
  int type = fb::word(args, 0);
  fb::Array a;
  const uint8_t* value = scalar(db, type, fb::word(args, 3));
  int32_t start = fb::get_dint(db, fb::word(args, 4));
  if (!resolve(db, args, &a) || !value || start < 0 || uint32_t(start) >= a.count) return;
  int32_t n = 0;
  for (uint32_t k = uint32_t(start); k < a.count; ++k) {
    if (!equal(type, a.at(k), value)) continue;
    if (find) {
      // The position counts from the array's first element, not from start: in 7, 3, 7 with value
      // 7 and start 1, ARFIND gives 2 and ARCOUNT gives 1.
      fb::set_dint(db, result, int32_t(k));
      return;
    }
    ++n;
  }
  if (!find) fb::set_dint(db, result, n);
}

void min_or_max(Q7Database* db, const uint16_t* args, bool max) {
  int type = fb::word(args, 0);
  fb::Array a;
  uint8_t* result = scalar(db, type, fb::word(args, 3));
  if (!resolve(db, args, &a) || !result) return;
  if (type == Q7T_STRING) {
    // The candidate is a separate record with the largest capacity, so no element's text is cut
    // while comparing; only the final copy is cut to the result's capacity.
    uint8_t candidate[Q7Str_RecordSize(255)] = {255, 0};  // ARMAX starts from the empty text
    if (!max) copy_string(candidate, a.at(0));
    for (uint32_t k = max ? 0 : 1; k < a.count; ++k) {
      bool better = max ? less(type, candidate, a.at(k)) : less(type, a.at(k), candidate);
      if (better) copy_string(candidate, a.at(k));
    }
    copy_string(result, candidate);
    return;
  }
  const uint8_t* best = a.at(0);
  for (uint32_t k = 1; k < a.count; ++k) {
    // The strict comparison keeps the earlier of two equal elements. Only the pointer moves during
    // the search, so the result is written once, after the last comparison.
    bool better = max ? less(type, best, a.at(k)) : less(type, a.at(k), best);
    if (better) best = a.at(k);
  }
  std::memcpy(result, best, a.size);
}

}  // namespace

namespace fbh {

FB_HANDLER(arcount) {
  // Only Q7FB_RUN reads args; other commands are answered ahead of it, and the handlers below do
  // the same.
  if (command != Q7FB_RUN) return fb_function_answer(command);
  count_or_find(db, args, false);
  return 0;
}

FB_HANDLER(arfind) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  count_or_find(db, args, true);
  return 0;
}

// ARFILL (type, array, value, OK).
FB_HANDLER(arfill) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  int type = fb::word(args, 0);
  uint32_t ok = fb::word(args, 4);
  fb::Array a;
  const uint8_t* value = scalar(db, type, fb::word(args, 3));
  if (!resolve(db, args, &a) || !value) {
    fb::set_bool(db, ok, false);
    return 0;
  }
  fb::set_bool(db, ok, true);
  if (type == Q7T_STRING) {
    uint8_t copy[Q7Str_RecordSize(255)] = {255, 0};  // the value may be one of the elements
    copy_string(copy, value);
    for (uint32_t k = 0; k < a.count; ++k) copy_string(a.at(k), copy);
  } else {
    // Eight bytes hold the widest numeric types, LINT, ULINT and LREAL. a.size fits the value as
    // well as the elements because both use the type in word 0.
    uint8_t copy[8];
    std::memcpy(copy, value, a.size);
    for (uint32_t k = 0; k < a.count; ++k) std::memcpy(a.at(k), copy, a.size);
  }
  return 0;
}

// ARMIN and ARMAX (type, array, result).
FB_HANDLER(armin) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  min_or_max(db, args, false);
  return 0;
}

FB_HANDLER(armax) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  min_or_max(db, args, true);
  return 0;
}

// ARSORT (type, array, OK): exchange sort, ascending, in place.
FB_HANDLER(arsort) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  int type = fb::word(args, 0);
  uint32_t ok = fb::word(args, 3);
  fb::Array a;
  if (!resolve(db, args, &a)) {
    fb::set_bool(db, ok, false);
    return 0;
  }
  fb::set_bool(db, ok, true);
  uint8_t swap[Q7Str_RecordSize(255)];
  // Pass i leaves at i the smallest of the elements from i on, NaNs aside: 3, 1, 2 becomes 1, 3, 2
  // in the first pass and 1, 2, 3 in the second. The work grows with the square of the count, so
  // 1000 elements take 499500 comparisons in this one call.
  for (uint32_t i = 0; i + 1 < a.count; ++i)
    for (uint32_t j = i + 1; j < a.count; ++j) {
      if (!less(type, a.at(j), a.at(i))) continue;
      // Whole records are exchanged, capacity byte included, which keeps the borders between
      // STRING records only because fb::array has checked that the elements share one capacity.
      std::memcpy(swap, a.at(i), a.size);
      std::memcpy(a.at(i), a.at(j), a.size);
      std::memcpy(a.at(j), swap, a.size);
    }
  return 0;
}

}  // namespace fbh
