// The fuzz input as a recipe for the test image builder (see q7_fuzz_recipe.h).
#include "fuzz/q7_fuzz_recipe.h"

#include <string>
#include <vector>

namespace {


const uint8_t kTypes[] = {Q7BT_BOOL, Q7BT_SINT, Q7BT_USINT, Q7BT_INT, Q7BT_UINT,
                          Q7BT_DINT, Q7BT_REAL, Q7BT_UDINT, Q7BT_LINT, Q7BT_LREAL,
                          Q7BT_ULINT, Q7BT_TIME, Q7BT_STRING};
// The return instruction: a program that only returns ends its pass at once.
constexpr uint16_t kRet = 68;

// Names for builtin(); block() and block_class() get theirs from the input instead.
const char* const kBlocks[] = {"TON", "R_TRIG", "CTU", "SERIO", "AVERAGEL", "MBSLAVETCP",
                               "FIFO", "ISFCSTEP", "LOGFILECSV", "SIG_GEN"};

// Up to 18 characters, possibly none, of any byte value.
std::string name(FuzzedDataProvider& p) { return p.ConsumeRandomLengthString(18); }

// The length is drawn first, and the result is shorter than that when the input runs out.
std::vector<uint8_t> blob(FuzzedDataProvider& p, size_t max) {
  return p.ConsumeBytes<uint8_t>(p.ConsumeIntegralInRange<size_t>(0, max));
}

}  // namespace

