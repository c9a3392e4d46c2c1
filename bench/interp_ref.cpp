// The benchmark's work written as plain C++, compiled with -O2 for the comparison.
#include "bench/interp_ref.h"

// Integer and REAL arithmetic with a comparison and a jump per iteration.
int32_t ref_arith(int32_t n, int32_t* acc, float* x) {
  int32_t i = 0;
  do {
    i = i + 1;
    *acc = int32_t(uint32_t(*acc) + uint32_t(i) * 3u);
    *x = *x * 0.5f + 1.0f;
  } while (!(i >= n));
  return i;
}

// Bit logic over BOOL arrays.
void ref_bits(const uint8_t* a, const uint8_t* b, uint8_t* c, int32_t n) {
  for (int32_t i = 0; i < n; ++i) c[i] = uint8_t((a[i] & b[i]) | (a[i] ^ c[i]));
}

// A loop over an indexed array.
int32_t ref_sum(const int32_t* v, int32_t n) {
  int32_t s = 0;
  for (int32_t i = 0; i < n; ++i) s = int32_t(uint32_t(s) + uint32_t(v[i]));
  return s;
}

// A block call per iteration (through a pointer, as the registry's handler table does).
int32_t ref_calls(void (*block)(int32_t*), int32_t* state, int32_t n) {
  for (int32_t i = 0; i < n; ++i) block(state);
  return *state;
}
