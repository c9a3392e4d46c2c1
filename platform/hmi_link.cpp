// The HMI link: a server thread that owns the listener and answers one-header requests, and
// one session thread at a time that receives the project, password and user files.
//
// Lengths and names from the wire are checked before anything is read or created: a data
// block is 1..4096 bytes, a user file's name stays a plain name inside the user folder. A
// file arrives into a temporary file beside its place and takes that place only when it
// arrived whole, so a broken transfer leaves the earlier file as it was. A transfer that
// fails ends its session with the failure answer. The password file is written owner-only
// and its bytes go nowhere but into it.
#include "platform/hmi_link.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/os/drv_sys.h"
#include "core/os/q7_driver_files.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/ce_process.h"
#include "host/fleetmem.h"
#include "host/pac_sdk.h"
#include "host/winsock.h"

namespace {

constexpr uint32_t kHeader = 16;
constexpr uint32_t kFirstWaitMs = 70000;  // without a request: the first wait
constexpr uint32_t kNextWaitMs = 10000;   // and each one after it
constexpr uint32_t kIdleWaits = 3;        // a session goes after more idle waits than this
constexpr int kSliceMs = 50;              // the server looks at its stop flag this often
constexpr int kFirstHeaderMs = 5000;      // a new connection's first header
constexpr int kDrainMs = 2000;            // after the final answer, for the tool to close
constexpr size_t kNameMax =
    HMI_PATH_MAX - 1 - std::char_traits<char>::length(HMI_USER_FOLDER);
static_assert(kNameMax == 77);

struct HmiHeader {
  uint8_t code = 0;
  uint32_t name_length = 0;  // user-file header: the name's bytes that follow
  uint32_t end_mark = 0;     // 0 in an end-of-file header
  uint32_t length = 0;       // data header: the block's bytes; user-file header: the size
};

struct HmiLink {
  SOCKET listener = INVALID_SOCKET;     // server thread; closed by the close entry after it
  HANDLE server_thread = nullptr;       // configuration and close entries
  std::atomic<bool> stop{false};        // asks the server thread to end
  std::atomic<bool> configured{false};
  std::atomic<uint32_t> session_active{0};
  std::atomic<int32_t> hmi_word{0};
  // The session: its socket is closed only by its own thread, at its end; the server shuts
  // it down (under the lock, while it is open) to end the session early, then waits for the
  // thread. So no socket number is used after it was closed and reused.
  std::mutex session_lock;
  SOCKET session = INVALID_SOCKET;
  HANDLE session_thread = nullptr;      // server thread (and a new configuration's)
  // One session at a time uses them.
  char path[HMI_PATH_MAX];
  uint8_t data[HMI_BLOCK_MAX];
};

HmiLink& hmi() {
  static HmiLink* link = new HmiLink;  // never destroyed: a session may outlive everything
  return *link;
}

PROCESS_INFORMATION g_program{};  // the first-cycle start's process

uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// ---- socket helpers -------------------------------------------------------------------

// Receives exactly n bytes; timeout_ms < 0 waits as long as the connection lives (a shutdown
// of the socket ends the wait). False on a close, an error or the time-out.
bool recv_exact(SOCKET s, void* buffer, size_t n, int timeout_ms) {
  auto* p = static_cast<uint8_t*>(buffer);
  const uint32_t start = GetTickCount();
  size_t done = 0;
  while (done < n) {
    int ready = host_socket_ready(s, HOST_SOCK_READ, kSliceMs * 4);
    if (ready < 0) return false;
    if (ready == 0) {
      if (timeout_ms >= 0 && GetTickCount() - start >= uint32_t(timeout_ms)) return false;
      continue;
    }
    long got = recv(s, p + done, n - done, 0);
    if (got == 0) return false;
    if (got < 0) {
      int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK || error == WSAEINTR) continue;
      return false;
    }
    done += size_t(got);
  }
  return true;
}

bool recv_header(SOCKET s, HmiHeader* h, int timeout_ms = -1) {
  uint8_t b[kHeader];
  if (!recv_exact(s, b, sizeof b, timeout_ms)) return false;
  h->code = b[0];
  h->name_length = get_le32(b + 4);
  h->end_mark = get_le32(b + 8);
  h->length = get_le32(b + 12);
  return true;
}

// An answer: the code, every other byte 0.
bool send_code(SOCKET s, uint8_t code) {
  uint8_t b[kHeader] = {code};
  size_t done = 0;
  for (int tries = 0; done < sizeof b && tries < 100; ++tries) {
    long sent = host_send(s, b + done, sizeof b - done, 0);
    if (sent > 0) {
      done += size_t(sent);
    } else if (sent < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (host_socket_ready(s, HOST_SOCK_WRITE, 100) < 0) return false;
    } else {
      return false;
    }
  }
  return done == sizeof b;
}

