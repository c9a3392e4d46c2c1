// Calls of standard functions, C functions and block instances.
#include "core/vm/q7_interp_impl.h"
#include "stdlib/q7_stf.h"

const uint16_t* q7op_call_stf(Q7Vm& vm, const uint16_t* pc) {
  uint32_t n = q7w(pc + 1);
  if (!q7vm_fits(vm, pc + 2, n + 1)) return q7vm_bad(vm, pc);
  // The dispatcher has queued error 17 (or nothing, for HALT) when the function failed.
  if ((Q7Stf_Dispatch(vm.db, pc) & 0xFFu) == 0) {
    q7vm_stop_app(vm);
    return q7vm_end(vm, 0);
  }
  return pc + 2 + n;
}

#include "core/drv_sys.h"

namespace {

// Instance number stored (unsigned 16-bit) at the raw offset held by DINT variable v; -1 when
// the variable or the offset is outside its table.
int32_t raw_instance(Q7Vm& vm, uint16_t v) {
  if (v >= vm.n32) return -1;
  int32_t off = q7ld<int32_t>(vm.v32 + 4u * v);
  if (off < 0 || uint64_t(off) + 2 > vm.nraw) return -1;
  return q7ld<uint16_t>(vm.rawSeg + off);
}

// Handler of C function or block instance n for the argument-type check (command 9, which
// gets no data); null when there is none.
Q7FbHandler cfunc_handler(Q7Vm& vm, uint32_t n) {
  const Q7CFunc* f = Q7Fb_GetCFunc(vm.db, n);
  return f ? Q7Fb_HandlerByNumber(f->handler) : nullptr;
}
Q7FbHandler instance_handler(Q7Vm& vm, uint32_t n) {
  const Q7FbInstance* e = Q7Fb_GetInstance(vm.db, n);
  return e ? Q7Fb_HandlerByNumber(e->handler) : nullptr;
}

}  // namespace

// The registry's call checks the instance's class and instance data against tables 14 and 15
// (a block is handed null for data that lies elsewhere) and answers 0 when there is no
// instance or handler.
const uint16_t* q7op_call_cfunc(Q7Vm& vm, const uint16_t* pc) {
  uint32_t n = q7w(pc + 1);
  if (!q7vm_fits(vm, pc + 2, n + 2)) return q7vm_bad(vm, pc);
  if (!Q7Fb_CallCFunc(vm.db, q7w(pc), Q7FB_RUN, pc + 2, pc, nullptr)) return q7vm_bad(vm, pc);
  return pc + 2 + n + 1;
}

const uint16_t* q7op_call_fb(Q7Vm& vm, const uint16_t* pc) {
  uint32_t n = q7w(pc + 1);
  if (!q7vm_fits(vm, pc + 2, n + 1)) return q7vm_bad(vm, pc);
  if (!Q7Fb_CallInstance(vm.db, q7w(pc), Q7FB_RUN, pc + 2, pc, nullptr)) return q7vm_bad(vm, pc);
  return pc + 2 + n;
}

const uint16_t* q7op_call_fb_raw(Q7Vm& vm, const uint16_t* pc) {
  uint32_t n = q7w(pc + 1);
  int32_t k = raw_instance(vm, q7w(pc));
  if (k < 0 || !q7vm_fits(vm, pc + 2, n + 1)) return q7vm_bad(vm, pc);
  if (!Q7Fb_CallInstance(vm.db, uint32_t(k), Q7FB_RUN, pc + 2, pc, nullptr)) {
    drv_report_error("Invalid FB index encoutered: %u", unsigned(k));
    q7vm_stop_app(vm);
    return q7vm_end(vm, 0);
  }
  return pc + 2 + n;
}

const uint16_t* q7op_check_cfunc(Q7Vm& vm, const uint16_t* pc) {
  Q7FbHandler h = cfunc_handler(vm, q7w(pc));
  if (h && h(Q7FB_CHECK_ARGS, vm.db, nullptr, nullptr, nullptr, pc)) return pc + 1;
  drv_report_error("Argument type not supported by function");
  return q7vm_fail(vm, pc, Q7E_BAD_OPCODE, 0);
}

const uint16_t* q7op_check_fb_raw(Q7Vm& vm, const uint16_t* pc) {
  int32_t k = raw_instance(vm, q7w(pc));
  if (k < 0) return q7vm_bad(vm, pc);
  Q7FbHandler h = instance_handler(vm, uint32_t(k));
  if (h && h(Q7FB_CHECK_ARGS, vm.db, nullptr, nullptr, nullptr, pc)) return pc + 1;
  drv_report_error("Argument type not supported by function block");
  return q7vm_fail(vm, pc, Q7E_BAD_OPCODE, 0);
}
