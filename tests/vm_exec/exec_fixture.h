// Shared fixture of the registry and executor tests: an application described with the test
// image builder and the assembler, built into a database the way the cold start builds it,
// plus a recording handler source for the maker's table and the user libraries.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_exec.h"
#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"

// ---- recording handlers --------------------------------------------------------------------

// What a recording class answers.
struct RecSpec {
  const char* name;
  uint32_t class_size;
  uint32_t instance_size;
  uint32_t wants_background;  // answer to command 11
  uint32_t class_id;          // answer to command 1
};

// Every lifecycle and run command a recording handler received, as "NAME:cmd" or, for an
// instance, "NAME:cmd@k" where k is the byte offset of its instance data in table 15.
extern std::vector<std::string> g_rec_log;
// Answer of every recording handler's command 3 is its description's size plus this (to fake a
// source that answers differently at the build than at the layout).
extern uint32_t g_rec_grow;
// First argument word of the last command 0 a recording handler received.
extern int32_t g_rec_arg0;

// Recording handler K of the fixed set below (0..kRecHandlers-1).
constexpr int kRecHandlers = 6;
Q7FbHandler RecHandler(int k);
const RecSpec& RecSpecOf(int k);

// Installs the maker's table and the user libraries as lists of (name, handler); restores
// the defaults on destruction.
class SourceGuard {
 public:
  SourceGuard(std::vector<std::pair<std::string, Q7FbHandler>> maker,
              std::vector<std::pair<std::string, Q7FbHandler>> user = {});
  ~SourceGuard();
};

// ---- a built application -------------------------------------------------------------------

class ExecApp {
 public:
  // Lays out, links and builds the database from the image, as the cold start does.
  explicit ExecApp(const Q7ImageBuilder& b);
  // The same with a hook between the layout and the build.
  template <class F> ExecApp(const Q7ImageBuilder& b, F between) { make(b, between); }
  ~ExecApp();
  ExecApp(const ExecApp&) = delete;
  ExecApp& operator=(const ExecApp&) = delete;

  Q7Database* db() { return db_; }
  const Q7CodeImage* image() const { return &image_; }
  Q7AppStatus* st() { return Q7DB_GetStatus(db_); }
  Q7ProgramRecord* prog(uint16_t n) { return Q7DB_GetProgram(db_, n); }
  Q7DbTable& table(int id) { return db_->tables[id]; }
  int rc() const { return rc_; }

  int32_t dint(uint16_t i);
  void set_dint(uint16_t i, int32_t v);
  void set_bool(uint16_t i, bool v);
  std::vector<std::string> missing();
  struct Error { uint16_t code, argument; uint32_t value; };
  std::vector<Error> errors();  // pops the queue

  // Queues immediate code (assembled from text) as the request handler does: the words,
  // an OP_RET behind them, the length without the OP_RET.
  void queue_immediate(const std::string& text);

 private:
  template <class F> void make(const Q7ImageBuilder& b, F between);
  void layout(const Q7ImageBuilder& b, Q7DbTable d[Q7TB_COUNT]);
  void finish(Q7DbTable d[Q7TB_COUNT]);
  std::vector<uint8_t> bytes_;
  Q7CodeImage image_{};
  std::vector<uint64_t> block_;
  Q7Database* db_ = nullptr;
  int rc_ = -1;
};

template <class F> void ExecApp::make(const Q7ImageBuilder& b, F between) {
  Q7DbTable d[Q7TB_COUNT];
  layout(b, d);
  if (rc_ != 0) return;
  between();
  finish(d);
}

// Assembles program text with the builder's names; an assembler error fails the test.
std::vector<uint16_t> Asm(const Q7ImageBuilder& b, const std::string& text);
// Byte offset of `label` in the program text.
uint32_t LabelAt(const Q7ImageBuilder& b, const std::string& text, const std::string& label);
