// Hooks of the redundant main/backup pair that the driver's main routine calls.
// This build never selects a redundant role, so no redundancy server exists and every hook
// answers "nothing to do". STAND-IN: a later change builds the pair here.
#pragma once

#include <cstdint>

struct Q7RedServer;
struct Q7CsServer;
struct Q7MemSet;

// The switch-request flag of the server, cleared by taking it; 0 without a server.
int Q7Red_TakeSwitchRequest(Q7RedServer* server);
// Switches this controller to standby; 1 when it did.
int Q7Red_SwitchToPassive();
// 1 while the code is being sent to a standby.
int Q7Red_IsSendingCode(Q7RedServer* server);
void Q7Red_FillCodeCache(Q7RedServer* server, Q7MemSet* set);
void Q7Red_NotifyCodeChanged(Q7RedServer* server);
// Answers a redundancy query (request kind 128) held in the slot.
void Q7Red_AnswerQuery(Q7RedServer* server, Q7CsServer* requests, int slot);
// Ends the standby client thread; returns at once when it never ran.
void Q7Red_StopClientThread();
