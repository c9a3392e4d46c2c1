// The kernel's request entries: a kind-1 workstation request and a Modbus frame held in a
// slot of the communication server, both served with the cycle mutex held.
#include "comm/q7_cs.h"
#include "comm/q7_req.h"
#include "core/q7_vm_cycle.h"
#include "core/q7_vm_requests.h"

void Q7VM_ServeRequest(Q7CsServer* server, Q7Database* database, int slot) {
  const uint8_t* body = Q7Cs_GetRequestBody(server, slot);
  uint8_t* answer = Q7Cs_GetAnswerBody(server, slot);
  uint16_t length = Q7Cs_GetRequestLength(server, slot);
  if (!body || !answer || length < 5) {
    Q7Cs_SendStatus(server, slot, 1);
    return;
  }
  Q7Cs_SendAnswer(server, slot, Q7Cs_ServeRequest(database, body, uint16_t(length - 5), answer));
}

void Q7VM_ServeModbusFrame(Q7CsServer* server, Q7Database* database, int kind, int slot) {
  if (!database) return;
  const uint8_t* frame = Q7Cs_GetRequestFrame(server, slot);
  uint8_t* answer = Q7Cs_GetAnswerFrame(server, slot);
  if (!frame || !answer) return;
  uint16_t n = Q7VM_ServeMbRequest(database, frame, Q7Cs_GetRequestLength(server, slot), answer,
                                   kind == Q7CS_KIND_MODBUS_TCP);
  if (n) Q7Cs_SendRawAnswer(server, slot, n);
}
