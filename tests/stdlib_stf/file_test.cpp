// File functions and CSV_FORMAT in a temporary ROOT, each call queued as immediate code and
// run by the interpreter through OP_CALL_STF at the end of a cycle.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/vm/q7_handles.h"
#include "tests/host/host_test_root.h"
#include "tests/support/file_size_limit.h"
#include "tests/stdlib_stf/stf_fixture.h"

namespace {

class StfFiles : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    app.b.var_dint("H");
    app.b.var_dint("H2");
    app.b.var_dint("D");
    app.b.var_dint("V", 0x01020304);
    app.b.var_lreal("LR", 2.5);
    app.b.var_bool("OK");
    app.b.var_string("NAME", 80);
    app.b.var_string("NAME2", 80);
    app.b.var_string("LINE", 8);
    app.b.var_string("TEXT", 40);
    app.program("MAIN", "RET");
    ASSERT_EQ(app.start(), 0);
  }
  // Runs one call as immediate code; the application must go on.
  void Do(int n, const std::string& args) {
    app.immediate(StfLine(n, args));
    app.cycle();
    ASSERT_FALSE(app.stopped());
    ASSERT_TRUE(app.errors().empty());
  }
  RunApp app;
};

TEST_F(StfFiles, WriteThenReadBack) {
  app.setStr("NAME", "\\Micro_SD\\data.bin");
  std::filesystem::create_directories(root_ / "Micro_SD");
  Do(71, "H, NAME");  // FILE_OPENWRITE
  ASSERT_NE(app.get("H"), 0);
  app.setStr("TEXT", "first line of text");
  Do(75, "OK, H, TEXT");  // FILE_WRITELINE
  EXPECT_EQ(app.get("OK"), 1);
  app.setStr("TEXT", "");
  Do(75, "OK, H, TEXT");  // an empty STRING writes nothing
  EXPECT_EQ(app.get("OK"), 0);
  Do(74, "OK, H, V");  // FILE_WRITEDINT
  EXPECT_EQ(app.get("OK"), 1);
  Do(173, "OK, 13, H, LR");  // FILE_WRITEVAR of an LREAL
  EXPECT_EQ(app.get("OK"), 1);
  Do(173, "OK, 5, H, TEXT");  // STRING refused
  EXPECT_EQ(app.get("OK"), 0);
  Do(76, "OK, H");  // FILE_CLOSE
  EXPECT_EQ(app.get("OK"), 1);
  Do(197, "OK, H");  // FILE_ISVALID after the close
  EXPECT_EQ(app.get("OK"), 0);
  Do(76, "OK, H");
  EXPECT_EQ(app.get("OK"), 0);
  EXPECT_EQ(Read("Micro_SD/data.bin"),
            std::string("first line of text\r\n\x04\x03\x02\x01", 24) +
                std::string("\x00\x00\x00\x00\x00\x00\x04\x40", 8));

  Do(70, "H, NAME");  // FILE_OPENREAD
  ASSERT_NE(app.get("H"), 0);
  // A line longer than the STRING comes in pieces of its capacity.
  Do(73, "LINE, H");
  EXPECT_EQ(app.str("LINE"), "first li");
  Do(73, "LINE, H");
  EXPECT_EQ(app.str("LINE"), "ne of te");
  Do(73, "LINE, H");
  EXPECT_EQ(app.str("LINE"), "xt");
  Do(72, "D, H");  // FILE_READDINT
  EXPECT_EQ(app.get("D"), 0x01020304);
  // A locked variable: TRUE, nothing read, the position stays.
  app.set("LR", Bits(9.0));
  app.lock(app.b["LR"].index) = 0x08;
  Do(172, "OK, 13, H, LR");
  EXPECT_EQ(app.get("OK"), 1);
  EXPECT_EQ(app.lreal("LR"), 9.0);
  app.lock(app.b["LR"].index) = 0;
  Do(77, "OK, H");  // FILE_EOF
  EXPECT_EQ(app.get("OK"), 0);
  Do(172, "OK, 13, H, LR");
  EXPECT_EQ(app.get("OK"), 1);
  EXPECT_EQ(app.lreal("LR"), 2.5);
  Do(172, "OK, 13, H, LR");  // nothing left
  EXPECT_EQ(app.get("OK"), 0);
  Do(77, "OK, H");
  EXPECT_EQ(app.get("OK"), 1);
}

// Lines written are buffered; a full disk shows at the close, which then gives FALSE and
// still frees the handle.
TEST_F(StfFiles, CloseIsFalseWhenTheWrittenLinesCannotBeKept) {
  app.setStr("NAME", "\\full.txt");
  testfs::SizeLimit disk(100);
  ASSERT_TRUE(disk.ok());
  Do(71, "H, NAME");
  ASSERT_NE(app.get("H"), 0);
  app.setStr("TEXT", std::string(38, 'x'));
  for (int i = 0; i < 3; ++i) {
    Do(75, "OK, H, TEXT");
    EXPECT_EQ(app.get("OK"), 1);
  }
  Do(76, "OK, H");
  EXPECT_EQ(app.get("OK"), 0);
  Do(197, "OK, H");  // FILE_ISVALID
  EXPECT_EQ(app.get("OK"), 0);
  EXPECT_FALSE(Q7Hdl_AnyInUse(app.db()));
}

