// The schedule service against schedule tools on loopback whose messages come from the input:
// challenges answered with good and bad proofs, requests of every value, uploads cut
// anywhere (bytes of the input or of a good schedule file) with right and wrong CRC lists,
// downloads of whatever file is installed, clock reads and sets, idle time-outs on a held
// tick, tools that close at any point and a service stopped and started again. The service
// must never read or write outside a buffer or the CRC list and always come back to accept
// the next connection.
//
// The input (see Script): the handshake value (dword), the start tick (dword), the installed
// file (byte mod 3: none, the good file, a piece of the input); then steps, each an operation
// byte, a tool byte (mod 2) and the operation's own bytes, after which the service is stepped
// until nothing moves:
//   0 connect   1 send a piece as it stands   2 a request: value dword, flags byte (bit 0: a
//   wrong proof), the proof made from the service's challenge   3 file bytes: a piece
//   4 file bytes: the good file from a dword offset, a dword count (0: to its end)
//   5 the CRC list of the file bytes sent since the request (flags byte, bit 0: one entry
//   wrong)   6 a clock set: date and time dwords, flags byte (bit 0: a wrong CRC)
//   7 time passes: a word of ms   8 close   9 the service stopped and started again
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/os/q7_clock.h"
#include "core/os/q7_crc.h"
#include "fuzz/q7_fuzz_net.h"
#include "fuzz/q7_fuzz_root.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/fleetmem.h"
#include "host/pac_sdk.h"
#include "platform/sched.h"
#include "tests/sched/sched_file_builder.h"
#include "tests/support/held_port.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::Script;

constexpr int kTools = 2;

struct Tool {
  int fd = -1;
  Bytes file;  // the file bytes sent since the last request
};

const Bytes& GoodFile() {
  static const Bytes file = [] {
    schedtest::SchedFile f;
    f.Channel(1).Defaults(1, false, -1, "-1.5").Period0(1).Weekdays(1, 0, 1, 0x02, 1);
    f.Slot(1, 0, 1, 1, 8, 0, 17, 30, true, 100, "2.5");
    return f.Bytes();
  }();
  return file;
}

void PutLE16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

uint16_t Proof(const uint8_t challenge[4], int32_t key, int32_t value) {
  uint8_t bytes[12];
  for (int i = 0; i < 4; ++i) {
    bytes[3 * i] = challenge[i];
    bytes[3 * i + 1] = uint8_t(uint32_t(key) >> (8 * i));
    bytes[3 * i + 2] = uint8_t(uint32_t(value) >> (8 * i));
  }
  return Q7Util_Crc16(bytes, sizeof bytes);
}

struct Progress {
  int32_t state;
  uint8_t phase;
  uint32_t received, sent, transferred, blocks;
  bool operator==(const Progress& o) const {
    return state == o.state && phase == o.phase && received == o.received && sent == o.sent &&
           transferred == o.transferred && blocks == o.blocks;
  }
};

Progress Now() {
  const SchedServer& s = sched_server;
  return {s.state.load(), s.phase, s.received, s.sent, s.transferred, s.blocks};
}

// Steps the service, as the monitor thread does, until a step moves nothing.
void Settle(Tool* tools) {
  Progress before = Now();
  for (int k = 0; k < 256; ++k) {
    sched_poll_server(&sched_server);
    for (int t = 0; t < kTools; ++t) q7fuzz::Drain(tools[t].fd);
    const Progress after = Now();
    if (after == before) return;
    before = after;
  }
}

// Sends all of `b`, stepping the service while the socket is full (a tool that waits for
// nothing in between); gives up when nothing moves.
void SendAll(Tool* tools, Tool& tool, const Bytes& b) {
  size_t done = 0;
  for (int idle = 0; done < b.size() && tool.fd >= 0 && idle < 4;) {
    const size_t n = q7fuzz::Send(tool.fd, b.data() + done, b.size() - done);
    done += n;
    idle = n ? 0 : idle + 1;
    Settle(tools);
  }
}

void SendFile(Tool* tools, Tool& tool, const Bytes& b) {
  if (tool.fd < 0) return;
  tool.file.insert(tool.file.end(), b.begin(), b.end());
  SendAll(tools, tool, b);
}

