// STAND-IN for Modbus: no configuration is built, no connection opened, no frame answered.
#include "comm/modbus/q7_mb.h"

// The functions do nothing but return fixed results, so a caller sees a configuration of size 0, a
// master that opens without error and requests that get no answer.
uint32_t Q7Mb_GetConfigSize(const uint8_t*) { return 0; }
int Q7Mb_CheckConfigSize(const uint8_t*, uint32_t) { return 0; }
// A null config gives 1; any other gives 0 and is left unwritten.
int Q7Mb_FillConfig(const uint8_t*, Q7MbConfig* config, uint32_t) { return config ? 0 : 1; }
void Q7Mb_BindVars(Q7MbConfig*, Q7Database*) {}
int Q7Mb_OpenMaster(Q7MbConfig*) { return 0; }
void Q7Mb_CloseMaster(Q7MbConfig*) {}
void Q7Mb_PollMaster(Q7MbConfig*, uint32_t) {}
void Q7Mb_ExchangeVars(Q7MbConfig*, Q7Database*) {}
uint16_t Q7Mb_ServeRequest(Q7MbConfig*, const uint8_t*, uint16_t, uint8_t*, int) { return 0; }
void Q7Mb_SetDeviceId(const char*, const char*, const char*, const uint16_t*, uint32_t) {}
