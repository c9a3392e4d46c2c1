// The Winsock names the driver uses, over POSIX sockets. The BSD calls (socket, bind,
// listen, accept, connect, recv, recvfrom, setsockopt, getsockopt) keep their names; send
// goes through host_send/host_sendto, which never raise SIGPIPE.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

typedef int32_t SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Winsock error numbers that callers test.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;

constexpr long FIONBIO_CMD = 0x8004667E;  // FIONBIO as Winsock numbers it

struct WSADATA {
  uint16_t wVersion;
  uint16_t wHighVersion;
};

// The socket library needs no start or stop here: both succeed (0).
int WSAStartup(uint16_t version, WSADATA* data);
int WSACleanup();
// The Winsock number of the calling thread's last socket error (EWOULDBLOCK, EAGAIN and
// EINPROGRESS give WSAEWOULDBLOCK).
int WSAGetLastError();
int closesocket(SOCKET s);
// Only FIONBIO_CMD: *argument non-zero makes the socket non-blocking. 0 or SOCKET_ERROR.
int ioctlsocket(SOCKET s, long command, uint32_t* argument);

// send/sendto with MSG_NOSIGNAL.
long host_send(SOCKET s, const void* data, size_t n, int flags);
long host_sendto(SOCKET s, const void* data, size_t n, int flags, const sockaddr* to,
                 socklen_t to_length);
// Bytes a TCP socket has taken from send but not yet put on the wire, because the peer's
// window is closed (its reader does not read) or the link is slower; -1 when not known.
long host_send_backlog(SOCKET s);

// Readiness of one socket after waiting at most timeout_ms (0 = just look), in place of
// select: a mask of the HOST_SOCK_* bits, 0 when nothing, -1 when the check failed.
enum : int { HOST_SOCK_READ = 1, HOST_SOCK_WRITE = 2, HOST_SOCK_ERROR = 4 };
int host_socket_ready(SOCKET s, int wanted, int timeout_ms);

// Readiness of several sockets and serial ports at once, in place of select over a set.
// `handle` is a socket, or with `serial` set a serial handle of ce_serial_open; `wanted` and
// `ready` are HOST_SOCK_* masks. A hang-up or error shows as ready to read (and
// HOST_SOCK_ERROR), as for host_socket_ready; a serial port that has hung up with nothing
// left to read (a pseudo-terminal whose other side went) is no longer waited on in that
// call, so it cannot turn the wait into a spin.
struct HostWaitItem {
  int32_t handle;
  uint8_t serial;
  uint8_t wanted;
  uint8_t ready;  // written by host_wait_ready
};
constexpr int HOST_WAIT_MAX = 64;  // items beyond it are not waited on
// Waits at most timeout_ms (0 = just look) until an item is ready or the shutdown chord is
// pressed (SIGINT or SIGTERM end the wait at once). The number of ready items, 0 on time-out
// or when the chord ended the wait, -1 when the wait failed (the caller then sleeps).
int host_wait_ready(HostWaitItem* items, int n, int timeout_ms);
