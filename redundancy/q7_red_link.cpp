// The pair-link routines of both halves: sockets bound to the pair-link addresses, exact
// sends and receives with time-outs (a partner that stops reading or writing never holds a
// thread), threads, and the code file read and written with handles of the caller's own.
#include <cstring>
#include <string>

#include "host/ce_base.h"
#include "core/os/q7_bytes.h"
#include "core/os/q7_socket.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_mem_file.h"
#include "host/winsock.h"
#include "redundancy/q7_red_internal.h"

namespace {

// The timed loops below rely on this: on a blocking socket a recv or an accept would hold the
// thread past its time-out and past a stop.
bool nonblocking(SOCKET s) {
  uint32_t on = 1;
  return ioctlsocket(s, FIONBIO_CMD, &on) == 0;
}

bool bind_to(SOCKET s, const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // A null or empty address binds to every local interface. Text that is no address gives
  // INADDR_NONE and is refused, so a mistyped setting does not open the port everywhere.
  a.sin_addr.s_addr = address && address[0] ? inet_addr(address) : htonl(INADDR_ANY);
  if (address && address[0] && a.sin_addr.s_addr == INADDR_NONE) return false;
  return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// An interrupted call counts as "try again", like a full or empty buffer; other errors end the
// transfer.
bool would_block() {
  int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}

// The piece of one wait: short, so that a stop is seen at once.
constexpr int kWaitMs = 10;

}  // namespace

uint32_t q7red_address(const char* text) {
  if (!text || !text[0]) return 0;
  in_addr a{};
  return inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0;
}

void q7red_address_text(uint32_t address, char out[16]) {
  in_addr a{};
  a.s_addr = address;
  if (!inet_ntop(AF_INET, &a, out, 16)) out[0] = '\0';
}

int32_t q7red_listen(const char* address, uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!nonblocking(s) || !bind_to(s, address, port) || listen(s, 1) != 0) {
    closesocket(s);
    return -1;
  }
  return s;
}

// An unset partner link reaches this as 0, which matches no real peer, so every connection is then
// turned away.
int32_t q7red_accept(int32_t listener, uint32_t partner) {
  if (listener < 0) return -1;
  sockaddr_in from{};
  socklen_t n = sizeof from;
  SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&from), &n);
  if (s < 0) return -1;
  // Only the named partner is served; anyone else is turned away at once.
  if (from.sin_family != AF_INET || from.sin_addr.s_addr != partner || !nonblocking(s)) {
    Q7Os_SocketClose(s);
    return -1;
  }
  int on = 1;
  // The link's messages are four bytes long; without this, one could be held back until earlier
  // data is acknowledged.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return s;
}

int32_t q7red_connect(const char* local, uint16_t local_port, const char* remote,
                      uint16_t port) {
  uint32_t to = q7red_address(remote);
  if (to == 0) return -1;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Binding is skipped when neither a local address nor a port is asked for. The source address
  // matters on the pair link, since q7red_accept compares it with the partner's.
  if (!nonblocking(s) || (((local && local[0]) || local_port) && !bind_to(s, local, local_port))) {
    closesocket(s);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = to;
  // On a non-blocking socket "would block" only means that the handshake is under way. The
  // returned socket is not usable until q7red_check_connect gives 0.
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    closesocket(s);
    return -1;
  }
  return s;
}

int q7red_check_connect(int32_t s) {
  int ready = host_socket_ready(s, HOST_SOCK_WRITE, 0);
  if (ready < 0) return -1;
  // An error flag also ends the pending state, because a refused connection need not become
  // writable; SO_ERROR then tells success from failure.
  if (!(ready & HOST_SOCK_WRITE) && !(ready & HOST_SOCK_ERROR)) return 1;
  int error = 0;
  socklen_t n = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &n) != 0 || error != 0) return -1;
  return 0;
}

bool q7red_send_all(int32_t s, const void* data, uint32_t n, uint32_t timeout_ms,
                    bool (*stop)(void*), void* env) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The time-out runs from the last progress, not from the start: with 1000 ms, a transfer that
  // moves a piece every 900 ms goes on for as long as it needs.
  uint32_t moved = GetTickCount();
  while (n > 0) {
    if (s < 0 || (stop && stop(env))) return false;
    uint32_t piece = n < Q7RED_PIECE ? n : Q7RED_PIECE;
    long k = host_send(s, p, piece, 0);
    if (k > 0) {
      p += k;
      n -= uint32_t(k);
      moved = GetTickCount();
      continue;
    }
    if (k < 0 && !would_block()) return false;
    if (q7red_since(moved) > timeout_ms) return false;
    // An incomplete piece: the partner reads slowly.
    if (host_socket_ready(s, HOST_SOCK_WRITE, kWaitMs) < 0) return false;
  }
  return true;
}

