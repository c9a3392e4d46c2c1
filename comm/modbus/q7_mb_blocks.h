// The Modbus function blocks an application runs: its own slaves (MBSLAVETCP, MBSLAVEUDP,
// MBSLAVEUDPEX, MBSLAVERTU, MBSLAVERTUEX) and master requests (MBMASTERTCP, MBMASTERRTU).
#pragma once

#include <cstdint>

#include "core/vm/q7_blocks.h"

// Handler of the Modbus block with built-in class id `class_id`; null for any other class.
Q7FbHandler Q7Mb_BlockHandler(uint16_t class_id);
