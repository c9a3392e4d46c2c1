// Reading a module's configuration before its first template command, step by step, for the
// poll loop. `index` names a poll table (g_rmod_tables).
#pragma once

#include <cstdint>

struct PollTable;

// The configuration reading of the current entry: 1 when a query was sent; 0 when the kind
// needs none (config_done set) or its reading is complete.
int rmod_build_config_query(int index, uint32_t now);
// Receives; 1 once a good reply was taken (stored, step advanced or reading complete).
int rmod_parse_config_reply(int index);
// After the reply wait without a good reply: 1 when this step counts as done.
int rmod_config_step_optional(const PollTable* t);
