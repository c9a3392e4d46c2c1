/*
 * Accepts loopback connections on a thread of its own and takes each through the whole exchange in
 * serve, leaving the normal course where mode_ says so. The session is built in a local record
 * that only this thread touches; update copies it into sessions_ under lock_, and the test's
 * thread reads copies from there. Waits for input are cut into 20 ms polls that check stop_, so
 * the destructor can join soon. Each proof received must match before the next step is taken.
 */
#include "tests/sendfile/file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

uint16_t TestCrc16(const std::vector<uint8_t>& bytes) {
  // The register starts at 0xFFFF, which is also the result for no bytes; a single zero byte gives
  // 0x40BF.
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

namespace {

// Lengths, ids and proofs travel high byte first; the file size in the header is the exception.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void append(std::vector<uint8_t>* v, const std::string& s) { v->insert(v->end(), s.begin(), s.end()); }
void append(std::vector<uint8_t>* v, const uint8_t* p, size_t n) { v->insert(v->end(), p, p + n); }

}  // namespace

FileServer::FileServer(ServerMode mode, std::string password, ServerProof proof, int drop_after)
    : mode_(mode), password_(std::move(password)), proof_(proof), drop_after_(drop_after) {
  std::mt19937 random(std::random_device{}());
  // A candidate lies in 2000..9999. One already in use fails to bind or listen and another is
  // drawn, up to 200 times; after that port_ stays 0 and no thread starts.
  for (int tries = 0; tries < 200 && port_ == 0; ++tries) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    if (mode_ == ServerMode::kSlowReader) {
      int small = 1024;  // taken over by the accepted connection
      // Set before listen, since an accepted socket inherits the buffer size and the window is
      // negotiated during the handshake.
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint16_t candidate = uint16_t(2000 + random() % 8000);
    a.sin_port = htons(candidate);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0) {
      listener_ = fd;
      port_ = candidate;
    } else {
      close(fd);
    }
  }
  if (listener_ >= 0) thread_ = std::thread([this] { run(); });
}

FileServer::~FileServer() {
  // The order matters: the thread polls listener_ until it sees stop_, so the descriptor is closed
  // only after the join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

std::vector<ServerSession> FileServer::sessions() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_;
}

ServerSession FileServer::last() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_.empty() ? ServerSession{} : sessions_.back();
}

size_t FileServer::connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_.size();
}

void FileServer::answer_login_with(const std::string& two) {
  std::lock_guard<std::mutex> guard(lock_);
  login_answer_ = two;
}

void FileServer::update(const ServerSession& s) {
  std::lock_guard<std::mutex> guard(lock_);
  // The last entry is the current connection's, because run adds it before serve and serves one
  // connection at a time.
  sessions_.back() = s;
}

void FileServer::run() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> guard(lock_);
      sessions_.emplace_back();
    }
    serve(fd);
    close(fd);
  }
}

// Waits in slices so that the server's end is never held up; false at the client's close.
bool FileServer::read_exact(int fd, uint8_t* buffer, size_t n, ServerSession* s) {
  size_t got = 0;
  while (got < n) {
    if (stop_) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    size_t want = n - got;
    // Reads of 64 bytes with a 1 ms pause keep the small buffer full: a 502-byte block takes at
    // least 8 reads.
    if (mode_ == ServerMode::kSlowReader && want > 64) want = 64;
    ssize_t r = recv(fd, buffer + got, want, 0);
    // Quick acknowledgements off again after every read: the receiver stays in the mode in
    // which it acknowledges only with its next answer, a second full segment or its delayed-ACK
    // timer, as a server on another system does.
    if (mode_ == ServerMode::kHeldAcks) {
      int off = 0;
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
    }
    if (r <= 0) {
      s->client_closed = true;
      update(*s);
      return false;
    }
    got += size_t(r);
    if (mode_ == ServerMode::kSlowReader) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool FileServer::send_all(int fd, const void* data, size_t n) {
  // The messages are at most 8 bytes, so one call is enough and a partial send counts as a
  // failure.
  return send(fd, data, n, MSG_NOSIGNAL) == ssize_t(n);
}

// The session is over on this side: waits until the client goes (or the server ends).
void FileServer::wait_for_close(int fd, ServerSession* s) {
  const bool stalled = mode_ == ServerMode::kStall;
  while (!stop_) {
    // A stalled server leaves data unread, so POLLIN would stay ready and reading would end the
    // stall; POLLRDHUP reports the client's close without taking any data.
    pollfd p{fd, short(stalled ? POLLRDHUP : POLLIN), 0};
    if (poll(&p, 1, 20) <= 0) continue;
    if (stalled) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) break;
      continue;
    }
    uint8_t sink[4096];
    if (recv(fd, sink, sizeof sink, 0) <= 0) break;
  }
  // An end forced by stop_ says nothing about the client, so the flag is left as it was.
  if (!stop_) s->client_closed = true;
  update(*s);
}

