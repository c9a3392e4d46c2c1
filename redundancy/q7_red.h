// The redundant main/backup pair: the entries the rest of the driver calls. Every entry is
// safe without a role: a null server or client, or no driver context, does nothing and
// answers 0. This build's start-up selects no role; only the test-only setting of
// q7_red_context.h gives one.
//
// Entries without a context argument work on the driver's context (Q7Red_DriverContext);
// the overloads taking one serve tests that run two roles in one process.
//
// The area's header. The alive link is defined in q7_red_alive.cpp; the role switch, the
// client thread and the entries on the driver's context in q7_red_switch.cpp; the standby
// client in q7_red_client.cpp; the active server in q7_red_server.cpp, and the switch
// request of ACTIVERTSWITCH with the blocks in q7_red_blocks.cpp.
#pragma once

#include <cstdint>

#include "core/os/q7_red_role.h"
#include "redundancy/q7_red_context.h"

struct Q7RedServer;
struct Q7RedClient;
struct Q7CsServer;
struct Q7MemSet;
struct Q7Database;

// ---- alive link and role switch --------------------------------------------------------------

// Opens the alive port (the settings' port text) and the alive datagram socket, and starts
// the alive thread once; 1 when the port is open.
int Q7Red_OpenAliveLink();
int Q7Red_OpenAliveLink(Q7RedContext* ctx);
// Closes the alive port and clears the flags; the thread ends with Q7Red_EndAliveLink.
void Q7Red_CloseAliveLink();
void Q7Red_CloseAliveLink(Q7RedContext* ctx);
void Q7Red_EndAliveLink(Q7RedContext* ctx);
// The standby's active-heard-on-serial flag.
int Q7Red_PartnerState();
int Q7Red_PartnerState(Q7RedContext* ctx);
void Q7Red_CloseMirrorPorts(Q7RedContext* ctx);
void Q7Red_TurnActive(Q7RedContext* ctx);
void Q7Red_TurnPassive(Q7RedContext* ctx);
void Q7Red_StartClientThread();
void Q7Red_StartClientThread(Q7RedContext* ctx);
// State 2, then waits in 10 ms steps until the thread has ended; at once when none runs.
void Q7Red_StopClientThread();
void Q7Red_StopClientThread(Q7RedContext* ctx);
// 1 when the client thread is asked to stop (its state is not 1).
int Q7Red_StopRequested(const Q7RedContext* ctx);
// The main loop's switch to standby; 1 when it switched.
int Q7Red_SwitchToPassive();
int Q7Red_SwitchToPassive(Q7RedContext* ctx);

// The role flags and the mirrored ports that the layers below ask about are in
// core/os/q7_red_role.h (Q7Red_SharedAddress, Q7Red_TakeOverFlag, Q7Red_ConfigureMirrors,
// Q7Red_MirrorActivity, Q7Red_ResetMirrors); Q7Red_SetDriverContext installs them.

// ---- standby client --------------------------------------------------------------------------

Q7RedClient* Q7Red_CreateClient();
Q7RedClient* Q7Red_CreateClient(Q7RedContext* ctx);
void Q7Red_DeleteClient(Q7RedClient* client);
// One session with the active side; 1 when it ended because the active controller fell
// silent (or could not be reached while silent), else 0.
int Q7Red_RunClient(Q7RedClient* client);
uint32_t Q7Red_SwapTime(uint32_t start);

// ---- active server -------------------------------------------------------------------------

Q7RedServer* Q7Red_CreateServer(int id, uint16_t port);
Q7RedServer* Q7Red_CreateServer(Q7RedContext* ctx, int id, uint16_t port);
void Q7Red_DeleteServer(Q7RedServer* server);
void Q7Red_InvalidateCodeCache(Q7RedServer* server);
void Q7Red_FillCodeCache(Q7RedServer* server, Q7MemSet* set);
// CRC of the code the server would send (-1 and size 0 when there is none).
uint32_t Q7Red_CodeCrc(Q7RedServer* server, uint32_t* size);
// Cycle-thread hooks.
void Q7Red_PrepareExchange(Q7RedServer* server, uint32_t size, Q7Database* db);
void Q7Red_ReleaseExchange(Q7RedServer* server);
void Q7Red_TakeSnapshot(Q7RedServer* server, Q7Database* db);
void Q7Red_CheckSendTimeout(Q7RedServer* server);
// After each cycle: the swap flag and the take-over flag cleared.
void Q7Red_EndCycle(Q7RedServer* server);
int Q7Red_IsSendingCode(Q7RedServer* server);
void Q7Red_SetRole(Q7RedServer* server, char role);
void Q7Red_SetSwap(Q7RedServer* server, uint32_t estimate);
void Q7Red_NotifyCodeChanged(Q7RedServer* server);
void Q7Red_SetAppRunning(Q7RedServer* server, int running);
int Q7Red_StandbyConnected(Q7RedServer* server);
void Q7Red_ResetStandby(Q7RedServer* server);
// The switch-request flag, cleared by taking it.
int Q7Red_TakeSwitchRequest(Q7RedServer* server);
// Sets the switch request (ACTIVERTSWITCH) when a standby runs and no swap is pending; 1
// when it did.
int Q7Red_RequestSwitch(Q7RedServer* server);
// Answers a redundancy query (request kind 128) held in the slot.
void Q7Red_AnswerQuery(Q7RedServer* server, Q7CsServer* requests, int slot);
