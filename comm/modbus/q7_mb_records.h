// The runtime records of table 30 and the readers of the image's Modbus section. Shared by
// the configuration, master, transports, slave and blocks; nothing outside comm/modbus uses
// it except the switch blocks through q7_mb.h. The readers and the table access are defined
// in q7_mb_config.cpp, the slave maps' prefill in q7_mb_exchange.cpp.
//
// Table 30: the 36-byte header, then the nodes, requests, devices and bindings, each kind
// one array of fixed-size records in the order of its code records, then the requests'
// data areas in request order. Every reference is a record index (0xFFFF none) or a byte
// offset from the table's start (0 none).
#pragma once

#include <cstdint>
#include <cstring>

#include "comm/modbus/q7_mb.h"
#include "core/os/q7_bytes.h"
#include "platform/com_port.h"

struct Q7Database;

constexpr uint16_t Q7MB_NONE = 0xFFFF;
constexpr uint32_t Q7MB_HEADER_SIZE = 36;
constexpr uint32_t Q7MB_NODE_SIZE = 372;
constexpr uint32_t Q7MB_REQUEST_SIZE = 40;
constexpr uint32_t Q7MB_OTHER_SIZE = 28;  // devices and bindings
constexpr uint32_t Q7MB_FRAME_SIZE = 264;
// Every record array of the table starts on a multiple of this (the header and the record
// sizes are multiples of it, and the table lies on 8 bytes in the database).
constexpr uint32_t Q7MB_RECORD_ALIGN = 4;

// Node flags (record offset 10) and the UDP mark the build adds.
enum : uint16_t {
  Q7MB_NF_RECONNECT = 0x0001,
  Q7MB_NF_SERIAL = 0x0010,
  Q7MB_NF_SLAVE = 0x0100,
  Q7MB_NF_UDP = 0x8000
};

// Connection states.
enum : uint16_t {
  Q7MB_ST_IDLE = 0,
  Q7MB_ST_CONNECTING = 1,
  Q7MB_ST_CONNECTING2 = 2,
  Q7MB_ST_SENDING = 3,
  Q7MB_ST_SENT = 4,  // the transport's "all sent" (the state machine moves on from it)
  Q7MB_ST_WAITING = 5,
  Q7MB_ST_COMPLETE = 6,
  Q7MB_ST_LINK_ERROR = 7,
  Q7MB_ST_POLL_DELAY = 8,
  Q7MB_ST_RECONNECT = 9
};

// Error codes of connections and requests.
enum : uint8_t { Q7MB_ERR_TIMEOUT = 128, Q7MB_ERR_CRC = 129, Q7MB_ERR_LINK = 130 };

// Serial mode word.
constexpr uint32_t Q7MB_SM_ASCII = 0x80000000u;
constexpr uint32_t Q7MB_SM_HALF_IN = 0x40000000u;   // a received high digit waits (bits 0-3)
constexpr uint32_t Q7MB_SM_HALF_OUT = 0x20000000u;  // the high digit of the byte went out

struct Q7MbConfig {
  uint32_t size;
  uint32_t first_node;      // table offsets, 0 = none
  uint32_t default_map;
  uint32_t first_device;
  uint32_t first_request;
  uint32_t data_area;
  uint32_t first_binding;
  uint16_t node_count;
  uint16_t device_count;
  uint16_t request_count;
  uint16_t binding_count;
};
static_assert(sizeof(Q7MbConfig) == Q7MB_HEADER_SIZE);

struct Q7MbNode {
  uint32_t source;          // offset of the code record in the section
  uint16_t first_request;   // request index, Q7MB_NONE when none
  uint16_t request_count;
  uint16_t first_device;
  uint16_t device_count;
  uint16_t node_id;
  uint16_t flags;           // record flags, + Q7MB_NF_UDP
  uint8_t serial;           // 1: serial link
  uint8_t lrc;              // the current answer is checked by LRC (ASCII)
  uint16_t state;
  uint32_t serial_mode;
  uint16_t error;
  uint16_t current;         // index of the current request
  uint16_t done;            // bytes done
  uint16_t length;          // frame length
  uint16_t tid;             // transaction id
  uint16_t reserved;
  uint32_t send_time;
  uint32_t timeout;         // answer time-out in ms
  uint32_t poll_start;
  uint32_t reconnect_start;
  int32_t socket;
  ComPort com;
  uint8_t frame[Q7MB_FRAME_SIZE];
};
static_assert(sizeof(Q7MbNode) <= Q7MB_NODE_SIZE);

// Request states (the last exchange).
enum : uint8_t { Q7MB_RQ_DONE = 0, Q7MB_RQ_SENDING = 3, Q7MB_RQ_WAITING = 5, Q7MB_RQ_FAILED = 7 };

