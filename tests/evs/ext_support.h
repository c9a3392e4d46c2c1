// Shared pieces of the external-variable tests: link and entry records as the code image
// holds them, a consumer application run in this process, and a raw producer that speaks
// the event-server frames from their layout.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comm/q7_ext.h"
#include "core/vm/q7_database.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/evs/evs_client.h"
#include "tests/lifecycle/life_support.h"

namespace exttest {

using evstest::Bytes;

// A link record (little-endian): size, port, flags, first entry, count, address text.
void LinkRecord(Bytes& out, uint16_t port, uint16_t flags, uint16_t first, uint16_t count,
                const std::string& address = "127.0.0.1");
// A variable entry: type, kind, index, producer address (and a raw offset).
void VarEntry(Bytes& out, uint8_t type, uint8_t kind, uint16_t index, uint16_t address);

// One event record of a frame (big-endian).
Bytes EventRecord(uint8_t type, uint8_t sub, const Bytes& data, uint32_t date = 0,
                  uint32_t time = 0);
// A frame of events: 'Q' '7', length, kind 0x12, count, the records.
Bytes EventFrame(const std::vector<Bytes>& events, int count = -1);
// A variable event's data: address, type code, index, value bytes.
Bytes ValueData(uint16_t address, uint8_t type, const Bytes& value, uint16_t index = 1);
Bytes Be32(uint32_t v);

// An application in this process whose links are given; Cycle runs one kernel cycle.
class Consumer {
 public:
  explicit Consumer(Q7ImageBuilder builder);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;
  int rc() const { return rc_; }
  Q7Database* db() { return db_; }
  void Cycle(uint32_t advance_ms = 10);
  uint32_t tick() const { return tick_; }
  void SetTick(uint32_t t) { tick_ = t; }
  int32_t Dint(uint16_t index);
  float Real(uint16_t index);
  uint8_t Byte(uint16_t index);
  Q7ExtLink* Link(uint32_t i);

 private:
  std::unique_ptr<BuiltApp> app_;
  Q7Database* db_ = nullptr;
  int rc_ = -1;
  uint32_t tick_ = 100000;
};

// A producer on a loopback port and speaks raw bytes. The system gives the port when the
// producer binds it, so no other test can take it between a pick and the bind; one made
// with `listen` false holds its port and refuses connections until Listen().
class RawProducer {
 public:
  explicit RawProducer(bool listen = true);
  ~RawProducer();
  uint16_t port() const { return port_; }
  bool Listen();
  bool listening() const { return listening_; }
  // Takes a waiting connection (non-blocking); true once one is there.
  bool Accept();
  bool Send(const Bytes& bytes);
  // Reads what the consumer sent so far (non-blocking).
  Bytes Received();
  void CloseClient();
  bool connected() const { return client_ >= 0; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  bool listening_ = false;
  int client_ = -1;
  Bytes received_;
};

}  // namespace exttest
