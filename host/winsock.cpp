// Winsock names over POSIX sockets.
#include "host/winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "host/ce_base.h"
#include "host/ce_serial.h"

// Maps Winsock calls and error numbers onto POSIX sockets, which are plain file descriptors here.
// Failures travel through errno: where closesocket, ioctlsocket and the two waits refuse an
// argument themselves, they set it, so WSAGetLastError translates it like a failed system call.
// The waits are built on poll, one for a single socket and one for a set of sockets and serial
// ports together with the shutdown chord. They transfer no data; the caller receives or sends
// afterwards.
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
    // Compiled only where the two numbers differ, because a duplicate case label is an error.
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
    // Any other error stays non-zero: errno 71 gives 10071, which is the system's number shifted,
    // not a Winsock code.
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
  // Changes only O_NONBLOCK and keeps the other status flags just read.
  flags = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(s, F_SETFL, flags) == 0 ? 0 : SOCKET_ERROR;
}

long host_send(SOCKET s, const void* data, size_t n, int flags) {
  // Sending to a closed peer then fails with EPIPE, reported as WSAECONNRESET, instead of raising
  // a signal that ends the process by default.
  return long(send(s, data, n, flags | MSG_NOSIGNAL));
}

long host_sendto(SOCKET s, const void* data, size_t n, int flags, const sockaddr* to,
                 socklen_t to_length) {
  return long(sendto(s, data, n, flags | MSG_NOSIGNAL, to, to_length));
}

long host_send_backlog(SOCKET s) {
  int n = 0;
  // Counts unsent bytes only, not those sent and still awaiting acknowledgement.
  if (s < 0 || ioctl(s, SIOCOUTQNSD, &n) != 0) return -1;
  return n;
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
    // A negative time-out would make poll wait without end; here it means just look.
    r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) return 0;
  // poll counts a descriptor that is not open as a result, not as a failure, so it is turned into
  // one here.
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  int ready = 0;
  // A hang-up or error makes a socket readable as well, as select reports it: the receive
  // that follows tells the caller what happened.
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= (wanted & HOST_SOCK_READ);
  if (p.revents & POLLOUT) ready |= (wanted & HOST_SOCK_WRITE);
  // Reported even if not asked for: with only HOST_SOCK_READ wanted, POLLERR gives 1 | 4 = 5.
  if (p.revents & POLLERR) ready |= HOST_SOCK_ERROR;
  return ready;
}

namespace {

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int bytes_waiting(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

int host_wait_ready(HostWaitItem* items, int n, int timeout_ms) {
  if (n < 0 || (n > 0 && !items)) {
    errno = EINVAL;
    return -1;
  }
  if (n > HOST_WAIT_MAX) n = HOST_WAIT_MAX;
  // One entry more than the items, for the chord.
  pollfd fds[HOST_WAIT_MAX + 1];
  for (int i = 0; i < n; ++i) {
    HostWaitItem& item = items[i];
    item.ready = 0;
    fds[i] = pollfd{};
    fds[i].fd = item.serial ? ce_serial_descriptor(item.handle) : item.handle;  // -1: skipped
    if (item.wanted & HOST_SOCK_READ) fds[i].events |= POLLIN;
    if (item.wanted & HOST_SOCK_WRITE) fds[i].events |= POLLOUT;
  }
  // The chord's pipe last: readable while it is pressed.
  fds[n] = pollfd{};
  fds[n].fd = host_exit_keys_descriptor();
  fds[n].events = POLLIN;
  // The time-out is real time: a test may hold the controller's tick.
  const int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  // Each pass waits only for what is left: a 100 ms wait interrupted after 30 ms polls again for
  // 70.
  for (;;) {
    int64_t left = deadline - monotonic_ms();
    int r = poll(fds, nfds_t(n + 1), left > 0 ? int(left) : 0);
    if (r < 0 && errno != EINTR) return -1;
    int count = 0;
    // After an interrupted poll the revents are not looked at.
    for (int i = 0; r > 0 && i < n; ++i) {
      short ev = fds[i].revents;
      if (ev == 0) continue;
      HostWaitItem& item = items[i];
      // Bytes that arrived before the hang-up are still offered for reading. A socket is never
      // dropped, as its hang-up is news to the caller.
      if (item.serial && (ev & (POLLHUP | POLLERR | POLLNVAL)) && bytes_waiting(fds[i].fd) <= 0) {
        fds[i].fd = -1;  // hung up with nothing to read: would be reported again at once
        continue;
      }
      if (ev & (POLLIN | POLLHUP | POLLERR)) item.ready |= (item.wanted & HOST_SOCK_READ);
      if (ev & POLLOUT) item.ready |= (item.wanted & HOST_SOCK_WRITE);
      // The receive or send that follows reports what happened.
      if (ev & (POLLHUP | POLLERR | POLLNVAL)) item.ready |= HOST_SOCK_ERROR;
      if (item.ready) ++count;
    }
    // Ready items come before the chord: if both happen at once, the caller gets the count.
    if (count > 0) return count;
    if (r > 0 && (fds[n].revents & POLLIN)) return 0;  // the chord
    // Interrupted by another signal, or only a hung-up serial port: wait on for the rest.
    if (r == 0 || deadline - monotonic_ms() <= 0) return 0;
  }
}
