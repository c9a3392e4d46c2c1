// The HMI link, configured once as the first cycle configures it (its server thread and one
// session thread at a time), against two HMI tools on loopback whose headers and blocks come
// from the input: server requests, session commands, project, password and user-file
// transfers with any lengths, end marks and names, cut anywhere, tools that stop or close at
// any point, and the tick moved on towards the idle drop. The link must never read or write
// outside a header, its name or data buffer or the user folder, and must go on serving.
//
// The input (see Script): the card flag (byte, bit 0); then steps, each an operation byte, a
// tool byte (mod 2) and the operation's own bytes:
//   0 connect   1 send a piece as it stands   2 a header: code byte, name length, end mark
//   and length dwords   3 a data header with its block: a piece (its size is the length)
//   4 a user-file header with its name: a piece (the name), a dword size   5 an end-of-file
//   header   6 the tick moves on: a word of 2-ms steps   7 close
// After each step what the link answered so far is read. At the end the tools close and a
// quit session (which starts only once the session before it ended) leaves the link idle for
// the next input; the files of the last input are then removed.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/q7_fuzz_net.h"
#include "fuzz/q7_fuzz_root.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/fleetmem.h"
#include "host/pac_sdk.h"
#include "platform/hmi_link.h"
#include "tests/support/held_port.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::Script;
namespace fs = std::filesystem;

constexpr int kTools = 2;

Bytes Header(uint8_t code, uint32_t name_length = 0, uint32_t end_mark = 0, uint32_t length = 0) {
  Bytes b{code, 0, 0, 0};
  for (uint32_t v : {name_length, end_mark, length})
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Sends what the socket takes within a moment (the link reads as it goes); stops when the
// link has closed the connection.
void SendAll(int fd, const Bytes& b) {
  size_t done = 0;
  for (int idle = 0; fd >= 0 && done < b.size() && idle < 20;) {
    const long n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      idle = 0;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      q7fuzz::Wait(fd, POLLOUT, 1);
      ++idle;
    } else {
      return;
    }
  }
}

// Reads one 16-byte answer within the time-out; its code, or -1.
int AnswerCode(int fd, int ms) {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    if (!q7fuzz::Wait(fd, POLLIN, ms)) return -1;
    const long n = ::recv(fd, b + got, sizeof b - got, 0);
    if (n <= 0) return -1;
    got += size_t(n);
  }
  return b[0];
}

// A quit session: the server starts it only after the session before it has ended, and it
// answers once it ran. Null when it did, else what went wrong.
const char* Quiet(uint16_t port) {
  // A connect whose first packet found the backlog full is tried afresh, not after the
  // system's second.
  int fd = -1;
  for (int k = 0; k < 10000 && fd < 0; ++k) fd = q7fuzz::ConnectWithin(port, 1);
  if (fd < 0) return "no connection within 10 s";
  SendAll(fd, Cat(Header(HMI_SESSION), Header(HMI_QUIT)));
  const int code = AnswerCode(fd, 10000);
  q7fuzz::Close(&fd);
  return code == HMI_DONE ? nullptr : code < 0 ? "no answer within 10 s" : "not the answer done";
}

void Settings(uint16_t port, bool card) {
  const std::string text =
      "hmi_port = " + std::to_string(port) + "\nsd = " + (card ? "1" : "0") + "\n";
  if (host_pac_load_text(text.c_str()) != 0) std::abort();
}

fs::path g_root;

// The folders the first-cycle configuration makes, empty.
void Folders() {
  std::error_code ec;
  for (const char* f : {"Email_ETH/SIREVOY", "Micro_SD/Sirevo/user"}) {
    fs::remove_all(g_root / f, ec);
    fs::create_directories(g_root / f, ec);
  }
  fs::create_directories(g_root / "System_Disk/Trelvane/sirevoy", ec);
  fs::remove(g_root / "System_Disk/Trelvane/sirevoy/passwd.txt", ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = [] {
    g_root = q7fuzz::MakeRoot("q7_hmi_fuzz");
    if (g_root.empty()) std::abort();
    Folders();
    if (host_fleet_open() != 0) std::abort();
    host_set_tick(1000000);
    host_hold_tick(true);
    // Held for the process: the service's listener binds it beside the hold.
    static const testwire::HeldPort held;
    const uint16_t p = held.port();
    Settings(p, true);
    hmi_link_configure();
    std::atexit([] { hmi_link_close(); });  // its server thread ends before the statics go
    for (int k = 0; k < 200 && Quiet(p); ++k) Sleep(10);  // the server thread listens
    return p;
  }();
  static uint32_t tick = 1000000;
  Script s(data, size);
  Settings(port, s.byte() & 1);
  int tools[kTools] = {-1, -1};
  for (int step = 0; step < 64 && s.more(); ++step) {
    const unsigned op = s.pick(8);
    int& fd = tools[s.pick(kTools)];
    switch (op) {
      case 0:
        if (fd < 0) fd = q7fuzz::ConnectWithin(port, 1);  // none while the backlog is full
        break;
      case 1:
        SendAll(fd, s.piece(HMI_BLOCK_MAX + 100));
        break;
      case 2: {
        const uint8_t code = s.byte();
        const uint32_t name_length = s.dword(), end_mark = s.dword(), length = s.dword();
        SendAll(fd, Header(code, name_length, end_mark, length));
        break;
      }
      case 3: {
        const Bytes block = s.piece(HMI_BLOCK_MAX + 1);
        SendAll(fd, Cat(Header(0, 0, 0, uint32_t(block.size())), block));
        break;
      }
      case 4: {
        const Bytes name = s.piece(HMI_PATH_MAX);
        SendAll(fd, Cat(Header(HMI_USER_FILE, uint32_t(name.size()), 0, s.dword()), name));
        break;
      }
      case 5:
        SendAll(fd, Header(0));
        break;
      case 6:
        host_set_tick(tick += 2u * s.word());
        break;
      default:
        q7fuzz::Close(&fd);
    }
    for (int fd : tools) q7fuzz::Drain(fd);
  }
  for (int& fd : tools) q7fuzz::Close(&fd);
  if (const char* why = Quiet(port)) {  // the link no longer serves
    std::fprintf(stderr, "the HMI link's quit session: %s\n", why);
    std::abort();
  }
  Folders();
  return 0;
}
