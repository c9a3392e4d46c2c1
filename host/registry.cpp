// Registry values from registry.txt (format in registry.h), kept in memory.
#include "host/registry.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/ce_files.h"
#include "host/host_text.h"

namespace {

// Holds registry values in a map of keys, each a map of values, filled by parsing a text on first
// use and changed only in memory after that. Opening or creating a key gives the caller a
// heap-allocated handle that holds just the key's name, and each query, set or delete looks that
// name up again under one lock. A reload therefore leaves open handles usable, though their keys
// may be gone. Parsing goes line by line: a refused line is reported and counted, and the others
// are kept.
constexpr const char* kPath = "\\System_Disk\\Trelvane\\registry.txt";

struct Value {
  DWORD type;
  std::vector<uint8_t> data;
};

// Owned by the caller from open_key until RegCloseKey deletes it. It names its key instead of
// pointing into g_keys, so clearing the map leaves nothing dangling.
struct Key {
  uint32_t mark;
  std::string name;  // lower case
};
constexpr uint32_t kKeyMark = 0x5245474B;

// Guards g_loaded and g_keys. It is not recursive: load_locked and ensure_loaded expect the caller
// to hold it.
std::mutex g_lock;
bool g_loaded = false;
// key name (lower case) -> value name (lower case) -> value
std::map<std::string, std::map<std::string, Value>> g_keys;

// Lower case and no outer backslashes, so "\Comm\LAN1\" and "comm\lan1" name the same key; null
// gives the empty name.
std::string key_name(const char* subkey) {
  std::string s = host_text::lower(host_text::trim(subkey ? subkey : ""));
  while (!s.empty() && s.front() == '\\') s.erase(s.begin());
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

void warn(int line, const char* what, const std::string& text) {
  fprintf(stderr, "trelvane: registry.txt line %d: %s (%s); line ignored\n", line, what,
          text.c_str());
}

// Parses "a","b" into the texts; false when malformed.
bool parse_texts(const std::string& s, std::vector<std::string>* out) {
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size() || s[i] != '"') return false;
    // There is no escape character: a text ends at the next quote, and a comma inside it is kept.
    size_t end = s.find('"', i + 1);
    if (end == std::string::npos) return false;
    out->push_back(s.substr(i + 1, end - i - 1));
    i = end + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    // Another quoted text must follow the comma, so a trailing comma is refused on the next pass.
    ++i;
  }
}

bool parse_value(const std::string& text, Value* v) {
  std::string lower = host_text::lower(text);
  // The prefix is tested on the lower-case copy, but the texts come from the original, so their
  // case survives.
  if (lower.compare(0, 6, "dword:") == 0) {
    uint64_t n;
    if (!host_text::parse_uint(text.substr(6), 0xFFFFFFFFu, &n)) return false;
    v->type = REG_DWORD;
    v->data.resize(4);
    // Stored in the machine's own byte order, as a caller that copies the data into a DWORD
    // expects.
    uint32_t d = uint32_t(n);
    memcpy(v->data.data(), &d, 4);
    return true;
  }
  bool multi = lower.compare(0, 6, "multi:") == 0;
  std::vector<std::string> texts;
  if (!parse_texts(multi ? text.substr(6) : text, &texts)) return false;
  if (!multi && texts.size() != 1) return false;
  v->type = multi ? REG_MULTI_SZ : REG_SZ;
  // multi:"a","b" becomes a, 0, b, 0, 0 (5 bytes); a plain "a" becomes a, 0 (2 bytes).
  for (const std::string& t : texts) {
    v->data.insert(v->data.end(), t.begin(), t.end());
    v->data.push_back(0);
  }
  if (multi) v->data.push_back(0);
  return true;
}

// Replaces the whole map, including values set through RegSetValueEx.
int load_locked(const char* text) {
  g_keys.clear();
  g_loaded = true;
  int refused = 0, number = 0;
  std::string current;
  bool in_key = false;
  for (const std::string& raw : host_text::lines(text)) {
    ++number;
    std::string line = host_text::trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        warn(number, "a key is written [name]", line);
        ++refused;
        // The values below a refused header are refused too, rather than landing in the key before
        // it.
        in_key = false;
        continue;
      }
      current = key_name(line.substr(1, line.size() - 2).c_str());
      // Creates the key even if no value follows; a repeated header adds to the same key.
      g_keys[current];
      in_key = true;
      continue;
    }
    // The first '=' separates, so later ones belong to the value.
    size_t eq = line.find('=');
    Value v{};
    if (!in_key) {
      warn(number, "a value before any [key]", line);
      ++refused;
    } else if (eq == std::string::npos || host_text::trim(line.substr(0, eq)).empty() ||
               !parse_value(host_text::trim(line.substr(eq + 1)), &v)) {
      warn(number, "not name = \"text\", multi:\"text\",... or dword:number", line);
      ++refused;
    } else {
      g_keys[current][host_text::lower(host_text::trim(line.substr(0, eq)))] = v;
    }
  }
  return refused;
}

