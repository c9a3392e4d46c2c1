// The redundancy layer's records and the pair-link routines its files share. Not for use
// outside redundancy/ (tests excepted). The area's internal header: each section names the
// file that defines it (the driver's context in q7_red_context.cpp, its mirrored ports with
// the alive link in q7_red_alive.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com_port.h"
#include "redundancy/q7_red_context.h"
#include "redundancy/q7_red_wire.h"

// The driver's context (null while no role is given); set by Q7Red_SelectDriverRole.
extern Q7RedContext* g_q7red_driver;
// The driver's context's mirrored ports (Q7RedDriverPair's hooks): nothing without a context.
int q7red_configure_mirrors(const uint8_t* pairs, uint32_t n);
uint16_t q7red_mirror_activity();
void q7red_reset_mirrors();

// ---- alive link (q7_red_alive.cpp) --------------------------------------------------------------

struct Q7RedAlive {
  Q7RedContext* ctx;
  // The port, the socket and the mirrored ports are used by the alive thread and by a role
  // change on another thread: each use holds the lock (never across a wait on the partner).
  std::mutex lock;
  HANDLE thread;
  std::atomic<uint8_t> run;              // 0 asks the thread to end
  std::atomic<uint8_t> open;             // alive port open
  std::atomic<uint8_t> active;           // this controller is the active one
  char heartbeat[33];
  uint8_t heartbeat_len;
  ComPort port;
  int32_t udp;                           // -1 when none
  std::atomic<uint32_t> partner;         // partner's LAN1 address, network order; 0 unknown
  std::atomic<uint8_t> partner_taken;    // the standby took it from the stream
  // active side
  std::atomic<uint8_t> standby_serial, standby_lan1, standby_udp;
  std::atomic<uint8_t> standby_running;  // mirror of the server's flag
  uint32_t last_beat, last_answer, last_passive, last_active_sent;
  // standby side
  std::atomic<uint16_t> active_serial;
  std::atomic<uint8_t> active_udp;
  uint8_t rx[256];
  uint32_t rx_count;
  uint32_t last_heard, last_active;
  // mirrored ports
  Q7RedMirror mirror[Q7RED_MIRRORS];
  std::atomic<uint8_t> mirroring, mirrors_open;
  ComPort mport[Q7RED_LINE_PORTS + 1];
  std::atomic<uint8_t> activity[Q7RED_MIRRORS];
  uint32_t activity_time[Q7RED_MIRRORS];
  // what the last report said of the partner on both alive channels (split brain)
  uint8_t lost_reported;
};

// Whether the active controller is heard (standby side) on the serial line, and by UDP.
bool q7red_active_heard_serial(const Q7RedContext* ctx);
bool q7red_active_heard_udp(const Q7RedContext* ctx);
// The standby's 16 activity bits (bit i: mirrored port i), its own or as reported.
uint16_t q7red_activity_bits(const Q7RedContext* ctx);
void q7red_set_activity_bits(Q7RedContext* ctx, uint16_t bits);
// The mirrored-port list (record 58 on the active side, the code information on the standby).
void q7red_set_mirrors(Q7RedContext* ctx, uint8_t mirroring, const Q7RedMirror* list);
void q7red_get_mirrors(Q7RedContext* ctx, uint8_t* mirroring, Q7RedMirror* list);
// The active side's line settings of COM 1..40 (`line[1..40]`), which the mirrored ports open
// with; under the alive link's lock, since its thread opens them.
void q7red_set_line_codes(Q7RedContext* ctx, const ComLineCodes* line);
void q7red_set_standby_lan1(Q7RedContext* ctx, uint8_t up);
void q7red_set_standby_running(Q7RedContext* ctx, uint8_t running);
void q7red_set_partner(Q7RedContext* ctx, uint32_t address, uint8_t taken);
uint32_t q7red_partner(const Q7RedContext* ctx);
uint8_t q7red_partner_taken(const Q7RedContext* ctx);

// ---- server (q7_red_server.cpp) -----------------------------------------------------------------

// The server's own copy of the code it sends: never a view of a block that a stop may free.
struct Q7RedCode {
  std::vector<uint8_t> bytes;
  uint32_t crc;
};

