// The schedule service (TCP 49495, controller.txt sched_port): a PC tool uploads and downloads "schedule_in_pac.txt"
// and reads and sets the controller clock, every request behind a challenge and a proof of
// the handshake value from the application's scheduler record. One non-blocking state
// machine that the monitor thread steps every 20 ms while the service is started; one
// connection at a time.
//
// Wire format (integers 32-bit little-endian, check values CRC-16/MODBUS low byte first):
//   challenge   controller -> tool   4 random bytes
//   request     tool -> controller   value (n > 0 upload, 0 download, -1 clock read, -2 clock
//                                    set, below -2 a new challenge), proof
//   proof       the CRC over c0 k0 v0 c1 k1 v1 c2 k2 v2 c3 k3 v3: challenge bytes c, handshake
//               value bytes k, request value bytes v, each little-endian
//   upload      the n bytes in blocks of 2000 (the last shorter), then n / 2000 + 1 CRCs, one
//               per block (an n that is a multiple of 2000 sends one more, not compared); the
//               request is echoed once the file is checked and installed
//   download    the size (0 no file, -1 proof refused), the blocks, one CRC per block
//   clock read  date (y x 10000 + m x 100 + d), time (h x 10000 + min x 100 + s), CRC of the
//               8 bytes (all zero but the CRC when the proof was refused); then the tool's
//               2-byte acknowledgement
//   clock set   date, time, CRC of the 8 bytes; answered with the CRC over the date's and the
//               time's low bytes d0 t0 d1 t1
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

constexpr uint32_t SCHED_BLOCK = 2000;
constexpr uint32_t SCHED_IDLE_MS = 30000;
constexpr uint32_t SCHED_ACCEPT_MS = 1000;

enum SchedState : int32_t {
  SCHED_OPEN = 0,
  SCHED_ACCEPT = 1,
  SCHED_HANDSHAKE = 2,
  SCHED_UPLOAD_DATA = 3,
  SCHED_DOWNLOAD_DATA = 4,
  SCHED_UPLOAD_CRC = 5,
  SCHED_INSTALL = 6,
  SCHED_WAIT_CLOSE = 7,
  SCHED_UPLOAD_REPLY = 8,
  SCHED_DOWNLOAD_SIZE = 9,
  SCHED_DOWNLOAD_CRC = 10,
  SCHED_CLOCK_READ = 11,
  SCHED_CLOCK_SET = 12,
  SCHED_CLOCK_READ_ACK = 13,
  SCHED_CLOCK_SET_ACK = 14,
};

struct SchedServer {
  // Held by every step and by the configuration and stop, which run on other threads.
  std::mutex lock;
  std::atomic<int32_t> state{SCHED_OPEN};
  std::atomic<uint8_t> started{0};  // the monitor steps the service only while set
  std::atomic<uint8_t> enabled{0};
  int32_t key = 0;                  // handshake value
  int32_t listener = -1, session = -1;
  uint8_t phase = 1;       // 1: the state's first half (send, prepare, open) is due
  uint8_t failed = 0;      // a download or clock read whose proof was refused
  uint32_t received = 0, sent = 0;  // bytes of the current message moved so far
  uint8_t challenge[4] = {};
  uint8_t in[SCHED_BLOCK] = {};
  uint8_t out[SCHED_BLOCK] = {};
  uint32_t out_size = 0;
  uint8_t reply[6] = {};
  uint16_t crc[SCHED_BLOCK / 2] = {};  // one per block
  FILE* file = nullptr;
  uint32_t blocks = 0;
  int32_t size = 0;          // the upload's request value, or the downloaded file's size
  uint32_t transferred = 0;  // bytes of the file moved so far
  uint32_t last_activity = 0;  // tick of the last successful send or receive
  uint8_t open_reported = 0;   // a listener that would not open was reported
};

extern SchedServer sched_server;
// Tick of the last accept attempt.
extern uint32_t sched_last_accept;

void sched_set_key(SchedServer* server, int32_t value);
// Enabled, state OPEN, started: the listener opens at the next step. 1.
int sched_enable_server(SchedServer* server);
// Closes the listener and the session, clears the enabled and started flags. 1.
int sched_stop_server(SchedServer* server);
// One step of the current state; nothing while the service is not enabled.
void sched_poll_server(SchedServer* server);