TEST_F(StfFiles, ShortReadsAndAppend) {
  Write("Micro_SD/three.bin", "abc");
  app.setStr("NAME", "micro_sd/THREE.BIN");  // case is ignored, as on the controller
  Do(70, "H, NAME");
  ASSERT_NE(app.get("H"), 0);
  app.set("D", 77);
  Do(72, "D, H");  // three bytes before the end
  EXPECT_EQ(app.get("D"), 0);
  Do(76, "OK, H");
  // FILE_READVAR with fewer bytes left than the variable holds leaves the variable alone.
  Do(70, "H, NAME");
  Do(172, "OK, 2, H, V");
  EXPECT_EQ(app.get("OK"), 0);
  EXPECT_EQ(app.get("V"), 0x01020304);
  Do(76, "OK, H");
  // Append keeps what is there.
  Do(174, "H, NAME");
  ASSERT_NE(app.get("H"), 0);
  app.setStr("TEXT", "def");
  Do(75, "OK, H, TEXT");
  Do(76, "OK, H");
  EXPECT_EQ(Read("Micro_SD/three.bin"), "abcdef\r\n");
  // ... and creates a missing file.
  app.setStr("NAME", "\\new.txt");
  Do(174, "H, NAME");
  EXPECT_NE(app.get("H"), 0);
  EXPECT_TRUE(std::filesystem::exists(root_ / "new.txt"));
  // Invented or closed handles are refused.
  app.set("H2", 0x10000001);
  Do(72, "D, H2");
  EXPECT_EQ(app.get("D"), 0);
  Do(197, "OK, H2");
  EXPECT_EQ(app.get("OK"), 0);
}

// Every file function refuses a handle that holds no open file: 0, an invented value, a
// closed file, a socket. Each result is preset to what a wrong answer would show.
TEST_F(StfFiles, HandlesThatHoldNoOpenFileAreRefused) {
  Write("f.txt", "0123456789\r\n");
  app.setStr("NAME", "f.txt");
  Do(70, "H, NAME");
  ASSERT_NE(app.get("H"), 0);
  const int64_t closed = app.get("H");
  Do(76, "OK, H");
  ASSERT_EQ(app.get("OK"), 1);
  app.set("D", 0);
  Do(183, "H, D");  // UDP_OPEN: a socket in the handle table
  ASSERT_NE(app.get("H"), -1);
  const int64_t socket = app.get("H");
  struct Call { int n; const char* args; const char* result; int64_t preset, want; };
  const Call calls[] = {
      {77, "OK, H2", "OK", 1, 0},          // FILE_EOF
      {197, "OK, H2", "OK", 1, 0},         // FILE_ISVALID
      {76, "OK, H2", "OK", 1, 0},          // FILE_CLOSE
      {72, "D, H2", "D", 77, 0},           // FILE_READDINT
      {74, "OK, H2, V", "OK", 1, 0},       // FILE_WRITEDINT
      {172, "OK, 2, H2, D", "OK", 1, 0},   // FILE_READVAR
      {173, "OK, 2, H2, V", "OK", 1, 0},   // FILE_WRITEVAR
      {75, "OK, H2, NAME", "OK", 1, 0},    // FILE_WRITELINE
  };
  for (int64_t handle : {int64_t(0), int64_t(0x10000001), closed, socket}) {
    for (const Call& c : calls) {
      SCOPED_TRACE(testing::Message() << "function " << c.n << ", handle " << handle);
      app.set("H2", uint64_t(handle));
      app.set(c.result, uint64_t(c.preset));
      Do(c.n, c.args);
      EXPECT_EQ(app.get(c.result), c.want);
    }
    app.setStr("LINE", "same");
    Do(73, "LINE, H2");  // FILE_READLINE leaves its STRING
    EXPECT_EQ(app.str("LINE"), "same");
  }
  Do(155, "OK, H");  // the socket is still open and registered
  EXPECT_EQ(app.get("OK"), 1);
}

TEST_F(StfFiles, ByName) {
  Write("a.txt", "12345");
  app.setStr("NAME", "a.txt");
  app.setStr("NAME2", "\\b.txt");
  Do(178, "OK, NAME");  // FILE_EXISTS
  EXPECT_EQ(app.get("OK"), 1);
  Do(179, "D, NAME");  // FILE_SIZE
  EXPECT_EQ(app.get("D"), 5);
  Do(180, "OK, NAME, NAME2");  // FILE_COPY
  EXPECT_EQ(app.get("OK"), 1);
  EXPECT_EQ(Read("b.txt"), "12345");
  Do(181, "OK, NAME");  // FILE_DELETE
  EXPECT_EQ(app.get("OK"), 1);
  Do(178, "OK, NAME");
  EXPECT_EQ(app.get("OK"), 0);
  Do(179, "D, NAME");
  EXPECT_EQ(app.get("D"), 0);
  Do(182, "OK, NAME2, NAME");  // FILE_RENAME
  EXPECT_EQ(app.get("OK"), 1);
  EXPECT_EQ(Read("a.txt"), "12345");
  // A locked result: nothing is done at all.
  app.set("OK", 0);
  app.lock(app.b["OK"].index) = 0x01;
  Do(181, "OK, NAME");
  EXPECT_TRUE(std::filesystem::exists(root_ / "a.txt"));
  EXPECT_EQ(app.get("OK"), 0);
}

