/*
 * Builds the byte records that the external-variable tests feed in, and runs both ends of a link.
 * Link and entry records go little-endian into an application image, which a consumer loads and
 * cycles in this process; event frames go big-endian over a loopback socket. A producer must
 * listen, then accept, before it sends or reads. Its sockets are non-blocking, so one thread can
 * poll them and cycle the consumer in turn.
 */
#include "shell/main/start_routes.h"
#include "tests/evs/ext_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_db_hooks.h"
#include "tests/asm/q7_asm.h"

namespace exttest {

namespace {

void le16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

}  // namespace

void LinkRecord(Bytes& out, uint16_t port, uint16_t flags, uint16_t first, uint16_t count,
                const std::string& address) {
  le16(out, uint16_t(10 + address.size() + 1));
  le16(out, port);
  le16(out, flags);
  le16(out, first);
  le16(out, count);
  out.insert(out.end(), address.begin(), address.end());
  out.push_back(0);
}

void VarEntry(Bytes& out, uint8_t type, uint8_t kind, uint16_t index, uint16_t address) {
  out.push_back(type);
  out.push_back(kind);
  le16(out, index);
  le16(out, address);
}

Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes EventRecord(uint8_t type, uint8_t sub, const Bytes& data, uint32_t date, uint32_t time) {
  Bytes e{type, sub, uint8_t(data.size()), 1};
  Bytes d = Be32(date), t = Be32(time);
  e.insert(e.end(), d.begin(), d.end());
  e.insert(e.end(), t.begin(), t.end());
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

Bytes EventFrame(const std::vector<Bytes>& events, int count) {
  // A negative count means the real number of events; any other goes in as given, so a test can
  // announce 5 events and send one.
  Bytes f{'Q', '7', 0, 0, 0x12, uint8_t(count >= 0 ? count : int(events.size()))};
  for (const Bytes& e : events) f.insert(f.end(), e.begin(), e.end());
  // Taken once the records are in, without the mark and the length field: one event with 9 data
  // bytes makes a 27-byte frame and length 23.
  uint16_t length = uint16_t(f.size() - 4);
  f[2] = uint8_t(length >> 8);
  f[3] = uint8_t(length);
  return f;
}

Bytes ValueData(uint16_t address, uint8_t type, const Bytes& value, uint16_t index) {
  Bytes d{uint8_t(address >> 8), uint8_t(address), type, uint8_t(index >> 8), uint8_t(index)};
  d.insert(d.end(), value.begin(), value.end());
  return d;
}

// ---- consumer ------------------------------------------------------------------------------

Consumer::Consumer(Q7ImageBuilder b) {
  shell_install_route("database services");
  b.var_dint("ONE__", 1);
  Q7Asm a(b.names());
  a.code("RET");
  b.program("MAIN", a.finish());
  app_ = std::make_unique<BuiltApp>(b.build());
  rc_ = app_->rc();
  // After a failed build db_ stays null, so check rc() before cycling or reading variables.
  if (rc_ == 0) db_ = app_->db();
}

Consumer::~Consumer() {
  // Runs before the members are destroyed, while app_ still holds the image.
  if (db_) Q7VM_Stop(db_, nullptr, app_->image());
}

// Time is simulated: the tick moves first, so Cycle(5001) passes a 5 s wait at once.
void Consumer::Cycle(uint32_t advance_ms) { Q7VM_Cycle(db_, tick_ += advance_ms, nullptr); }

int32_t Consumer::Dint(uint16_t index) {
  int32_t v = 0;
  std::memcpy(&v, Q7DB_GetVarPtrAndLock(db_, Q7T_DINT, index, nullptr, nullptr), 4);
  return v;
}

float Consumer::Real(uint16_t index) {
  float v = 0;
  std::memcpy(&v, Q7DB_GetVarPtrAndLock(db_, Q7T_REAL, index, nullptr, nullptr), 4);
  return v;
}

uint8_t Consumer::Byte(uint16_t index) {
  return *static_cast<uint8_t*>(Q7DB_GetVarPtrAndLock(db_, Q7T_BOOL, index, nullptr, nullptr));
}

Q7ExtLink* Consumer::Link(uint32_t i) {
  return reinterpret_cast<Q7ExtLink*>(Q7DB_GetElement(db_, Q7TB_EXTLINKS, i));
}

// ---- producer ------------------------------------------------------------------------------

RawProducer::RawProducer(bool listen) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    // port_ stays 0 here, which tells a test that there is no producer.
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
  if (listen) Listen();
}

bool RawProducer::Listen() {
  if (!listening_ && listener_ >= 0) listening_ = ::listen(listener_, 4) == 0;
  return listening_;
}

RawProducer::~RawProducer() {
  CloseClient();
  if (listener_ >= 0) ::close(listener_);
}

bool RawProducer::Accept() {
  if (client_ >= 0) return true;
  if (!listening_) return false;
  client_ = ::accept(listener_, nullptr, nullptr);
  if (client_ < 0) return false;
  ::fcntl(client_, F_SETFL, ::fcntl(client_, F_GETFL) | O_NONBLOCK);
  // Received() counts from the start of this connection.
  received_.clear();
  return true;
}

bool RawProducer::Send(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE.
    ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // A full socket buffer is retried without cycling the consumer, so frames must be small enough
    // to fit.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

Bytes RawProducer::Received() {
  uint8_t buffer[1024];
  for (;;) {
    ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
    // No data yet, a closed peer and an error all end the loop; the bytes gathered so far are
    // kept.
    if (n <= 0) break;
    received_.insert(received_.end(), buffer, buffer + n);
  }
  return received_;
}

void RawProducer::CloseClient() {
  if (client_ >= 0) ::close(client_);
  // Lets the next Accept() take a new connection.
  client_ = -1;
}

}  // namespace exttest
