// A user library's block table as the loader reads it: usrlib_load_all loads "USER_C.DLL"
// and "Brevantix.DLL" from a temporary ROOT (real shared objects, q7_usrlib_fuzz_lib.cpp),
// whose answers come from the input: Q7Blocks_IsValid, the names Q7Blocks_GetBlockName hands
// out (any 16-bit characters, any length, null, repeated, never ending), the information and
// version texts. Then the block walk the registry and the name listing make, the block
// registry's count, class data and find over the libraries' blocks, the project hooks, and
// the release. Each name and text lies in a heap block of exactly its size, so a
// read past its end is seen.
//
// The input: a byte of options (bits 0-1 which libraries are installed: 0 USER_C.DLL with
// every export and Brevantix.DLL with only the required two, 1 the other way round, 2
// Brevantix.DLL alone, 3 USER_C.DLL alone; bit 2 USER_C.DLL valid, bit 3 Brevantix.DLL valid,
// bit 4 and 5 their tables never end); then for USER_C.DLL and for Brevantix.DLL:
//   a count byte: the names that follow, or 0xFE: 1000 + the next byte generated names
//     UB0000, UB0001, ... (each an export: the most a table holds is 1024);
//   each name: a length byte (0xFF: a null name; else its low five bits) and that many
//     16-bit characters, little-endian;
//   the information and version texts: a length byte (0xFF: null) and twice that many
//     characters, taken from the bytes that follow in turn.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/vm/q7_blocks.h"
#include "fuzz/q7_usrlib_fuzz_lib.h"
#include "host/ce_files.h"
#include "platform/usrlib.h"
#include "shell/main/start_routes.h"

#ifndef Q7_USRLIB_FUZZ_FULL
#error "Q7_USRLIB_FUZZ_FULL names the library with every export"
#endif

namespace {

struct Installed {
  std::string root;
  Q7FuzzUsrLibSetFn set[2] = {nullptr, nullptr};  // USER_C.DLL, Brevantix.DLL; null: absent
};

std::vector<Installed>* g_roots = nullptr;

void RemoveRoots() {
  if (!g_roots) return;
  std::error_code ignored;
  for (const Installed& i : *g_roots) std::filesystem::remove_all(i.root, ignored);
}

// Copies the library to ROOT's installation folder under `name` and holds it open, so that
// the loader's own load finds the same instance (and its table) and its release keeps it.
Q7FuzzUsrLibSetFn Install(const std::string& root, const char* library, const char* name) {
  std::string to = root + "/System_Disk/Trelvane/" + name;
  std::error_code error;
  std::filesystem::copy_file(library, to, error);
  if (error) std::abort();
  void* handle = dlopen(to.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::abort();
  }
  auto set = reinterpret_cast<Q7FuzzUsrLibSetFn>(dlsym(handle, "q7_fuzz_usrlib_set"));
  if (!set) std::abort();
  return set;
}

const std::vector<Installed>& Roots() {
  if (g_roots) return *g_roots;
  g_roots = new std::vector<Installed>(4);
  // (USER_C.DLL, Brevantix.DLL) per option: the full or bare library, or none.
  const char* const kChoice[4][2] = {{Q7_USRLIB_FUZZ_FULL, Q7_USRLIB_FUZZ_BARE},
                                     {Q7_USRLIB_FUZZ_BARE, Q7_USRLIB_FUZZ_FULL},
                                     {nullptr, Q7_USRLIB_FUZZ_FULL},
                                     {Q7_USRLIB_FUZZ_FULL, nullptr}};
  for (int k = 0; k < 4; ++k) {
    char pattern[] = "/tmp/q7-usrlib-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    Installed& i = (*g_roots)[k];
    i.root = pattern;
    std::filesystem::create_directories(i.root + "/System_Disk/Trelvane");
    for (int lib = 0; lib < 2; ++lib)
      if (kChoice[k][lib])
        i.set[lib] = Install(i.root, kChoice[k][lib], lib == 0 ? USRLIB_USER_C : USRLIB_BREVANTIX);
  }
  std::atexit(RemoveRoots);
  shell_install_route("user blocks");  // the registry walks the loaded libraries
  return *g_roots;
}

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  uint8_t byte() { return p < end ? *p++ : 0; }
  char16_t wide() {
    uint8_t lo = byte();
    return char16_t(lo | (byte() << 8));
  }
};

