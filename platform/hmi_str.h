// HMI string sharing: published STRING variables exchanged with the HMI program.
// STAND-IN: nothing is shared yet.
#pragma once

struct Q7Database;

// After every cycle, before the first-cycle flags are cleared.
void hmi_sync_strings(Q7Database* db);
// At the first cycle of a run and at stop: the list of published strings emptied.
void pubstr_clear();
