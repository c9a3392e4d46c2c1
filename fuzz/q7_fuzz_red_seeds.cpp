// Seeds of the redundancy target (fuzz/q7_red_fuzz.cpp): the active side's half of whole
// sessions, as tests/red/red_client_test.cpp plays it: the first status message, the
// code-information block (equal code, other code sent whole, damaged code, none), "{MR}" and
// data streams (a full copy of every exchanged table, changed pieces, retain pages and the
// flag word, the schedule file, the network-and-clock record with good and bad settings),
// code changes and stops of the active side, and streams that break the format.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "fuzz/q7_fuzz_net.h"
#include "fuzz/q7_fuzz_red.h"
#include "tests/red/red_net_clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes Piece(uint8_t table, uint32_t offset, const Bytes& data) {
  return Cat({{table}, Be32(uint32_t(data.size())), Be32(offset), data});
}

Bytes Short(uint8_t type, const Bytes& data) {
  return Cat({{type, uint8_t(data.size()), uint8_t(data.size() >> 8)}, data});
}

using redtest::NetClock;
using redtest::NetClockTime;
using redtest::NoLan;

Bytes Message(char a, char b) { return {'{', uint8_t(a), uint8_t(b), '}'}; }

uint32_t CrcOf(const Bytes& code) {
  return code.size() < 4 ? 0xFFFFFFFFu
                         : uint32_t(code[code.size() - 4]) | uint32_t(code[code.size() - 3]) << 8 |
                               uint32_t(code[code.size() - 2]) << 16 | uint32_t(code.back()) << 24;
}

// Mirroring COM7 for 3 s at 9600,E,8,1; the code's CRC and size; the schedule file's.
Bytes CodeInfo(char role, uint32_t crc, uint32_t size, uint32_t sched_size = 0,
               uint16_t sched_crc = 0) {
  Bytes b = Cat({Message(role, '1'), Be32(crc), Be32(size)});
  b.resize(512, 0);
  b[12] = 1;
  b[13] = 7;
  b[14] = 3;
  const size_t com7 = 45 + 4 * 6;
  b[com7] = 6;
  b[com7 + 1] = 2;
  b[com7 + 2] = 8;
  b[com7 + 3] = 1;
  const Bytes s = Be32(sched_size);
  std::copy(s.begin(), s.end(), b.begin() + 205);
  b[209] = uint8_t(sched_crc);
  b[210] = uint8_t(sched_crc >> 8);
  return b;
}

Bytes InfoOf(const Bytes& code) { return CodeInfo('M', CrcOf(code), uint32_t(code.size())); }

// A stream: "{MD}", the records, the closing record.
Bytes Stream(const Bytes& records, const Bytes& closing = NoLan()) {
  return Cat({Message('M', 'D'), records, closing});
}

// The exchanged tables of the application's database and their sizes, as the server's
// images hold them: the variables and the raw area, and with `all` the others too (the
// blocks' class and instance data, sized by the blocks' owners, which this program has not,
// a piece of 8 bytes each). The status table keeps what the copy's build made of it.
std::vector<std::pair<uint8_t, uint32_t>> Tables(const Bytes& app, bool all) {
  Q7CodeImage image{app.data(), uint32_t(app.size())};
  Q7DbTable d[Q7TB_COUNT];
  std::vector<std::pair<uint8_t, uint32_t>> out;
  if (Q7DB_ComputeLayout(&image, d) != 0) return out;
  for (uint8_t t : {4, 5, 6, 7, 8, 9, 10, 18, 20, 21, 23, 35}) {
    if (!all && (t < 6 || (t > 10 && t != 35))) continue;
    uint64_t bytes = d[t].byte_size ? d[t].byte_size : uint64_t(d[t].capacity) * d[t].element_size;
    bytes = (bytes + 7) & ~uint64_t(7);
    if (bytes) out.emplace_back(t, uint32_t(bytes));
  }
  if (all) {
    out.emplace_back(Q7TB_CLASSDATA, 8);
    out.emplace_back(Q7TB_INSTDATA, 8);
  }
  return out;
}

