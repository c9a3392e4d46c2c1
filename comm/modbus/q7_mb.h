// Modbus: the application's configuration (master connections, slave maps, devices and
// variable bindings, built into database table 30), the master connections' state machines,
// the variable exchange, and the slave that answers other masters from the slave maps.
//
// The area's header for the rest of the driver. The configuration is defined in
// q7_mb_config.cpp, the master and the switch state in q7_mb_master.cpp, the variable
// exchange in q7_mb_exchange.cpp and the slave in q7_mb_slave.cpp.
//
// Table 30 is part of the database that "\q7.hot" saves, so it holds no native pointer:
// every reference inside it is a record index or a byte offset from the table's start.
#pragma once

#include <cstdint>

struct Q7CodeImage;
struct Q7Database;
struct Q7MbConfig;  // table 30 (q7_mb_records.h)
struct Q7MbNode;

// Function codes: the protocol's that the slave, the master connections, the master blocks
// and the serial link take, and the runtime's own two-phase exchange.
enum : uint8_t {
  Q7MB_FC_READ_COILS = 1,
  Q7MB_FC_READ_DISCRETE_INPUTS = 2,
  Q7MB_FC_READ_HOLDING_REGISTERS = 3,
  Q7MB_FC_READ_INPUT_REGISTERS = 4,
  Q7MB_FC_WRITE_SINGLE_COIL = 5,
  Q7MB_FC_WRITE_SINGLE_REGISTER = 6,
  Q7MB_FC_READ_EXCEPTION_STATUS = 7,
  Q7MB_FC_DIAGNOSTICS = 8,  // sub-function 0 only: the request echoed
  Q7MB_FC_WRITE_MULTIPLE_COILS = 15,
  Q7MB_FC_WRITE_MULTIPLE_REGISTERS = 16,
  Q7MB_FC_REPORT_SERVER_ID = 17,
  Q7MB_FC_READ_WRITE_REGISTERS = 23,
  Q7MB_FC_DEVICE_ID = 43,  // with MEI type 14: device identification
  // A one-register poll (sent as function 3); when its register changed, a read of 16 records.
  Q7MB_FC_CHANGE_RECORDS = 101,
  Q7MB_FC_EXCEPTION = 0x80  // set in the function code of an exception answer
};

// Exception codes (the byte after the function code of an exception answer): the two the
// slave answers with.
enum : uint8_t {
  Q7MB_EX_ILLEGAL_FUNCTION = 1,
  Q7MB_EX_ILLEGAL_DATA_ADDRESS = 2  // also a quantity beyond the function's limit
};

// The image's Modbus section and the bytes from it to the image's end (0 without one):
// every record read from the section is checked against that length.
const uint8_t* Q7Mb_Section(const Q7CodeImage* image, uint32_t* length);

// ---- configuration -------------------------------------------------------------------------
// Bytes table 30 needs for the section (0 without one).
uint32_t Q7Mb_GetConfigSize(const uint8_t* section, uint32_t length);
// 1 when a table of `table_size` bytes is smaller than the section needs.
int Q7Mb_CheckConfigSize(const uint8_t* section, uint32_t length, uint32_t table_size);
// Builds the records into the table (size bytes): 0, or 1 without a table or when the
// table is too small for the section.
int Q7Mb_FillConfig(const uint8_t* section, uint32_t length, Q7MbConfig* config, uint32_t size);
// Resolves the variable bindings against the database (after every build and warm start).
void Q7Mb_BindVars(Q7MbConfig* config, Q7Database* db);

// ---- master --------------------------------------------------------------------------------
// At start: switches reset, every master connection opened; 0.
int Q7Mb_OpenMaster(Q7MbConfig* config);
void Q7Mb_CloseMaster(Q7MbConfig* config);
// One step of every master connection (now: the cycle's millisecond tick).
void Q7Mb_PollMaster(Q7MbConfig* config, uint32_t now);
// Moves values between the variables and the requests' data.
void Q7Mb_ExchangeVars(Q7MbConfig* config, Q7Database* db);
// Before table 30 is built anew (on-line change, hot start) or saved (stop): what remote
// masters wrote into the slave maps, and got their answer for, goes into the variables as
// the next exchange would take it; then the markers are cleared. The table (table_size
// bytes) may come from "\q7.hot": its records are read from `section`, and only the
// bindings and requests that fit the table and that section are looked at.
void Q7Mb_TakeSlaveWrites(Q7MbConfig* config, uint32_t table_size, const uint8_t* section,
                          uint32_t length, Q7Database* db);