struct Q7RedServer {
  Q7RedContext* ctx;
  uint32_t token;  // what ACTIVERTSWITCH's class data holds
  int id;
  // code cache
  std::mutex cache_lock;
  std::shared_ptr<const Q7RedCode> cache;  // null: invalid
  // exchange images: A what the standby has, B the latest snapshot
  std::mutex images_lock;  // held while the images are made, freed or streamed
  uint8_t* image_a;
  uint8_t* image_b;
  uint32_t size;
  uint32_t table_offset[Q7RED_TABLES], table_size[Q7RED_TABLES];
  int32_t listener, client;
  std::atomic<uint32_t> swap_estimate;
  uint8_t* status_block;  // GETACTIVERTSTAT's class data (cycle thread only)
  std::atomic<uint32_t> alerts;
  std::atomic<uint8_t> code_changed, sending_code, app_running, snapshot_pending,
      standby_running, full_copy_next, switch_request, swap;
  std::atomic<uint8_t> standby_connected;
  std::atomic<uint8_t> drop_asked;     // another thread asks the server thread to drop it
  std::atomic<uint16_t> thread_state;  // 0 none, 1 running, 2 stop asked
  std::atomic<char> role;
  HANDLE thread;
  uint32_t last_status;  // tick of the last status message (server thread)
  // exchange globals (cycle thread, handed to the server thread by snapshot_pending)
  std::atomic<uint8_t> snapshot_copied;
  uint8_t period_active;
  uint32_t cycles, last_snapshot, period_start;
  std::atomic<uint32_t> interval;
  uint32_t last_clock;  // server thread
  // retain pages taken with the snapshot
  uint8_t retain[Q7RED_RETAIN_BLOCKS][Q7RED_RETAIN_BLOCK_BYTES];
  uint8_t retain_marked[Q7RED_RETAIN_BLOCKS];
  uint32_t retain_flag;
  uint8_t retain_flag_marked;
  // the schedule file is sent from a copy read when its flag is seen
  std::vector<uint8_t> sched;
};

// Asks the server thread to drop the connected standby and waits (at most 5 s) until it has.
void q7red_drop_standby(Q7RedServer* s);

// Servers by token (q7_red_blocks.cpp): a new token for a server, its removal, and the server
// registered under a token (null for an unknown one).
uint32_t q7red_register_server(Q7RedServer* s);
void q7red_unregister_server(Q7RedServer* s);
Q7RedServer* q7red_server_by_token(uint32_t token);

// ---- client (q7_red_client.cpp) -----------------------------------------------------------------

struct Q7RedClient {
  Q7RedContext* ctx;
  Q7Database* db;              // the copy, null when none
  const Q7CodeImage* code;     // its code
  uint8_t owns_blocks;         // the memory-block set's blocks are the copy's (not yet taken over)
  std::atomic<uint32_t> copy_code_id;  // the copy's code identifier (0 none), for the gateway
  int32_t link;                // the pair-link connection, -1 none
  int32_t gateway;             // the gateway's connection to the active side, -1 none
  uint8_t gateway_pending;
  uint8_t gateway_up;          // the gateway served in this session (client thread only)
  std::atomic<uint16_t> gateway_state;  // 0 none, 1 running, 2 stop asked
  HANDLE gateway_thread;
  uint32_t stream_start, swap_estimate;
  std::atomic<uint8_t> app_running, slave_mode, data_received;
  uint8_t partner_lower;
  uint8_t saw_active;          // a session met the active side (role 'M')
  uint32_t load_retry_at;      // a failed build is tried again no sooner (0: at once)
  uint32_t load_backoff;       // 3 s, doubling up to 60 s
  uint32_t sched_size;
  uint16_t sched_crc;
  uint8_t sched_differs;
  // the stream as it comes, committed at its closing record
  std::vector<uint8_t> staged;      // table pieces: table, offset, n, bytes
  std::vector<uint8_t> staged_retain;  // block number, 400 bytes
  uint8_t staged_flag_set;
  uint32_t staged_flag;
  std::vector<uint8_t> sched_file;  // a schedule file being received
  uint8_t sched_open;
  // the code file written by the gateway's relayed downloads
  struct Q7MemFile* download;
};

// The gateway thread of a connected standby (q7_red_gateway.cpp).
void q7red_start_gateway(Q7RedClient* c);
void q7red_stop_gateway(Q7RedClient* c);

// ---- the standby's copy of the application (q7_red_copy.cpp) --------------------------------

