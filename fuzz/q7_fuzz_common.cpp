// Shared by the fuzz targets: reads through every accessor of an image and of a database,
// and runs the database build the way a start does (layout, sizing, link, build, stop).
#include "fuzz/q7_fuzz_common.h"

#include <cstring>
#include <vector>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_heap.h"

namespace {

// A database bigger than this would fail its allocation on the controller; the fuzzer's
// memory limit should not end the run for it.
constexpr uint32_t kMaxDatabase = 64u << 20;

volatile uint64_t sink;  // keeps the reads from being optimised away

}  // namespace

void Q7Fuzz_Touch(const void* p, size_t n) {
  if (!p) return;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint64_t s = 0;
  for (size_t i = 0; i < n; ++i) s += b[i];
  sink = sink + s;
}

void Q7Fuzz_ReadAccessors(const Q7CodeImage* im) {
  char name[16];
  Q7Code_GetAppName(im, name);
  sink = sink + Q7Code_GetBuildStamp(im) + Q7Code_GetCodeId(im) + Q7Code_GetPeriod(im) +
         Q7Code_GetImageSize(im) + Q7Code_GetCodeCrc(im) + Q7Code_GetStartStopped(im) +
         Q7Code_GetVersion(im) + Q7Code_GetCodeStamp1(im) + Q7Code_GetCodeStamp2(im) +
         Q7Code_GetCodeStamp(im) + Q7Code_GetIoConfigOffset(im);
  // One byte is enough here: no length comes back with the pointer, so only the start of the
  // section is checked.
  Q7Fuzz_Touch(Q7Code_GetIoConfig(im), 1);

  uint32_t n = Q7Code_GetCFuncCount(im);
  sink = sink + Q7Code_GetCFuncCapacity(im);
  // Runs two indices past the last entry, so the accessor's own bounds check is exercised too:
  // with 3 functions, i goes 0 to 4. The 4096 limit keeps a huge count in a damaged image from
  // taking over the run.
  for (uint32_t i = 0; i <= n + 1 && i < 4096; ++i) {
    const char* s = Q7Code_GetCFuncName(im, i);
    if (s) sink = sink + strlen(s);
  }
  n = Q7Code_GetClassCount(im);
  for (uint32_t i = 0; i <= n + 1 && i < 4096; ++i) {
    const char* s = nullptr;
    uint16_t num = 0, req = 0;
    if (Q7Code_GetClass(im, i, &s, &num, &req)) sink = sink + strlen(s) + num + req;
  }
  sink = sink + Q7Code_FindClassByNumber(im, 1);
  sink = sink + Q7Code_GetInstanceCapacity(im) + Q7Code_GetInstanceKept(im) +
         Q7Code_GetInstanceMinData(im);
  n = Q7Code_GetInstanceCount(im);
  for (uint32_t i = 0; i <= n + 1 && i < 4096; ++i) {
    uint16_t b = 0, c = 0;
    uint32_t p = 0;
    if (Q7Code_GetInstance(im, i, &b, &c, &p)) sink = sink + b + c + p;
  }

  for (int g = 0; g < Q7CG_COUNT; ++g) {
    // Zeroed for each group, so the sum below reads defined values even where the call fills
    // nothing in.
    Q7CodeCounts c{};
    Q7Code_GetCounts(im, Q7CodeGroup(g), &c);
    sink = sink + c.capacity + c.used + c.first_uninit + c.highest;
  }
  sink = sink + Q7Code_GetTimerCapacity(im) + Q7Code_GetStepCapacity(im) +
         Q7Code_GetTransCapacity(im) + Q7Code_GetStringBufMin(im) + Q7Code_GetStringBufSum(im) +
         Q7Code_GetFurtherBlockOffset(im) + Q7Code_GetOptions(im);

  sink = sink + Q7Code_GetDirCount(im) + Q7Code_GetCheckValue(im);
  for (uint32_t k = 0; k < 24; ++k) sink = sink + Q7Code_GetDirWord(im, k, k);
  Q7Fuzz_Touch(Q7Code_GetModbusConfig(im), 1);
  Q7Fuzz_Touch(Q7Code_GetPublicList(im), 1);
  const uint8_t* links = nullptr;
  const uint8_t* vars = nullptr;
  if (Q7Code_GetExtLinks(im, &links, &vars)) {
    Q7Fuzz_Touch(links, 1);
    Q7Fuzz_Touch(vars, 1);
  }
  Q7Fuzz_Touch(Q7Code_GetResource(im), 1);
  Q7Fuzz_Touch(Q7Code_GetValueTables(im), 1);
  Q7Fuzz_Touch(Q7Code_GetLogLists(im), 1);
  n = Q7Code_GetStringTableCount(im);
  for (uint32_t i = 0; i <= n + 1 && i < 4096; ++i) {
    Q7Fuzz_Touch(Q7Code_GetStringTable(im, i), 1);
    Q7Fuzz_Touch(Q7Code_GetProfileTable(im, i), 1);
  }
  sink = sink + Q7Code_GetFlag12Clear(im) + uint32_t(Q7Code_GetHeapSize(im)) +
         Q7Code_GetMinPrograms(im) + Q7Code_GetFlags21(im) + Q7Code_GetRawSize(im) +
         Q7Code_GetRawKept(im) + Q7Code_HasRawSegment(im);

  n = Q7Code_GetTaskCount(im);
  for (uint32_t i = 0; i <= n && i < 4096; ++i) {
    uint32_t name_off = 0, progs = 0;
    if (Q7Code_GetTask(im, i, &name_off, &progs)) sink = sink + name_off + progs;
  }
  sink = sink + Q7Code_GetProgramCapacity(im) + Q7Code_GetCallDepth(im) +
         Q7Code_GetCyclicProgramCount(im);
  n = Q7Code_GetProgramRecordCount(im);
  for (uint32_t i = 0; i <= n + 1 && i < 4096; ++i) {
    Q7CodeProgram p{};
    if (Q7Code_GetProgram(im, i, &p)) sink = sink + p.code_offset + p.code_size + p.kind;
  }
}

