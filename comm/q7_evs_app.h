// The application events that the kernel posts to the event server's clients: started
// (after cold and warm starts), stopped and changed on-line, each with the application name.
#pragma once

struct Q7EvsServer;

int Q7Evs_PostAppStarted(Q7EvsServer* server, const char* name);
int Q7Evs_PostAppStopped(Q7EvsServer* server, const char* name);
int Q7Evs_PostAppChanged(Q7EvsServer* server, const char* name);
