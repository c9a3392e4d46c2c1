/*
 * Replaces two driver services and plays the client of the communication server, with both ends in
 * one thread. pump polls the server and then lets serve_all answer and release what is waiting.
 * read_n, peer_closed and pump_until call pump between checks, because the server makes no
 * progress while a test merely waits. Reported texts collect in g_reports, and g_tick stands still
 * unless a test moves it.
 */
#include "tests/comm/cs_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "comm/q7_req.h"
#include "core/drv_glue.h"
#include "host/ce_files.h"
#include "core/vm/q7_mem.h"
#include "tests/support/driver_proc.h"
#include "tests/support/wait_until.h"
#include "tests/support/wire_frames.h"

// The driver services the server calls, replaced for these tests.
uint32_t drv_get_tick() { return cstest::g_tick; }
int drv_report_error(const char* format, ...) {
  // vsnprintf ends the text within the buffer, so a report longer than 511 characters is stored
  // cut.
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  cstest::g_reports.push_back(text);
  return 0;
}

namespace cstest {

uint32_t g_tick = 1000;
std::vector<std::string> g_reports;

void serve_all(Q7CsServer* server, std::vector<Seen>* seen) {
  int slot = 0;
  // Drains the server: the loop ends when no request is left, and each pass must release its slot
  // at the bottom, whatever the answer was.
  for (int kind; (kind = Q7Cs_NextRequest(server, &slot)) != 0;) {
    Seen s{};
    s.kind = kind;
    s.slot = slot;
    const uint8_t* f = Q7Cs_GetRequestFrame(server, slot);
    uint16_t len = Q7Cs_GetRequestLength(server, slot);
    // Copied, not referenced, so a test can still inspect the frame after the slot is released.
    if (f) s.frame.assign(f, f + len);
    switch (kind) {
      case 1: {
        uint8_t* body = Q7Cs_GetRequestBody(server, slot);
        uint8_t* answer = Q7Cs_GetAnswerBody(server, slot);
        // len covers the whole frame, so the 5 bytes ahead of the body come off: a 9-byte frame
        // has a 4-byte body. The null database makes the handler answer as without an application.
        if (body && answer)
          Q7Cs_SendAnswer(server, slot, Q7Cs_ServeRequest(nullptr, body, uint16_t(len - 5), answer));
        else
          Q7Cs_SendStatus(server, slot, 1);
        break;
      }
      case 2: case 3: case 4: {
        Q7DownloadParams p{};
        s.params_ok = Q7Cs_GetDownloadRequest(server, slot, &p);
        if (s.params_ok) {
          s.target = p.target;
          s.count = p.length;
          s.name = p.name;
          // Only kind 3 copies data; kinds 2 and 4 still record the count while data stays empty.
          if (kind == 3) s.data.assign(p.data, p.data + p.length);
        }
        Q7Cs_SendStatus(server, slot, s.params_ok ? 0 : 1);
        break;
      }
      case 5: case 6: case 7: case 8: {
        Q7StartRequest r{};
        s.params_ok = Q7Cs_GetControlRequest(server, slot, &r);
        if (s.params_ok) {
          s.flag1 = r.option0;
          s.flag2 = r.option1;
          s.name = r.name;
        }
        Q7Cs_SendStatus(server, slot, s.params_ok ? 0 : 1);
        break;
      }
      case 16: case 17: {
        uint8_t* answer = Q7Cs_GetAnswerFrame(server, slot);
        if (answer && f) {
          // RTU frames arrive with their CRC; echo them without it (the link adds one).
          uint16_t n = kind == 16 ? uint16_t(len) : len;
          std::memcpy(answer, f, n);
          Q7Cs_SendRawAnswer(server, slot, n);
        }
        break;
      }
      default:
        Q7Cs_SendStatus(server, slot, 1);
        break;
    }
    if (seen) seen->push_back(s);
    Q7Cs_ReleaseRequest(server, slot);
  }
}

void pump(Q7CsServer* server, std::vector<Seen>* seen, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    Q7Cs_Poll(server);
    serve_all(server, seen);
  }
}

Bytes mark_frame(uint8_t kind, const Bytes& body) { return testwire::mark_frame(kind, body); }

uint16_t crc16(const uint8_t* p, size_t n) {
  // Starts at all ones, so empty input gives 0xFFFF. A first byte 0x01 makes 0xFFFE; the first
  // shift gives 0x7FFF, and the second drops a 1 bit and gives 0x3FFF ^ 0xA001 = 0x9FFE.
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

int tcp_connect(uint16_t port) { return testwire::tcp_connect(port); }

bool send_all(int fd, const Bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the running offset. MSG_NOSIGNAL turns a closed
    // peer into a false result instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool wait_until(const std::function<bool()>& done, const std::function<void()>& step) {
  return testwait::until(done, std::chrono::milliseconds(kWaitMs),
                         std::chrono::milliseconds(1), step);
}

bool pump_until(Q7CsServer* server, std::vector<Seen>* seen, const std::function<bool()>& done) {
  return wait_until(done, [&] { pump(server, seen); });
}

namespace {

// Runs step() until it returns true, `rounds` times when positive, else until the time is up.
void repeat(int rounds, const std::function<bool()>& step) {
  if (rounds > 0) {
    // A true step ends the loop early; otherwise 20 rounds take at least 20 ms.
    for (int i = 0; i < rounds && !step(); ++i) ::usleep(1000);
    return;
  }
  wait_until(step);
}

// Reads errno, so it must directly follow the failed call. The three excluded values mean "try
// again".
bool hard_error() { return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR; }

}  // namespace

Bytes read_n(int fd, size_t n, Q7CsServer* server, std::vector<Seen>* seen, int rounds) {
  Bytes out;
  repeat(rounds, [&] {
    pump(server, seen);
    uint8_t buf[2048];
    // Asks for no more than is still missing, so later bytes stay in the socket for the next read.
    // For n = 3000 the first call asks for 2048. MSG_DONTWAIT keeps a silent socket from blocking
    // the pump.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
    if (r > 0) out.insert(out.end(), buf, buf + r);
    return out.size() >= n || r == 0 || (r < 0 && hard_error());
  });
  return out;
}

bool peer_closed(int fd, Q7CsServer* server, std::vector<Seen>* seen, int rounds) {
  bool closed = false;
  repeat(rounds, [&] {
    if (server) pump(server, seen);
    uint8_t buf[256];
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Data still queued is read and dropped, at most 256 bytes a step, since the end of the stream
    // shows only behind it.
    closed = r == 0 || (r < 0 && hard_error());
    return closed;
  });
  return closed;
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string make_temp_root() {
  std::string root = testproc::make_root("/tmp/cs_root");
  // Points the host file layer at the new directory, for the whole process.
  host_set_root(root.c_str());
  return root;
}

void remove_temp_root(const std::string& root) { testproc::remove_root(root); }

Bytes status_answer(uint8_t kind, uint16_t status) { return testwire::status_frame(kind, status); }

}  // namespace cstest
