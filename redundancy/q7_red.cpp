// STAND-IN: no redundancy server in this build; every hook is idle.
#include "redundancy/q7_red.h"

// Answers for a controller without a partner: the queries return 0, so no switch is requested or
// made and no code counts as being sent, and the other hooks return without touching their
// arguments.
int Q7Red_TakeSwitchRequest(Q7RedServer* server) {
  (void)server;
  return 0;
}

int Q7Red_SwitchToPassive() { return 0; }

int Q7Red_IsSendingCode(Q7RedServer* server) {
  (void)server;
  return 0;
}

void Q7Red_FillCodeCache(Q7RedServer* server, Q7MemSet* set) {
  (void)server;
  (void)set;
}

void Q7Red_NotifyCodeChanged(Q7RedServer* server) { (void)server; }

void Q7Red_AnswerQuery(Q7RedServer* server, Q7CsServer* requests, int slot) {
  (void)server;
  (void)requests;
  (void)slot;
}

void Q7Red_StopClientThread() {}
