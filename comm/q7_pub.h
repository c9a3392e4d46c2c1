// Public variables: application variables pushed to event-server clients (table 32).
// STAND-IN: nothing is published yet; the entries are the ones the lifecycle calls.
#pragma once

#include "core/vm/q7_code.h"

struct Q7Database;
struct Q7EvsServer;

// At cold start, warm start and on-line change: 1 when an item of the list was refused.
int Q7Pub_Start(const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs);
// At application stop.
void Q7Pub_Stop(Q7Database* db, Q7EvsServer* evs);
// Once per cycle, after the programs and the BOOL recorder.
void Q7Pub_Cycle(Q7Database* db, Q7EvsServer* evs);
