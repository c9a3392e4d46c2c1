// A small hand-laid database for the STRING, conversion, handle and heap tests: the typed
// variable tables, locks, STRING records of the given capacities, the handle table and a
// kernel block with room for a fixed heap.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/vm/q7_database.h"
#include "core/vm/q7_str.h"

struct TestDb {
  std::vector<uint64_t> mem;  // 8-aligned backing
  Q7Database* db = nullptr;

  explicit TestDb(const std::vector<uint8_t>& caps, uint32_t heap_bytes = 0, uint16_t vars = 32) {
    Q7DbTable d[Q7TB_COUNT] = {};
    auto set = [&](int id, uint16_t elem, uint32_t count) {
      d[id].element_size = elem;
      if (count <= 0xFFFF) d[id].capacity = uint16_t(count);
      else d[id].byte_size = elem * count;
      d[id].used = d[id].capacity;
    };
    uint32_t strbuf = 0;
    for (uint8_t c : caps) strbuf += c + 3u;
    set(Q7TB_STATUS, Q7DB_STATUS_SIZE, 1);
    set(Q7TB_KERNEL, uint16_t(Q7DB_KERNEL_SIZE + heap_bytes), 1);
    set(Q7TB_LOCKS, 1, vars);
    set(Q7TB_VAR8, 1, vars);
    set(Q7TB_VAR16, 2, vars);
    set(Q7TB_VAR32, 4, vars);
    set(Q7TB_VAR64, 8, vars);
    set(Q7TB_TIME, 4, vars);
    set(Q7TB_STRINGS, 4, uint32_t(caps.size() + 1));
    if (strbuf) set(Q7TB_STRBUF, 1, strbuf);
    set(Q7TB_HANDLES, Q7DB_HANDLE_SIZE, Q7DB_HANDLE_COUNT);
    uint32_t size = Q7DB_ComputeSize(d);
    mem.assign(size / 8 + 1, 0);
    db = reinterpret_cast<Q7Database*>(mem.data());
    std::memcpy(db->tables, d, sizeof d);
    Q7DB_LinkTables(db);
    uint32_t off = db->tables[Q7TB_STRBUF].buffer;
    for (size_t i = 0; i < caps.size(); ++i) {
      uint8_t* slot = Q7DB_GetElement(db, Q7TB_STRINGS, uint32_t(i + 1));
      std::memcpy(slot, &off, 4);
      Q7Str_InitRecord(reinterpret_cast<Q7String*>(reinterpret_cast<uint8_t*>(db) + off), caps[i]);
      off += caps[i] + 3u;
    }
  }

  // STRING i as a C++ string (its current characters).
  std::string str(uint32_t i) {
    Q7String* s = Q7Str_GetRecord(db, i);
    return s ? std::string(Q7Str_Text(s), s->length) : std::string("<none>");
  }
  void setStr(uint32_t i, const std::string& v) {
    Q7Str_CopyChars(Q7Str_GetRecord(db, i), v.data(), uint32_t(v.size()));
  }
  // The byte right behind STRING i's capacity + 3 bytes (the next record's capacity).
  uint8_t* rec(uint32_t i) { return reinterpret_cast<uint8_t*>(Q7Str_GetRecord(db, i)); }

  template <class T>
  void put(int type, uint32_t index, T v) {
    std::memcpy(Q7DB_GetVarPtrAndLock(db, type, index, nullptr, nullptr), &v, sizeof v);
  }
  template <class T>
  T get(int type, uint32_t index) {
    T v;
    std::memcpy(&v, Q7DB_GetVarPtrAndLock(db, type, index, nullptr, nullptr), sizeof v);
    return v;
  }
};
