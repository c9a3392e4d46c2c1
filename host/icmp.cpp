/*
 * Sends ICMP echo requests over IPv4 and waits for the matching answer, behind the Windows-style
 * Icmp calls. A handle pairs a non-blocking socket, datagram if the system allows it and raw
 * otherwise, with an event that ends a wait early. Each request takes a sequence number from a
 * process-wide counter, and whatever arrives is checked against address, sequence and data until
 * it fits, the time runs out or the handle is cancelled. A handle must not be closed while another
 * thread still sends or cancels on it.
 */
#include "host/icmp.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "host/ce_files.h"  // INVALID_HANDLE_VALUE

namespace {

struct Icmp {
  int fd = -1;
  int wake = -1;      // readable once cancelled
  bool raw = false;   // a raw socket sees every ICMP message of the host: filter by identifier
  uint16_t id = 0;
};

// The raw socket's type filter (ICMP_FILTER of <linux/icmp.h>, which clashes with the C
// library's ICMP header): a set bit drops that message type.
constexpr int kIcmpFilter = 1;

// Kept per thread: the reason can be read only on the thread whose IcmpCreateFile failed, until
// that thread calls it again.
thread_local char t_failure[160];
std::atomic<uint16_t> g_sequence{0};
std::atomic<uint16_t> g_raw_id{0};

// The Internet checksum: the one's complement of the sum of big-endian 16-bit words, an odd last
// byte counting as a high byte. Bytes 08 00 00 00 00 00 00 01 sum to 0x0801 and give 0xF7FE.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The echo reply in a received message (after the IP header for a raw socket), or null when
// the message is not the answer to this request.
const uint8_t* echo_reply(const Icmp& h, const uint8_t* msg, ssize_t n, uint16_t sequence,
                          const uint8_t* data, size_t size) {
  if (h.raw) {
    if (n < 20) return nullptr;
    // The low four bits count 32-bit words: a first byte of 0x45 means 5 * 4 = 20 bytes, more when
    // the header carries options.
    size_t header = size_t(msg[0] & 0x0F) * 4;
    if (header < 20 || size_t(n) < header) return nullptr;
    msg += header;
    n -= ssize_t(header);
  }
  if (n < 8 || size_t(n) - 8 != size) return nullptr;
  if (msg[0] != ICMP_ECHOREPLY || msg[1] != 0 || be16(msg + 6) != sequence) return nullptr;
  // A datagram socket gets only its own replies; the kernel chose their identifier.
  if (h.raw && be16(msg + 4) != h.id) return nullptr;
  if (size && std::memcmp(msg + 8, data, size) != 0) return nullptr;
  return msg + 8;
}

}  // namespace

HANDLE IcmpCreateFile() {
  t_failure[0] = '\0';
  auto* h = new Icmp;
  h->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  int dgram_error = h->fd < 0 ? errno : 0;
  if (h->fd < 0) {
    h->fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    h->raw = h->fd >= 0;
    if (h->raw) {
      // The multiplier is odd, so 65536 handles in a row get different identifiers within one
      // process; the process id sets processes apart.
      h->id = uint16_t(uint16_t(getpid()) ^ uint16_t(g_raw_id.fetch_add(1) * 0x9E37u));
      uint32_t only_replies = ~(1u << ICMP_ECHOREPLY);
      setsockopt(h->fd, SOL_RAW, kIcmpFilter, &only_replies, sizeof only_replies);
    }
  }
  if (h->fd < 0) {
    snprintf(t_failure, sizeof t_failure, "datagram ICMP socket: %s; raw ICMP socket: %s",
             strerror(dgram_error), strerror(errno));
    delete h;
    return INVALID_HANDLE_VALUE;
  }
  h->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (h->wake < 0) {
    snprintf(t_failure, sizeof t_failure, "no event: %s", strerror(errno));
    close(h->fd);
    delete h;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL IcmpCloseHandle(HANDLE icmp) {
  if (!icmp || icmp == INVALID_HANDLE_VALUE) return FALSE;
  auto* h = static_cast<Icmp*>(icmp);
  close(h->fd);
  close(h->wake);
  delete h;
  return TRUE;
}

// The event is never read back, so cancelling is final: a later IcmpSendEcho on this handle also
// gives up at its first poll.
void host_icmp_cancel(HANDLE icmp) {
  if (!icmp || icmp == INVALID_HANDLE_VALUE) return;
  uint64_t one = 1;
  ssize_t ignored = write(static_cast<Icmp*>(icmp)->wake, &one, sizeof one);
  (void)ignored;
}

const char* host_icmp_failure() { return t_failure; }

// Returns 1 for an answer and 0 for bad arguments, a timeout, a cancel or a socket error. The
// limit of 1472 is a 1500-byte packet less 20 bytes of IP header and 8 of ICMP header.
DWORD IcmpSendEcho(HANDLE icmp, IPAddr destination, const void* data, WORD size, void*,
                   void* reply_buffer, DWORD reply_size, DWORD timeout_ms) {
  if (!icmp || icmp == INVALID_HANDLE_VALUE || (size && !data) || !reply_buffer ||
      reply_size < sizeof(ICMP_ECHO_REPLY) || size > 1472)
    return 0;
  const Icmp& h = *static_cast<Icmp*>(icmp);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint8_t request[8 + 1472];
  const uint16_t sequence = g_sequence.fetch_add(1);
  request[0] = ICMP_ECHO;
  request[1] = 0;
  // The checksum field must be zero while the sum is taken over the message.
  request[2] = request[3] = 0;
  request[4] = uint8_t(h.id >> 8);
  request[5] = uint8_t(h.id);
  request[6] = uint8_t(sequence >> 8);
  request[7] = uint8_t(sequence);
  if (size) std::memcpy(request + 8, bytes, size);
  uint16_t sum = checksum(request, 8u + size);
  request[2] = uint8_t(sum >> 8);
  request[3] = uint8_t(sum);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  const auto start = std::chrono::steady_clock::now();
  if (sendto(h.fd, request, 8u + size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
             sizeof to) < 0)
    return 0;
  const auto end = start + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return 0;
    // Rounded up: with 0.4 ms left the count is 0, and poll would return at once and spin until
    // the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
    pollfd fds[2] = {{h.fd, POLLIN, 0}, {h.wake, POLLIN, 0}};
    int n = poll(fds, 2, int(left));
    if (n < 0 && errno != EINTR) return 0;
    if (fds[1].revents) return 0;  // cancelled
    if (n <= 0 || !(fds[0].revents & (POLLIN | POLLERR))) continue;
    uint8_t message[1600];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    ssize_t got = recvfrom(h.fd, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&from),
                           &from_size);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return 0;  // an error the system reported for the request (unreachable, ...)
    }
    // Strangers' packets are skipped without moving the deadline.
    if (from.sin_addr.s_addr != destination) continue;
    const uint8_t* echoed = echo_reply(h, message, got, sequence, bytes, size);
    if (!echoed) continue;
    auto* reply = static_cast<ICMP_ECHO_REPLY*>(reply_buffer);
    std::memset(reply, 0, sizeof *reply);
    reply->Address = from.sin_addr.s_addr;
    reply->RoundTripTime = DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
    // Echoed data that does not fit is cut, and the call still succeeds: 32 bytes with room for 10
    // give a DataSize of 10. Data points into the caller's own buffer.
    size_t room = reply_size - sizeof *reply;
    size_t kept = size < room ? size : room;
    reply->DataSize = WORD(kept);
    reply->Data = reinterpret_cast<uint8_t*>(reply + 1);
    if (kept) std::memcpy(reply + 1, echoed, kept);
    return 1;
  }
}
