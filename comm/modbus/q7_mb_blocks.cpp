// STAND-IN: the Modbus blocks are not built yet; the registry answers for them.
#include "comm/modbus/q7_mb_blocks.h"

Q7FbHandler Q7Mb_BlockHandler(uint16_t) { return nullptr; }