// The tool's CRC list: one entry per 2000-byte block, n / 2000 + 1 in all.
Bytes CrcList(const Bytes& file) {
  Bytes list;
  for (size_t from = 0; list.size() < 2 * (file.size() / 2000 + 1); from += 2000) {
    const size_t n = from < file.size() ? std::min<size_t>(2000, file.size() - from) : 0;
    PutLE16(list, Q7Util_Crc16(file.data() + from, uint32_t(n)));
  }
  return list;
}

void Installed(unsigned how, Script& s) {
  DeleteFile(kSchedInstalledFile);
  if (how == 0) return;
  const Bytes b = how == 1 ? GoodFile() : s.piece(5000);
  FILE* f = host_fopen(kSchedInstalledFile, "wb");
  if (!f) std::abort();
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = [] {
    if (q7fuzz::MakeRoot("q7_sched_fuzz").empty()) std::abort();
    CreateDirectory("\\System_Disk", nullptr);
    CreateDirectory("\\System_Disk\\Trelvane", nullptr);
    CreateDirectory("\\EMAIL_ETH", nullptr);
    if (host_fleet_open() != 0) std::abort();
    host_hold_tick(true);
    Q7Util_InitCrc16();
    Q7Os_PublishClock(ClockSnapshot{2026, 12, 1, 14, 10, 5, 9, 0});
    // Held for the process: the service's listener binds it beside the hold.
    static const testwire::HeldPort held;
    const uint16_t p = held.port();
    const std::string text = "sched_port = " + std::to_string(p) + "\n";
    if (host_pac_load_text(text.c_str()) != 0) std::abort();
    return p;
  }();
  Script s(data, size);
  const int32_t key = int32_t(s.dword());
  uint32_t now = s.dword();
  host_set_tick(now);
  Installed(s.pick(3), s);
  sched_last_accept = now - SCHED_ACCEPT_MS;
  sched_set_key(&sched_server, key);
  sched_enable_server(&sched_server);
  sched_poll_server(&sched_server);  // the listener opens
  Tool tools[kTools];
  for (int step = 0; step < 256 && s.more(); ++step) {
    const unsigned op = s.pick(10);
    Tool& tool = tools[s.pick(kTools)];
    switch (op) {
      case 0:
        // None while the backlog is full: the service accepts one a second.
        if (tool.fd < 0) tool.fd = q7fuzz::ConnectWithin(port, 1);
        break;
      case 1:
        SendAll(tools, tool, s.piece(2100));
        break;
      case 2: {
        const int32_t value = int32_t(s.dword());
        const uint8_t flags = s.byte();
        Bytes m;
        PutLE32(m, uint32_t(value));
        PutLE16(m, uint16_t(Proof(sched_server.challenge, key, value) ^ (flags & 1 ? 0x0101 : 0)));
        tool.file.clear();
        SendAll(tools, tool, m);
        break;
      }
      case 3:
        SendFile(tools, tool, s.piece(2100));
        break;
      case 4: {
        const Bytes& good = GoodFile();
        const size_t from = s.dword() % good.size();
        size_t n = s.dword() % (good.size() - from + 1);
        if (n == 0) n = good.size() - from;
        SendFile(tools, tool, Bytes(good.begin() + long(from), good.begin() + long(from + n)));
        break;
      }
      case 5: {
        Bytes list = CrcList(tool.file);
        if (s.byte() & 1) list[0] ^= 1;
        SendAll(tools, tool, list);
        break;
      }
      case 6: {
        Bytes m;
        PutLE32(m, s.dword());
        PutLE32(m, s.dword());
        PutLE16(m, uint16_t(Q7Util_Crc16(m.data(), 8) ^ (s.byte() & 1 ? 0x0101 : 0)));
        SendAll(tools, tool, m);
        break;
      }
      case 7:
        now += s.word();
        host_set_tick(now);
        break;
      case 8:
        q7fuzz::Close(&tool.fd);
        tool.file.clear();
        break;
      default:
        sched_stop_server(&sched_server);
        sched_enable_server(&sched_server);
    }
    Settle(tools);
  }
  for (Tool& t : tools) q7fuzz::Close(&t.fd);
  Settle(tools);
  sched_stop_server(&sched_server);
  return 0;
}
