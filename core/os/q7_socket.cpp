// Non-blocking TCP and UDP socket wrappers.
#include "core/os/q7_socket.h"

#include <cstdlib>
#include <cstring>

#include "host/ce_base.h"
#include "host/winsock.h"

namespace {

bool make_nonblocking(SOCKET s) {
  uint32_t on = 1;
  return ioctlsocket(s, FIONBIO_CMD, &on) == 0;
}

sockaddr_in to_native(const Q7Os_SockAddr& a) {
  sockaddr_in n{};
  n.sin_family = AF_INET;
  n.sin_port = a.port;
  n.sin_addr.s_addr = a.address;
  return n;
}

// Why the last listener or bound socket of this thread did not open.
thread_local int t_open_error = 0;

uint8_t open_failed(SOCKET s) {
  t_open_error = WSAGetLastError();
  if (t_open_error == 0) t_open_error = WSAEINVAL;
  if (s >= 0) closesocket(s);
  return 1;
}

}  // namespace

int Q7Os_LastOpenError() { return t_open_error; }
void Q7Os_ClearOpenError() { t_open_error = 0; }

const char* Q7Os_SocketErrorText(int error) {
  switch (error) {
    case 0: return "no error";
    case WSAEACCES: return "permission denied: ports below 1024 need root";
    case WSAEADDRINUSE: return "the port is in use (another driver or program holds it)";
    case WSAEADDRNOTAVAIL: return "the address is not available";
    case WSAEMFILE: return "too many open files";
    case WSAENOBUFS: return "not enough memory";
    default: return "socket error";
  }
}

uint8_t Q7Os_SocketStartup() {
  WSADATA data{};
  return WSAStartup(0x0002, &data) == 0 ? 0 : 1;
}

void Q7Os_SocketCleanup() { WSACleanup(); }

uint8_t Q7Os_TcpListen(uint16_t port, uint16_t backlog, int32_t* out) {
  if (!out) return 1;
  *out = -1;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return open_failed(s);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!make_nonblocking(s) || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(s, backlog) != 0)
    return open_failed(s);
  t_open_error = 0;
  *out = s;
  return 0;
}

void Q7Os_SocketClose(int32_t s) {
  if (s < 0) return;
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  closesocket(s);
}

int32_t Q7Os_TcpAccept(int32_t listener) { return Q7Os_TcpAcceptEx(listener, nullptr); }

int32_t Q7Os_TcpAcceptEx(int32_t listener, uint8_t* failed) {
  if (failed) *failed = 0;
  if (listener < 0) return -1;
  SOCKET s = accept(listener, nullptr, nullptr);
  if (s < 0) {
    int error = WSAGetLastError();
    // Nothing pending, or a connection that went before it was taken: not a failure.
    if (failed && error != WSAEWOULDBLOCK && error != WSAECONNABORTED && error != WSAEINTR)
      *failed = 1;
    return -1;
  }
  if (!make_nonblocking(s)) {
    closesocket(s);
    return -1;
  }
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

uint16_t Q7Os_TcpSend(int32_t s, uint32_t n, const void* data, uint8_t* error) {
  uint8_t dummy;
  if (!error) error = &dummy;
  *error = 0;
  uint32_t count = n & 0xFFFFu;
  if (s < 0) {
    *error = 1;
    return 0;
  }
  if (count == 0) return 0;
  long sent = host_send(s, data, count, 0);
  if (sent < 0) {
    *error = WSAGetLastError() == WSAEWOULDBLOCK ? 0 : 1;
    return 0;
  }
  return uint16_t(sent);
}

int32_t Q7Os_TcpSendBacklog(int32_t s) {
  long n = host_send_backlog(s);
  return n < 0 ? -1 : n > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(n);
}

uint16_t Q7Os_TcpRecv(int32_t s, uint32_t n, void* buffer, uint8_t* error) {
  uint8_t dummy;
  if (!error) error = &dummy;
  *error = 0;
  if (s < 0) {
    *error = 1;
    return 0;
  }
  uint32_t count = n & 0xFFFFu;
  if (count == 0) return 0;  // nothing asked for: the peer's state is not judged
  // A receive that never waits is its own readiness test (nothing there: would-block), one
  // system call where a look and a read took two; MSG_DONTWAIT keeps it so on a socket left
  // in blocking mode.
  long got = recv(s, buffer, count, MSG_DONTWAIT);
  if (got == 0) {
    *error = 1;  // the peer closed
    return 0;
  }
  if (got < 0) {
    *error = WSAGetLastError() == WSAEWOULDBLOCK ? 0 : 1;
    return 0;
  }
  return uint16_t(got);
}

uint8_t Q7Os_TcpConnect(const char* address, uint16_t port, int32_t* out, uint8_t* pending) {
  uint8_t dummy;
  if (!pending) pending = &dummy;
  *pending = 0;
  if (!out) return 1;
  *out = -1;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 1;
  Q7Os_SockAddr target{};
  const bool valid = Q7Os_MakeAddress(&target, address ? address : "", port) != 0;
  sockaddr_in a = to_native(target);
  // As on accepted connections: a small frame goes out at once instead of waiting for the
  // acknowledgement of the one before, which a peer with delayed ACKs holds back.
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (valid && make_nonblocking(s)) {
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ||
        WSAGetLastError() == WSAEWOULDBLOCK) {
      *out = s;
      *pending = 1;
      return 0;
    }
  }
  closesocket(s);
  return 1;
}

