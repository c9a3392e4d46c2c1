// Modbus slave: requests of other masters answered from the slave maps (coils, discrete
// inputs, holding and input registers, each block backed by its request's data area), the
// device identification, and the UDP slave of the slave blocks.
//
// Everything in a request comes from the peer: the function's quantity is held to the
// protocol's limits, the byte count must be what the quantity needs and the frame must hold
// it, and the whole range must lie in one block, before any map byte is read or written.
#include <cstring>

#include "comm/modbus/q7_mb.h"
#include "comm/modbus/q7_mb_records.h"
#include "core/os/q7_crc.h"
#include "core/os/q7_socket.h"
#include "core/vm/q7_database.h"

namespace {

constexpr uint8_t kMeiDeviceId = 14;  // the MEI type of device identification
constexpr uint8_t kReadBasic = 1, kReadIndividual = 4;  // its read codes
// The limit keeps each object's length inside its single length byte and bounds the basic
// identification answer at 8 + 3 * (2 + 51) = 167 bytes.
constexpr uint32_t kIdText = 51;
// Holds the longest answer built here: a read of 2000 bits or 125 registers gives 3 + 250 bytes,
// plus 6 for the MBAP head or 2 for the CRC.
constexpr uint32_t kUdpMax = 300;

struct DeviceId {
  char vendor[kIdText + 1];
  char product[kIdText + 1];
  char revision[kIdText + 1];
  // Served one at a time as the identification objects 0x80 to 0x87.
  uint16_t words[8];
};
// One identity for the whole process, whichever map or socket is asked. It starts zeroed, so until
// texts are set the fallbacks in identification() are sent.
DeviceId g_id{};

const char* id_text(const char* stored, const char* fallback) { return stored[0] ? stored : fallback; }

// Clearing all 52 bytes first keeps the text terminated, because strncpy writes at most 51 and
// adds no NUL to a longer source. A null source leaves the text empty, which brings the fallback
// back.
void set_text(char* dst, const char* src) {
  std::memset(dst, 0, kIdText + 1);
  if (src) std::strncpy(dst, src, kIdText);
}

// A block of the map: its request, source record and data.
struct Block {
  Q7MbRequest* request;
  Q7MbSrcRequest src;
  uint8_t* data;
  // Same layout as the data and src.size bytes behind it: one bit per coil, or 0xFFFF per
  // register, set when a master has written that item. Null for read-only areas.
  uint8_t* marks;  // writable areas only
};

// The first block of the area that holds the whole range A..A+N-1 (computed in 32 bits);
// its last access is stamped.
bool find_area(Q7MbConfig* c, Q7MbNode* map, uint16_t area, uint32_t a, uint32_t n, Block* out) {
  // Walks the map's requests by index through their next links. A range that runs across two
  // adjoining blocks is refused, since a single block must hold all of it.
  for (uint16_t i = map->first_request; i != Q7MB_NONE;) {
    Q7MbRequest* r = q7mb_request(c, i);
    if (!r) return false;
    Q7MbSrcRequest src = q7mb_src_request(r->source);
    // With start 100 and quantity 10, A = 108 and N = 2 end at 110 and fit, while N = 3 ends at
    // 111 and does not. In 16 bits A = 65535 with N = 2 would wrap to 1 and seem to fit.
    if (src.code == area && a >= src.start && a + n <= uint32_t(src.start) + src.quantity) {
      uint8_t* data = q7mb_data(c, r);
      if (!data) return false;
      *out = {r, src, data, q7mb_writable_area(area) ? data + src.size : nullptr};
      q7mb_now(&r->date, &r->time);
      return true;
    }
    i = r->next;
  }
  return false;
}

// Bits count from the lowest of each byte, as Modbus packs them: index 10 is bit 2 of byte 1.
bool get_bit(const uint8_t* bits, uint32_t i) { return (bits[i / 8] >> (i % 8)) & 1; }
void put_bit(uint8_t* bits, uint32_t i, bool on) {
  uint8_t m = uint8_t(1u << (i % 8));
  bits[i / 8] = on ? uint8_t(bits[i / 8] | m) : uint8_t(bits[i / 8] & ~m);
}

// Reads the first two request bytes, so callers must have at least the unit id and function code
// in hand.
uint16_t exception(const uint8_t* pdu, uint8_t* out, uint8_t code) {
  out[0] = pdu[0];
  out[1] = uint8_t(pdu[1] | Q7MB_FC_EXCEPTION);
  out[2] = code;
  return 3;
}

uint16_t read_bits(Q7MbConfig* c, Q7MbNode* map, const uint8_t* pdu, uint8_t* out) {
  // Bytes 2 to 5 are read without a length test here; serve_pdu has already turned away
  // fixed-layout requests under 6 bytes.
  uint32_t a = Q7_GetBE16(pdu + 2), n = Q7_GetBE16(pdu + 4);
  Block b;
  // The read's function code is the number of the area it reads.
  if (n < 1 || n > Q7MB_MAX_READ_BITS || !find_area(c, map, pdu[1], a, n, &b))
    return exception(pdu, out, Q7MB_EX_ILLEGAL_DATA_ADDRESS);
  // Rounds up to whole bytes: 8 bits need 1, 9 need 2, and the limit of 2000 needs 250, which
  // still fits the count byte.
  uint32_t count = (n - 1) / 8 + 1;
  out[2] = uint8_t(count);
  // The loop only sets bits, so the bytes must start at zero; this also leaves the unused high
  // bits of the last byte at 0.
  std::memset(out + 3, 0, count);
  for (uint32_t i = 0; i < n; ++i)
    if (get_bit(b.data, a - b.src.start + i)) out[3 + i / 8] |= uint8_t(1u << (i % 8));
  return uint16_t(3 + count);
}

uint16_t register_area(uint8_t code) {
  return code == Q7MB_FC_READ_HOLDING_REGISTERS ? Q7MB_AREA_HOLDING_REGISTERS
                                                : Q7MB_AREA_INPUT_REGISTERS;
}

uint16_t read_registers(Q7MbConfig* c, Q7MbNode* map, const uint8_t* pdu, uint8_t* out) {
  uint32_t a = Q7_GetBE16(pdu + 2), n = Q7_GetBE16(pdu + 4);
  Block b;
  if (n < 1 || n > Q7MB_MAX_READ_REGS || !find_area(c, map, register_area(pdu[1]), a, n, &b))
    return exception(pdu, out, Q7MB_EX_ILLEGAL_DATA_ADDRESS);
  out[2] = uint8_t(2 * n);
  // The map holds registers in the machine's order at two bytes each, so each one is turned to
  // big-endian on its way out. The offset counts from the block's start, not from address 0.
  for (uint32_t i = 0; i < n; ++i)
    Q7_PutBE16(out + 3 + 2 * i, q7mb_reg(b.data + 2 * (a - b.src.start + i)));
  return uint16_t(3 + 2 * n);
}

// The normal answer to a write repeats the unit id, function code, address, and value or quantity;
// for a multiple write the byte count and data are left off.
uint16_t echo(const uint8_t* pdu, uint8_t* out) {
  std::memcpy(out, pdu, 6);
  return 6;
}

uint16_t write_coil(Q7MbConfig* c, Q7MbNode* map, const uint8_t* pdu, uint8_t* out) {
  uint32_t a = Q7_GetBE16(pdu + 2);
  Block b;
  if (!find_area(c, map, Q7MB_AREA_COILS, a, 1, &b))
    return exception(pdu, out, Q7MB_EX_ILLEGAL_DATA_ADDRESS);
  uint32_t i = a - b.src.start;
  put_bit(b.data, i, Q7_GetBE16(pdu + 4) != 0);
  // The mark goes to the same index as the data, so a write is recorded even when the value did
  // not change.
  put_bit(b.marks, i, true);
  return echo(pdu, out);
}

uint16_t write_register(Q7MbConfig* c, Q7MbNode* map, const uint8_t* pdu, uint8_t* out) {
  uint32_t a = Q7_GetBE16(pdu + 2);
  Block b;
  if (!find_area(c, map, Q7MB_AREA_HOLDING_REGISTERS, a, 1, &b))
    return exception(pdu, out, Q7MB_EX_ILLEGAL_DATA_ADDRESS);
  uint32_t i = a - b.src.start;
  q7mb_set_reg(b.data + 2 * i, Q7_GetBE16(pdu + 4));
  q7mb_set_reg(b.marks + 2 * i, 0xFFFF);
  return echo(pdu, out);
}

uint16_t write_coils(Q7MbConfig* c, Q7MbNode* map, const uint8_t* pdu, uint16_t len, uint8_t* out) {
  uint32_t a = Q7_GetBE16(pdu + 2), n = Q7_GetBE16(pdu + 4);
  Block b;
  // The order matters: len < 7 is tested before pdu[6] is read, and find_area comes last so that a
  // malformed request does not stamp the block. For 10 coils the byte count must be 2 and the
  // request at least 9 bytes long.
  if (n < 1 || n > Q7MB_MAX_WRITE_BITS || len < 7 || pdu[6] != (n + 7) / 8 ||
      len < 7u + pdu[6] || !find_area(c, map, Q7MB_AREA_COILS, a, n, &b))
    return exception(pdu, out, Q7MB_EX_ILLEGAL_DATA_ADDRESS);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t at = a - b.src.start + i;
    put_bit(b.data, at, get_bit(pdu + 7, i));
    put_bit(b.marks, at, true);
  }
  return echo(pdu, out);
}

