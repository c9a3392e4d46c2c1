// The file-sending client: SEND_FILE_TO hands a small file to the worker, which connects to a
// file server on loopback that the input plays: the challenge, the login, header and end
// answers (right, or off by the input's bits), pieces as they stand, a close, an abort, time
// passing. The host tick is held, so the worker's 20 s time-out comes only when the input
// moves the tick on. Whatever the server says, the transfer ends with a state the blocks
// show, the worker lets go of it in time, and no staging copy stays behind.
//
// The input (see Script): the file's size (word, mod 2100), a byte the file's bytes start
// from, a piece of password; then steps, each an operation byte and its own bytes:
//   0 the challenge: 8 bytes   1 take the client's next frame (a length word and that many
//   bytes, waited for a little)   2 the login answer: a byte (bit 0: "OK", else two bytes
//   follow)   3 the header answer: the right proof with a word's bits flipped   4 the end
//   answer: the last block's proof with a word's bits flipped   5 a piece as it stands
//   6 time passes: a word of ms   7 the server closes   8 SEND_FILE_ABORT   9 SEND_FILE_TO
//   again (refused while a transfer runs; after one ended, a new connection is taken)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/os/q7_crc.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "fblib/fb_args.h"
#include "fblib/sendfile_worker.h"
#include "fuzz/q7_fuzz_blocks.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_net.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/registry.h"
#include "shell/main/start_routes.h"
#include "tests/builder/q7_image_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::Script;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A wait for the worker's next frame or connection: it moves every 5 ms, so this is plenty,
// and a frame that never comes costs little.
constexpr auto kFrameWait = std::chrono::milliseconds(40);
// How long the worker may take to let go of a transfer once its server is gone and its
// time-out has passed: far more than its steps allow.
constexpr auto kLetGoLimit = std::chrono::seconds(5);

struct App {
  Q7Var address, port, user, password, number, destination, source, ok, state;
  Bytes image;
};

App MakeApp() {
  App a;
  Q7ImageBuilder b;
  b.app("SFFZ", 1);
  a.address = b.var_string("ADDRESS", 20);
  a.port = b.var_dint("PORT");
  a.user = b.var_string("USER", 40);
  a.password = b.var_string("PASSWORD", 40);
  a.number = b.var_dint("NUMBER", 7);
  a.destination = b.var_string("DESTINATION", 140);
  a.source = b.var_string("SOURCE", 140);
  a.ok = b.var_bool("OK");
  a.state = b.var_dint("STATE");
  b.program("MAIN", {68});  // OP_RET
  a.image = b.build();
  return a;
}

void Call(Q7FbHandler h, Q7Database* db, std::vector<uint16_t> args) {
  args.resize(8, 0);
  h(Q7FB_RUN, db, nullptr, nullptr, args.data(), nullptr);
}

void SetStr(Q7Database* db, uint16_t i, const std::string& v) {
  fb::set_chars(fb::string(db, i), v.data(), uint32_t(v.size()));
}

// A listener on a port the client accepts (1000..9999).
int ListenInRange(uint16_t* port) {
  const unsigned start = unsigned(::getpid()) % 9000u;
  for (unsigned k = 0; k < 9000; ++k) {
    uint16_t p = uint16_t(1000 + (start + k) % 9000);
    int fd = q7fuzz::Listen(&p);
    if (fd >= 0) {
      *port = p;
      return fd;
    }
  }
  return -1;
}

bool WaitReadable(int fd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) > 0) return true;
  }
}

// Exactly n bytes, waited for until `until`; false on a close, an error or the time. Every
// byte is acknowledged at once: the client sends its blocks without waiting for answers, and
// a delayed acknowledgement would hold each block after the first for tens of ms.
bool ReadExact(int fd, uint8_t* p, size_t n, Clock::time_point until) {
  for (size_t done = 0; done < n;) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    ssize_t r = ::recv(fd, p + done, n - done, 0);
    if (r > 0) {
      done += size_t(r);
      continue;
    }
    if (r == 0) return false;
    if (!WaitReadable(fd, until)) return false;
  }
  return true;
}

// The server's end of one transfer.
struct Session {
  int fd = -1;
  int frames = 0;          // frames taken: the login, the header, the data blocks
  uint16_t transfer_id = 0;
  uint16_t chain = 0;      // the proof of the last frame taken
  bool broken = false;     // a frame did not come whole

  void take_frame() {
    if (fd < 0 || broken) return;
    const auto until = Clock::now() + kFrameWait;
    uint8_t length[2];
    if (!ReadExact(fd, length, 2, until)) {
      broken = true;
      return;
    }
    Bytes body(size_t(length[0] << 8 | length[1]));
    if (!ReadExact(fd, body.data(), body.size(), until)) {
      broken = true;
      return;
    }
    if (frames == 1 && body.size() >= 2) transfer_id = uint16_t(body[0] << 8 | body[1]);
    if (body.size() >= 2) chain = uint16_t(body[body.size() - 2] << 8 | body.back());
    ++frames;
  }
  void send(const Bytes& b) const {
    if (fd >= 0) q7fuzz::Send(fd, b.data(), b.size());
  }
  void close() {
    q7fuzz::Close(&fd);
    *this = Session{};
  }
};

