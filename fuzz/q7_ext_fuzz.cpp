// External-variable links against a producer on loopback whose frames come from the input,
// while time passes (the 5-s silence) and the producer drops and takes connections. One link
// or a pair, with or without the stamp check, bound to local variables of every type and
// kind, a raw-area entry among them. Nothing may be written outside a variable or read
// outside the received frame.
//
// The input (see Script): a byte of options (bit 0 a pair, bit 1 no stamp check); then
// steps, each an operation byte, a link byte (mod 2: the link's connection at the producer)
// and the operation's own bytes, followed by a cycle of the links:
//   0 send a piece as it stands   1 send an event frame: a kind byte, a count byte and a
//   piece of events, the length field made to fit   2 time passes: a word of ms
//   3 the producer closes   4 read what arrived (the links' requests)   5 one more cycle
// Values go to producer addresses 1..13 (BOOL, SINT, USINT, INT, UINT, DINT, UDINT, REAL,
// LREAL, LINT, ULINT, TIME, STRING) and 14 (a raw-area DINT, the failure mask, the time and
// date entries, and an entry of an unknown type code).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "comm/q7_ext.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_net.h"
#include "shell/main/start_routes.h"
#include "tests/builder/q7_image_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::Script;

void Le16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

void Link(Bytes& out, uint16_t port, uint16_t flags, uint16_t first, uint16_t count) {
  const std::string address = "127.0.0.1";
  Le16(out, uint16_t(10 + address.size() + 1));
  Le16(out, port);
  Le16(out, flags);
  Le16(out, first);
  Le16(out, count);
  out.insert(out.end(), address.begin(), address.end());
  out.push_back(0);
}

void Entry(Bytes& out, uint8_t type, uint8_t kind, uint16_t index, uint16_t address,
           int64_t raw = -1) {
  out.push_back(type);
  out.push_back(uint8_t(kind | (raw >= 0 ? 0x80 : 0)));
  Le16(out, index);
  Le16(out, address);
  if (raw >= 0)
    for (int s = 0; s < 32; s += 8) out.push_back(uint8_t(raw >> s));
}

// The application: one link or a pair to the producer's port, each with the same list.
Bytes Image(uint16_t port, bool pair, uint16_t flags) {
  Q7ImageBuilder b;
  b.app("EXTFZ", 1);
  b.raw(16);
  struct Var { uint8_t type; uint16_t index; };
  std::vector<Var> values = {
      {Q7T_BOOL, b.var_bool("B").index},       {Q7T_SINT, b.var_sint("SI").index},
      {Q7T_USINT, b.var_usint("US").index},    {Q7T_INT, b.var_int("I").index},
      {Q7T_UINT, b.var_uint("UI").index},      {Q7T_DINT, b.var_dint("D").index},
      {Q7T_UDINT, b.var_udint("UD").index},    {Q7T_REAL, b.var_real("R").index},
      {Q7T_LREAL, b.var_lreal("LR").index},    {Q7T_LINT, b.var_lint("L").index},
      {Q7T_ULINT, b.var_ulint("UL").index},    {Q7T_TIME, b.var_time("T").index},
      {Q7T_STRING, b.var_string("S", 8).index}};
  const uint16_t status = b.var_dint("ST").index, flag = b.var_bool("SB").index,
                 bits = b.var_int("BITS").index, mask = b.var_dint("MASK").index,
                 stamp = b.var_udint("TOD").index, date = b.var_udint("DATE").index;
  Bytes list;
  Entry(list, Q7T_DINT, 2, status, 0);
  Entry(list, Q7T_BOOL, 2, flag, 0);
  for (uint8_t n = 0; n < 7; ++n) Entry(list, Q7T_INT, uint8_t(6 + 16 * (n + 1)), bits, 0);
  uint16_t address = 1;
  for (const Var& v : values) Entry(list, v.type, 1, v.index, address++);
  Entry(list, Q7T_DINT, 1, 0, address, 4);  // raw area, offset 4
  Entry(list, Q7T_DINT, 3, mask, address);
  Entry(list, Q7T_UDINT, 4, stamp, address);
  Entry(list, Q7T_UDINT, 5, date, address);
  Entry(list, 200, 1, values[0].index, address);  // a type code with no table
  const uint16_t count = uint16_t(7 + 2 + values.size() + 5);
  Bytes vars = list;
  if (pair) vars.insert(vars.end(), list.begin(), list.end());
  vars.push_back(0);
  Bytes links;
  Link(links, port, uint16_t(flags | (pair ? 0x10 : 0)), 0, count);
  if (pair) Link(links, port, uint16_t(flags | 0x20), count, count);
  links.push_back(0);
  links.push_back(0);
  b.ext_links(links, vars);
  b.program("MAIN", {68});  // OP_RET
  return b.build();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint16_t port = 0;
  static const int listener = q7fuzz::Listen(&port);
  static const bool installed = (shell_install_route("database services"), true);
  (void)installed;
  if (listener < 0) return 0;
  Script s(data, size);
  const uint8_t options = s.byte();
  const bool pair = options & 1;
  const Bytes image = Image(port, pair, (options & 2) ? 0x40 : 0);
  Q7CodeImage im{image.data(), uint32_t(image.size())};
  Q7FuzzDb fdb;
  if (Q7Fuzz_Build(&im, &fdb) && fdb.rc == 0) {
    Q7Database* db = fdb.db;
    Q7Ext_OpenAll(db);
    int producer[2] = {-1, -1};
    uint32_t now = 100000;
    for (int step = 0; step < 256 && s.more(); ++step) {
      const unsigned op = s.pick(6);
      int& c = producer[s.pick(2)];
      switch (op) {
        case 0:
          q7fuzz::SendPiece(c, s, 1100);
          break;
        case 1: {
          const uint8_t kind = s.byte(), count = s.byte();
          const Bytes events = s.piece(1100);
          Bytes f = {'Q', '7', uint8_t((events.size() + 2) >> 8), uint8_t(events.size() + 2), kind,
                     count};
          f.insert(f.end(), events.begin(), events.end());
          q7fuzz::Send(c, f.data(), f.size());
          break;
        }
        case 2:
          now += s.word();
          break;
        case 3:
          q7fuzz::Close(&c);
          break;
        case 4:
          q7fuzz::Drain(c);
          break;
        default:
          Q7Ext_Cycle(db, now);
      }
      Q7Ext_Cycle(db, now);
      for (int& fd : producer)
        if (fd < 0) fd = q7fuzz::Accept(listener);
    }
    Q7Ext_CloseAll(db);
    for (int& fd : producer) q7fuzz::Close(&fd);
    q7fuzz::CloseWaiting(listener);
    Q7Fuzz_ReadDatabase(db);
  }
  Q7Fuzz_Stop(&fdb);
  Q7DB_ReleaseImage(&im);
  return 0;
}
