// Frames of the runtime's workstation protocol, built byte by byte from their layout, and a
// loopback client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testwire {

using Bytes = std::vector<uint8_t>;

// Mark frame: 'Q' '7', big-endian length of kind and body, kind, body.
Bytes mark_frame(uint8_t kind, const Bytes& body);
// The 7-byte status answer: 'Q' '7', length 3, kind, big-endian status.
Bytes status_frame(uint8_t kind, uint16_t status);
// Download body (kinds 2-4): target, big-endian 32-bit count, name, NUL (unless `nul` is
// false), data.
Bytes download_body(uint8_t target, uint32_t count, const std::string& name, const Bytes& data,
                    bool nul = true);
// Control body (kinds 5-8): two option flags, name, NUL.
Bytes control_body(uint8_t flag1, uint8_t flag2, const std::string& name);

// A TCP connection to 127.0.0.1:port (blocking); -1 when it is refused.
int tcp_connect(uint16_t port);

}  // namespace testwire
