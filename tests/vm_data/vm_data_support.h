// Shared fixture of the database tests: lays out, links and builds a database from an image
// the way the cold start does.
#pragma once

#include <cstring>
#include <vector>

#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "tests/builder/q7_image_builder.h"

struct BuiltDb {
  std::vector<uint8_t> bytes;  // the image
  Q7CodeImage image{};
  std::vector<uint64_t> block; // 8-aligned database memory
  Q7Database* db = nullptr;
  int layout_rc = -1;
  int build_rc = -1;

  explicit BuiltDb(std::vector<uint8_t> img) : bytes(std::move(img)) {
    image = Q7CodeImage{bytes.data(), uint32_t(bytes.size())};
    Q7DbTable d[Q7TB_COUNT];
    layout_rc = Q7DB_ComputeLayout(&image, d);
    if (layout_rc != 0) return;
    block.assign((Q7DB_ComputeSize(d) + 7) / 8, 0);
    db = reinterpret_cast<Q7Database*>(block.data());
    std::memcpy(db->tables, d, sizeof d);
    Q7DB_LinkTables(db);
    build_rc = Q7DB_Build(&image, db, 0);
  }
  BuiltDb(const BuiltDb&) = delete;
  ~BuiltDb() { Q7DB_ReleaseImage(&image); }

  const Q7DbTable& table(int id) const { return db->tables[id]; }
  Q7AppStatus* status() const { return Q7DB_GetStatus(db); }

  template <typename T>
  T get(int type, uint32_t index) const {
    T v{};
    const void* p = Q7DB_GetVarPtr(db, type, index);
    if (p) std::memcpy(&v, p, sizeof v);
    return v;
  }
};
