/*
 * Builds a test application into an in-memory database and supplies function block handlers that
 * record how they are called. SourceGuard publishes two lists of such handlers as the maker and
 * user sources, so it must exist before an ExecApp whose build should find them. ExecApp then
 * computes the layout, copies it into a zeroed block, links the tables and builds. Handlers, lists
 * and log are shared globals, so a test can hold only one set of sources at a time.
 */
#include "tests/vm_exec/exec_fixture.h"

#include <gtest/gtest.h>

#include "core/vm/q7_opcodes.h"


std::vector<std::string> g_rec_log;
uint32_t g_rec_grow = 0;
int32_t g_rec_arg0 = -1;

namespace {

constexpr RecSpec kSpecs[kRecHandlers] = {
    {"RECA", 5, 3, 1, 200},  {"RECB", 0, 16, 0, 201}, {"RECFN", 0, 0, 0, 0},
    {"RECU", 0, 8, 0, 203},  {"RECA2", 0, 4, 0, 204}, {"BIG", 0, 64, 0, 205},
};

// A handler is a plain function pointer with no context argument, so each description gets its own
// instantiation, with K selecting the entry.
template <int K>
uint32_t rec(int cmd, Q7Database* db, void* cd, void* id, const uint16_t* args,
             const uint16_t*) {
  const RecSpec& s = kSpecs[K];
  switch (cmd) {
    // The three size and id queries return before the log is written, so they leave no entry in
    // g_rec_log.
    case Q7FB_CLASS_ID: return s.class_id;
    case Q7FB_CLASS_SIZE: return s.class_size;
    case Q7FB_INSTANCE_SIZE: return s.instance_size + g_rec_grow;
    default: break;
  }
  std::string e = std::string(s.name) + ":" + std::to_string(cmd);
  if (id && db) e += "@" + std::to_string(static_cast<uint8_t*>(id) - Q7DB_TableData(db, Q7TB_INSTDATA));
  // Class data must be the class's own slice of table 14.
  if (cmd == Q7FB_CLASS_INIT && s.class_size) {
    EXPECT_NE(cd, nullptr) << s.name;
    // Fills exactly class_size bytes, so a slice that is too short or overlaps another shows up as
    // 0xAB in its neighbour.
    if (cd) std::memset(cd, 0xAB, s.class_size);
  }
  g_rec_log.push_back(e);
  if (cmd == Q7FB_RUN && args) {
    uint16_t a0;
    std::memcpy(&a0, args, 2);
    // Widened from 16 bits, so argument 0xFFFF reads as 65535 and stays distinct from the initial
    // -1.
    g_rec_arg0 = a0;
  }
  if (cmd == Q7FB_WANTS_BACKGROUND) return s.wants_background;
  if (cmd == Q7FB_CHECK_ARGS) return 1;
  return 0;
}

constexpr Q7FbHandler kRec[kRecHandlers] = {rec<0>, rec<1>, rec<2>, rec<3>, rec<4>, rec<5>};

std::vector<std::pair<std::string, Q7FbHandler>> g_lists[2];

template <int L> int list_first(int* i) { *i = 0; return !g_lists[L].empty(); }
// Advances first, then tests: with two entries, index 0 becomes 1 and continues, then 1 becomes 2
// and ends.
template <int L> int list_next(int* i) { return size_t(++*i) < g_lists[L].size(); }
template <int L> const char* list_name(int i) {
  return i >= 0 && size_t(i) < g_lists[L].size() ? g_lists[L][size_t(i)].first.c_str() : nullptr;
}
template <int L> Q7FbHandler list_handler(int i) {
  return i >= 0 && size_t(i) < g_lists[L].size() ? g_lists[L][size_t(i)].second : nullptr;
}
int user_begin() { return !g_lists[1].empty(); }
int user_end(int v) { return v; }

const Q7FbSource kMaker = {nullptr, list_first<0>, list_next<0>, list_name<0>, list_handler<0>, nullptr};
const Q7FbSource kUser = {user_begin, list_first<1>, list_next<1>, list_name<1>, list_handler<1>, user_end};

}  // namespace

Q7FbHandler RecHandler(int k) { return kRec[k]; }
const RecSpec& RecSpecOf(int k) { return kSpecs[k]; }

