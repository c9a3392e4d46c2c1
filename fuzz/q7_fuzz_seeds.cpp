// Writes the seed corpus of the code-image fuzz target: images from the test builder that
// reach every section, so that mutations start from structure rather than noise.
// Usage: q7_fuzz_seeds <code folder> [<hot folder>]
// With a second folder, each image's built database goes there too, as a "\q7.hot" would
// hold it, for the hot-image target.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "tests/builder/q7_image_builder.h"

namespace {

// Builds small code images in memory, each leaning on a different group of builder calls, and
// writes each one as a .cod file. Given a second folder, it also lays out and builds the image's
// database and writes that block there as a .hot file. main runs the cases in order through save,
// which calls write and then, when hot_dir is set, saveHot. A failed case is reported on stderr
// and turns the exit status to 1, but the later cases still run. Both folders must exist
// beforehand, since nothing here creates them.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
  return v;
}

// Set by main before the first save; while it is empty, save leaves the hot images out.
std::string hot_dir;

bool write(const std::string& path, const void* p, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(p, 1, n, f) == n;
  // The close comes first in the test so that it happens even after a short write, and its result
  // counts because buffered bytes may only fail when they are flushed.
  return std::fclose(f) == 0 && ok;
}

// The database as a stop would save it (built, not run).
bool saveHot(const std::string& name, const std::vector<uint8_t>& img) {
  Q7CodeImage im{img.data(), uint32_t(img.size())};
  Q7DbTable d[Q7TB_COUNT];
  if (Q7DB_ComputeLayout(&im, d) != 0) return false;
  uint32_t n = Q7DB_ComputeSize(d);
  // Whole 64-bit words keep the block aligned for the cast below. The size rounds up, so n = 17
  // gives 3 words, but only the n bytes go to the file.
  std::vector<uint64_t> block((n + 7) / 8, 0);
  auto* db = reinterpret_cast<Q7Database*>(block.data());
  // The layout goes in before the linking, which gets only the database pointer and has no other
  // way to the tables.
  std::memcpy(db->tables, d, sizeof d);
  Q7DB_LinkTables(db);
  bool ok = Q7DB_Build(&im, db, 0) == 0 && write(hot_dir + "/" + name + ".hot", block.data(), n);
  Q7DB_ReleaseImage(&im);
  return ok;
}

bool save(const std::string& dir, const std::string& name, const std::vector<uint8_t>& img) {
  bool ok = write(dir + "/" + name + ".cod", img.data(), img.size());
  if (ok && !hot_dir.empty()) ok = saveHot(name, img);
  if (!ok) std::fprintf(stderr, "seed %s not written\n", name.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <code folder> [<hot folder>]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  if (argc == 3) hot_dir = argv[2];
  bool ok = true;

  ok &= save(dir, "minimal", Q7ImageBuilder().build());

  {
    Q7ImageBuilder b;
    b.app("TYPES", 2).period_ms(50);
    b.var_bool("B", true); b.var_sint("S8", -1); b.var_usint("U8", 7);
    b.var_int("I", -2); b.var_uint("U", 3); b.var_dint("D", 4); b.var_udint("UD", 5);
    b.var_real("R", 1.25f); b.var_lint("L", -6); b.var_ulint("UL", 7); b.var_lreal("LR", 0.5);
    b.var_time("T", 1000); b.var_string("S", 10, "seed"); b.var_string("E", 255);
    b.string_buffer_min(600);
    b.program("MAIN", {1, 2, 3, 4});
    ok &= save(dir, "types", b.build());
  }
  {
    Q7ImageBuilder b;
    // The tasks below take the indexes returned here, so the programs have to be added first.
    uint16_t p1 = b.program("MAIN", {0, 0}), p2 = b.program("SUB", {0}, 1);
    uint16_t p3 = b.program("INIT", {0});
    b.call_depth(4).highest_program(5);
    b.task("CYCLIC", {p1}); b.task("@@B", {p3}); b.task("@@E", {p2, p1});
    ok &= save(dir, "programs", b.build());
  }
  {
    Q7ImageBuilder b;
    b.cfunc("F_ONE"); b.cfunc("F_TWO"); b.highest_cfunc(3);
    b.block_class("R_TRIG", 1); b.block_class("NO_SUCH_BLOCK", 40, true);
    b.block_class("OPTIONAL_BLOCK", 41, false);
    b.instance(1, 0, true); b.instance(40, 0x10); b.instance(41, 0x20);
    b.instance_data_min(256).highest_kept_instance(1);
    b.program("MAIN", {0});
    ok &= save(dir, "blocks", b.build());
  }
  {
    Q7ImageBuilder b;
    b.var_dint("AT", 4);
    // The second run covers offsets 60 to 63 and so ends exactly at the 64 given to raw.
    b.raw(64, 16).raw_init(0, {1, 2, 3}).raw_init(60, {9, 9, 9, 9});
    ok &= save(dir, "raw", b.build());
  }
  {
    Q7ImageBuilder b;
    b.check_value(0x1234).modbus(bytes(64, 0)).public_list(bytes(32, 1))
        .ext_links(bytes(32, 2), bytes(32, 3)).resource(bytes(16, 4)).flags12(1)
        .value_tables({bytes(8, 5), bytes(8, 6)}).log_lists(bytes(16, 7))
        .string_tables({bytes(12, 8)}).profiles({bytes(12, 9), bytes(4, 10)})
        .ext_heap(4096).min_programs(4).flags21(3);
    b.io_config(bytes(48, 11));
    b.further_block(bytes(8, 12)).options(3);
    b.program("MAIN", {0});
    ok &= save(dir, "directory", b.build());
  }
  {
    Q7ImageBuilder b;
    b.ext_heap(-1).dir_count(16);
    b.var_string("S", 1, "x");
    ok &= save(dir, "dynamic_heap", b.build());
  }

  return ok ? 0 : 1;
}
