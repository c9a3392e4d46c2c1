// A small workstation client for tests and benchmarks. Every frame, request body and item
// is built and read here byte by byte from the protocol's layout, never through the driver's
// own encoder, so that a misreading on either side shows up as a disagreement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ws {

using Bytes = std::vector<uint8_t>;

// Request kinds of the runtime's own frame.
enum : uint8_t {
  kWorkstation = 1,
  kDownloadOpen = 2,
  kDownloadWrite = 3,
  kDownloadClose = 4,
  kStop = 5,
  kColdStart = 6,
  kHotStart = 7,
  kOnlineChange = 8,
  kStatusProbe = 21,
};

// Download targets.
enum : uint8_t { kTargetCode = 1, kTargetChange = 3 };

// Kind-1 request types and the item kinds this client reads.
enum : uint8_t { kTypePing = 1, kTypeRead = 2, kTypeImmediate = 3 };
enum : uint8_t {
  kItemIdent = 0,
  kItemName = 1,
  kItemStatus = 2,
  kItemMark = 3,
  kItemVersion = 4,
  kItemStamp = 5,
  kItemCode = 6,
  kItemPeriod = 7,
  kItemVar8 = 9,
  kItemVar16 = 10,
  kItemVar32 = 11,
  kItemVar64 = 12,
  kItemTime = 13,
  kItemString = 14,
  kItemProgram = 15,
  kItemError = 16,
};

// Immediate-code instruction numbers the workstation uses to write and force variables.
enum : uint16_t {
  kOpConst32 = 271,
  kOpConstString = 408,
  kOpLock32 = 273,
  kOpUnlock32 = 274,
  kOpLockString = 410,
  kOpUnlockString = 411,
};

// ---- layouts -------------------------------------------------------------------------
void put16(Bytes& b, uint16_t v);
void put32(Bytes& b, uint32_t v);
uint16_t get16(const uint8_t* p);
uint32_t get32(const uint8_t* p);

// 'Q' '7', big-endian length of kind and body, kind, body.
Bytes Frame(uint8_t kind, const Bytes& body);
// Kinds 2-4: target, 32-bit count, name, NUL, data.
Bytes DownloadBody(uint8_t target, uint32_t count, const std::string& name, const Bytes& data);
// Kinds 5-8: two option flags, name, NUL.
Bytes ControlBody(uint8_t flag1, uint8_t flag2, const std::string& name);
// Kind-1 body: tag, type, 16-bit data length, data.
Bytes RequestBody(uint8_t tag, uint8_t type, const Bytes& data);

struct Item {
  uint8_t kind;
  uint16_t index;
};
// Multi-item read data: count, then kind and 16-bit index per item.
Bytes ReadItemsData(const std::vector<Item>& items);

// One answered item of a multi-item read.
struct Value {
  uint8_t kind = 0;
  uint16_t index = 0;
  Bytes bytes;  // the value as sent
  // Variable kinds 9-14: the lock flag byte.
  bool locked() const { return !bytes.empty() && bytes[0] != 0; }
  // Variable kinds 9-13: the value after the lock flag, big-endian.
  uint64_t number() const;
  // Kind 14: the characters; kinds 0, 1: the text without its NUL.
  std::string text() const;
};
// Splits the answer data of a multi-item read; false when it does not match the layout.
bool ParseItems(const std::vector<Item>& asked, const Bytes& data, std::vector<Value>* out);

// Immediate code: d := v for a 32-bit variable; d := literal for a STRING; lock / unlock.
std::vector<uint16_t> WriteDint(uint16_t index, int32_t value);
std::vector<uint16_t> WriteString(uint16_t index, const std::string& text);
Bytes WordsBigEndian(const std::vector<uint16_t>& words);

// Reference CRC-16/MODBUS, bit by bit.
uint16_t Crc16(const uint8_t* p, size_t n);

