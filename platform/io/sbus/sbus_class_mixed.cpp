// The mixed-signal module classes: the bridge module 94354 (two bridge inputs, an excitation
// output, digital inputs and outputs) and the multi-function module 94164N (six analog inputs,
// two analog outputs, digital inputs and outputs, and in its OPW kind the open-wire status).
// Their outputs are written when the application changed them, and every 1000 reads of the
// digital inputs otherwise.
#include <cmath>

#include "platform/io/sbus/sbus_class_mixed.h"
#include "platform/io/sbus/sbus_classes.h"

namespace {

SbusBridge& br(SbusModule* m) { return m->data.br; }
SbusMulti& mu(SbusModule* m) { return m->data.mu; }

bool acknowledged(const SbusBus* bus, const SbusModule* m) { return sbus_reply_framed(bus, m, '!'); }

// ---- the bridge module ------------------------------------------------------------------------

int build_ca(SbusBus* bus, SbusModule* m) { return sbus_format(bus, "@%02XCA\r", sbus_address(m)); }
int build_da(SbusBus* bus, SbusModule* m) { return sbus_format(bus, "@%02XDA\r", sbus_address(m)); }
int build_d11(SbusBus* bus, SbusModule* m) { return sbus_format(bus, "~%02XD11\r", sbus_address(m)); }
int build_cmd5(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "$%02X5%02X\r", sbus_address(m), 0x03u);
}

int build_di(SbusBus* bus, SbusModule* m) { return sbus_format(bus, "@%02XDI\r", sbus_address(m)); }

// "!AA", a digit, two hexadecimal pairs: the last is the digital inputs. Then the excitation
// when it changed, the outputs when they changed, both again at the 1000th read, or the
// cyclic part from its start.
int parse_bridge_di(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  uint32_t address, digit, pair, inputs;
  const char* r = bus->reply;
  if (!sbus_hex(r + 1, 2, &address) || !sbus_hex(r + 3, 1, &digit) || !sbus_hex(r + 4, 2, &pair) ||
      !sbus_hex(r + 6, 2, &inputs))
    return -1;
  SbusBridge& d = br(m);
  d.di_byte = uint8_t(inputs);
  if (d.refresh < 1000) ++d.refresh;
  if (d.exc_changed) {
    ++m->current_step;
  } else if (d.do_changed) {
    m->current_step += 2;
  } else if (d.refresh >= 1000) {
    ++m->current_step;
    d.do_changed = 1;
  } else {
    m->current_step = m->first_cyclic;
  }
  return 2;
}

int build_excitation(SbusBus* bus, SbusModule* m) {
  float v = br(m).excitation;
  if (!std::isfinite(v)) v = 0.0f;  // stored values are clamped; this is the last guard
  return sbus_format(bus, "$%02X7%+07.3f\r", sbus_address(m), double(v));
}

int parse_excitation_ack(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  SbusBridge& d = br(m);
  d.exc_changed = 0;
  d.refresh = 0;
  if (d.do_changed) ++m->current_step;
  else m->current_step = m->first_cyclic;
  return 2;
}

int build_bridge_do(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "@%02XDO%02X\r", sbus_address(m), unsigned(br(m).do_byte));
}

// An excitation changed while the outputs were written is written next.
int parse_bridge_do_ack(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  SbusBridge& d = br(m);
  d.do_changed = 0;
  d.refresh = 0;
  if (!d.exc_changed) return 1;
  --m->current_step;
  return 2;
}

// ---- the multi-function module ----------------------------------------------------------------

// "$AA9", the channel and its output range code (0x30..0x35, sent as they stand); the index
// advances on a good acknowledge.
int build_multi_orange(SbusBus* bus, SbusModule* m) {
  const uint8_t ch = mu(m).range_next & 1;
  return sbus_format(bus, "$%02X9%01X%01X0\r", sbus_address(m), unsigned(ch),
                     unsigned(mu(m).ao_range[ch]));
}

int parse_multi_orange_ack(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  SbusMulti& d = mu(m);
  if (++d.range_next < 2) return 0;
  d.range_next = 0;
  return 1;
}

