/*
 * Gives the lifecycle tests something to run: a throwaway directory behind controller paths, small
 * counter images, a block class that logs its commands, and two places to run an image. BuiltApp
 * lays a database out in its own memory and calls the kernel directly; DriverFixture resets the
 * global drv_state, and the Running functions read the application that state points to under the
 * cycle mutex. The host root, the maker's class source and drv_state belong to the whole process,
 * so two guards of one kind must not overlap.
 */
#include "tests/lifecycle/life_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/drv_cycle_thread.h"
#include "core/drv_glue.h"
#include "core/drv_main.h"
#include "core/drv_services.h"
#include "core/q7_vm_life.h"
#include "host/ce_files.h"
#include "tests/asm/q7_asm.h"
#include "tests/support/wait_until.h"

const char* const kCodeFile = "\\System_Disk\\Trelvane\\q7.cod";
const char* const kUpdateFile = "\\System_Disk\\Trelvane\\q7.upd";
const char* const kHotFile = "\\q7.hot";

// ---- ROOT ----------------------------------------------------------------------------------

TempRoot::TempRoot() {
  // mkdtemp overwrites the six X in place, so this must be a writable array and not a pointer to a
  // literal.
  char templ[] = "/tmp/q7life.XXXXXX";
  const char* dir = mkdtemp(templ);
  EXPECT_NE(dir, nullptr);
  path_ = dir ? dir : "";
  std::filesystem::create_directories(path_ + "/System_Disk/Trelvane");
  EXPECT_EQ(host_set_root(path_.c_str()), 0);
}

