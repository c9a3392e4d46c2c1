// The slot serial bus's engine: the bus record, the module objects and their step
// programs, the slot bindings and the poller.
#include "platform/io/sbus/sbus_engine.h"

#include <cstdio>
#include <cstring>

#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "platform/io/sbus/sbus_classes.h"
#include "platform/io/slot_state.h"

namespace {

SbusBus g_bus_record;
bool g_bus_exists = false;
SbusModule g_modules[SBUS_MAX_MODULES];
SbusSlotBinding g_bindings[SLOT_COUNT];
uint32_t g_reply_timeout = SBUS_DEFAULT_TIMEOUT_MS;

bool passed(uint32_t now, uint32_t tick) { return int32_t(now - tick) > 0; }

// One transaction step: the sending phase queues the whole request, the receiving phase
// collects the reply until it is complete by length or the deadline has passed. Returns the
// received count of a complete reply, 0 while under way, -1 for a time-out.
int sbus_transact(SbusBus* bus, SbusModule* m, const SbusStep& step, uint32_t timeout) {
  const uint32_t now = GetTickCount();
  if (!bus->awaiting) {
    int length = step.request_length;
    bus->request[length] = '\0';
    // Whatever another slot's module, or a late reply of this one, left behind must never
    // prefix this request's reply.
    if (bus->sent == 0) com_purge_rx(&bus->port);
    int left = length - bus->sent;
    if (left > 0) bus->sent += com_send(&bus->port, left, bus->request + bus->sent);
    if (bus->sent >= length) {
      bus->awaiting = 1;
      bus->received = 0;
      bus->reply[0] = '\0';
      bus->deadline = now + timeout;
    }
    return 0;
  }
  // One byte stays free for the NUL behind the reply.
  int room = SBUS_BUFFER - 1 - bus->received;
  if (room > 0) {
    int got = com_recv(&bus->port, room, bus->reply + bus->received);
    if (got > 0) bus->received += got;
  }
  bus->reply[bus->received] = '\0';
  const int n = bus->received;
  const bool full = n >= SBUS_BUFFER - 1;
  const bool long_enough = n >= step.reply_length;
  bool complete = long_enough && (!step.until_cr || bus->reply[n - 1] == '\r' || full);
  int result = 0;
  if (!complete && passed(now, bus->deadline)) {
    // A reply of a varying length that has its length but no CR goes to its parser, which
    // refuses it; anything shorter has timed out.
    if (step.until_cr && long_enough) {
      complete = true;
    } else {
      bus->awaiting = 0;
      bus->sent = 0;
      if (m->timeouts < 2) ++m->timeouts;
      result = -1;
    }
  }
  if (complete) {
    bus->awaiting = 0;
    bus->sent = 0;
    if (m->timeouts > 0) --m->timeouts;
    result = n;
  }
  if (m->status != 0 && m->timeouts >= 2) {
    m->status = 0;  // lost
    m->retry_time = now + SBUS_RETRY_MS;
  }
  return result;
}

// One step of the current module: build the request when a new transaction starts, drive
// the transaction, and hand a complete reply to the step's parser. *ended is set when the
// transaction has ended (a reply, good or bad, or a time-out).
int sbus_run_step(SbusBus* bus, bool* ended) {
  SbusModule* m = &bus->modules[bus->current];
  *ended = false;
  if (m->step_count <= 0) {
    *ended = true;
    return 1;
  }
  if (m->current_step < 0 || m->current_step >= m->step_count) m->current_step = 0;
  SbusStep& s = m->steps[m->current_step];
  if (!bus->awaiting && bus->sent == 0) {
    int length = s.builder(bus, m);
    s.request_length = uint16_t(length < 0 ? 0 : length > SBUS_BUFFER - 1 ? SBUS_BUFFER - 1 : length);
  }
  int r = sbus_transact(bus, m, s, g_reply_timeout);
  if (r > 0) {
    int result = s.parser(bus, m, r);
    sbus_advance_step(m, result);
    // A parser that put the bus back to awaiting the reply (a long answer still arriving)
    // keeps the module's turn, so that the rest of the reply is not cut off by the next slot.
    *ended = !bus->awaiting;
    return result;
  }
  if (r == 0) return 0;
  *ended = true;
  if (m->error_callback) m->error_callback(bus, m, r);
  if (m->status == 0) m->retry_time = GetTickCount() + SBUS_RETRY_MS;
  sbus_advance_step(m, -1);
  return -1;
}

SbusStep* add_step(SbusModule* m, SbusBuilder builder, SbusParser parser) {
  if (!m || m->step_count >= SBUS_MAX_STEPS || m->step_count < 0) return nullptr;
  SbusStep* s = &m->steps[m->step_count++];
  *s = SbusStep{};
  s->builder = builder;
  s->parser = parser;
  return s;
}

}  // namespace

SbusSlotBinding* sbus_binding(int slot) {
  return slot >= 0 && slot < SLOT_COUNT ? &g_bindings[slot] : nullptr;
}