uint16_t write_registers(Q7MbConfig* c, Q7MbNode* map, const uint8_t* pdu, uint16_t len,
                         uint8_t* out) {
  uint32_t a = Q7_GetBE16(pdu + 2), n = Q7_GetBE16(pdu + 4);
  Block b;
  // The same chain as for coils, with two bytes per register: 2 registers need a byte count of 4
  // and at least 11 bytes. The limit of 123 gives 246, so the count fits its byte.
  if (n < 1 || n > Q7MB_MAX_WRITE_REGS || len < 7 || pdu[6] != 2 * n || len < 7u + pdu[6] ||
      !find_area(c, map, Q7MB_AREA_HOLDING_REGISTERS, a, n, &b))
    return exception(pdu, out, Q7MB_EX_ILLEGAL_DATA_ADDRESS);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t at = a - b.src.start + i;
    q7mb_set_reg(b.data + 2 * at, Q7_GetBE16(pdu + 7 + 2 * i));
    q7mb_set_reg(b.marks + 2 * at, 0xFFFF);
  }
  return echo(pdu, out);
}

// Writes id, length and text without its NUL, and returns the offset where the next object goes.
uint16_t put_object(uint8_t* out, uint16_t at, uint8_t id, const char* text) {
  size_t n = std::strlen(text);
  out[at] = id;
  out[at + 1] = uint8_t(n);
  std::memcpy(out + at + 2, text, n);
  return uint16_t(at + 2 + n);
}