// The draws are the input's format: adding, removing or moving one changes what the existing
// inputs build. Once the data is used up, ConsumeBool gives false and a range gives its lower end,
// so optional records are left out and the loops counting from 0 do not run. Numbers are taken
// from the end of the data, strings and blobs from its front.
void Q7Fuzz_Recipe(FuzzedDataProvider& p, Q7ImageBuilder& b, bool random_code) {
  b.app(name(p), p.ConsumeIntegral<uint16_t>());
  b.period_us(p.ConsumeIntegral<uint32_t>());
  if (p.ConsumeBool()) b.start_stopped(p.ConsumeIntegral<uint16_t>());
  if (p.ConsumeBool()) b.room(p.ConsumeIntegralInRange<uint16_t>(0, 300));

  // The count is drawn once, in the loop's start, and then only counted down; this holds for all
  // loops here.
  for (int i = p.ConsumeIntegralInRange(0, 48); i > 0; --i) {
    uint8_t t = p.PickValueInArray(kTypes);
    if (t == Q7BT_STRING) {
      // The capacity is 0 to 255 and the initial text up to 300 characters, drawn independently,
      // so the text may be longer than its variable.
      uint8_t cap = p.ConsumeIntegral<uint8_t>();
      if (p.ConsumeBool()) b.var_string("", cap, p.ConsumeRandomLengthString(300));
      else b.var_string("", cap);
    } else if (p.ConsumeBool()) {
      b.var("", t, p.ConsumeIntegral<uint64_t>());
    } else {
      b.var("", t);
    }
  }
  // Counts that disagree with the declarations, and records for undeclared indexes.
  for (int i = p.ConsumeIntegralInRange(0, 4); i > 0; --i) {
    // A number from 0 to 5 is cast to the group, so the range must be kept in step with Q7Group.
    auto g = Q7Group(p.ConsumeIntegralInRange(0, 5));
    switch (p.ConsumeIntegralInRange(0, 4)) {
      case 0: b.highest(g, p.ConsumeIntegral<uint16_t>()); break;
      case 1: b.highest_used(g, p.ConsumeIntegral<uint16_t>()); break;
      case 2: b.highest_kept(g, p.ConsumeIntegral<uint16_t>()); break;
      case 3:
        // The String group takes a text as its initial value, the other groups a 64-bit number.
        if (g == Q7Group::String) b.initial_string(p.ConsumeIntegral<uint16_t>(), name(p));
        else b.initial_value(g, p.ConsumeIntegral<uint16_t>(), p.ConsumeIntegral<uint64_t>());
        break;
      default: b.extra_string_capacity(p.ConsumeIntegral<uint8_t>()); break;
    }
  }
  if (p.ConsumeBool()) b.highest_timer(p.ConsumeIntegral<uint16_t>());
  if (p.ConsumeBool()) b.highest_step(p.ConsumeIntegral<uint16_t>());
  if (p.ConsumeBool()) b.highest_transition(p.ConsumeIntegral<uint16_t>());
  // The bound of 4 MiB keeps this minimum from taking any 32-bit value; instance_data_min below
  // has the same one.
  if (p.ConsumeBool()) b.string_buffer_min(p.ConsumeIntegralInRange<uint32_t>(0, 1u << 22));
  if (p.ConsumeBool()) b.further_block(blob(p, 16));
  if (p.ConsumeBool()) b.options(p.ConsumeIntegral<uint32_t>());

  for (int i = p.ConsumeIntegralInRange(0, 6); i > 0; --i) b.cfunc(name(p));
  if (p.ConsumeBool()) b.highest_cfunc(p.ConsumeIntegral<uint16_t>());
  for (int i = p.ConsumeIntegralInRange(0, 8); i > 0; --i) {
    // A known block, a block with a name from the input, a class alone, or an instance whose
    // 16-bit class number need not belong to any class declared.
    switch (p.ConsumeIntegralInRange(0, 3)) {
      case 0: b.builtin(p.PickValueInArray(kBlocks), "", p.ConsumeIntegral<uint32_t>()); break;
      case 1: b.block(name(p), "", p.ConsumeIntegral<uint32_t>(), p.ConsumeBool()); break;
      case 2: b.block_class(name(p), p.ConsumeIntegral<uint16_t>(), p.ConsumeBool()); break;
      default:
        b.instance(p.ConsumeIntegral<uint16_t>(), p.ConsumeIntegral<uint32_t>(), p.ConsumeBool());
        break;
    }
  }
  if (p.ConsumeBool()) b.highest_instance(p.ConsumeIntegral<uint16_t>());
  if (p.ConsumeBool()) b.highest_kept_instance(p.ConsumeIntegral<uint16_t>());
  if (p.ConsumeBool()) b.instance_data_min(p.ConsumeIntegralInRange<uint32_t>(0, 1u << 22));

  for (int i = p.ConsumeIntegralInRange(0, 5); i > 0; --i) {
    std::vector<uint16_t> words;
    for (int w = p.ConsumeIntegralInRange(0, 16); w > 0; --w) words.push_back(p.ConsumeIntegral<uint16_t>());
    // The words are drawn even when they are then replaced by the single return, so the same input
    // is read alike with and without random code.
    if (!random_code) words.assign(1, kRet);
    b.program("", words, p.ConsumeIntegralInRange<uint16_t>(0, 3));
  }
  if (p.ConsumeBool()) b.highest_program(p.ConsumeIntegral<uint16_t>());
  if (p.ConsumeBool()) b.call_depth(p.ConsumeIntegral<uint16_t>());
  for (int i = p.ConsumeIntegralInRange(0, 10); i > 0; --i) {
    std::vector<uint16_t> progs;
    // Program numbers cover all 16 bits, while at most five programs are declared above, so a task
    // can name one that is not there.
    for (int k = p.ConsumeIntegralInRange(0, 4); k > 0; --k) progs.push_back(p.ConsumeIntegral<uint16_t>());
    const char* names[] = {"", "@@B", "@@E", "T"};
    b.task(p.PickValueInArray(names), progs);
  }
  if (p.ConsumeBool()) b.empty_task_chain();
  if (p.ConsumeBool()) b.io_config(blob(p, 64));

  for (int i = p.ConsumeIntegralInRange(0, 6); i > 0; --i) {
    // The entry number runs from 1 to 22, and the same one may be drawn more than once. The three
    // forms give it a plain value, one blob, or up to three blobs of at most 16 bytes.
    uint32_t k = p.ConsumeIntegralInRange<uint32_t>(1, 22);
    switch (p.ConsumeIntegralInRange(0, 2)) {
      case 0: b.dir_value(k, p.ConsumeIntegral<uint32_t>()); break;
      case 1: b.dir_section(k, blob(p, 64)); break;
      default: {
        std::vector<std::vector<uint8_t>> entries;
        for (int e = p.ConsumeIntegralInRange(0, 3); e > 0; --e) entries.push_back(blob(p, 16));
        b.dir_counted(k, entries);
        break;
      }
    }
  }
  if (p.ConsumeBool()) {
    // A heap: mostly modest, sometimes any value.
    int32_t h = p.ConsumeBool() ? p.ConsumeIntegralInRange<int32_t>(-1, 1 << 16)
                                : p.ConsumeIntegral<int32_t>();
    b.ext_heap(h);
  }
  if (p.ConsumeBool()) {
    b.raw(p.ConsumeIntegralInRange<uint32_t>(0, 1u << 16), p.ConsumeIntegral<uint32_t>());
    for (int i = p.ConsumeIntegralInRange(0, 4); i > 0; --i) {
      // Half of the choices keep the offset within 64 KiB, the largest size drawn for the raw area
      // above; the others may point anywhere in 32 bits.
      uint32_t off = p.ConsumeBool() ? p.ConsumeIntegralInRange<uint32_t>(0, 1u << 16)
                                     : p.ConsumeIntegral<uint32_t>();
      b.raw_init(off, blob(p, 40));
    }
  }
  // Drawn last, independently of how many entries were made: 0 to 24.
  if (p.ConsumeBool()) b.dir_count(p.ConsumeIntegralInRange<uint32_t>(0, 24));
}


