// TCP and UDP functions. Sockets are non-blocking and live in the handle table (kind 4);
// the application sees the handle's value, -1 meaning no socket. Nothing here waits.
#include <cstdio>

#include "core/os/q7_socket.h"
#include "core/vm/q7_handles.h"
#include "stdlib/stf_common.h"

using namespace stf;

namespace {

constexpr uint32_t kNoSocket = Q7HDL_NO_SOCKET;
constexpr uint32_t kAddressElements = sizeof(Q7Os_SockAddr);

inline uint32_t Min(uint32_t x, uint32_t y) { return x < y ? x : y; }

// Registers an opened native socket in `e`; the handle value or -1 (closed again when it
// cannot be registered).
uint32_t Register(Q7Database* db, Q7HandleEntry* e, int32_t s) {
  const uint32_t h = Q7Hdl_PutSocket(db, e, s);
  if (h == kNoSocket) Q7Os_SocketClose(s);
  return h;
}

// The native socket behind DINT i, or -1 when it holds no registered socket.
int32_t SocketOf(Q7Database* db, uint32_t i, uint32_t* handle) {
  *handle = Udint(db, i);
  return Q7Hdl_GetSocket(db, *handle);
}

// The address array of a UDP call, or null (with the message) when it has fewer than 16
// elements.
uint8_t* AddressArray(Q7Database* db, uint32_t first, uint32_t count) {
  if (count < kAddressElements) {
    char text[48];
    std::snprintf(text, sizeof text, "UDP address must be USINT[%u]", unsigned(kAddressElements));
    Q7Stf_Report(text);
    return nullptr;
  }
  return GetArray(db, Q7T_USINT, first, count).p;
}

}  // namespace

// ---- TCP ----------------------------------------------------------------------------------------

uint32_t Q7Stf_TCP_LISTEN(Q7Database* db, const uint16_t* a) {
  Q7HandleEntry* e = Q7Hdl_FindFree(db);
  uint32_t h = kNoSocket;
  int32_t s = -1;
  if (e && Q7Os_TcpListen(uint16_t(Udint(db, a[1])), uint16_t(Udint(db, a[2])), &s) == 0)
    h = Register(db, e, s);
  SetUdint(db, a[0], h);
  return 1;
}

uint32_t Q7Stf_TCP_ACCEPT(Q7Database* db, const uint16_t* a) {
  Q7HandleEntry* e = Q7Hdl_FindFree(db);
  uint32_t listener_handle;
  const int32_t listener = SocketOf(db, a[1], &listener_handle);
  uint32_t h = kNoSocket;
  // Without a free entry the pending connection stays queued.
  if (e && listener != -1) {
    const int32_t s = Q7Os_TcpAccept(listener);
    if (s != -1) h = Register(db, e, s);
  }
  SetUdint(db, a[0], h);
  return 1;
}

uint32_t Q7Stf_TCP_CONNECT(Q7Database* db, const uint16_t* a) {
  Q7HandleEntry* e = Q7Hdl_FindFree(db);
  uint32_t h = kNoSocket;
  int32_t s = -1;
  uint8_t pending = 0;
  if (e && Q7Os_TcpConnect(Q7Str_GetChars(db, a[1]), uint16_t(Udint(db, a[2])), &s, &pending) == 0)
    h = Register(db, e, s);
  SetUdint(db, a[0], h);
  return 1;
}

uint32_t Q7Stf_TCP_ISCONNECTED(Q7Database* db, const uint16_t* a) {
  uint32_t handle;
  const int32_t s = SocketOf(db, a[1], &handle);
  bool connected = false;
  if (s != -1) {
    uint8_t error = 0;
    connected = Q7Os_TcpCheckConnect(s, &error) == 0;
    if (error) Q7Hdl_CloseSocket(db, handle);
  }
  SetBool(db, a[0], connected);
  return 1;
}

