// Serial devices of the platform stand-in. The controller opens "COMn:" (ports 0..9) and
// "$device\COMn" (10..37); here each port number maps to a device path configured per port
// (a pseudo-terminal in tests, a real tty in the field). The installation's map is
// "\System_Disk\Trelvane\serial_ports.txt", read at an open when it is new or was changed
// since it was last read: one `comN = device path` per line (N 0..40, keys ignore case, '#'
// starts a comment). A mapping the program makes stands over the file's. A port without a
// device path may be served by a device played inside the driver (ce_serial_attach_device:
// the slot serial bus on COM0, a simulated module bus or modem). Handles are never 0 or -1.
#pragma once

#include <cstdint>
#include <string>

#include "host/field_model.h"

constexpr int32_t CE_SERIAL_INVALID = -1;

// Purge flags, as the platform names them.
enum : uint32_t {
  CE_PURGE_TXABORT = 0x0001,
  CE_PURGE_RXABORT = 0x0002,
  CE_PURGE_TXCLEAR = 0x0004,
  CE_PURGE_RXCLEAR = 0x0008
};

struct CeSerialLine {
  uint32_t baud;      // bits per second
  uint8_t parity;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t data_bits;  // 5..8
  uint8_t stop_bits;  // 0 one, 1 one and a half (5 data bits only), 2 two
  uint8_t dtr_rts;    // non-zero: raise DTR and RTS
};

// Maps a port number (0..40) to a device path; null or "" removes the mapping. 0 on success.
int ce_serial_map_port(int port, const char* path);
// Reads "comN = path" lines into the ports not mapped yet, as the program's own mappings;
// returns the mappings taken.
int ce_serial_load_map(const char* text);

// Opens the device named "COMn:" or "$device\COMn" for reading and writing, exclusively.
// CE_SERIAL_INVALID when the name is malformed, unmapped or the device cannot be opened.
int32_t ce_serial_open(const char* device_name);
int ce_serial_close(int32_t handle);  // 1 on success
// Raw line with the given settings; no flow control. 1 on success, 0 when refused.
int ce_serial_set_line(int32_t handle, const CeSerialLine* line);
int ce_serial_purge(int32_t handle, uint32_t flags);  // 1 on success
// Bytes waiting in the input queue; -1 on error.
int ce_serial_waiting(int32_t handle);
// Non-blocking: the count read or written (0 when nothing is ready), -1 on error.
int ce_serial_read(int32_t handle, void* buffer, uint32_t n);
int ce_serial_write(int32_t handle, const void* data, uint32_t n);

// A serial device played inside the driver. Its replies are timed in host ticks
// (GetTickCount), so a test that holds the tick sees them exactly. Calls come from the port's
// users and its transmit thread: a device locks itself, and may be called with the SDK's lock
// held (the field files), so it never takes that lock while it holds its own. Its field-file
// keys are the "comN.<key>" lines of field_in.txt.
class HostSerialDevice : public HostFieldModel {
 public:
  // False: the port cannot be opened (a fault of the device).
  virtual bool open() { return true; }
  virtual void close() {}
  virtual bool set_line(const CeSerialLine& line) { return true; }
  // Bytes the driver sends at host tick `now`.
  virtual void write(const uint8_t* data, uint32_t n, uint32_t now) = 0;
  // Bytes that have arrived by `now`, at most n; and how many are waiting.
  virtual uint32_t read(uint8_t* buffer, uint32_t n, uint32_t now) = 0;
  virtual uint32_t waiting(uint32_t now) = 0;
  // Drops what has arrived and not been read (rx), what is still being sent (tx).
  virtual void purge(bool rx, bool tx) {}
};

// Serves port 0..40 with the device (null: none) where the port has no device path. The
// device must outlive its attachment. 0 on success.
int ce_serial_attach_device(int port, HostSerialDevice* device);
// The device attached to the port, or null.
HostSerialDevice* ce_serial_device_at(int port);

// For the host layer's waits (host_wait_ready): the device's descriptor, -1 for none.
int ce_serial_descriptor(int32_t handle);