void FileServer::serve(int fd) {
  ServerSession s;
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0)
    s.peer_port = ntohs(peer.sin_port);
  update(s);
  if (mode_ == ServerMode::kHeldAcks) {
    int off = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
  }
  if (mode_ == ServerMode::kSilent) return wait_for_close(fd, &s);

  uint8_t challenge[8];
  std::mt19937 random(std::random_device{}());
  for (uint8_t& b : challenge) b = uint8_t(random());
  // Each check byte is a sum modulo 256 of four challenge bytes: 200 + 100 + 0 + 0 is 300 and
  // gives 44.
  const uint8_t check[2] = {uint8_t(challenge[0] + challenge[1] + challenge[2] + challenge[3]),
                            uint8_t(challenge[4] + challenge[5] + challenge[6] + challenge[7])};
  if (!send_all(fd, challenge, 8)) return;

  // Login: length, user name, four proofs over the password, a fixed byte and two challenge
  // bytes each.
  uint8_t head[2];
  if (!read_exact(fd, head, 2, &s)) return;
  const uint16_t length = be16(head);
  std::vector<uint8_t> login(length);
  // The length is tested first, since the last 8 bytes are the proofs and the iterators below rely
  // on them. For the user "plant" the length is 13 and the proofs start at offsets 5, 7, 9 and 11.
  if (length < 8 || !read_exact(fd, login.data(), length, &s)) {
    s.fault = "login frame";
    return wait_for_close(fd, &s);
  }
  s.user.assign(login.begin(), login.end() - 8);
  bool proofs = true;
  for (int k = 0; k < 4; ++k) {
    std::vector<uint8_t> b;
    append(&b, password_);
    b.push_back(proof_.login[k]);
    b.push_back(challenge[2 * k]);
    b.push_back(challenge[2 * k + 1]);
    proofs = proofs && be16(&login[length - 8 + 2 * k]) == TestCrc16(b);
  }
  if (!proofs) s.fault = "login proofs";
  if (!proofs || mode_ == ServerMode::kRefuse) {
    send_all(fd, "NO", 2);
    return wait_for_close(fd, &s);
  }
  update(s);
  if (mode_ == ServerMode::kSilentAtLogin) return wait_for_close(fd, &s);
  // Copied under the lock because a test may change the answer from its own thread; the send then
  // runs without holding it.
  std::string accept;
  {
    std::lock_guard<std::mutex> guard(lock_);
    accept = login_answer_;
  }
  s.logged_in = accept == "OK";
  update(s);
  send_all(fd, accept.data(), 2);

  // Header: transfer id, file number, reserved word, size (little-endian), destination, proof.
  if (!read_exact(fd, head, 2, &s)) return;
  const uint16_t header_length = be16(head);
  std::vector<uint8_t> h(header_length);
  // Ten fixed bytes and a 2-byte proof make the minimum of 12, which leaves the destination empty;
  // one of 13 characters gives 25.
  if (header_length < 12 || !read_exact(fd, h.data(), header_length, &s)) {
    s.fault = "header frame";
    return wait_for_close(fd, &s);
  }
  std::vector<uint8_t> b(h.begin(), h.end() - 2);
  append(&b, proof_.header, 2);
  append(&b, check, 2);
  append(&b, password_);
  // This value lives on past the header: it is the previous proof for the first block, and each
  // block's proof then replaces it, so a lost or reordered block breaks the chain.
  uint16_t chain = be16(&h[header_length - 2]);
  if (chain != TestCrc16(b)) {
    s.fault = "header proof";
    return wait_for_close(fd, &s);
  }
  s.header = true;
  s.transfer_id = be16(&h[0]);
  s.file_number = be16(&h[2]);
  s.reserved = be16(&h[4]);
  s.size = uint32_t(h[6]) | uint32_t(h[7]) << 8 | uint32_t(h[8]) << 16 | uint32_t(h[9]) << 24;
  s.destination.assign(h.begin() + 10, h.end() - 2);
  update(s);
  std::vector<uint8_t> a{proof_.answer, h[0], h[1]};
  append(&a, password_);
  uint16_t answer = TestCrc16(a);
  if (mode_ == ServerMode::kWrongAnswer) answer ^= 1;
  const uint8_t answer_bytes[2] = {uint8_t(answer >> 8), uint8_t(answer)};
  send_all(fd, answer_bytes, 2);
  if (mode_ == ServerMode::kWrongAnswer) return wait_for_close(fd, &s);

  // Data blocks, each proof over the reserved word, the data, the previous proof, the check
  // bytes and the password.
  // A slow reader lets the blocks pile up first, so that the client's sends stop taking them.
  if (mode_ == ServerMode::kSlowReader) std::this_thread::sleep_for(std::chrono::seconds(1));
  while (s.data.size() < s.size) {
    // Checked before the read: with drop_after_ at 2, the third block is never taken from the
    // socket.
    if ((mode_ == ServerMode::kDrop || mode_ == ServerMode::kStall) &&
        int(s.blocks.size()) >= drop_after_) {
      if (mode_ == ServerMode::kStall) return wait_for_close(fd, &s);
      // Lingering for zero seconds makes the close in run send a reset instead of an orderly end.
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
    if (!read_exact(fd, head, 2, &s)) return;
    const uint16_t n = be16(head);
    std::vector<uint8_t> block(n);
    // The reserved word and the proof take 4 bytes, so a frame holds 1 to 498 data bytes. A
    // 499-byte file comes as frames of 502 and 5.
    if (n < 5 || n > 4 + 498 || !read_exact(fd, block.data(), n, &s)) {
      s.fault = "block frame";
      return wait_for_close(fd, &s);
    }
    std::vector<uint8_t> p(block.begin(), block.end() - 2);
    // The previous proof must go in here, before chain takes the received one below.
    p.push_back(uint8_t(chain >> 8));
    p.push_back(uint8_t(chain));
    append(&p, check, 2);
    append(&p, password_);
    chain = be16(&block[n - 2]);
    if (be16(&block[0]) != 0 || chain != TestCrc16(p)) {
      s.fault = "block proof";
      return wait_for_close(fd, &s);
    }
    append(&s.data, block.data() + 2, n - 4);
    s.blocks.push_back(n - 4u);
    s.arrivals.push_back(std::chrono::steady_clock::now());
    // Published after each block, so a test can wait for a certain number of blocks while the
    // transfer is still running.
    update(s);
  }
  if (mode_ == ServerMode::kSilentAtEnd) return wait_for_close(fd, &s);
  if (mode_ == ServerMode::kWrongEndEcho) chain ^= 1;
  // The end answer repeats the last block's proof; for a size of 0 the loop is skipped and it is
  // the header's.
  const uint8_t end[2] = {uint8_t(chain >> 8), uint8_t(chain)};
  send_all(fd, end, 2);
  // The last block may carry data beyond the announced size, which ends the loop too, so equality
  // is tested here.
  s.complete = mode_ != ServerMode::kWrongEndEcho && s.data.size() == s.size;
  update(s);
  wait_for_close(fd, &s);
}
