// The satellite receiver and the data logger: the zone shift and its carries, the time and
// date judged, the position from the receiver's fields, the controller clock set from a fix
// (and left alone within 5 s, without a fix, or with a zone that gives no real time), the
// date asked for by the time's state, the receiver's reply one character longer; the
// logger's fields.
#include <gtest/gtest.h>

#include <algorithm>

#include "fblib/rmod_gnss.h"
#include "host/ce_base.h"
#include "tests/rmod/rmod_rig.h"

namespace {

RmodGnssTime T(int y, int mo, int d, int h, int mi, int s = 0) { return {y, mo, d, h, mi, s}; }

bool Same(const RmodGnssTime& a, const RmodGnssTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

TEST(RmodGnssTime, TheZoneShiftCarriesIntoTheDate) {
  struct Case {
    RmodGnssTime utc;
    int hours, minutes;
    RmodGnssTime local;
  };
  const Case cases[] = {
      {T(2024, 1, 31, 23, 30), 1, 0, T(2024, 2, 1, 0, 30)},
      {T(2024, 3, 1, 0, 10), -1, 0, T(2024, 2, 29, 23, 10)},
      {T(2023, 3, 1, 0, 10), -1, 0, T(2023, 2, 28, 23, 10)},
      {T(2023, 12, 31, 23, 50), 0, 15, T(2024, 1, 1, 0, 5)},
      {T(2024, 1, 1, 0, 5), 0, -10, T(2023, 12, 31, 23, 55)},
      {T(2024, 6, 15, 10, 45), 5, 30, T(2024, 6, 15, 16, 15)},
      {T(2024, 6, 15, 1, 20), -3, -30, T(2024, 6, 14, 21, 50)},
      {T(2024, 4, 30, 23, 59), 23, 59, T(2024, 5, 1, 23, 58)},
  };
  for (const Case& c : cases) {
    RmodGnssTime t = c.utc;
    EXPECT_TRUE(rmod_gnss_apply_zone(&t, c.hours, c.minutes));
    EXPECT_TRUE(Same(t, c.local)) << c.hours << ":" << c.minutes << " gives " << t.year << "-"
                                  << t.month << "-" << t.day << " " << t.hour << ":" << t.minute;
  }
  // A zone no clock has would give a time of day that does not exist: refused.
  for (auto [h, m] : {std::pair{24, 0}, {-24, 0}, {0, 60}, {0, -60}, {100, 0}}) {
    RmodGnssTime t = T(2024, 1, 31, 23, 30);
    EXPECT_FALSE(rmod_gnss_apply_zone(&t, h, m)) << h << ":" << m;
    EXPECT_TRUE(Same(t, T(2024, 1, 31, 23, 30)));
  }
}

TEST(RmodGnssTime, DaysTimesPositionsAndFields) {
  EXPECT_EQ(rmod_days_in_month(2024, 2), 29);
  EXPECT_EQ(rmod_days_in_month(2023, 2), 28);
  EXPECT_EQ(rmod_days_in_month(2023, 4), 30);
  EXPECT_EQ(rmod_days_in_month(2023, 13), -1);
  EXPECT_EQ(rmod_days_in_month(2023, 0), -1);
  EXPECT_EQ(rmod_gnss_check_time(T(2024, 5, 1, 12, 0)), 2);
  EXPECT_EQ(rmod_gnss_check_time(T(2024, 5, 1, 23, 59)), 3);
  EXPECT_EQ(rmod_gnss_check_time(T(2024, 5, 1, 0, 0)), 3);
  EXPECT_EQ(rmod_gnss_check_time(T(2024, 5, 0, 12, 0)), 1);
  EXPECT_EQ(rmod_gnss_check_time(T(2024, 13, 1, 12, 0)), 1);
  EXPECT_EQ(rmod_gnss_check_time(T(0, 0, 0, 12, 0)), 1);
  EXPECT_EQ(rmod_gnss_check_time(T(2024, 5, 1, 24, 0)), 0);
  EXPECT_EQ(rmod_gnss_check_time(T(2024, 5, 1, 12, 60)), 0);
  EXPECT_EQ(rmod_gnss_check_time(T(2024, 5, 1, 12, 0, -1)), 0);

  float v = 0;
  ASSERT_TRUE(rmod_gnss_latitude("4812.345", 'S', &v));
  EXPECT_FLOAT_EQ(v, -48.2057f);  // 12345 div 6 = 2057
  ASSERT_TRUE(rmod_gnss_latitude("4812.345", 'N', &v));
  EXPECT_FLOAT_EQ(v, 48.2057f);
  ASSERT_TRUE(rmod_gnss_longitude("01131.500", 'E', &v));
  EXPECT_FLOAT_EQ(v, 11.525f);
  ASSERT_TRUE(rmod_gnss_longitude("01131.500", 'W', &v));
  EXPECT_FLOAT_EQ(v, -11.525f);
  EXPECT_FALSE(rmod_gnss_latitude("48a2.345", 'N', &v));
  EXPECT_FALSE(rmod_gnss_latitude("4812,345", 'N', &v));

  struct Field {
    const char* text;
    bool ok;
    float value;
  };
  for (const Field& f : {Field{"-012.34", true, -12.34f}, Field{"+999.99", true, 999.99f},
                         Field{" 000.05", true, 0.05f}, Field{"-01A.34", false, 0},
                         Field{"+012,34", false, 0}, Field{"+012.3x", false, 0}}) {
    float out = 7;
    EXPECT_EQ(rmod_parse_fixed(f.text, &out), f.ok) << f.text;
    if (f.ok) {
      EXPECT_FLOAT_EQ(out, f.value) << f.text;
    }
  }
}

class RmodGnss : public RmodRig {
 protected:
  void TearDown() override {
    host_set_local_time(nullptr);
    RmodRig::TearDown();
  }
  // Outputs of D_GNSS52 after OK: TIME_VALID, YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, the
  // satellite count, POS_VALID, latitude, longitude.
  enum { kTimeValid, kYear, kMonth, kDay, kHour, kMinute, kSecond, kSats, kPosValid, kLat, kLon };
  BlockVars Receiver() { return DeclareTyped("D_GNSS52", "BDDB", "BDDDDDDDBRR"); }
  int Count(const std::vector<std::string>& heard, const std::string& r) {
    return int(std::count(heard.begin(), heard.end(), r));
  }
  // A receiver played by a script at address 1 of the bus on COM1 (a table at 115200 baud),
  // its time and position reply `fix`, its date 1 May 2024.
  void ScriptReceiver(const std::string& fix) {
    bus_ = &Bus(1, "baud = 115200\n");
    script_ = AttachScript(*bus_, 1);
    script_->replies = {{"#", fix}, {"$D", "!01"}, {"#4", "!01010524"}, {"@0", ">"}};
    ASSERT_EQ(Table({1, 115200}), 1);
  }
  void Reply(const std::string& key, const std::string& text) {
    bus_->with_bus([&](RmodBus&) { script_->replies[key] = text; });
  }
  RmodBusDevice* bus_ = nullptr;
  ScriptModule* script_ = nullptr;
  static std::string Fix(const char* hms, char fix, const char* sats = "7") {
    return std::string("!01") + hms + ".000,4812.345,,N,01131.500,,E," + fix + "," + sats;
  }
};

// The receiver model's time and position through the block: the zone shift across the
// month, the position and its hemispheres, the output, and the reply one character longer
// when the satellite count has two digits.
TEST_F(RmodGnss, TimePositionAndOutput) {
  BlockVars g = Receiver();
  Build();
  Bus(1, "baud = 115200\naddr1 = GNSS52 fix=1 sats=7 lat=4812.345S lon=01131.500E\n");
  Key(1, "addr1.utc", "2024-01-31 23:30:00");
  ASSERT_EQ(Table({1, 115200}), 1);
  SetD(g.outs[1], 1);  // ZONE_HOURS
  Start({&g});
  ASSERT_TRUE(Cycles({&g}, [&] { return B(g.ok) && B(g.ins[kTimeValid]); }, 2000)) << State(1);
  EXPECT_EQ(D(g.ins[kYear]), 2024);
  EXPECT_EQ(D(g.ins[kMonth]), 2);
  EXPECT_EQ(D(g.ins[kDay]), 1);
  EXPECT_EQ(D(g.ins[kHour]), 0);
  EXPECT_EQ(D(g.ins[kMinute]), 30);
  EXPECT_LE(D(g.ins[kSecond]), 2);
  EXPECT_EQ(D(g.ins[kSats]), 7);
  EXPECT_TRUE(B(g.ins[kPosValid]));
  EXPECT_FLOAT_EQ(R(g.ins[kLat]), -48.2057f);
  EXPECT_FLOAT_EQ(R(g.ins[kLon]), 11.525f);
  std::vector<std::string> heard = Heard(1);
  for (const char* r : {"#01", "$01D", "#014", "@010", "~010"}) EXPECT_TRUE(Has(heard, r)) << r;

  SetB(g.outs[3], true);  // DO
  Key(1, "addr1.sats", "12");
  ASSERT_TRUE(Cycles({&g}, [&] { return D(g.ins[kSats]) == 9; }, 1000)) << "the longer reply";
  Cycles({&g}, [] { return false; }, 100);
  EXPECT_TRUE(B(g.ok));
  EXPECT_EQ(D(g.ins[kMinute]), 30);
  EXPECT_FLOAT_EQ(R(g.ins[kLon]), 11.525f);
  EXPECT_TRUE(Has(Heard(1), "@011"));
  EXPECT_NE(State(1).find("addr1.do = 1"), std::string::npos);

  Key(1, "addr1.fix", "0");
  ASSERT_TRUE(Cycles({&g}, [&] { return !B(g.ins[kPosValid]); }, 1000));
  EXPECT_EQ(R(g.ins[kLat]), 0.0f);
  EXPECT_TRUE(B(g.ins[kTimeValid])) << "the time is still used without a fix";

  SetB(g.en, false);
  Run(g);
  EXPECT_FALSE(B(g.ok));
}

// The controller clock: set from a valid time with a fix of 1 at a date request, left
// alone within 5 s of it, without SET_CLOCK, without a fix, or when the zone is one no
// clock has. The clock set is the controller's (the host's stays as it is).
TEST_F(RmodGnss, TheClockIsSetFromAFixAtADateRequest) {
  BlockVars g = Receiver();
  Build();
  ScriptReceiver(Fix("120007", '1'));
  SYSTEMTIME clock{2024, 5, 3, 1, 12, 0, 3, 0};
  host_set_local_time(&clock);
  SetB(g.outs[0], true);  // SET_CLOCK
  Start({&g});
  auto clock_is = [](int h, int mi, int s) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return now.wYear == 2024 && now.wMonth == 5 && now.wDay == 1 && now.wHour == h &&
           now.wMinute == mi && now.wSecond == s;
  };
  auto date_requests = [&](int n) {
    int seen = 0;
    return Cycles({&g}, [&] { return (seen += Count(Heard(1), "$01D")) >= n; }, 32000, 50);
  };
  ASSERT_TRUE(date_requests(2));
  EXPECT_TRUE(B(g.ins[kTimeValid]));
  EXPECT_TRUE(clock_is(12, 0, 3)) << "4 s apart: left alone";

  Reply("#", Fix("120009", '2'));
  ASSERT_TRUE(date_requests(1));
  EXPECT_TRUE(clock_is(12, 0, 3)) << "no fix of 1";
  Reply("#", Fix("120009", '1'));
  SetB(g.outs[0], false);
  ASSERT_TRUE(date_requests(1));
  EXPECT_TRUE(clock_is(12, 0, 3)) << "SET_CLOCK FALSE";
  SetB(g.outs[0], true);
  SetD(g.outs[1], 30);  // a zone of 30 hours
  ASSERT_TRUE(date_requests(1));
  EXPECT_FALSE(B(g.ins[kTimeValid]));
  EXPECT_TRUE(clock_is(12, 0, 3)) << "a zone that gives no real time";
  SetD(g.outs[1], 0);
  ASSERT_TRUE(date_requests(1));
  EXPECT_TRUE(clock_is(12, 0, 9)) << "6 s apart: set";
}

// The date is asked for every 3 s while the time is invalid, in every pass around midnight
// (TIME_VALID kept), and every 30 s once both are valid; an invalid date shows the time of
// day with the date 0; fields that are no digits are invalid.
TEST_F(RmodGnss, TheDateIsAskedForByTheTimesState) {
  BlockVars g = Receiver();
  Build();
  ScriptReceiver(Fix("1A0000", '1'));
  Start({&g});
  ASSERT_TRUE(Cycles({&g}, [&] { return B(g.ok); }, 1000));
  Heard(1);
  Cycles({&g}, [] { return false; }, 9500, 50);
  EXPECT_FALSE(B(g.ins[kTimeValid]));
  EXPECT_EQ(D(g.ins[kHour]), 0);
  EXPECT_EQ(D(g.ins[kYear]), 0);
  const int slow = Count(Heard(1), "$01D");
  EXPECT_GE(slow, 3);
  EXPECT_LE(slow, 4);

  Reply("#", Fix("235930", '1'));
  Cycles({&g}, [] { return false; }, 1000, 10);
  EXPECT_FALSE(B(g.ins[kTimeValid])) << "around midnight TIME_VALID stays as it was";
  EXPECT_GE(Count(Heard(1), "$01D"), 3) << "the date in every pass";

  Reply("#", Fix("120000", '1'));
  ASSERT_TRUE(Cycles({&g}, [&] { return B(g.ins[kTimeValid]); }, 2000, 50));
  EXPECT_EQ(D(g.ins[kDay]), 1);
  Cycles({&g}, [] { return false; }, 500, 50);  // a request marked around midnight leaves
  Heard(1);
  Cycles({&g}, [] { return false; }, 28500, 100);
  EXPECT_EQ(Count(Heard(1), "$01D"), 0) << "every 30 s once valid";

  Reply("#4", "!01000524");  // day 0
  ASSERT_TRUE(Cycles({&g}, [&] { return !B(g.ins[kTimeValid]); }, 3000, 50));
  EXPECT_EQ(D(g.ins[kHour]), 12);
  EXPECT_EQ(D(g.ins[kDay]), 0);
  EXPECT_EQ(D(g.ins[kYear]), 0);
}

// The receiver's two rhythms: registration starts the date-request period, so the date is
// asked for once in the first pass and not again at once; the digital output, unchanged,
// is written again every 1000th cycle.
TEST_F(RmodGnss, TheDatePeriodStartsAtRegistrationAndTheOutputIsRefreshed) {
  BlockVars g = Receiver();
  Build();
  ScriptReceiver(Fix("120000", '1'));
  Reply("@1", ">");
  SetB(g.outs[3], true);  // DO
  Start({&g});
  ASSERT_TRUE(Cycles({&g}, [&] { return B(g.ok) && B(g.ins[kTimeValid]); }, 1000));
  Cycles({&g}, [] { return false; }, 2500);
  std::vector<std::string> heard = Heard(1);
  EXPECT_EQ(Count(heard, "$01D"), 1) << "the first pass only";
  EXPECT_EQ(Count(heard, "@011"), 1) << "DO written when it changed";

  std::vector<int> written;  // the cycles in which the output went out again
  int cycle = 0;
  Cycles({&g}, [&] {
    for (const std::string& r : Heard(1))
      if (r == "@011") written.push_back(cycle);
    return ++cycle > 2600;
  }, 100000);
  ASSERT_GE(written.size(), 2u);
  for (size_t i = 1; i < written.size(); ++i) {
    EXPECT_GE(written[i] - written[i - 1], 990) << i;
    EXPECT_LE(written[i] - written[i - 1], 1010) << i;
  }
}

// The logger's three fields; a field with a letter among its digits keeps its last value;
// EN falling clears OK and the values.
TEST_F(RmodGnss, LoggerFieldsKeepTheirLastGoodValue) {
  BlockVars log = DeclareTyped("EV_925N314", "", "RRR");
  Build();
  Bus(1, "baud = 115200\naddr1 = 925N314 v0=-12.34 v1=999.99 v2=0.5\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  Start({&log});
  ASSERT_TRUE(Cycles({&log}, [&] { return B(log.ok) && R(log.ins[1]) > 999.0f; }, 1000));
  EXPECT_FLOAT_EQ(R(log.ins[0]), -12.34f);
  EXPECT_FLOAT_EQ(R(log.ins[2]), 0.5f);
  Key(1, "addr1.field1", "+9A9.99");
  Key(1, "addr1.v0", "1");
  ASSERT_TRUE(Cycles({&log}, [&] { return R(log.ins[0]) == 1.0f; }, 1000));
  EXPECT_FLOAT_EQ(R(log.ins[1]), 999.99f);
  EXPECT_FALSE(Has(Heard(1), "~010")) << "the logger takes no part in the status sweep";
  SetB(log.en, false);
  Run(log);
  EXPECT_FALSE(B(log.ok));
  EXPECT_EQ(R(log.ins[0]), 0.0f);
}

}  // namespace