// Device identification. Its error answer is the runtime's four bytes.
uint16_t identification(const uint8_t* pdu, uint16_t len, uint8_t* out) {
  // Device identification is not among the fixed-length functions, so as few as two bytes can
  // arrive here. Absent fields read as 0, and such a request ends in the error answer below.
  uint8_t mei = len > 2 ? pdu[2] : 0;
  uint8_t read = len > 3 ? pdu[3] : 0;
  uint8_t object = len > 4 ? pdu[4] : 0;
  out[0] = pdu[0];
  if (mei == kMeiDeviceId && len >= 5 && read == kReadBasic && object <= 2) {
    const char* texts[3] = {id_text(g_id.vendor, "Morvek"), id_text(g_id.product, "Q7"),
                            id_text(g_id.revision, "3.2.170504")};
    // The last byte is the number of objects that follow. Starting at object 1 gives 2: the
    // product and the revision.
    uint8_t head[8] = {pdu[0], Q7MB_FC_DEVICE_ID, kMeiDeviceId, kReadBasic, kReadBasic, 0, 0,
                       uint8_t(3 - object)};
    std::memcpy(out, head, 8);
    uint16_t at = 8;
    for (uint8_t id = object; id <= 2; ++id) at = put_object(out, at, id, texts[id]);
    return at;
  }
  if (mei == kMeiDeviceId && len >= 5 && read == kReadIndividual && object >= 0x80 &&
      object <= 0x87) {
    // The last two bytes are the object's id and its length, always 2 because each object is one
    // word. Object 0x82 thus returns words[2], for 12 bytes in all.
    uint8_t head[10] = {pdu[0], Q7MB_FC_DEVICE_ID, kMeiDeviceId, kReadIndividual, 0x83, 0, 0, 1,
                        object, 2};
    std::memcpy(out, head, 10);
    Q7_PutBE16(out + 10, g_id.words[object - 0x80]);
    return 12;
  }
  out[1] = uint8_t(Q7MB_FC_DEVICE_ID | Q7MB_FC_EXCEPTION);
  out[2] = mei;
  out[3] = 1;
  return 4;
}

