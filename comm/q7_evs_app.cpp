// The application events: type 1 with the application name as data.
#include "comm/q7_evs_app.h"

#include "comm/q7_evs.h"

int Q7Evs_PostAppStarted(Q7EvsServer* server, const char* name) {
  return Q7Evs_PostText(server, Q7EVS_SYSTEM, Q7EVS_APP_STARTED, name);
}

int Q7Evs_PostAppStopped(Q7EvsServer* server, const char* name) {
  return Q7Evs_PostText(server, Q7EVS_SYSTEM, Q7EVS_APP_STOPPED, name);
}

int Q7Evs_PostAppChanged(Q7EvsServer* server, const char* name) {
  return Q7Evs_PostText(server, Q7EVS_SYSTEM, Q7EVS_APP_CHANGED, name);
}