uint8_t Q7Os_TcpCheckConnect(int32_t s, uint8_t* error) {
  uint8_t dummy;
  if (!error) error = &dummy;
  *error = 0;
  int ready = host_socket_ready(s, HOST_SOCK_WRITE, 0);
  if (ready < 0 || (ready & HOST_SOCK_ERROR)) {
    *error = 1;
    return 1;
  }
  if (!(ready & HOST_SOCK_WRITE)) return 1;
  // Writable also after a refused connection: SO_ERROR tells the two apart.
  int code = 0;
  socklen_t length = sizeof code;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &code, &length) != 0 || code != 0) {
    *error = 1;
    return 1;
  }
  return 0;
}

uint8_t Q7Os_UdpOpen(uint16_t port, int32_t* out) {
  if (!out) return 1;
  *out = -1;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return open_failed(s);
  bool ok = make_nonblocking(s);
  // No SO_REUSEADDR here: a second process on the same UDP port must fail to open it
  // rather than share (and steal) its datagrams.
  if (ok && port != 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  if (!ok) return open_failed(s);
  t_open_error = 0;
  *out = s;
  return 0;
}

uint8_t Q7Os_UdpEnableBroadcast(int32_t s) {
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  return 0;
}

uint8_t Q7Os_UdpSendTo(int32_t s, const Q7Os_SockAddr* to, const void* data, uint32_t n) {
  if (s < 0 || !to) return 1;
  uint32_t count = n & 0xFFFFu;
  sockaddr_in a = to_native(*to);
  long sent = host_sendto(s, data, count, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return (sent < 0 || uint32_t(sent) < count) ? 1 : 0;
}

uint16_t Q7Os_UdpRecvFrom(int32_t s, void* buffer, uint32_t n, Q7Os_SockAddr* from) {
  if (s < 0) return 1;
  uint32_t count = n & 0xFFFFu;
  sockaddr_in a{};
  socklen_t length = sizeof a;
  // MSG_TRUNC gives the datagram's real length: one longer than the buffer is dropped as
  // an error, as the platform's socket library does, rather than passed on cut short.
  long got = recvfrom(s, buffer, count, MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &length);
  if (got <= 0 || uint32_t(got) > count) return 0;
  if (from) {
    memset(from, 0, sizeof *from);
    from->family = AF_INET;
    from->port = a.sin_port;
    from->address = a.sin_addr.s_addr;
  }
  return uint16_t(got);
}

uint8_t Q7Os_MakeAddress(Q7Os_SockAddr* address, const char* text, uint16_t port) {
  if (!address) return 0;
  memset(address, 0, sizeof *address);
  address->family = AF_INET;
  const char* host = text ? text : "";
  char copy[64];
  const char* colon = strchr(host, ':');
  if (colon && strnlen(host, 64) < 64) {
    memcpy(copy, host, size_t(colon - host));
    copy[colon - host] = 0;
    port = uint16_t(strtoul(colon + 1, nullptr, 10));
    host = copy;
  }
  address->address = inet_addr(host);
  address->port = htons(port);
  // inet_addr answers INADDR_NONE both for the broadcast address and for a text that is no
  // address at all; only the first is an address.
  return address->address != INADDR_NONE || strcmp(host, "255.255.255.255") == 0 ? 1 : 0;
}

int Q7Os_WaitReady(Q7Os_WaitItem* items, int n, uint32_t timeout_ms) {
  static_assert(int(Q7OS_WAIT_READ) == int(HOST_SOCK_READ) &&
                int(Q7OS_WAIT_WRITE) == int(HOST_SOCK_WRITE) &&
                int(Q7OS_WAIT_ERROR) == int(HOST_SOCK_ERROR));
  if (n < 0 || (n > 0 && !items)) n = 0;
  if (n > HOST_WAIT_MAX) n = HOST_WAIT_MAX;
  HostWaitItem host[HOST_WAIT_MAX];
  for (int i = 0; i < n; ++i) host[i] = HostWaitItem{items[i].handle, items[i].serial, items[i].wanted, 0};
  int timeout = timeout_ms > 0x7FFFFFFFu ? 0x7FFFFFFF : int(timeout_ms);
  int r = host_wait_ready(host, n, timeout);
  if (r < 0) {
    Sleep(timeout_ms);
    r = 0;
  }
  for (int i = 0; i < n; ++i) items[i].ready = host[i].ready;
  return r;
}
