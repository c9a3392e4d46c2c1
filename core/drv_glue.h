// The glue's own steps around the workstation's control requests (drv_cycle.h has the
// entries the request dispatch calls): the code block, the database block and the DB size.
#pragma once

#include <cstdint>

// Frees the current code, loads "q7.cod" into the code block and locks it; 1 when an image
// is held afterwards. `name` is not used.
int drv_load_code(const char* name);
// Unlock and free the block, clear the pointer; 0 when there was none, else 1.
int drv_free_code();
int drv_free_db();
// Size of the database computed at the last cold start.
extern uint32_t drv_db_size;