// ---- transports ----------------------------------------------------------------------
// A byte stream to the driver: a TCP connection or one end of a serial line.
class Link {
 public:
  virtual ~Link() = default;
  virtual bool Send(const Bytes& data) = 0;
  // Reads exactly n bytes; false on time-out, close or error.
  virtual bool Receive(uint8_t* p, size_t n, int timeout_ms) = 0;
  // The serial link appends a CRC to every frame (high byte first for mark frames).
  virtual bool WithCrc() const { return false; }
};

class TcpLink : public Link {
 public:
  TcpLink() = default;
  ~TcpLink() override;
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;
  // Connects to 127.0.0.1:port, retrying until the time-out; TCP_NODELAY on. The default
  // leaves a driver started a moment ago room to come up on a loaded machine.
  bool Connect(uint16_t port, int timeout_ms = 30000);
  bool Send(const Bytes& data) override;
  bool Receive(uint8_t* p, size_t n, int timeout_ms) override;
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Talks through an open file descriptor (the master side of a pseudo-terminal).
class SerialLink : public Link {
 public:
  explicit SerialLink(int fd) : fd_(fd) {}
  bool Send(const Bytes& data) override;
  bool Receive(uint8_t* p, size_t n, int timeout_ms) override;
  bool WithCrc() const override { return true; }

 private:
  int fd_;
};

// ---- the client ----------------------------------------------------------------------
struct Answer {
  uint8_t tag = 0;
  uint8_t status = 0;
  Bytes data;
};

class Client {
 public:
  // The time-out is for one answer; the default is generous because a start answers only
  // after the application is built, which a sanitizer build on a busy machine makes slow.
  explicit Client(Link* link, int timeout_ms = 20000) : link_(link), timeout_ms_(timeout_ms) {}

  // Sends one frame and reads one answer frame: (kind, body after the kind byte).
  // False on transport failure, bad mark, bad CRC or length.
  bool Exchange(uint8_t kind, const Bytes& body, uint8_t* answer_kind, Bytes* answer_body);
  // Sends a ping and drops every answer frame before its own: after requests that timed out,
  // an answer that came late no longer stands in for the next one. False when none came.
  bool Sync();
  void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }
  // Kinds answered by a status frame: the 16-bit status, or -1 when the answer is missing
  // or not a status answer for this kind.
  int Status(uint8_t kind, const Bytes& body);
  // Kind-1 request of the given type; false when the answer is not a kind-1 answer with
  // this tag and a consistent data length.
  bool Request(uint8_t type, const Bytes& data, Answer* out);

  // Multi-item read; false when the request fails (status 255) or the answer does not parse.
  bool Read(const std::vector<Item>& items, std::vector<Value>* out);
  // One 32-bit variable: value and lock flag; false when the read fails.
  bool ReadDint(uint16_t index, int32_t* value, bool* locked = nullptr);
  bool ReadBool(uint16_t index, int* value, bool* locked = nullptr);  // an 8-bit variable
  bool ReadString(uint16_t index, std::string* value, bool* locked = nullptr);
  // Appends immediate code; the answer's status (0 done, 255 refused), -1 on failure.
  int Immediate(const std::vector<uint16_t>& words);

  // Streams an image into the target file in pieces of `piece` bytes: open, writes, close.
  // The first non-zero status, or -1 on transport failure; 0 when every step answered 0.
  int Download(uint8_t target, const Bytes& image, const std::string& name, size_t piece = 1000);
  int Stop() { return Status(kStop, ControlBody(0, 0, "q7")); }
  int ColdStart(const std::string& name, bool paused = false) {
    return Status(kColdStart, ControlBody(0, paused ? 1 : 0, name));
  }
  int HotStart(const std::string& name) { return Status(kHotStart, ControlBody(0, 0, name)); }

 private:
  bool SendFrame(uint8_t kind, const Bytes& body);
  bool ReceiveFrame(uint8_t* answer_kind, Bytes* answer_body);

  Link* link_;
  int timeout_ms_;
  uint8_t tag_ = 0;
};

// Sends "disc" to the discovery port on loopback and returns the answer text ("" when
// none came within the time-out).
std::string Discover(uint16_t udp_port = 11173, int timeout_ms = 30000);

}  // namespace ws
