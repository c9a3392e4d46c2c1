// Serial-port blocks over a pseudo-terminal pair.
#include <unistd.h>

#include "fblib/fb_com.h"
#include "host/ce_serial.h"
#include "platform/com_port.h"
#include "tests/fblib/fb_fixture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// Drives the COM blocks on port 3, which is mapped to a pseudo-terminal, and checks their answers
// against the port layer's own state and the bytes at the master end. The ten USINT variables
// serve as the DATA array, handed over as first index and count. Port state lives outside the
// fixture's variables, so SetUp resets it and TearDown closes the ports before removing the
// mapping. Within a test the steps depend on each other, since the open port and unread bytes
// carry over.
class FbCom : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    ASSERT_FALSE(pty_.path.empty());
    ASSERT_EQ(ce_serial_map_port(3, pty_.path.c_str()), 0);
    port_ = b_.var_dint("port", 3);
    // Capacity 20 holds the longest settings text used, 18 characters, so a refusal comes from the
    // block and not from a text cut on the way.
    settings_ = b_.var_string("settings", 20);
    ok_ = b_.var_bool("ok");
    for (int k = 0; k < 10; ++k) data_[k] = b_.var_usint("b" + std::to_string(k));
    offset_ = b_.var_dint("offset");
    length_ = b_.var_dint("length");
    result_ = b_.var_dint("result");
    text_ = b_.var_string("text", 20);
    Build();
    comblk_reset_ports();
  }
  void TearDown() override {
    comblk_close_ports();
    ce_serial_map_port(3, nullptr);
    FbTest::TearDown();
  }
  // The output is flipped before the call. A block that does not write it thus returns the
  // opposite of the previous answer, and two equal answers in a row cannot both be leftovers.
  bool Ok(const char* name, std::vector<uint16_t> args) {
    SetB(ok_, !B(ok_));
    Call(name, args);
    return B(ok_);
  }
  bool Open(const std::string& settings) {
    SetStr(settings_, settings);
    return Ok("COM_OPEN", {port_, settings_, ok_});
  }
  // OFFSET and LENGTH count elements of the ten-element array. The result starts at -1, which no
  // test expects, to reveal a block that writes none.
  int32_t Bytes(const char* name, int32_t offset, int32_t length) {
    SetD(offset_, offset);
    SetD(length_, length);
    SetD(result_, -1);
    Call(name, {port_, data_[0], 10, offset_, length_, result_});
    return D(result_);
  }
  testpty::Pty pty_;
  uint16_t port_, settings_, ok_, data_[10], offset_, length_, result_, text_;
};