void set_blocking(SOCKET s, bool blocking) {
  uint32_t non_blocking = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO_CMD, &non_blocking);
}

// ---- the session ----------------------------------------------------------------------

// Receives one file's data headers and blocks into `file` until its end header. A block
// over 4096 bytes fails the transfer; a header of length 0 with an end mark fails it too,
// or is passed over when `skip_marked` (the password file). With `ack` each block is
// answered.
bool recv_file_data(SOCKET s, HostNewFile* file, bool skip_marked, bool ack) {
  HmiLink& l = hmi();
  for (;;) {
    HmiHeader h;
    if (!recv_header(s, &h)) return false;
    if (h.length == 0) {
      if (h.end_mark == 0) return true;
      if (skip_marked) continue;
      return false;
    }
    if (h.length > HMI_BLOCK_MAX) return false;
    if (!recv_exact(s, l.data, h.length, -1)) return false;
    if (host_new_file_write(file, l.data, h.length) != 0) return false;
    if (ack && !send_code(s, HMI_ACK)) return false;
  }
}

// One file received into its place: false (session-active cleared) when it did not arrive
// whole or cannot be put in place. With `ack` (a user file) each block is answered, and a
// file that cannot be created is answered with the failure code.
bool recv_one_file(SOCKET s, const char* path, bool owner_only, bool skip_marked, bool ack) {
  HmiLink& l = hmi();
  HostNewFile* file = host_new_file(path, owner_only);
  bool ok = file != nullptr;
  if (!ok && ack) send_code(s, HMI_FAILED);
  if (ok && !recv_file_data(s, file, skip_marked, ack)) {
    host_new_file_abort(file);
    ok = false;
  } else if (ok) {
    ok = host_new_file_commit(file) == 0;
  }
  if (!ok) l.session_active = 0;
  return ok;
}

bool recv_project(SOCKET s) {
  HmiLink& l = hmi();
  while (l.session_active == 1) {
    HmiHeader h;
    if (!recv_header(s, &h)) return false;
    if (h.code == HMI_END) return true;
    // The low four bits name the file; the path is made from that number alone.
    snprintf(l.path, sizeof l.path, "%s\\Sirevoy_%02d.txt", HMI_EXCHANGE_FOLDER, h.code & 0x0F);
    if (!recv_one_file(s, l.path, false, false, false)) return false;
  }
  return false;
}

bool recv_password_file(SOCKET s) {
  HmiLink& l = hmi();
  snprintf(l.path, sizeof l.path, "%s", HMI_PASSWORD_FILE);
  return recv_one_file(s, l.path, true, true, false);
}

// A user file's name is a plain name: 1..77 bytes, no separator, no "..", no control
// character, not "." (the folder itself).
bool user_name_ok(const char* name, size_t n) {
  if (n == 0 || n > kNameMax) return false;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(name[k]);
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
  }
  return std::strstr(name, "..") == nullptr && std::strcmp(name, ".") != 0;
}

bool refuse_user_file(SOCKET s) {
  send_code(s, HMI_FAILED);
  hmi().session_active = 0;
  return false;
}

bool recv_user_files(SOCKET s) {
  HmiLink& l = hmi();
  while (l.session_active == 1) {
    HmiHeader h;
    if (!recv_header(s, &h)) return false;
    if (h.code == HMI_END) return true;
    if (h.code != HMI_USER_FILE) continue;
    // The name's length is checked before a byte of it is read.
    if (h.name_length == 0 || h.name_length > kNameMax) return refuse_user_file(s);
    char name[kNameMax + 1];
    if (!recv_exact(s, name, h.name_length, -1)) {
      l.session_active = 0;
      return false;
    }
    name[h.name_length] = 0;
    if (!user_name_ok(name, h.name_length)) return refuse_user_file(s);
    snprintf(l.path, sizeof l.path, "%s%s", HMI_USER_FOLDER, name);
    if (!Q7Os_AppMayUse(l.path, Q7OS_REACH_FILE)) return refuse_user_file(s);
    uint64_t size = 0;
    if (host_file_size(l.path, &size) && size == h.length) {
      if (!send_code(s, HMI_SKIP)) return false;
      continue;
    }
    if (!send_code(s, HMI_ACK) || !recv_one_file(s, l.path, false, false, true)) return false;
  }
  return false;
}

