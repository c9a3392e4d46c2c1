/*
 * Builds request frames, sends them over a TCP or serial link, and checks each answer's layout
 * before handing values back. The typed reads go through Read and Request, which share Exchange
 * with the Status path that Download uses: one frame out, then one frame in. ReceiveFrame checks
 * the mark, the length and, on links that carry one, the CRC. Sync and Request draw tags from the
 * same counter, so a late answer to an earlier request can be told apart. Discover stands alone
 * and uses its own UDP socket.
 */
#include "tests/e2e/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/wire_frames.h"

namespace ws {

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The high half is widened to 32 bits before the shift; as a promoted int it could be shifted into
// the sign bit.
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

Bytes Frame(uint8_t kind, const Bytes& body) { return testwire::mark_frame(kind, body); }

Bytes DownloadBody(uint8_t target, uint32_t count, const std::string& name, const Bytes& data) {
  return testwire::download_body(target, count, name, data);
}

Bytes ControlBody(uint8_t flag1, uint8_t flag2, const std::string& name) {
  return testwire::control_body(flag1, flag2, name);
}

// A ping with tag 5 and no data becomes 05 01 00 00.
Bytes RequestBody(uint8_t tag, uint8_t type, const Bytes& data) {
  Bytes b = {tag, type};
  put16(b, uint16_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes ReadItemsData(const std::vector<Item>& items) {
  // The count is a single byte, so one request can describe at most 255 items. One item of kind 11
  // with index 258 gives 01 0B 01 02.
  Bytes b = {uint8_t(items.size())};
  for (const Item& i : items) {
    b.push_back(i.kind);
    put16(b, i.index);
  }
  return b;
}

uint64_t Value::number() const {
  uint64_t v = 0;
  // Starts at 1 to skip the lock flag: 00 00 00 01 2C yields 300. With no bytes after the flag the
  // result is 0.
  for (size_t i = 1; i < bytes.size(); ++i) v = v << 8 | bytes[i];
  return v;
}

std::string Value::text() const {
  // The layout is lock flag, length, characters, NUL, so two bytes are dropped in front and one
  // behind: 00 02 'O' 'K' 00 gives "OK".
  if (kind == kItemString && bytes.size() >= 3) return std::string(bytes.begin() + 2, bytes.end() - 1);
  if ((kind == kItemIdent || kind == kItemName) && !bytes.empty()) {
    std::string s(bytes.begin() + 1, bytes.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  return {};
}

namespace {

// Size of an item's value starting at p (n bytes left), or 0 when it cannot be told.
size_t ValueSize(uint8_t kind, const uint8_t* p, size_t n) {
  // Yields k only if that many bytes are left, so a value cut short ends up as the same 0 as an
  // unknown kind.
  auto need = [&](size_t k) { return k <= n ? k : 0; };
  switch (kind) {
    case kItemIdent:
      return n >= 1 ? need(1 + size_t(p[0])) : 0;
    case kItemName:
    case 17:
      return n >= 1 ? need(1 + size_t(p[0]) + 1) : 0;
    case kItemStatus:
      // Bit 3 of the leading word decides whether four more bytes follow it.
      return n >= 2 ? need((get16(p) & 0x0008) ? 6 : 2) : 0;
    case kItemMark:
    case kItemVersion:
    case kItemStamp:
    case kItemCode:
    case kItemPeriod:
    case 29:
      return need(4);
    case kItemVar8:
    case kItemProgram:
    case 18:
    case 19:
    case 28:
      return need(2);
    case kItemVar16:
      return need(3);
    case kItemVar32:
    case kItemTime:
      return need(5);
    case kItemVar64:
      return need(9);
    case kItemString:
      // Flag byte, length byte, text and NUL: a length of 2 makes 5 bytes.
      return n >= 2 ? need(2 + size_t(p[1]) + 1) : 0;
    case kItemError:
      return need(8);
    case 30:
      return need(256);
    case 32:
      // The 16-bit length at offset 4 counts what follows the 8-byte head, so 16 there means 24
      // bytes in all.
      return n >= 8 ? need(8 + size_t(get16(p + 4))) : 0;
    case 33:
      return need(6);
    default:
      return 0;  // recorder answers and unknown kinds are not read by this client
  }
}

}  // namespace

// On success out holds one value per asked item in the asked order, which is why the
// single-variable reads can use v[0]. A failure part-way leaves the values parsed so far, so out
// counts only when the result is true.
bool ParseItems(const std::vector<Item>& asked, const Bytes& data, std::vector<Value>* out) {
  out->clear();
  if (data.empty() || data[0] != asked.size()) return false;
  size_t at = 1;
  for (const Item& item : asked) {
    // ValueSize never reports more than what is left, so at stays within data and this subtraction
    // cannot wrap.
    if (data.size() - at < 3) return false;
    if (data[at] != item.kind || get16(&data[at + 1]) != item.index) return false;
    at += 3;
    size_t size = ValueSize(item.kind, data.data() + at, data.size() - at);
    if (size == 0) return false;
    Value v;
    v.kind = item.kind;
    v.index = item.index;
    v.bytes.assign(data.begin() + long(at), data.begin() + long(at + size));
    out->push_back(std::move(v));
    at += size;
  }
  // Leftover bytes mean the sizes were misjudged somewhere, so they fail the whole answer.
  return at == data.size();
}

// The high word goes first: -2 is sent as FFFF FFFE after the instruction and the index.
std::vector<uint16_t> WriteDint(uint16_t index, int32_t value) {
  uint32_t u = uint32_t(value);
  return {kOpConst32, index, uint16_t(u >> 16), uint16_t(u)};
}

std::vector<uint16_t> WriteString(uint16_t index, const std::string& text) {
  std::vector<uint16_t> w = {kOpConstString, index, uint16_t(text.size())};
  // Each character takes a whole word. Going through unsigned char keeps bytes above 0x7F from
  // being sign-extended into the upper half.
  for (unsigned char c : text) w.push_back(c);
  return w;
}

Bytes WordsBigEndian(const std::vector<uint16_t>& words) {
  Bytes b;
  for (uint16_t w : words) put16(b, w);
  return b;
}

uint16_t Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // Works from the low bit up, hence the right shift and the reflected polynomial 0xA001. Empty
    // input returns the start value 0xFFFF.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

// ---- transports ----------------------------------------------------------------------
namespace {

bool SendFd(int fd, const Bytes& data, bool socket) {
  size_t at = 0;
  while (at < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process. The flag exists only for sockets, so other descriptors go through write.
    ssize_t n = socket ? ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL)
                       : ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

bool ReceiveFd(int fd, uint8_t* p, size_t n, int timeout_ms) {
  // One deadline covers all n bytes, so a peer that trickles data cannot stretch the wait. After a
  // failure, bytes already read are gone from the stream.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t at = 0;
  while (at < n) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       until - std::chrono::steady_clock::now())
                       .count());
    // Zero is let through, so data already waiting is still picked up with a time-out of 0.
    if (left < 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::read(fd, p + at, n - at);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    at += size_t(got);
  }
  return true;
}

}  // namespace

TcpLink::~TcpLink() { Close(); }

bool TcpLink::Connect(uint16_t port, int timeout_ms) {
  Close();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return true;
    }
    // Every attempt gets a fresh socket, because a socket's state after a failed connect is not
    // portable. The deadline is checked after the attempt, so at least one is made.
    Close();
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool TcpLink::Send(const Bytes& data) { return fd_ >= 0 && SendFd(fd_, data, true); }
bool TcpLink::Receive(uint8_t* p, size_t n, int timeout_ms) {
  return fd_ >= 0 && ReceiveFd(fd_, p, n, timeout_ms);
}
void TcpLink::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second Close harmless, such as the destructor's after an explicit one.
  fd_ = -1;
}

bool SerialLink::Send(const Bytes& data) { return SendFd(fd_, data, false); }
bool SerialLink::Receive(uint8_t* p, size_t n, int timeout_ms) {
  return ReceiveFd(fd_, p, n, timeout_ms);
}

// ---- the client ----------------------------------------------------------------------
bool Client::SendFrame(uint8_t kind, const Bytes& body) {
  Bytes frame = Frame(kind, body);
  if (link_->WithCrc()) {
    // The CRC covers the complete frame, mark and length included; ReceiveFrame rebuilds the same
    // span to compare.
    uint16_t crc = Crc16(frame.data(), frame.size());
    put16(frame, crc);  // high byte first on mark frames
  }
  return link_->Send(frame);
}

bool Client::Exchange(uint8_t kind, const Bytes& body, uint8_t* answer_kind, Bytes* answer_body) {
  return SendFrame(kind, body) && ReceiveFrame(answer_kind, answer_body);
}

bool Client::Sync() {
  uint8_t tag = ++tag_;
  if (!SendFrame(kWorkstation, RequestBody(tag, kTypePing, {}))) return false;
  uint8_t kind = 0;
  Bytes body;
  // Each pass has the full time-out, and the first failed receive ends the search.
  while (ReceiveFrame(&kind, &body))
    if (kind == kWorkstation && !body.empty() && body[0] == tag) return true;
  return false;
}

bool Client::ReceiveFrame(uint8_t* answer_kind, Bytes* answer_body) {
  uint8_t head[5];
  if (!link_->Receive(head, 4, timeout_ms_)) return false;
  if (head[0] != 'Q' || head[1] != '7') return false;
  uint16_t length = get16(head + 2);
  // The length includes the kind byte, so at least 1 is needed for rest[0] to exist. With a CRC
  // two more bytes are read: length 5 takes 7.
  if (length < 1 || length > 1030) return false;
  Bytes rest(length + (link_->WithCrc() ? 2 : 0));
  if (!link_->Receive(rest.data(), rest.size(), timeout_ms_)) return false;
  if (link_->WithCrc()) {
    Bytes whole(head, head + 4);
    whole.insert(whole.end(), rest.begin(), rest.end() - 2);
    uint16_t crc = Crc16(whole.data(), whole.size());
    if (get16(&rest[rest.size() - 2]) != crc) return false;
    rest.resize(rest.size() - 2);
  }
  *answer_kind = rest[0];
  answer_body->assign(rest.begin() + 1, rest.end());
  return true;
}

// A valid status lies in 0 to 65535, so -1 cannot be mistaken for one.
int Client::Status(uint8_t kind, const Bytes& body) {
  uint8_t answer_kind = 0;
  Bytes answer;
  if (!Exchange(kind, body, &answer_kind, &answer)) return -1;
  if (answer_kind != kind || answer.size() != 2) return -1;
  return get16(answer.data());
}

bool Client::Request(uint8_t type, const Bytes& data, Answer* out) {
  uint8_t tag = ++tag_;
  uint8_t answer_kind = 0;
  Bytes body;
  if (!Exchange(kWorkstation, RequestBody(tag, type, data), &answer_kind, &body)) return false;
  // The size test comes before the header bytes are read. A non-zero status still returns true
  // here; Read and Immediate judge it themselves.
  if (answer_kind != kWorkstation || body.size() < 4 || body[0] != tag) return false;
  if (get16(&body[2]) != body.size() - 4) return false;
  out->tag = body[0];
  out->status = body[1];
  out->data.assign(body.begin() + 4, body.end());
  return true;
}

bool Client::Read(const std::vector<Item>& items, std::vector<Value>* out) {
  Answer a;
  if (!Request(kTypeRead, ReadItemsData(items), &a) || a.status != 0) return false;
  return ParseItems(items, a.data, out);
}

// The raw bits are reinterpreted as signed, so FFFFFFFE reads as -2. On failure neither value nor
// locked is written.
bool Client::ReadDint(uint16_t index, int32_t* value, bool* locked) {
  std::vector<Value> v;
  if (!Read({{kItemVar32, index}}, &v)) return false;
  *value = int32_t(uint32_t(v[0].number()));
  if (locked) *locked = v[0].locked();
  return true;
}

bool Client::ReadBool(uint16_t index, int* value, bool* locked) {
  std::vector<Value> v;
  if (!Read({{kItemVar8, index}}, &v) || v.size() != 1) return false;
  *value = int(v[0].number());
  if (locked) *locked = v[0].locked();
  return true;
}

bool Client::ReadString(uint16_t index, std::string* value, bool* locked) {
  std::vector<Value> v;
  if (!Read({{kItemString, index}}, &v)) return false;
  *value = v[0].text();
  if (locked) *locked = v[0].locked();
  return true;
}

int Client::Immediate(const std::vector<uint16_t>& words) {
  Answer a;
  if (!Request(kTypeImmediate, WordsBigEndian(words), &a)) return -1;
  return a.status;
}

// The count field changes meaning by step: whole image size on open, piece size on each write, 0
// on close. An image of 2500 bytes goes out as 1000, 1000 and 500; an empty one is just open and
// close. A failed step returns at once, without sending the close.
int Client::Download(uint8_t target, const Bytes& image, const std::string& name, size_t piece) {
  int s = Status(kDownloadOpen, DownloadBody(target, uint32_t(image.size()), name, {}));
  if (s != 0) return s;
  for (size_t at = 0; at < image.size(); at += piece) {
    size_t n = std::min(piece, image.size() - at);
    Bytes data(image.begin() + long(at), image.begin() + long(at + n));
    s = Status(kDownloadWrite, DownloadBody(target, uint32_t(n), name, data));
    if (s != 0) return s;
  }
  return Status(kDownloadClose, DownloadBody(target, 0, name, {}));
}

std::string Discover(uint16_t udp_port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(udp_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The datagram may arrive before the driver polls its socket; ask again until answered.
  while (answer.empty() && std::chrono::steady_clock::now() < until) {
    ::sendto(fd, "disc", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd pfd{fd, POLLIN, 0};
    // Waits at most 200 ms per question, so the total can run past the time-out by about that
    // much.
    if (::poll(&pfd, 1, 200) > 0) {
      char buf[300];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.assign(buf, size_t(n));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace ws