TEST_F(StfFiles, NamesOutsideRootAndTheDriversOwnFilesAreRefused) {
  Write("System_Disk/Trelvane/q7.cod", "stored application");
  Write("q7.hot", "hot image");
  Write("keep.txt", "x");
  const char* names[] = {"..\\outside.txt", "/etc/passwd", "\\System_Disk\\Trelvane\\q7.cod",
                         "system_disk/trelvane/Q7.COD", "\\Q7.HOT",
                         "\\System_Disk\\Trelvane\\retain.bin",
                         "\\System_Disk\\Trelvane\\retain.jnl",
                         "\\System_Disk\\Trelvane\\serial_ports.txt",
                         "\\System_Disk\\Trelvane\\field_in.txt",
                         "\\System_Disk\\Trelvane\\q7.cod.tmp"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    app.setStr("NAME", name);
    app.setStr("NAME2", "keep.txt");
    Do(71, "H, NAME");
    EXPECT_EQ(app.get("H"), 0);
    Do(174, "H, NAME");
    EXPECT_EQ(app.get("H"), 0);
    Do(70, "H, NAME");
    EXPECT_EQ(app.get("H"), 0);
    Do(181, "OK, NAME");
    EXPECT_EQ(app.get("OK"), 0);
    Do(180, "OK, NAME2, NAME");  // copy over it
    EXPECT_EQ(app.get("OK"), 0);
    Do(182, "OK, NAME2, NAME");  // rename onto it
    EXPECT_EQ(app.get("OK"), 0);
    Do(182, "OK, NAME, NAME2");  // rename it away
    EXPECT_EQ(app.get("OK"), 0);
  }
  // A folder that holds them is neither moved (where the check would no longer find them)
  // nor deleted; it can still be looked at.
  for (const char* folder : {"\\System_Disk", "\\system_disk\\TRELVANE", "\\"}) {
    SCOPED_TRACE(folder);
    app.setStr("NAME", folder);
    app.setStr("NAME2", "\\Elsewhere");
    Do(182, "OK, NAME, NAME2");
    EXPECT_EQ(app.get("OK"), 0);
    Do(181, "OK, NAME");
    EXPECT_EQ(app.get("OK"), 0);
  }
  app.setStr("NAME", "\\System_Disk");
  Do(178, "OK, NAME");  // FILE_EXISTS
  EXPECT_EQ(app.get("OK"), 1);
  EXPECT_EQ(Read("System_Disk/Trelvane/q7.cod"), "stored application");
  EXPECT_EQ(Read("q7.hot"), "hot image");
  EXPECT_EQ(Read("keep.txt"), "x");
  EXPECT_FALSE(Q7Hdl_AnyInUse(app.db()));
  // A folder of the application's own moves as before.
  Write("Micro_SD/logs/a.txt", "a");
  app.setStr("NAME", "\\Micro_SD\\logs");
  app.setStr("NAME2", "\\Micro_SD\\old_logs");
  Do(182, "OK, NAME, NAME2");
  EXPECT_EQ(app.get("OK"), 1);
  EXPECT_EQ(Read("Micro_SD/old_logs/a.txt"), "a");
}

TEST_F(StfFiles, FullHandleTable) {
  // 127 memory blocks and one file fill the 128 entries.
  for (int id = 0; id < 127; ++id) {
    ASSERT_EQ(Q7Hdl_AllocBlock(app.db(), id + 1, 1, 4), 1);
  }
  Write("f.txt", "x");
  app.setStr("NAME", "f.txt");
  Do(70, "H, NAME");
  ASSERT_NE(app.get("H"), 0);
  Do(70, "H2, NAME");
  EXPECT_EQ(app.get("H2"), 0);
  Do(148, "H2, D, D");  // TCP_LISTEN
  EXPECT_EQ(app.get("H2"), -1);
}

TEST_F(StfFiles, CsvFormat) {
  app.setStr("NAME", ",");
  app.setStr("NAME2", ",");
  Do(198, "OK, NAME, NAME2");
  EXPECT_EQ(app.get("OK"), 1);
  EXPECT_EQ(app.st()->list_separator, ',');
  EXPECT_EQ(app.st()->decimal_point, ',');
  app.setStr("NAME", "");
  Do(198, "OK, NAME, NAME2");
  EXPECT_EQ(app.get("OK"), 0);
  app.setStr("NAME", ";;");
  Do(198, "OK, NAME, NAME2");
  EXPECT_EQ(app.get("OK"), 0);
  EXPECT_EQ(app.st()->list_separator, ',');
}

}  // namespace
