// SMS in PDU form: the SMS-SUBMIT the driver sends, the SMS-DELIVER the modem holds, and the
// GSM 7-bit default alphabet with its extension table, both ways.
#pragma once

#include <cstdint>

constexpr int GSM_CODING_7BIT = 0;
constexpr int GSM_CODING_UCS2 = 8;
constexpr int GSM_MAX_SEPTETS = 160;  // 7-bit characters of one message (an escaped one takes two)
constexpr int GSM_MAX_UCS2 = 70;      // 16-bit characters of one message
constexpr int GSM_MAX_DIGITS = 20;    // digits of a destination number
constexpr int GSM_MAX_SENDER = 15;    // digits of an originating number
constexpr int GSM_PDU_SIZE = 384;

// A received message: the sender's digits and the text as 16-bit characters.
struct GsmDeliver {
  char number[GSM_MAX_SENDER + 1];
  uint8_t coding;   // 0 7-bit, 8 UCS-2, 4 8-bit data (no text)
  uint16_t length;  // characters in text
  uint16_t text[GSM_MAX_SEPTETS];
};

// The septets of Latin-1 text: what fits in `max` septets, whole characters only; a character
// the alphabet lacks becomes '?'. Returns the septets written; *taken is the characters used.
int gsm_latin1_to_septets(const uint8_t* text, int n, uint8_t* septets, int max, int* taken);

// Whether the number is a destination this driver sends to: one leading '+' at most, then
// 1..20 digits.
bool gsm_number_ok(const char* number, int n);

// The SMS-SUBMIT of one message into `pdu` (`size` bytes): the modem's own service centre,
// an international destination, validity 176 (10 days). With coding 0 `text` holds `length`
// Latin-1 characters (at most 160 septets once mapped); with coding 8 it holds `length` 16-bit
// characters, big-endian, at most 70. Returns the PDU's length, or -1 for a bad number, text
// or coding.
int gsm_encode_submit(const char* number, int coding, const uint8_t* text, int length,
                      uint8_t* pdu, int size);

// Decodes an SMS-DELIVER (service-centre part first). 0, or: -1 empty, -2 shorter than its
// service-centre part, -3 not a DELIVER, -4 an originating number of more than 15 digits,
// -5 too short for its user data, -6 more user data than a message holds, -7 user data that
// does not add up (an odd UCS-2 length, a header longer than the data).
int gsm_decode_deliver(const uint8_t* pdu, int n, GsmDeliver* out);

// Upper-case hexadecimal digits of `n` bytes, with an end mark (2n + 1 characters).
void gsm_bytes_to_hex(const uint8_t* bytes, int n, char* out);
// Bytes of `n` hexadecimal digits, at most `max`; -1 for an odd count, a character that is not
// a digit or more bytes than `max`.
int gsm_hex_to_bytes(const char* hex, int n, uint8_t* out, int max);

// Latin-1 of 16-bit characters, '?' for those it lacks; `max` bytes at most. Returns the count.
int gsm_wide_to_latin1(const uint16_t* wide, int n, uint8_t* out, int max);
