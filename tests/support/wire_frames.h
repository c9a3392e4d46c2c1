// Frames of the runtime's workstation protocol, built byte by byte from their layout, and a
// free loopback port for a server under test.
#pragma once

#include <cstdint>
#include <vector>

namespace testwire {

using Bytes = std::vector<uint8_t>;

// Mark frame: 'Q' '7', big-endian length of kind and body, kind, body.
Bytes mark_frame(uint8_t kind, const Bytes& body);
// The 7-byte status answer: 'Q' '7', length 3, kind, big-endian status.
Bytes status_frame(uint8_t kind, uint16_t status);

// A TCP (or UDP) port on loopback that was free a moment ago (bound and released).
uint16_t free_port(bool udp = false);

}  // namespace testwire
