// Writes the seed corpus of the network fuzz targets: scripts (fuzz/q7_fuzz_net.h) that send
// the frames the tests send, as the tests lay them out, in the order the tests use them:
// event-server requests and posts (tests/evs/evs_server_test.cpp), the frames a producer
// sends an external-variable link (tests/evs/ext_test.cpp), workstation, Modbus/TCP and
// serial-link frames (tests/comm/) and Modbus requests and answers (tests/modbus/).
// Usage: q7_fuzz_frame_seeds <folder>; it writes <folder>/evs, ext, cs and mbap. The other
// targets' seeds (the redundant pair's sessions among them) come from files of their own,
// called at the end of main, each into <folder>/<target>.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/os/q7_crc.h"
#include "fuzz/q7_fuzz_net.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::ScriptWriter;

bool g_ok = true;

void Save(const std::string& dir, const std::string& name, const ScriptWriter& w) {
  g_ok = q7fuzz::SaveSeed(dir, name, w.bytes()) && g_ok;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- event server ------------------------------------------------------------------------
// Steps: operation, client, operands (q7_evs_fuzz.cpp).

Bytes EvsRequest(uint8_t flags, uint32_t key = 0, uint32_t max = 0, uint16_t length = 10) {
  Bytes r = {'Q', '7', uint8_t(length >> 8), uint8_t(length), 0x12, flags};
  return Cat({r, Be32(key), Be32(max)});
}

ScriptWriter EvsHead(std::initializer_list<uint16_t> queues, std::initializer_list<uint8_t> keys) {
  ScriptWriter w;
  for (uint16_t q : queues) w.word(q);
  for (uint8_t k : keys) w.byte(k);
  w.dword(100000);
  return w;
}

void EvsSend(ScriptWriter& w, uint8_t client, const Bytes& b) { w.byte(1).byte(client).piece(b); }
void EvsPost(ScriptWriter& w, uint8_t type, uint8_t sub, uint8_t how, const Bytes& data,
             uint8_t times = 0) {
  if (times) w.byte(6).byte(0).byte(times);
  else w.byte(3).byte(0);
  w.byte(type).byte(sub).byte(how).byte(0).piece(data);
}
void EvsPoll(ScriptWriter& w, int n = 1) {
  for (int i = 0; i < n; ++i) w.byte(7).byte(0);
}
void EvsTime(ScriptWriter& w, uint16_t ms) { w.byte(4).byte(0).word(ms); }

void EventServerSeeds(const std::string& dir) {
  {  // queue order, resend until acknowledged, what is not a valid request
    ScriptWriter w = EvsHead({1024, 2048, 2048, 2048}, {0, 0, 0, 0});
    w.byte(0).byte(0);
    EvsPoll(w, 2);
    EvsSend(w, 0, EvsRequest(0x0F));
    EvsPoll(w, 2);
    EvsPost(w, 8, 1, 2, Text("boom"));
    EvsPost(w, 1, 5, 0, Text("DEMO"));
    EvsPost(w, 4, 2, 0, {0, 7, 2, 0, 9, 0, 0, 0, 1});
    EvsPost(w, 2, 0, 0, {});
    EvsPoll(w, 2);
    for (const Bytes& bad : {Bytes{'X', 'Y', 0, 1, 0}, EvsRequest(0x0F, 0, 0, 5),
                             Bytes{'Q', '7', 0, 10, 0x13, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}}) {
      EvsSend(w, 0, bad);
      EvsPoll(w, 2);
    }
    EvsSend(w, 0, EvsRequest(0x0F));
    EvsPost(w, 8, 1, 2, Text("next"));
    EvsPoll(w, 3);
    Save(dir, "queues_and_resend", w);
  }
  {  // frames below the client's largest: 85 events without data, largest 100 and 91
    ScriptWriter w = EvsHead({1024, 2048, 2048, 2048}, {0, 0, 0, 0});
    w.byte(0).byte(0);
    EvsPoll(w, 2);
    w.byte(2).byte(0).byte(0x08).dword(0).dword(100);
    EvsPoll(w, 2);
    EvsPost(w, 8, 1, 0, {}, 85);
    for (int i = 0; i < 14; ++i) {
      EvsPoll(w, 2);
      w.byte(2).byte(0).byte(0x08).dword(0).dword(i < 7 ? 100 : 91);
    }
    Save(dir, "largest_frame", w);
  }
  {  // a full queue 4: lost events, the marker, events lost while it is in flight
    ScriptWriter w = EvsHead({1024, 2048, 2048, 1024}, {0, 0, 0, 0});
    w.byte(0).byte(0);
    EvsPoll(w, 2);
    EvsSend(w, 0, EvsRequest(0x09));
    EvsPoll(w, 2);
    EvsPost(w, 8, 1, 2, Bytes(88, 'x'), 15);
    EvsPoll(w, 2);
    EvsPost(w, 8, 1, 2, Bytes(88, 'x'));
    EvsSend(w, 0, EvsRequest(0x09));
    EvsPoll(w, 2);
    EvsSend(w, 0, EvsRequest(0x09));
    EvsPoll(w, 2);
    Save(dir, "lost_events", w);
  }
  {  // the key rule and option 0x80 among three clients
    ScriptWriter w = EvsHead({1024, 2048, 2048, 2048}, {0, 1, 2, 0});
    for (uint8_t c = 0; c < 3; ++c) w.byte(0).byte(c);
    EvsPoll(w, 2);
    EvsSend(w, 0, EvsRequest(0x84, 0));
    EvsSend(w, 1, EvsRequest(0x0F, 1));
    EvsSend(w, 2, EvsRequest(0x80, 2));
    EvsPoll(w, 2);
    EvsPost(w, 4, 255, 0, {});
    EvsPost(w, 132, 255, 0, {});
    EvsPost(w, 4, 2, 0, {});
    EvsPost(w, 132, 2, 1, {});
    EvsPoll(w, 3);
    Save(dir, "keys_and_option80", w);
  }
  {  // keep-alives, the push flag, the 5-s time-out, a client gone and a new one in its slot
    ScriptWriter w = EvsHead({1024, 2048, 2048, 2048}, {0, 0, 0, 0});
    w.byte(0).byte(0).byte(0).byte(1);
    EvsPoll(w, 2);
    EvsSend(w, 0, EvsRequest(0x2F));
    EvsPoll(w, 2);
    EvsTime(w, 2100);
    EvsPoll(w, 2);
    EvsTime(w, 5100);
    EvsPoll(w, 2);
    w.byte(5).byte(0);
    EvsPost(w, 8, 1, 2, Text("left over"));
    w.byte(0).byte(0);
    EvsPoll(w, 3);
    Save(dir, "keepalive_and_timeout", w);
  }
}

// ---- external-variable links ------------------------------------------------------------
// Steps: operation, link, operands (q7_ext_fuzz.cpp). Producer addresses: 6 the DINT, 8 the
// REAL, 13 the STRING, 14 the raw DINT, mask, time and date.

Bytes Event(uint8_t type, uint8_t sub, const Bytes& data, uint32_t date = 0, uint32_t time = 0) {
  return Cat({{type, sub, uint8_t(data.size()), 1}, Be32(date), Be32(time), data});
}
Bytes ValueData(uint16_t address, uint8_t type, const Bytes& value) {
  return Cat({{uint8_t(address >> 8), uint8_t(address), type, 0, 1}, value});
}
void ExtFrame(ScriptWriter& w, uint8_t link, const Bytes& events, uint8_t count = 1,
              uint8_t kind = 0x12) {
  w.byte(1).byte(link).byte(kind).byte(count).piece(events);
  w.byte(4).byte(link);  // the link's request
}
void ExtCycles(ScriptWriter& w, int n) {
  for (int i = 0; i < n; ++i) w.byte(5).byte(0);
}
Bytes ExtRawFrame(const Bytes& events, uint8_t count) {
  const size_t length = events.size() + 2;
  return Cat({{'Q', '7', uint8_t(length >> 8), uint8_t(length), 0x12, count}, events});
}

void ExternalVariableSeeds(const std::string& dir) {
  const uint8_t kDint = 2, kReal = 3;
  {  // the greeting, values into every entry, "public variables stopped"
    ScriptWriter w;
    w.byte(0);
    ExtCycles(w, 3);
    ExtFrame(w, 0, Event(8, 0, {8, 6, 6}));
    for (uint16_t address : {6, 8, 13, 14})
      ExtFrame(w, 0, Event(4, 255, ValueData(address, kDint, Be32(1234)), 0x07EA030E, 45678));
    ExtFrame(w, 0, Event(4, 255, ValueData(6, kReal, Be32(0xC0300000))));  // -2.75
    ExtFrame(w, 0, Event(1, 9, {}));
    ExtFrame(w, 0, Event(4, 255, ValueData(6, kDint, Be32(5))));
    Save(dir, "greeting_and_values", w);
  }
  {  // short, unknown and oversized events; heads that close the link
    ScriptWriter w;
    w.byte(0);
    ExtCycles(w, 3);
    const std::vector<Bytes> frames = {
        ExtRawFrame(Event(4, 255, {0, 6, kDint}), 1),
        ExtRawFrame(Event(4, 255, ValueData(6, kDint, {1, 2})), 1),
        ExtRawFrame(Event(4, 255, ValueData(6, 99, {1, 2, 3, 4, 5, 6, 7, 8})), 1),
        ExtRawFrame(Event(4, 255, ValueData(6, kDint, Be32(9))), 5),
        Bytes{'Q', '7', 0, 2, 0x12, 1},
        Bytes{'Q', '7', 0, 2, 0x13, 0},
    };
    for (const Bytes& f : frames) w.byte(0).byte(0).piece(f).byte(4).byte(0);
    Bytes cut = ExtRawFrame(Event(4, 255, ValueData(6, kDint, Be32(9))), 1);
    cut[6 + 2] = 200;  // an event whose length runs past the frame
    w.byte(0).byte(0).piece(cut);
    w.byte(0).byte(0).piece({'Q', '7', 0x07, 0xD0, 0x12});
    ExtCycles(w, 2);
    w.byte(2).byte(0).word(5001);
    ExtCycles(w, 3);
    w.byte(0).byte(0).piece({'X', '7', 0, 4, 1, 2, 3, 4});
    ExtCycles(w, 2);
    Save(dir, "short_unknown_and_oversized", w);
  }
  {  // a pair: the newer value wins; a link goes
    ScriptWriter w;
    w.byte(1);
    ExtCycles(w, 4);
    ExtFrame(w, 0, Event(4, 255, ValueData(6, kDint, Be32(1)), 0x07EA030E, 1000));
    ExtFrame(w, 1, Event(4, 255, ValueData(6, kDint, Be32(2)), 0x07EA030E, 900));
    ExtFrame(w, 1, Event(4, 255, ValueData(6, kDint, Be32(3)), 0x07EA030E, 1100));
    ExtFrame(w, 0, Event(4, 255, ValueData(6, kDint, Be32(4)), 0x07EA030D, 5000));
    w.byte(3).byte(0);
    ExtCycles(w, 3);
    ExtFrame(w, 1, Event(4, 255, ValueData(14, kDint, Be32(5)), 0x07EA030E, 1200));
    Save(dir, "pair", w);
  }
  {  // a silent producer: status 3, then a new connection
    ScriptWriter w;
    w.byte(2);
    ExtCycles(w, 3);
    ExtFrame(w, 0, Event(4, 255, ValueData(6, kDint, Be32(3))));
    w.byte(2).byte(0).word(5001);
    ExtCycles(w, 2);
    w.byte(3).byte(0);
    ExtCycles(w, 3);
    ExtFrame(w, 0, Event(4, 255, ValueData(6, kDint, Be32(4))));
    Save(dir, "silent_producer", w);
  }
}

// ---- communication server -----------------------------------------------------------------
// Steps: operation, client, operands (q7_cs_fuzz.cpp).

// Workstation request body: tag, type, data length, data (tests/comm/req_test.cpp).
Bytes Kind1(uint8_t type, const Bytes& data) {
  return Cat({{0x5A, type, uint8_t(data.size() >> 8), uint8_t(data.size())}, data});
}
void CsMark(ScriptWriter& w, uint8_t client, uint8_t kind, const Bytes& body) {
  w.byte(2).byte(client).byte(kind).piece(body);
}
void CsLineMark(ScriptWriter& w, uint8_t kind, const Bytes& body) {
  w.byte(5).byte(0).byte(kind).piece(body);
}

void CommunicationServerSeeds(const std::string& dir) {
  const Bytes download = Cat({{1}, Be32(4), Text("q7.cod"), {0, 1, 2, 3, 4}});
  const Bytes control = Cat({{0, 0}, Text("DEMO"), {0}});
  {  // the request kinds over TCP
    ScriptWriter w;
    w.byte(0).dword(100000);
    w.byte(0).byte(0);
    CsMark(w, 0, 1, Kind1(1, {}));
    CsMark(w, 0, 1, Kind1(2, {5, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 6, 0, 0}));
    CsMark(w, 0, 1, Kind1(2, {3, 3, 0, 0}));
    CsMark(w, 0, 1, Kind1(8, {0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
    CsMark(w, 0, 1, {0x11, 2});
    for (uint8_t kind : {9, 0, 200}) CsMark(w, 0, kind, {});
    CsMark(w, 0, 21, {0, 1});
    CsMark(w, 0, 21, {});
    for (uint8_t kind : {2, 3, 4}) CsMark(w, 0, kind, download);
    for (uint8_t kind : {5, 6, 7, 8}) CsMark(w, 0, kind, control);
    CsMark(w, 0, 19, {1});
    CsMark(w, 0, 19, {});
    w.byte(3).byte(0).word(0x0102).byte(1).piece({3, 0, 0, 0, 2});
    w.byte(1).byte(0).piece({'Q', '7', 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});  // a Modbus head
    w.byte(1).byte(0).piece({'Q', '7', 0x07, 0xD0, 1});
    w.byte(0).byte(1);
    w.byte(1).byte(1).piece(Bytes(64, 0xFF));
    w.byte(1).byte(1).piece(Bytes(64, 0x00));
    CsMark(w, 1, 21, {0, 1});
    w.byte(7).byte(0).dword(80000);
    w.byte(9).byte(0);
    Save(dir, "tcp_kinds", w);
  }
  {  // the serial link: mark frames with the CRC high first, RTU, a frame cut by a pause
    ScriptWriter w;
    w.byte(1).dword(100000);
    CsLineMark(w, 9, {});
    CsLineMark(w, 21, {0, 1});
    CsLineMark(w, 21, {});
    CsLineMark(w, 1, Kind1(1, {}));
    Bytes low = {'Q', '7', 0, 1, 9};  // the CRC low byte first: not a frame
    const uint16_t crc = Q7Util_Crc16(low.data(), uint32_t(low.size()));
    low.push_back(uint8_t(crc));
    low.push_back(uint8_t(crc >> 8));
    w.byte(4).byte(0).piece(low);
    w.byte(6).byte(0).byte(1).piece({3, 0, 0, 0, 2});
    w.byte(6).byte(0).byte(1).piece({16, 0, 0, 0, 1, 2, 0, 7});
    w.byte(4).byte(0).piece({'Q', '7', 0, 3});
    w.byte(7).byte(0).dword(50);
    w.byte(4).byte(0).piece({21, 0, 1, 0x12, 0x34});
    w.byte(4).byte(0).piece({'Q', '7', 0, 0});
    Save(dir, "serial_link", w);
  }
}

// ---- Modbus/TCP framing -----------------------------------------------------------------
// q7_mbap_fuzz.cpp: master steps (operation, operands) and slave steps.

void ModbusFramingSeeds(const std::string& dir) {
  {  // answers of every function code over TCP and UDP, a time-out, a dropped connection
    ScriptWriter w;
    w.byte(1);
    const std::vector<Bytes> pdus = {
        {1, 1, 0xFF},      {2, 1, 0x0F},       Cat({{3, 16}, Bytes(16, 7)}),
        Cat({{4, 16}, Bytes(16, 9)}),           {5, 0, 0, 0xFF, 0}, {6, 0, 0, 0, 7},
        {15, 0, 0, 0, 8},  {16, 0, 0, 0, 8},    {101, 2, 0, 1},     {0x83, 2}};
    for (int i = 0; i < 3; ++i) w.byte(6);
    for (const Bytes& pdu : pdus) {
      w.byte(1).piece(pdu);
      w.byte(3).byte(0).piece(pdu);
    }
    w.byte(3).byte(1).piece({3, 2, 0, 1});  // from a sender that was not asked
    w.byte(2).word(0x7777).word(0).word(5).byte(1).piece({3, 2, 0, 1});
    w.byte(2).word(0).word(1).word(300).byte(1).piece({3, 2, 0, 1});
    w.byte(0).piece({0, 1, 0, 0, 0, 1});
    w.byte(4).word(1500);
    w.byte(6);
    w.byte(5);
    for (int i = 0; i < 3; ++i) w.byte(6);
    w.byte(1).piece({3, 2, 0, 1});
    Save(dir, "master_answers", w);
  }
  {  // requests to the slaves over TCP and UDP (MBAP and RTU)
    ScriptWriter w;
    w.byte(0).word(0);
    w.byte(0);
    const std::vector<Bytes> pdus = {
        {1, 0, 0, 0, 10},  {2, 0, 0, 0, 8},  {3, 0, 0, 0, 2},       {4, 0, 10, 0, 2},
        {5, 0, 1, 0xFF, 0}, {6, 0, 1, 0, 5}, {15, 0, 0, 0, 10, 2, 0xFF, 3},
        {16, 0, 0, 0, 2, 4, 0, 1, 0, 2},      {43, 14, 1, 0},        {3, 0, 0, 0, 0},
        {3, 0, 0, 0, 126}};
    for (const Bytes& pdu : pdus) {
      w.byte(2).word(0x0102).byte(1).piece(pdu);
      w.byte(3).word(0x0103).byte(1).piece(pdu);
      w.byte(4).piece(Cat({{1}, pdu}));
    }
    w.byte(1).piece({0x01, 0x02, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2});
    w.byte(1).piece({0x01, 0x02, 0, 0, 0, 0});  // MBAP length 0
    w.byte(1).piece({0x01, 0x02, 0xFF, 0xFF, 0, 6, 1, 3, 0, 0, 0, 2});
    w.byte(5);
    Save(dir, "slave_requests", w);
  }
}

}  // namespace

// The settings files and the user libraries (fuzz/q7_fuzz_host_seeds.cpp).
bool HostSettingsSeeds(const std::string& dir);
// The block library's line targets (q7_fuzz_fblib_seeds.cpp): <folder>/gsm and /sendfile.
bool Q7Fuzz_FblibSeeds(const std::string& dir);
// Seeds of the schedule targets (fuzz/q7_fuzz_sched_seeds.cpp).
void SchedSeeds(const std::string& folder);
// Seeds of the HMI link target (fuzz/q7_fuzz_hmi_seeds.cpp).
void HmiSeeds(const std::string& folder);
bool RmodSeeds(const std::string& dir);  // q7_fuzz_rmod_seeds.cpp
bool SbusSeeds(const std::string& dir);  // q7_fuzz_sbus_seeds.cpp
bool BatterySeeds(const std::string& dir);  // q7_fuzz_battery_seeds.cpp
bool RedSeeds(const std::string& dir);  // q7_fuzz_red_seeds.cpp
bool SimFileSeeds(const std::string& dir);  // q7_fuzz_simfiles_seeds.cpp

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  ::mkdir(dir.c_str(), 0755);
  EventServerSeeds(dir + "/evs");
  ExternalVariableSeeds(dir + "/ext");
  CommunicationServerSeeds(dir + "/cs");
  ModbusFramingSeeds(dir + "/mbap");
  g_ok = RedSeeds(dir + "/red") && g_ok;
  g_ok = HostSettingsSeeds(dir) && g_ok;
  g_ok = Q7Fuzz_FblibSeeds(dir) && g_ok;
  SchedSeeds(dir);
  HmiSeeds(dir);
  g_ok = RmodSeeds(dir + "/rmod") && g_ok;
  g_ok = SbusSeeds(dir + "/sbus") && g_ok;
  g_ok = BatterySeeds(dir + "/battery") && g_ok;
  g_ok = SimFileSeeds(dir + "/simfiles") && g_ok;
  return g_ok ? 0 : 1;
}
