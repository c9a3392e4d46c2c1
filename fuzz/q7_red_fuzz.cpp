// The standby's session against an active side that the input plays over the pair link on
// loopback: the standby client, in its running state with the application's code file in
// its ROOT, connects, reads the first status message, synchronises the code (the
// code-information block, a download of the code), builds its copy at "{MR}", takes in data
// streams record by record, drops the copy when the active side stops, and when the bytes
// end (the active side gone) with a complete copy, the copy is taken over: checked, restarted
// warm and stopped again. Nothing may be read outside a frame, nor written into the copy
// outside its exchanged tables; LAN settings, the clock and retain pages reach the
// collaborators only when they are valid.
//
// The input: a byte of options (bit 0: no code file in ROOT, so the code comes from the
// partner; bit 1: an installed schedule file), then every byte the active side sends, in
// order, as it would send them; the standby's own messages are read and thrown away. The
// first 4, 256 and 512 of those bytes are also read by the frame decoders alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/os/q7_crc.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_handles.h"
#include "core/vm/q7_heap.h"
#include "core/vm/q7_mem.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_red.h"
#include "fuzz/q7_fuzz_root.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "platform/sched_file.h"
#include "redundancy/q7_red.h"
#include "redundancy/q7_red_internal.h"
#include "redundancy/q7_red_wire.h"
#include "shell/main/start_routes.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Fail(const char* what) {
  std::fprintf(stderr, "q7_red_fuzz: %s\n", what);
  __builtin_trap();
}

bool ValidAddress(const char* text) {
  in_addr a{};
  return text && inet_pton(AF_INET, text, &a) == 1;
}

// The standby: its context, the application its code file holds, and that application's
// database as a build gives it, to tell what the stream changed.
struct Standby {
  std::string root;
  Q7RedContext ctx{};
  Q7MemSet mem{};
  int listener = -1;
  uint16_t port = 0;
  Bytes app;
  Bytes built;                  // the database of `app` as built, byte for byte
  bool schedule = false;        // an installed schedule file
  Q7Database* taken = nullptr;  // the copy the take-over handed on
  const Q7CodeImage* taken_image = nullptr;
};

Standby* g = nullptr;

// Outside the exchanged tables the copy is as its build left it (the same code only).
void CheckCopy(const Q7CodeImage* image, Q7Database* db) {
  if (!image || image->size != g->app.size() ||
      std::memcmp(image->bytes, g->app.data(), image->size) != 0)
    return;
  const uint32_t size = Q7DB_GetSize(db);
  if (size != g->built.size()) Fail("the copy of the same code has another size");
  std::vector<std::pair<uint32_t, uint32_t>> tables;
  for (int t = 0; t < Q7RED_TABLES; ++t) {
    uint32_t at = 0, n = q7red_exchanged_size(db, t, &at);
    if (n) tables.emplace_back(at, n);
  }
  std::sort(tables.begin(), tables.end());
  tables.emplace_back(size, 0);
  const uint8_t* copy = reinterpret_cast<const uint8_t*>(db);
  // The tokens of this build's image and heap are its own.
  Bytes expected = g->built;
  const uint32_t kernel = db->tables[Q7TB_KERNEL].buffer;
  for (uint32_t field : {offsetof(Q7KernelBlock, code_image), offsetof(Q7KernelBlock, heap)})
    std::memcpy(&expected[kernel + field], copy + kernel + field, 4);
  uint32_t from = 0;
  for (const auto& [at, n] : tables) {
    if (at > from && std::memcmp(copy + from, expected.data() + from, at - from) != 0)
      Fail("the stream wrote outside the exchanged tables");
    if (at + n > from) from = at + n;
  }
}

