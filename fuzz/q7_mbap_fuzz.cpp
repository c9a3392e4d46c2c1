// Modbus/TCP framing (the MBAP head) from both ends, on loopback. Nothing may be read or
// written outside a frame, the data areas or the map.
//
// The input (see Script): a byte whose bit 0 picks the end, then steps of an operation
// byte and its own bytes.
// Master (bit 0 set): the master's TCP and UDP connections (reconnecting at once) ask a fake
// slave; after each step the master polls once and the fake slave reads its requests.
//   0 a piece as it stands on TCP   1 a TCP answer: a piece of PDU in a head with the
//   transaction id and unit asked, protocol 0 and the length made to fit   2 a TCP answer
//   with the head as given: transaction, protocol and length words, a unit byte, a PDU piece
//   3 a UDP answer as in 1 to the last datagram, from the slave asked (or, with a first byte
//   that is odd, from another sender)   4 time passes: a word of ms (mod 2001)   5 the
//   slave drops the TCP connection   6 one more poll
// Slave (bit 0 clear): a unit word (mod 257, the slave block's unit id, 0 the map's own);
//   steps into a Modbus-only server as a TCP slave block runs it, and a UDP slave:
//   0 connect   1 a piece as it stands on TCP   2 a Modbus/TCP frame: transaction word,
//   unit byte, PDU piece, the length made to fit   3 the same as a datagram to the UDP
//   slave   4 a datagram in RTU framing: a piece and its CRC (low byte first)   5 close
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/modbus/q7_mb.h"
#include "comm/q7_cs.h"
#include "core/os/q7_crc.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_net.h"
#include "shell/main/start_routes.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/support/held_port.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::Script;

// Sockets and ports of the process: the fake slave's (TCP and UDP, and a stranger that was
// not asked), and those of the TCP and UDP slaves under test.
struct Ports {
  testwire::HeldPort slave_tcp_held, slave_udp_held{testwire::PortKind::kUdp};
  uint16_t tcp = 0, udp = 0, slave_tcp = 0, slave_udp = 0;
  int listener = -1, udp_slave = -1, stranger = -1, udp_server = -1;
  Ports() {
    listener = q7fuzz::Listen(&tcp);
    udp_slave = q7fuzz::Udp(&udp);
    uint16_t any = 0;
    stranger = q7fuzz::Udp(&any);
    slave_tcp = slave_tcp_held.port();  // each input's listener binds it beside the hold
    slave_udp = slave_udp_held.port();
    slave_udp_held.release();  // the UDP slave binds it now
    int32_t s = -1;
    if (Q7Mb_OpenUdpSlave(slave_udp, &s) == 0) udp_server = s;
  }
};

Bytes Image(const Ports& ports) {
  shell_install_route("database services");
  Q7ImageBuilder b;
  b.app("MBAPFZ", 1);
  b.modbus(Q7Fuzz_ModbusSection(ports.tcp, ports.udp, 1));
  b.program("MAIN", {68});  // OP_RET
  return b.build();
}

// Transaction, protocol, length, unit, PDU.
Bytes Frame(uint16_t tid, uint16_t proto, uint16_t length, uint8_t unit, const Bytes& pdu) {
  Bytes f = {uint8_t(tid >> 8),    uint8_t(tid),    uint8_t(proto >> 8), uint8_t(proto),
             uint8_t(length >> 8), uint8_t(length), unit};
  f.insert(f.end(), pdu.begin(), pdu.end());
  return f;
}

// An answer to `asked` (its transaction id and unit, protocol 0, the length made to fit).
Bytes Answer(const Bytes& asked, const Bytes& pdu) {
  const uint16_t tid = asked.size() >= 7 ? uint16_t(asked[0] << 8 | asked[1]) : 0;
  const uint8_t unit = asked.size() >= 7 ? asked[6] : 0;
  return Frame(tid, 0, uint16_t(pdu.size() + 1), unit, pdu);
}

void Read(int fd, Bytes* into) {
  uint8_t b[512];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, b, sizeof b)) > 0;)
    into->insert(into->end(), b, b + n);
}

// The last whole request the fake slave received over TCP (taken off the stream).
void TakeRequests(Bytes* stream, Bytes* last) {
  while (stream->size() >= 7) {
    const size_t n = 6 + size_t(stream->at(4) << 8 | stream->at(5));
    if (stream->size() < n) break;
    last->assign(stream->begin(), stream->begin() + long(n));
    stream->erase(stream->begin(), stream->begin() + long(n));
  }
}

