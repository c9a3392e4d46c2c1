// The main loop's request dispatch: every complete request of the communication server,
// served by its kind.
#pragma once

struct Q7Os_WaitItem;  // core/os/q7_socket.h

// One pass over the communication server: transport, every ready request by kind, and the
// transport once more when answers were queued, so that they leave in the same pass.
// `waited` (n items) is the main loop's last wait on the server's sockets: the sockets it
// found quiet are not read in this pass. That holds for this pass only, so that another
// poller of the server (the standby's gateway) reads them all.
void drv_serve_requests(const Q7Os_WaitItem* waited = nullptr, int n = 0);
