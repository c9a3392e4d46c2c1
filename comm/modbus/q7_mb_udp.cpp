// Modbus over UDP master transport: MBAP frames in datagrams, from an unbound socket. An
// answer is taken only from the slave that was asked and with the transaction id sent.
#include "comm/modbus/q7_mb_link.h"
#include "comm/modbus/q7_mb_records.h"
#include "core/os/q7_socket.h"

namespace {

Q7Os_SockAddr target(const Q7MbNode* n, const Q7MbSrcNode& src) {
  Q7Os_SockAddr a{};
  Q7Os_MakeAddress(&a, q7mb_address_text(n, src), src.port_or_unit);
  return a;
}

int udp_open(Q7MbNode* n, const Q7MbSrcNode& src) {
  uint32_t address = 0;
  uint16_t port = src.port_or_unit;
  // An address text that does not convert cannot be sent to: a link error, as on TCP.
  if (!q7mb_parse_ipv4(q7mb_address_text(n, src), &address, &port) ||
      Q7Mb_IsDisabled(&Q7Mb_GetSwitchState()->udp_disabled, address, port))
    return Q7MB_ST_LINK_ERROR;
  int32_t s = -1;
  if (Q7Os_UdpOpen(0, &s) != 0) return Q7MB_ST_LINK_ERROR;
  n->socket = s;
  return Q7MB_ST_IDLE;
}

void udp_close(Q7MbNode* n) {
  Q7Os_SocketClose(n->socket);
  n->socket = -1;
}

void udp_check(Q7MbNode*) {}

void udp_send(Q7MbNode* n, const Q7MbSrcNode& src) {
  if (n->socket < 0 || n->length == 0) return;
  uint8_t junk[Q7MB_FRAME_SIZE];
  Q7Os_SockAddr from{};
  for (int i = 0; i < 32 && Q7Os_UdpRecvFrom(n->socket, junk, sizeof junk, &from) > 0; ++i) {
  }
  Q7Os_SockAddr to = target(n, src);
  if (Q7Os_UdpSendTo(n->socket, &to, n->frame, n->length) != 0) return;  // again next cycle
  n->state = Q7MB_ST_SENT;
  n->done = 0;
  n->length = 0;
}

void udp_receive(Q7MbNode* n, const Q7MbSrcNode& src) {
  if (n->socket < 0) return;
  Q7Os_SockAddr from{};
  uint16_t got = Q7Os_UdpRecvFrom(n->socket, n->frame, Q7MB_FRAME_SIZE, &from);
  if (got == 0) return;
  Q7Os_SockAddr to = target(n, src);
  // Datagrams from anyone else, or answers to an earlier request, are not the answer.
  if (from.address != to.address || from.port != to.port) return;
  if (got < 2 || Q7_GetBE16(n->frame) != n->tid) return;
  n->done = n->length = got;
  n->state = Q7MB_ST_COMPLETE;
}

}  // namespace

const Q7MbTransport q7mb_udp_transport = {udp_open, udp_close, udp_check, udp_send, udp_receive, 1};
