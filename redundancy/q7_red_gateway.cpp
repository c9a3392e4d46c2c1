// The standby's gateway: while the active controller is heard it serves the workstation
// requests that reach the standby, answering the few it can answer itself and relaying the
// others to the active controller's workstation port.
#include <cstring>
#include <string>

#include "comm/q7_cs.h"
#include "comm/q7_req.h"
#include "comm/q7_req_items.h"
#include "host/ce_base.h"
#include "core/os/q7_bytes.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_mem.h"
#include "core/vm/q7_mem_file.h"
#include "redundancy/q7_red.h"
#include "redundancy/q7_red_internal.h"

namespace {

constexpr uint16_t kMaxFrame = Q7CS_MAX_FRAME_LEN + 4;

bool heard(const Q7RedContext* ctx) {
  return q7red_active_heard_serial(ctx) || q7red_active_heard_udp(ctx);
}

// A ping: the answer the active side would give about the code, from the copy; the
// subscription requests are refused here.
void answer_locally(Q7RedClient* c, Q7CsServer* cs, int slot, const uint8_t* frame, uint16_t n) {
  uint8_t* body = Q7Cs_GetAnswerBody(cs, slot);
  if (!body) return;
  const uint8_t* request = frame + 5;
  body[0] = request[0];
  if (request[1] == Q7CS_REQ_PING) {
    uint32_t data_length = n >= 9 ? Q7_GetBE16(request + 2) : 0;
    uint32_t asked = data_length >= 4 && n >= 13 ? Q7_GetBE32(request + 4) : 0;
    uint32_t id = c->copy_code_id;
    body[1] = id != 0 && id != asked ? Q7CS_STATUS_FAILED : Q7CS_STATUS_OK;
    body[2] = 0;
    body[3] = 2;
    body[4] = body[5] = 0;
    Q7Cs_SendAnswer(cs, slot, 6);
  } else {
    body[1] = Q7CS_STATUS_FAILED;
    body[2] = body[3] = 0;
    Q7Cs_SendAnswer(cs, slot, 4);
  }
}

// The standby's own code file follows a code download relayed to the active side: written
// beside it, and renamed into place only when complete and sound.
void follow_download(Q7RedClient* c, Q7CsServer* cs, int slot, int kind) {
  Q7DownloadParams p{};
  if (!Q7Cs_GetDownloadRequest(cs, slot, &p) || p.target != Q7CS_DL_TARGET_CODE) return;
  std::string temp = std::string(c->ctx->settings.code_file) + ".tmpgw";
  if (kind == Q7CS_KIND_DL_OPEN) {
    if (c->download) Q7MemFile_Close(c->download);
    c->download = Q7MemFile_Create(temp.c_str());
  } else if (kind == Q7CS_KIND_DL_WRITE) {
    if (c->download && p.length && !Q7MemFile_Write(c->download, p.data, p.length)) {
      Q7MemFile_Close(c->download);
      c->download = nullptr;
      Q7MemFile_Delete(temp.c_str());
    }
  } else if (c->download) {
    bool ok = Q7MemFile_Close(c->download) != 0;
    c->download = nullptr;
    std::vector<uint8_t> bytes;
    ok = ok && q7red_read_file(temp.c_str(), &bytes);
    Q7CodeImage image{bytes.data(), uint32_t(bytes.size())};
    if (!ok || Q7Code_Check(&image) != 0 || !Q7MemFile_Rename(temp.c_str(), c->ctx->settings.code_file))
      Q7MemFile_Delete(temp.c_str());
  }
}

// A gateway connection lost on a failed relay is made again for the next request.
bool reconnect(Q7RedClient* c) {
  const Q7RedSettings& s = c->ctx->settings;
  c->gateway = q7red_connect(s.own_link, 0, s.partner_link, s.gateway_port);
  for (uint32_t waited = 0; c->gateway >= 0; waited += 10) {
    int r = q7red_check_connect(c->gateway);
    if (r == 0) return true;
    if (r < 0 || waited >= Q7Red_Timeout(c->ctx, 6)) break;
    Sleep(10);
  }
  q7red_close(&c->gateway);
  return false;
}

// The request relayed to the active side and its answer put on the requester's slot; false
// when the relay failed.
bool relay(Q7RedClient* c, Q7CsServer* cs, int slot, int kind, const uint8_t* frame, uint16_t n) {
  if (c->gateway < 0 && !reconnect(c)) return false;
  uint32_t t = Q7Red_Timeout(c->ctx, 4);
  uint8_t answer[kMaxFrame];
  if (!q7red_send_all(c->gateway, frame, n, t) || !q7red_recv_all(c->gateway, answer, 4, t))
    return false;
  uint16_t length = Q7_GetBE16(answer + 2);
  if (answer[0] != 'Q' || answer[1] != '7' || length == 0 || length > Q7CS_MAX_FRAME_LEN ||
      !q7red_recv_all(c->gateway, answer + 4, length, t))
    return false;
  // A status read answered by the active side shows that it came through the standby.
  if (answer[4] == Q7CS_KIND_WORKSTATION && length + 4 > 13 && answer[10] == Q7CS_ITEM_STATUS)
    answer[13] |= 0x08;
  if (kind >= Q7CS_KIND_DL_OPEN && kind <= Q7CS_KIND_DL_CLOSE && length >= 3 &&
      Q7_GetBE16(answer + 5) == 0)
    follow_download(c, cs, slot, kind);
  uint8_t* out = Q7Cs_GetAnswerFrame(cs, slot);
  if (!out) return true;
  std::memcpy(out, answer, length + 4u);
  Q7Cs_SendRawAnswer(cs, slot, uint16_t(length + 4));
  return true;
}

void serve(Q7RedClient* c, Q7CsServer* cs, int slot, int kind) {
  const uint8_t* frame = Q7Cs_GetRequestFrame(cs, slot);
  uint16_t n = Q7Cs_GetRequestLength(cs, slot);
  if (!frame || n < 5 || n > kMaxFrame) {
    Q7Cs_SendStatus(cs, slot, 1);
    return;
  }
  if (kind == Q7CS_KIND_WORKSTATION && n >= 7 &&
      (frame[6] == Q7CS_REQ_PING ||
       (frame[6] >= Q7CS_REQ_SUBSCRIBE && frame[6] <= Q7CS_REQ_UNSUBSCRIBE_RAW))) {
    answer_locally(c, cs, slot, frame, n);
    return;
  }
  if (kind == Q7CS_KIND_REDUNDANCY) {
    uint32_t text = frame[3] > 1 ? frame[3] - 1u : 0;  // the length counts the kind byte
    if (text > n - 5u) text = n - 5u;
    std::string q(reinterpret_cast<const char*>(frame + 5), text);
    q = q.substr(0, q.find('\0'));
    if (q == "q7red?") {
      uint8_t* out = Q7Cs_GetAnswerFrame(cs, slot);
      if (uint32_t k = out ? Q7Red_PutQueryAnswer(frame, "q7red=C;", out, Q7CS_BUFFER) : 0)
        Q7Cs_SendRawAnswer(cs, slot, uint16_t(k));
      return;
    }
  }
  // Modbus frames are not mark frames: the relay speaks only the runtime's own frames.
  if (kind == Q7CS_KIND_MODBUS_RTU || kind == Q7CS_KIND_MODBUS_TCP) return;
  if (!relay(c, cs, slot, kind, frame, n)) {
    // What is left of a failed exchange would be read as the next answer.
    q7red_close(&c->gateway);
    Q7Cs_SendStatus(cs, slot, 1);
  }
}

DWORD gateway_thread(void* argument) {
  auto* c = static_cast<Q7RedClient*>(argument);
  Q7RedContext* ctx = c->ctx;
  Q7CsServer* cs = ctx->cs;
  while (c->gateway_state == 1 && heard(ctx)) {
    Q7Cs_Poll(cs);
    int slot = 0;
    for (int kind; (kind = Q7Cs_NextRequest(cs, &slot)) != 0;) {
      serve(c, cs, slot, kind);
      Q7Cs_ReleaseRequest(cs, slot);
    }
    Q7Cs_Poll(cs);  // the answers leave now
    Sleep(7);
  }
  c->gateway_state = 0;
  return 0;
}

}  // namespace

void q7red_start_gateway(Q7RedClient* c) {
  if (!c->ctx->cs || c->gateway_state != 0) return;
  q7red_join(&c->gateway_thread);
  c->gateway_state = 1;
  c->gateway_thread = q7red_start_thread(gateway_thread, c, 119);
  if (!c->gateway_thread) c->gateway_state = 0;
}

void q7red_stop_gateway(Q7RedClient* c) {
  if (c->gateway_state != 0) {
    Q7Red_Trace(c->ctx, "C> Gateway thread will now stop");
    c->gateway_state = 2;
    while (c->gateway_state != 0) Sleep(10);
    Q7Red_Trace(c->ctx, "C> Gateway thread is stopped");
  }
  q7red_join(&c->gateway_thread);
  if (c->download) {
    Q7MemFile_Close(c->download);
    c->download = nullptr;
    Q7MemFile_Delete((std::string(c->ctx->settings.code_file) + ".tmpgw").c_str());
  }
}
