// A loopback port for a server under test, taken from the system and held, so that no other
// test, and no outgoing connection (which takes its local port from the same range), gets it
// between the moment the test picks it and the moment its server binds it.
#pragma once

#include <cstdint>

namespace testwire {

enum class PortKind { kTcp, kUdp };

// Binds port 0 on every address (the driver's servers bind every address, so the port must be
// free on all of them) and keeps the socket bound, never listening, until it is handed over or
// released:
//  - a server of the test takes the bound socket itself (take) and listens or reads on it;
//  - a TCP listener that sets SO_REUSEADDR (every listener of the driver, and the tests' own
//    listeners on a given number) binds the port while it is held: a socket that only is bound
//    shares its port with such a listener and takes none of its connections. The port then
//    stays held as long as the object lives, across a restart of that listener too;
//  - a UDP socket cannot share its port (the driver's set no SO_REUSEADDR): release() just
//    before it binds.
class HeldPort {
 public:
  explicit HeldPort(PortKind kind = PortKind::kTcp);
  ~HeldPort();
  HeldPort(HeldPort&& other) noexcept;
  HeldPort& operator=(HeldPort&& other) noexcept;
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // 0 when no port could be bound (the reason is on standard error).
  uint16_t port() const { return port_; }
  // The bound socket (close-on-exec), the caller's from now on; -1 once taken or released.
  // The port number stays readable.
  int take();
  // Closes the socket: from now on the port is anyone's.
  void release();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The local port a socket is bound to; 0 when it is not bound (or is no socket).
uint16_t port_of(int fd);

}  // namespace testwire