TEST_F(FbCom, OpenSendReceiveClose) {
  EXPECT_FALSE(Ok("COM_STATUS", {port_, ok_}));
  // SETTINGS of 15 characters or more open nothing, even a text the port would take; 14 are
  // taken.
  for (const char* longer : {"115200,N,8,2.00", "19200,E,8,1,xyzabc"}) {
    EXPECT_FALSE(Open(longer)) << longer;
    EXPECT_FALSE(com_port_is_open(3));
  }
  ASSERT_TRUE(Open("115200,N,8,2.0"));
  ComLineCodes codes{};
  ASSERT_EQ(com_get_line_codes(3, &codes), 1);
  EXPECT_EQ(codes.stop, 2);
  EXPECT_TRUE(Ok("COM_CLOSE", {port_, ok_}));
  ASSERT_TRUE(Open("19200,E,8,1"));
  ASSERT_EQ(com_get_line_codes(3, &codes), 1);
  EXPECT_EQ(codes.baud, 7);  // 19200
  EXPECT_TRUE(Open("9600,N,8,1"));  // already open: the first settings stay
  com_get_line_codes(3, &codes);
  EXPECT_EQ(codes.baud, 7);
  EXPECT_TRUE(Ok("COM_STATUS", {port_, ok_}));

  for (int k = 0; k < 10; ++k) Set<uint8_t>(Q7T_USINT, data_[k], uint8_t('0' + k));
  EXPECT_EQ(Bytes("COM_SEND", 6, 10), 4);  // cut to elements 6..9
  EXPECT_EQ(pty_.read_n(4), "6789");
  EXPECT_EQ(Bytes("COM_SEND", 0, 0), 0);
  EXPECT_EQ(Bytes("COM_SEND", 11, 1), 0);   // OFFSET past the array
  EXPECT_EQ(Bytes("COM_SEND", -1, 1), 0);
  // 65537 keeps only its low 16 bits, 1, so element 9, the character '9', goes out. It is not read
  // here and turns up ahead of "abc" further down.
  EXPECT_EQ(Bytes("COM_SEND", 9, 65536 + 1), 1);  // LENGTH as 16 bits

  EXPECT_FALSE(Ok("COM_TEST", {port_, ok_}));
  EXPECT_EQ(Bytes("COM_RECV", 0, 10), 0);
  EXPECT_EQ(Get<uint8_t>(Q7T_USINT, data_[0]), '0');  // unchanged
  ASSERT_EQ(::write(pty_.master, "hey", 3), 3);
  // Bytes written to the master need not be readable on the port at once, so the test polls.
  ASSERT_TRUE(testwait::until([&] { return Ok("COM_TEST", {port_, ok_}); }, 15s));
  // A DATA array that runs past its table reads nothing: the bytes stay waiting.
  SetD(offset_, 0);
  SetD(length_, 3);
  SetD(result_, -1);
  // OFFSET 0 and LENGTH 3 alone would fit; the call is refused because the declared count of 4000
  // is checked as a whole.
  Call("COM_RECV", {port_, data_[0], 4000, offset_, length_, result_});
  EXPECT_EQ(D(result_), 0);
  EXPECT_TRUE(Ok("COM_TEST", {port_, ok_}));
  int32_t got = 0;
  // The three bytes may arrive in pieces, so each call stores behind what came before: after a
  // lone "h" at element 2, the next call starts at element 3.
  ASSERT_TRUE(testwait::until([&] { return (got += Bytes("COM_RECV", 2 + got, 8)) >= 3; }, 15s));
  EXPECT_EQ(Get<uint8_t>(Q7T_USINT, data_[2]), 'h');
  EXPECT_EQ(Get<uint8_t>(Q7T_USINT, data_[4]), 'y');
  EXPECT_EQ(Get<uint8_t>(Q7T_USINT, data_[5]), '5');  // behind what was read

  SetStr(text_, "");
  SetD(result_, -1);
  Call("COM_SEND_STR", {port_, text_, result_});
  EXPECT_EQ(D(result_), 0);
  SetStr(text_, "abc");
  Call("COM_SEND_STR", {port_, text_, result_});
  EXPECT_EQ(D(result_), 3);
  // The leading '9' is the byte left unread from the COM_SEND with LENGTH 65537.
  EXPECT_EQ(pty_.read_n(4), "9abc");

  ASSERT_EQ(::write(pty_.master, "zz", 2), 2);
  // Makes sure input is really waiting when COM_CLEAR runs.
  ASSERT_TRUE(testwait::until([&] { return Ok("COM_TEST", {port_, ok_}); }, 15s));
  EXPECT_TRUE(Ok("COM_CLEAR", {port_, ok_}));
  EXPECT_TRUE(Ok("COM_CLOSE", {port_, ok_}));
  EXPECT_FALSE(Ok("COM_STATUS", {port_, ok_}));
  EXPECT_FALSE(com_port_is_open(3));
  EXPECT_TRUE(Ok("COM_CLOSE", {port_, ok_}));  // closed already: still TRUE
  // For a port number in range, a closed port is no error to COM_CLEAR; numbers out of range get
  // FALSE, as the next test shows.
  EXPECT_TRUE(Ok("COM_CLEAR", {port_, ok_}));
}

TEST_F(FbCom, PortsOutsideTheRangeAndPortsOfOthers) {
  // 0 and 38 lie just outside the accepted numbers 1 to 37, and a DINT can also bring a negative
  // one.
  for (int32_t p : {0, 38, -1}) {
    SetD(port_, p);
    EXPECT_FALSE(Open("9600,N,8,1")) << p;
    EXPECT_FALSE(Ok("COM_CLOSE", {port_, ok_})) << p;
    EXPECT_FALSE(Ok("COM_CLEAR", {port_, ok_})) << p;
    EXPECT_FALSE(Ok("COM_TEST", {port_, ok_})) << p;
    EXPECT_FALSE(Ok("COM_STATUS", {port_, ok_})) << p;
    EXPECT_EQ(Bytes("COM_SEND", 0, 1), 0) << p;
    EXPECT_EQ(Bytes("COM_RECV", 0, 1), 0) << p;
  }
  SetD(port_, 3);
  ComPort other{};
  com_init_port(&other);
  ASSERT_EQ(com_open(&other, "COM3:9600,N,8,1"), 1);  // another part of the system has it
  EXPECT_FALSE(Open("9600,N,8,1"));
  // COM_STATUS tells whether the blocks themselves opened the port, so it stays FALSE while
  // `other` holds it.
  EXPECT_FALSE(Ok("COM_STATUS", {port_, ok_}));
  com_close(&other);
  // The earlier refusal leaves nothing behind: once the other user closes the port, the same call
  // succeeds.
  EXPECT_TRUE(Open("9600,N,8,1"));
  comblk_close_ports();  // the application's stop
  EXPECT_FALSE(com_port_is_open(3));
}

}  // namespace
