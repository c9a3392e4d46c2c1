// The request dispatch of the main loop: every complete request of the communication
// server, served by its kind.
#include "comm/q7_cs.h"
#include "core/drv_glue.h"
#include "core/drv_main.h"
#include "core/drv_requests.h"
#include "core/drv_services.h"
#include "core/q7_vm_requests.h"
#include "redundancy/q7_red.h"

namespace {

// Kinds 6, 7, 8: a start or change request, refused while code is sent to a standby.
int serve_control(Q7CsServer* server, int kind, int slot) {
  if (Q7Red_IsSendingCode(drv_state.red_server)) return 1;
  Q7StartRequest request{};
  if (!Q7Cs_GetControlRequest(server, slot, &request)) return 1;
  switch (kind) {
    case Q7CS_KIND_COLD_START:
      return drv_start_app(&request);
    case Q7CS_KIND_HOT_START:
      return drv_hot_start_app(&request);
    default: {
      int result = drv_online_change(&request);
      if (result == 0) {
        Q7Red_FillCodeCache(drv_state.red_server, &drv_state.mem);
        Q7Red_NotifyCodeChanged(drv_state.red_server);
      }
      return result;
    }
  }
}

}  // namespace

void drv_serve_requests(const Q7Os_WaitItem* waited, int n) {
  Q7CsServer* server = &drv_cs_server;
  Q7Cs_NoteWaitResult(server, waited, waited ? n : 0);
  Q7Cs_Poll(server);
  int slot = 0;
  for (int kind; (kind = Q7Cs_NextRequest(server, &slot)) != 0;) {
    switch (kind) {
      case Q7CS_KIND_WORKSTATION:
      case Q7CS_KIND_MODBUS_RTU:
      case Q7CS_KIND_MODBUS_TCP:
        if (drv_lock_cycle()) {
          if (kind == Q7CS_KIND_WORKSTATION)
            Q7VM_ServeRequest(server, drv_state.database, slot);
          else
            Q7VM_ServeModbusFrame(server, drv_state.database, kind, slot);
          drv_unlock_cycle();
        } else {
          // The server sends no status for a Modbus frame: the client simply repeats.
          Q7Cs_SendStatus(server, slot, 1);
        }
        break;
      case Q7CS_KIND_DL_OPEN:
      case Q7CS_KIND_DL_WRITE:
      case Q7CS_KIND_DL_CLOSE: {
        int result = 1;
        Q7DownloadParams params{};
        if (!Q7Red_IsSendingCode(drv_state.red_server) &&
            Q7Cs_GetDownloadRequest(server, slot, &params))
          result = drv_download(kind, &params);
        Q7Cs_SendStatus(server, slot, uint16_t(result));
        break;
      }
      case Q7CS_KIND_STOP: {
        Q7StartRequest request{};
        int result = Q7Cs_GetControlRequest(server, slot, &request) ? drv_stop_app(1) : 1;
        Q7Cs_SendStatus(server, slot, uint16_t(result));
        break;
      }
      case Q7CS_KIND_COLD_START:
      case Q7CS_KIND_HOT_START:
      case Q7CS_KIND_ONLINE_CHANGE:
        Q7Cs_SendStatus(server, slot, uint16_t(serve_control(server, kind, slot)));
        break;
      case Q7CS_KIND_REDUNDANCY:
        Q7Red_AnswerQuery(drv_state.red_server, server, slot);
        break;
      default:
        Q7Cs_SendStatus(server, slot, 1);
        break;
    }
    Q7Cs_ReleaseRequest(server, slot);
  }
  // The answers leave now, not a pass later: a client's next request may then arrive before
  // the loop waits again.
  if (Q7Cs_AnswerPending(server)) Q7Cs_Poll(server);
  Q7Cs_NoteWaitResult(server, nullptr, 0);
}
