// The pair link's formats: both halves build and read their bytes here only.
#include "redundancy/q7_red_wire.h"

#include <cstring>

#include "core/os/q7_bytes.h"
#include "core/os/q7_crc.h"

// ---- messages ------------------------------------------------------------------------------

void Q7Red_PutMessage(uint8_t out[4], char a, char b) {
  out[0] = '{';
  out[1] = uint8_t(a);
  out[2] = uint8_t(b);
  out[3] = '}';
}

// Checks the braces only: the two letters pass through unjudged, so each caller tests them itself.
// On false, a and b are left unwritten.
bool Q7Red_GetMessage(const uint8_t in[4], char* a, char* b) {
  if (in[0] != '{' || in[3] != '}') return false;
  *a = char(in[1]);
  *b = char(in[2]);
  return true;
}

// ---- code-information block ----------------------------------------------------------------

void Q7Red_PutCodeInfo(const Q7RedCodeInfo& info, uint8_t out[Q7RED_CODE_INFO_SIZE]) {
  // Bytes that no field below reaches go out as zero, among them the mirror pairs when mirroring
  // is 0.
  std::memset(out, 0, Q7RED_CODE_INFO_SIZE);
  Q7Red_PutMessage(out, info.role, '1');
  Q7_PutBE32(out + 4, info.crc);
  Q7_PutBE32(out + 8, info.size);
  out[12] = info.mirroring;
  // The mirror pairs start at byte 13 and must end before the line codes at 45, which leaves room
  // for 16 pairs of two bytes.
  for (int i = 0; i < Q7RED_MIRRORS && info.mirroring; ++i) {
    out[13 + 2 * i] = info.mirror[i].com;
    out[14 + 2 * i] = info.mirror[i].timeout_s;
  }
  // Ports count from 1: port 1 lands at byte 45, port 2 at 49. The codes must end before byte 205,
  // so the layout has room for 40 ports.
  for (int port = 1; port <= Q7RED_LINE_PORTS; ++port) {
    uint8_t* p = out + 45 + 4 * (port - 1);
    p[0] = info.line[port].baud;
    p[1] = info.line[port].parity;
    p[2] = info.line[port].data;
    p[3] = info.line[port].stop;
  }
  Q7_PutBE32(out + 205, info.sched_size);
  // The schedule CRC goes low byte first, unlike the big-endian fields before it: 0x1234 is sent
  // as 0x34, 0x12. The reader puts it together in the same order.
  out[209] = uint8_t(info.sched_crc);
  out[210] = uint8_t(info.sched_crc >> 8);
}

bool Q7Red_GetCodeInfo(const uint8_t in[Q7RED_CODE_INFO_SIZE], Q7RedCodeInfo* info) {
  char role, one;
  // A refused block leaves *info as it was, since the struct is reset only after this test. The
  // role letter itself is not checked here.
  if (!Q7Red_GetMessage(in, &role, &one) || one != '1') return false;
  *info = Q7RedCodeInfo{};
  info->role = role;
  info->crc = Q7_GetBE32(in + 4);
  info->size = Q7_GetBE32(in + 8);
  info->mirroring = in[12];
  // With mirroring 0 the pairs in the block are ignored and the entries keep the zeros of the
  // reset above.
  for (int i = 0; i < Q7RED_MIRRORS && info->mirroring; ++i)
    info->mirror[i] = Q7RedMirror{in[13 + 2 * i], in[14 + 2 * i]};
  for (int port = 1; port <= Q7RED_LINE_PORTS; ++port) {
    const uint8_t* p = in + 45 + 4 * (port - 1);
    info->line[port] = ComLineCodes{p[0], p[1], p[2], p[3]};
  }
  info->sched_size = Q7_GetBE32(in + 205);
  info->sched_crc = uint16_t(in[209] | in[210] << 8);
  return true;
}

// ---- standby status block ------------------------------------------------------------------