struct Hooks {
  static int check_copy(void*, const Q7CodeImage* image, Q7Database* db) {
    CheckCopy(image, db);
    return Q7VM_CheckCompatibility(image, db);
  }
  static int start_copy(void*, const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs) {
    return Q7VM_StartWarm(image, db, evs, "q7", GetTickCount());
  }
  static void stop_copy(void*, Q7Database* db, const Q7CodeImage* image) {
    Q7VM_Stop(db, nullptr, image);
  }
  // The running application from now on: stopped by the target itself.
  static int take_over(void*, Q7Database* db, const Q7CodeImage* image) {
    g->taken = db;
    g->taken_image = image;
    return 0;
  }
  static int lan1_link(void*) { return 1; }
  static void set_ip(void*, int adapter, const char* a, const char* m, uint32_t, const char* gw) {
    if (adapter != 1 || !ValidAddress(a) || !ValidAddress(m) || (gw && !ValidAddress(gw)))
      Fail("LAN1 given settings that are no addresses");
  }
  static void temp_ip(void*, char out[16]) { std::snprintf(out, 16, "218.1.2.115"); }
  static void get_time(void*, SYSTEMTIME* t) { *t = SYSTEMTIME{2024, 5, 5, 3, 12, 0, 0, 500}; }
  static int set_time(void*, const SYSTEMTIME* t) {
    if (t->wYear < 2000 || t->wYear > 2999 || t->wMonth < 1 || t->wMonth > 12 || t->wDay < 1 ||
        t->wDay > 31 || t->wHour > 23 || t->wMinute > 59 || t->wSecond > 59)
      Fail("the clock set to a time that is none");
    return 1;
  }
  static int read_schedule(void*, uint8_t* buffer, uint32_t cap, uint32_t* size) {
    static const char kFile[] = "# schedule\n0001 = 08:00 17:00\n";
    if (!g->schedule || cap < sizeof kFile) return 0;
    std::memcpy(buffer, kFile, sizeof kFile - 1);
    *size = sizeof kFile - 1;
    return 1;
  }
  static int install_schedule(void*, const uint8_t* data, uint32_t n) {
    if (n > SCHED_FILE_MAX) Fail("a schedule file larger than one may be");
    Q7Fuzz_Touch(data, n);
    return 0;
  }
  static void write_block(void*, int k, const uint8_t* data) {
    if (k < 0 || k >= Q7RED_RETAIN_BLOCKS) Fail("a retain page that does not exist");
    Q7Fuzz_Touch(data, Q7RED_RETAIN_BLOCK_BYTES);
  }
};

// The database a build of the application gives, as the standby's copy is built.
Bytes Built(const Bytes& app) {
  Q7CodeImage image{app.data(), uint32_t(app.size())};
  Q7DbTable layout[Q7TB_COUNT];
  if (Q7DB_ComputeLayout(&image, layout) != 0) std::abort();
  const uint32_t size = Q7DB_ComputeSize(layout);
  std::vector<uint64_t> block((size + 7) / 8, 0);
  auto* db = reinterpret_cast<Q7Database*>(block.data());
  std::memcpy(db->tables, layout, sizeof layout);
  Q7DB_LinkTables(db);
  if (Q7DB_Build(&image, db, 0) != 0) std::abort();
  Bytes out(reinterpret_cast<uint8_t*>(db), reinterpret_cast<uint8_t*>(db) + size);
  Q7Fb_Stop(db);
  Q7Hdl_ReleaseAll(db);
  Q7Heap_Release(db);
  Q7DB_ReleaseImage(&image);
  return out;
}

