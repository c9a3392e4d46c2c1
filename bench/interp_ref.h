/*
 * Plain C++ counterparts of the interpreter benchmark's programs, whose results are returned or
 * written through pointers.
 */
#pragma once
#include <cstdint>
int32_t ref_arith(int32_t n, int32_t* acc, float* x);
void ref_bits(const uint8_t* a, const uint8_t* b, uint8_t* c, int32_t n);
int32_t ref_sum(const int32_t* v, int32_t n);
int32_t ref_calls(void (*block)(int32_t*), int32_t* state, int32_t n);
