/*
 * Speaks the client end of a binary protocol over one TCP socket, which Connect must have opened.
 * Each exchange starts in Request, which reads a 4-byte challenge and answers with six bytes: a
 * value and a proof bound to challenge and key. The value selects the exchange: a file size
 * uploads, 0 downloads, -1 reads the clock, -2 sets it. Send and the waiting loops call pump_, so
 * a service stepped on the same thread can make progress instead of deadlocking.
 */
#include "tests/sched/sched_tool.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/e2e/ws_client.h"
#include "tests/support/wire_frames.h"

namespace schedtest {

namespace {

void PutLE16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

void PutLE32(Bytes& b, uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(v >> s));
}

uint32_t GetLE32(const uint8_t* p) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more never reaches the sign
  // bit of an int.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

Tool::Tool(uint16_t port, int32_t key, std::function<void()> pump)
    : port_(port), key_(key), pump_(std::move(pump)) {}

Tool::~Tool() { Close(); }

bool Tool::Connect() {
  Close();
  fd_ = testwire::tcp_connect(port_);
  return fd_ >= 0;
}

void Tool::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as gone, so a repeated Close or the destructor cannot close a descriptor
  // number reused elsewhere.
  fd_ = -1;
}

bool Tool::Send(const Bytes& data) {
  size_t done = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (done < data.size()) {
    // MSG_DONTWAIT returns at once on a full socket, which leaves room for the pump; MSG_NOSIGNAL
    // turns a broken connection into an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (std::chrono::steady_clock::now() > end) return false;
    if (pump_) pump_();
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 1);
  }
  return true;
}

bool Tool::Receive(size_t n, Bytes* out, std::chrono::milliseconds timeout) {
  out->assign(n, 0);
  size_t done = 0;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (done < n) {
    if (pump_) pump_();
    pollfd p{fd_, POLLIN, 0};
    // With a pump the wait is only 1 ms, because the bytes awaited may depend on the next pump
    // call.
    if (::poll(&p, 1, pump_ ? 1 : 10) > 0) {
      ssize_t got = ::recv(fd_, out->data() + done, n - done, 0);
      if (got <= 0) return false;
      done += size_t(got);
      continue;
    }
    if (std::chrono::steady_clock::now() > end) return false;
  }
  return true;
}

bool Tool::WaitClosed(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pump_) pump_();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, pump_ ? 1 : 10) > 0) {
      uint8_t byte;
      ssize_t got = ::recv(fd_, &byte, 1, 0);
      // An orderly close reads as 0 and a reset as -1; a byte that arrives instead is consumed and
      // gives false.
      return got <= 0;
    }
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

bool Tool::StaysQuiet(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (pump_) pump_();
    pollfd p{fd_, POLLIN, 0};
    // A close also makes the socket readable, so it ends the quiet span just as data does.
    if (::poll(&p, 1, 1) > 0) return false;
  }
  return true;
}

bool Tool::Request(int32_t value, bool good) {
  Bytes c;
  if (!Receive(4, &c)) return false;
  for (int i = 0; i < 4; ++i) challenge_[i] = c[size_t(i)];
  uint16_t proof = Proof(challenge_, key_, value);
  Bytes m;
  PutLE32(m, uint32_t(value));
  // The XOR flips one bit in each proof byte, so the bad proof differs from the right one whatever
  // its value.
  PutLE16(m, good ? proof : uint16_t(proof ^ 0x0101));
  return Send(m);
}

bool Tool::Upload(const Bytes& file, Bytes* reply, const Bytes* list) {
  // The size doubles as the request value, so an empty file would send 0, which is Download's
  // request.
  if (!Request(int32_t(file.size()))) return false;
  // Block by block, as a tool that waits for nothing in between.
  if (!Send(file)) return false;
  if (!Send(list ? *list : CrcList(file))) return false;
  return Receive(6, reply);
}

bool Tool::Download(int32_t* size, Bytes* file) {
  file->clear();
  Bytes s;
  if (!Request(0) || !Receive(4, &s)) return false;
  *size = int32_t(GetLE32(s.data()));
  if (*size <= 0) return true;
  if (!Receive(size_t(*size), file)) return false;
  // Rounds up, so 4000 bytes give 2 entries here, while CrcList gives 3 for the same size in an
  // upload.
  size_t blocks = (size_t(*size) + 1999) / 2000;
  Bytes crc;
  if (!Receive(2 * blocks, &crc)) return false;
  for (size_t b = 0; b < blocks; ++b) {
    size_t from = 2000 * b, n = std::min<size_t>(2000, file->size() - from);
    if (GetLE16(crc.data() + 2 * b) != ws::Crc16(file->data() + from, n)) return false;
  }
  return true;
}

bool Tool::ReadClock(uint32_t* date, uint32_t* time, bool good) {
  Bytes r;
  if (!Request(-1, good) || !Receive(10, &r)) return false;
  *date = GetLE32(r.data());
  *time = GetLE32(r.data() + 4);
  if (GetLE16(r.data() + 8) != ws::Crc16(r.data(), 8)) return false;
  // An all-zero reply with a matching CRC counts as success but gets no acknowledgement.
  if (*date == 0 && *time == 0) return true;
  Bytes ack;
  PutLE16(ack, 0x1234);  // any value: the service does not act on it
  return Send(ack);
}

bool Tool::SetClock(uint32_t date, uint32_t time, uint16_t* answer) {
  if (!Request(-2)) return false;
  Bytes m;
  PutLE32(m, date);
  PutLE32(m, time);
  PutLE16(m, ws::Crc16(m.data(), 8));
  Bytes a;
  if (!Send(m) || !Receive(2, &a)) return false;
  *answer = GetLE16(a.data());
  return true;
}

uint16_t Tool::Proof(const uint8_t challenge[4], int32_t key, int32_t value) {
  Bytes k, v, bytes;
  PutLE32(k, uint32_t(key));
  PutLE32(v, uint32_t(value));
  for (size_t i = 0; i < 4; ++i) {
    bytes.push_back(challenge[i]);
    bytes.push_back(k[i]);
    bytes.push_back(v[i]);
  }
  return ws::Crc16(bytes.data(), bytes.size());
}

Bytes Tool::CrcList(const Bytes& file) {
  Bytes list;
  for (size_t from = 0; list.size() < 2 * (file.size() / 2000 + 1); from += 2000) {
    // For 4000 bytes the third pass has from equal to the size, so n is 0; for 4500 bytes it
    // covers the last 500.
    size_t n = from < file.size() ? std::min<size_t>(2000, file.size() - from) : 0;
    PutLE16(list, ws::Crc16(file.data() + from, n));
  }
  return list;
}

uint16_t Tool::ClockSetAnswer(uint32_t date, uint32_t time) {
  // Only the low 16 bits of each value count: date 0x0203 and time 0x0405 give the bytes 03 05 02
  // 04.
  const uint8_t picked[4] = {uint8_t(date), uint8_t(time), uint8_t(date >> 8), uint8_t(time >> 8)};
  return ws::Crc16(picked, 4);
}

}  // namespace schedtest
