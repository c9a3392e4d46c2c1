// Winsock names over POSIX sockets.
#include "host/winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

int WSAStartup(uint16_t version, WSADATA* data) {
  if (data) {
    data->wVersion = version;
    data->wHighVersion = 0x0202;
  }
  return 0;
}

int WSACleanup() { return 0; }

int WSAGetLastError() {
  switch (errno) {
    case 0: return 0;
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EINPROGRESS:
    case EALREADY: return WSAEWOULDBLOCK;
    case EINTR: return WSAEINTR;
    case EBADF:
    case ENOTSOCK: return WSAEBADF;
    case EACCES: return WSAEACCES;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOTCONN: return WSAENOTCONN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return 10000 + errno;
  }
}

int closesocket(SOCKET s) {
  if (s < 0) {
    errno = EBADF;
    return SOCKET_ERROR;
  }
  return close(s) == 0 ? 0 : SOCKET_ERROR;
}

int ioctlsocket(SOCKET s, long command, uint32_t* argument) {
  if (command != FIONBIO_CMD || !argument) {
    errno = EINVAL;
    return SOCKET_ERROR;
  }
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return SOCKET_ERROR;
  flags = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(s, F_SETFL, flags) == 0 ? 0 : SOCKET_ERROR;
}

long host_send(SOCKET s, const void* data, size_t n, int flags) {
  return long(send(s, data, n, flags | MSG_NOSIGNAL));
}

long host_sendto(SOCKET s, const void* data, size_t n, int flags, const sockaddr* to,
                 socklen_t to_length) {
  return long(sendto(s, data, n, flags | MSG_NOSIGNAL, to, to_length));
}

int host_socket_ready(SOCKET s, int wanted, int timeout_ms) {
  if (s < 0) {
    errno = EBADF;
    return -1;
  }
  pollfd p{};
  p.fd = s;
  if (wanted & HOST_SOCK_READ) p.events |= POLLIN;
  if (wanted & HOST_SOCK_WRITE) p.events |= POLLOUT;
  int r;
  do {
    r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) return 0;
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  int ready = 0;
  // A hang-up or error makes a socket readable as well, as select reports it: the receive
  // that follows tells the caller what happened.
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= (wanted & HOST_SOCK_READ);
  if (p.revents & POLLOUT) ready |= (wanted & HOST_SOCK_WRITE);
  if (p.revents & POLLERR) ready |= HOST_SOCK_ERROR;
  return ready;
}
