// SMS PDUs and the GSM 7-bit default alphabet. Every length the modem hands over is checked
// against the bytes that hold it before a byte is read.
#include "fblib/gsm_pdu.h"

#include <cstring>

namespace {

constexpr uint16_t kEscape = 0x1B;

// The default alphabet: septet -> character (the escape itself is kEscape).
constexpr uint16_t kAlphabet[128] = {
    '@',    0xA3,   '$',    0xA5,   0xE8,   0xE9,   0xF9,   0xEC,    // 0x00
    0xF2,   0xC7,   '\n',   0xD8,   0xF8,   '\r',   0xC5,   0xE5,    // 0x08
    0x394,  '_',    0x3A6,  0x393,  0x39B,  0x3A9,  0x3A0,  0x3A8,   // 0x10
    0x3A3,  0x398,  0x39E,  kEscape, 0xC6,  0xE6,   0xDF,   0xC9,    // 0x18
    ' ',    '!',    '"',    '#',    0xA4,   '%',    '&',    '\'',    // 0x20
    '(',    ')',    '*',    '+',    ',',    '-',    '.',    '/',     // 0x28
    '0',    '1',    '2',    '3',    '4',    '5',    '6',    '7',     // 0x30
    '8',    '9',    ':',    ';',    '<',    '=',    '>',    '?',     // 0x38
    0xA1,   'A',    'B',    'C',    'D',    'E',    'F',    'G',     // 0x40
    'H',    'I',    'J',    'K',    'L',    'M',    'N',    'O',     // 0x48
    'P',    'Q',    'R',    'S',    'T',    'U',    'V',    'W',     // 0x50
    'X',    'Y',    'Z',    0xC4,   0xD6,   0xD1,   0xDC,   0xA7,    // 0x58
    0xBF,   'a',    'b',    'c',    'd',    'e',    'f',    'g',     // 0x60
    'h',    'i',    'j',    'k',    'l',    'm',    'n',    'o',     // 0x68
    'p',    'q',    'r',    's',    't',    'u',    'v',    'w',     // 0x70
    'x',    'y',    'z',    0xE4,   0xF6,   0xF1,   0xFC,   0xE0,    // 0x78
};

// The extension table: the septet after an escape -> character.
struct Extension {
  uint8_t septet;
  uint16_t character;
};
constexpr Extension kExtension[] = {
    {0x0A, 0x0C}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},
    {0x3C, '['},  {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC},
};

// Septets of one character: 1 or 2 (escape first), 0 when the alphabet lacks it.
int septets_of(uint16_t ch, uint8_t out[2]) {
  if (ch == kEscape) return 0;
  for (int s = 0; s < 128; ++s)
    if (kAlphabet[s] == ch) {
      out[0] = uint8_t(s);
      return 1;
    }
  for (const Extension& e : kExtension)
    if (e.character == ch) {
      out[0] = uint8_t(kEscape);
      out[1] = e.septet;
      return 2;
    }
  return 0;
}

// Septets packed 7 bits each, the first in the low bits of the first byte.
int pack(const uint8_t* septets, int n, uint8_t* out) {
  int bytes = (n * 7 + 7) / 8;
  std::memset(out, 0, size_t(bytes));
  for (int i = 0; i < n; ++i) {
    int bit = i * 7, at = bit / 8, shift = bit % 8;
    out[at] = uint8_t(out[at] | (septets[i] & 0x7F) << shift);
    if (shift > 1) out[at + 1] = uint8_t(out[at + 1] | (septets[i] & 0x7F) >> (8 - shift));
  }
  return bytes;
}

// Septet i of packed data (the caller has checked that it lies within the data).
uint8_t septet_at(const uint8_t* data, int i) {
  int bit = i * 7, at = bit / 8, shift = bit % 8;
  unsigned v = unsigned(data[at]) >> shift;
  if (shift > 1) v |= unsigned(data[at + 1]) << (8 - shift);
  return uint8_t(v & 0x7F);
}