SbusBus* sbus_open_bus(const char* settings) {
  SbusBus* bus = &g_bus_record;
  if (g_bus_exists) sbus_close_bus(bus);
  std::memset(bus, 0, sizeof *bus);
  com_init_port(&bus->port);
  if (!com_open(&bus->port, settings)) return nullptr;
  g_bus_exists = true;
  int port = -1;
  if (std::sscanf(settings, "COM%d:", &port) == 1 && port == 0) {
    bus->modules = g_modules;
    bus->module_count = 0;
  }
  return bus;
}

SbusBus* sbus_bus() { return g_bus_exists ? &g_bus_record : nullptr; }

int sbus_bus_is_open(const SbusBus* bus) { return bus && com_is_open(&bus->port) ? 1 : 0; }

void sbus_close_bus(SbusBus* bus) {
  if (!bus) return;
  com_close(&bus->port);
  for (int i = 0; i < bus->module_count && i < SBUS_MAX_MODULES; ++i)
    std::memset(&g_modules[i], 0, sizeof g_modules[i]);
  std::memset(bus, 0, sizeof *bus);
  // No binding outlives its module object.
  std::memset(g_bindings, 0, sizeof g_bindings);
  g_bus_exists = false;
}

SbusModule* sbus_add_module(SbusBus* bus, int slot) {
  if (!bus || !bus->modules || slot < 0 || slot >= SLOT_COUNT ||
      bus->module_count >= SBUS_MAX_MODULES)
    return nullptr;
  if (bus->module_count == 0) {
    com_purge_rx(&bus->port);
    pac_ChangeSlot(uint8_t(slot));
  }
  SbusModule* m = &bus->modules[bus->module_count++];
  m->slot = uint8_t(slot);
  // Polled at once: a retry time of 0 would lie ahead of a tick past half its range.
  m->retry_time = GetTickCount();
  return m;
}

SbusStep* sbus_add_step(SbusModule* m, SbusBuilder builder, SbusParser parser) {
  return add_step(m, builder, parser);
}

SbusStep* sbus_add_cyclic_step(SbusModule* m, SbusBuilder builder, SbusParser parser) {
  SbusStep* s = add_step(m, builder, parser);
  if (s && m->first_cyclic == 0) m->first_cyclic = m->step_count - 1;
  return s;
}

int sbus_set_reply_length(SbusStep* step, int length) {
  if (!step) return 0;
  step->reply_length = uint16_t(length < 1 ? 1 : length > SBUS_BUFFER - 1 ? SBUS_BUFFER - 1 : length);
  return 1;
}

void sbus_set_error_callback(SbusModule* m, SbusErrorCallback callback) {
  if (m) m->error_callback = callback;
}

void sbus_clear_data(SbusModule* m) {
  if (m) std::memset(&m->data, 0, sizeof m->data);
}

uint32_t sbus_reply_timeout() { return g_reply_timeout; }
void sbus_set_reply_timeout(uint32_t ms) { g_reply_timeout = ms; }

int sbus_address(const SbusModule* m) { return m->use_address ? m->slot : 0; }

int sbus_find_step(const SbusModule* m, SbusBuilder builder) {
  for (int i = 0; i < m->step_count && i < SBUS_MAX_STEPS; ++i)
    if (m->steps[i].builder == builder) return i;
  return -1;
}

void sbus_advance_step(SbusModule* m, int result) {
  if (result == 1) {
    if (++m->current_step >= m->step_count) m->current_step = m->first_cyclic;
  } else if (result < 0 && m->status == 0) {
    m->current_step = 0;  // the next attempt begins with the name check
  }
  if (m->current_step < 0 || m->current_step >= m->step_count) m->current_step = 0;
}

int sbus_poll_step(SbusBus* bus) {
  if (!bus || !bus->modules || bus->module_count <= 0) return 0;
  if (bus->current < 0 || bus->current >= bus->module_count) bus->current = 0;
  SbusModule* m = &bus->modules[bus->current];
  const uint32_t now = GetTickCount();
  if (!(m->status == 0 && int32_t(now - m->retry_time) < 0)) {
    const int failed_step = m->current_step;
    bool ended = false;
    int result = sbus_run_step(bus, &ended);
    // A transaction under way keeps the bus; any reply, good or not, ends the module's turn,
    // so a module that keeps giving a reply its parser stays on never holds up the others.
    if (!ended) return 0;
    if (result < 0) {
      if (failed_step == 0)
        slot_report("Board error : %s cannot found in slot %d", sbus_model_name(m->kind), m->slot);
      else if (m->timeouts >= 2)
        slot_report("Board error Timeout: %s in slot %d", sbus_model_name(m->kind), m->slot);
    }
  }
  bus->current = (bus->current + 1) % bus->module_count;
  pac_ChangeSlot(bus->modules[bus->current].slot);
  return 0;
}
