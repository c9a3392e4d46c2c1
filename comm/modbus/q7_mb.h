// Modbus configuration, master and slave: the entries the kernel's lifecycle and request
// dispatch call. `config` is the Modbus table of the database (table 30), null when the
// application has none.
// STAND-IN: Modbus is not built yet; every entry does nothing and the slave answers nothing.
#pragma once

#include <cstdint>

struct Q7Database;
struct Q7MbConfig;  // the records of table 30

// Bytes table 30 needs for the image's Modbus section (0 without one).
uint32_t Q7Mb_GetConfigSize(const uint8_t* section);
// 1 when a table of `table_size` bytes is smaller than the section needs.
int Q7Mb_CheckConfigSize(const uint8_t* section, uint32_t table_size);
// Builds the records into the table (size bytes); 0, or 1 without a table.
int Q7Mb_FillConfig(const uint8_t* section, Q7MbConfig* config, uint32_t size);
// Resolves the variable bindings against the database.
void Q7Mb_BindVars(Q7MbConfig* config, Q7Database* db);
// Opens every master connection; 0 when all opened.
int Q7Mb_OpenMaster(Q7MbConfig* config);
void Q7Mb_CloseMaster(Q7MbConfig* config);
// One step of every master connection (now: the cycle's tick).
void Q7Mb_PollMaster(Q7MbConfig* config, uint32_t now);
// Moves values between the variables and the requests' data.
void Q7Mb_ExchangeVars(Q7MbConfig* config, Q7Database* db);
// Serves a slave frame of `length` bytes from the default slave map into `answer` (at least
// 1024 bytes); tcp 1 for Modbus/TCP framing. The answer's length, 0 for no answer.
uint16_t Q7Mb_ServeRequest(Q7MbConfig* config, const uint8_t* request, uint16_t length,
                           uint8_t* answer, int tcp);
// The slave's device identification: vendor, product code, revision (each cut to 51
// characters; empty restores the default) and the first min(count, 8) private words.
void Q7Mb_SetDeviceId(const char* vendor, const char* product, const char* revision,
                      const uint16_t* words, uint32_t count);