struct Q7MbRequest {
  uint32_t source;          // offset of the code record in the section
  uint32_t last_send;       // millisecond tick
  uint32_t data;            // table offset of the data area
  uint32_t date;            // date and time of the last exchange (or access, slave maps)
  uint32_t time;
  uint16_t device;          // device index, Q7MB_NONE when none
  uint16_t next;            // next request of the same node
  uint16_t node;            // node index
  uint16_t success;
  uint16_t errors;
  uint16_t change;          // function-101 change word
  uint16_t retry;
  uint8_t state;
  uint8_t error;
  uint8_t trigger;
  uint8_t slave;            // belongs to a slave map
  uint8_t one_shot;         // 0 idle, 1 sent, 255 done
  uint8_t fresh;            // not yet exchanged
};
static_assert(sizeof(Q7MbRequest) <= Q7MB_REQUEST_SIZE);

struct Q7MbDevice {
  uint8_t unit;
  uint8_t last_error;
  uint16_t node;
  uint32_t error_date;
  uint32_t error_time;
  uint32_t reset_date;
  uint32_t reset_time;
  uint32_t exchanges;
  uint32_t error_count;
};
static_assert(sizeof(Q7MbDevice) <= Q7MB_OTHER_SIZE);

struct Q7MbBinding {
  uint32_t source;          // offset of the code record in the section
  uint32_t var;             // database offset of the variable, 0 when unbound
  uint32_t lock;            // database offset of its lock byte, 0 when none
  uint16_t request;         // request index
  uint16_t byte_offset;     // in the data area
  uint16_t mask;            // bit mask or register mask
  uint8_t type;             // binding type
  uint8_t bit;              // 1: a bit binding
  uint8_t lock_mask;
  uint8_t var_type;
  uint16_t reserved;
};
static_assert(sizeof(Q7MbBinding) <= Q7MB_OTHER_SIZE);

// ---- the code records ------------------------------------------------------------------------

// Record kinds.
enum : uint16_t { Q7MB_REC_NODE = 1, Q7MB_REC_REQUEST = 2, Q7MB_REC_BINDING = 3,
                  Q7MB_REC_BINDING_RAW = 4, Q7MB_REC_SCALED = 5, Q7MB_REC_SCALED_RAW = 6,
                  Q7MB_REC_DEVICE = 7 };

// The area a slave-map block serves, in its request's function-code field: the read function
// code of that area. Coils and holding registers are writable.
enum : uint16_t {
  Q7MB_AREA_COILS = Q7MB_FC_READ_COILS,
  Q7MB_AREA_DISCRETE_INPUTS = Q7MB_FC_READ_DISCRETE_INPUTS,
  Q7MB_AREA_HOLDING_REGISTERS = Q7MB_FC_READ_HOLDING_REGISTERS,
  Q7MB_AREA_INPUT_REGISTERS = Q7MB_FC_READ_INPUT_REGISTERS
};
inline bool q7mb_writable_area(uint16_t area) {
  return area == Q7MB_AREA_COILS || area == Q7MB_AREA_HOLDING_REGISTERS;
}

// Request modes of master requests.
enum : uint16_t { Q7MB_MODE_CYCLIC = 1, Q7MB_MODE_TRIGGER = 2, Q7MB_MODE_ON_CHANGE = 3 };

// Binding formats of register bindings: two registers for 32 bits, in either word order;
// any other value is one register (for string bindings: the number of registers).
enum : uint16_t { Q7MB_FMT_HIGH_FIRST = 2, Q7MB_FMT_LOW_FIRST = 0x8002 };

// Binding types (record offset 16).
enum : uint8_t {
  Q7MB_BT_READ = 0,
  Q7MB_BT_WRITE = 1,
  Q7MB_BT_ERROR = 2,         // error code of the last exchange
  Q7MB_BT_TRIGGER = 3,
  Q7MB_BT_RETRIES = 4,
  Q7MB_BT_ONE_SHOT = 5,
  Q7MB_BT_SUCCESSES = 6,
  Q7MB_BT_ERRORS = 7,        // error count
  Q7MB_BT_RESET_COUNTS = 8,
  Q7MB_BT_BUSY = 9,
  Q7MB_BT_ERROR_IF_ANY = 10, // the error code, written only when it is not 0
  Q7MB_BT_DEV_ERROR = 11,    // 11..17: the device's record
  Q7MB_BT_DEV_ERROR_DATE = 12,
  Q7MB_BT_DEV_ERROR_TIME = 13,
  Q7MB_BT_DEV_RESET_DATE = 14,
  Q7MB_BT_DEV_RESET_TIME = 15,
  Q7MB_BT_DEV_EXCHANGES = 16,
  Q7MB_BT_DEV_ERROR_COUNT = 17,
  Q7MB_BT_DEV_RESET = 18,
  Q7MB_BT_STRING_READ = 19,
  Q7MB_BT_STRING_WRITE = 20
};

struct Q7MbSrcNode {
  uint16_t id, port_or_unit, poll_delay, flags, reconnect;
  const char* text;  // NUL-terminated inside the record
};

struct Q7MbSrcRequest {
  uint16_t id, node, unit, mode, period, code, start, quantity, tries, timeout, size, retry;
  uint8_t has_retry;
};

