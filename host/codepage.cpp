// Code pages on Linux: glibc's iconv, one character at a time where a character may not fit.
#include "host/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The iconv name of a Windows code page number; false when there is none.
bool iconv_name(uint32_t cp, char* name, size_t size) {
  struct Named {
    uint32_t cp;
    const char* name;
  };
  static constexpr Named kNamed[] = {
      {0, "CP1252"},        {65001, "UTF-8"},      {20127, "ASCII"},
      {20866, "KOI8-R"},    {21866, "KOI8-U"},     {54936, "GB18030"},
      {51932, "EUC-JP"},    {51949, "EUC-KR"},     {50220, "ISO-2022-JP"},
      {10000, "MACINTOSH"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
  };
  for (const Named& n : kNamed)
    if (n.cp == cp) return snprintf(name, size, "%s", n.name) > 0;
  if (cp >= 28591 && cp <= 28599) return snprintf(name, size, "ISO-8859-%u", cp - 28590) > 0;
  // The DOS and Windows code pages keep their numbers in iconv ("CP1251", "CP936", ...).
  if ((cp >= 437 && cp <= 1258) || cp == 1361) return snprintf(name, size, "CP%u", cp) > 0;
  return false;
}

// An iconv descriptor from `from` to `to`, closed with the object.
class Converter {
 public:
  Converter(uint32_t cp, bool to_wide) {
    char name[32];
    if (!iconv_name(cp, name, sizeof name)) return;
    cd_ = to_wide ? iconv_open("UTF-16LE", name) : iconv_open(name, "UTF-16LE");
  }
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // One call of iconv; the error number, or 0.
  int run(const char** in, size_t* in_left, char** out, size_t* out_left) {
    if (iconv(cd_, const_cast<char**>(in), in_left, out, out_left) == size_t(-1)) return errno;
    return 0;
  }
  int flush(char** out, size_t* out_left) {
    return iconv(cd_, nullptr, nullptr, out, out_left) == size_t(-1) ? errno : 0;
  }

 private:
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

bool is_high_surrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

bool ce_codepage_known(uint32_t codepage) {
  Converter c(codepage, true);
  return c.ok();
}

int ce_codepage_to_wide(uint32_t codepage, const char* text, uint32_t n, uint16_t* out,
                        uint32_t max) {
  Converter c(codepage, true);
  if (!c.ok()) return -1;
  uint32_t count = 0;
  const char* in = text;
  size_t in_left = text ? n : 0;
  // A character at a time, so that one that does not fit is not half written: one byte
  // more while the bytes so far begin a sequence of the code page.
  while (in_left > 0 && count < max) {
    uint8_t unit[4];
    size_t produced = 0, take = 1;
    int err = 0;
    for (; take <= in_left && take <= 8; ++take) {
      const char* p = in;
      size_t left = take;
      char* o = reinterpret_cast<char*>(unit);
      size_t o_left = sizeof unit;
      err = c.run(&p, &left, &o, &o_left);
      produced = sizeof unit - o_left;
      if (err != EINVAL) break;
    }
    if (err != 0) {
      // Not a character of the code page: '?' for its first byte, and on with the next one.
      out[count++] = '?';
      in += 1;
      in_left -= 1;
      continue;
    }
    uint32_t units = uint32_t(produced / 2);  // 0 for a shift sequence
    if (count + units > max) break;
    for (uint32_t k = 0; k < units; ++k)
      out[count++] = uint16_t(unit[2 * k] | unit[2 * k + 1] << 8);
    in += take;
    in_left -= take;
  }
  return int(count);
}

int ce_wide_to_codepage(uint32_t codepage, const uint16_t* wide, uint32_t n, char* out,
                        uint32_t max) {
  Converter c(codepage, false);
  if (!c.ok()) return -1;
  uint32_t written = 0;
  for (uint32_t i = 0; wide && i < n;) {
    uint32_t units = 1;
    if (is_high_surrogate(wide[i]) && i + 1 < n && is_low_surrogate(wide[i + 1])) units = 2;
    uint8_t in_bytes[4];
    for (uint32_t k = 0; k < units; ++k) {
      in_bytes[2 * k] = uint8_t(wide[i + k]);
      in_bytes[2 * k + 1] = uint8_t(wide[i + k] >> 8);
    }
    char bytes[16];
    const char* p = reinterpret_cast<const char*>(in_bytes);
    size_t left = 2 * units;
    char* o = bytes;
    size_t o_left = sizeof bytes;
    int err = is_low_surrogate(wide[i]) || (is_high_surrogate(wide[i]) && units == 1)
                  ? EILSEQ
                  : c.run(&p, &left, &o, &o_left);
    size_t produced = sizeof bytes - o_left;
    if (err != 0 || produced == 0) {
      bytes[0] = '?';
      produced = 1;
    }
    if (written + produced > max) break;
    std::memcpy(out + written, bytes, produced);
    written += uint32_t(produced);
    i += units;
  }
  // A code page with shift states ends in its initial state.
  char tail[16];
  char* o = tail;
  size_t o_left = sizeof tail;
  if (c.flush(&o, &o_left) == 0) {
    size_t produced = sizeof tail - o_left;
    if (produced > 0 && written + produced <= max) {
      std::memcpy(out + written, tail, produced);
      written += uint32_t(produced);
    }
  }
  return int(written);
}
