// CRC-16/MODBUS (reflected polynomial 0xA001, initial 0xFFFF, no final XOR), table-driven.
#pragma once

#include <cstdint>

// Builds the tables; called once before anything uses the CRC. Q7Util_Crc16 also builds
// them on first use, so a caller that runs first still gets the right value.
void Q7Util_InitCrc16();
// n taken as 16 bits. The low byte of the result goes first on the links.
uint16_t Q7Util_Crc16(const void* data, uint32_t n);
