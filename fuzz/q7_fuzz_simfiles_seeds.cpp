// Seeds of the simulated hardware's files target (fuzz/q7_simfiles_fuzz.cpp): field files
// with the keys of every family as docs/hardware.md and the sim tests give them, the slots'
// faults and the remote-module bus's lines; modules' configuration files as they keep them
// (a configuration, ranges, a counter's signal settings) and damaged ones; the counter
// board's EEPROM blank, with stored settings, with words no operation takes, of the wrong
// size.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/q7_fuzz_net.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::ScriptWriter;

// Writes the seeds of one target, each a byte script with an options byte, field text, state-file
// bytes, EEPROM bytes, bus lines, a time and a second field text. Input fixes that order, Text
// turns strings into bytes for it, and Eeprom makes a 128-byte image with chosen words.
// SimFileSeeds calls them for named cases grouped by layout, from 0 to 3. The order in Input is
// the seeds' format, so the target has to read the parts in the same order. A failed save makes
// the final result false, but the remaining seeds are still tried.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Options: the layout, the slot of the state files, no field file.
ScriptWriter Input(int layout, int slot, const std::string& field, const Bytes& sbus = {},
                   const Bytes& eeprom = {}, const std::string& lines = "", uint16_t ms = 0,
                   const std::string& field2 = "", bool no_field = false) {
  ScriptWriter w;
  // The layout takes bits 0 and 1, the slot bits 2 to 4, the missing field file bit 5: layout 1
  // with slot 5 gives 0x15. A slot must stay within 0 to 7, because 8 << 2 is 0x20 and would read
  // as no_field.
  w.byte(uint8_t(layout | slot << 2 | (no_field ? 0x20 : 0)));
  // Empty parts are written too, so that those behind them keep their place in the script.
  w.piece(Text(field)).piece(sbus).piece(eeprom).piece(Text(lines)).word(ms).piece(Text(field2));
  return w;
}

// The 6361's EEPROM: 64 big-endian words, the mark and version in words 62 and 63.
Bytes Eeprom(std::initializer_list<std::pair<int, uint16_t>> words, uint16_t rest = 0xFFFF) {
  Bytes b(128);
  // The whole image is filled first, so the loop after it only has to overwrite the words that
  // matter.
  for (int i = 0; i < 64; ++i) {
    b[2 * size_t(i)] = uint8_t(rest >> 8);
    b[2 * size_t(i) + 1] = uint8_t(rest);
  }
  // High byte first: {63, 1280} is 0x0500 and puts 05 at byte 126 and 00 at byte 127. Indexes must
  // lie within 0 to 63, and of two entries for one word the later wins.
  for (const auto& [i, v] : words) {
    b[2 * size_t(i)] = uint8_t(v >> 8);
    b[2 * size_t(i) + 1] = uint8_t(v);
  }
  return b;
}

}  // namespace