void Q7Red_PutStatusBlock(const Q7RedStandbyStatus& s, uint8_t out[Q7RED_STATUS_BLOCK_SIZE]) {
  std::memset(out, 0, Q7RED_STATUS_BLOCK_SIZE);
  Q7Red_PutMessage(out, 'S', s.running ? 'R' : '0');
  out[4] = s.lan1_up ? 1 : 0;
  out[5] = uint8_t(s.activity);
  out[6] = uint8_t(s.activity >> 8);
  out[7] = s.sched_differs ? 1 : 0;
}

// Accepts only the letters the writer produces, 'S' with '0' or 'R', and leaves *s alone
// otherwise. Any nonzero byte counts as LAN1 up, but only the value 1 counts as a differing
// schedule.
bool Q7Red_GetStatusBlock(const uint8_t in[Q7RED_STATUS_BLOCK_SIZE], Q7RedStandbyStatus* s) {
  char a, b;
  if (!Q7Red_GetMessage(in, &a, &b) || a != 'S' || (b != '0' && b != 'R')) return false;
  s->running = b == 'R';
  s->lan1_up = in[4] ? 1 : 0;
  s->activity = uint16_t(in[5] | in[6] << 8);
  s->sched_differs = in[7] == 1;
  return true;
}

// ---- network-and-clock block ---------------------------------------------------------------

namespace {

// The four octets in reverse order: last octet first.
void put_reversed(uint8_t* p, uint32_t network_order) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(network_order >> (8 * (3 - i)));
}

// Exact inverse of put_reversed: the first byte read becomes the top byte of the value.
uint32_t get_reversed(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(p[i]) << (8 * (3 - i));
  return v;
}

}  // namespace

void Q7Red_PutNetClock(const Q7RedNetClock& n, uint8_t out[Q7RED_NETCLOCK_SIZE]) {
  std::memset(out, 0, Q7RED_NETCLOCK_SIZE);
  put_reversed(out + 0, n.address);
  put_reversed(out + 4, n.mask);
  put_reversed(out + 8, n.gateway);
  Q7_PutBE16(out + 12, n.year);
  out[14] = n.month;
  out[15] = n.day;
  out[16] = n.hour;
  out[17] = n.minute;
  out[18] = n.second;
}

// Decodes without judging: a block of any content gives a result, so the clock has to pass
// Q7Red_NetClockUsable before it is relied on.
void Q7Red_GetNetClock(const uint8_t in[Q7RED_NETCLOCK_SIZE], Q7RedNetClock* n) {
  n->address = get_reversed(in + 0);
  n->mask = get_reversed(in + 4);
  n->gateway = get_reversed(in + 8);
  n->year = Q7_GetBE16(in + 12);
  n->month = in[14];
  n->day = in[15];
  n->hour = in[16];
  n->minute = in[17];
  n->second = in[18];
}

bool Q7Red_NetClockUsable(const Q7RedNetClock& n) {
  if (n.year < 2000 || n.year > 2999 || n.month < 1 || n.month > 12 || n.day < 1 ||
      n.day > 31 || n.hour > 23 || n.minute > 59 || n.second > 59)
    return false;
  // A clock close to midnight is refused as well: 00:00:20 gives 20 and 23:59:40 gives 86380, the
  // first and last seconds accepted.
  uint32_t s = uint32_t(n.hour) * 3600 + uint32_t(n.minute) * 60 + n.second;
  return s >= 20 && s <= 86380;
}

// ---- stream writer -------------------------------------------------------------------------

void Q7Red_WriterInit(Q7RedStreamWriter* w, int (*send)(void*, const uint8_t*, uint32_t),
                      void* env) {
  w->send = send;
  w->env = env;
  w->used = 0;
  w->total = 0;
  w->failed = false;
}

// Sends what has been gathered. A failed send is remembered, so later writes and flushes are
// refused until the writer is set up again. Records are otherwise sent only when a following one
// does not fit, so the last ones need a call from outside. The total counts only bytes whose send
// succeeded.
bool Q7Red_WriterFlush(Q7RedStreamWriter* w) {
  if (w->failed) return false;
  if (w->used == 0) return true;
  if (!w->send(w->env, w->buffer, w->used)) {
    w->failed = true;
    return false;
  }
  w->total += w->used;
  w->used = 0;
  return true;
}

