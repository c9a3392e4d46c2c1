// ICMP echo of the IP helper library: a datagram ICMP socket where the system allows it
// (net.ipv4.ping_group_range holds the process's group), else a raw ICMP socket (CAP_NET_RAW).
// No program is run for it.
#pragma once

#include <cstdint>

#include "host/ce_base.h"

typedef uint32_t IPAddr;  // IPv4 address, network byte order

// One reply, as IcmpSendEcho stores it at the start of the reply buffer; the echoed data
// follow it there, as far as the buffer holds them.
struct ICMP_ECHO_REPLY {
  IPAddr Address;        // who answered
  DWORD Status;          // 0: the echo came back
  DWORD RoundTripTime;   // ms
  WORD DataSize;
  WORD Reserved;
  void* Data;
};

// An ICMP handle, or INVALID_HANDLE_VALUE when the system gives the process no ICMP socket
// (host_icmp_failure() then says why, for the calling thread).
HANDLE IcmpCreateFile();
BOOL IcmpCloseHandle(HANDLE icmp);
// Sends one echo request with `size` bytes of `data` to `destination` and waits at most
// `timeout_ms` for its reply: an echo reply from that address with this request's
// identifier, sequence number and data. Returns the number of replies stored (0 or 1); 0 also
// when the request cannot be sent, the buffer cannot hold a reply, or host_icmp_cancel ended
// the wait. `options` is accepted and ignored.
DWORD IcmpSendEcho(HANDLE icmp, IPAddr destination, const void* data, WORD size, void* options,
                   void* reply_buffer, DWORD reply_size, DWORD timeout_ms);

// Host extension: ends a wait of IcmpSendEcho on this handle at once, from any thread; every
// later wait on the handle ends at once too. The handle stays to be closed by its user.
void host_icmp_cancel(HANDLE icmp);
// Why the calling thread's last IcmpCreateFile failed ("" after a success).
const char* host_icmp_failure();