void Master(Script& s, Q7MbConfig* config, const Ports& ports) {
  Q7Mb_OpenMaster(config);
  int slave = -1;
  Bytes stream, asked, datagram;
  uint16_t master_port = 0;
  uint32_t now = 100000;
  for (int step = 0; step < 256 && s.more(); ++step) {
    switch (s.pick(7)) {
      case 0:
        q7fuzz::SendPiece(slave, s, 1100);
        break;
      case 1: {
        const Bytes f = Answer(asked, s.piece(300));
        q7fuzz::Send(slave, f.data(), f.size());
        break;
      }
      case 2: {
        const uint16_t tid = s.word(), proto = s.word(), length = s.word();
        const uint8_t unit = s.byte();
        const Bytes f = Frame(tid, proto, length, unit, s.piece(300));
        q7fuzz::Send(slave, f.data(), f.size());
        break;
      }
      case 3: {
        const bool stranger = s.byte() & 1;
        const Bytes f = Answer(datagram, s.piece(300));
        if (master_port)
          q7fuzz::SendTo(stranger ? ports.stranger : ports.udp_slave, master_port, f.data(),
                         f.size());
        break;
      }
      case 4:
        now += s.word() % 2001u;
        break;
      case 5:
        q7fuzz::Close(&slave);
        stream.clear();
        break;
      default:
        Q7Mb_PollMaster(config, now);
    }
    Q7Mb_PollMaster(config, now);
    if (slave < 0) slave = q7fuzz::Accept(ports.listener);
    Read(slave, &stream);
    TakeRequests(&stream, &asked);
    uint8_t b[300];
    for (size_t n; (n = q7fuzz::RecvFrom(ports.udp_slave, b, sizeof b, &master_port)) > 0;)
      datagram.assign(b, b + n);
  }
  Q7Mb_CloseMaster(config);
  q7fuzz::Close(&slave);
  q7fuzz::CloseWaiting(ports.listener);
  q7fuzz::Drain(ports.udp_slave);
  q7fuzz::Drain(ports.stranger);
}

// Every complete request of the Modbus-only server, as a TCP slave block serves it.
void ServeBlock(Q7CsServer* server, Q7MbConfig* config, uint16_t unit) {
  int slot = 0;
  for (int kind, n = 0; n < 64 && (kind = Q7Cs_NextModbusOnlyRequest(server, &slot)) != 0; ++n) {
    const uint8_t* frame = Q7Cs_GetRequestFrame(server, slot);
    uint8_t* answer = Q7Cs_GetAnswerFrame(server, slot);
    if (kind == Q7CS_KIND_MODBUS_TCP && frame && answer) {
      const uint16_t len =
          Q7Mb_ServeFrameAs(config, frame, Q7Cs_GetRequestLength(server, slot), answer, 1, unit);
      if (len) Q7Cs_SendRawAnswer(server, slot, len);
    }
    Q7Cs_ReleaseRequest(server, slot);
  }
}

void Slave(Script& s, Q7Database* db, Q7MbConfig* config, const Ports& ports) {
  static Q7CsServer server;
  Q7CsSettings settings{ports.slave_tcp, 1, nullptr, 0, 1};
  Q7Cs_Open(&server, &settings);
  int client = -1;
  uint16_t any = 0;
  int udp_client = q7fuzz::Udp(&any);
  const uint16_t unit = uint16_t(s.word() % 257u);
  for (int step = 0; step < 256 && s.more(); ++step) {
    const unsigned op = s.pick(6);
    switch (op) {
      case 0:
        if (client < 0) client = q7fuzz::Connect(ports.slave_tcp);
        break;
      case 1:
        q7fuzz::SendPiece(client, s, 1100);
        break;
      case 2:
      case 3: {
        const uint16_t tid = s.word();
        const uint8_t to = s.byte();
        const Bytes pdu = s.piece(300);
        const Bytes f = Frame(tid, 0, uint16_t(pdu.size() + 1), to, pdu);
        if (op == 2) {
          q7fuzz::Send(client, f.data(), f.size());
        } else {
          q7fuzz::SendTo(udp_client, ports.slave_udp, f.data(), f.size());
          Q7Mb_ServeUdp(db, ports.udp_server, 0, unit, nullptr);
        }
        break;
      }
      case 4: {
        Bytes f = s.piece(300);
        const uint16_t crc = Q7Util_Crc16(f.data(), uint32_t(f.size()));
        f.push_back(uint8_t(crc));
        f.push_back(uint8_t(crc >> 8));
        q7fuzz::SendTo(udp_client, ports.slave_udp, f.data(), f.size());
        Q7Mb_ServeUdp(db, ports.udp_server, 1, unit, nullptr);
        break;
      }
      default:
        q7fuzz::Close(&client);
    }
    Q7Cs_Poll(&server);
    ServeBlock(&server, config, unit);
    q7fuzz::Drain(client);
    q7fuzz::Drain(udp_client);
  }
  q7fuzz::Close(&client);
  q7fuzz::Close(&udp_client);
  Q7Cs_Close(&server);
  q7fuzz::Drain(ports.udp_server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Ports ports;
  static const Bytes image = Image(ports);
  if (ports.listener < 0 || ports.udp_slave < 0 || ports.udp_server < 0) return 0;
  Script s(data, size);
  Q7CodeImage im{image.data(), uint32_t(image.size())};
  Q7FuzzDb fdb;
  if (Q7Fuzz_Build(&im, &fdb) && fdb.rc == 0) {
    auto* config = reinterpret_cast<Q7MbConfig*>(Q7DB_TableData(fdb.db, Q7TB_MODBUS));
    if (s.byte() & 1) Master(s, config, ports);
    else Slave(s, fdb.db, config, ports);
  }
  Q7Fuzz_Stop(&fdb);
  Q7DB_ReleaseImage(&im);
  return 0;
}