SourceGuard::SourceGuard(std::vector<std::pair<std::string, Q7FbHandler>> maker,
                         std::vector<std::pair<std::string, Q7FbHandler>> user) {
  g_lists[0] = std::move(maker);
  g_lists[1] = std::move(user);
  Q7Fb_SetSource(Q7FB_SRC_MAKER, &kMaker);
  Q7Fb_SetSource(Q7FB_SRC_USER, &kUser);
  g_rec_log.clear();
  g_rec_grow = 0;
}

SourceGuard::~SourceGuard() {
  // The sources are detached before their lists are emptied. The log is kept, so it can still be
  // read afterwards.
  Q7Fb_SetSource(Q7FB_SRC_MAKER, nullptr);
  Q7Fb_SetSource(Q7FB_SRC_USER, nullptr);
  g_lists[0].clear();
  g_lists[1].clear();
  g_rec_grow = 0;
}

ExecApp::ExecApp(const Q7ImageBuilder& b) { make(b, [] {}); }

ExecApp::~ExecApp() { Q7DB_ReleaseImage(&image_); }

void ExecApp::layout(const Q7ImageBuilder& b, Q7DbTable d[Q7TB_COUNT]) {
  bytes_ = b.build();
  // The image points into bytes_, which therefore must stay unchanged as long as the image is
  // used.
  image_ = Q7CodeImage{bytes_.data(), uint32_t(bytes_.size())};
  rc_ = Q7DB_ComputeLayout(&image_, d);
}

void ExecApp::finish(Q7DbTable d[Q7TB_COUNT]) {
  // Rounds up to whole 64-bit words, which also aligns the block to them: 13 bytes take (13 + 7) /
  // 8 = 2 words.
  block_.assign((Q7DB_ComputeSize(d) + 7) / 8, 0);
  db_ = reinterpret_cast<Q7Database*>(block_.data());
  std::memcpy(db_->tables, d, sizeof(Q7DbTable) * Q7TB_COUNT);
  Q7DB_LinkTables(db_);
  rc_ = Q7DB_Build(&image_, db_, 0);
}

int32_t ExecApp::dint(uint16_t i) {
  int32_t v = 0;
  // An index without a variable reads as 0, whereas the setters fail the test.
  if (void* p = Q7DB_GetVarPtr32(db_, i)) std::memcpy(&v, p, 4);
  return v;
}

void ExecApp::set_dint(uint16_t i, int32_t v) {
  void* p = Q7DB_GetVarPtr32(db_, i);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, &v, 4);
}

void ExecApp::set_bool(uint16_t i, bool v) {
  auto* p = static_cast<uint8_t*>(Q7DB_GetVarPtr8(db_, i));
  ASSERT_NE(p, nullptr);
  *p = v ? 1 : 0;
}

std::vector<std::string> ExecApp::missing() {
  std::vector<std::string> v;
  for (int i = 0; const char* n = Q7DB_GetMissingName(db_, i); ++i) v.emplace_back(n);
  return v;
}

std::vector<ExecApp::Error> ExecApp::errors() {
  std::vector<Error> v;
  Error e;
  while (Q7DB_PopError(db_, &e.code, &e.argument, &e.value)) v.push_back(e);
  return v;
}

void ExecApp::queue_immediate(const std::string& text) {
  // Assembled without the builder's names, so operands are given as numbers, as in "CONST_32 1,
  // 5".
  Q7Asm a;
  a.code(text);
  std::vector<uint16_t> w = a.finish();
  ASSERT_TRUE(a.error().empty()) << a.error();
  uint8_t* buf = Q7DB_TableData(db_, Q7TB_IMMEDIATE);
  uint16_t ret = OP_RET;
  std::memcpy(buf, w.data(), w.size() * 2);
  std::memcpy(buf + w.size() * 2, &ret, 2);
  // Three words give length 6, with OP_RET at byte 6.
  st()->immediate_length = uint16_t(w.size() * 2);
}

std::vector<uint16_t> Asm(const Q7ImageBuilder& b, const std::string& text) {
  Q7Asm a(b.names());
  a.code(text);
  std::vector<uint16_t> w = a.finish();
  // EXPECT, because gtest's ASSERT macros need a function returning void.
  EXPECT_TRUE(a.error().empty()) << a.error();
  return w;
}

uint32_t LabelAt(const Q7ImageBuilder& b, const std::string& text, const std::string& label) {
  Q7Asm a(b.names());
  a.code(text);
  a.finish();
  EXPECT_TRUE(a.error().empty()) << a.error();
  return a.labelOffset(label);
}

// The driver's error report is not linked into this test: reports are dropped, as they are
// while no event server runs.
