// Seeds of the HMI link target: scripts (fuzz/q7_fuzz_net.h) that send the requests and
// sessions of tests/hmi/hmi_link_test.cpp, header by header and block by block.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/q7_fuzz_net.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::ScriptWriter;

// Steps: operation, tool, operands (q7_hmi_fuzz.cpp).
class Hmi {
 public:
  // The constructor writes the script's first byte, 1 or 0 for `card`, so this flag stands ahead
  // of every step.
  explicit Hmi(bool card = true) { w_.byte(card ? 1 : 0); }
  Hmi& Connect(uint8_t tool = 0) { return Op(0, tool); }
  // `b` goes out as a piece, a 16-bit length and then the bytes, so a test can put fewer bytes
  // than a whole header on the connection.
  Hmi& Raw(const Bytes& b, uint8_t tool = 0) {
    Op(1, tool).w_.piece(b);
    return *this;
  }
  // The operands have a fixed size and no length in front: one byte and three big-endian dwords,
  // 13 bytes after the operation and the tool.
  Hmi& Header(uint8_t code, uint32_t name_length = 0, uint32_t end_mark = 0, uint32_t length = 0,
              uint8_t tool = 0) {
    Op(2, tool).w_.byte(code).dword(name_length).dword(end_mark).dword(length);
    return *this;
  }
  Hmi& Block(const std::string& data, uint8_t tool = 0) {
    Op(3, tool).w_.piece(Bytes(data.begin(), data.end()));
    return *this;
  }
  Hmi& UserFile(const std::string& name, uint32_t size, uint8_t tool = 0) {
    Op(4, tool).w_.piece(Bytes(name.begin(), name.end())).dword(size);
    return *this;
  }
  Hmi& End(uint8_t tool = 0) { return Op(5, tool); }
  // One call covers at most 65535 steps, about 131 s; the 50000 of idle_drop make 100 s.
  Hmi& Tick(uint16_t steps_of_2ms) {
    Op(6, 0).w_.word(steps_of_2ms);
    return *this;
  }
  Hmi& Close(uint8_t tool = 0) { return Op(7, tool); }
  // A connection with a session opened and its command sent.
  Hmi& Session(uint8_t command, uint8_t tool = 0) {
    // Two headers go out on the new connection: 0xE1 first, then the command, both with zero name
    // length, end mark and length.
    return Connect(tool).Header(0xE1, 0, 0, 0, tool).Header(command, 0, 0, 0, tool);
  }
  const ScriptWriter& writer() const { return w_; }

 private:
  // Each step starts with these two bytes. Tick has no tool of its own and passes 0, which keeps
  // the layout the same for all operations. Returning *this lets the callers append their operands
  // through w_ and go on chaining.
  Hmi& Op(uint8_t op, uint8_t tool) {
    w_.byte(op).byte(tool);
    return *this;
  }
  ScriptWriter w_;
};

bool Save(const std::string& dir, const std::string& name, const Hmi& h) {
  return q7fuzz::SaveSeed(dir, name, h.writer().bytes());
}

}  // namespace

// Writes <folder>/hmi.
void HmiSeeds(const std::string& folder) {
  const std::string dir = folder + "/hmi";
  {
    Hmi h;
    // Four connections in one script, one for each code, each closed before the next opens.
    for (uint8_t code : {0xA1, 0xE0, 0x55, 0xD0}) h.Connect().Header(code).Close();
    Save(dir, "server_requests", h);
  }
  Save(dir, "card_query_no_card", Hmi(false).Connect().Header(0xA1));
  Save(dir, "quit_and_unknown", Hmi().Session(0xFF).Close().Session(0x42).Close().Session(0xFF));
  Save(dir, "project_files", Hmi().Session(0xA0).Header(0xA3).Block("alpha")
                                 .Block(std::string(4096, 'b')).End().Header(0x0F)
                                 .Block("omega").End().Header(0xBF));
  // The last header carries the end mark 7 and no length, where project_files ends its data with
  // End.
  Save(dir, "project_marked_end", Hmi().Session(0xA0).Header(0x03).Block("half")
                                      .Header(0, 0, 7, 0));
  // The length is one more than the 4096 bytes project_files sends in a block, and no data follows
  // the header.
  Save(dir, "project_block_4097", Hmi().Session(0xA0).Header(0x03).Block("other")
                                      .Header(0, 0, 0, 4097));
  Save(dir, "password_file", Hmi().Session(0xB0).Block("hunter").Header(0, 0, 7, 0)
                                 .Block("2\r\nadmin:x\n").End());
  // The same name is announced twice, the second time answered with a header 0x77, and then once
  // more in capitals. The sizes match the blocks: "abc" and "de" make the 5 announced.
  Save(dir, "user_files", Hmi().Session(0xC0).UserFile("new.txt", 5).Block("abc").Block("de")
                              .End().UserFile("new.txt", 5).Header(0x77)
                              .UserFile("NEW.TXT", 2).Block("zz").End().Header(0xBF));
  {
    Hmi h;
    for (const char* name : {"../up.txt", "a/b", "a\\b", ".", "x\x01y"})
      h.Session(0xC0).UserFile(name, 1).Close();
    // The largest name length a dword holds, with no name behind it.
    h.Session(0xC0).Header(0xC2, 0xFFFFFFFFu, 0, 1).Close();
    h.Session(0xC0).UserFile(std::string(77, 'n'), 1).Block("!").End().Header(0xBF);
    Save(dir, "user_file_names", h);
  }
  // The first file is sent whole, 9 bytes announced and 9 sent. The second announces 8, and the
  // connection closes after six raw zero bytes.
  Save(dir, "user_file_cut", Hmi().Session(0xC0).UserFile("keep.txt", 9).Block("new bytes")
                                 .End().UserFile("keep.txt", 8).Raw({0, 0, 0, 0, 0, 0}).Close());
  // An idle session dropped after 100 s without a request; an echo while a session runs.
  Save(dir, "idle_drop", Hmi().Session(0xA0).Tick(50000).Connect(1).Header(0xE0, 0, 0, 0, 1));
  // Tool 0 has announced a file and sent none of it when tool 1 opens its session and sends a
  // block.
  Save(dir, "second_session", Hmi().Session(0xC0).UserFile("a.txt", 3).Session(0xB0, 1)
                                  .Block("pw", 1).End(1));
  Save(dir, "install", Hmi().Session(0x11));
}