bool SimFileSeeds(const std::string& dir) {
  bool ok = true;
  auto save = [&](const std::string& name, const ScriptWriter& w) {
    // SaveSeed stands before ok in the condition, so a seed is still written after an earlier one
    // has failed.
    ok = q7fuzz::SaveSeed(dir, name, w.bytes()) && ok;
  };
  // Layout 0: 6183, 6361, 6362, 6395, 6549, 6231, 6314, 6526.
  save("boards",
       Input(0, 1,
             "# boards\nslot0.add0 = 25\nslot0.freq2 = 50\nslot0.in1 = 1\nslot1.add3 = -7\n"
             "slot1.freq0 = 1500\nslot1.eeprom = damaged\nslot2.v0 = 2.5\nslot2.ma3 = 12\n"
             "slot2.v15 = -10.5\nslot3.fault = ready-stuck\nslot4.in = 0x05\nslot5.in = 0xFFFF\n"
             "slot5.in7 = 1\nslot6.in = 0x0F0F\nslot6.dead4 = 1\nslot7.fault = id 42\n"
             "com3.addr1.ai0 = 2.5\ncom3.addr2.freq0 = 100\ncom3.addr4.di = 3\n",
             {}, {}, "", 1500, "slot1.eeprom = blank\nslot3.fault = none\nslot0.add0 = 30\n"));
  // Words not listed, such as 41 and 48 to 51, stay at 0xFFFF as in a blank part. Word 58 holds
  // 32767, the largest value that is still positive as a signed 16-bit number.
  save("eeprom_stored", Input(0, 1, "slot1.freq1 = 20\n", {},
                              Eeprom({{62, 0x8080},
                                      {63, 1280},
                                      {40, 0},
                                      {42, 2},
                                      {43, 3},
                                      {44, 4},
                                      {45, 1},
                                      {46, 3},
                                      {47, 3},
                                      {52, 0x00A5},
                                      {56, 5},
                                      {57, 300},
                                      {58, 32767},
                                      {59, 0x00F0}})));
  // The mark and version are the same as in eeprom_stored, so the difference lies in the settings
  // alone. Word 58 is now 32768, one above the value there, and unlisted words are 0 instead of
  // 0xFFFF.
  save("eeprom_words_refused", Input(0, 1, "", {},
                                     Eeprom({{62, 0x8080},
                                             {63, 1280},
                                             {40, 9},
                                             {41, 0xFFFF},
                                             {42, 0x0105},
                                             {56, 40000},
                                             {57, 0xFFFF},
                                             {58, 32768}},
                                            0)));
  save("eeprom_blank", Input(0, 1, "", {}, Bytes(128, 0xFF)));
  // One byte short of the 128 of an image, and the next seed is one byte over. The 0x80 fill makes
  // word 62 read 0x8080, the mark the stored image carries, so the mark alone does not give these
  // away.
  save("eeprom_short", Input(0, 1, "", {}, Bytes(127, 0x80)));
  save("eeprom_long", Input(0, 1, "", {}, Bytes(129, 0x80)));
  // Mark and version are those of a stored image, but slot 2 of layout 0 is the 6362, not the 6361
  // in slot 1 that owns the EEPROM.
  save("eeprom_in_the_wrong_slot", Input(0, 2, "", {}, Eeprom({{62, 0x8080}, {63, 1280}})));
  save(
      "faults_of_the_slots",
      Input(0, 0,
            "slot0.fault = pulled\nslot1.fault = ready-stuck\nslot2.fault = id 255\nslot3.fault = "
            "id 256\n"
            "slot4.fault = none\nslot5.fault = sideways\nslot8.in = 1\nslot-1.in = 1\nslot.in = 1\n"
            "com41.x = 1\ncom0.x = 1\nnot a line\n= 5\nslot0 = 3\n#only a comment\n",
            {}, {}, "", 600, "slot0.fault = none\n"));
  // Layout 1: 94329, 94965, 94261, 94395, 94452T, 94362, 94362K, 94362A.
  save(
      "bus_modules",
      Input(1, 5,
            "slot0.in = 0x0F\nslot1.in3 = 1\nslot2.in = 0x3\nslot3.fault = late 60\n"
            "slot4.ai0 = 2.5\nslot4.open = 0x81\nslot4.open3 = 1\nslot5.ai0 = 12\nslot5.raw1 = "
            "0x8000\n"
            "slot6.mode = 1\nslot6.ai19 = 4.5\nslot7.status = 15\nslot7.mode = 0\nslot7.ai15 = -3\n"
            "slot2.fault = pieces 20\nslot1.fault = name 87019\nslot0.config = 400600\n",
            Text("0A0600\n0809080A0B0C0D0E\n"), {}, "$002\r%0000080600\r#01\r$0070C108", 800,
            "slot3.fault = reset 200\nslot2.fault = garbled\nslot1.fault = short\nslot0.fault = "
            "refusing\n"));
  // Slot 3 is the 94395, the module whose output the field text sets. The last bus line has no
  // carriage return, so the input ends in the middle of a command.
  save("analog_out_ranges", Input(1, 3, "slot3.ao0 = 1\n", Text("320600\n0123456789ABCDEF\n"), {},
                                  "$0090C3\r#00+05.000\r#01+20.000\r$00B"));
  // The second line has 32 hex digits, the sixteen byte values 08 to 17, where the state in
  // bus_modules has eight.
  save("analog_in_ranges", Input(1, 5, "", Text("080600\n08090A0B0C0D0E0F1011121314151617\n")));
  // The first line is whole but has no line feed, and the second line is absent.
  save("state_no_newline", Input(1, 5, "", Text("080600")));
  // The first line keeps the usual six characters, so its length is right and only the two Z are
  // not hex digits.
  save("state_not_hex", Input(1, 6, "", Text("ZZ0600\nxx\n")));
  save("state_short", Input(1, 7, "", Text("0806")));
  // Layout 2: 94415, 94326, 94293, 94539K, 94596, 94361, 94354, 94164N.
  save(
      "counters_and_mixed",
      Input(2, 4,
            "slot4.freq0 = 1500\nslot4.count1 = 0xFFFFFFF0\nslot4.firmware = b2.5\nslot5.freq7 = "
            "10000000\n"
            "slot5.count5 = 7\nslot6.ai0 = 1.5\nslot6.ai1 = -0.5\nslot7.ai0 = 12\nslot7.in = 0x3c\n"
            "slot7.open1 = 1\nslot0.ai3 = 9.99\nslot3.ai1 = 100\n",
            Text("500600\n2 30 20\n"), {}, "#0\r$0B1\r$01H25\r@00SC01\r$060", 1200));
  // Three numbers, in the same shape as the "2 30 20" of counters_and_mixed, so that only their
  // values differ.
  save("counter_state_out_of_range", Input(2, 4, "", Text("500600\n4 51 99\n")));
  save("counter_state_words", Input(2, 5, "", Text("500600\nmode high low\n")));
  // Layout 3: 94Q62, 94395T, 94452M, 94362D5, 94235, 6143, 6592, 94216.
  save("hart", Input(3, 0,
                     "slot0.ai0 = 16\nslot0.hart0 = answer 0040aabbccdd\nslot0.hart0_pieces = 30\n"
                     "slot0.hart1 = refuse\nslot0.hart2 = error 999\nslot0.hart3 = "
                     "empty\nslot0.hart4 = never\n"
                     "slot0.hart5_delay = 100\nslot0.hart5_preambles = 20\nslot1.open0 = "
                     "1\nslot5.in = 0xFFFFFFFF\n"
                     "slot6.in = 0x0F\nslot7.in2 = 1\n",
                     Text("070600\n0707070707070707\n"), {},
                     "#00HTA0FFFFF82000000000300\r#00HTR0\r#00HTA1FF82000000000000\r#00HTR1", 300));
  // The options byte is 0x27: layout 3, slot 1 and the bit for no field file. The second field
  // text is still given, so the script has one although it starts without.
  save("no_field_file", Input(3, 1, "", Text("300600\n"), {}, "", 100, "slot1.open = 3\n", true));
  // One line of 5011 characters before its line feed, for a reader that takes lines in pieces or
  // into a fixed buffer.
  save("long_line", Input(1, 0, "slot0.in = " + std::string(5000, '1') + "\n"));
  return ok;
}