void Q7Fuzz_ReadDatabase(Q7Database* db) {
  static const int kTypes[] = {Q7T_BOOL, Q7T_SINT, Q7T_USINT, Q7T_INT, Q7T_UINT, Q7T_DINT,
                               Q7T_REAL, Q7T_UDINT, Q7T_LINT, Q7T_LREAL, Q7T_ULINT, Q7T_TIME,
                               Q7T_STRING};
  for (int type : kTypes) {
    Q7DbTable* t = Q7DB_GetTable(db, Q7DB_TypeTable(type));
    // A missing table counts as capacity 0, which still tries indices 0 and 1 on that type.
    uint32_t cap = t ? t->capacity : 0;
    for (uint32_t i = 0; i <= cap + 1 && i < 70000; ++i) {
      Q7Fuzz_Touch(Q7DB_GetVarPtr(db, type, i), type == Q7T_STRING ? 1 : Q7DB_TypeSize(type));
      int lock = 0;
      // Starts at 0, so a lookup that leaves it unset makes the touch read nothing, except for
      // strings, where one byte is read whatever the size. Whole string records are read further
      // down.
      uint32_t size = 0;
      Q7Fuzz_Touch(Q7DB_GetVarPtrAndLock(db, type, i, &lock, &size), type == Q7T_STRING ? 1 : size);
    }
  }
  Q7DbTable* s = Q7DB_GetTable(db, Q7TB_STRINGS);
  for (uint32_t i = 0; s && i <= uint32_t(s->capacity) + 1; ++i) {
    const uint8_t* r = Q7DB_GetStringRecord(db, i);
    // The record's own first byte sets how far to read: 80 there means 83 bytes, all of which must
    // lie inside the database.
    if (r) Q7Fuzz_Touch(r, uint32_t(r[0]) + 3);
  }
  Q7DbTable* p = Q7DB_GetTable(db, Q7TB_PROGRAMS);
  for (uint32_t i = 0; p && i <= uint32_t(p->capacity); ++i) {
    Q7ProgramRecord* r = Q7DB_GetProgram(db, i);
    // A record with code size 0 still asks for one byte, so its offset is looked up as well. A
    // null answer is ignored by the touch.
    if (r) Q7Fuzz_Touch(Q7DB_CodeAt(db, r->code, r->code_size ? r->code_size : 1), 1);
  }
  int number = 0;
  Q7VM_FindTaskList(db, "@@B", &number);
  Q7VM_FindTaskList(db, "@@E", &number);
  for (int i = 0; i < 17; ++i) {
    const char* m = Q7DB_GetMissingName(db, i);
    if (m) sink = sink + strlen(m);
  }
}


