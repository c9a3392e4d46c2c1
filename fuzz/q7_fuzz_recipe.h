// The fuzz input as a recipe for the test image builder: variables of every type with odd
// initial values and capacities, counts that disagree with them, named blocks and functions,
// programs and task lists, directory words, a raw segment and a heap.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "tests/builder/q7_image_builder.h"

// Anything the builder can express, hostile numbers included. Without random code every
// program only returns (for targets that run programs: random code may loop for ever).
void Q7Fuzz_Recipe(FuzzedDataProvider& p, Q7ImageBuilder& b, bool random_code = true);
// A plausible running application: variables, strings, built-in instances, programs that
// only return, room for a next version.
void Q7Fuzz_TameRecipe(FuzzedDataProvider& p, Q7ImageBuilder& b);
// An update image for an on-line change: the next version of `base`, from a tame or a full
// recipe (code as Q7Fuzz_Recipe's `random_code`), with up to two bytes overwritten.
std::vector<uint8_t> Q7Fuzz_UpdateImage(FuzzedDataProvider& p, const Q7ImageBuilder& base,
                                        bool random_code);
