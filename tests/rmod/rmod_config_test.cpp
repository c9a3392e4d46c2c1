// Reading a module's configuration before its first command, kind by kind: the queries in
// order, byte for byte, the range codes stored, the name and firmware checks, the steps that
// count as done without a reply, and a reading interrupted.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/rmod/rmod_rig.h"

namespace {

std::string Hex2(int v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}

struct Case {
  const char* what;
  int32_t kind;
  std::map<std::string, std::string> replies;  // "first character + body" -> reply
  std::vector<std::string> queries;            // as the module hears them, in order
  std::map<int, int> codes;                    // channel -> range code stored
  bool configured = true;
  int32_t checksum = 0;
};

// A kind read channel by channel, $AA8C + the channel digit (after the queries already in
// `c`), each reply with its range code at characters 6-7.
void Channels(Case* c, int n) {
  for (int s = 0; s < n; ++s) {
    const std::string d = Hex2(s).substr(1);
    c->replies["$8C" + d] = "!01C" + d + "R" + Hex2(0x40 + s);
    c->queries.push_back("$018C" + d);
    c->codes[s] = 0x40 + s;
  }
}

// A kind read with $AA9 + the channel digit, the range in character 3 of the reply.
Case Types(const char* what, int32_t kind, int n) {
  Case c{what, kind, {}, {}, {}};
  for (int s = 0; s < n; ++s) {
    c.replies["$9" + std::to_string(s)] = "!01" + std::to_string(s + 1) + "0";
    c.queries.push_back("$019" + std::to_string(s));
    c.codes[s] = s + 1;
  }
  return c;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"one $AA2 for all channels", 4462, {{"$2", "!01080600"}}, {"$012"},
                   {{0, 8}, {19, 8}}});
  for (auto [kind, n] : {std::pair{94326, 8}, {4293, 6}, {94293, 7}, {4539, 8}, {44152, 10},
                         {436210, 10}}) {
    Case c{"channel by channel", kind, {}, {}, {}};
    Channels(&c, n);
    cases.push_back(c);
  }
  cases.push_back(Types("two types", 4513, 2));
  cases.push_back(Types("four types", 9439510, 4));
  cases.push_back(Types("eight types", 9445211, 8));
  cases.push_back({"set-up, then $AA2", 43541, {{"@CA", "!01"}, {"$2", "!01070600"}},
                   {"@01CA", "$012"}, {{0, 7}}});
  {
    Case c{"set-up, then two channels", 94354, {{"@CA", "!01"}}, {"@01CA"}, {}};
    Channels(&c, 2);
    cases.push_back(c);
  }
  {
    Case c{"$AA8CF, then 16 channels", 9436216, {{"$8CF", "!01CFR00"}}, {"$018CF"}, {}};
    Channels(&c, 16);
    cases.push_back(c);
  }
  {
    // 20 channels: $AA8C00 to $AA8C0F, then $AA8C10 to $AA8C13.
    Case c{"20 channels in two ranges", 436220, {}, {}, {}};
    for (int s = 0; s < 20; ++s) {
      std::string ch = s < 16 ? "0" + Hex2(s).substr(1) : "1" + Hex2(s - 16).substr(1);
      c.replies["$8C" + ch] = "!01C" + ch + "R" + Hex2(0x10 + s);
      c.queries.push_back("$018C" + ch);
      c.codes[s] = 0x10 + s;
    }
    cases.push_back(c);
  }
  cases.push_back({"type code 32 gives range 2", 4246, {{"$2", "!01320600"}}, {"$012"}, {{0, 2}}});
  cases.push_back({"firmware 23: one step", 945961, {{"$F", "!01A2B3"}}, {"$01F"}, {}});
  cases.push_back({"firmware 24: and ~AAD00", 945961, {{"$F", "!01A2B4"}, {"~D00", "!01"}},
                   {"$01F", "~01D00"}, {}});
  {
    Case c{"'?' first, then 8 channels", 9436208, {{"$8CF", "?01"}}, {"$018CF"}, {}};
    for (int s = 0; s < 8; ++s) {
      c.replies["$8C" + std::to_string(s)] = "!01C" + std::to_string(s) + "R0" + std::to_string(s);
      c.queries.push_back("$018C" + std::to_string(s));
      c.codes[s] = s;
    }
    cases.push_back(c);
  }
  cases.push_back({"'!' to the first query is not taken", 9436208, {{"$8CF", "!01"}},
                   {"$018CF"}, {}, false});
  cases.push_back({"'>' in place of '!' is not taken", 4246, {{"$2", ">01320600"}}, {"$012"},
                   {}, false});
  cases.push_back({"name M", 9445220, {{"$M", "!0194452M"}}, {"$01M"},
                   {{0, 2}, {7, 2}}});
  cases.push_back({"another name", 9445220, {{"$M", "!01944521"}}, {"$01M"}, {}, false});
  cases.push_back({"name M2", 9445221, {{"$M", "!0194452M2"}}, {"$01M"}, {{0, 6}, {7, 6}}});
  cases.push_back({"second step unanswered", 94415, {{"$2", "!01080600"}, {"~D04", ""}},
                   {"$012", "~01D04"}, {{0, 8}, {19, 8}}});
  cases.push_back({"set-up unanswered", 943614, {{"@SC00", ""}}, {"@01SC00"}, {}});
  cases.push_back({"three steps", 4354,
                   {{"@CA", "!01"}, {"$332", "!01"}, {"$2", "!01090600"}},
                   {"@01CA", "$01332", "$012"}, {{0, 9}, {1, 9}}});
  {
    Case c{"six channels and two outputs", 94164, {}, {}, {}};
    for (int s = 0; s < 6; ++s) {
      c.replies["$8C" + std::to_string(s)] = "!01C" + std::to_string(s) + "R" + Hex2(0x20 + s);
      c.queries.push_back("$018C" + std::to_string(s));
      c.codes[s] = 0x20 + s;
    }
    c.replies["$90"] = "!010B0";
    c.replies["$91"] = "!010C0";
    c.queries.push_back("$0190");
    c.queries.push_back("$0191");
    c.codes[6] = 0x0B;
    c.codes[7] = 0x0C;
    cases.push_back(c);
  }
  cases.push_back({"a digital module needs none", 4592, {}, {}, {}});
  {
    Case c{"checksum: lengths grow by 2, sums checked", 4246, {{"$2", "!01320600"}}, {"$012B7"},
           {{0, 2}}};
    c.checksum = 1;
    cases.push_back(c);
  }
  return cases;
}

