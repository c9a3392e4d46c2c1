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

enum { Q7VM_FB_RUN = 0, Q7VM_FB_ARGTYPES = 9 };

Q7FbInstance* instance(Q7Vm& vm, uint32_t n) {
  auto* e = reinterpret_cast<Q7FbInstance*>(Q7DB_GetElement(vm.db, Q7TB_FBINSTANCES, n));
  return (n != 0 && e) ? e : nullptr;
}
Q7CFunc* cfunc(Q7Vm& vm, uint32_t n) {
  auto* e = reinterpret_cast<Q7CFunc*>(Q7DB_GetElement(vm.db, Q7TB_CFUNCS, n));
  return (n != 0 && e) ? e : nullptr;
}

// Instance number stored (unsigned 16-bit) at the raw offset held by DINT variable v; -1 when
// the variable or the offset is outside its table.
int32_t raw_instance(Q7Vm& vm, uint16_t v) {
  if (v >= vm.n32) return -1;
  int32_t off = q7ld<int32_t>(vm.v32 + 4u * v);
  if (off < 0 || uint64_t(off) + 2 > vm.nraw) return -1;
  return q7ld<uint16_t>(vm.rawSeg + off);
}

// Runs instance n with the arguments behind the count word at `count`.
void run_instance(Q7Vm& vm, Q7FbInstance* e, Q7FbHandler h, const uint16_t* count,
                  const uint16_t* instr) {
  h(Q7VM_FB_RUN, vm.db, Q7DB_FromOffset(vm.db, e->class_data), Q7DB_FromOffset(vm.db, e->instance_data),
    count + 1, instr);
}

const uint16_t* stop_reported(Q7Vm& vm) {
  q7vm_stop_app(vm);
  return q7vm_end(vm, 0);
}

}  // namespace

const uint16_t* q7op_call_cfunc(Q7Vm& vm, const uint16_t* pc) {
  uint32_t n = q7w(pc + 1);
  if (!q7vm_fits(vm, pc + 2, n + 2)) return q7vm_bad(vm, pc);
  Q7CFunc* f = cfunc(vm, q7w(pc));
  Q7FbHandler h = f ? Q7Fb_HandlerByNumber(f->handler) : nullptr;
  if (!h) return q7vm_bad(vm, pc);
  h(Q7VM_FB_RUN, vm.db, nullptr, nullptr, pc + 2, pc);
  return pc + 2 + n + 1;
}

const uint16_t* q7op_call_fb(Q7Vm& vm, const uint16_t* pc) {
  uint32_t n = q7w(pc + 1);
  if (!q7vm_fits(vm, pc + 2, n + 1)) return q7vm_bad(vm, pc);
  Q7FbInstance* e = instance(vm, q7w(pc));
  Q7FbHandler h = e ? Q7Fb_HandlerByNumber(e->handler) : nullptr;
  if (!h) return q7vm_bad(vm, pc);
  run_instance(vm, e, h, pc + 1, pc);
  return pc + 2 + n;
}

const uint16_t* q7op_call_fb_raw(Q7Vm& vm, const uint16_t* pc) {
  uint32_t n = q7w(pc + 1);
  int32_t k = raw_instance(vm, q7w(pc));
  if (k < 0 || !q7vm_fits(vm, pc + 2, n + 1)) return q7vm_bad(vm, pc);
  Q7FbInstance* e = instance(vm, uint32_t(k));
  Q7FbHandler h = e ? Q7Fb_HandlerByNumber(e->handler) : nullptr;
  if (!h) {
    drv_report_error("Invalid FB index encoutered: %u", unsigned(k));
    return stop_reported(vm);
  }
  run_instance(vm, e, h, pc + 1, pc);
  return pc + 2 + n;
}

const uint16_t* q7op_check_cfunc(Q7Vm& vm, const uint16_t* pc) {
  Q7CFunc* f = cfunc(vm, q7w(pc));
  Q7FbHandler h = f ? Q7Fb_HandlerByNumber(f->handler) : nullptr;
  if (h && h(Q7VM_FB_ARGTYPES, vm.db, nullptr, nullptr, nullptr, pc)) return pc + 1;
  drv_report_error("Argument type not supported by function");
  return q7vm_fail(vm, pc, Q7E_BAD_OPCODE, 0);
}

const uint16_t* q7op_check_fb_raw(Q7Vm& vm, const uint16_t* pc) {
  int32_t k = raw_instance(vm, q7w(pc));
  if (k < 0) return q7vm_bad(vm, pc);
  Q7FbInstance* e = instance(vm, uint32_t(k));
  Q7FbHandler h = e ? Q7Fb_HandlerByNumber(e->handler) : nullptr;
  if (h && h(Q7VM_FB_ARGTYPES, vm.db, nullptr, nullptr, nullptr, pc)) return pc + 1;
  drv_report_error("Argument type not supported by function block");
  return q7vm_fail(vm, pc, Q7E_BAD_OPCODE, 0);
}
