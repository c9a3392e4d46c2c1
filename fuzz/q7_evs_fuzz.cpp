// The event server against up to three clients on loopback whose requests come from the
// input, while events of any type and size are posted, queues fill, time passes (the
// keep-alives, the 5-s time-outs) and clients go and come. The server must never read or
// write outside its block or a frame, and never stop serving the others.
//
// The input (see Script): four queue capacities (words, taken mod 2049), four queue keys
// (bytes, mod 3), the start time (dword); then steps, each an operation byte, a client
// byte (mod 3) and the operation's own bytes, followed by one poll:
//   0 connect   1 send a piece as it stands   2 send a request: flags byte, key and largest
//   frame dwords   3 post: type, sub-type, how (0 to all, 1 to a slot byte, 2 an error text,
//   3 reset the variable queues), a piece of data   4 time passes: a word of ms
//   5 close   6 a burst: a count byte, then one post as in 3 made that many times
//   7 one more poll
// What the server sends is read after every step.
#include <cstdint>
#include <vector>

#include "comm/q7_evs.h"
#include "fuzz/q7_fuzz_net.h"
#include "tests/support/held_port.h"

namespace {

using q7fuzz::Script;

constexpr int kClients = 3;

void Post(Q7EvsServer* server, Script& s, unsigned times = 1) {
  const uint8_t type = s.byte(), sub = s.byte(), how = uint8_t(s.pick(4));
  const int slot = int(s.byte()) - 1;
  const std::vector<uint8_t> data = s.piece(255);
  std::vector<uint8_t> text = data;
  text.push_back(0);
  const uint8_t n = uint8_t(data.size());
  for (unsigned k = 0; k < times; ++k) {
    int refused = 0;
    switch (how) {
      case 0: Q7Evs_PostAll(server, type, sub, n, data.data()); break;
      case 1: Q7Evs_PostToSlot(server, slot, type, sub, n, data.data(), 0, 0, &refused); break;
      case 2: Q7Evs_PostError(server, reinterpret_cast<const char*>(text.data())); break;
      default:
        Q7Evs_ResetVarQueues(server);
        Q7Evs_TakeClientsChanged(server);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Held for the process: each input's listener binds it beside the hold.
  static const testwire::HeldPort held;
  const uint16_t port = held.port();
  Script s(data, size);
  Q7EvsConfig config{};
  for (uint32_t& q : config.queue_size) q = s.word() % 2049u;
  for (uint32_t& k : config.queue_key) k = s.pick(3);
  config.tcp_port = port;
  std::vector<uint64_t> block(Q7Evs_GetSize(&config) / 8 + 1, 0);
  auto* server = reinterpret_cast<Q7EvsServer*>(block.data());
  if (Q7Evs_Open(server, &config) != 0) return 0;
  int clients[kClients] = {-1, -1, -1};
  uint32_t now = s.dword();
  for (int step = 0; step < 256 && s.more(); ++step) {
    const unsigned op = s.pick(8);
    int& c = clients[s.pick(kClients)];
    switch (op) {
      case 0:
        if (c < 0) c = q7fuzz::Connect(port);
        break;
      case 1:
        q7fuzz::SendPiece(c, s, 1100);
        break;
      case 2: {
        std::vector<uint8_t> r = {'Q', '7', 0, 10, 0x12, s.byte()};
        for (int k = 0; k < 8; ++k) r.push_back(s.byte());
        q7fuzz::Send(c, r.data(), r.size());
        break;
      }
      case 3:
        Post(server, s);
        break;
      case 4:
        now += s.word();
        break;
      case 5:
        q7fuzz::Close(&c);
        break;
      case 6: {
        const unsigned times = s.byte();
        Post(server, s, times);
        break;
      }
      default:
        Q7Evs_Poll(server, now);
    }
    Q7Evs_Poll(server, now);
    for (int fd : clients) q7fuzz::Drain(fd);
  }
  for (int& c : clients) q7fuzz::Close(&c);
  Q7Evs_Close(server);
  return 0;
}
