// Modbus/TCP master transport: a non-blocking connection; answers are cut by their MBAP
// head and taken only with the transaction id that was sent.
#include "comm/modbus/q7_mb_link.h"
#include "comm/modbus/q7_mb_records.h"
#include "core/os/q7_socket.h"

namespace {

constexpr uint16_t kMaxMbap = 256;

void drop(Q7MbNode* n) {
  Q7Os_SocketClose(n->socket);
  n->socket = -1;
  n->state = Q7MB_ST_LINK_ERROR;
  n->error = Q7MB_ERR_LINK;
}

int tcp_open(Q7MbNode* n, const Q7MbSrcNode& src) {
  uint32_t address = 0;
  uint16_t port = src.port_or_unit;
  if (q7mb_parse_ipv4(src.text, &address, &port) &&
      Q7Mb_IsDisabled(&Q7Mb_GetSwitchState()->tcp_disabled, address, port))
    return Q7MB_ST_LINK_ERROR;
  int32_t s = -1;
  uint8_t pending = 0;
  if (Q7Os_TcpConnect(src.text, src.port_or_unit, &s, &pending) != 0) return Q7MB_ST_LINK_ERROR;
  n->socket = s;
  return pending ? Q7MB_ST_CONNECTING : Q7MB_ST_IDLE;
}

void tcp_close(Q7MbNode* n) {
  Q7Os_SocketClose(n->socket);
  n->socket = -1;
}

void tcp_check(Q7MbNode* n) {
  uint8_t failed = 0;
  if (Q7Os_TcpCheckConnect(n->socket, &failed) == 0) {
    n->state = Q7MB_ST_IDLE;
    n->error = 0;
  } else if (failed) {
    drop(n);
  }
}

void tcp_send(Q7MbNode* n, const Q7MbSrcNode&) {
  uint8_t broken = 0;
  uint8_t junk[32];
  // Late answers of earlier requests are thrown away before the next request goes out.
  for (int i = 0; i < 32 && Q7Os_TcpRecv(n->socket, sizeof junk, junk, &broken) > 0 && !broken; ++i) {
  }
  if (!broken && n->done < n->length)
    n->done = uint16_t(n->done + Q7Os_TcpSend(n->socket, n->length - n->done, n->frame + n->done, &broken));
  if (broken) {
    drop(n);
    return;
  }
  if (n->done >= n->length) {
    n->state = Q7MB_ST_SENT;
    n->done = 0;
    n->length = 0;
  }
}

// One receive step: the MBAP head and, once it is known, the rest of the answer, so that an
// answer already in the socket is complete in the step that finds it.
void tcp_receive(Q7MbNode* n, const Q7MbSrcNode&) {
  for (;;) {
    uint8_t broken = 0;
    uint16_t want = n->length ? uint16_t(n->length - n->done) : uint16_t(6 - n->done);
    int got = Q7Os_TcpRecv(n->socket, want, n->frame + n->done, &broken);
    if (broken) {
      drop(n);
      return;
    }
    if (got <= 0) return;
    n->done = uint16_t(n->done + got);
    if (n->length == 0) {
      if (n->done < 6) return;
      uint16_t m = Q7_GetBE16(n->frame + 4);
      if (m < 2 || m > kMaxMbap || Q7_GetBE16(n->frame + 2) != 0) {
        n->done = 0;  // not a head this transport can hold
        return;
      }
      n->length = uint16_t(m + 6);
      continue;  // the rest, in the same step
    }
    if (n->done < n->length) return;
    // A late answer to an earlier request is skipped.
    if (Q7_GetBE16(n->frame) != n->tid) {
      n->done = n->length = 0;
      return;
    }
    n->state = Q7MB_ST_COMPLETE;
    return;
  }
}

}  // namespace

const Q7MbTransport q7mb_tcp_transport = {tcp_open, tcp_close, tcp_check, tcp_send, tcp_receive, 1};