struct Q7MbSrcBinding {
  uint16_t kind, request, item, format, mask, var_type, var_index, type;
  uint32_t raw_offset;
  float gain, offset;
};

// The section the running configuration was built from (remembered by the build and the
// binding, which sees the attached image after a warm start).
struct Q7MbSection {
  const uint8_t* bytes;
  uint32_t length;
};
Q7MbSection& q7mb_section();

// Readers of a record at a section offset already checked by the build.
Q7MbSrcNode q7mb_src_node(uint32_t source);
Q7MbSrcRequest q7mb_src_request(uint32_t source);
Q7MbSrcBinding q7mb_src_binding(uint32_t source);
// The kind of the record at `source` when one of a known kind, long enough for its fields,
// lies there wholly inside the section; 0 otherwise (for offsets read from "\q7.hot").
uint16_t q7mb_record_kind(const uint8_t* section, uint32_t length, uint32_t source);

// Where a binding lies in its request's data area. Status, trigger, command and device
// bindings touch no data (data false, byte offset 0).
struct Q7MbPlace {
  uint32_t byte_offset;
  uint32_t need;  // bytes touched from byte_offset
  bool bits;      // a bit binding
  bool data;      // a binding of the data (read, write, string read, string write)
};
// False when a data binding would reach outside the request's data area.
bool q7mb_place_binding(const Q7MbSrcRequest& request, bool slave, const Q7MbSrcBinding& b,
                        Q7MbPlace* out);

// ---- access to the table ---------------------------------------------------------------------

inline uint8_t* q7mb_base(Q7MbConfig* c) { return reinterpret_cast<uint8_t*>(c); }
inline Q7MbNode* q7mb_node(Q7MbConfig* c, uint32_t i) {
  if (!c || i >= c->node_count || !c->first_node) return nullptr;
  return reinterpret_cast<Q7MbNode*>(q7mb_base(c) + c->first_node + i * Q7MB_NODE_SIZE);
}
inline Q7MbRequest* q7mb_request(Q7MbConfig* c, uint32_t i) {
  if (!c || i >= c->request_count || !c->first_request) return nullptr;
  return reinterpret_cast<Q7MbRequest*>(q7mb_base(c) + c->first_request + i * Q7MB_REQUEST_SIZE);
}
inline Q7MbDevice* q7mb_device(Q7MbConfig* c, uint32_t i) {
  if (!c || i >= c->device_count || !c->first_device) return nullptr;
  return reinterpret_cast<Q7MbDevice*>(q7mb_base(c) + c->first_device + i * Q7MB_OTHER_SIZE);
}
inline Q7MbBinding* q7mb_binding(Q7MbConfig* c, uint32_t i) {
  if (!c || i >= c->binding_count || !c->first_binding) return nullptr;
  return reinterpret_cast<Q7MbBinding*>(q7mb_base(c) + c->first_binding + i * Q7MB_OTHER_SIZE);
}
inline uint32_t q7mb_node_index(Q7MbConfig* c, const Q7MbNode* n) {
  return uint32_t((reinterpret_cast<const uint8_t*>(n) - q7mb_base(c) - c->first_node) /
                  Q7MB_NODE_SIZE);
}
// The request's data area (its size is the record's).
inline uint8_t* q7mb_data(Q7MbConfig* c, const Q7MbRequest* r) {
  return r->data ? q7mb_base(c) + r->data : nullptr;
}
// A table of `size` bytes (one from "\q7.hot" is data from a file) whose header and record
// arrays are as a build lays them out: each array inside the table and on a multiple of
// Q7MB_RECORD_ALIGN, so that its records can be read in place. Whoever reads a table it did
// not build itself checks it with this first.
bool q7mb_table_fits(const Q7MbConfig* config, uint32_t size);
// The configuration a node belongs to (the running one; nodes are only reached through it).
Q7MbConfig* q7mb_config_of(const Q7MbNode* node);

// Registers held in the machine's order (data areas need not be aligned).
inline uint16_t q7mb_reg(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void q7mb_set_reg(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// 16-bit counters: an increment from 65535 gives 1.
inline void q7mb_count(uint16_t* counter) { *counter = *counter == 0xFFFF ? 1 : uint16_t(*counter + 1); }

// Date and time now (packed date, milliseconds since midnight).
void q7mb_now(uint32_t* date, uint32_t* time);

// Before a request's first exchange its data takes what the write bindings' variables hold:
// the master steps before the variable exchange in a cycle, so a connection that is open at
// once (serial, UDP) would otherwise send zeros first.
void q7mb_prefill_writes(Q7MbConfig* config, Q7Database* db);

// Highest quantities a request may carry.
constexpr uint16_t Q7MB_MAX_READ_BITS = 2000, Q7MB_MAX_READ_REGS = 125,
                   Q7MB_MAX_WRITE_BITS = 1968, Q7MB_MAX_WRITE_REGS = 123;