// "!AA", the outputs' state, the digital inputs. Then a pending analog output, the digital
// outputs when changed, everything again at the 1000th read, or the cyclic part's start.
int parse_multi_di(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  uint32_t address, outputs, inputs;
  const char* r = bus->reply;
  if (!sbus_hex(r + 1, 2, &address) || !sbus_hex(r + 3, 2, &outputs) || !sbus_hex(r + 5, 2, &inputs))
    return -1;
  SbusMulti& d = mu(m);
  d.di_byte = uint8_t(inputs);
  if (d.refresh < 1000) ++d.refresh;
  if (d.ao_pending & 3) {
    d.ao_next = d.ao_pending & 1 ? 0 : 1;
    d.ao_pending = uint8_t(d.ao_pending & ~(1u << d.ao_next));
    ++m->current_step;
  } else if (d.do_changed) {
    m->current_step += 2;
  } else if (d.refresh >= 1000) {
    ++m->current_step;
    d.do_changed = 1;
    d.ao_pending = 3;
  } else {
    m->current_step = m->first_cyclic;
  }
  return 2;
}

// "#AA", the channel and its 16-bit raw value.
int build_multi_ao(SbusBus* bus, SbusModule* m) {
  const uint8_t ch = mu(m).ao_next & 1;
  return sbus_format(bus, "#%02X%1X%04X\r", sbus_address(m), unsigned(ch), unsigned(mu(m).ao_raw[ch]));
}

// The other channel when it is pending too, then the digital outputs when they changed.
int parse_multi_ao_ack(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '>')) return -1;
  m->status |= SBUS_DATA_VALID;
  SbusMulti& d = mu(m);
  if (d.ao_pending & 3) {
    for (uint8_t ch = d.ao_next & 1; ch < 2; ++ch)
      if (d.ao_pending & (1u << ch)) {
        d.ao_pending = uint8_t(d.ao_pending & ~(1u << ch));
        d.ao_next = ch;
        return 2;
      }
    d.ao_next = 0;
    return 1;
  }
  if (d.do_changed) return 1;
  m->current_step = m->first_cyclic;
  return 2;
}

int build_multi_do(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "@%02XDO%02X\r", sbus_address(m), unsigned(mu(m).do_byte));
}

int parse_multi_do_ack(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  mu(m).do_changed = 0;
  mu(m).refresh = 0;
  return 1;
}

}  // namespace

SbusModule* sbus_class_bridge(SbusBus* bus, int slot, int kind) {
  SbusModule* m = sbus_begin_class(bus, slot, kind);
  if (!m) return nullptr;
  sbus_step(m, sbus_build_range, sbus_parse_range_ack, 4);
  sbus_step(m, build_ca, sbus_parse_ack, 4);
  sbus_step(m, build_da, sbus_parse_ack, 4);
  sbus_step(m, build_d11, sbus_parse_ack, 4);
  sbus_step(m, build_cmd5, sbus_parse_ack, 4);
  sbus_step(m, sbus_build_cfg_write, sbus_parse_ack, 4);
  sbus_cyclic(m, sbus_build_ai_read, sbus_parse_ai, 10);
  sbus_cyclic(m, build_di, parse_bridge_di, 9);
  sbus_cyclic(m, build_excitation, parse_excitation_ack, 4);
  sbus_cyclic(m, build_bridge_do, parse_bridge_do_ack, 4);
  SbusBridge& d = br(m);
  d.range[0] = d.range[1] = 0x05;
  d.do_changed = d.exc_changed = 1;
  return m;
}

// SBUS_KIND_94164N_OPW is the same module with its open-wire status read: once its program
// has the read, the module is SBUS_KIND_94164N like the other.
SbusModule* sbus_class_multi(SbusBus* bus, int slot, int kind) {
  SbusModule* m = sbus_begin_class(bus, slot, kind);
  if (!m) return nullptr;
  sbus_step(m, sbus_build_range, sbus_parse_range_ack, 4);
  sbus_step(m, build_multi_orange, parse_multi_orange_ack, 4);
  sbus_config_steps(m);
  if (kind == SBUS_KIND_94164N_OPW) sbus_cyclic(m, sbus_build_opw, sbus_parse_opw, 6);
  sbus_cyclic(m, sbus_build_ai_read, sbus_parse_ai, 26);
  sbus_cyclic(m, build_di, parse_multi_di, 8);
  sbus_cyclic(m, build_multi_ao, parse_multi_ao_ack, 2);
  sbus_cyclic(m, build_multi_do, parse_multi_do_ack, 4);
  m->kind = SBUS_KIND_94164N;
  SbusMulti& d = mu(m);
  d.ao_range[0] = d.ao_range[1] = 0x33;
  for (uint8_t& r : d.range) r = 0x08;
  d.do_changed = 1;
  d.ao_pending = 3;
  return m;
}