namespace {

// A record of a head and a body; flushed first when it would pass one send.
bool put_record(Q7RedStreamWriter* w, const uint8_t* head, uint32_t head_n, const uint8_t* body,
                uint32_t body_n) {
  // The sum is taken in 64 bits so that a huge body length cannot wrap round and pass the limit. A
  // record too long for one send is refused without marking the writer as failed.
  if (w->failed || uint64_t(head_n) + body_n > Q7RED_PIECE) return false;
  // A record is never split between two sends by the writer. With 5 bytes of room left and a
  // 9-byte record, the buffer goes out first and the record starts at its beginning.
  if (w->used + head_n + body_n > Q7RED_PIECE && !Q7Red_WriterFlush(w)) return false;
  std::memcpy(w->buffer + w->used, head, head_n);
  if (body_n) std::memcpy(w->buffer + w->used + head_n, body, body_n);
  w->used += head_n + body_n;
  return true;
}

}  // namespace

// The table number itself serves as the record's type byte, so it must stay below Q7RED_TABLES for
// the reader to tell it from other records. Length comes before offset, both big-endian. An empty
// piece is refused here because the reader treats length 0 as an error.
bool Q7Red_WriteTablePiece(Q7RedStreamWriter* w, uint8_t table, uint32_t offset,
                           const uint8_t* data, uint32_t n) {
  if (table >= Q7RED_TABLES || n == 0 || n > Q7RED_TABLE_PIECE) return false;
  uint8_t head[9];
  head[0] = table;
  Q7_PutBE32(head + 1, n);
  Q7_PutBE32(head + 5, offset);
  return put_record(w, head, 9, data, n);
}

bool Q7Red_WriteRetainFlag(Q7RedStreamWriter* w, uint32_t word) {
  uint8_t rec[5] = {Q7RED_REC_RETAIN_FLAG};
  // Little-endian, unlike the length and offset of a table piece; the reader decodes it the same
  // way.
  Q7_PutLE32(rec + 1, word);
  return put_record(w, rec, 5, nullptr, 0);
}

// No length is sent, as both ends use the fixed block size; data must therefore hold
// Q7RED_RETAIN_BLOCK_BYTES bytes.
bool Q7Red_WriteRetainBlock(Q7RedStreamWriter* w, uint8_t block, const uint8_t* data) {
  if (block >= Q7RED_RETAIN_BLOCKS) return false;
  uint8_t head[2] = {Q7RED_REC_RETAIN_BLOCK, block};
  return put_record(w, head, 2, data, Q7RED_RETAIN_BLOCK_BYTES);
}

bool Q7Red_WriteSchedStart(Q7RedStreamWriter* w, const char* folder, const char* name) {
  size_t f = std::strlen(folder), m = std::strlen(name);
  // Each length travels in one byte, and the limit also keeps both texts inside rec. They are sent
  // without a terminating zero.
  if (f > 255 || m > 255) return false;
  uint8_t rec[3 + 255 + 255];
  rec[0] = Q7RED_REC_SCHED_START;
  rec[1] = uint8_t(f);
  rec[2] = uint8_t(m);
  std::memcpy(rec + 3, folder, f);
  std::memcpy(rec + 3 + f, name, m);
  return put_record(w, rec, uint32_t(3 + f + m), nullptr, 0);
}

bool Q7Red_WriteSchedPiece(Q7RedStreamWriter* w, const uint8_t* data, uint32_t n) {
  if (n > Q7RED_SCHED_PIECE) return false;
  uint8_t head[3] = {Q7RED_REC_SCHED_PIECE};
  Q7_PutLE16(head + 1, uint16_t(n));
  return put_record(w, head, 3, data, n);
}

