// The GSM modem driver: one modem on a serial port (115200,N,8,1), AT commands, messages in
// PDU mode. Nothing waits: each call does at most one step of a small state machine (queue
// a command, or look at what has come back), and a reply ends when the line has been quiet
// for the command's silence time. The operations (initialisation, signal reading, listening
// for new-message notices, sending, reading) take the modem in turn. Everything runs on the
// PLC cycle thread. Blocks hold a context as a token (1.. ; 0 none), never as a pointer.
#pragma once

#include <cstdint>

#include "fblib/gsm_pdu.h"
#include "platform/com_port.h"

enum : uint8_t {
  GSM_OP_INIT = 0,
  GSM_OP_SEND = 1,
  GSM_OP_READ = 2,
  GSM_OP_SIGNAL = 3,
  GSM_OP_LISTEN = 4,
  GSM_OP_NONE = 5,
};

// Results of gsm_command and gsm_check_reply.
enum : int {
  GSM_PENDING = 0,
  GSM_EXPECTED = 2,  // the reply holds the expected text
  GSM_OTHER = 3,     // a reply without it
  GSM_TIMEOUT = 4,   // no reply after all tries
};

constexpr int GSM_RING_SIZE = 8;
constexpr int GSM_REPLY_SIZE = 512;
constexpr int GSM_PIN_SIZE = 16;
constexpr int GSM_COMMAND_SIZE = 2 * GSM_PDU_SIZE + 4;

struct GsmContext {
  ComPort port;
  char reply[GSM_REPLY_SIZE];  // the reply so far, with an end mark
  uint8_t busy;                // an operation owns the modem
  uint8_t operation;           // GSM_OP_*
  uint8_t waiting;             // a command was sent and its reply is not judged yet
  uint8_t receiving;           // the reply's first byte has come
  uint8_t text_mode;           // always 0: PDU mode
  uint8_t signal;              // the last signal quality (0..31, 99 unknown)
  uint8_t step;                // step of the current operation
  uint8_t tries;               // sendings of the current command
  uint16_t received;           // bytes in reply
  uint32_t sent;               // command bytes queued
  char pin[GSM_PIN_SIZE];      // GSM_OPEN's PIN input: never logged
  uint32_t stamp;              // tick of the command's sending or of the last byte
  uint16_t timeout;            // ms to the first byte
  uint16_t silence;            // ms of quiet that end a reply
  uint8_t ring[GSM_RING_SIZE]; // new-message notices: SIM index + 1
  uint8_t count;               // notices waiting, 0..8
  uint8_t read_pos;            // ring position of the oldest waiting notice
  uint8_t ready;               // initialised
  int32_t status;              // 0, or -1 no answer, -2 SIM check, -3 PIN, -4 later step

  uint32_t owner;              // the block that holds the modem for a send or a read
  uint32_t signal_stamp;       // tick when the last signal reading ended
  uint8_t signal_read;         // a signal reading has ended since the initialisation
  uint8_t ring_full_reported;  // the ring has overflowed and that was reported
  uint8_t sim_reported;        // a SIM that cannot be unlocked was reported
  uint16_t pdu_length;
  uint8_t pdu[GSM_PDU_SIZE];       // the message being sent
  char command[GSM_COMMAND_SIZE];  // the command being sent (an AT line, or the PDU in hex)
  GsmDeliver message;              // what the read in progress decoded
};

// Opens the modem on COM `port` (1..37) and discards pending input: the context's token,
// or 0 when the port cannot be opened. While open, every open answers the same token.
int32_t gsm_open(int port);
void gsm_close(int32_t token);
// The token of the open context, 0 when none is open.
int32_t gsm_get_open();
// The open context of a token, null for a closed or unknown one.
GsmContext* gsm_context(int32_t token);

// GSM_OPEN's PIN input (a secret: kept for the PIN step, never logged or shown).
void gsm_set_pin(GsmContext* c, const char* pin, int n);

// One step of the driver, once per GSM_OPEN call: a signal reading every 5 s while ready,
// the initialisation while not, then listening for notices.
void gsm_poll(GsmContext* c);
int gsm_command(GsmContext* c, const char* text, uint16_t timeout, uint16_t silence,
                const char* expected, int tries);
int gsm_check_reply(GsmContext* c, const char* expected);
// 0 in progress, 1 a reply is complete, 4 nothing came in time.
int gsm_receive(GsmContext* c);
// Initialisation: 0 in progress, 1 done (ready), -1 failed (the next call starts again).
int gsm_init_step(GsmContext* c);
int gsm_signal_step(GsmContext* c);
void gsm_listen_step(GsmContext* c);

// Sends one message for `owner`: 1 sent, 0 in progress, -10 not ready with a driver error,
// or minus the step that failed (1 the message cannot be encoded, 2 no prompt, 4 refused).
// `text` as gsm_encode_submit takes it.
int gsm_send_sms(GsmContext* c, uint32_t owner, const char* number, const uint8_t* text,
                 int length, int coding);
// Reads ring entry `entry` (SIM index + 1) for `owner` and deletes it from the SIM: 1 done
// (the message is in c->message and its notice has left the ring), 0 in progress, -1 not
// ready or the modem is held by another, -2 no such message, a refused PDU, no reply or a
// failed delete, -3 an empty entry.
int gsm_read_sms(GsmContext* c, uint32_t owner, int entry);
// Gives up the operation `owner` holds (its block has gone): the modem is free again.
void gsm_abandon(GsmContext* c, int operation, uint32_t owner);

// The ring: the oldest waiting entry (0 none), whether an entry still waits, and dropping
// the oldest when it is `entry` (a message that cannot be read).
int gsm_ring_next(const GsmContext* c);
bool gsm_ring_holds(const GsmContext* c, int entry);
void gsm_ring_drop(GsmContext* c, int entry);
