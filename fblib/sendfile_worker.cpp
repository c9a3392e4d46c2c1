// The file-sending worker thread and the file server's protocol (client side). The job is
// shared with the blocks under one short lock; the worker keeps its transfer to itself. Every
// wait is a 5 ms sleep that looks at the job again, so an abort or a new run is seen at once.
#include "fblib/sendfile_worker.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/os/q7_crc.h"
#include "core/os/q7_socket.h"
#include "fblib/fb_sendfile.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/registry.h"
#include "platform/report.h"

namespace {

// What the blocks and the I/O driver write and the worker reads (under g_lock).
struct SendFileJob {
  uint8_t start_request;
  uint8_t abort_request;
  int16_t state;
  uint32_t timeout_ms;
  SendFileRequest request;
  SendFileProofBytes proof;
  // Counts the runs (sendfile_start) and the transfers handed over: a transfer of an earlier
  // run is ended when the next run starts, and no transfer's result lands on a later one.
  uint32_t run;
};

std::mutex g_lock;
SendFileJob g_job{0, 0, SENDFILE_IDLE, SENDFILE_TIMEOUT_MS, {}, kSendFileProofDefault, 0};
bool g_worker_started;  // under g_lock
std::atomic<bool> g_busy;  // the worker holds a transfer (socket, staging copy)
std::atomic<void (*)()> g_close_hook{nullptr};

bool running(int16_t state) { return state >= 1 && state <= 99; }

// The worker's own transfer.
struct Transfer {
  uint8_t step;  // 0 none, 1..9 below
  uint32_t run;
  SendFileRequest r;
  SendFileProofBytes proof;
  uint32_t timeout_ms;
  int32_t socket;
  FILE* staging;
  char staging_name[64];  // set only once the worker created the file
  uint32_t size, sent;
  uint16_t transfer_id;
  uint16_t chain;  // the proof of the last frame sent
  uint8_t challenge[8];
  uint8_t check[2];
  uint32_t progress;  // tick of the connect or of the last byte moved
};

uint32_t elapsed_since(uint32_t tick) { return (GetTickCount() - tick) % 86400000u; }

// An abort asked for, or a new run: the transfer goes no further.
bool cancelled(const Transfer& t) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_job.abort_request != 0 || g_job.run != t.run;
}

void set_progress(const Transfer& t, int16_t value) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_job.run == t.run && running(g_job.state)) g_job.state = value;
}

// The staging copy goes, and only it.
void drop_staging(Transfer* t) {
  if (t->staging) host_fclose(t->staging);
  t->staging = nullptr;
  if (t->staging_name[0]) DeleteFile(t->staging_name);
  t->staging_name[0] = 0;
}

// Closes the connection: the last of what the transfer holds.
void close_connection(Transfer* t) {
  if (void (*hook)() = g_close_hook.load()) hook();
  Q7Os_SocketClose(t->socket);
  t->socket = -1;
  t->step = 0;
  g_busy = false;
}

// Closes what the transfer holds, for a transfer whose result is not shown.
void finish(Transfer* t) {
  drop_staging(t);
  close_connection(t);
}

// Ends the transfer with `state`: -2 instead when an abort came meanwhile (the failure was
// its doing), nothing when it belongs to an earlier run.
// The result shows before the connection is closed (and once the staging copy is gone): a
// server that sees the end, and an application that starts again then, find the transfer
// over, and a start taken meanwhile waits for the worker to close this one.
void end(Transfer* t, int16_t state) {
  drop_staging(t);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_job.run == t->run) {
      if (state != SENDFILE_DONE && g_job.abort_request) {
        g_job.abort_request = 0;
        state = SENDFILE_ABORTED;
      }
      g_job.state = state;
    }
  }
  close_connection(t);
}