// The milder recipe keeps its sizes small and sets none of the highest numbers, directory entries
// or tasks that the full recipe can. It still draws types, initial values and blocks from the same
// tables.
void Q7Fuzz_TameRecipe(FuzzedDataProvider& p, Q7ImageBuilder& b) {
  b.room(p.ConsumeIntegralInRange<uint16_t>(0, 40));
  b.string_buffer_min(p.ConsumeIntegralInRange<uint32_t>(0, 4096));
  b.instance_data_min(p.ConsumeIntegralInRange<uint32_t>(0, 8192));
  // String capacities start at 1 here, and the texts have at most 40 characters.
  for (int i = p.ConsumeIntegralInRange(0, 24); i > 0; --i) {
    uint8_t t = p.PickValueInArray(kTypes);
    if (t == Q7BT_STRING)
      b.var_string("", p.ConsumeIntegralInRange<uint8_t>(1, 255), p.ConsumeRandomLengthString(40));
    else
      b.var("", t, p.ConsumeIntegral<uint64_t>());
  }
  for (int i = p.ConsumeIntegralInRange(0, 4); i > 0; --i)
    b.builtin(p.PickValueInArray(kBlocks), "", p.ConsumeIntegral<uint32_t>());
  // The range starts at 1, so there is a program even when the input is used up, and each one only
  // returns.
  for (int i = p.ConsumeIntegralInRange(1, 3); i > 0; --i)
    b.program("", {kRet}, p.ConsumeIntegralInRange<uint16_t>(0, 2));
  if (p.ConsumeBool()) b.raw(p.ConsumeIntegralInRange<uint32_t>(0, 256), p.ConsumeIntegralInRange<uint32_t>(0, 256));
}

// Builds the image of an update from `base`, which is const and stays as it was: the changes go to
// the builder next_version() returns. The first draw chooses between the two recipes, and
// `random_code` matters only for the full one.
std::vector<uint8_t> Q7Fuzz_UpdateImage(FuzzedDataProvider& p, const Q7ImageBuilder& base,
                                        bool random_code) {
  Q7ImageBuilder next = base.next_version();
  if (p.ConsumeBool()) Q7Fuzz_TameRecipe(p, next);
  else Q7Fuzz_Recipe(p, next, random_code);
  std::vector<uint8_t> built = next.build();
  // Up to two bytes are overwritten after build(), so the builder has no part in them and what it
  // worked out from the contents does not follow the change. The test for an empty image guards
  // size() - 1, which would wrap round to a huge index.
  for (int i = p.ConsumeIntegralInRange(0, 2); i > 0 && !built.empty(); --i) {
    size_t at = p.ConsumeIntegralInRange<size_t>(0, built.size() - 1);
    built[at] = p.ConsumeIntegral<uint8_t>();
  }
  return built;
}
