// Shared pieces of the Modbus blocks' three files: class ids, the handlers (the master blocks'
// in q7_mb_blocks_master.cpp, the slave blocks' in q7_mb_blocks_slave.cpp) and the argument
// access (q7_mb_blocks.cpp, beside the registry's entry of q7_mb_blocks.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/vm/q7_blocks.h"

struct Q7Database;
struct Q7MbConfig;

enum : uint16_t {
  Q7MB_CLASS_SLAVE_UDP = 38,
  Q7MB_CLASS_SLAVE_RTU = 39,
  Q7MB_CLASS_SLAVE_UDP_EX = 47,
  Q7MB_CLASS_SLAVE_RTU_EX = 48,
  Q7MB_CLASS_MASTER_TCP = 50,
  Q7MB_CLASS_MASTER_RTU = 51,
  Q7MB_CLASS_SLAVE_TCP = 53
};

uint32_t Q7Mb_MasterTcpBlock(int, Q7Database*, void*, void*, const uint16_t*, const uint16_t*);
uint32_t Q7Mb_MasterRtuBlock(int, Q7Database*, void*, void*, const uint16_t*, const uint16_t*);
uint32_t Q7Mb_SlaveTcpBlock(int, Q7Database*, void*, void*, const uint16_t*, const uint16_t*);
uint32_t Q7Mb_SlaveUdpBlock(int, Q7Database*, void*, void*, const uint16_t*, const uint16_t*);
uint32_t Q7Mb_SlaveUdpExBlock(int, Q7Database*, void*, void*, const uint16_t*, const uint16_t*);
uint32_t Q7Mb_SlaveRtuBlock(int, Q7Database*, void*, void*, const uint16_t*, const uint16_t*);
uint32_t Q7Mb_SlaveRtuExBlock(int, Q7Database*, void*, void*, const uint16_t*, const uint16_t*);

namespace q7mbblk {

Q7MbConfig* config(Q7Database* db);
void* var(Q7Database* db, int type, uint16_t index);
bool locked(Q7Database* db, int type, uint16_t index);
bool get_bool(Q7Database* db, uint16_t index);
int32_t get_dint(Q7Database* db, uint16_t index);
uint32_t get_time(Q7Database* db, uint16_t index);
void set_bool(Q7Database* db, uint16_t index, bool v);
void set_dint(Q7Database* db, uint16_t index, int32_t v);
void get_text(Q7Database* db, uint16_t index, char* out, size_t room);
uint32_t now(Q7Database* db);         // the status record's cycle tick
bool after_change(Q7Database* db);    // the first cycle after an on-line change
uint32_t info_size(uint16_t class_id);  // instance size of the built-in table

}  // namespace q7mbblk
