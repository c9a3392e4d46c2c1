// The pair link's formats, written once for both halves: the 4-byte messages of server and
// standby, the code-information block, the standby status block, the records of the data
// stream and the network-and-clock block; beside them the schedule file's identity and the
// answer to a workstation's redundancy query. All multi-byte numbers are big-endian except
// where a record says little-endian (the retain flag word, schedule piece lengths).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com_port.h"

constexpr uint32_t Q7RED_PIECE = 1440;           // largest send or receive on the pair link
constexpr uint32_t Q7RED_TABLE_PIECE = 1431;     // largest table piece the server sends
constexpr uint32_t Q7RED_TABLE_PIECE_MAX = 1440; // largest the standby accepts
constexpr uint32_t Q7RED_SCHED_PIECE = 1340;     // largest schedule piece the server sends
constexpr uint32_t Q7RED_RECORD_MAX = 1420;      // largest schedule or unknown piece accepted
constexpr uint32_t Q7RED_MESSAGE_SIZE = 4;
constexpr uint32_t Q7RED_CODE_INFO_SIZE = 512;
constexpr uint32_t Q7RED_STATUS_BLOCK_SIZE = 256;
constexpr uint32_t Q7RED_NETCLOCK_SIZE = 512;
constexpr int Q7RED_TABLES = 40;                 // table records 0..39
constexpr int Q7RED_RETAIN_BLOCKS = 140;
constexpr uint32_t Q7RED_RETAIN_BLOCK_BYTES = 400;
constexpr int Q7RED_MIRRORS = 16;                // mirrored serial ports
constexpr int Q7RED_LINE_PORTS = 40;             // COM 1..40 in the code-information block

// Stream record types beside the table pieces (0..39); 40..249 are skipped by their length.
enum : uint8_t {
  Q7RED_REC_SCHED_END = 250,
  Q7RED_REC_SCHED_PIECE = 251,
  Q7RED_REC_SCHED_START = 252,
  Q7RED_REC_RETAIN_FLAG = 253,
  Q7RED_REC_RETAIN_BLOCK = 254,
  Q7RED_REC_NETCLOCK = 255
};

// Roles and states of the server's status message "{" role state "}".
enum : char {
  Q7RED_ROLE_NONE = '?',
  Q7RED_ROLE_ACTIVE = 'M',
  Q7RED_STATE_IDLE = '0',     // no application running
  Q7RED_STATE_RUNNING = 'R',
  Q7RED_STATE_CHANGED = '3',  // the code has changed (sent once)
  Q7RED_STATE_DATA = 'D'      // a data stream follows
};

// ---- messages ------------------------------------------------------------------------------

// "{" a b "}": the server's status (a = role, b = state) and the standby's "{S0}", "{SR}",
// "{S1}" (code information) and "{S2}" (the code).
void Q7Red_PutMessage(uint8_t out[4], char a, char b);
// True for any "{..}"; *a and *b get the two middle bytes.
bool Q7Red_GetMessage(const uint8_t in[4], char* a, char* b);

// ---- code-information block (answer to "{S1}") ---------------------------------------------

struct Q7RedMirror {
  uint8_t com;        // 1..40, 0 = unused entry
  uint8_t timeout_s;  // silence time-out in seconds
};

struct Q7RedCodeInfo {
  char role;                               // the server's role
  uint32_t crc;                            // last four bytes of the code, little-endian; -1 none
  uint32_t size;                           // 0 = no code
  uint8_t mirroring;
  Q7RedMirror mirror[Q7RED_MIRRORS];       // zeros when mirroring is off
  ComLineCodes line[Q7RED_LINE_PORTS + 1]; // [1..40]
  uint32_t sched_size;
  uint16_t sched_crc;
};

void Q7Red_PutCodeInfo(const Q7RedCodeInfo& info, uint8_t out[Q7RED_CODE_INFO_SIZE]);
// False unless the block begins with "{" role "1}".
bool Q7Red_GetCodeInfo(const uint8_t in[Q7RED_CODE_INFO_SIZE], Q7RedCodeInfo* info);

// ---- standby status block (after every stream) ----------------------------------------------

struct Q7RedStandbyStatus {
  uint8_t running;        // "{SR}" instead of "{S0}"
  uint8_t lan1_up;        // the standby's LAN1 holds an address
  uint16_t activity;      // bit i: mirrored port i heard
  uint8_t sched_differs;  // the standby's schedule file is not the active one's
};

void Q7Red_PutStatusBlock(const Q7RedStandbyStatus& s, uint8_t out[Q7RED_STATUS_BLOCK_SIZE]);
// False unless the block begins with "{S0}" or "{SR}".
bool Q7Red_GetStatusBlock(const uint8_t in[Q7RED_STATUS_BLOCK_SIZE], Q7RedStandbyStatus* s);

// ---- network-and-clock block (record 255) ----------------------------------------------------

struct Q7RedNetClock {
  uint32_t address, mask, gateway;  // network order (first octet in the lowest byte)
  uint16_t year;                    // 0: no clock sent
  uint8_t month, day, hour, minute, second;
};