// One request PDU (unit id first) of `len` bytes into `out`; the answer's length.
uint16_t serve_pdu(Q7MbConfig* c, Q7MbNode* map, const uint8_t* pdu, uint16_t len, uint8_t* out) {
  uint8_t code = pdu[1];
  out[0] = pdu[0];
  out[1] = code;
  // Code 0 is no function: it answers illegal function whatever its length.
  bool fixed = code <= Q7MB_FC_WRITE_SINGLE_REGISTER || code == Q7MB_FC_DIAGNOSTICS ||
               code == Q7MB_FC_WRITE_MULTIPLE_COILS || code == Q7MB_FC_WRITE_MULTIPLE_REGISTERS;
  // The handlers for these codes read two 16-bit fields at bytes 2 to 5 unchecked, so this test
  // must stay ahead of the switch.
  if (fixed && code != 0 && len < 6) return exception(pdu, out, Q7MB_EX_ILLEGAL_DATA_ADDRESS);
  switch (code) {
    case Q7MB_FC_READ_COILS: case Q7MB_FC_READ_DISCRETE_INPUTS:
      return read_bits(c, map, pdu, out);
    case Q7MB_FC_READ_HOLDING_REGISTERS: case Q7MB_FC_READ_INPUT_REGISTERS:
      return read_registers(c, map, pdu, out);
    case Q7MB_FC_WRITE_SINGLE_COIL: return write_coil(c, map, pdu, out);
    case Q7MB_FC_WRITE_SINGLE_REGISTER: return write_register(c, map, pdu, out);
    case Q7MB_FC_WRITE_MULTIPLE_COILS: return write_coils(c, map, pdu, len, out);
    case Q7MB_FC_WRITE_MULTIPLE_REGISTERS: return write_registers(c, map, pdu, len, out);
    case Q7MB_FC_DIAGNOSTICS:
      // Only sub-function 0, the loopback, is supported; its answer is the request's first six
      // bytes.
      if (Q7_GetBE16(pdu + 2) != 0) return exception(pdu, out, Q7MB_EX_ILLEGAL_FUNCTION);
      return echo(pdu, out);
    case Q7MB_FC_DEVICE_ID: return identification(pdu, len, out);
    default: return exception(pdu, out, Q7MB_EX_ILLEGAL_FUNCTION);
  }
}

}  // namespace

Q7MbNode* Q7Mb_FindSlaveMap(Q7MbConfig* config, const char* map_name) {
  // Map names and unit ids are read from the section's records, so without a section no map can be
  // used.
  if (!config || !q7mb_section().bytes) return nullptr;
  // No name selects the default map, stored as a table offset where 0 means there is none.
  if (!map_name || !map_name[0]) {
    if (!config->default_map) return nullptr;
    return reinterpret_cast<Q7MbNode*>(q7mb_base(config) + config->default_map);
  }
  // Master nodes are passed over, and the first slave node whose text equals the name exactly
  // wins.
  for (uint32_t i = 0; i < config->node_count; ++i) {
    Q7MbNode* n = q7mb_node(config, i);
    if ((n->flags & Q7MB_NF_SLAVE) && std::strcmp(q7mb_src_node(n->source).text, map_name) == 0)
      return n;
  }
  return nullptr;
}

uint16_t Q7Mb_ServeFrameEx(Q7MbConfig* config, const uint8_t* request, uint16_t length,
                           uint8_t* answer, int tcp, uint16_t unit, const char* map_name) {
  // A result of 0 means that nothing is to be sent. The answer buffer's size is not passed in, so
  // the caller must provide room for the longest answer, 259 bytes with the MBAP head.
  Q7MbNode* map = Q7Mb_FindSlaveMap(config, map_name);
  if (!map || !request || !answer) return 0;
  const uint8_t* pdu = request;
  uint16_t len = length;
  if (tcp) {
    // The MBAP head: protocol 0 and a length that the frame holds.
    if (length < 8 || Q7_GetBE16(request + 2) != 0) return 0;
    // The MBAP length counts from the unit id: a 12-byte read request carries 6. Bytes past that
    // length are ignored, because len is taken from the head.
    uint16_t mbap = Q7_GetBE16(request + 4);
    if (mbap < 2 || mbap > 254 || mbap + 6u > length) return 0;
    pdu = request + 6;
    len = mbap;
  } else if (length < 2) {
    return 0;
  }
  // A unit of 0 from the caller means the one configured in the map's node record.
  uint16_t own = unit ? unit : q7mb_src_node(map->source).port_or_unit;
  // Unit 0 is accepted beside the own one. Requests for other units get silence instead of an
  // exception, as another slave may be the one addressed.
  if (pdu[0] != 0 && pdu[0] != own) return 0;
  uint8_t* out = tcp ? answer + 6 : answer;
  uint16_t n = serve_pdu(config, map, pdu, len, out);
  if (!tcp) return pdu[0] == 0 ? 0 : n;  // a serial broadcast is not answered
  // The transaction id goes back unchanged, since the master matches answers to its requests by
  // it.
  answer[0] = request[0];
  answer[1] = request[1];
  answer[2] = answer[3] = 0;
  Q7_PutBE16(answer + 4, n);
  return uint16_t(n + 6);
}