// True means only that Q7DB_Build ran; whether it succeeded is in out->rc. That is set to -1
// first, so each early return leaves the refusal value behind.
bool Q7Fuzz_Build(const Q7CodeImage* im, Q7FuzzDb* out) {
  out->rc = -1;
  if (Q7Code_Check(im) != 0) return false;
  Q7DbTable d[Q7TB_COUNT];
  if (Q7DB_ComputeLayout(im, d) != 0) return false;
  uint32_t n = Q7DB_ComputeSize(d);
  // The block must at least hold the Q7Database head, because the table copy below writes into it.
  if (n < sizeof(Q7Database) || n > kMaxDatabase) return false;
  // Whole 64-bit words keep the database 8-byte aligned, and the size is rounded up: 1001 bytes
  // take 126 words, or 1008 bytes.
  out->block.assign((n + 7) / 8, 0);
  // Points into the vector's storage, so the block must not be resized while db is in use, and a
  // copied Q7FuzzDb would still point at the source's block.
  out->db = reinterpret_cast<Q7Database*>(out->block.data());
  // The layout has to be in place before the link, which is given nothing but the database.
  std::memcpy(out->db->tables, d, sizeof d);
  Q7DB_LinkTables(out->db);
  out->rc = Q7DB_Build(im, out->db, 0);
  return true;
}

void Q7Fuzz_Stop(Q7FuzzDb* fdb) {
  if (!fdb->db) return;
  // What a stop does before the database goes, whether or not the build got through.
  Q7Fb_Stop(fdb->db);
  Q7Heap_Release(fdb->db);
  // Clearing the pointer makes a second stop do nothing.
  fdb->db = nullptr;
}

// The database is read only after a build result of 0, but stop and image release run on every
// path, refusals included.
int Q7Fuzz_BuildAndStop(const Q7CodeImage* im) {
  Q7FuzzDb fdb;
  if (Q7Fuzz_Build(im, &fdb) && fdb.rc == 0) Q7Fuzz_ReadDatabase(fdb.db);
  Q7Fuzz_Stop(&fdb);
  Q7DB_ReleaseImage(im);
  return fdb.rc;
}

namespace {

// Low byte first: 0x1234 is stored as 34 12.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

void mb_node(std::vector<uint8_t>& s, uint16_t id, uint16_t port, uint16_t flags,
             const char* text) {
  size_t at = s.size();
  put16(s, 0);
  put16(s, 1);
  for (uint16_t v : {id, port, uint16_t(0), flags, uint16_t(0)}) put16(s, v);
  s.insert(s.end(), text, text + std::strlen(text) + 1);
  // Fills in the length left as 0 above, now that the text is in: "MAP" gives 4 + 10 + 4 = 18.
  // Only the low byte is written, so a record must stay below 256 bytes, which allows 240
  // characters of text.
  s[at] = uint8_t(s.size() - at);
}

void mb_request(std::vector<uint8_t>& s, uint16_t id, uint16_t nd, uint16_t code, uint16_t start,
                uint16_t qty, uint16_t size) {
  // The record's fixed length: two head words and eleven fields, 13 × 2 = 26. It must change with
  // the field list.
  put16(s, 26);
  put16(s, 2);
  for (uint16_t v : {id, nd, uint16_t(1), uint16_t(1), uint16_t(0), code, start, qty,
                     uint16_t(1), uint16_t(100), size})
    put16(s, v);
}

}  // namespace

std::vector<uint8_t> Q7Fuzz_ModbusSection(uint16_t tcp_port, uint16_t udp_port,
                                          uint16_t master_flags) {
  std::vector<uint8_t> s(8, 0);
  mb_node(s, 1, 1, 0x0100, "MAP");
  // The last argument is the data size in bytes: 100 bits need 13, 50 bits need 7, and 125
  // registers need 250.
  mb_request(s, 1, 1, 1, 0, 100, 13);
  mb_request(s, 2, 1, 2, 0, 50, 7);
  mb_request(s, 3, 1, 3, 0, 125, 250);
  // Starts at 125, right where the block before it ends, so the two cover registers 0 to 134
  // without a gap.
  mb_request(s, 4, 1, 3, 125, 10, 20);
  mb_request(s, 5, 1, 4, 10, 5, 10);
  mb_node(s, 2, tcp_port, master_flags, "127.0.0.1");
  // Continues across both master nodes, so request numbers stay unique: 10 to 18 for TCP, 19 to 27
  // for UDP, clear of the map's 1 to 5.
  uint16_t id = 10;
  for (uint16_t code : {1, 2, 3, 4, 5, 6, 15, 16, 101}) mb_request(s, id++, 2, code, 0, 8, 100);
  if (udp_port != 0) {
    mb_node(s, 3, udp_port, master_flags, "UDP:127.0.0.1");
    for (uint16_t code : {1, 2, 3, 4, 5, 6, 15, 16, 101}) mb_request(s, id++, 3, code, 0, 8, 100);
  }
  // A head with length 0 and kind 0 closes the list; real records are never that short.
  put16(s, 0);
  put16(s, 0);
  return s;
}