// Those tables whole, in pieces of 1431 bytes, as the first stream after a connect.
Bytes FullCopy(const Bytes& app, uint8_t fill, bool all = false) {
  Bytes records;
  for (const auto& [t, size] : Tables(app, all))
    for (uint32_t at = 0; at < size; at += 1431)
      records = Cat({records, Piece(t, at, Bytes(std::min<uint32_t>(1431, size - at), fill))});
  return records;
}

}  // namespace

bool RedSeeds(const std::string& dir) {
  bool ok = true;
  const Bytes app = q7fuzz::RedApp(), other = q7fuzz::RedApp("REDFZ2", 40);
  auto save = [&](const std::string& name, uint8_t options, const Bytes& session) {
    ok = q7fuzz::SaveSeed(dir, name, Cat({{options}, session})) && ok;
  };
  // Up to the copy: equal code, "{MR}" builds it.
  const Bytes begin = Cat({Message('M', 'R'), InfoOf(app), Message('M', 'R')});
  const Bytes count = {111, 0, 0, 0};

  // A hot take-over: a full copy, then streams of changed pieces, then the active side goes.
  save("hot_takeover", 0,
       Cat({begin, Stream(FullCopy(app, 0)), Stream(Piece(8, 0, count)),
            Stream(Cat({Piece(8, 4, {1, 2, 3, 4}), Piece(6, 0, {1})}))}));
  save("two_full_copies", 0,
       Cat({begin, Stream(FullCopy(app, 0x11, true)), Stream(FullCopy(app, 0x22, true))}));
  // The code comes from the active side: none in ROOT, or other code.
  save("code_downloaded", 1,
       Cat({Message('M', 'R'), InfoOf(app), app, Message('M', 'R'), Stream(FullCopy(app, 0))}));
  save("other_code", 0,
       Cat({Message('M', 'R'), InfoOf(other), other, Message('M', 'R'),
            Stream(Piece(8, 0, count))}));
  Bytes damaged = other;
  damaged[damaged.size() / 2] ^= 0x5A;
  save("damaged_code", 0,
       Cat({Message('M', 'R'), InfoOf(other), damaged, Message('M', 'R'),
            Stream(Piece(8, 0, count))}));
  save("code_cut_off", 1,
       Cat({Message('M', 'R'), InfoOf(app), Bytes(app.begin(), app.begin() + 300)}));
  save("no_code_at_master", 1,
       Cat({Message('?', 'R'), CodeInfo('?', 0xFFFFFFFFu, 0), Message('?', '0')}));
  // The active side changes its code, and stops its application.
  save("code_changed", 0,
       Cat({begin, Stream(Piece(8, 0, count)), Message('M', '3'), InfoOf(other), other,
            Message('M', 'R'), Stream(Piece(8, 0, count))}));
  save("master_stops", 0,
       Cat({begin, Stream(Piece(8, 0, count)), Message('M', '0'), Message('M', 'R'),
            Stream(Piece(8, 0, count))}));
  save("role_none", 0, Cat({Message('?', 'R'), InfoOf(app), Message('?', 'R'), Message('?', '0')}));
  // The schedule file (its path is read, never used), against a local one or none.
  const Bytes file(3000, 'n');
  Bytes start = {252, 6, 9};
  for (char ch : std::string("..\\..\\evil.txt.")) start.push_back(uint8_t(ch));
  const Bytes schedule = Cat({start,
                              Short(251, Bytes(file.begin(), file.begin() + 1340)),
                              Short(251, Bytes(file.begin() + 1340, file.begin() + 2680)),
                              Short(251, Bytes(file.begin() + 2680, file.end())),
                              {250}});
  save("schedule_file", 2,
       Cat({Message('M', 'R'), CodeInfo('M', CrcOf(app), uint32_t(app.size()), 3000, 0x1234),
            Message('M', 'R'), Stream(schedule)}));
  // Retain pages and the flag word, committed at the closing record.
  const Bytes retain = Cat(
      {{254, 3}, Bytes(400, 0x33), {254, 139}, Bytes(400, 0x44), {253, 0xD2, 0x02, 0x96, 0x49}});
  save("retain", 0, Cat({begin, Stream(retain), Stream(Piece(8, 0, count))}));
  save("unknown_record", 0,
       Cat({begin, Stream(Cat({Short(77, Bytes(20, 0)), Piece(8, 0, count)}))}));
  // The network-and-clock record: the first in a role, then the checks of address and clock.
  const struct {
    const char* name;
    std::array<uint8_t, 4> address, mask, gateway;
    NetClockTime clock;
  } netclocks[] = {
      {"netclock", {10, 1, 2, 11}, {255, 255, 255, 0}, {10, 1, 2, 1}, {2024, 5, 10, 12, 0, 3}},
      {"netclock_all_ones", {255, 255, 255, 255}, {0, 0, 0, 0}, {0, 0, 0, 0}, {}},
      {"netclock_gateway_all_ones", {10, 1, 2, 11}, {255, 255, 255, 0}, {255, 255, 255, 255}, {}},
      {"netclock_mask_with_a_hole", {10, 1, 2, 11}, {255, 0, 255, 0}, {0, 0, 0, 0}, {}},
      {"netclock_broadcast", {10, 1, 2, 255}, {255, 255, 255, 0}, {0, 0, 0, 0}, {}},
      {"netclock_not_a_host", {224, 0, 0, 5}, {255, 255, 255, 0}, {0, 0, 0, 0}, {}},
      {"netclock_gateway_elsewhere", {10, 1, 2, 11}, {255, 255, 255, 0}, {10, 9, 9, 1}, {}},
  };
  const struct {
    const char* name;
    NetClockTime clock;
  } clocks[] = {
      {"clock_before_midnight", {2024, 5, 10, 23, 59, 50}},
      {"clock_after_midnight", {2024, 5, 10, 0, 0, 10}},
      {"clock_1999", {1999, 5, 10, 12, 0, 0}},
      {"clock_month_13", {2024, 13, 10, 12, 0, 0}},
  };
  // Each in the first stream of a role, and a second stream that names another address.
  const Bytes next = Stream(Piece(8, 0, count), NetClock({10, 1, 2, 12}, {255, 255, 255, 0}, {}));
  for (const auto& c : netclocks)
    save(c.name, 0,
         Cat({begin, Stream(Piece(8, 0, count), NetClock(c.address, c.mask, c.gateway, c.clock)),
              next}));
  for (const auto& c : clocks)
    save(c.name, 0,
         Cat({begin,
              Stream(Piece(8, 0, count),
                     NetClock({10, 1, 2, 11}, {255, 255, 255, 0}, {10, 1, 2, 1}, c.clock)),
              next}));
  // Streams that break the format: the copy keeps the last complete one.
  const struct {
    const char* name;
    Bytes records;
  } broken[] = {
      {"piece_of_1441", Piece(8, 0, Bytes(1441, 1))},
      {"piece_of_size_0", Piece(8, 0, {})},
      {"piece_past_its_table", Piece(35, 60, Bytes(8, 9))},
      {"offset_that_wraps", Piece(8, 0xFFFFFFFE, Bytes(4, 9))},
      {"table_not_exchanged", Piece(19, 0, Bytes(4, 9))},
      {"retain_block_140", Cat({{254, 140}, Bytes(400, 0)})},
      {"record_of_1421", Short(77, Bytes(1421, 0))},
  };
  for (const auto& b : broken)
    save(b.name, 0, Cat({begin, Stream(Piece(8, 0, count)), Stream(b.records)}));
  save("stream_broken_off", 0,
       Cat({begin, Stream(Piece(8, 0, count)), Message('M', 'D'), Piece(8, 0, {222, 0, 0, 0})}));
  return ok;
}
