// Small helpers for the host layer's settings files: line splitting, trimming and strict
// number parsing (no locale, no overflow).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace host_text {

inline std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return s.substr(b, e - b);
}

inline std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

inline std::vector<std::string> lines(const char* text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string line;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += *p;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// Decimal or 0x hexadecimal, the whole text, at most `max`.
inline bool parse_uint(const std::string& text, uint64_t max, uint64_t* value) {
  std::string s = trim(text);
  if (s.empty()) return false;
  int base = 10;
  size_t i = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (uint64_t(d) > max || v > (max - uint64_t(d)) / uint64_t(base)) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  *value = v;
  return true;
}

// A key made of `prefix` and a number 0..max ("add3" -> 3).
inline bool numbered_key(const std::string& key, const char* prefix, uint64_t max, int* n) {
  size_t len = strlen(prefix);
  uint64_t v = 0;
  if (key.size() <= len || key.compare(0, len, prefix) != 0 ||
      !parse_uint(key.substr(len), max, &v))
    return false;
  *n = int(v);
  return true;
}

// An optional sign, then as parse_uint; |value| at most `max`.
inline bool parse_int(const std::string& text, uint64_t max, int64_t* value) {
  std::string s = trim(text);
  bool minus = !s.empty() && s[0] == '-';
  uint64_t v = 0;
  if (!parse_uint(minus || (!s.empty() && s[0] == '+') ? s.substr(1) : s, max, &v)) return false;
  *value = minus ? -int64_t(v) : int64_t(v);
  return true;
}

// A finite decimal number ("12", "-3.5", "1e3"), the whole text.
inline bool parse_real(const std::string& text, double* value) {
  std::string s = trim(text);
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  char* end = nullptr;
  double v = strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !(v == v) || v > 1e300 || v < -1e300) return false;
  *value = v;
  return true;
}

// Reads a whole (small) file; false when it cannot be read.
bool read_file(const std::string& host_path, std::string* out, size_t limit = 1 << 20);

}  // namespace host_text
