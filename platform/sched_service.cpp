// The schedule service's state machine.
#include "platform/sched_service.h"

#include <cstring>

#include "core/os/q7_bytes.h"
#include "core/os/q7_clock.h"
#include "core/os/q7_crc.h"
#include "core/os/q7_socket.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/fleetmem.h"
#include "host/pac_sdk.h"
#include "platform/report.h"
#include "platform/sched_file.h"

// Carries schedule files and clock values between a PC tool and the controller in small steps.
// Each sched_poll_server call runs one step of the current state under the record's lock, and a
// partly moved message resumes at a later call from the received or sent count. Control goes from
// opening the listener through accepting and the handshake to judge_request, which picks the
// upload, download or clock branch. Finished transfers close the session, while a completed clock
// operation returns to the handshake on the same connection. The branches share the in, out and
// crc buffers, so a value needed later must be kept elsewhere.
SchedServer sched_server;
uint32_t sched_last_accept = 0;

namespace {

// Four value bytes and two proof bytes.
constexpr uint32_t kRequest = 6;
// Date and time of four bytes each, then a two-byte CRC.
constexpr uint32_t kClock = 10;
constexpr uint32_t kMaxBlocks = SCHED_BLOCK / 2;  // CRC entries the buffer holds

// Leaves the state alone: the caller must set it, as close_session and sched_stop_server do.
// Clearing the file pointer keeps a second call from closing the same file twice.
void drop_session(SchedServer* s) {
  s->received = s->sent = 0;
  Q7Os_SocketClose(s->session);
  s->session = -1;
  if (s->file) std::fclose(s->file);
  s->file = nullptr;
  s->blocks = 0;
}

// Ends the session; the service then waits for the next connection.
void close_session(SchedServer* s) {
  drop_session(s);
  s->state = SCHED_ACCEPT;
}

// While nothing moves: 0, or -1 once the session has been quiet too long (then closed).
int quiet(SchedServer* s, uint32_t now) {
  // The unsigned difference stays right when the tick counter wraps. A pause of exactly 30000 ms
  // is still allowed.
  if (now - s->last_activity <= SCHED_IDLE_MS) return 0;
  close_session(s);
  return -1;
}

// Moves the rest of a message of `want` bytes: 1 once it is complete, 0 while it is not,
// -1 when the session ended (peer closed, socket error or idle time-out).
int receive_message(SchedServer* s, uint8_t* into, uint32_t want, uint32_t now) {
  if (s->received < want) {
    uint8_t error = 0;
    uint16_t n = Q7Os_TcpRecv(s->session, want - s->received, into + s->received, &error);
    if (error) {
      close_session(s);
      return -1;
    }
    // No bytes and no error only means that nothing has arrived yet, so the idle limit decides.
    if (n == 0) return quiet(s, now);
    s->received += n;
    s->last_activity = now;
  }
  return s->received >= want ? 1 : 0;
}

// The sending twin of receive_message, with the same results. After -1 the state is already
// SCHED_ACCEPT, so callers go on only at 1 and otherwise return without touching the state. The
// buffer must stay unchanged between calls, because a partial send continues at from + sent.
int send_message(SchedServer* s, const uint8_t* from, uint32_t total, uint32_t now) {
  if (s->sent < total) {
    uint8_t error = 0;
    uint16_t n = Q7Os_TcpSend(s->session, total - s->sent, from + s->sent, &error);
    if (error) {
      close_session(s);
      return -1;
    }
    if (n == 0) return quiet(s, now);
    s->sent += n;
    s->last_activity = now;
  }
  return s->sent >= total ? 1 : 0;
}

// The message is complete: the next one starts from its first byte.
void next_message(SchedServer* s, int32_t state, uint8_t phase) {
  s->received = s->sent = 0;
  s->state = state;
  s->phase = phase;
}

// Byte i of the three inputs lands at 3i, 3i + 1 and 3i + 2, so challenge[1], k[1] and v[1] fill
// bytes 3, 4 and 5. The CRC then runs over all 12 bytes.
uint16_t proof_of(const uint8_t challenge[4], int32_t key, int32_t value) {
  uint8_t k[4], v[4], bytes[12];
  Q7_PutLE32(k, uint32_t(key));
  Q7_PutLE32(v, uint32_t(value));
  for (int i = 0; i < 4; ++i) {
    bytes[3 * i] = challenge[i];
    bytes[3 * i + 1] = k[i];
    bytes[3 * i + 2] = v[i];
  }
  return Q7Util_Crc16(bytes, sizeof bytes);
}

// Also closes the listener, which close_session keeps open for the next connection. The enabled
// flag, the key and open_reported survive.
void reset_context(SchedServer* s) {
  drop_session(s);
  Q7Os_SocketClose(s->listener);
  s->listener = -1;
  s->phase = 1;
  s->failed = 0;
  s->size = 0;
  s->transferred = 0;
  s->out_size = 0;
  std::memset(s->in, 0, sizeof s->in);
  Q7Util_InitCrc16();
}

// On failure the state stays SCHED_OPEN, so the next poll tries again. The failure is reported
// once, since only sched_enable_server clears open_reported.
bool open_server(SchedServer* s) {
  reset_context(s);
  int32_t listener = -1;
  const uint16_t port = uint16_t(host_pac_sched_port());
  if (Q7Os_TcpListen(port, 10, &listener) != 0) {
    if (!s->open_reported)
      platform_report("schedule service: cannot listen on TCP port %u (%s); trying again",
                      unsigned(port), Q7Os_SocketErrorText(Q7Os_LastOpenError()));
    s->open_reported = 1;
    return false;
  }
  s->listener = listener;
  return true;
}

void step_accept(SchedServer* s, uint32_t now) {
  if (now - sched_last_accept < SCHED_ACCEPT_MS) return;
  // Recorded before the attempt, so a try that finds no connection also starts the one-second
  // wait.
  sched_last_accept = now;
  int32_t session = Q7Os_TcpAccept(s->listener);
  if (session < 0) return;
  s->session = session;
  // Without this the idle time would be measured from the previous session's last activity.
  s->last_activity = now;
  next_message(s, SCHED_HANDSHAKE, 1);
}

// The request was received: what the proof allows.
void judge_request(SchedServer* s) {
  const int32_t value = int32_t(Q7_GetLE32(s->in));
  const bool passed = Q7_GetLE16(s->in + 4) == proof_of(s->challenge, s->key, value);
  if (!passed) {
    // Only a download or a clock read has a reply that can express refusal; with any other value
    // the session just closes.
    if (value == 0 || value == -1) {
      s->failed = 1;  // a size of -1 or the zero clock reply, then the tool closes
      next_message(s, value == 0 ? SCHED_DOWNLOAD_SIZE : SCHED_CLOCK_READ, 1);
    } else {
      close_session(s);
    }
    return;
  }
  s->size = value;
  s->transferred = 0;
  s->blocks = 0;
  s->failed = 0;
  // The upload overwrites s->in with file blocks and CRCs, so the request to be echoed at the end
  // is saved here.
  std::memcpy(s->reply, s->in, kRequest);
  if (value > 0) {
    if (uint32_t(value) > SCHED_FILE_MAX) {
      platform_report("schedule service: an upload of %d bytes refused (at most %u)", int(value),
                   unsigned(SCHED_FILE_MAX));
      close_session(s);
      return;
    }
    next_message(s, SCHED_UPLOAD_DATA, 1);
  } else if (value == 0) {
    next_message(s, SCHED_DOWNLOAD_SIZE, 1);
  } else if (value == -1) {
    next_message(s, SCHED_CLOCK_READ, 1);
  } else if (value == -2) {
    next_message(s, SCHED_CLOCK_SET, 1);
  } else {
    next_message(s, SCHED_HANDSHAKE, 1);  // no operation: a new challenge
  }
}

void step_handshake(SchedServer* s, uint32_t now) {
  if (s->phase == 1) {
    // While no byte has gone out, each step draws a new challenge. After a partial send it must
    // stay fixed, or the tool would hold a mix of two.
    if (s->sent == 0) {
      if (!CeGenRandom(sizeof s->challenge, s->challenge)) {
        close_session(s);
        return;
      }
      std::memcpy(s->out, s->challenge, sizeof s->challenge);
    }
    if (send_message(s, s->out, sizeof s->challenge, now) != 1) return;
    std::memset(s->in, 0, sizeof s->in);
    next_message(s, SCHED_HANDSHAKE, 0);
    return;
  }
  if (receive_message(s, s->in, kRequest, now) == 1) judge_request(s);
}

void step_upload_data(SchedServer* s, uint32_t now) {
  if (s->phase == 1) {
    // The staging file is emptied first, so no bytes of an earlier upload stay behind.
    s->file = host_fopen(kSchedStagingFile, "wb");
    if (!s->file) {
      quiet(s, now);  // tried again at the next step, for as long as the session may idle
      return;
    }
    next_message(s, SCHED_UPLOAD_DATA, 0);
    return;
  }
  const uint32_t rest = uint32_t(s->size) - s->transferred;
  // An upload of 4500 bytes arrives as blocks of 2000, 2000 and 500.
  const uint32_t want = rest < SCHED_BLOCK ? rest : SCHED_BLOCK;
  if (receive_message(s, s->in, want, now) != 1) return;
  if (host_fwrite(s->in, 1, want, s->file) != want) {
    platform_report("schedule service: the upload cannot be written to %s", kSchedStagingFile);
    close_session(s);
    return;
  }
  s->crc[s->blocks++] = Q7Util_Crc16(s->in, want);
  s->transferred += want;
  // Only the count is reset. Going through phase 1 again would reopen the staging file with "wb"
  // and lose the blocks already written.
  s->received = 0;
  if (s->transferred < uint32_t(s->size)) return;
  int closed = host_fclose(s->file);
  // Cleared before the result is checked, because close_session would otherwise close the file
  // again. Closing flushes buffered bytes, so a write error may show only here.
  s->file = nullptr;
  if (closed != 0) {
    platform_report("schedule service: the upload cannot be written to %s", kSchedStagingFile);
    close_session(s);
    return;
  }
  next_message(s, SCHED_UPLOAD_CRC, 1);
}

void step_upload_crc(SchedServer* s, uint32_t now) {
  // 4500 bytes give 4500 / 2000 + 1 = 3 entries, or 6 bytes on the wire; 4000 bytes also give 3,
  // for only 2 blocks.
  const uint32_t entries = uint32_t(s->size) / SCHED_BLOCK + 1;
  if (receive_message(s, s->in, entries * 2, now) != 1) return;
  // A size that is a multiple of 2000 has one entry more than blocks: it is not compared.
  for (uint32_t i = 0; i < s->blocks; ++i) {
    if (Q7_GetLE16(s->in + 2 * i) != s->crc[i]) {
      close_session(s);
      return;
    }
  }
  SchedError error;
  // Checked while still in staging, so a refused upload leaves the installed file untouched.
  if (sched_check_file(kSchedStagingFile, &error) != 0) {
    platform_report("schedule service: the uploaded schedule_in_pac.txt is refused (line %u: %s); "
                 "the installed file stays",
                 unsigned(error.line), error.text);
    close_session(s);
    return;
  }
  next_message(s, SCHED_INSTALL, 1);
}

void step_install(SchedServer* s) {
  // FALSE lets the copy replace an installed file that already exists.
  if (!CopyFile(kSchedStagingFile, kSchedInstalledFile, FALSE)) {
    platform_report("schedule service: schedule_in_pac.txt cannot be installed");
    close_session(s);
    return;
  }
  // Set only once the copy has succeeded; a failed copy returns with the register unchanged.
  UserShare_Set_Short(SCHED_RELOAD_REGISTER, 1);
  next_message(s, SCHED_UPLOAD_REPLY, 1);
}

void step_upload_reply(SchedServer* s, uint32_t now) {
  if (send_message(s, s->reply, kRequest, now) == 1) close_session(s);
}

// Bytes that still arrive are read and dropped, but they do restart the idle time.
void step_wait_close(SchedServer* s, uint32_t now) {
  uint8_t byte;
  uint8_t error = 0;
  uint16_t n = Q7Os_TcpRecv(s->session, 1, &byte, &error);
  if (error) {
    close_session(s);  // the tool closed: the expected end
  } else if (n) {
    s->last_activity = now;
  } else {
    quiet(s, now);
  }
}

void step_download_size(SchedServer* s, uint32_t now) {
  if (s->phase == 1) {
    int32_t answer = -1;
    if (!s->failed) {
      answer = 0;
      s->file = host_fopen(kSchedInstalledFile, "rb");
      long size = -1;
      if (s->file && std::fseek(s->file, 0, SEEK_END) == 0) size = std::ftell(s->file);
      // A file whose CRC list would not fit is not offered.
      if (size > 0 && size <= long(SCHED_FILE_MAX) && std::fseek(s->file, 0, SEEK_SET) == 0) {
        answer = int32_t(size);
      } else if (s->file) {
        std::fclose(s->file);
        s->file = nullptr;
      }
    }
    s->size = answer;
    s->transferred = 0;
    s->blocks = 0;
    // A refused proof sends -1 as four FF bytes. A file that is missing, empty or too large sends
    // 0.
    Q7_PutLE32(s->out, uint32_t(answer));
    s->phase = 0;
  }
  if (send_message(s, s->out, 4, now) != 1) return;
  next_message(s, s->size > 0 ? SCHED_DOWNLOAD_DATA : SCHED_WAIT_CLOSE, 1);
}

void step_download_data(SchedServer* s, uint32_t now) {
  if (s->phase == 1) {
    const uint32_t rest = uint32_t(s->size) - s->transferred;
    s->out_size = rest < SCHED_BLOCK ? rest : SCHED_BLOCK;
    // The size has already been promised to the tool, so a short read can only end the session.
    if (std::fread(s->out, 1, s->out_size, s->file) != s->out_size) {
      close_session(s);
      return;
    }
    s->phase = 0;
    s->sent = 0;
  }
  if (send_message(s, s->out, s->out_size, now) != 1) return;
  // Taken after the whole block has gone out, while s->out still holds it; the next phase 1
  // overwrites the buffer.
  s->crc[s->blocks++] = Q7Util_Crc16(s->out, s->out_size);
  s->transferred += s->out_size;
  if (s->transferred < uint32_t(s->size)) {
    next_message(s, SCHED_DOWNLOAD_DATA, 1);
    return;
  }
  std::fclose(s->file);
  s->file = nullptr;
  for (uint32_t i = 0; i < s->blocks && i < kMaxBlocks; ++i) Q7_PutLE16(s->out + 2 * i, s->crc[i]);
  // Two bytes per block sent: 4000 bytes give 2 blocks and a 4-byte list, without the extra entry
  // an upload carries.
  s->out_size = 2 * s->blocks;
  next_message(s, SCHED_DOWNLOAD_CRC, 0);
}

void step_download_crc(SchedServer* s, uint32_t now) {
  if (send_message(s, s->out, s->out_size, now) == 1) close_session(s);
}

void step_clock_read(SchedServer* s, uint32_t now) {
  // The reply is built once, so a send spread over several steps does not mix two clock readings.
  if (s->phase == 1) {
    uint32_t date = 0, time = 0;
    if (!s->failed) {
      const ClockSnapshot c = Q7Os_ReadClock();
      // 15 March 2024 becomes 20240315, and 13:45:02 becomes 134502 below.
      date = c.year * 10000u + c.month * 100u + c.day;
      time = c.hour * 10000u + c.minute * 100u + c.second;
    }
    Q7_PutLE32(s->out, date);
    Q7_PutLE32(s->out + 4, time);
    Q7_PutLE16(s->out + 8, Q7Util_Crc16(s->out, 8));
    s->phase = 0;
  }
  if (send_message(s, s->out, kClock, now) != 1) return;
  next_message(s, s->failed ? SCHED_WAIT_CLOSE : SCHED_CLOCK_READ_ACK, 1);
}

void step_clock_read_ack(SchedServer* s, uint32_t now) {
  // The two bytes are awaited but their content is not compared.
  if (receive_message(s, s->in, 2, now) == 1) next_message(s, SCHED_HANDSHAKE, 1);
}

// The controller's local time with the date and time of the message; false when they do not
// fit its fields or the platform refuses them.
bool set_clock(const uint8_t* m) {
  const int32_t date = int32_t(Q7_GetLE32(m)), time = int32_t(Q7_GetLE32(m + 4));
  // Keeps the year and hour quotients within a WORD, so the casts below cannot cut them. Other
  // impossible values, such as month 13, are left for SetLocalTime to refuse.
  if (date < 0 || time < 0 || date / 10000 > 0xFFFF || time / 10000 > 0xFFFF) return false;
  SYSTEMTIME t{};
  // Supplies the milliseconds, which the message does not carry.
  GetLocalTime(&t);
  t.wYear = WORD(date / 10000);
  t.wMonth = WORD(date / 100 % 100);
  t.wDay = WORD(date % 100);
  t.wHour = WORD(time / 10000);
  t.wMinute = WORD(time / 100 % 100);
  t.wSecond = WORD(time % 100);
  return SetLocalTime(&t) != FALSE;
}

void step_clock_set(SchedServer* s, uint32_t now) {
  if (receive_message(s, s->in, kClock, now) != 1) return;
  if (Q7_GetLE16(s->in + 8) != Q7Util_Crc16(s->in, 8) || !set_clock(s->in)) {
    close_session(s);
    return;
  }
  next_message(s, SCHED_CLOCK_SET_ACK, 1);
}

void step_clock_set_ack(SchedServer* s, uint32_t now) {
  if (s->phase == 1) {
    // s->in still holds the clock message, as next_message clears only the counts. Date 20240315
    // (BB D7 34 01) and time 134502 (66 0D 02 00) give BB 66 D7 0D.
    const uint8_t picked[4] = {s->in[0], s->in[4], s->in[1], s->in[5]};
    Q7_PutLE16(s->out, Q7Util_Crc16(picked, sizeof picked));
    s->phase = 0;
  }
  if (send_message(s, s->out, 2, now) == 1) next_message(s, SCHED_HANDSHAKE, 1);
}

}  // namespace

