// The communication server's framing: up to three TCP clients on loopback and the serial
// link on a pseudo-terminal send what the input gives, while time passes between the bytes
// and clients go and come. Every complete request is served as the driver's main loop
// serves it (workstation requests and Modbus frames against a small application, the
// download and control frames parsed and answered with a status, file transfer by the
// server itself). Nothing may be read or written outside a slot's buffers, and one client's
// bytes never stop the others.
//
// The input (see Script): a byte of options (bit 0: the serial link is open), the start
// tick (dword); then steps, each an operation byte, a client byte (mod 3) and the
// operation's own bytes, followed by a poll and the serving of what is complete:
//   0 connect   1 send a piece as it stands   2 send a mark frame: a kind byte and a piece
//   of body, the length field made to fit   3 send a Modbus/TCP frame: a transaction word,
//   a unit byte and a piece of PDU, protocol 0 and the length made to fit
//   4 the line: a piece as it stands   5 the line: a mark frame (kind, body) with its CRC,
//   high byte first   6 the line: an RTU frame (address byte, PDU piece) with its CRC, low
//   byte first   7 time passes: a dword of ms (mod 100001), idle clients are closed
//   8 close   9 one more poll
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "comm/q7_cs.h"
#include "core/drv_glue.h"
#include "core/os/q7_crc.h"
#include "core/q7_vm_requests.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "core/vm/q7_mem.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_net.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/ce_serial.h"
#include "shell/main/start_routes.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/support/held_port.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::Script;

constexpr int kClients = 3;
constexpr int kLinePort = 5;

// The line's far end: the driver opens the slave side as COM5.
struct Line {
  int master = -1;
  Line() {
    int slave = -1;
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    termios t;
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ce_serial_map_port(kLinePort, name);
  }
  void write(const Bytes& b) const {
    if (master >= 0 && !b.empty()) (void)!::write(master, b.data(), b.size());
  }
};

// A small application with a slave map, for the workstation and Modbus requests.
Bytes Image() {
  Q7ImageBuilder b;
  b.app("CSFZ", 1);
  for (int i = 0; i < 4; ++i) {
    b.var_bool("B" + std::to_string(i));
    b.var_dint("D" + std::to_string(i), i);
    b.var_string("S" + std::to_string(i), 8, "txt");
  }
  b.var_real("R", 1.5f);
  b.modbus(Q7Fuzz_ModbusSection(1, 0));
  b.program("MAIN", {68});  // OP_RET
  return b.build();
}

// 'Q' '7', the length of kind and body, kind, body (and on the line the CRC, high first).
Bytes MarkFrame(uint8_t kind, const Bytes& body, bool line) {
  const size_t length = body.size() + 1;
  Bytes f = {'Q', '7', uint8_t(length >> 8), uint8_t(length), kind};
  f.insert(f.end(), body.begin(), body.end());
  if (line) {
    const uint16_t crc = Q7Util_Crc16(f.data(), uint32_t(f.size()));
    f.push_back(uint8_t(crc >> 8));
    f.push_back(uint8_t(crc));
  }
  return f;
}

// Transaction, protocol 0, length, unit, PDU.
Bytes MbapFrame(uint16_t tid, uint8_t unit, const Bytes& pdu) {
  const size_t length = pdu.size() + 1;
  Bytes f = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, uint8_t(length >> 8), uint8_t(length), unit};
  f.insert(f.end(), pdu.begin(), pdu.end());
  return f;
}

// Address, PDU, CRC low byte first.
Bytes RtuFrame(uint8_t address, const Bytes& pdu) {
  Bytes f = {address};
  f.insert(f.end(), pdu.begin(), pdu.end());
  const uint16_t crc = Q7Util_Crc16(f.data(), uint32_t(f.size()));
  f.push_back(uint8_t(crc));
  f.push_back(uint8_t(crc >> 8));
  return f;
}