// Sends or receives `count` bytes in pieces of at most 800, sleeping 5 ms after a piece that
// did not move whole. Stops with the error flag on a broken connection or when nothing moved
// for longer than the time-out, and without it when the transfer is cancelled.
template <class Move>
uint32_t move_all(Transfer* t, uint32_t count, uint8_t* error, Move move) {
  *error = 0;
  uint32_t done = 0;
  while (done < count) {
    const uint32_t piece = count - done < 800 ? count - done : 800;
    uint8_t broken = 0;
    const uint16_t n = move(done, piece, &broken);
    if (broken) {
      *error = 1;
      break;
    }
    if (n > 0) {
      done += n;
      t->progress = GetTickCount();
    }
    if (n == piece) continue;
    if (elapsed_since(t->progress) > t->timeout_ms) {
      *error = 1;
      break;
    }
    if (cancelled(*t)) break;
    Sleep(5);
  }
  return done;
}

uint32_t sendfile_send_all(Transfer* t, uint32_t count, const uint8_t* data, uint8_t* error) {
  return move_all(t, count, error, [&](uint32_t at, uint32_t n, uint8_t* broken) {
    return Q7Os_TcpSend(t->socket, n, data + at, broken);
  });
}

uint32_t sendfile_recv_all(Transfer* t, uint32_t count, uint8_t* buffer, uint8_t* error) {
  return move_all(t, count, error, [&](uint32_t at, uint32_t n, uint8_t* broken) {
    return Q7Os_TcpRecv(t->socket, n, buffer + at, broken);
  });
}

bool send_whole(Transfer* t, const uint8_t* data, uint32_t n) {
  uint8_t error;
  return sendfile_send_all(t, n, data, &error) == n;
}

bool recv_whole(Transfer* t, uint8_t* buffer, uint32_t n) {
  uint8_t error;
  return sendfile_recv_all(t, n, buffer, &error) == n;
}

// ---- proofs: CRCs over buffers of a fixed arrangement, shared with the file server --------

// Appends bytes to a proof buffer (large enough for the largest arrangement).
struct ProofBuffer {
  uint8_t bytes[2 + SENDFILE_BLOCK + 4 + SENDFILE_NAME_MAX + 16];
  uint32_t n = 0;
  void add(const void* data, uint32_t count) {
    std::memcpy(bytes + n, data, count);
    n += count;
  }
  void add(uint8_t b) { bytes[n++] = b; }
  void add_password(const Transfer& t) { add(t.r.password, uint32_t(std::strlen(t.r.password))); }
  uint16_t crc() const { return Q7Util_Crc16(bytes, n); }
};

// Login proof k: the password, fixed byte k, challenge bytes 2k and 2k + 1.
uint16_t login_proof(const Transfer& t, int k) {
  ProofBuffer p;
  p.add_password(t);
  p.add(t.proof.login[k]);
  p.add(t.challenge[2 * k]);
  p.add(t.challenge[2 * k + 1]);
  return p.crc();
}

// The header's fields after its length, the two fixed header bytes, the check bytes, the
// password.
uint16_t header_proof(const Transfer& t, const uint8_t* fields, uint32_t n) {
  ProofBuffer p;
  p.add(fields, n);
  p.add(t.proof.header, 2);
  p.add(t.check, 2);
  p.add_password(t);
  return p.crc();
}

// The server's answer to the header: the fixed answer byte, the transfer id, the password.
uint16_t header_answer(const Transfer& t) {
  ProofBuffer p;
  p.add(t.proof.answer);
  p.add(uint8_t(t.transfer_id >> 8));
  p.add(uint8_t(t.transfer_id));
  p.add_password(t);
  return p.crc();
}

