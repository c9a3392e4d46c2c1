// STAND-IN for the application events: nothing is posted.
#include "comm/q7_evs_app.h"

int Q7Evs_PostAppStarted(Q7EvsServer*, const char*) { return 0; }
int Q7Evs_PostAppStopped(Q7EvsServer*, const char*) { return 0; }
int Q7Evs_PostAppChanged(Q7EvsServer*, const char*) { return 0; }