// A time-out, a stop, a closed partner and a socket error all give 0, so a caller cannot tell them
// apart.
uint32_t q7red_recv_some(int32_t s, void* data, uint32_t max, uint32_t timeout_ms,
                         bool (*stop)(void*), void* env) {
  uint32_t since = GetTickCount();
  for (;;) {
    if (s < 0 || (stop && stop(env))) return 0;
    long k = recv(s, data, max < Q7RED_PIECE ? max : Q7RED_PIECE, 0);
    if (k > 0) return uint32_t(k);
    if (k == 0) return 0;  // the partner closed
    if (!would_block()) return 0;
    if (q7red_since(since) > timeout_ms) return 0;
    if (host_socket_ready(s, HOST_SOCK_READ, kWaitMs) < 0) return 0;
  }
}

// The time-out starts afresh with each part received. After false, some bytes may already have
// been consumed, so the position in the stream is lost and the connection should not be used
// further.
bool q7red_recv_all(int32_t s, void* data, uint32_t n, uint32_t timeout_ms,
                    bool (*stop)(void*), void* env) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    uint32_t k = q7red_recv_some(s, p, n, timeout_ms, stop, env);
    if (k == 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

bool q7red_readable(int32_t s) {
  int ready = host_socket_ready(s, HOST_SOCK_READ, 0);
  // A failed socket counts as readable too, so that the caller's next read meets the failure.
  return ready != 0;
}

int q7red_wait_readable(int32_t s, int ms) {
  int ready = host_socket_ready(s, HOST_SOCK_READ, ms);
  return ready < 0 ? -1 : (ready & HOST_SOCK_READ) ? 1 : 0;
}

void q7red_close(int32_t* s) {
  if (*s >= 0) Q7Os_SocketClose(*s);
  *s = -1;
}

// The thread may run before this returns and before its priority is set, so everything it reads
// must be in place before the call.
HANDLE q7red_start_thread(DWORD (*proc)(void*), void* argument, int priority) {
  HANDLE t = CreateThread(nullptr, 0, proc, argument, 0, nullptr);
  if (t) {
    CeSetThreadPriority(t, priority);
    CeSetThreadQuantum(t, 2);
  }
  return t;
}

void q7red_set_priority(int priority) {
  CeSetThreadPriority(GetCurrentThread(), priority);
  CeSetThreadQuantum(GetCurrentThread(), 2);
}

// The wait has no limit: the thread must already be ending or have been told to, and a thread must
// not join itself.
void q7red_join(HANDLE* thread) {
  if (!*thread) return;
  WaitForSingleObject(*thread, INFINITE);
  CloseHandle(*thread);
  *thread = nullptr;
}

bool q7red_read_file(const char* path, std::vector<uint8_t>* out) {
  out->clear();
  Q7MemFile* f = Q7MemFile_OpenRead(path);
  if (!f) return false;
  int64_t size = Q7MemFile_Size(f);
  // The size is checked before memory is taken for it; an empty file counts as unreadable.
  bool ok = size > 0 && size <= int64_t(Q7DB_MAX_SIZE);  // no code image is larger
  if (ok) out->resize(size_t(size));
  for (uint32_t done = 0; ok && done < uint32_t(size);) {
    uint32_t got = Q7MemFile_Read(f, out->data() + done, uint32_t(size) - done);
    // No bytes before the expected end means a read error or a file that became shorter; the part
    // already read is thrown away below.
    if (got == 0) ok = false;
    done += got;
  }
  Q7MemFile_Close(f);
  if (!ok) out->clear();
  return ok;
}

bool q7red_read_code_file(Q7RedContext* ctx, std::vector<uint8_t>* out) {
  return q7red_read_file(ctx->settings.code_file, out);
}

bool q7red_write_code_file(Q7RedContext* ctx, const uint8_t* data, uint32_t n) {
  // A temporary name of this layer's own, so that it never meets a download's.
  std::string temp = std::string(ctx->settings.code_file) + ".tmpred";
  Q7MemFile* f = Q7MemFile_Create(temp.c_str());
  if (!f) return false;
  bool ok = true;
  for (uint32_t done = 0; ok && done < n;) {
    uint32_t piece = n - done < 4096 ? n - done : 4096;
    ok = Q7MemFile_Write(f, data + done, piece) != 0;
    done += piece;
  }
  // The close stands first so that it also happens after a failed write, and its own failure
  // spoils the result as well.
  ok = Q7MemFile_Close(f) && ok;
  // The old code file stays in place until the new one is complete, so a failed write leaves the
  // former code usable.
  if (!ok || !Q7MemFile_Rename(temp.c_str(), ctx->settings.code_file)) {
    Q7MemFile_Delete(temp.c_str());
    return false;
  }
  return true;
}

// Nothing is computed here: the value is read from the image's end, so bytes 78 56 34 12 give
// 0x12345678.
uint32_t q7red_code_crc(const uint8_t* data, uint32_t n) {
  return n >= 4 && data ? Q7_GetLE32(data + n - 4) : 0xFFFFFFFFu;
}

uint32_t q7red_since(uint32_t since) {
  // Unsigned subtraction survives the wrap of the tick counter: from 0xFFFFFFF0 to 0x10 is 32 ms.
  // A span of a day or more folds back to a small number, so this suits short time-outs only.
  return uint32_t(GetTickCount() - since) % 86400000u;
}