// Right after a build: the slave maps show their variables, as the exchange shows the items
// no remote master wrote, so that no request before the next cycle reads 0.
void Q7Mb_FillSlaveMaps(Q7MbConfig* config, Q7Database* db);

// ---- slave ---------------------------------------------------------------------------------
// Serves a frame of `length` bytes from the default slave map into `answer` (room for at
// least 262 bytes); tcp 1 for Modbus/TCP framing (MBAP head), 0 for an RTU frame without its
// CRC. The answer's length, 0 for no answer.
uint16_t Q7Mb_ServeRequest(Q7MbConfig* config, const uint8_t* request, uint16_t length,
                           uint8_t* answer, int tcp);
// The same with a unit-id override (0: the map's own) and a slave-map name (null or empty:
// the default map).
uint16_t Q7Mb_ServeFrameAs(Q7MbConfig* config, const uint8_t* request, uint16_t length,
                           uint8_t* answer, int tcp, uint16_t unit);
uint16_t Q7Mb_ServeFrameEx(Q7MbConfig* config, const uint8_t* request, uint16_t length,
                           uint8_t* answer, int tcp, uint16_t unit, const char* map_name);
// The slave map of that name (null or empty: the default one), or null.
Q7MbNode* Q7Mb_FindSlaveMap(Q7MbConfig* config, const char* map_name);

// UDP slave blocks: a socket bound to `port` (0 on success, 1 when it did not open); one
// datagram served from the map (MBAP framing, or RTU with a CRC when rtu is set).
int Q7Mb_OpenUdpSlave(uint16_t port, int32_t* socket);
void Q7Mb_CloseUdpSlave(int32_t socket);
void Q7Mb_ServeUdp(Q7Database* db, int32_t socket, int rtu, uint16_t unit, const char* map_name);

// Device identification (function 43/14): texts cut to 51 characters (empty: the default
// comes back); the first min(count, 8) private words replaced, all eight 0 without words.
void Q7Mb_SetDeviceId(const char* vendor, const char* product, const char* revision,
                      const uint16_t* words, uint32_t count);

// ---- switch state (the Modbus switch blocks) -----------------------------------------------
constexpr int Q7MB_COM_PORTS = 38;      // enable flags of COM 0..37
constexpr int Q7MB_DISABLED_MAX = 200;  // pairs per disabled list

struct Q7MbAddrPort {
  uint32_t address;  // IPv4, host order (a.b.c.d is a << 24 | b << 16 | c << 8 | d)
  uint16_t port;
};

struct Q7MbDisabledList {
  Q7MbAddrPort pairs[Q7MB_DISABLED_MAX];  // in the order of insertion
  uint16_t count;
};

// Reset by every Q7Mb_OpenMaster; consulted whenever a connection opens.
struct Q7MbSwitchState {
  uint8_t com_enabled[Q7MB_COM_PORTS];
  Q7MbDisabledList tcp_disabled;
  Q7MbDisabledList udp_disabled;
  Q7MbConfig* config;     // the running configuration, null while none runs
  Q7MbNode* first_node;   // its first node, null when it has none
};
Q7MbSwitchState* Q7Mb_GetSwitchState();

// What a master connection is reached by (for the switch blocks).
enum Q7MbLinkKind : int { Q7MB_LINK_NONE = 0, Q7MB_LINK_TCP = 1, Q7MB_LINK_UDP = 2,
                          Q7MB_LINK_SERIAL = 3 };
// Node i (0-based) of the configuration, null past the last.
Q7MbNode* Q7Mb_GetNode(Q7MbConfig* config, uint32_t i);
uint32_t Q7Mb_NodeCount(const Q7MbConfig* config);
// A master node's link: kind (NONE for a slave map or an unreadable address), its IPv4
// address and port (TCP, UDP) or COM port number (serial).
Q7MbLinkKind Q7Mb_NodeLink(const Q7MbNode* node, uint32_t* address, uint16_t* port, int* com);
// A dotted IPv4 text "a.b.c.d" without a port: 1 and the address (host order).
int Q7Mb_ParseIpv4(const char* text, uint32_t* address);
// 1 when (address, port) is on the list.
int Q7Mb_IsDisabled(const Q7MbDisabledList* list, uint32_t address, uint16_t port);
// Closes a master connection as a link error does: transport closed, state 7, error 130,
// shared with its requests.
void Q7Mb_DisableNode(Q7MbNode* node);
// A node's connection state and error (0 idle, 7 link error / closed, ...).
uint16_t Q7Mb_NodeState(const Q7MbNode* node);
uint16_t Q7Mb_NodeError(const Q7MbNode* node);
