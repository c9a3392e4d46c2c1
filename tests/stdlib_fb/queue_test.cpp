// FIFO and LIFO queues in an application array, and the alarm state machines.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/stdlib_fb/fb_rig.h"

namespace {

constexpr uint8_t B = Q7BT_BOOL, D = Q7BT_DINT;

// type, PUSH, POP, RST, IN, OUT, buffer | EMPTY, OFLO, count, first, second
enum { kPush = 1, kPop, kRst, kIn, kOut, kBuf, kEmpty, kOflo, kCount, kFirst, kSecond };

FbRig queue(const char* block, uint8_t type, uint16_t code, uint16_t n = 3) {
  FbParam value = type == Q7BT_STRING ? Str(10) : Scalar(type);
  return FbRig(block, {Literal(code), Scalar(B), Scalar(B), Scalar(B), value, value,
                       ArrayOf(type == Q7BT_STRING ? D : type, n), Scalar(B), Scalar(B),
                       Scalar(D), Scalar(D), Scalar(D)});
}

// One rising edge of PUSH (with IN = v) or POP, then the input falls again.
void edge(FbRig& q, int input, double v = 0) {
  if (input == kPush) q.set(kIn, v);
  q.set(input, 1);
  q.run();
  q.set(input, 0);
  q.run();
}

TEST(FbQueue, FifoOfThree) {
  FbRig q = queue("FIFO", Q7BT_DINT, Q7T_DINT);
  q.run();
  EXPECT_EQ(q.get(kEmpty), 1);
  for (int v : {1, 2, 3}) edge(q, kPush, v);
  EXPECT_EQ(q.get(kOflo), 0);
  q.set(kIn, 4);
  q.set(kPush, 1);
  q.run();
  EXPECT_EQ(q.get(kOflo), 1);  // full: the fourth is not stored
  q.set(kPush, 0);
  q.run();
  EXPECT_EQ(q.get(kOflo), 0);  // reported on the call of the push only
  EXPECT_EQ(q.get(kOut), 1);
  EXPECT_EQ(q.get(kCount), 3);
  edge(q, kPop);
  EXPECT_EQ(q.get(kOut), 2);
  edge(q, kPush, 5);  // wraps to position 0
  EXPECT_EQ(q.get(kFirst), 1);
  EXPECT_EQ(q.get(kSecond), 1);
  edge(q, kPop), edge(q, kPop);
  EXPECT_EQ(q.get(kOut), 5);
  edge(q, kPop);
  EXPECT_EQ(q.get(kEmpty), 1);
  EXPECT_EQ(q.get(kOut), 0);  // an empty queue shows zero
  edge(q, kPush, 8);
  q.set(kRst, 1);
  q.run();
  EXPECT_EQ(q.get(kCount), 0);
}

TEST(FbQueue, LifoAndWideElements) {
  FbRig s = queue("LIFO", Q7BT_DINT, Q7T_DINT);
  edge(s, kPush, 1);
  edge(s, kPush, 2);
  EXPECT_EQ(s.get(kOut), 2);
  EXPECT_EQ(s.get(kFirst), 1);
  EXPECT_EQ(s.get(kSecond), 2);
  edge(s, kPop);
  EXPECT_EQ(s.get(kOut), 1);
  edge(s, kPush, 7), edge(s, kPush, 9);
  EXPECT_EQ(s.get(kSecond), 3);  // full: the next free position is the capacity
  s.run();
  EXPECT_EQ(s.get(kCount), 3);
  edge(s, kPush, 10);
  EXPECT_EQ(s.get(kOut), 9);
  for (int i = 0; i < 3; ++i) edge(s, kPop);
  EXPECT_EQ(s.get(kEmpty), 1);
  EXPECT_EQ(s.get(kFirst), 0);
  // LREAL elements are eight bytes each.
  FbRig l = queue("FIFO", Q7BT_LREAL, Q7T_LREAL);
  edge(l, kPush, 1.25), edge(l, kPush, -2.5);
  EXPECT_EQ(l.get_at(kBuf, 1), -2.5);
  edge(l, kPop);
  EXPECT_EQ(l.get(kOut), -2.5);
}

TEST(FbQueue, RefusalsLeaveEverythingAlone) {
  // An unknown type code: nothing read or written.
  for (uint16_t code : {0, 6, 9, 99}) {
    FbRig q = queue("FIFO", Q7BT_DINT, code);
    q.set(kOut, 42), q.set(kEmpty, 0), q.set(kOflo, 1), q.set(kCount, 7);
    q.set(kIn, 5), q.set(kPush, 1);
    q.run();
    EXPECT_EQ(q.get(kOut), 42) << code;
    EXPECT_EQ(q.get(kOflo), 1);
    EXPECT_EQ(q.get(kCount), 7);
    EXPECT_EQ(q.get_at(kBuf, 0), 0);
  }
  // STRING: OUT becomes empty and the queue reports empty.
  FbRig st = queue("LIFO", Q7BT_STRING, Q7T_STRING);
  st.set_str(kOut, "abc");
  st.run();
  EXPECT_EQ(st.get_str(kOut), "");
  EXPECT_EQ(st.get(kEmpty), 1);
  // Another array than the bound one reports empty and leaves the queue as it was.
  FbRig q = queue("FIFO", Q7BT_DINT, Q7T_DINT);
  edge(q, kPush, 3);
  q.words[7] = 2;
  q.run();
  EXPECT_EQ(q.get(kEmpty), 1);
  EXPECT_EQ(q.get(kCount), 0);
  q.words[7] = 3;
  q.run();
  EXPECT_EQ(q.get(kCount), 1);
  EXPECT_EQ(q.get(kOut), 3);
  // An array beyond its table is never bound.
  FbRig far = queue("FIFO", Q7BT_DINT, Q7T_DINT);
  far.words[7] = 0xFFFF;
  edge(far, kPush, 1);
  EXPECT_EQ(far.get(kEmpty), 1);
  // A restored instance with positions outside the array starts empty.
  edge(q, kPush, 4);
  uint32_t bad[3] = {7, 9, 2};
  std::memcpy(q.data(), bad, sizeof bad);
  q.run();
  EXPECT_EQ(q.get(kCount), 0);
  EXPECT_EQ(q.get(kOut), 0);
}

// A restored instance is checked as a whole before use: positions and count that do not
// describe one queue empty it, so a push never writes past the array; a queue that does
// describe one goes on.
TEST(FbQueue, RestoredInstancesAreCheckedAsAWhole) {
  struct Case {
    const char* block;
    uint32_t first, second;
    int32_t count;
    int32_t count_after, first_after, second_after;  // after one push
  } cases[] = {
      {"LIFO", 0, 3, 1, 1, 0, 1},  // next free at the capacity with room left
      {"LIFO", 2, 1, 1, 1, 0, 1},  // top above the next free position
      {"LIFO", 0, 0, 2, 1, 0, 1},
      {"FIFO", 0, 2, 1, 1, 0, 1},  // read + count is not the write position
      {"FIFO", 1, 2, 0, 1, 0, 1},
      {"FIFO", 1, 1, 0, 1, 1, 2},  // emptied after pops: kept
      {"FIFO", 2, 1, 2, 3, 2, 2},  // a wrapped queue of two: kept
      {"LIFO", 1, 2, 2, 3, 2, 3},  // a stack of two: kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.block) + " " + std::to_string(c.first) + " " +
                 std::to_string(c.second) + " " + std::to_string(c.count));
    FbRig q = queue(c.block, Q7BT_DINT, Q7T_DINT);
    q.run();  // binds the array
    uint32_t rec[3] = {c.first, c.second, uint32_t(c.count)};
    std::memcpy(q.data(), rec, sizeof rec);
    edge(q, kPush, 7);
    EXPECT_EQ(q.get(kCount), c.count_after);
    EXPECT_EQ(q.get(kFirst), c.first_after);
    EXPECT_EQ(q.get(kSecond), c.second_after);
    EXPECT_EQ(q.get(kOflo), 0);
  }
}

