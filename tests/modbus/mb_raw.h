// A request that libmodbus frames and sends but whose answer it cannot size (functions 8 and
// 43): the answer's bytes are read straight from the line.
#pragma once

#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "tests/support/wait_until.h"

// Sends the request PDU (unit id first) and reads `want` answer bytes, its framing included;
// fewer when they do not come within `timeout`.
inline std::vector<uint8_t> MbRawExact(
    modbus_t* ctx, const std::vector<uint8_t>& pdu, size_t want,
    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  if (modbus_send_raw_request(ctx, pdu.data(), int(pdu.size())) < 0) return {};
  int fd = modbus_get_socket(ctx);
  std::vector<uint8_t> got;
  testwait::until([&] {
    pollfd p{fd, POLLIN, 0};
    uint8_t buf[300];
    ssize_t n = ::poll(&p, 1, 10) > 0 ? ::read(fd, buf, sizeof buf) : 0;
    if (n > 0) got.insert(got.end(), buf, buf + n);
    return got.size() >= want;
  }, timeout);
  return got;
}
