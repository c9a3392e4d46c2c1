// Serial link: slot 1 of the communication server on the extra serial port, opened by
// Q7Cs_Open when the settings name a port and polled by Q7Cs_Poll.
#pragma once

struct Q7CsServer;

// 1 when the port opened (port 0, the slot serial bus, never does).
int Q7Cs_OpenSerial(Q7CsServer* server, const char* settings);
void Q7Cs_CloseSerial(Q7CsServer* server);
void Q7Cs_PollSerial(Q7CsServer* server);
