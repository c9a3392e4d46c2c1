/*
 * Builds an application around a Modbus section and, if asked, cold-starts it, then lets a test
 * drive its Modbus work by hand: cycle() does the master step and the variable exchange, serve()
 * hands the slave one frame.
 */
#include "shell/main/start_routes.h"
#include "tests/modbus/mb_support.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "core/os/drv_sys.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_db_hooks.h"

MbApp::MbApp(Q7ImageBuilder& builder, const MbSection& section, bool start) {
  shell_install_route("database services");
  builder.modbus(section.bytes());
  app_ = std::make_unique<BuiltApp>(builder.build(), start);
  db_ = app_->db();
  started_ = start && app_->rc() == 0;
}

MbApp::~MbApp() {
  if (started_) Q7VM_Stop(db_, nullptr, app_->image());
}

void MbApp::cycle(uint32_t tick) {
  Q7Mb_PollMaster(config(), tick);
  Q7Mb_ExchangeVars(config(), db_);
}

bool MbApp::cycle_until(const std::function<bool()>& done, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    cycle(MbTick());
    // Asked before the clock, so even a limit of 0 gives one cycle and one check.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void MbApp::lock(const Q7Var& v) {
  // The OR keeps lock bits already set in the same byte; an index without an element is passed
  // over.
  if (uint8_t* l = Q7DB_GetElement(db_, Q7TB_LOCKS, v.index)) *l |= Q7DB_TypeLockBit(v.type);
}

Bytes MbApp::serve(const Bytes& frame, bool tcp) {
  uint8_t answer[300];
  uint16_t n = Q7Mb_ServeRequest(config(), frame.data(), uint16_t(frame.size()), answer, tcp);
  return Bytes(answer, answer + n);
}

uint32_t MbTick() { return drv_get_tick(); }