bool Q7Red_WriteSchedEnd(Q7RedStreamWriter* w) {
  uint8_t rec = Q7RED_REC_SCHED_END;
  return put_record(w, &rec, 1, nullptr, 0);
}

bool Q7Red_WriteNetClock(Q7RedStreamWriter* w, const Q7RedNetClock& n) {
  uint8_t rec[1 + Q7RED_NETCLOCK_SIZE];
  rec[0] = Q7RED_REC_NETCLOCK;
  Q7Red_PutNetClock(n, rec + 1);
  return put_record(w, rec, sizeof rec, nullptr, 0);
}

// ---- stream reader -------------------------------------------------------------------------

void Q7Red_ReaderInit(Q7RedStreamReader* r, uint32_t (*recv)(void*, uint8_t*, uint32_t),
                      void* env) {
  r->recv = recv;
  r->env = env;
  // Equal positions mean an empty buffer, so the first read calls recv.
  r->start = r->end = 0;
}

// Gathers n bytes across as many receives as needed. With 100 bytes buffered and 150 wanted, it
// copies 100, receives again and copies 50, leaving the rest for the next call. On failure, out
// may be partly filled and those bytes are gone from the stream.
bool Q7Red_ReadExact(Q7RedStreamReader* r, uint8_t* out, uint32_t n) {
  while (n > 0) {
    if (r->start == r->end) {
      r->start = 0;
      r->end = r->recv(r->env, r->buffer, Q7RED_PIECE);
      // A count of 0 ends the read, and one larger than the buffer is treated alike. Resetting end
      // keeps the reader empty, so no stale bytes are taken as data later.
      if (r->end == 0 || r->end > Q7RED_PIECE) {
        r->end = 0;
        return false;
      }
    }
    uint32_t k = r->end - r->start < n ? r->end - r->start : n;
    std::memcpy(out, r->buffer + r->start, k);
    r->start += k;
    out += k;
    n -= k;
  }
  return true;
}

namespace {

int broken(Q7RedRecord* out, const char* why) {
  out->kind = Q7RED_RECORD_ERROR;
  out->why = why;
  return out->kind;
}

}  // namespace