// The alphabet of a data coding scheme (3GPP TS 23.038): 0 7-bit, 8 UCS-2, 4 8-bit or
// anything this driver does not turn into text (compressed, reserved).
uint8_t alphabet_of(uint8_t dcs) {
  switch (dcs >> 4) {
    case 0x0: case 0x1: case 0x2: case 0x3:   // general coding, with or without a class
    case 0x4: case 0x5: case 0x6: case 0x7:   // the same, marked for deletion
      if (dcs & 0x20) return 4;                // compressed
      switch ((dcs >> 2) & 3) {
        case 0: return GSM_CODING_7BIT;
        case 2: return GSM_CODING_UCS2;
        default: return 4;
      }
    case 0xC: case 0xD: return GSM_CODING_7BIT;  // message waiting, 7-bit
    case 0xE: return GSM_CODING_UCS2;             // message waiting, UCS-2
    case 0xF: return (dcs & 0x04) ? 4 : GSM_CODING_7BIT;
    default: return 4;
  }
}

}  // namespace

int gsm_latin1_to_septets(const uint8_t* text, int n, uint8_t* septets, int max, int* taken) {
  int count = 0, i = 0;
  for (; i < n; ++i) {
    uint8_t s[2];
    int k = septets_of(text[i], s);
    if (k == 0) {
      s[0] = '?';
      k = 1;
    }
    if (count + k > max) break;
    for (int j = 0; j < k; ++j) septets[count++] = s[j];
  }
  if (taken) *taken = i;
  return count;
}

bool gsm_number_ok(const char* number, int n) {
  int i = (n > 0 && number[0] == '+') ? 1 : 0;
  if (n - i < 1 || n - i > GSM_MAX_DIGITS) return false;
  for (; i < n; ++i)
    if (number[i] < '0' || number[i] > '9') return false;
  return true;
}

int gsm_encode_submit(const char* number, int coding, const uint8_t* text, int length,
                      uint8_t* pdu, int size) {
  int n = number ? int(strnlen(number, GSM_MAX_DIGITS + 2)) : 0;
  if (!gsm_number_ok(number, n) || length < 0 || (!text && length > 0)) return -1;
  const char* digits = number[0] == '+' ? number + 1 : number;
  int d = number[0] == '+' ? n - 1 : n;

  uint8_t septets[GSM_MAX_SEPTETS];
  int units = 0, ud_bytes = 0;
  if (coding == GSM_CODING_7BIT) {
    int taken = 0;
    units = gsm_latin1_to_septets(text, length, septets, GSM_MAX_SEPTETS, &taken);
    if (taken != length) return -1;  // longer than one message
    ud_bytes = (units * 7 + 7) / 8;
  } else if (coding == GSM_CODING_UCS2) {
    if (length > GSM_MAX_UCS2) return -1;
    units = 2 * length;
    ud_bytes = units;
  } else {
    return -1;
  }
  int total = 4 + 1 + (d + 1) / 2 + 3 + 1 + ud_bytes;
  if (total > size) return -1;

  int p = 0;
  pdu[p++] = 0x00;        // the modem's own service centre
  pdu[p++] = 0x11;        // SMS-SUBMIT, relative validity period
  pdu[p++] = 0x00;        // message reference: the modem's
  pdu[p++] = uint8_t(d);  // digits of the destination
  pdu[p++] = 0x91;        // international number
  for (int i = 0; i < d; i += 2) {
    uint8_t lo = uint8_t(digits[i] & 0x0F);
    uint8_t hi = i + 1 < d ? uint8_t(digits[i + 1] & 0x0F) : 0x0F;
    pdu[p++] = uint8_t(hi << 4 | lo);
  }
  pdu[p++] = 0x00;                  // protocol identifier
  pdu[p++] = uint8_t(coding);       // data coding scheme
  pdu[p++] = 0xB0;                  // validity period 176: 10 days
  pdu[p++] = uint8_t(units);        // user data length: septets, or bytes of UCS-2
  if (coding == GSM_CODING_7BIT) {
    p += pack(septets, units, pdu + p);
  } else {
    std::memcpy(pdu + p, text, size_t(units));
    p += units;
  }
  return p;
}

