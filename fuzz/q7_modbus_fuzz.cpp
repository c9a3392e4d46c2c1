// libFuzzer target for Modbus: the first byte chooses what the rest is.
//   0: a slave request (RTU framing) served from a slave map with every area;
//   1: the same as a Modbus/TCP frame;
//   2: an answer to each master request (TCP framing, then serial RTU and ASCII checks);
//   3: the Modbus section itself, built into a table and served once.
// Nothing may read or write outside the map, the data areas or the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/modbus/q7_mb.h"
#include "comm/modbus/q7_mb_link.h"
#include "comm/modbus/q7_mb_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

void node(Bytes& s, uint16_t id, uint16_t port, uint16_t flags, const char* text) {
  size_t at = s.size();
  put16(s, 0);
  put16(s, 1);
  for (uint16_t v : {id, port, uint16_t(0), flags, uint16_t(0)}) put16(s, v);
  s.insert(s.end(), text, text + std::strlen(text) + 1);
  s[at] = uint8_t(s.size() - at);
}

void request(Bytes& s, uint16_t id, uint16_t nd, uint16_t code, uint16_t start, uint16_t qty,
             uint16_t size) {
  put16(s, 26);
  put16(s, 2);
  for (uint16_t v : {id, nd, uint16_t(1), uint16_t(1), uint16_t(0), code, start, qty,
                     uint16_t(1), uint16_t(100), size})
    put16(s, v);
}

Bytes section() {
  Bytes s(8, 0);
  node(s, 1, 1, 0x0100, "MAP");
  request(s, 1, 1, 1, 0, 100, 13);
  request(s, 2, 1, 2, 0, 50, 7);
  request(s, 3, 1, 3, 0, 125, 250);
  request(s, 4, 1, 3, 125, 10, 20);
  request(s, 5, 1, 4, 10, 5, 10);
  node(s, 2, 502, 0, "127.0.0.1");
  uint16_t id = 10;
  for (uint16_t code : {1, 2, 3, 4, 5, 6, 15, 16, 101}) request(s, id++, 2, code, 0, 8, 100);
  put16(s, 0);
  put16(s, 0);
  return s;
}

struct Table {
  std::vector<uint64_t> words;
  Q7MbConfig* config = nullptr;
  bool build(const Bytes& s) {
    uint32_t size = Q7Mb_GetConfigSize(s.data(), uint32_t(s.size()));
    if (size == 0 || size > (1u << 22)) return false;
    words.assign(size / 8 + 1, 0);
    config = reinterpret_cast<Q7MbConfig*>(words.data());
    return Q7Mb_FillConfig(s.data(), uint32_t(s.size()), config, size) == 0;
  }
};

void serve(Q7MbConfig* c, const uint8_t* d, size_t n, int tcp) {
  uint8_t answer[300];
  Q7Mb_ServeRequest(c, d, uint16_t(n > 0xFFFF ? 0xFFFF : n), answer, tcp);
}

void answers(Q7MbConfig* c, const uint8_t* d, size_t n) {
  Q7MbNode* nd = q7mb_node(c, 1);
  if (!nd) return;
  if (n > Q7MB_FRAME_SIZE) n = Q7MB_FRAME_SIZE;
  for (uint32_t i = 0; i < c->request_count; ++i) {
    Q7MbRequest* r = q7mb_request(c, i);
    if (r->slave) continue;
    for (int mode = 0; mode < 3; ++mode) {
      nd->serial = mode != 0;
      nd->flags = mode ? Q7MB_NF_SERIAL : 0;
      Q7Mb_BuildRequest(nd, r);
      std::memcpy(nd->frame, d, n);
      nd->done = uint16_t(n);
      nd->lrc = mode == 2;
      nd->error = 0;
      Q7Mb_EvaluateAnswer(nd, r);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static Bytes fixed = section();
  Table t;
  uint8_t mode = data[0] & 3;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  if (mode == 3) {
    Bytes s(d, d + n);
    if (t.build(s)) serve(t.config, fixed.data() + 8, 12, 0);
    return 0;
  }
  if (!t.build(fixed)) return 0;
  if (mode == 2) answers(t.config, d, n);
  else serve(t.config, d, n, mode);
  return 0;
}
