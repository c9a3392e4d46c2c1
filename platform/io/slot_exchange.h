// The slot I/O driver's per-cycle I/O exchange, the kernel's entry beside those of
// slot_io.h: board supervision, the first-cycle configuration, the boards' scans and the copy
// between each configured device and its channels.
#pragma once

#include <cstdint>

struct Q7Database;

// Once per cycle. 0. On the first cycle of a run the glue has reset the blocks' own run
// resources (the COM-port blocks' ports, file sending) before it.
int slot_io_exchange(const uint8_t* chain, Q7Database* db, uint8_t* area);
