// Test fixture for the communication server: a controllable tick, the reported error
// texts, a dispatcher like the main loop's, and a client that builds frames byte by byte
// from their layout (never through the server's own encoder).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "comm/q7_cs.h"

using Bytes = std::vector<uint8_t>;

namespace cstest {

// The tick drv_get_tick returns in these tests (starts above 0).
extern uint32_t g_tick;
// Texts passed to drv_report_error.
extern std::vector<std::string> g_reports;

// What the test dispatcher saw.
struct Seen {
  int kind;
  int slot;
  Bytes frame;       // the complete request as the server holds it
  int params_ok;     // Q7Cs_GetDownloadRequest / Q7Cs_GetControlRequest result
  uint8_t target;
  uint32_t count;
  std::string name;
  Bytes data;        // download data (count bytes, when readable)
  uint8_t flag1, flag2;
};

// Serves every waiting request the way the main loop does: kinds 2..8 answer status 0
// when their parameters read, else 1; Modbus frames (16, 17) are echoed raw; kind 1 goes
// through Q7Cs_ServeRequest; any other kind answers status 1.
void serve_all(Q7CsServer* server, std::vector<Seen>* seen);
// Poll + serve, `rounds` times.
void pump(Q7CsServer* server, std::vector<Seen>* seen, int rounds = 1);

// Mark frame: 'Q' '7', L = 1 + body size, kind, body.
Bytes mark_frame(uint8_t kind, const Bytes& body);
// Reference CRC-16/MODBUS, bit by bit.
uint16_t crc16(const uint8_t* p, size_t n);
inline uint16_t crc16(const Bytes& b) { return crc16(b.data(), b.size()); }

// Loopback client sockets (blocking with short time-outs).
int tcp_connect(uint16_t port);
bool send_all(int fd, const Bytes& data);
// How long a test waits for something that must happen: long enough for a loaded machine
// (two cores, sanitizers, parallel tests); only a failing test waits that long.
constexpr int kWaitMs = 15000;

// Reads what arrives while the server is pumped, until `n` bytes, a closed or reset
// connection, or the time is up. A positive `rounds` pumps only that many times instead:
// for checks that nothing comes.
Bytes read_n(int fd, size_t n, Q7CsServer* server, std::vector<Seen>* seen, int rounds = 0);
// True when the peer closed or reset the connection (pumping meanwhile, until the time is
// up or, with a positive `rounds`, for that many pumps).
bool peer_closed(int fd, Q7CsServer* server, std::vector<Seen>* seen, int rounds = 0);
// Pumps until done() holds or the time is up; returns done().
bool pump_until(Q7CsServer* server, std::vector<Seen>* seen, const std::function<bool()>& done);
// Steps until done() holds or the time is up (1 ms apart); returns done().
bool wait_until(const std::function<bool()>& done, const std::function<void()>& step = {});
void close_fd(int fd);

// A temporary controller root (the upload file lives below it) and its removal.
std::string make_temp_root();
void remove_temp_root(const std::string& root);

// 7-byte status answer as the layout gives it.
Bytes status_answer(uint8_t kind, uint16_t status);

}  // namespace cstest
