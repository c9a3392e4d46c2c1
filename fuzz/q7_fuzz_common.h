// Shared by the fuzz targets: read every accessor of an image or a database, and build a
// database from an image the way a start does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/vm/q7_code.h"

struct Q7Database;

// Reads n bytes at p (nothing for null), so that AddressSanitizer checks the range.
void Q7Fuzz_Touch(const void* p, size_t n);
// Every code-image accessor; safe on an image that failed the check.
void Q7Fuzz_ReadAccessors(const Q7CodeImage* image);
// Every variable, string, program and task accessor of a built or reloaded database.
void Q7Fuzz_ReadDatabase(Q7Database* db);
// A database laid out, linked and built from an image.
struct Q7FuzzDb {
  std::vector<uint64_t> block;
  Q7Database* db = nullptr;
  int rc = -1;  // the build's result (-1: refused before the build)
};
// Check, layout, sizing, link and build; false (and no database) when refused before the
// build.
bool Q7Fuzz_Build(const Q7CodeImage* image, Q7FuzzDb* out);
// The stop's exit commands and heap release (the block itself goes with the record).
void Q7Fuzz_Stop(Q7FuzzDb* db);
// Check, layout, sizing, link and build, then the stop's exit commands and heap release.
// The build's result, or -1 when the image was refused before the build.
int Q7Fuzz_BuildAndStop(const Q7CodeImage* image);

// A Modbus section: the slave map "MAP" (node 1: coils, discrete inputs, holding registers
// in two blocks, input registers), a TCP master node to 127.0.0.1:tcp_port with a cyclic
// request of every function code, and with udp_port a UDP node to 127.0.0.1:udp_port with
// the same requests; master_flags are the master nodes' flags (1: reconnect at once).
std::vector<uint8_t> Q7Fuzz_ModbusSection(uint16_t tcp_port, uint16_t udp_port,
                                          uint16_t master_flags = 0);
