// The SMS codec from the PDU layout, byte by byte, and the host's code pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fblib/gsm_pdu.h"
#include "host/codepage.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  EXPECT_EQ(gsm_hex_to_bytes(hex.data(), int(hex.size()), out.data(), int(out.size())),
            int(out.size()));
  return out;
}

// Septets packed from the layout: septet i at bit 7i, low bits first.
Bytes Pack(const Bytes& septets, int fill_bits = 0) {
  Bytes out((septets.size() * 7 + size_t(fill_bits) + 7) / 8, 0);
  for (size_t i = 0; i < septets.size(); ++i)
    for (int b = 0; b < 7; ++b)
      if (septets[i] >> b & 1) {
        size_t bit = size_t(fill_bits) + i * 7 + size_t(b);
        out[bit / 8] = uint8_t(out[bit / 8] | 1 << (bit % 8));
      }
  return out;
}

std::u16string Text(const GsmDeliver& m) { return std::u16string(m.text, m.text + m.length); }

Bytes Submit(const char* number, int coding, const std::string& text, int length = -1) {
  uint8_t pdu[GSM_PDU_SIZE];
  int n = gsm_encode_submit(number, coding, reinterpret_cast<const uint8_t*>(text.data()),
                            length < 0 ? int(text.size()) : length, pdu, GSM_PDU_SIZE);
  return n < 0 ? Bytes{} : Bytes(pdu, pdu + n);
}

TEST(GsmPdu, SubmitLayout) {
  // The number's digits as swapped semi-octets with F after an odd last digit; coding 0,
  // validity 176, 5 septets.
  Bytes hello = FromHex("0011000791942143F50000B005E8329BFD06");
  EXPECT_EQ(Submit("4912345", GSM_CODING_7BIT, "hello"), hello);
  EXPECT_EQ(Submit("+4912345", GSM_CODING_7BIT, "hello"), hello);
  // UCS-2: big-endian characters, the length in bytes.
  EXPECT_EQ(Submit("+491234", GSM_CODING_UCS2, std::string("\x00" "A" "\x4F\x60", 4), 2),
            FromHex("001100069194214300" "08B0" "04" "00414F60"));
  // Escaped characters count two septets; a character the alphabet lacks goes as '?'.
  EXPECT_EQ(Submit("1", GSM_CODING_7BIT, "[\xE7"), Bytes({0x00, 0x11, 0x00, 0x01, 0x91, 0xF1,
                                                         0x00, 0x00, 0xB0, 0x03, 0x1B, 0xDE, 0x0F}));
  // The longest texts go, one more character does not; numbers are digits after one '+'.
  EXPECT_EQ(Submit("1", GSM_CODING_7BIT, std::string(160, 'a')).size(), 10u + 140u);
  EXPECT_EQ(Submit("1", GSM_CODING_UCS2, std::string(140, 'a'), 70).size(), 10u + 140u);
  EXPECT_EQ(Submit("12345678901234567890", GSM_CODING_7BIT, "x").size(), 5u + 10u + 4u + 1u);
  for (const Bytes& refused :
       {Submit("1", GSM_CODING_7BIT, std::string(161, 'a')),
        Submit("1", GSM_CODING_7BIT, std::string(81, '{')),
        Submit("1", GSM_CODING_UCS2, std::string(142, 'a'), 71),
        Submit("1", 4, "x"), Submit("", GSM_CODING_7BIT, "x"), Submit("+", GSM_CODING_7BIT, "x"),
        Submit("+49+1", GSM_CODING_7BIT, "x"), Submit("49 1", GSM_CODING_7BIT, "x"),
        Submit("123456789012345678901", GSM_CODING_7BIT, "x")})
    EXPECT_TRUE(refused.empty());
}

