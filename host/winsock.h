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

// Readiness of one socket after waiting at most timeout_ms (0 = just look), in place of
// select: a mask of the HOST_SOCK_* bits, 0 when nothing, -1 when the check failed.
enum : int { HOST_SOCK_READ = 1, HOST_SOCK_WRITE = 2, HOST_SOCK_ERROR = 4 };
int host_socket_ready(SOCKET s, int wanted, int timeout_ms);
