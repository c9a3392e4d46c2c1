// The application's I/O configuration: a chain of device records in the code image, read in
// place (little-endian). Every read is bounded by the chain's end, so a record whose size
// runs past it, or a parameter the record does not hold, is never read from outside.
#pragma once

#include <cstdint>

struct Q7Database;

constexpr uint16_t IO_KIND_DEVICE = 6;  // the only kind that is configured and exchanged
constexpr uint32_t IO_RECORD_HEAD = 16;  // bytes before the parameters

// Type codes of the controller's own devices and services. The backplane boards' codes are
// in the board table (slot_io.cpp), the slot serial-bus modules' in that bus's set-up.
enum IoTypeCode : int32_t {
  IO_TYPE_BOARD_PRESENCE = 1,    // 8 BOOL, one per slot
  IO_TYPE_PAIR_STATUS = 3,       // the redundant pair's 12 BOOL
  IO_TYPE_RMOD_PORT = 5,         // a remote-module COM port and its poll table
  IO_TYPE_HMI_LINK = 7,
  IO_TYPE_DIP_SWITCH = 8,        // 8 BOOL
  IO_TYPE_SCHEDULER = 16,        // the schedule service and its ten channel enables
  IO_TYPE_SCALING_BANK0 = 42,    // scale channels 0-9
  IO_TYPE_SCALING_BANK1 = 43,    // 10-19
  IO_TYPE_SCALING_BANK2 = 44,    // 20-29
  IO_TYPE_PAIR_SERIAL_LINK = 58, // the redundant pair's mirrored serial ports, 16 BOOL
  IO_TYPE_PING_FIRST = 106,      // ping targets 0-9; each further type the next ten
  IO_TYPE_PING_LAST = 110,       // ping targets 40-49
  IO_TYPE_LED = 155
};

// One record of the chain, as read.
struct IoDeviceRecord {
  uint32_t offset;    // byte offset of the record in the chain
  uint32_t number;    // 1 for the first record of the chain
  uint16_t size;      // bytes of the record
  uint16_t kind;
  uint16_t first;     // first channel: index of the device's first variable
  uint16_t device;    // slot 0..7 for a board, else a free number 0..255
  uint16_t optional;  // 0: required device
  uint16_t count;     // channel count
  int32_t type;       // type code
  const uint8_t* params;  // the parameters, `param_count` signed 32-bit words
  uint32_t param_count;
};

// The chain and where it ends: the end of the code image that holds it.
struct IoChain {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
};

struct Q7CodeImage;

// The chain of the database's image (or of the image named by slot_io_set_next_image); empty
// when `chain` lies inside neither.
IoChain io_chain_of(const uint8_t* chain, Q7Database* db);
// The lifecycle names the image whose chain it hands to the entries before that image is
// attached to the database (hot restart, on-line change). Null forgets it.
void slot_io_set_next_image(const Q7CodeImage* image);

enum IoNext { IO_END = 0, IO_RECORD = 1, IO_BROKEN = -1 };
// The record at *offset: IO_RECORD (and *offset moves behind it), IO_END at a size of 0 or
// the chain's end, IO_BROKEN for a size that cannot be a record (below 4) or that runs past
// the chain's end; nothing behind a broken record can be walked.
IoNext io_next_record(const IoChain& chain, uint32_t* offset, uint32_t* number,
                      IoDeviceRecord* out);

// Parameter n of a record as a signed 32-bit word or a REAL; 0 when the record holds fewer.
int32_t io_param(const IoDeviceRecord& r, uint32_t n);
float io_param_real(const IoDeviceRecord& r, uint32_t n);
// The bytes [at, at + n) of the parameter area; null when they are not all inside it.
const uint8_t* io_param_bytes(const IoDeviceRecord& r, uint32_t at, uint32_t n);