int ensure_loaded() {
  if (g_loaded) return 0;
  char path[HOST_PATH_MAX];
  std::string text;
  if (host_map_path(kPath, path, sizeof path) == 0 && !host_text::read_file(path, &text))
    text.clear();  // no file: an empty registry
  return load_locked(text.c_str());
}

Key* key_of(HKEY h) {
  auto* k = static_cast<Key*>(h);
  return (k && k->mark == kKeyMark) ? k : nullptr;
}

LONG open_key(HKEY root, const char* subkey, HKEY* out, bool create) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::string base;
  if (root != HKEY_LOCAL_MACHINE) {
    Key* parent = key_of(root);
    if (!parent) return ERROR_INVALID_PARAMETER;
    base = parent->name;
  }
  std::string name = key_name(subkey);
  // Subkey "LAN1" under a handle for "comm" gives "comm\lan1"; an empty subkey opens the parent's
  // key again.
  if (!base.empty()) name = name.empty() ? base : base + "\\" + name;
  std::lock_guard<std::mutex> guard(g_lock);
  ensure_loaded();
  // Only exact names exist: a header [a\b] does not create "a".
  if (g_keys.find(name) == g_keys.end()) {
    if (!create) return ERROR_FILE_NOT_FOUND;
    g_keys[name];
  }
  *out = new Key{kKeyMark, name};
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyEx(HKEY root, const char* subkey, DWORD, DWORD, HKEY* key) {
  return open_key(root, subkey, key, false);
}

LONG RegCreateKeyEx(HKEY root, const char* subkey, DWORD, char*, DWORD, DWORD, void*, HKEY* key,
                    DWORD* disposition) {
  if (disposition) *disposition = 1;
  return open_key(root, subkey, key, true);
}

LONG RegQueryValueEx(HKEY h, const char* name, DWORD*, DWORD* type, uint8_t* data, DWORD* size) {
  Key* k = key_of(h);
  if (!k) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_lock);
  // No load is needed here, since a handle exists only after open_key has loaded. The key can
  // still be missing after a reload.
  auto key = g_keys.find(k->name);
  if (key == g_keys.end()) return ERROR_FILE_NOT_FOUND;
  auto value = key->second.find(host_text::lower(name ? name : ""));
  if (value == key->second.end()) return ERROR_FILE_NOT_FOUND;
  const Value& v = value->second;
  if (type) *type = v.type;
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  // Read before *size is overwritten: the caller learns the needed size even when the answer is
  // ERROR_MORE_DATA.
  DWORD room = *size;
  *size = DWORD(v.data.size());
  if (!data) return ERROR_SUCCESS;
  if (room < v.data.size()) return ERROR_MORE_DATA;
  memcpy(data, v.data.data(), v.data.size());
  return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY h, const char* name, DWORD, DWORD type, const uint8_t* data, DWORD size) {
  Key* k = key_of(h);
  if (!k || (!data && size)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_lock);
  Value v{type, std::vector<uint8_t>(data, data + size)};
  // Creates the key again if a reload removed it, and replaces the type along with the data.
  g_keys[k->name][host_text::lower(name ? name : "")] = v;
  return ERROR_SUCCESS;
}

LONG RegDeleteValue(HKEY h, const char* name) {
  Key* k = key_of(h);
  if (!k) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(g_lock);
  auto key = g_keys.find(k->name);
  // Removing the last value leaves the key itself in place.
  if (key == g_keys.end() || key->second.erase(host_text::lower(name ? name : "")) == 0)
    return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY h) {
  Key* k = key_of(h);
  if (!k) return ERROR_INVALID_PARAMETER;
  k->mark = 0;
  delete k;
  return ERROR_SUCCESS;
}

int host_registry_load() {
  std::lock_guard<std::mutex> guard(g_lock);
  // Forces ensure_loaded to read the file again; the lock is held throughout, so no other call
  // sees the map half filled.
  g_loaded = false;
  return ensure_loaded();
}

int host_registry_load_text(const char* text) {
  std::lock_guard<std::mutex> guard(g_lock);
  // Also marks the registry as loaded, so a later first use does not replace the text with the
  // file.
  return load_locked(text ? text : "");
}