// Every complete request, as the driver's main loop serves it.
void Serve(Q7CsServer* server, Q7Database* db) {
  int slot = 0;
  for (int kind, n = 0; n < 64 && (kind = Q7Cs_NextRequest(server, &slot)) != 0; ++n) {
    switch (kind) {
      case Q7CS_KIND_WORKSTATION:
        Q7VM_ServeRequest(server, db, slot);
        break;
      case Q7CS_KIND_MODBUS_RTU:
      case Q7CS_KIND_MODBUS_TCP:
        Q7VM_ServeModbusFrame(server, db, kind, slot);
        break;
      case Q7CS_KIND_DL_OPEN:
      case Q7CS_KIND_DL_WRITE:
      case Q7CS_KIND_DL_CLOSE: {
        Q7DownloadParams params{};
        Q7Cs_SendStatus(server, slot, Q7Cs_GetDownloadRequest(server, slot, &params) ? 0 : 1);
        break;
      }
      case Q7CS_KIND_STOP:
      case Q7CS_KIND_COLD_START:
      case Q7CS_KIND_HOT_START:
      case Q7CS_KIND_ONLINE_CHANGE: {
        Q7StartRequest request{};
        Q7Cs_SendStatus(server, slot, Q7Cs_GetControlRequest(server, slot, &request) ? 0 : 1);
        break;
      }
      default:
        Q7Cs_SendStatus(server, slot, 1);
    }
    Q7Cs_ReleaseRequest(server, slot);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Held for the process: each input's listener binds it beside the hold.
  static const testwire::HeldPort held;
  const uint16_t port = held.port();
  static const Line line;
  static const Bytes image = [] {
    char root[] = "/tmp/q7_cs_fuzz.XXXXXX";  // file transfer reads and writes below ROOT
    if (mkdtemp(root)) host_set_root(root);
    shell_install_route("database services");
    host_hold_tick(true);
    return Image();
  }();
  static Q7CsServer server;
  Script s(data, size);
  Q7CodeImage im{image.data(), uint32_t(image.size())};
  Q7FuzzDb fdb;
  if (!Q7Fuzz_Build(&im, &fdb) || fdb.rc != 0) {
    Q7Fuzz_Stop(&fdb);
    Q7DB_ReleaseImage(&im);
    return 0;
  }
  const bool serial = s.byte() & 1;
  Q7CsSettings settings{port, 0, serial ? "COM5:115200,N,8,1" : nullptr, 0, 1};
  uint32_t now = s.dword();
  host_set_tick(now);
  Q7Cs_Open(&server, &settings);
  int clients[kClients] = {-1, -1, -1};
  for (int step = 0; step < 256 && s.more(); ++step) {
    const unsigned op = s.pick(10);
    int& c = clients[s.pick(kClients)];
    switch (op) {
      case 0:
        if (c < 0) c = q7fuzz::Connect(port);
        break;
      case 1:
        q7fuzz::SendPiece(c, s, 1100);
        break;
      case 2: {
        const uint8_t kind = s.byte();
        const Bytes f = MarkFrame(kind, s.piece(1100), false);
        q7fuzz::Send(c, f.data(), f.size());
        break;
      }
      case 3: {
        const uint16_t tid = s.word();
        const uint8_t unit = s.byte();
        const Bytes f = MbapFrame(tid, unit, s.piece(300));
        q7fuzz::Send(c, f.data(), f.size());
        break;
      }
      case 4:
        line.write(s.piece(1100));
        break;
      case 5: {
        const uint8_t kind = s.byte();
        line.write(MarkFrame(kind, s.piece(1100), true));
        break;
      }
      case 6: {
        const uint8_t address = s.byte();
        line.write(RtuFrame(address, s.piece(300)));
        break;
      }
      case 7:
        now += s.dword() % 100001u;
        host_set_tick(now);
        Q7Cs_CloseIdleSlots(&server, now, Q7CS_IDLE_TIMEOUT_MS);
        break;
      case 8:
        q7fuzz::Close(&c);
        break;
      default:
        Q7Cs_Poll(&server);
    }
    Q7Cs_Poll(&server);
    Serve(&server, fdb.db);
    for (int fd : clients) q7fuzz::Drain(fd);
    q7fuzz::Drain(line.master);
  }
  for (int& c : clients) q7fuzz::Close(&c);
  Q7Cs_Close(&server);
  q7fuzz::Drain(line.master);
  Q7Fuzz_Stop(&fdb);
  Q7DB_ReleaseImage(&im);
  return 0;
}
