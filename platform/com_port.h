// Serial port layer: every serial user (COM_* blocks, remote modules, the slot serial bus,
// the workstation's serial link, Modbus RTU/ASCII, the GSM modem, the redundancy link) opens
// a port from a settings text "COMn:baud,parity,data,stop" and then uses it through a
// ComPort record it owns. Sending never blocks: bytes go into a per-port transmit ring that
// a transmit thread writes out. Receiving takes what the device holds and never waits.
#pragma once

#include <cstdint>

constexpr int COM_MAX_PORT = 37;      // highest port number that can be opened
constexpr int COM_STATE_PORTS = 41;   // ports 0..40 have a state entry and a ring
constexpr int COM_RING_SIZE = 2048;   // bytes of each transmit ring

// The caller's record for one opened port; zeroed when closed.
struct ComPort {
  int32_t handle;      // 0 or -1: closed
  uint32_t words[10];  // working words of the owner, zeroed by a successful open
  int16_t port;        // 0..37
};

// Line-setting codes of an open port, as the redundancy link reads them.
struct ComLineCodes {
  uint8_t baud;    // 1..10: 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200
  uint8_t parity;  // 0 N, 1 O, 2 E, 3 M, 4 S
  uint8_t data;    // data bits
  uint8_t stop;    // 1 one, 3 one and a half, 2 two
};

ComPort* com_init_port(ComPort* record);
int com_is_open(const ComPort* record);
int com_port_is_open(int port);
// 1 when the port is open (or the record already was), else 0 with the record closed.
int com_open(ComPort* record, const char* settings);
void com_close(ComPort* record);
// Queues all `length` bytes or none; returns length or 0 (pauses 11 ms when the ring is full).
int com_send(ComPort* record, int length, const void* bytes);
// Reads at most `maximum` bytes that are already waiting; 0..maximum.
int com_recv(ComPort* record, int maximum, void* buffer);
void com_purge_rx(ComPort* record);
int com_rx_pending(const ComPort* record);
// Bytes queued on the open port that the transmit thread has not yet written out (0 for a
// closed port): 0 once everything sent so far is on the line.
int com_tx_pending(int port);
// Codes of the port's last successful open; 0 when the number is out of range.
int com_get_line_codes(int port, ComLineCodes* out);

// Windows CE priority of the port's transmit thread; -1 before its first open.
int com_tx_thread_priority(int port);

// One pass of a port's transmit thread (the threads loop on this).
void com_tx_service(int port);
