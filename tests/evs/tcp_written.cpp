// How far the owner of a TCP socket has written into it, from the kernel's own counts: the
// system's TCP header gives the acknowledged count, which the C library's copy of tcp_info
// lacks, so this file includes no other socket header.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace evstest {

int64_t BytesWritten(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  int unacknowledged = 0;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked ||
      ::ioctl(fd, TIOCOUTQ, &unacknowledged) != 0)
    return -1;
  return int64_t(info.tcpi_bytes_acked) + unacknowledged;
}

}  // namespace evstest