TEST(GsmPdu, AlphabetBothWays) {
  struct Known {
    uint8_t latin1;
    Bytes septets;
  };
  const Known known[] = {{'@', {0x00}},       {0xA3, {0x01}},       {'$', {0x02}},
                         {0xE8, {0x04}},      {'\n', {0x0A}},       {'_', {0x11}},
                         {0xDF, {0x1E}},      {0xA4, {0x24}},       {0xA1, {0x40}},
                         {0xC4, {0x5B}},      {0xA7, {0x5F}},       {0xBF, {0x60}},
                         {0xE0, {0x7F}},      {'[', {0x1B, 0x3C}},  {'|', {0x1B, 0x40}},
                         {'^', {0x1B, 0x14}}, {'\\', {0x1B, 0x2F}}, {0x0C, {0x1B, 0x0A}},
                         {'`', {'?'}},        {0xE7, {'?'}},        {0x80, {'?'}}};
  for (const Known& k : known) {
    uint8_t s[2];
    int taken = 0;
    int n = gsm_latin1_to_septets(&k.latin1, 1, s, 2, &taken);
    EXPECT_EQ(Bytes(s, s + n), k.septets) << int(k.latin1);
  }
  // Every Latin-1 character through a message and back: itself, or '?' where the alphabet
  // has none.
  for (int c = 1; c < 256; ++c) {
    uint8_t ch = uint8_t(c), s[2];
    int taken = 0;
    int n = gsm_latin1_to_septets(&ch, 1, s, 2, &taken);
    Bytes pdu = FromHex("00040291F10000" "42506070809000");
    pdu.push_back(uint8_t(n));
    Bytes ud = Pack(Bytes(s, s + n));
    pdu.insert(pdu.end(), ud.begin(), ud.end());
    GsmDeliver m;
    ASSERT_EQ(gsm_decode_deliver(pdu.data(), int(pdu.size()), &m), 0);
    ASSERT_EQ(m.length, 1);
    EXPECT_TRUE(m.text[0] == ch || (m.text[0] == '?' && s[0] == '?')) << c;
  }
  // An escape before a code the extension table lacks reads as the plain character; a
  // trailing escape and the Greek capitals have no Latin-1 form.
  Bytes pdu = FromHex("00040291F10000" "42506070809000" "04");
  Bytes ud = Pack({0x1B, 0x41, 0x10, 0x1B});
  pdu.insert(pdu.end(), ud.begin(), ud.end());
  GsmDeliver m;
  ASSERT_EQ(gsm_decode_deliver(pdu.data(), int(pdu.size()), &m), 0);
  EXPECT_EQ(Text(m), std::u16string(u"A\u0394?"));
  uint8_t latin[4];
  EXPECT_EQ(gsm_wide_to_latin1(m.text, m.length, latin, 4), 3);
  EXPECT_EQ(std::string(latin, latin + 3), "A??");
}

TEST(GsmPdu, DeliverDecodedAndRefused) {
  // Service centre +49171000, from +4917112345, a time stamp, "hello".
  const std::string head = "0591947101F0" "04" "0A91" "9471113254" "0000" "42506070809000";
  GsmDeliver m;
  Bytes good = FromHex(head + "05" "E8329BFD06");
  ASSERT_EQ(gsm_decode_deliver(good.data(), int(good.size()), &m), 0);
  EXPECT_STREQ(m.number, "4917112345");
  EXPECT_EQ(m.coding, GSM_CODING_7BIT);
  EXPECT_EQ(Text(m), u"hello");

  struct Case {
    std::string hex;
    int result;
    std::u16string text;
  };
  Bytes ud7 = Pack({'S', 'T', 'O', 'P'}, 1);  // after a 6-byte header: one fill bit
  std::string ud7hex;
  for (uint8_t b : ud7) ud7hex += "0123456789ABCDEF"[b >> 4], ud7hex += "0123456789ABCDEF"[b & 15];
  const Case cases[] = {
      {"", -1, u""},
      {"0791947101", -2, u""},                                             // centre cut short
      {"0591947101F0" "01" "0A91", -3, u""},                               // an SMS-SUBMIT
      {"0591947101F0" "06" "0A91" "9471113254" "0000" "42506070809000" "05" "E8329BFD06", -3,
       u""},                                                               // a status report
      {"0591947101F0" "00" "0A91" "9471113254" "0000" "42506070809000" "05" "E8329BFD06", 0,
       u"hello"},                                                          // more to come
      {"00" "04" "1091" "11111111111111111111" "0000" "42506070809000" "00", -4, u""},
      {"00" "04" "0A91" "94711132", -5, u""},                              // number cut short
      {head.substr(0, head.size() - 4), -5, u""},                          // time stamp cut
      {head + "14" "E8329BFD06", -5, u""},                                 // 20 septets in 5 bytes
      {"00" "04" "0191F1" "0000" "42506070809000" "A1" + std::string(282, '0'), -6, u""},
      {"00" "04" "0191F1" "0008" "42506070809000" "03" "004100", -7, u""}, // odd UCS-2
      {"00" "44" "0191F1" "0008" "42506070809000" "04" "0500030102", -7, u""},  // header > data
      {"00" "44" "0191F1" "0008" "42506070809000" "08" "050003010201" "4F60", 0, u"\u4F60"},
      {"00" "44" "0191F1" "0000" "42506070809000" "0B" "050003010201" + ud7hex, 0, u"STOP"},
      {"00" "04" "0191F1" "0018" "42506070809000" "02" "00E9", 0, u"\u00E9"},  // UCS-2, class
      {"00" "04" "0191F1" "0011" "42506070809000" "02" "4121", 0, u"AB"},  // 7-bit, class 1
      {"00" "04" "0191F1" "0004" "42506070809000" "02" "0102", 0, u""},    // 8-bit: no text
  };
  for (const Case& c : cases) {
    Bytes pdu = FromHex(c.hex);
    EXPECT_EQ(gsm_decode_deliver(pdu.data(), int(pdu.size()), &m), c.result) << c.hex;
    if (c.result == 0) {
      EXPECT_EQ(Text(m), c.text) << c.hex;
    }
  }
}

