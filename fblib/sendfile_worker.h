// The file-sending worker: one transfer at a time to a remote file server, on a thread of its
// own, in the server's protocol (challenge and login, file header, chained data blocks, end
// echo). SEND_FILE_TO hands it a checked request; SEND_FILE_STATE reads its state.
#pragma once

#include <cstdint>

// States: 0 idle, 1..99 running (progress in percent), 100 done, negative an error.
enum : int16_t {
  SENDFILE_IDLE = 0,
  SENDFILE_DONE = 100,
  SENDFILE_FAILED = -1,     // connection, send or receive failed or timed out, a read failed,
                            // the end answer differed
  SENDFILE_ABORTED = -2,    // SEND_FILE_ABORT or the application's stop
  SENDFILE_REFUSED = -3,    // login answer not "OK"
  SENDFILE_BAD_ANSWER = -4, // header answer differed
  SENDFILE_BAD_SOURCE = -5, // source missing, empty or too large
  SENDFILE_NO_STAGING = -6, // staging copy could not be made
};

constexpr uint32_t SENDFILE_MAX_SIZE = 20000000;  // bytes
constexpr uint32_t SENDFILE_BLOCK = 498;          // data bytes per block at most
constexpr uint32_t SENDFILE_TIMEOUT_MS = 20000;
constexpr int SENDFILE_NAME_MAX = 32;   // user name, password
constexpr int SENDFILE_PATH_MAX = 128;  // destination and source paths

// A transfer as SEND_FILE_TO took it, every field checked.
struct SendFileRequest {
  char address[16];  // dotted IPv4
  uint16_t port;
  char user[SENDFILE_NAME_MAX + 1];
  char password[SENDFILE_NAME_MAX + 1];
  uint16_t file_number;
  char destination[SENDFILE_PATH_MAX + 1];
  char source[SENDFILE_PATH_MAX + 1];  // a controller path the application may use
};

// The fixed bytes of the proofs, shared with the file server: one for each of the four login
// proofs, two in the header proof, one in the server's header answer. A setting (registry
// "Comm\Trelvane\SendFile"); these are its defaults.
struct SendFileProofBytes {
  uint8_t login[4];
  uint8_t header[2];
  uint8_t answer;
};
constexpr SendFileProofBytes kSendFileProofDefault = {{0x51, 0x37, 0x4C, 0x47}, {0x46, 0x48}, 0x41};

// The settings as the registry gives them ("LoginProof", "HeaderProof", "AnswerProof",
// REG_DWORD); a value missing keeps its default, one out of range is reported and ignored.
SendFileProofBytes sendfile_read_proof_bytes();

// At the first cycle of every run: requests cleared, state 0, the proof-byte settings read;
// the worker thread is created the first time. A transfer still held from the run before is
// ended (its staging copy removed) before the worker takes the next one.
void sendfile_start();
// At every application stop: a running transfer ends with -2 at the worker's next turn.
void sendfile_abort();

// Hands the request to the worker: start request on, abort request off, state 1. False (and
// nothing changes) while a transfer is running.
bool sendfile_request(const SendFileRequest& request);
void sendfile_request_abort();
int16_t sendfile_state();
// True while the worker holds a transfer: from taking a start until its connection is closed
// and its staging copy gone.
bool sendfile_worker_busy();
// Test hook: called on the worker thread when a transfer has ended, just before its
// connection is closed (null: none).
void sendfile_set_close_hook(void (*hook)());
// The state while a transfer runs, after `sent` of `size` bytes: 1..99.
int16_t sendfile_progress(uint64_t sent, uint64_t size);

// The staging copies' names: "\Email_ETH\sendfile_<n>.stage" (a driver file while it exists).
constexpr const char* SENDFILE_STAGING_PATTERN = "\\Email_ETH\\sendfile_*.stage";