int gsm_decode_deliver(const uint8_t* pdu, int n, GsmDeliver* out) {
  std::memset(out, 0, sizeof *out);
  if (!pdu || n <= 0) return -1;
  int p = 1 + pdu[0];  // past the service centre
  if (n < p + 1) return -2;
  uint8_t first = pdu[p++];
  if ((first & 0x03) != 0) return -3;  // SMS-DELIVER
  bool header = (first & 0x40) != 0;

  if (n < p + 2) return -5;
  int digits = pdu[p++];
  p++;  // type of number
  if (digits > GSM_MAX_SENDER) return -4;
  int number_bytes = (digits + 1) / 2;
  if (n < p + number_bytes) return -5;
  for (int i = 0; i < digits; ++i) {
    uint8_t b = pdu[p + i / 2];
    out->number[i] = char(((i & 1) ? b >> 4 : b & 0x0F) + 0x30);
  }
  p += number_bytes;

  if (n < p + 1 + 1 + 7 + 1) return -5;
  p++;  // protocol identifier
  uint8_t alphabet = alphabet_of(pdu[p++]);
  p += 7;  // service centre time stamp
  int udl = pdu[p++];
  const uint8_t* ud = pdu + p;
  int room = n - p;

  if (alphabet == GSM_CODING_7BIT) {
    if (room < (udl * 7 + 7) / 8) return -5;
    if (udl > GSM_MAX_SEPTETS) return -6;
    int first_septet = 0;
    if (header) {
      if (udl == 0) return -7;
      int header_bytes = 1 + ud[0];
      first_septet = (header_bytes * 8 + 6) / 7;  // the header and its fill bits
      if (first_septet > udl) return -7;
    }
    out->coding = GSM_CODING_7BIT;
    int count = 0;
    for (int i = first_septet; i < udl; ++i) {
      uint8_t s = septet_at(ud, i);
      uint16_t ch = kAlphabet[s];
      if (ch == kEscape) {
        if (i + 1 >= udl) {
          ch = '?';
        } else {
          uint8_t e = septet_at(ud, ++i);
          ch = kAlphabet[e];  // a code the extension table lacks reads as the plain one
          for (const Extension& x : kExtension)
            if (x.septet == e) ch = x.character;
          if (ch == kEscape) ch = '?';
        }
      }
      out->text[count++] = ch;
    }
    out->length = uint16_t(count);
    return 0;
  }
  if (room < udl) return -5;
  if (udl > 2 * GSM_MAX_UCS2) return -6;
  int start = 0;
  if (header) {
    if (udl == 0 || 1 + ud[0] > udl) return -7;
    start = 1 + ud[0];
  }
  if (alphabet != GSM_CODING_UCS2) {
    out->coding = 4;  // 8-bit data: no text
    return 0;
  }
  if ((udl - start) % 2 != 0) return -7;
  out->coding = GSM_CODING_UCS2;
  int count = 0;
  for (int i = start; i + 1 < udl; i += 2) out->text[count++] = uint16_t(ud[i] << 8 | ud[i + 1]);
  out->length = uint16_t(count);
  return 0;
}

void gsm_bytes_to_hex(const uint8_t* bytes, int n, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  out[2 * n] = 0;
}

int gsm_hex_to_bytes(const char* hex, int n, uint8_t* out, int max) {
  if (n < 0 || n % 2 != 0 || n / 2 > max) return -1;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (int i = 0; i < n; i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[i / 2] = uint8_t(hi << 4 | lo);
  }
  return n / 2;
}

int gsm_wide_to_latin1(const uint16_t* wide, int n, uint8_t* out, int max) {
  int count = 0;
  for (int i = 0; i < n && count < max; ++i) out[count++] = wide[i] <= 0xFF ? uint8_t(wide[i]) : '?';
  return count;
}
