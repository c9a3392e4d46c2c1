// A file server of the file-sending protocol on loopback, written from the protocol's layout
// (challenge, login with four proofs, header and its answer, chained data blocks, end echo),
// with its own CRC. It checks every proof the client sends, records what arrived, and
// misbehaves on request. Connections are served one after the other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class ServerMode {
  kNormal,
  kRefuse,        // answers the login with "NO"
  kWrongAnswer,   // a header answer one bit off
  kSilent,        // accepts and never sends the challenge
  kDrop,          // closes after `drop_after` data blocks
  kWrongEndEcho,  // the end answer one bit off
  kSlowReader,    // a small receive buffer, no reading for 1 s, then a few bytes at a time
  kStall,         // stops reading after `drop_after` data blocks, keeps the connection
  kSilentAtLogin, // takes the login and never answers it
  kSilentAtEnd,   // takes every data block and never sends the end answer
  kHeldAcks,      // holds back its acknowledgements, as a server with delayed ACKs does
};

// The fixed proof bytes the server and the client share.
struct ServerProof {
  uint8_t login[4] = {0x51, 0x37, 0x4C, 0x47};
  uint8_t header[2] = {0x46, 0x48};
  uint8_t answer = 0x41;
};

// What one connection brought.
struct ServerSession {
  uint16_t peer_port = 0;  // the client's port of the connection
  std::string user;
  bool logged_in = false;
  bool header = false;  // a header with a valid proof arrived
  uint16_t transfer_id = 0, file_number = 0, reserved = 0;
  uint32_t size = 0;
  std::string destination;
  std::vector<uint8_t> data;
  std::vector<uint32_t> blocks;  // data bytes of each block
  std::vector<std::chrono::steady_clock::time_point> arrivals;  // when each block was read
  bool complete = false;         // every byte arrived and the end answer went out
  bool client_closed = false;    // the client ended the connection
  std::string fault;             // a proof that did not check, a frame out of shape
};

class FileServer {
 public:
  explicit FileServer(ServerMode mode, std::string password = "secret", ServerProof proof = {},
                      int drop_after = 2);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // A port in 1000..9999 (the range the client accepts); 0 when none could be bound.
  uint16_t port() const { return port_; }
  std::vector<ServerSession> sessions() const;
  // The last session (an empty one before the first connection).
  ServerSession last() const;
  size_t connections() const;
  // The two characters that accept a login ("OK" unless set).
  void answer_login_with(const std::string& two);

 private:
  void run();
  void serve(int fd);
  bool read_exact(int fd, uint8_t* buffer, size_t n, ServerSession* s);
  bool send_all(int fd, const void* data, size_t n);
  void wait_for_close(int fd, ServerSession* s);
  void update(const ServerSession& s);

  ServerMode mode_;
  std::string password_;
  ServerProof proof_;
  int drop_after_;
  std::string login_answer_ = "OK";  // under lock_
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<ServerSession> sessions_;
  std::thread thread_;
};

// CRC-16/MODBUS, bit by bit.
uint16_t TestCrc16(const std::vector<uint8_t>& bytes);