// The session's end: its socket closed by its own thread, and forgotten.
void end_session(SOCKET s) {
  HmiLink& l = hmi();
  std::lock_guard<std::mutex> guard(l.session_lock);
  if (l.session == s) l.session = INVALID_SOCKET;
  closesocket(s);
}

// After the final answer: the send side closed, then the tool's close awaited a moment, so
// that bytes the session did not read cannot turn the close into a reset that drops the
// answer before the tool read it.
void linger_for_close(SOCKET s) {
  shutdown(s, SHUT_WR);
  uint8_t scrap[256];
  const uint32_t start = GetTickCount();
  while (GetTickCount() - start < uint32_t(kDrainMs)) {
    int ready = host_socket_ready(s, HOST_SOCK_READ, kSliceMs);
    if (ready < 0) return;
    if (ready == 0) continue;
    long got = recv(s, scrap, sizeof scrap, 0);
    if (got == 0 || (got < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) return;
  }
}

DWORD session_thread(void* argument) {
  const SOCKET s = SOCKET(reinterpret_cast<intptr_t>(argument));
  HmiHeader h;
  if (!recv_header(s, &h)) {
    end_session(s);
    return 0;
  }
  bool ok = true;
  switch (h.code) {
    case HMI_INSTALL:
      hmi_copy_project(HMI_EXCHANGE_FOLDER, HMI_INSTALLED_FOLDER);  // a failed copy: started anyway
      Sleep(250);
      hmi_restart();
      break;
    case HMI_PROJECT: ok = recv_project(s); break;
    case HMI_PASSWORD: ok = recv_password_file(s); break;
    case HMI_USER_FILES: ok = recv_user_files(s); break;
    case HMI_QUIT: hmi_write_quit_pair(); break;
    default: ok = false; break;  // an unknown command ends this session, not the link
  }
  if (send_code(s, ok ? HMI_DONE : HMI_FAILED)) linger_for_close(s);
  end_session(s);
  return 0;
}

// Ends the recorded session, if any: its socket shut down so that its thread's receive
// fails, then the thread awaited. Server thread only (and a configuration while no server
// thread runs).
void drop_session() {
  HmiLink& l = hmi();
  {
    std::lock_guard<std::mutex> guard(l.session_lock);
    if (l.session != INVALID_SOCKET) shutdown(l.session, SHUT_RDWR);
  }
  if (l.session_thread) {
    WaitForSingleObject(l.session_thread, INFINITE);
    CloseHandle(l.session_thread);
    l.session_thread = nullptr;
  }
  l.session_active = 0;
}

// ---- the server -----------------------------------------------------------------------

void start_session(SOCKET c) {
  HmiLink& l = hmi();
  // One session at a time: the one before (finished, or still in a transfer) ends first.
  drop_session();
  l.session_active = 1;
  {
    std::lock_guard<std::mutex> guard(l.session_lock);
    l.session = c;
  }
  l.session_thread = CreateThread(nullptr, 0, session_thread,
                                  reinterpret_cast<void*>(intptr_t(c)), 0, nullptr);
  if (!l.session_thread) {
    end_session(c);
    return;
  }
  CeSetThreadPriority(l.session_thread, 131);
  CeSetThreadQuantum(l.session_thread, 1);
}

void serve_request(SOCKET c, const HmiHeader& h) {
  switch (h.code) {
    case HMI_CARD_QUERY:
      send_code(c, pac_SDExists() == 1 ? HMI_CARD_YES : HMI_CARD_NO);
      break;
    case HMI_ECHO:
      if (!send_code(c, HMI_ECHO)) drop_session();
      break;
    case HMI_SESSION:
      start_session(c);
      return;  // the session's thread answers and closes
    default:
      break;
  }
  closesocket(c);
}

int open_listener() {
  HmiLink& l = hmi();
  WSADATA wsa{};
  if (WSAStartup(0x0101, &wsa) != 0) return 0;
  if (wsa.wVersion != 0x0101) {
    WSACleanup();
    return 0;
  }
  const int port = host_pac_hmi_port();
  const char* why = nullptr;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    why = "no socket";
  } else {
    uint32_t non_blocking = 1;
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ioctlsocket(s, FIONBIO_CMD, &non_blocking) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
      why = std::strerror(errno);
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  if (s == INVALID_SOCKET) {
    fprintf(stderr, "trelvane: no HMI link: TCP port %d cannot be opened (%s)\n", port, why);
    drv_report_error("No HMI link on TCP port %d: %s", port, why);
    return 0;
  }
  l.listener = s;
  return 1;
}

// The idle waits that the time since `since` makes up, from the wait time `wait` on.
void count_idle_waits(uint32_t now, uint32_t* since, uint32_t* wait, uint32_t* idle) {
  HmiLink& l = hmi();
  while (now - *since >= *wait && *idle <= kIdleWaits) {
    *since += *wait;
    *wait = kNextWaitMs;
    ++*idle;
  }
  if (now - *since >= *wait) *since = now;  // more idle waits than count: the rest goes
  if (*idle > kIdleWaits && l.session_thread && l.session_active == 1) {
    drop_session();
    Sleep(50);
    *idle = 0;
  }
}

DWORD server_thread(void*) {
  HmiLink& l = hmi();
  if (!open_listener()) return 0;
  uint32_t wait = kFirstWaitMs, idle = 0, since = GetTickCount();
  while (!l.stop) {
    int ready = host_socket_ready(l.listener, HOST_SOCK_READ, kSliceMs);
    if (ready <= 0) {
      if (ready < 0) Sleep(kSliceMs);
      count_idle_waits(GetTickCount(), &since, &wait, &idle);
      continue;
    }
    SOCKET c = accept(l.listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) continue;
    set_blocking(c, false);
    l.session_active = 1;
    HmiHeader h;
    if (!recv_header(c, &h, kFirstHeaderMs)) {
      closesocket(c);
      continue;
    }
    wait = kFirstWaitMs;
    idle = 0;
    since = GetTickCount();
    serve_request(c, h);
  }
  return 0;
}

void set_run_registers() {
  UserShare_Set_Short(FLEET_REG_HMI_RUN1, 0);
  UserShare_Set_Short(FLEET_REG_HMI_RUN2, 0);
}

void clear_start_word() {
  hmi().hmi_word = 0;
  UserShare_Set_Long(FLEET_REG_HMI_START, 0);
}

void project_file(char* out, size_t size, const char* folder, int n) {
  snprintf(out, size, "%s\\Sirevoy_%02d.txt", folder, n);
}

}  // namespace

