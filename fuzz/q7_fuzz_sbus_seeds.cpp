// Seeds of q7_sbus_fuzz (fuzz/q7_sbus_fuzz.cpp has the script's layout): the slot models and
// the records of tests/sbus, with their field lines and parameters, exchanged for as long as
// the tests run them; the simulated modules then give the replies the tests receive. HART
// exchanges as the HART tests make them, and a few seeds that mangle the replies.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/q7_fuzz_net.h"

namespace {

using q7fuzz::ScriptWriter;

struct Slot {
  uint8_t slot;
  const char* product;
  const char* fields;  // "key=value" lines
};

struct Record {
  uint8_t slot;
  int32_t type;
  uint8_t first;  // within the BOOL or the 32-bit run, as the type's channels are
  uint8_t count;
  std::vector<int32_t> params = {};
};

std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

int32_t Real(float v) {
  int32_t bits;
  std::memcpy(&bits, &v, 4);
  return bits;
}

ScriptWriter Head(const std::vector<Slot>& slots, const std::vector<Record>& records) {
  ScriptWriter w;
  w.dword(100000).byte(uint8_t(slots.size() - 1));
  for (const Slot& s : slots) w.byte(s.slot).piece(Text(s.product)).piece(Text(s.fields));
  w.byte(uint8_t(records.size() - 1));
  for (const Record& r : records) {
    w.byte(r.slot).byte(255).dword(uint32_t(r.type)).byte(r.first).byte(r.count);
    w.byte(uint8_t(r.params.size()));
    for (int32_t p : r.params) w.dword(uint32_t(p));
  }
  return w;
}

void Exchanges(ScriptWriter& w, int n, uint8_t ms = 2) {
  for (int i = 0; i < n; ++i) w.byte(0).byte(uint8_t(ms - 1));
}

void Hart(ScriptWriter& w, uint8_t slot, uint8_t channel, uint8_t preambles, uint8_t delimiter,
          std::vector<uint8_t> address, uint8_t command, const std::vector<uint8_t>& data) {
  address.resize(5);
  w.byte(5).byte(slot).byte(channel).byte(preambles).byte(delimiter);
  for (uint8_t a : address) w.byte(a);
  w.byte(command).piece(data);
}

// Exchanges until the HART answer could be there, reading the state on the way, then the
// answer.
void HartRead(ScriptWriter& w, uint8_t slot, int exchanges) {
  for (int i = 0; i < exchanges; ++i) {
    w.byte(0).byte(1);
    if (i % 8 == 7) w.byte(6).byte(slot);
  }
  w.byte(6).byte(slot);
}

bool g_ok = true;

void Save(const std::string& dir, const std::string& name, const ScriptWriter& w) {
  g_ok = q7fuzz::SaveSeed(dir, name, w.bytes()) && g_ok;
}

void One(const std::string& dir, const std::string& name, const std::vector<Slot>& slots,
         const std::vector<Record>& records, int exchanges = 150) {
  ScriptWriter w = Head(slots, records);
  Exchanges(w, exchanges);
  Save(dir, name, w);
}

}  // namespace

