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
#include "fuzz/q7_fuzz_common.h"

namespace {

using Bytes = std::vector<uint8_t>;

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
  static Bytes fixed = Q7Fuzz_ModbusSection(502, 0);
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