int hmi_project_present(const char* folder) {
  if (!folder) return 0;
  char path[HMI_PATH_MAX];
  for (int n = 0; n < HMI_PROJECT_FILES; ++n) {
    project_file(path, sizeof path, folder, n);
    FILE* f = host_fopen(path, "rb");
    if (!f) return 0;
    fclose(f);
  }
  return 1;
}

int hmi_copy_project(const char* from, const char* to) {
  char source[HMI_PATH_MAX], target[HMI_PATH_MAX];
  for (int n = 0; n < HMI_PROJECT_FILES; ++n) {
    project_file(source, sizeof source, from, n);
    project_file(target, sizeof target, to, n);
    if (!CopyFile(source, target, FALSE)) return 0;
  }
  return 1;
}

void hmi_write_quit_pair() {
  UserShare_Set_Short(FLEET_REG_HMI_RUN1, FLEET_QUIT_CODE_1);
  UserShare_Set_Short(FLEET_REG_HMI_RUN2, FLEET_QUIT_CODE_2);
}

void hmi_restart() {
  set_run_registers();
  PROCESS_INFORMATION ignored{};
  CreateProcess(HMI_PROGRAM, "", &ignored);
}

void hmi_start_program(const char* path) { CreateProcess(path, "", &g_program); }

int hmi_link_configure() {
  HmiLink& l = hmi();
  if (l.configured) return 1;
  set_run_registers();
  clear_start_word();
  l.configured = true;
  if (hmi_project_present(HMI_INSTALLED_FOLDER))
    hmi_copy_project(HMI_INSTALLED_FOLDER, HMI_EXCHANGE_FOLDER);
  l.stop = false;
  l.server_thread = CreateThread(nullptr, 0, server_thread, nullptr, 0, nullptr);
  if (l.server_thread) {
    CeSetThreadPriority(l.server_thread, 130);
    CeSetThreadQuantum(l.server_thread, 1);
  }
  if (pac_SDExists() != 0) {
    CreateDirectory("\\Micro_SD\\Sirevo\\", nullptr);
    CreateDirectory("\\Micro_SD\\Sirevo\\user", nullptr);
  }
  return 1;
}

void hmi_link_close() {
  HmiLink& l = hmi();
  if (!l.configured) return;
  l.configured = false;
  hmi_write_quit_pair();
  clear_start_word();
  // The server thread ends at its next look at the flag; the listener is closed after it,
  // so that it never waits on a socket number already given to another.
  l.stop = true;
  if (l.server_thread) {
    WaitForSingleObject(l.server_thread, INFINITE);
    CloseHandle(l.server_thread);
    l.server_thread = nullptr;
  }
  if (l.listener != INVALID_SOCKET) closesocket(l.listener);
  l.listener = INVALID_SOCKET;
  Sleep(500);
}