bool SbusSeeds(const std::string& dir) {
  ::mkdir(dir.c_str(), 0755);
  // The digital classes (tests/sbus/sbus_class_test.cpp).
  One(dir, "do_94329", {{3, "94329", ""}}, {{3, 0x94329, 0, 16}});
  One(dir, "do_94526", {{3, "94526", ""}}, {{3, 0x94526, 0, 32}});
  One(dir, "di_94143", {{3, "94143", "in=0x80000001"}}, {{3, 0x94143, 0, 32}});
  One(dir, "di_94216_do_94329", {{1, "94216", "in=0x1234"}, {2, "94329", ""}},
      {{1, 0x94216, 0, 16}, {2, 0x94329, 16, 16}});
  One(dir, "dio_94345", {{3, "94345", "in=0x5A"}}, {{3, 0x94345D, 0, 8}, {3, 0x94345E, 8, 8}});
  One(dir, "dio_94314", {{3, "94314", "in=0xBEEF"}}, {{3, 0x94314D, 0, 16}, {3, 0x94314E, 16, 16}});
  One(dir, "dio_94152", {{3, "94152", "in=0xF9"}}, {{3, 0x94152D, 0, 4}, {3, 0x94152E, 8, 8}});
  // The analog outputs.
  One(dir, "ao_94395", {{3, "94395", ""}}, {{3, 0x94395, 0, 4, {0x32}}});
  One(dir, "ao_94452T", {{3, "94452T", ""}}, {{3, 0x94452, 0, 8, {2, 3, 1, 9, 5, 4, 0, 2}}});
  One(dir, "ao_94452F", {{3, "94452F", ""}}, {{3, 0x94452F, 0, 8, {1, 5}}});
  One(dir, "ao_94452M_94452M2", {{3, "94452M", ""}, {4, "94452M2", ""}},
      {{3, 0x94452B, 0, 8}, {4, 0x94452A, 8, 8}});
  One(dir, "ao_94395T", {{3, "94395T", ""}},
      {{3, 0x94395E1, 0, 4, {1, 1, 2, 3}}, {3, 0x94395E2, 0, 4}});
  // The analog inputs.
  One(dir, "ai_94362", {{3, "94362", "ai0=2.5"}}, {{3, 0x94362, 0, 8, {9}}});
  One(dir, "ai_94362D5_94362SF", {{3, "94362D5", ""}, {5, "94362SF", ""}},
      {{3, 0x94362D5, 0, 8, {28}}, {5, 0x94362F, 8, 8, {26}}});
  One(dir, "ai_94415_94235", {{3, "94415", ""}, {4, "94235", ""}},
      {{3, 0x94415, 0, 8, {2, 0x0F}}, {4, 0x94235, 8, 4, {0, 0x22}}});
  One(dir, "ai_94415K", {{3, "94415K", ""}}, {{3, 0x94415CD, 0, 10, {2, 0x0F, 0x05, 0x09}}});
  One(dir, "ai_94362K", {{3, "94362K", ""}}, {{3, 0x94362CD, 0, 20, {1, 8}}}, 250);
  One(dir, "ai_94326", {{3, "94326", ""}},
      {{3, 0x943261, 0, 8, {0, 0x60, 0x61}}, {3, 0x943262, 0, 8}});
  One(dir, "ai_94293", {{3, "94293", ""}}, {{3, 0x94293, 0, 7, {0, 0x20, 0x23}}});
  One(dir, "ai_94362A", {{3, "94362A", ""}}, {{3, 0x94362A1, 0, 8, {0x0D}}, {3, 0x94362A3, 0, 4}});
  One(dir, "ai_94539K_94539S", {{3, "94539K", ""}, {6, "94539S", ""}},
      {{3, 0x94539CD, 0, 10, {0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 27}}, {6, 0x94539B, 10, 8, {0, 5}}});
  One(dir, "ai_94415N", {{3, "94415N", ""}}, {{3, 0x94415B, 0, 8, {0, 0, 1, 2, 3, 4, 5, 6, 0x0E}}});
  // The mixed modules (tests/sbus/sbus_mixed_test.cpp).
  One(dir, "bridge_94354", {{2, "94354", ""}},
      {{2, 0x943541, 0, 2, {0x08, 0x06}}, {2, 0x943542, 0, 8}, {2, 0x943543, 8, 8},
       {2, 0x943544, 2, 1}});
  One(dir, "multi_94164N", {{2, "94164N", ""}},
      {{2, 0x94164B4, 6, 2, {0x31, 0x35}},
       {2, 0x94164B5, 0, 6, {0x07, 0x08, 0x08, 0x08, 0x08, 0x0D}},
       {2, 0x94164B2, 0, 8}, {2, 0x94164B3, 8, 8}, {2, 0x94164B6, 16, 2}});
  // The counter modules (tests/sbus/sbus_counter_test.cpp).
  One(dir, "counter_94596", {{3, "94596", ""}},
      {{3, 0x94596CD, 0, 2, {0, 1, 0, Real(3.5f), Real(1.25f)}}, {3, 0x94596CE, 0, 8}});
  One(dir, "counter_94361", {{3, "94361", ""}},
      {{3, 0x94361CD, 0, 8, {100, 0, 40000, 10, 2, 1, 0, 2, 7, 2, 2, 1}}}, 400);
  One(dir, "counter_94361FE", {{3, "94361", ""}},
      {{3, 0x94361FE, 0, 8, {0, 0, 0, 0x54, 0x56, 0x20, 0x55}}}, 400);
  One(dir, "counter_94596FE", {{3, "94596", ""}}, {{3, 0x94596FE, 0, 8}});
  for (const auto& [name, product, type] :
       {std::tuple{"counter_services_94596", "94596", 0x94596FE},
        std::tuple{"counter_services_94361", "94361", 0x94361FD}}) {
    // The counter functions: started, read, stopped (the module clears the counter), set.
    ScriptWriter w = Head({{3, product, "count0=1000\ncount1=0xFFFFFFF0"}}, {{3, type, 0, 8}});
    Exchanges(w, 300);
    for (uint8_t ch = 0; ch < 2; ++ch) w.byte(9).byte(3).byte(ch).byte(0);
    Exchanges(w, 40);
    for (uint8_t ch = 0; ch < 2; ++ch) w.byte(9).byte(3).byte(ch).byte(2);
    w.byte(9).byte(3).byte(0).byte(1);
    Exchanges(w, 40);
    w.byte(9).byte(3).byte(1).byte(3).dword(5).dword(1);
    w.byte(9).byte(3).byte(1).byte(2);
    Save(dir, name, w);
  }
  // The engine: a module not found, and two records for one slot.
  One(dir, "not_found", {{2, "94216", ""}}, {{2, 0x94329, 0, 16}, {4, 0x94216, 16, 16}});
  One(dir, "two_records", {{2, "94216", ""}}, {{2, 0x94216, 0, 16}, {2, 0x94216, 16, 16}});
  {  // HART: an exchange from request to answer (tests/sbus/sbus_hart_test.cpp)
    ScriptWriter w = Head({{3, "94Q62", "hart2=answer 0040abcd\nhart2_delay=30\nai0=12"}},
                          {{3, 0x94C62, 0, 8}});
    Exchanges(w, 100);
    Hart(w, 3, 2, 5, 0x02, {0x81, 9, 9, 9, 9}, 0x0D, {0xAB, 0xCD});
    HartRead(w, 3, 120);
    Hart(w, 3, 2, 5, 0x02, {0x81}, 0x00, {});
    HartRead(w, 3, 120);
    Save(dir, "hart_exchange", w);
  }
  {  // a long address and a long answer in two pieces, another module waiting its turn
    std::string fields = "hart0=answer ";
    for (int i = 0; i < 200; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X", i);
      fields += hex;
    }
    fields += "\nhart0_delay=0\nhart0_pieces=60\nhart0_preambles=7";
    ScriptWriter w = Head({{3, "94Q62", fields.c_str()}, {1, "94216", "in=0x8001"}},
                          {{3, 0x94C62, 0, 8}, {1, 0x94216, 0, 16}});
    Exchanges(w, 100);
    Hart(w, 3, 0, 20, 0x82, {1, 2, 3, 4, 5}, 0x03, {9, 8, 7, 6});
    HartRead(w, 3, 150);
    Save(dir, "hart_long_in_pieces", w);
  }
  {  // the exchanges that end without an answer: refused, an error number, nothing, never
    ScriptWriter w = Head({{3, "94Q62", "hart0=refuse\nhart1=error 4\nhart2=empty\nhart3=never"}},
                          {{3, 0x94C62, 0, 8}});
    Exchanges(w, 100);
    for (uint8_t ch = 0; ch < 4; ++ch) {
      Hart(w, 3, ch, 5, 0x02, {0x80}, 0x01, {});
      HartRead(w, 3, 60);
    }
    Save(dir, "hart_no_answer", w);
  }
  {  // replies mangled on the way: every way once, then bytes of the input's own
    ScriptWriter w = Head({{1, "94216", "in=0x1234"}, {3, "94362", "ai0=2.5"}},
                          {{1, 0x94216, 0, 16}, {3, 0x94362, 0, 8, {9}}});
    Exchanges(w, 60);
    for (uint8_t how = 1; how < 7; ++how) {
      w.byte(1).byte(how).byte(uint8_t(5 * how));
      Exchanges(w, 20);
    }
    w.byte(2).piece(Text("!00"));
    w.byte(3).piece(Text(">+02.500+02.500"));
    Exchanges(w, 20);
    w.byte(8).word(12000);  // past the retry time of a lost module
    Exchanges(w, 40);
    Save(dir, "mangled", w);
  }
  return g_ok;
}