uint32_t Q7Stf_SOCKET_CLOSE(Q7Database* db, const uint16_t* a) {
  SetBool(db, a[0], Q7Hdl_CloseSocket(db, Udint(db, a[1])) != 0);
  return 1;
}

uint32_t Q7Stf_SOCKET_ISVALID(Q7Database* db, const uint16_t* a) {
  uint32_t handle;
  SetBool(db, a[0], SocketOf(db, a[1], &handle) != -1);
  return 1;
}

namespace {

// One send of n bytes; a broken connection closes the socket. The count sent, 0 on error.
uint32_t Send(Q7Database* db, uint32_t handle, int32_t s, const void* data, uint32_t n) {
  uint8_t error = 0;
  const uint16_t sent = Q7Os_TcpSend(s, n, data, &error);
  if (error) {
    Q7Hdl_CloseSocket(db, handle);
    return 0;
  }
  return sent;
}

// One receive of at most n bytes; -1 when the connection broke (the socket is then closed).
int32_t Receive(Q7Database* db, uint32_t handle, int32_t s, void* buffer, uint32_t n) {
  uint8_t error = 0;
  const uint16_t got = Q7Os_TcpRecv(s, n, buffer, &error);
  if (error) {
    Q7Hdl_CloseSocket(db, handle);
    return -1;
  }
  return got;
}

}  // namespace

uint32_t Q7Stf_TCP_SEND(Q7Database* db, const uint16_t* a) {
  // The STRING's whole character storage goes out, up to its capacity (not its length).
  uint32_t handle;
  const int32_t s = SocketOf(db, a[1], &handle);
  Q7String* str = Q7Str_GetRecord(db, a[3]);
  uint32_t sent = 0;
  if (s != -1 && str) sent = Send(db, handle, s, Q7Str_Text(str), Min(Udint(db, a[2]), str->capacity));
  SetUdint(db, a[0], sent);
  return 1;
}

uint32_t Q7Stf_TCP_RECEIVE(Q7Database* db, const uint16_t* a) {
  uint32_t handle;
  const int32_t s = SocketOf(db, a[1], &handle);
  Q7String* str = Q7Str_GetRecord(db, a[3]);
  int32_t got = 0;
  if (s != -1 && str) {
    char buffer[256];
    got = Receive(db, handle, s, buffer, Min(Udint(db, a[2]), str->capacity));
    if (got >= 0) SetText(db, a[3], buffer, uint32_t(got));
  }
  SetUdint(db, a[0], got > 0 ? uint32_t(got) : 0);
  return 1;
}

uint32_t Q7Stf_TCP_SENDBYTES(Q7Database* db, const uint16_t* a) {
  // words: result, socket, n, array (first, count)
  uint32_t handle;
  const int32_t s = SocketOf(db, a[1], &handle);
  Array arr = GetArray(db, Q7T_USINT, a[3], a[4]);
  uint32_t sent = 0;
  if (s != -1 && arr.p) sent = Send(db, handle, s, arr.p, Min(Udint(db, a[2]), arr.n));
  SetUdint(db, a[0], sent);
  return 1;
}

uint32_t Q7Stf_TCP_RECEIVEBYTES(Q7Database* db, const uint16_t* a) {
  uint32_t handle;
  const int32_t s = SocketOf(db, a[1], &handle);
  Array arr = GetArray(db, Q7T_USINT, a[3], a[4]);
  int32_t got = 0;
  if (s != -1 && arr.p) got = Receive(db, handle, s, arr.p, Min(Udint(db, a[2]), arr.n));
  SetUdint(db, a[0], got > 0 ? uint32_t(got) : 0);
  return 1;
}

// ---- UDP ----------------------------------------------------------------------------------------
// A locked result means nothing is done at all; UDP sockets stay open on errors.