// One library's answers, kept alive through its load.
struct Table {
  std::vector<std::unique_ptr<char16_t[]>> store;
  std::vector<const char16_t*> names;
  const char16_t* info = nullptr;
  const char16_t* version = nullptr;

  const char16_t* Keep(const std::u16string& text) {
    store.emplace_back(new char16_t[text.size() + 1]);
    std::memcpy(store.back().get(), text.data(), text.size() * sizeof(char16_t));
    store.back()[text.size()] = u'\0';
    return store.back().get();
  }
  const char16_t* Text(Reader& in) {
    uint8_t n = in.byte();
    if (n == 0xFF) return nullptr;
    std::u16string text;
    for (int k = 0; k < 2 * n; ++k) text += in.p < in.end ? char16_t(*in.p++) : u'x';
    return Keep(text);
  }
  void Read(Reader& in) {
    uint8_t count = in.byte();
    if (count == 0xFE) {
      int many = 1000 + in.byte();
      for (int k = 0; k < many; ++k) {
        char text[16];
        std::snprintf(text, sizeof text, "UB%04d", k);
        names.push_back(Keep(std::u16string(text, text + std::strlen(text))));
      }
    } else {
      for (int k = 0; k < count; ++k) {
        uint8_t n = in.byte();
        if (n == 0xFF) {
          names.push_back(nullptr);
          continue;
        }
        std::u16string name;
        for (int c = 0; c < (n & 31); ++c) name += in.wide();
        names.push_back(Keep(name));
      }
    }
    info = Text(in);
    version = Text(in);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<Installed>& roots = Roots();
  Reader in{data, data + size};
  const uint8_t options = in.byte();
  const Installed& root = roots[options & 3];
  Table tables[2];
  for (int lib = 0; lib < 2; ++lib) {
    tables[lib].Read(in);
    if (!root.set[lib]) continue;
    Q7FuzzUsrLibPlan plan{(options >> (2 + lib)) & 1 ? 1 : 0,
                          int32_t(tables[lib].names.size()),
                          (options >> (4 + lib)) & 1,
                          tables[lib].names.data(),
                          tables[lib].info,
                          tables[lib].version};
    root.set[lib](&plan);
  }
  host_set_root(root.root.c_str());
  usrlib_load_all();
  // The walk over every block, as the registry makes it.
  volatile size_t sink = 0;
  std::vector<std::string> some;
  if (usrlib_begin_blocks()) {
    int index = 0;
    for (int more = usrlib_first_block(&index); more; more = usrlib_next_block(&index)) {
      const char* name = usrlib_block_name(index);
      sink = sink + (name ? std::strlen(name) : 0) + (usrlib_block_handler(index) ? 1 : 0);
      if (name && some.size() < 4) some.push_back(name);
    }
    usrlib_end_blocks(0);
  }
  // The block registry over the maker's table and the libraries: count, class data, and a
  // find of a few of the names (and one no library has).
  Q7FbEnumTarget count{};
  Q7Fb_EnumClasses(Q7FBA_COUNT, &count, 0);
  Q7FbEnumTarget sizes{};
  Q7Fb_EnumClasses(Q7FBA_CLASS_DATA, &sizes, 0);
  some.push_back("UGHOST");
  for (const std::string& name : some) {
    Q7FbEnumTarget find{};
    find.name = name.c_str();
    find.class_id = -1;
    sink = sink + size_t(Q7Fb_EnumClasses(Q7FBA_FIND, &find, 0));
  }
  for (int i = 0; i < USRLIB_ENTRIES; ++i) {
    const UserLibEntry* e = usrlib_entry(i);
    sink = sink + std::strlen(e->info) + std::strlen(e->version);
  }
  usrlib_project_begin();
  usrlib_project_end();
  usrlib_free_all();
  (void)sink;
  return 0;
}