void Q7Red_PutNetClock(const Q7RedNetClock& n, uint8_t out[Q7RED_NETCLOCK_SIZE]);
void Q7Red_GetNetClock(const uint8_t in[Q7RED_NETCLOCK_SIZE], Q7RedNetClock* n);
// A date and time the standby may set its clock to: year 2000..2999, month, day, hour,
// minute and second in range, and the time of day between 20 s after midnight and 86,380 s.
bool Q7Red_NetClockUsable(const Q7RedNetClock& n);

// ---- data stream ---------------------------------------------------------------------------

// Packs records into sends of at most 1440 bytes; a record never spans two sends.
struct Q7RedStreamWriter {
  // Sends all n bytes; 1 done, 0 failed (the stream is then lost).
  int (*send)(void* env, const uint8_t* data, uint32_t n);
  void* env;
  uint8_t buffer[Q7RED_PIECE];
  uint32_t used;
  uint64_t total;  // bytes handed to send so far
  bool failed;
};

void Q7Red_WriterInit(Q7RedStreamWriter* w, int (*send)(void*, const uint8_t*, uint32_t),
                      void* env);
// Each appends one record (flushing first when it would pass 1440 bytes); false once a send
// failed. Lengths beyond a record's limit are refused (false) without sending anything.
bool Q7Red_WriteTablePiece(Q7RedStreamWriter* w, uint8_t table, uint32_t offset,
                           const uint8_t* data, uint32_t n);
bool Q7Red_WriteRetainFlag(Q7RedStreamWriter* w, uint32_t word);
bool Q7Red_WriteRetainBlock(Q7RedStreamWriter* w, uint8_t block, const uint8_t* data);
bool Q7Red_WriteSchedStart(Q7RedStreamWriter* w, const char* folder, const char* name);
bool Q7Red_WriteSchedPiece(Q7RedStreamWriter* w, const uint8_t* data, uint32_t n);
bool Q7Red_WriteSchedEnd(Q7RedStreamWriter* w);
bool Q7Red_WriteNetClock(Q7RedStreamWriter* w, const Q7RedNetClock& n);
bool Q7Red_WriterFlush(Q7RedStreamWriter* w);

// Reads records from a byte source that delivers at most 1440 bytes a receive.
struct Q7RedStreamReader {
  // Receives 1..max bytes (waiting as the source's time-out allows); the count, or 0 when
  // nothing came in time or the source failed (the stream is then broken).
  uint32_t (*recv)(void* env, uint8_t* buffer, uint32_t max);
  void* env;
  uint8_t buffer[Q7RED_PIECE];
  uint32_t start, end;
};

enum Q7RedRecordKind : int {
  Q7RED_RECORD_ERROR = -1,  // broken source or a record that breaks the format
  Q7RED_RECORD_TABLE = 0,
  Q7RED_RECORD_UNKNOWN,
  Q7RED_RECORD_SCHED_START,
  Q7RED_RECORD_SCHED_PIECE,
  Q7RED_RECORD_SCHED_END,
  Q7RED_RECORD_RETAIN_FLAG,
  Q7RED_RECORD_RETAIN_BLOCK,
  Q7RED_RECORD_NETCLOCK
};

// One record as read; `data` points into the reader's scratch and is valid until the next
// read. Every length is checked against its record's limit before a byte of the body is read.
struct Q7RedRecord {
  int kind;
  uint8_t type;      // the first byte
  uint8_t table;     // table pieces
  uint32_t offset;   // table pieces
  uint32_t n;        // body bytes in `data`
  uint32_t word;     // retain flag word
  uint8_t block;     // retain block number (0..139)
  Q7RedNetClock netclock;
  const uint8_t* data;
  const char* why;   // for an error
};

void Q7Red_ReaderInit(Q7RedStreamReader* r, uint32_t (*recv)(void*, uint8_t*, uint32_t),
                      void* env);
// Reads the next record into *out (scratch of at least Q7RED_TABLE_PIECE_MAX bytes for the
// body); its kind.
int Q7Red_ReadRecord(Q7RedStreamReader* r, uint8_t* scratch, Q7RedRecord* out);
// Exactly n bytes through the reader's buffer; false when the source broke.
bool Q7Red_ReadExact(Q7RedStreamReader* r, uint8_t* out, uint32_t n);

// ---- schedule file identity ------------------------------------------------------------------

// Chained CRC of the file's bytes: pieces of at most 1000 bytes, each piece's CRC computed
// over the previous value (low byte first; initially 0xFFFF) followed by the piece. 0 for an
// empty file.
uint16_t Q7Red_ScheduleCrc(const uint8_t* data, uint32_t n);

// ---- workstation query answer ----------------------------------------------------------------

// [request byte 0][request byte 1][0][text length + 2][128][text][0] into out; its length
// (text length + 6), 0 when the text does not fit `cap` or 249 characters.
uint32_t Q7Red_PutQueryAnswer(const uint8_t* request, const char* text, uint8_t* out,
                              uint32_t cap);
