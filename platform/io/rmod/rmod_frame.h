// The line protocol of the remote modules: checksum, address digits, request framing, the
// reply buffer and its checks, and the reply waits that follow the baud rate. `index` names
// a poll table (g_rmod_tables).
#pragma once

#include <cstdint>

#include "platform/io/rmod/rmod_tables.h"

// Checksum of `length` bytes: their sum mod 256 as two upper-case hexadecimal characters.
void rmod_make_checksum(const uint8_t* data, int length, char* high, char* low);
// 1 when the two characters at `position` are the checksum of the bytes before them.
int rmod_check_checksum(const uint8_t* data, int position);
// The value of a hexadecimal digit; other characters give meaningless values.
uint8_t rmod_hex_value(uint8_t c);
// The address 1..255 as two upper-case hexadecimal digits.
void rmod_address_hex(int address, char out[2]);
void rmod_purge_port(PollTable* t);
// Frames first character, address, text, checksum (when on) and carriage return into the
// table's request buffer, discards what the port received and sends it; 1 when queued.
int rmod_send_request(int index, char first, const char address[2], const uint8_t* text,
                      int length);
// Receives into the reply buffer after what it holds (at most RMOD_REPLY_MAX in all).
void rmod_receive(int index);
// True when at least `length` (plus 2 with checksum) bytes arrived, the first is `first`
// and the one at the expected end a carriage return; the checksum is verified when asked.
bool rmod_reply_complete(int index, char first, int length, bool verify_checksum);
// The line must be quiet for `quiet_ms` (bytes that come meanwhile are discarded and start
// the quiet time again, for at most four reply waits) before the next request.
void rmod_settle(int index, uint32_t now, uint32_t quiet_ms);
// Discards what arrived; true while the line is not quiet yet.
bool rmod_settling(int index, uint32_t now);
// The reply wait of a baud rate, in ms.
int32_t rmod_reply_wait(int32_t baud);
// Milliseconds that `bytes` take on the line at the table's baud rate (10 bits each).
uint32_t rmod_line_ms(const PollTable* t, uint32_t bytes);