int Accept(int listener) {
  const auto until = Clock::now() + std::chrono::milliseconds(200);
  for (;;) {
    int fd = q7fuzz::Accept(listener);
    if (fd >= 0) {
      // Each answer goes out as the input gives it, pieces too.
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    if (!WaitReadable(listener, until)) return fd;
  }
}

std::vector<std::string> StagingCopies(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fs::path root;
  static uint16_t port = 0;
  static int listener = -1;
  static const App app = [] {
    char pattern[] = "/tmp/q7_sendfile_fuzz.XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    root = pattern;
    // The ROOT goes with the process (a replay of the seeds runs this once per test).
    static char made[sizeof pattern];
    std::memcpy(made, pattern, sizeof pattern);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(made, ignored);
    });
    for (const char* d : {"System_Disk/Trelvane", "Micro_SD", "Email_ETH"})
      fs::create_directories(root / d);
    if (host_set_root(pattern) != 0) std::abort();
    host_registry_load_text("");
    shell_install_route("database services");
    host_hold_tick(true);
    host_set_tick(0x40000000);
    listener = ListenInRange(&port);
    if (listener < 0) std::abort();
    sendfile_start();  // the first cycle of the run: the worker starts
    return MakeApp();
  }();
  static const Q7FbHandler send_to = q7fuzz::MakerBlock("SEND_FILE_TO");
  static const Q7FbHandler state = q7fuzz::MakerBlock("SEND_FILE_STATE");
  static const Q7FbHandler abort_send = q7fuzz::MakerBlock("SEND_FILE_ABORT");
  if (!send_to || !state || !abort_send) std::abort();

  Q7CodeImage im{app.image.data(), uint32_t(app.image.size())};
  Q7FuzzDb fdb;
  if (!Q7Fuzz_Build(&im, &fdb) || fdb.rc != 0) std::abort();
  Q7Database* db = fdb.db;

  Script s(data, size);
  const size_t file_size = s.word() % 2100u;
  const uint8_t first = s.byte();
  const Bytes pw = s.piece(40);
  const std::string password(pw.begin(), pw.end());
  Bytes file(file_size);
  for (size_t k = 0; k < file_size; ++k) file[k] = uint8_t(first + 7 * k);
  {
    std::ofstream out(root / "Micro_SD" / "day.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  }
  SetStr(db, app.address, "127.0.0.1");
  fb::set_dint(db, app.port, port);
  SetStr(db, app.user, "plant");
  SetStr(db, app.password, password);
  SetStr(db, app.destination, "\\logs\\day.bin");
  SetStr(db, app.source, "\\Micro_SD\\day.bin");
  const std::vector<uint16_t> send_args = {app.address, app.port,        app.user,   app.password,
                                           app.number,  app.destination, app.source, app.ok};
  uint32_t now = GetTickCount();

  Session session;
  auto start = [&] {
    Call(send_to, db, send_args);
    if (fb::get_bool(db, app.ok) && session.fd < 0) session.fd = Accept(listener);
  };
  start();
  for (int step = 0; step < 64 && s.more(); ++step) {
    switch (s.pick(10)) {
      case 0: {
        Bytes challenge(8);
        for (uint8_t& b : challenge) b = s.byte();
        session.send(challenge);
        break;
      }
      case 1:
        session.take_frame();
        break;
      case 2: {
        const uint8_t how = s.byte();
        if (how & 1) {
          session.send({'O', 'K'});
        } else {
          const uint8_t a = s.byte();
          session.send({a, s.byte()});
        }
        break;
      }
      case 3: {
        Bytes p = {kSendFileProofDefault.answer, uint8_t(session.transfer_id >> 8),
                   uint8_t(session.transfer_id)};
        p.insert(p.end(), password.begin(), password.end());
        const uint16_t proof = uint16_t(Q7Util_Crc16(p.data(), uint32_t(p.size())) ^ s.word());
        session.send({uint8_t(proof >> 8), uint8_t(proof)});
        break;
      }
      case 4: {
        const uint16_t proof = uint16_t(session.chain ^ s.word());
        session.send({uint8_t(proof >> 8), uint8_t(proof)});
        break;
      }
      case 5:
        session.send(s.piece(600));
        break;
      case 6:
        now += s.word();
        host_set_tick(now);
        break;
      case 7:
        session.close();
        break;
      case 8:
        Call(abort_send, db, {});
        break;
      default: {
        // A transfer that has ended lets go of its connection before a new one is taken.
        const int16_t st = sendfile_state();
        if (st < 1 || st > 99) session.close();
        start();
        break;
      }
    }
    Call(state, db, {app.state});
    const int32_t shown = fb::get_dint(db, app.state);
    if (shown < SENDFILE_NO_STAGING || shown > SENDFILE_DONE) std::abort();
  }

  // The server goes and the time-out passes: the worker must let go of the transfer.
  session.close();
  q7fuzz::CloseWaiting(listener);
  now += SENDFILE_TIMEOUT_MS + 1000;
  host_set_tick(now);
  const auto limit = Clock::now() + kLetGoLimit;
  for (;;) {
    const int16_t st = sendfile_state();
    if (!sendfile_worker_busy() && (st < 1 || st > 99)) break;
    if (Clock::now() > limit) {
      std::fprintf(stderr, "the worker still holds a transfer (state %d) after its server went "
                           "and its time-out passed\n", st);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    q7fuzz::CloseWaiting(listener);
  }
  Call(state, db, {app.state});
  const std::vector<std::string> left = StagingCopies(root / "Email_ETH");
  if (!left.empty()) {
    std::fprintf(stderr, "a staging copy stayed behind: %s\n", left[0].c_str());
    std::abort();
  }
  Q7Fuzz_Stop(&fdb);
  Q7DB_ReleaseImage(&im);
  return 0;
}