class RmodConfig : public RmodRig {
 protected:
  void SetUp() override {
    RmodRig::SetUp();
    Build();
  }
  // An enabled entry of `kind` for the module at address 1 of COM1, with one read command.
  RmodEntry ReadEntry(int32_t kind) {
    RmodTemplate read;
    read.command('@', "", '>', 6);
    RmodEntry e;
    FirstCycle([&] { e = Register(1, 1, kind, 0, read, 12, &index_, &index_); });
    if (e.valid()) e.set_enable(true);
    return e;
  }
  uint8_t index_ = RMOD_NO_ENTRY;
};

TEST_F(RmodConfig, EachKindIsReadStepByStep) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    rmod_reset_tables();
    RmodBusDevice& bus = Bus(1, "baud = 115200\nchecksum = " + std::to_string(c.checksum) + "\n");
    ScriptModule* m = AttachScript(bus, 1);
    bus.with_bus([&](RmodBus&) {
      m->replies = c.replies;
      m->replies["@"] = ">0000";
      return 0;
    });
    ASSERT_EQ(Table({1, 115200, 0, 3000, c.checksum}), 1);
    RmodEntry e = ReadEntry(c.kind);
    ASSERT_TRUE(e.valid());
    bool done = StepUntil([&] { return e.ok(); }, c.configured ? 3000 : 1500);
    EXPECT_EQ(done, c.configured);
    EXPECT_EQ(e.config_done(), c.configured);
    std::vector<std::string> queries;
    bool command_sent = false;
    for (const std::string& r : Heard(1)) {
      if (r.substr(0, 3) == "~**") continue;
      if (r.substr(0, 3) == "@01" && r.size() == 3 + size_t(c.checksum ? 2 : 0)) {
        command_sent = true;
        break;
      }
      queries.push_back(r);
    }
    EXPECT_EQ(command_sent, c.configured);
    if (c.checksum) {
      // The query with its checksum, then the reply's checked: a wrong one is not taken.
      ASSERT_FALSE(queries.empty());
      EXPECT_EQ(queries[0], c.queries[0]);
    } else if (c.configured) {
      EXPECT_EQ(queries, c.queries);
    } else {
      ASSERT_GE(queries.size(), c.queries.size());
      EXPECT_EQ(std::vector<std::string>(queries.begin(), queries.begin() + long(c.queries.size())),
                c.queries);
    }
    for (auto [channel, code] : c.codes) EXPECT_EQ(e.range_code(channel), code) << channel;
    if (!c.configured) {
      EXPECT_GT(TableOf(1)->fail_count[0], 0);
    }
  }
}

