// Programs run the way the controller runs them: the application is described with the test
// image builder (variables by name) and assembler text (instructions by name, operands by the
// builder's names, labels for jumps), the image is checked by the code-image reader, the
// database is laid out, linked and cold-started by the kernel, and cycles go through the
// cycle body and the executor. Tests then read the variables by name.
//
//   RunApp app;
//   app.b.var_dint("X", 5);
//   app.b.var_dint("Y");
//   app.program("MAIN", "ADD_DINT Y, X, X\nRET");
//   ASSERT_EQ(app.start(), 0);
//   app.cycle();
//   EXPECT_EQ(app.get("Y"), 10);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_exec.h"
#include "core/vm/q7_interp.h"
#include "tests/builder/q7_image_builder.h"

class RunApp {
 public:
  RunApp();
  ~RunApp();
  RunApp(const RunApp&) = delete;
  RunApp& operator=(const RunApp&) = delete;

  // The application's description; programs are added with program() below.
  Q7ImageBuilder b;

  // A name the assembler knows besides the builder's (a program defined later, a step).
  RunApp& name(const std::string& n, int64_t v) { extra_[n] = v; return *this; }
  // Assembles `text` with the builder's names and adds it as a program; returns its number.
  // An assembler error fails the test.
  uint16_t program(const std::string& name, const std::string& text, uint16_t kind = 0);
  // Byte offset of `label` in the code of the program assembled from `text`.
  uint32_t label(const std::string& text, const std::string& label);

  // Builds the image, checks it with the reader, lays out, links and cold-starts the
  // database. Returns the first non-zero result (reader, layout, start), else 0.
  int start();
  // Runs `n` cycles through the cycle body; the tick advances by `ms` before each.
  void cycle(int n = 1, uint32_t ms = 10);
  uint32_t tick() const { return tick_; }

  Q7Database* db() { return db_; }
  Q7AppStatus* st() { return Q7DB_GetStatus(db_); }
  const std::vector<uint8_t>& image() const { return bytes_; }
  Q7ProgramRecord* prog(uint16_t n) { return Q7DB_GetProgram(db_, n); }
  uint16_t runState() { return uint16_t(st()->flags & Q7ST_RUNSTATE_MASK); }
  bool stopped() { return runState() == Q7ST_STOPPED; }

  // Variables by name. get() answers the value sign- or zero-extended as its type says
  // (REAL and LREAL: their bits); bits() the raw bit pattern; set() writes the bit pattern.
  int64_t get(const std::string& var);
  uint64_t bits(const std::string& var);
  float real(const std::string& var);
  double lreal(const std::string& var);
  void set(const std::string& var, uint64_t bits);
  std::string str(const std::string& var);
  void setStr(const std::string& var, const std::string& text);
  // Lock byte of an index (table 5).
  uint8_t& lock(uint16_t index);
  uint8_t* raw() { return Q7DB_TableData(db_, Q7TB_RAW); }

  struct Error { uint16_t code, argument; uint32_t value; };
  std::vector<Error> errors();  // pops the queue

  // Queues immediate code as the request handler does (an OP_RET behind it).
  void immediate(const std::string& text);

 private:
  std::map<std::string, int64_t> names() const;
  std::map<std::string, int64_t> extra_;
  std::vector<uint8_t> bytes_;
  Q7CodeImage image_{};
  std::vector<uint64_t> block_;
  Q7Database* db_ = nullptr;
  uint32_t tick_ = 1000;
  bool started_ = false;
};

// A REAL / LREAL as its bit pattern, for set() and tables of cases.
uint64_t Bits(float f);
uint64_t Bits(double d);