void Setup() {
  g = new Standby;
  g->root = q7fuzz::MakeRoot("q7-red-fuzz");
  if (g->root.empty()) std::abort();
  std::error_code ec;
  std::filesystem::create_directories(g->root + "/System_Disk/Trelvane", ec);
  Q7Util_InitCrc16();
  for (const char* route : {"database services", "block owners", "standard function services",
                            "maker's blocks"})
    shell_install_route(route);
  g->app = q7fuzz::RedApp();
  g->built = Built(g->app);

  // The active side's listener on the partner's pair-link address.
  g->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, q7fuzz::kRedPartner, &a.sin_addr);
  socklen_t n = sizeof a;
  if (g->listener < 0 || ::bind(g->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(g->listener, 4) != 0 ||
      ::getsockname(g->listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    std::abort();
  g->port = ntohs(a.sin_port);

  Q7RedSettings s;
  Q7Red_DefaultSettings(&s);
  s.role = 0;
  std::snprintf(s.own_link, sizeof s.own_link, "%s", q7fuzz::kRedOwn);
  std::snprintf(s.partner_link, sizeof s.partner_link, "%s", q7fuzz::kRedPartner);
  s.port = g->port;
  s.client_port = 0;
  s.gateway_port = 0;
  std::snprintf(s.code_file, sizeof s.code_file, "%s", q7fuzz::kRedCodeFile);
  s.start_pause_ms = 0;
  s.watch_ms = 0;
  Q7RedHooks h{};
  h.check_copy = Hooks::check_copy;
  h.start_copy = Hooks::start_copy;
  h.stop_copy = Hooks::stop_copy;
  h.take_over = Hooks::take_over;
  h.lan1_link = Hooks::lan1_link;
  h.lan_set_ip = Hooks::set_ip;
  h.lan_make_temp_ip = Hooks::temp_ip;
  h.get_time = Hooks::get_time;
  h.set_time = Hooks::set_time;
  h.read_schedule = Hooks::read_schedule;
  h.install_schedule = Hooks::install_schedule;
  h.retain_write_block = Hooks::write_block;
  Q7Mem_InitSet(&g->mem, 0);
  Q7Red_InitContext(&g->ctx, s, h, &g->mem, nullptr);
  // The alive link's record without its thread or port: the partner's address and the
  // mirrored ports the session takes are kept; the active side is never heard.
  auto* alive = new Q7RedAlive();
  alive->ctx = &g->ctx;
  alive->udp = -1;
  for (auto& p : alive->mport) com_init_port(&p);
  com_init_port(&alive->port);
  g->ctx.alive = alive;
  std::atexit([] {
    ::close(g->listener);
    delete g->ctx.alive;
    g->ctx.alive = nullptr;
  });
}

// The active side: takes the standby's connection, sends it every byte, then ends its half
// of the connection and reads what the standby sends until the standby closes.
void Partner(const uint8_t* data, size_t n) {
  pollfd l{g->listener, POLLIN, 0};
  if (::poll(&l, 1, 5000) != 1) return;
  int fd = ::accept4(g->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  size_t sent = 0;
  bool shut = false;
  for (;;) {
    if (sent == n && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, short(POLLIN | (sent < n ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 5000) != 1) break;  // a standby that neither reads nor ends: let go
    if (p.revents & POLLIN) {
      uint8_t buffer[4096];
      ssize_t k = ::recv(fd, buffer, sizeof buffer, 0);
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    if (sent < n && (p.revents & POLLOUT)) {
      ssize_t k = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
      if (k > 0)
        sent += size_t(k);
      else if (k < 0 && errno != EAGAIN && errno != EINTR)
        break;
    }
    if (p.revents & (POLLERR | POLLNVAL)) break;
  }
  ::close(fd);
}

// The application the take-over started ends as a stop ends it, and its blocks go.
void StopTaken() {
  if (!g->taken) return;
  Q7VM_Stop(g->taken, nullptr, g->taken_image);
  g->taken = nullptr;
  g->taken_image = nullptr;
  Q7MemSet* mem = &g->mem;
  if (mem->data.flags & Q7MEM_LOCKED) Q7Mem_UnlockData(mem);
  if (mem->code.flags & Q7MEM_LOCKED) Q7Mem_UnlockCode(mem);
  Q7Mem_FreeCodeAndData(mem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g) Setup();
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const uint8_t* bytes = data + 1;
  const size_t n = size - 1;
  if (n >= Q7RED_MESSAGE_SIZE) {
    char a, b;
    Q7Red_GetMessage(bytes, &a, &b);
  }
  if (n >= Q7RED_CODE_INFO_SIZE) {
    Q7RedCodeInfo info;
    Q7Red_GetCodeInfo(bytes, &info);
  }
  if (n >= Q7RED_STATUS_BLOCK_SIZE) {
    Q7RedStandbyStatus st;
    Q7Red_GetStatusBlock(bytes, &st);
  }

  // The standby as it starts: its code file (a download of the last input replaced it), no
  // partner taken, no mirrored ports, the client running.
  char code[HOST_PATH_MAX];
  if (host_map_path(q7fuzz::kRedCodeFile, code, sizeof code) != 0) std::abort();
  ::unlink(code);
  if (!(options & 1)) {
    FILE* f = std::fopen(code, "wb");
    if (!f || std::fwrite(g->app.data(), 1, g->app.size(), f) != g->app.size()) std::abort();
    std::fclose(f);
  }
  g->schedule = options & 2;
  Q7RedAlive* alive = g->ctx.alive;
  alive->partner = 0;
  alive->partner_taken = 0;
  q7red_set_mirrors(&g->ctx, 0, nullptr);
  *g->ctx.client_state = 1;

  Q7RedClient* client = Q7Red_CreateClient(&g->ctx);
  std::thread partner(Partner, bytes, n);
  const int result = Q7Red_RunClient(client);
  partner.join();
  // The active side is gone: a complete copy is taken over, as the client thread does.
  if (result == 1 && q7red_copy_complete(client) && q7red_take_over(client) == 0) StopTaken();
  *g->ctx.client_state = 0;
  Q7Red_DeleteClient(client);
  if (g->mem.code.flags || g->mem.data.flags) Fail("the session left blocks behind");
  return 0;
}