// A data block's reserved word and data, the previous proof, the check bytes, the password.
uint16_t block_proof(const Transfer& t, const uint8_t* reserved_and_data, uint32_t n) {
  ProofBuffer p;
  p.add(reserved_and_data, n);
  p.add(uint8_t(t.chain >> 8));
  p.add(uint8_t(t.chain));
  p.add(t.check, 2);
  p.add_password(t);
  return p.crc();
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// ---- the steps ------------------------------------------------------------------------------

// Copies the source to a staging copy of the worker's own, opened for reading. The state to
// end with when it fails, 0 when the copy is ready.
int16_t make_staging(Transfer* t) {
  uint64_t size = 0;
  if (!host_file_size(t->r.source, &size) || size == 0 || size > SENDFILE_MAX_SIZE)
    return SENDFILE_BAD_SOURCE;
  FILE* source = host_fopen(t->r.source, "rb");
  if (!source) return SENDFILE_BAD_SOURCE;
  // A name no one else has: created here, so deleting it later removes nothing but our copy.
  static uint32_t s_serial;
  for (int tries = 0; tries < 100 && !t->staging; ++tries) {
    std::snprintf(t->staging_name, sizeof t->staging_name, "\\Email_ETH\\sendfile_%u.stage",
                  ++s_serial);
    t->staging = host_fopen(t->staging_name, "w+bx");
    if (!t->staging && errno != EEXIST) break;
  }
  if (!t->staging) {
    t->staging_name[0] = 0;
    host_fclose(source);
    return SENDFILE_NO_STAGING;
  }
  // The snapshot is the bytes there now, up to the size seen; the file may change meanwhile.
  static uint8_t chunk[65536];
  uint64_t copied = 0;
  int16_t result = 0;
  while (copied < size && result == 0) {
    const size_t want = size - copied < sizeof chunk ? size_t(size - copied) : sizeof chunk;
    const size_t got = fread(chunk, 1, want, source);
    if (got == 0) {
      if (ferror(source)) result = SENDFILE_FAILED;
      break;
    }
    if (host_fwrite(chunk, 1, got, t->staging) != got) result = SENDFILE_NO_STAGING;
    copied += got;
    if (cancelled(*t)) result = SENDFILE_ABORTED;
  }
  host_fclose(source);
  if (result == 0 && copied == 0) result = SENDFILE_BAD_SOURCE;
  if (result == 0 && (fflush(t->staging) != 0 || fseek(t->staging, 0, SEEK_SET) != 0))
    result = SENDFILE_NO_STAGING;
  t->size = uint32_t(copied);
  return result;
}

void step(Transfer* t) {
  switch (t->step) {
    case 1: {  // connect
      uint8_t pending = 0;
      // The silence is counted from the tick before the connect: once the server has the
      // connection, the time-out's start is already taken, however late this thread runs on.
      t->progress = GetTickCount();
      if (Q7Os_TcpConnect(t->r.address, t->r.port, &t->socket, &pending) != 0)
        return end(t, SENDFILE_FAILED);
      t->step = 2;
      return;
    }
    case 2: {  // wait for the connection
      uint8_t error = 0;
      if (Q7Os_TcpCheckConnect(t->socket, &error) == 0) {
        t->step = 3;
        return;
      }
      if (error || elapsed_since(t->progress) > t->timeout_ms) return end(t, SENDFILE_FAILED);
      return;
    }
    case 3:  // the challenge
      if (!recv_whole(t, t->challenge, 8)) return end(t, SENDFILE_FAILED);
      t->check[0] = uint8_t(t->challenge[0] + t->challenge[1] + t->challenge[2] + t->challenge[3]);
      t->check[1] = uint8_t(t->challenge[4] + t->challenge[5] + t->challenge[6] + t->challenge[7]);
      t->step = 4;
      return;
    case 4: {  // login: length, user name, four proofs
      const uint32_t n = uint32_t(std::strlen(t->r.user));
      uint8_t frame[2 + SENDFILE_NAME_MAX + 8];
      put16(frame, uint16_t(n + 8));
      std::memcpy(frame + 2, t->r.user, n);
      for (int k = 0; k < 4; ++k) put16(frame + 2 + n + 2 * k, login_proof(*t, k));
      if (!send_whole(t, frame, 2 + n + 8)) return end(t, SENDFILE_FAILED);
      t->step = 5;
      return;
    }
    case 5: {  // login answer
      uint8_t answer[2];
      if (!recv_whole(t, answer, 2)) return end(t, SENDFILE_FAILED);
      if (answer[0] != 'O' || answer[1] != 'K') return end(t, SENDFILE_REFUSED);
      t->step = 6;
      return;
    }
    case 6: {  // the staging copy and the file header
      if (int16_t failed = make_staging(t)) return end(t, failed);
      t->transfer_id = uint16_t(GetTickCount());
      t->sent = 0;
      const uint32_t d = uint32_t(std::strlen(t->r.destination));
      uint8_t frame[2 + 12 + SENDFILE_PATH_MAX + 2];
      uint8_t* f = frame + 2;
      put16(f, t->transfer_id);
      put16(f + 2, t->r.file_number);
      put16(f + 4, 0);  // reserved
      for (int k = 0; k < 4; ++k) f[6 + k] = uint8_t(t->size >> (8 * k));  // little-endian
      std::memcpy(f + 10, t->r.destination, d);
      t->chain = header_proof(*t, f, 10 + d);
      put16(f + 10 + d, t->chain);
      put16(frame, uint16_t(d + 12));
      if (!send_whole(t, frame, 2 + 12 + d)) return end(t, SENDFILE_FAILED);
      t->step = 7;
      return;
    }
    case 7: {  // header answer
      uint8_t answer[2];
      if (!recv_whole(t, answer, 2)) return end(t, SENDFILE_FAILED);
      if (get16(answer) != header_answer(*t)) return end(t, SENDFILE_BAD_ANSWER);
      t->step = 8;
      return;
    }
    case 8: {  // one data block
      const uint32_t q = t->size - t->sent < SENDFILE_BLOCK ? t->size - t->sent : SENDFILE_BLOCK;
      uint8_t frame[2 + 2 + SENDFILE_BLOCK + 2];
      put16(frame, uint16_t(q + 4));
      put16(frame + 2, 0);  // reserved
      if (fread(frame + 4, 1, q, t->staging) != q) return end(t, SENDFILE_FAILED);
      t->chain = block_proof(*t, frame + 2, 2 + q);
      put16(frame + 4 + q, t->chain);
      if (!send_whole(t, frame, 2 + 2 + q + 2)) return end(t, SENDFILE_FAILED);
      t->sent += q;
      set_progress(*t, sendfile_progress(t->sent, t->size));
      if (t->sent < t->size) return;
      host_fclose(t->staging);
      t->staging = nullptr;
      DeleteFile(t->staging_name);
      t->staging_name[0] = 0;
      t->step = 9;
      return;
    }
    case 9: {  // the end answer echoes the last block's proof
      uint8_t answer[2];
      if (!recv_whole(t, answer, 2) || get16(answer) != t->chain) return end(t, SENDFILE_FAILED);
      return end(t, SENDFILE_DONE);
    }
    default:
      return end(t, SENDFILE_FAILED);
  }
}

// Staging copies an earlier process left (a power cut in a transfer) are the worker's own.
void remove_stale_staging() {
  WIN32_FIND_DATA data;
  HANDLE find = FindFirstFile(SENDFILE_STAGING_PATTERN, &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    char name[300];
    std::snprintf(name, sizeof name, "\\Email_ETH\\%s", data.cFileName);
    if (!(data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
      DeleteFile(name);
  } while (FindNextFile(find, &data));
  FindClose(find);
}

DWORD sendfile_worker(void*) {
  Transfer t{};
  t.socket = -1;
  remove_stale_staging();
  for (;;) {
    enum { kIdle, kStep, kAbort, kStale } what;
    uint32_t run = 0;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      run = g_job.run;
      if (t.step != 0 && t.run != g_job.run) {
        what = kStale;
      } else if (!running(g_job.state)) {
        what = kIdle;
      } else if (g_job.start_request && t.step == 0) {
        // A new transfer is taken only by an idle worker: the last one is closed and gone.
        g_job.start_request = 0;
        t.run = g_job.run;
        t.r = g_job.request;
        t.proof = g_job.proof;
        t.timeout_ms = g_job.timeout_ms;
        t.step = 1;
        g_busy = true;
        what = kStep;
      } else if (g_job.abort_request) {
        g_job.abort_request = 0;
        what = kAbort;
      } else {
        what = kStep;
      }
    }
    switch (what) {
      case kIdle:
        Sleep(20);
        break;
      case kStale:
        finish(&t);
        break;
      case kAbort:
        t.run = run;
        end(&t, SENDFILE_ABORTED);
        break;
      case kStep:
        if (t.step == 0) t.run = run;  // running with nothing taken: counts as an error
        step(&t);
        Sleep(5);
        break;
    }
  }
  return 0;
}

bool read_dword(HKEY key, const char* name, uint32_t max, uint32_t* value) {
  uint8_t data[4];
  DWORD size = sizeof data, type = 0;
  if (RegQueryValueEx(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) return false;
  uint32_t v = 0;
  std::memcpy(&v, data, 4);
  if (type != REG_DWORD || size != 4 || v > max) {
    platform_report("registry Comm\\Trelvane\\SendFile %s: not a dword of at most 0x%X; the "
                    "default stays",
                    name, max);
    return false;
  }
  *value = v;
  return true;
}

}  // namespace

SendFileProofBytes sendfile_read_proof_bytes() {
  SendFileProofBytes p = kSendFileProofDefault;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Comm\\Trelvane\\SendFile", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return p;
  uint32_t v;
  if (read_dword(key, "LoginProof", 0xFFFFFFFFu, &v))
    for (int k = 0; k < 4; ++k) p.login[k] = uint8_t(v >> (24 - 8 * k));
  if (read_dword(key, "HeaderProof", 0xFFFF, &v)) {
    p.header[0] = uint8_t(v >> 8);
    p.header[1] = uint8_t(v);
  }
  if (read_dword(key, "AnswerProof", 0xFF, &v)) p.answer = uint8_t(v);
  RegCloseKey(key);
  return p;
}

int16_t sendfile_progress(uint64_t sent, uint64_t size) {
  if (size == 0) return 1;
  const uint64_t percent = sent * 100 / size;
  return int16_t(percent < 1 ? 1 : percent > 99 ? 99 : percent);
}

bool sendfile_request(const SendFileRequest& request) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (running(g_job.state)) return false;
  g_job.request = request;
  g_job.start_request = 1;
  g_job.abort_request = 0;
  g_job.state = 1;
  ++g_job.run;
  return true;
}

void sendfile_request_abort() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_job.abort_request = 1;
  g_job.start_request = 0;
}

bool sendfile_worker_busy() { return g_busy; }

void sendfile_set_close_hook(void (*hook)()) { g_close_hook = hook; }

int16_t sendfile_state() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_job.state;
}

void sendfile_start() {
  const SendFileProofBytes proof = sendfile_read_proof_bytes();
  std::lock_guard<std::mutex> guard(g_lock);
  g_job.start_request = 0;
  g_job.abort_request = 0;
  g_job.state = SENDFILE_IDLE;
  g_job.timeout_ms = SENDFILE_TIMEOUT_MS;
  g_job.proof = proof;
  ++g_job.run;
  if (g_worker_started) return;
  HANDLE thread = CreateThread(nullptr, 0, sendfile_worker, nullptr, 0, nullptr);
  if (!thread) return;  // tried again at the next run's start
  g_worker_started = true;
  CeSetThreadPriority(thread, 125);
  CeSetThreadQuantum(thread, 2);
  CloseHandle(thread);
}

void sendfile_abort() { sendfile_request_abort(); }