struct AlarmStep {
  std::vector<double> in;
  double q, ack;
};

TEST(FbAlarm, Transitions) {
  FbRig a("ALARM_A", {Scalar(B), Scalar(B), Scalar(B), Scalar(B)});
  const std::vector<AlarmStep> auto_steps = {
      {{1, 0}, 1, 0}, {{0, 0}, 1, 0},  // IN falls: Q stays until ACK
      {{0, 1}, 0, 0},                  // ACK with IN FALSE: idle
      {{1, 0}, 1, 0}, {{1, 1}, 0, 1},  // ACK with IN TRUE: acknowledged
      {{1, 0}, 0, 1}, {{0, 0}, 0, 0},
  };
  for (size_t i = 0; i < auto_steps.size(); ++i) {
    SCOPED_TRACE(i);
    a.set(0, auto_steps[i].in[0]), a.set(1, auto_steps[i].in[1]);
    a.run();
    EXPECT_EQ(a.get(2), auto_steps[i].q);
    EXPECT_EQ(a.get(3), auto_steps[i].ack);
  }
  FbRig m("ALARM_M", {Scalar(B), Scalar(B), Scalar(B), Scalar(B), Scalar(B)});
  const std::vector<AlarmStep> manual_steps = {
      {{1, 0, 0}, 1, 0}, {{0, 0, 0}, 1, 0}, {{0, 0, 1}, 1, 0},  // RST does not clear an active one
      {{0, 1, 0}, 0, 1}, {{1, 0, 1}, 0, 1},                     // nor an acknowledged one with IN
      {{0, 0, 1}, 0, 0}, {{0, 1, 0}, 0, 0},
  };
  for (size_t i = 0; i < manual_steps.size(); ++i) {
    SCOPED_TRACE(i);
    for (int k = 0; k < 3; ++k) m.set(k, manual_steps[i].in[k]);
    m.run();
    EXPECT_EQ(m.get(3), manual_steps[i].q);
    EXPECT_EQ(m.get(4), manual_steps[i].ack);
  }
}

}  // namespace