// Reads one whole record, its type byte first, and returns its kind. The payload lies in scratch,
// which must hold the largest payload accepted below and is overwritten by the next call that uses
// it. After an error the stream may stand in the middle of a record, so the next byte cannot be
// taken as a type.
int Q7Red_ReadRecord(Q7RedStreamReader* r, uint8_t* scratch, Q7RedRecord* out) {
  *out = Q7RedRecord{};
  out->data = scratch;
  uint8_t head[9];
  if (!Q7Red_ReadExact(r, head, 1)) return broken(out, "the partner fell silent");
  out->type = head[0];
  if (head[0] < Q7RED_TABLES) {
    if (!Q7Red_ReadExact(r, head + 1, 8)) return broken(out, "the partner fell silent");
    uint32_t n = Q7_GetBE32(head + 1);
    // Checked before the payload is read, since n decides how much is written to scratch.
    if (n == 0 || n > Q7RED_TABLE_PIECE_MAX) return broken(out, "a table piece of a bad size");
    out->kind = Q7RED_RECORD_TABLE;
    out->table = head[0];
    out->offset = Q7_GetBE32(head + 5);
    out->n = n;
    return Q7Red_ReadExact(r, scratch, n) ? out->kind : broken(out, "the partner fell silent");
  }
  switch (head[0]) {
    case Q7RED_REC_SCHED_END:
      out->kind = Q7RED_RECORD_SCHED_END;
      return out->kind;
    case Q7RED_REC_SCHED_START: {
      if (!Q7Red_ReadExact(r, head + 1, 2)) return broken(out, "the partner fell silent");
      // At most 255 + 255 = 510 bytes; they must still be consumed so that the next read begins at
      // a type byte.
      uint32_t n = uint32_t(head[1]) + head[2];  // folder and name: read, never used
      out->kind = Q7RED_RECORD_SCHED_START;
      out->n = n;
      return Q7Red_ReadExact(r, scratch, n) ? out->kind : broken(out, "the partner fell silent");
    }
    case Q7RED_REC_RETAIN_FLAG:
      if (!Q7Red_ReadExact(r, head + 1, 4)) return broken(out, "the partner fell silent");
      out->kind = Q7RED_RECORD_RETAIN_FLAG;
      out->word = Q7_GetLE32(head + 1);
      return out->kind;
    case Q7RED_REC_RETAIN_BLOCK:
      if (!Q7Red_ReadExact(r, head + 1, 1)) return broken(out, "the partner fell silent");
      if (head[1] >= Q7RED_RETAIN_BLOCKS) return broken(out, "a retain block number above 139");
      out->kind = Q7RED_RECORD_RETAIN_BLOCK;
      out->block = head[1];
      out->n = Q7RED_RETAIN_BLOCK_BYTES;
      return Q7Red_ReadExact(r, scratch, out->n) ? out->kind
                                                 : broken(out, "the partner fell silent");
    case Q7RED_REC_NETCLOCK:
      if (!Q7Red_ReadExact(r, scratch, Q7RED_NETCLOCK_SIZE))
        return broken(out, "the partner fell silent");
      out->kind = Q7RED_RECORD_NETCLOCK;
      out->n = Q7RED_NETCLOCK_SIZE;
      Q7Red_GetNetClock(scratch, &out->netclock);
      return out->kind;
    default: {
      // 251 (a schedule piece) and the records 40..249 this side does not know.
      if (!Q7Red_ReadExact(r, head + 1, 2)) return broken(out, "the partner fell silent");
      uint32_t n = Q7_GetLE16(head + 1);
      if (n > Q7RED_RECORD_MAX) return broken(out, "a record longer than 1420 bytes");
      // An unknown record is read to its end by its length like a schedule piece, so the caller
      // can ignore it and carry on with the next one.
      out->kind = head[0] == Q7RED_REC_SCHED_PIECE ? Q7RED_RECORD_SCHED_PIECE : Q7RED_RECORD_UNKNOWN;
      out->n = n;
      return Q7Red_ReadExact(r, scratch, n) ? out->kind : broken(out, "the partner fell silent");
    }
  }
}

// ---- schedule file identity ----------------------------------------------------------------

uint16_t Q7Red_ScheduleCrc(const uint8_t* data, uint32_t n) {
  // An empty schedule gives 0, not the start value 0xFFFF.
  if (n == 0) return 0;
  uint16_t crc = 0xFFFF;
  uint8_t piece[2 + 1000];
  for (uint32_t at = 0; at < n;) {
    uint32_t k = n - at < 1000 ? n - at : 1000;
    // Each piece is preceded by the CRC so far, low byte first, which chains the pieces. For 2500
    // bytes the CRC runs over 1002, 1002 and 502 bytes. The result depends on the 1000-byte split,
    // so both controllers must cut alike.
    piece[0] = uint8_t(crc);
    piece[1] = uint8_t(crc >> 8);
    std::memcpy(piece + 2, data + at, k);
    crc = Q7Util_Crc16(piece, k + 2);
    at += k;
  }
  return crc;
}

// ---- workstation query answer ----------------------------------------------------------------

uint32_t Q7Red_PutQueryAnswer(const uint8_t* request, const char* text, uint8_t* out,
                              uint32_t cap) {
  size_t t = std::strlen(text);
  // Text of up to 249 characters keeps the length byte at 251 or less. On refusal 0 is returned
  // and nothing is written.
  if (t > 249 || t + 6 > cap) return 0;
  out[0] = request[0];
  out[1] = request[1];
  out[2] = 0;
  // Counts the bytes after itself: the 128, the text and its closing zero. For "OK" that is 4, and
  // the whole answer is 8 bytes.
  out[3] = uint8_t(t + 2);
  out[4] = 128;
  std::memcpy(out + 5, text, t);
  out[5 + t] = 0;
  return uint32_t(t + 6);
}