// The exchanged size of a database table (0 = not exchanged) and its offset from the
// database's start; 0 as well for a table that would leave the database.
uint32_t q7red_exchanged_size(Q7Database* db, int table, uint32_t* offset);
// Loads the code file into the context's memory-block set and builds the copy's database
// (never run here); 0 built, else reported.
int q7red_load_copy(Q7RedClient* c);
void q7red_release_copy(Q7RedClient* c);
// A copy that holds a complete snapshot of the active side's data.
bool q7red_copy_complete(const Q7RedClient* c);
// The copy restarted hot and handed to the application glue; 0 when it runs (the blocks
// are the glue's from then on), else the copy is released.
int q7red_take_over(Q7RedClient* c);
// A table piece staged for the copy; false when it lies outside an exchanged table.
bool q7red_stage_table(Q7RedClient* c, uint8_t table, uint32_t offset, const uint8_t* data,
                       uint32_t n);
bool q7red_stage_retain(Q7RedClient* c, uint8_t block, const uint8_t* data);
void q7red_stage_flag(Q7RedClient* c, uint32_t word);
// The closing record: everything staged goes into the copy and retain storage at once.
void q7red_commit_stream(Q7RedClient* c);
void q7red_drop_staged(Q7RedClient* c);

// ---- pair-link routines (q7_red_link.cpp) -------------------------------------------------------

// A listener bound to `address` (non-blocking, backlog 1); -1 when it cannot be had.
int32_t q7red_listen(const char* address, uint16_t port);
// A waiting connection from `partner` (network order), made non-blocking; -1 when none waits
// or one from another address came (it is closed at once).
int32_t q7red_accept(int32_t listener, uint32_t partner);
// Starts a connection from local (address, port; port 0 any) to remote; -1 when it cannot
// even be started.
int32_t q7red_connect(const char* local, uint16_t local_port, const char* remote,
                      uint16_t port);
// 0 connected, 1 pending, -1 failed.
int q7red_check_connect(int32_t s);
// All n bytes in pieces of at most 1440; false when nothing moved for longer than
// `timeout_ms`, the socket failed, or `stop` (when given) says so.
bool q7red_send_all(int32_t s, const void* data, uint32_t n, uint32_t timeout_ms,
                    bool (*stop)(void*) = nullptr, void* env = nullptr);
bool q7red_recv_all(int32_t s, void* data, uint32_t n, uint32_t timeout_ms,
                    bool (*stop)(void*) = nullptr, void* env = nullptr);
// Whatever arrives (1..max bytes) within `timeout_ms`; 0 when nothing or the socket failed.
uint32_t q7red_recv_some(int32_t s, void* data, uint32_t max, uint32_t timeout_ms,
                         bool (*stop)(void*) = nullptr, void* env = nullptr);
// True when bytes wait to be read (or the connection ended).
bool q7red_readable(int32_t s);
// Waits at most `ms` for bytes (or the end): 1 readable, 0 not yet, -1 the socket failed.
int q7red_wait_readable(int32_t s, int ms);
void q7red_close(int32_t* s);
// inet_addr of a dotted text; 0 for "" or a text that is no address.
uint32_t q7red_address(const char* text);
// Network-order address as a dotted text.
void q7red_address_text(uint32_t address, char out[16]);

// A thread on `proc` with a Windows CE priority and a 2 ms quantum; null when it could not.
HANDLE q7red_start_thread(DWORD (*proc)(void*), void* argument, int priority);
void q7red_set_priority(int priority);
void q7red_join(HANDLE* thread);

// A whole file (at most a database's size); false, and nothing, when it cannot be read whole.
bool q7red_read_file(const char* path, std::vector<uint8_t>* out);
// Code file of the context: the whole file (false when missing or unreadable), and a code
// written whole to a temporary file and renamed into place (false when any write failed).
bool q7red_read_code_file(Q7RedContext* ctx, std::vector<uint8_t>* out);
bool q7red_write_code_file(Q7RedContext* ctx, const uint8_t* data, uint32_t n);
// The last four bytes little-endian; -1 for an image shorter than 4 bytes.
uint32_t q7red_code_crc(const uint8_t* data, uint32_t n);

// Elapsed ms from `since` to now, modulo 86,400,000.
uint32_t q7red_since(uint32_t since);