// With the checksum on, a reply whose checksum is wrong is not taken: the module stays
// unconfigured and its entry fails.
TEST_F(RmodConfig, AWrongChecksumIsNotTaken) {
  RmodBusDevice& bus = Bus(1, "baud = 115200\nchecksum = 1\n");
  ScriptModule* m = AttachScript(bus, 1);
  bus.with_bus([&](RmodBus&) {
    m->replies["$2"] = "!01320600";
    m->replies["@"] = ">0000";
    m->fault.kind = RmodFault::BADSUM;
    return 0;
  });
  ASSERT_EQ(Table({1, 115200, 0, 3000, 1}), 1);
  RmodEntry e = ReadEntry(4246);
  StepUntil([] { return false; }, 1000);
  EXPECT_FALSE(e.config_done());
  EXPECT_GT(TableOf(1)->fail_count[0], 0);
  bus.with_bus([&](RmodBus&) { return m->fault.kind = RmodFault::NONE; });
  EXPECT_TRUE(StepUntil([&] { return e.ok(); }, 30000));
  EXPECT_EQ(e.range_code(0), 2);
}

// A reading interrupted by a missing reply starts again at step 0 in the entry's next pass;
// a module that failed three passes is read again when it comes back.
TEST_F(RmodConfig, AnInterruptedReadingStartsAgain) {
  RmodBusDevice& bus = Bus(1, "baud = 115200\n");
  ScriptModule* m = AttachScript(bus, 1);
  bus.with_bus([&](RmodBus&) {
    for (int s = 0; s < 8; ++s)
      m->replies["$8C" + std::to_string(s)] = "!01C" + std::to_string(s) + "R08";
    m->replies["$8C3"] = "";  // channel 3 unanswered
    m->replies["@"] = ">0000";
    return 0;
  });
  ASSERT_EQ(Table({1, 115200}), 1);
  RmodEntry e = ReadEntry(4326);
  StepUntil([] { return false; }, 400);
  std::vector<std::string> heard = Heard(1);
  std::vector<std::string> want = {"$018C0", "$018C1", "$018C2", "$018C3", "$018C0"};
  heard.erase(std::remove(heard.begin(), heard.end(), "~**"), heard.end());
  ASSERT_GE(heard.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(heard.begin(), heard.begin() + 5), want);
  bus.with_bus([&](RmodBus&) { return m->replies["$8C3"] = "!01C3R09"; });
  ASSERT_TRUE(StepUntil([&] { return e.ok(); }, 30000));
  EXPECT_EQ(e.range_code(3), 9);
  EXPECT_EQ(e.range_code(7), 8);
  // Gone for three passes and back: read again.
  bus.with_bus([&](RmodBus&) { return m->fault.kind = RmodFault::SILENT; });
  ASSERT_TRUE(StepUntil([&] { return !e.ok(); }, 3000));
  EXPECT_FALSE(e.config_done());
  Heard(1);
  bus.with_bus([&](RmodBus&) { return m->fault.kind = RmodFault::NONE; });
  ASSERT_TRUE(StepUntil([&] { return e.ok(); }, 30000));
  heard = Heard(1);
  EXPECT_NE(std::find(heard.begin(), heard.end(), "$018C7"), heard.end());
}

}  // namespace