uint16_t Q7Mb_ServeFrameAs(Q7MbConfig* config, const uint8_t* request, uint16_t length,
                           uint8_t* answer, int tcp, uint16_t unit) {
  return Q7Mb_ServeFrameEx(config, request, length, answer, tcp, unit, nullptr);
}

uint16_t Q7Mb_ServeRequest(Q7MbConfig* config, const uint8_t* request, uint16_t length,
                           uint8_t* answer, int tcp) {
  return Q7Mb_ServeFrameEx(config, request, length, answer, tcp, 0, nullptr);
}

// ---- UDP slave -----------------------------------------------------------------------------

int Q7Mb_OpenUdpSlave(uint16_t port, int32_t* socket) {
  int32_t s = -1;
  int rc = Q7Os_UdpOpen(port, &s) == 0 ? 0 : 1;
  // On failure the caller gets -1, which Q7Mb_CloseUdpSlave and Q7Mb_ServeUdp both ignore.
  if (socket) *socket = rc == 0 ? s : -1;
  return rc;
}

void Q7Mb_CloseUdpSlave(int32_t socket) {
  if (socket >= 0) Q7Os_SocketClose(socket);
}

void Q7Mb_ServeUdp(Q7Database* db, int32_t socket, int rtu, uint16_t unit, const char* map_name) {
  if (!db || socket < 0) return;
  auto* config = reinterpret_cast<Q7MbConfig*>(Q7DB_TableData(db, Q7TB_MODBUS));
  uint8_t request[kUdpMax];
  uint8_t answer[kUdpMax];
  Q7Os_SockAddr from{};
  // At most one datagram is handled per call, so a waiting queue empties over repeated calls.
  uint16_t n = Q7Os_UdpRecvFrom(socket, request, kUdpMax, &from);
  if (n == 0 || from.family == 0) return;
  uint16_t len;
  if (rtu) {
    // The shortest RTU frame is unit id, function code and two CRC bytes; this also keeps n - 2
    // from going below 2.
    if (n < 4) return;
    len = Q7Mb_ServeFrameEx(config, request, uint16_t(n - 2), answer, 0, unit, map_name);
    if (len) {
      // The CRC covers the finished answer and is appended low byte first, as RTU requires. A
      // silent result has len 0 and must stay without one, or two stray bytes would be sent.
      uint16_t crc = Q7Util_Crc16(answer, len);
      answer[len] = uint8_t(crc);
      answer[len + 1] = uint8_t(crc >> 8);
      len = uint16_t(len + 2);
    }
  } else {
    len = Q7Mb_ServeFrameEx(config, request, n, answer, 1, unit, map_name);
  }
  if (len) Q7Os_UdpSendTo(socket, &from, answer, len);
}

// ---- identification ------------------------------------------------------------------------

void Q7Mb_SetDeviceId(const char* vendor, const char* product, const char* revision,
                      const uint16_t* words, uint32_t count) {
  set_text(g_id.vendor, vendor);
  set_text(g_id.product, product);
  set_text(g_id.revision, revision);
  // Without words all eight go back to 0.
  if (!words || count == 0) {
    std::memset(g_id.words, 0, sizeof g_id.words);
    return;
  }
  // Words past the eighth are ignored. With a count of 3, entries 3 to 7 keep what an earlier call
  // stored.
  for (uint32_t i = 0; i < count && i < 8; ++i) g_id.words[i] = words[i];
}
