// Calls of standard functions, C functions and block instances.
#include <cstring>

#include "core/vm/q7_interp_impl.h"
#include "core/vm/q7_stf_entry.h"

namespace {
// Until the standard library installs its dispatcher, as an empty slot answers.
uint32_t no_stf(Q7Database* db, const uint16_t* fn) {
  uint16_t n = 0;
  if (fn) std::memcpy(&n, fn, sizeof n);
  Q7DB_PushError(db, Q7E_STF_FAILED, n, 0);
  return 0;
}
}  // namespace

std::atomic<Q7StfDispatcher> q7vm_stf_dispatcher{no_stf};

void Q7VM_SetStfDispatcher(Q7StfDispatcher dispatcher) {
  q7vm_stf_dispatcher = dispatcher ? dispatcher : no_stf;
}

Q7_OP(q7op_call_stf) {
  uint32_t n = q7w(pc + 1);
  if (!q7vm_fits(vm, pc + 2, n + 1)) return q7vm_bad(vm, pc);
  // The dispatcher has queued error 17 (or nothing, for HALT) when the function failed.
  if ((Q7VM_CallStf(vm.db, pc) & 0xFFu) == 0) {
    q7vm_stop_app(vm);
    return q7vm_end(vm, 0);
  }
  return pc + 2 + n;
}

#include "core/os/drv_sys.h"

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
Q7_OP(q7op_call_cfunc) {
  uint32_t n = q7w(pc + 1);
  if (!q7vm_fits(vm, pc + 2, n + 2)) return q7vm_bad(vm, pc);
  if (!Q7Fb_CallCFunc(vm.db, q7w(pc), Q7FB_RUN, pc + 2, pc, nullptr)) return q7vm_bad(vm, pc);
  return pc + 2 + n + 1;
}

namespace {
// A call of instance k from verified code with what its last call resolved, while the
// instance entry, its class's sizes and the class count are as they were then; false when
// the registry's checked call must decide.
bool call_kept(Q7Vm& vm, uint32_t k, const uint16_t* pc) {
  if (k == 0 || k >= vm.ncalls) return false;
  Q7CallSlot& s = vm.calls[k];
  const Q7FbInstance& e = vm.insts[k];
  uint16_t classes = vm.classTable->used;
  const Q7FbClass* c = e.class_index < classes && e.class_index < vm.classTable->capacity
                           ? &vm.classes[e.class_index] : nullptr;
  uint32_t cs = c ? c->class_size : 0, is = c ? c->instance_size : 0;
  if (!s.resolved || std::memcmp(&s.entry, &e, sizeof e) != 0 || s.classes != classes ||
      s.class_size != cs || s.instance_size != is) {
    s.entry = e;
    s.classes = classes;
    s.class_size = cs;
    s.instance_size = is;
    s.resolved = uint16_t(Q7Fb_ResolveInstance(vm.db, k, &s.callee));
    if (!s.resolved) return false;
  }
  s.callee.handler(Q7FB_RUN, vm.db, s.callee.class_data, s.callee.instance_data, pc + 2, pc);
  return true;
}
}  // namespace

Q7_OP(q7op_call_fb) {
  uint32_t n = q7w(pc + 1);
  if (!V && !q7vm_fits(vm, pc + 2, n + 1)) return q7vm_bad(vm, pc);
  if (V && call_kept(vm, q7w(pc), pc)) return pc + 2 + n;
  if (!Q7Fb_CallInstance(vm.db, q7w(pc), Q7FB_RUN, pc + 2, pc, nullptr)) return q7vm_bad(vm, pc);
  return pc + 2 + n;
}

Q7_OP(q7op_call_fb_raw) {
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

Q7_OP(q7op_check_cfunc) {
  Q7FbHandler h = cfunc_handler(vm, q7w(pc));
  if (h && h(Q7FB_CHECK_ARGS, vm.db, nullptr, nullptr, nullptr, pc)) return pc + 1;
  drv_report_error("Argument type not supported by function");
  return q7vm_fail(vm, pc, Q7E_BAD_OPCODE, 0);
}

Q7_OP(q7op_check_fb_raw) {
  int32_t k = raw_instance(vm, q7w(pc));
  if (k < 0) return q7vm_bad(vm, pc);
  Q7FbHandler h = instance_handler(vm, uint32_t(k));
  if (h && h(Q7FB_CHECK_ARGS, vm.db, nullptr, nullptr, nullptr, pc)) return pc + 1;
  drv_report_error("Argument type not supported by function block");
  return q7vm_fail(vm, pc, Q7E_BAD_OPCODE, 0);
}