uint32_t Q7Stf_UDP_OPEN(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  Q7HandleEntry* e = Q7Hdl_FindFree(db);
  uint32_t h = kNoSocket;
  int32_t s = -1;
  if (e && Q7Os_UdpOpen(uint16_t(Udint(db, a[1])), &s) == 0) h = Register(db, e, s);
  SetUdint(db, a[0], h);
  return 1;
}

uint32_t Q7Stf_UDP_ADDRESS(Q7Database* db, const uint16_t* a) {
  // words: result, address STRING, port, address array (first, count)
  if (Locked(db, a[0], kLock8)) return 1;
  uint8_t* rec = AddressArray(db, a[3], a[4]);
  bool ok = false;
  if (rec) {
    Q7Os_SockAddr addr;
    // An address text that is no IPv4 address is refused, never sent to as 255.255.255.255.
    ok = Q7Os_MakeAddress(&addr, Q7Str_GetChars(db, a[1]), uint16_t(Udint(db, a[2]))) != 0;
    if (ok) std::memcpy(rec, &addr, sizeof addr);
  }
  SetBool(db, a[0], ok);
  return 1;
}

namespace {

// words: result, socket, n, address array (first, count), data...
bool SendTo(Q7Database* db, const uint16_t* a, const void* data, uint32_t n) {
  uint32_t handle;
  const int32_t s = SocketOf(db, a[1], &handle);
  const uint8_t* rec = AddressArray(db, a[3], a[4]);
  if (s == -1 || !rec) return false;
  Q7Os_SockAddr to;
  std::memcpy(&to, rec, sizeof to);
  return Q7Os_UdpSendTo(s, &to, data, n) == 0;
}

// One datagram into buffer (room n); its count, 0 when none waited or on an error, -1
// when the socket or the address array is not usable (nothing received).
int32_t ReceiveFrom(Q7Database* db, const uint16_t* a, void* buffer, uint32_t n) {
  uint32_t handle;
  const int32_t s = SocketOf(db, a[1], &handle);
  uint8_t* rec = AddressArray(db, a[3], a[4]);
  if (s == -1 || !rec) return -1;
  Q7Os_SockAddr from;
  std::memcpy(&from, rec, sizeof from);
  const uint16_t got = Q7Os_UdpRecvFrom(s, buffer, n, &from);
  if (got) std::memcpy(rec, &from, sizeof from);
  return got;
}

}  // namespace

uint32_t Q7Stf_UDP_SEND(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  Q7String* str = Q7Str_GetRecord(db, a[5]);
  const uint32_t length = str ? Min(str->length, str->capacity) : 0;
  SetBool(db, a[0], str && SendTo(db, a, Q7Str_Text(str), Min(Udint(db, a[2]), length)));
  return 1;
}

uint32_t Q7Stf_UDP_SENDBYTES(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  Array arr = GetArray(db, Q7T_USINT, a[5], a[6]);
  SetBool(db, a[0], arr.p && SendTo(db, a, arr.p, Min(Udint(db, a[2]), arr.n)));
  return 1;
}

uint32_t Q7Stf_UDP_RECEIVE(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  Q7String* str = Q7Str_GetRecord(db, a[5]);
  int32_t got = 0;
  if (str) {
    char buffer[256];
    got = ReceiveFrom(db, a, buffer, Min(Udint(db, a[2]), str->capacity));
    // The STRING takes what came, also nothing, whatever its own lock bit says.
    if (got >= 0) Q7Str_CopyChars(str, buffer, Min(uint32_t(got), str->capacity));
  }
  SetUdint(db, a[0], got > 0 ? uint32_t(got) : 0);
  return 1;
}

uint32_t Q7Stf_UDP_RECEIVEBYTES(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  Array arr = GetArray(db, Q7T_USINT, a[5], a[6]);
  int32_t got = 0;
  if (arr.p) got = ReceiveFrom(db, a, arr.p, Min(Udint(db, a[2]), arr.n));
  SetUdint(db, a[0], got > 0 ? uint32_t(got) : 0);
  return 1;
}
