// The kernel's socket wrappers: non-blocking TCP and UDP sockets. A socket is a number,
// -1 for none. The error flag out-parameter is 1 when the connection is broken and must be
// closed with Q7Os_SocketClose, 0 otherwise (would-block included).
#pragma once

#include <cstdint>

// The IPv4 socket address record (16 bytes): family 2, port and address in network order.
struct Q7Os_SockAddr {
  uint16_t family;
  uint16_t port;     // network order
  uint32_t address;  // network order
  uint8_t zero[8];
};
static_assert(sizeof(Q7Os_SockAddr) == 16);

uint8_t Q7Os_SocketStartup();  // 0 on success
void Q7Os_SocketCleanup();
// 0 on success; on failure the socket is closed, *s = -1 and 1 returned.
uint8_t Q7Os_TcpListen(uint16_t port, uint16_t backlog, int32_t* s);
// The socket error (WSAE...) of this thread's last failed Q7Os_TcpListen or Q7Os_UdpOpen, 0
// after one that succeeded; and a short text for it, for the messages that name a port.
int Q7Os_LastOpenError();
void Q7Os_ClearOpenError();
const char* Q7Os_SocketErrorText(int error);
// Abortive close (linger 0); ignores -1.
void Q7Os_SocketClose(int32_t s);
// A pending connection, non-blocking with TCP_NODELAY, or -1.
int32_t Q7Os_TcpAccept(int32_t listener);
// The same; *failed = 1 when a connection was pending but could not be taken (out of
// descriptors, say): the listener then stays ready to read although accepting goes nowhere.
int32_t Q7Os_TcpAcceptEx(int32_t listener, uint8_t* failed);
uint16_t Q7Os_TcpSend(int32_t s, uint32_t n, const void* data, uint8_t* error);
uint16_t Q7Os_TcpRecv(int32_t s, uint32_t n, void* buffer, uint8_t* error);
// Bytes sent on a TCP socket that have not yet left for the peer (its window is closed while
// it does not read); -1 when the system cannot tell.
int32_t Q7Os_TcpSendBacklog(int32_t s);
// 0 with *s and *pending = 1 when the connection started (non-blocking, with TCP_NODELAY);
// else 1, *s = -1, *pending = 0 (also for an address text that is no IPv4 address).
uint8_t Q7Os_TcpConnect(const char* address, uint16_t port, int32_t* s, uint8_t* pending);
// 0 once connected; 1 while pending (flag 0) or when it failed (flag 1).
uint8_t Q7Os_TcpCheckConnect(int32_t s, uint8_t* error);
// Bound to the port when it is not 0; 0 on success, else 1 and *s = -1.
uint8_t Q7Os_UdpOpen(uint16_t port, int32_t* s);
uint8_t Q7Os_UdpEnableBroadcast(int32_t s);  // 0
// 1 when the socket is -1 or fewer than n bytes were sent, else 0.
uint8_t Q7Os_UdpSendTo(int32_t s, const Q7Os_SockAddr* to, const void* data, uint32_t n);
// One datagram: its byte count (0 on error, when none waits or when it is longer than n);
// 1 when the socket is -1.
uint16_t Q7Os_UdpRecvFrom(int32_t s, void* buffer, uint32_t n, Q7Os_SockAddr* from);
// "a.b.c.d" or "a.b.c.d:port" (the port after the colon replaces the given one). 1 when the
// address part is an IPv4 address; 0 when it is not (the record's address is then
// INADDR_NONE, which callers must not send to).
uint8_t Q7Os_MakeAddress(Q7Os_SockAddr* address, const char* text, uint16_t port);

// One socket or serial port a wait names: the handle (a socket, or with `serial` set the
// ComPort handle of a serial port), what is wanted and, after the wait, what is ready.
struct Q7Os_WaitItem {
  int32_t handle;
  uint8_t serial;
  uint8_t wanted;  // Q7OS_WAIT_*
  uint8_t ready;   // Q7OS_WAIT_*; Q7OS_WAIT_ERROR for a hang-up or error
};
enum : uint8_t { Q7OS_WAIT_READ = 1, Q7OS_WAIT_WRITE = 2, Q7OS_WAIT_ERROR = 4 };
// Waits at most timeout_ms until one of the items is ready or the shutdown chord is pressed;
// returns the number of ready items (0: time-out or the chord). When the wait cannot be
// made it sleeps the time instead, so a caller's loop never spins.
int Q7Os_WaitReady(Q7Os_WaitItem* items, int n, uint32_t timeout_ms);