void sched_set_key(SchedServer* server, int32_t value) {
  std::lock_guard<std::mutex> guard(server->lock);
  server->key = value;
}

int sched_enable_server(SchedServer* server) {
  std::lock_guard<std::mutex> guard(server->lock);
  server->enabled = 1;
  // If the service was already running, the next step's reset_context drops its session and
  // listener before opening a new one.
  server->state = SCHED_OPEN;
  server->open_reported = 0;
  server->started = 1;
  return 1;
}

int sched_stop_server(SchedServer* server) {
  std::lock_guard<std::mutex> guard(server->lock);
  reset_context(server);
  server->enabled = 0;
  server->started = 0;
  server->state = SCHED_OPEN;
  return 1;
}

void sched_poll_server(SchedServer* s) {
  // Held for the whole step, so a stop or key change on another thread waits until the step is
  // over.
  std::lock_guard<std::mutex> guard(s->lock);
  if (!s->enabled) return;
  const uint32_t now = GetTickCount();
  switch (s->state.load()) {
    case SCHED_OPEN:
      if (open_server(s)) s->state = SCHED_ACCEPT;
      return;
    case SCHED_ACCEPT: step_accept(s, now); return;
    case SCHED_HANDSHAKE: step_handshake(s, now); return;
    case SCHED_UPLOAD_DATA: step_upload_data(s, now); return;
    case SCHED_DOWNLOAD_DATA: step_download_data(s, now); return;
    case SCHED_UPLOAD_CRC: step_upload_crc(s, now); return;
    case SCHED_INSTALL: step_install(s); return;
    case SCHED_WAIT_CLOSE: step_wait_close(s, now); return;
    case SCHED_UPLOAD_REPLY: step_upload_reply(s, now); return;
    case SCHED_DOWNLOAD_SIZE: step_download_size(s, now); return;
    case SCHED_DOWNLOAD_CRC: step_download_crc(s, now); return;
    case SCHED_CLOCK_READ: step_clock_read(s, now); return;
    case SCHED_CLOCK_SET: step_clock_set(s, now); return;
    case SCHED_CLOCK_READ_ACK: step_clock_read_ack(s, now); return;
    case SCHED_CLOCK_SET_ACK: step_clock_set_ack(s, now); return;
    default: close_session(s); return;
  }
}