TempRoot::~TempRoot() {
  // With an error_code, remove_all reports a failure here instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

static std::string host_path(const std::string& controller_path) {
  char out[1024];
  if (host_map_path(controller_path.c_str(), out, sizeof out) != 0) return "";
  return out;
}

bool TempRoot::exists(const std::string& controller_path) const {
  std::string p = host_path(controller_path);
  return !p.empty() && std::filesystem::exists(p);
}

std::vector<uint8_t> TempRoot::read(const std::string& controller_path) const {
  std::ifstream f(host_path(controller_path), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool TempRoot::write(const std::string& controller_path, const std::vector<uint8_t>& bytes) const {
  return q7img::write_to(path_, controller_path, bytes);
}

// ---- applications --------------------------------------------------------------------------

uint16_t AddProgram(Q7ImageBuilder& b, const std::string& name, const std::string& text) {
  // Operands are resolved against the names the builder holds now, so `text` can only use
  // variables declared before this call.
  Q7Asm a(b.names());
  a.code(text);
  std::vector<uint16_t> words = a.finish();
  EXPECT_TRUE(a.error().empty()) << a.error();
  return b.program(name, words);
}

Q7ImageBuilder CounterApp(const std::string& name) {
  Q7ImageBuilder b;
  b.app(name, 1).room(4);
  b.var_dint("COUNT", 0);
  b.var_dint("ONE", 1);
  AddProgram(b, "MAIN", "ADD_DINT COUNT, COUNT, ONE\nRET");
  return b;
}

Q7ImageBuilder CounterAppV2(const Q7ImageBuilder& v1) {
  // SECOND uses ONE without declaring it, so it depends on the variables carried over from v1.
  Q7ImageBuilder b = v1.next_version();
  b.var_dint("NEW", 77);
  AddProgram(b, "SECOND", "ADD_DINT NEW, NEW, ONE\nRET");
  return b;
}

// ---- recording class -----------------------------------------------------------------------

std::vector<int> g_recx_log;

namespace {

// The five queries are answered without a log entry, so tests can compare the log with an exact
// list of the other commands.
uint32_t recx(int cmd, Q7Database*, void*, void*, const uint16_t*, const uint16_t*) {
  switch (cmd) {
    case Q7FB_CLASS_ID: return 0;
    case Q7FB_CLASS_SIZE: return 0;
    case Q7FB_INSTANCE_SIZE: return 8;
    case Q7FB_WANTS_BACKGROUND: return 1;
    case Q7FB_CHECK_ARGS: return 1;
    default: g_recx_log.push_back(cmd); return 0;
  }
}

int recx_first(int* i) { *i = 0; return 1; }
int recx_next(int* i) { ++*i; return 0; }
const char* recx_name(int i) { return i == 0 ? "RECX" : nullptr; }
Q7FbHandler recx_handler(int i) { return i == 0 ? recx : nullptr; }
const Q7FbSource kRecx = {nullptr, recx_first, recx_next, recx_name, recx_handler, nullptr};

}  // namespace

RecxSource::RecxSource() {
  g_recx_log.clear();
  Q7Fb_SetSource(Q7FB_SRC_MAKER, &kRecx);
}

// Tests declare this guard before their BuiltApp, so destruction in reverse order removes the
// class after the database's owner is gone.
RecxSource::~RecxSource() { Q7Fb_SetSource(Q7FB_SRC_MAKER, nullptr); }

// ---- a built database ----------------------------------------------------------------------

BuiltApp::BuiltApp(std::vector<uint8_t> image, bool start) : bytes_(std::move(image)) {
  // image_ points into bytes_, so bytes_ must keep its buffer as long as the database is used.
  image_ = Q7CodeImage{bytes_.data(), uint32_t(bytes_.size())};
  Q7DbTable d[Q7TB_COUNT];
  rc_ = Q7DB_ComputeLayout(&image_, d);
  // db_ is still null here, so a test has to check rc() before it uses the database.
  if (rc_ != 0) return;
  // Rounded up to whole 64-bit words, which also align the block for its records: 17 bytes give
  // (17 + 7) / 8 = 3 words.
  block_.assign((Q7DB_ComputeSize(d) + 7) / 8, 0);
  db_ = reinterpret_cast<Q7Database*>(block_.data());
  std::memcpy(db_->tables, d, sizeof d);
  Q7DB_LinkTables(db_);
  rc_ = start ? Q7VM_StartCold(&image_, db_, nullptr, 0, "test") : Q7DB_BuildWithIo(&image_, db_);
}

BuiltApp::~BuiltApp() { Q7DB_ReleaseImage(&image_); }

int32_t BuiltApp::dint(uint16_t i) {
  int32_t v = INT32_MIN;
  if (void* p = Q7DB_GetVarPtr32(db_, i)) std::memcpy(&v, p, 4);
  return v;
}

void BuiltApp::set_dint(uint16_t i, int32_t v) {
  // An index without a variable is ignored, so a wrong one shows up only when the value is read
  // back.
  if (void* p = Q7DB_GetVarPtr32(db_, i)) std::memcpy(p, &v, 4);
}

std::vector<uint16_t> BuiltApp::error_codes() const {
  std::vector<uint16_t> v;
  Q7Database* db = db_;
  const auto* q = reinterpret_cast<const Q7ErrorEntry*>(Q7DB_TableData(db, Q7TB_ERRORS));
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  // Entry 0 is the oldest error; the second bound keeps the loop inside the table should the count
  // be larger.
  for (uint32_t i = 0; q && st && i < st->error_count && i < Q7DB_ERRORQ_ENTRIES; ++i)
    v.push_back(q[i].code);
  return v;
}

// ---- driver --------------------------------------------------------------------------------

DriverFixture::DriverFixture() {
  if (drv_state.cycle_mutex == nullptr) drv_create_cycle_mutex();
  Q7Mem_InitSet(&drv_state.mem, 0);
  drv_state.database = nullptr;
  drv_state.code_image = nullptr;
  drv_state.evs = nullptr;
  drv_state.cycle_thread = nullptr;
  drv_state.cycle_state = DRV_CYCLE_NONE;
  drv_state.busy_slots = 0;
}

DriverFixture::~DriverFixture() {
  // The application is stopped before its memory blocks are freed, since its cycle thread works on
  // them.
  drv_stop_app(0);
  Q7Mem_FreeChange(&drv_state.mem);
  Q7Mem_FreeCodeAndData(&drv_state.mem);
}

namespace {

// The mutex as a reader sees it, but a wait that a loaded machine stretches past the 3 s of
// one try is tried again rather than read as "nothing runs".
bool lock_cycle_patiently() {
  // Seven tries of up to 3 s wait about 21 s at worst.
  for (int tries = 0; tries < 7; ++tries)
    if (drv_lock_cycle()) return true;
  return false;
}

}  // namespace

int32_t RunningDint(uint16_t index) {
  int32_t v = INT32_MIN;
  if (!lock_cycle_patiently()) return v;
  if (Q7Database* db = drv_state.database.load())
    if (void* p = Q7DB_GetVarPtr32(db, index)) std::memcpy(&v, p, 4);
  drv_unlock_cycle();
  return v;
}

std::vector<uint16_t> RunningErrors() {
  std::vector<uint16_t> v;
  if (!lock_cycle_patiently()) {
    // An empty list would read as "no errors", so a mutex that was not obtained is recorded as a
    // test failure.
    ADD_FAILURE() << "the cycle mutex was not obtained";
    return v;
  }
  if (Q7Database* db = drv_state.database.load()) {
    const auto* q = reinterpret_cast<const Q7ErrorEntry*>(Q7DB_TableData(db, Q7TB_ERRORS));
    const Q7AppStatus* st = Q7DB_GetStatus(db);
    for (uint32_t i = 0; q && st && i < st->error_count && i < Q7DB_ERRORQ_ENTRIES; ++i)
      v.push_back(q[i].code);
  }
  drv_unlock_cycle();
  return v;
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  return testwait::until(done, std::chrono::seconds(seconds));
}

bool WaitForDint(uint16_t index, int32_t value) {
  return WaitUntil([&] {
    int32_t v = RunningDint(index);
    // At least, not exactly: the counter runs on between two polls and could pass the value
    // unseen.
    return v != INT32_MIN && v >= value;
  });
}