TEST(GsmPdu, Hexadecimal) {
  uint8_t out[4];
  EXPECT_EQ(gsm_hex_to_bytes("0aF1", 4, out, 4), 2);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xF1);
  EXPECT_EQ(gsm_hex_to_bytes("0a1", 3, out, 4), -1);
  EXPECT_EQ(gsm_hex_to_bytes("0G", 2, out, 4), -1);
  EXPECT_EQ(gsm_hex_to_bytes("0011223344", 10, out, 4), -1);
  char hex[5];
  gsm_bytes_to_hex(out, 2, hex);
  EXPECT_STREQ(hex, "0AF1");
}

TEST(CodePage, BothWays) {
  struct Case {
    uint32_t cp;
    std::string text;
    std::u16string wide;
  };
  const Case cases[] = {
      {1252, "Gr\xFC\xDF" "e\x80", u"Gr\u00FC\u00DFe\u20AC"},
      {CE_CP_ACP, "\x80", u"\u20AC"},
      {CE_CP_UTF8, "\xE4\xBD\xA0\xE5\xA5\xBD \xC3\xA9", u"\u4F60\u597D \u00E9"},
      {CE_CP_UTF8, "\xF0\x9F\x98\x80", u"\U0001F600"},
      {936, "\xC4\xE3\xBA\xC3", u"\u4F60\u597D"},
      {28591, "\xE4", u"\u00E4"},
      {1251, "\xC0", u"\u0410"},
  };
  for (const Case& c : cases) {
    uint16_t wide[16];
    int n = ce_codepage_to_wide(c.cp, c.text.data(), uint32_t(c.text.size()), wide, 16);
    EXPECT_EQ(std::u16string(wide, wide + (n < 0 ? 0 : n)), c.wide) << c.cp;
    char back[32];
    int m = ce_wide_to_codepage(c.cp, reinterpret_cast<const uint16_t*>(c.wide.data()),
                                uint32_t(c.wide.size()), back, sizeof back);
    EXPECT_EQ(std::string(back, back + (m < 0 ? 0 : m)), c.text) << c.cp;
  }
  uint16_t wide[4];
  // Bytes that are no character become '?'; a conversion out of room stops at a whole one.
  EXPECT_EQ(ce_codepage_to_wide(CE_CP_UTF8, "a\xFF" "b", 3, wide, 4), 3);
  EXPECT_EQ(std::u16string(wide, wide + 3), u"a?b");
  EXPECT_EQ(ce_codepage_to_wide(CE_CP_UTF8, "a\xF0\x9F\x98\x80", 5, wide, 2), 1);
  const std::u16string ni_hao = u"\u4F60\u597D";
  char out[8];
  EXPECT_EQ(ce_wide_to_codepage(CE_CP_UTF8, reinterpret_cast<const uint16_t*>(ni_hao.data()), 2,
                                out, 5), 3);
  EXPECT_EQ(ce_wide_to_codepage(1252, reinterpret_cast<const uint16_t*>(ni_hao.data()), 2, out,
                                8), 2);
  EXPECT_EQ(std::string(out, 2), "??");
  const uint16_t lone[] = {0xD800, 'x'};
  EXPECT_EQ(ce_wide_to_codepage(CE_CP_UTF8, lone, 2, out, 8), 2);
  EXPECT_EQ(std::string(out, 2), "?x");
  // A code page this system does not know.
  EXPECT_FALSE(ce_codepage_known(12345));
  EXPECT_TRUE(ce_codepage_known(936));
  EXPECT_EQ(ce_codepage_to_wide(12345, "a", 1, wide, 4), -1);
  EXPECT_EQ(ce_wide_to_codepage(12345, wide, 1, out, 8), -1);
}

}  // namespace
