// The remote-module blocks: digital, analog, counter and frequency modules, the GNSS receiver
// and the data logger, each reading and writing its module through a poll-table entry.
//
// The family's header, for the maker's table. The handlers are defined by module family:
// rmod_digital.cpp, rmod_analog.cpp, rmod_analog2.cpp, rmod_counter.cpp and rmod_gnss.cpp.
#pragma once

#include "fblib/fb_handlers.h"

// The digital families' routines, each returning 1 when the block's entry is in use this
// cycle: output modules (up to 32 channels), input/output modules (up to 16 each), input
// modules (up to 32). `values` holds output channel i in bit i; inputs go to the instance.
int rmod_digital_out(bool enable, int32_t port, int32_t address, uint8_t* instance, int channels,
                     int32_t kind, uint32_t values);
int rmod_digital_inout(bool enable, int32_t port, int32_t address, uint8_t* instance,
                       int inputs, int outputs, int32_t kind, uint32_t values);
int rmod_digital_in(bool enable, int32_t port, int32_t address, uint8_t* instance, int inputs,
                    int32_t kind);

// The analog families' routines, each returning 1 when the block's entry is in use this
// cycle (and registering on the first or relink cycle); readings and input bits go to the
// instance. Analog inputs (up to 20 channels); analog outputs (4 or 8 channels, decimal
// text per channel); 8 analog inputs with up to 8 digital outputs; the multi-function
// module 94164 (6 inputs, 2 analog and 2 digital outputs, 2 digital inputs); the bridge-input
// module 94354 (2 inputs, excitation, 2 digital outputs and inputs).
int rmod_analog_in(bool enable, int32_t port, int32_t address, int channels, int32_t unit,
                   uint8_t* instance, int32_t kind);
int rmod_analog_out_channels(bool enable, int32_t port, int32_t address, uint8_t* instance,
                             int channels, int32_t kind, const float* values);
int rmod_analog_in_dout(bool enable, int32_t port, int32_t address, int inputs, int outputs,
                        int32_t unit, int32_t kind, uint8_t* instance, const bool* values);
int rmod_multifunction(bool enable, int32_t port, int32_t address, uint8_t* instance,
                       const float* analog_outputs, const bool* digital_outputs);
int rmod_bridge_input(bool enable, int32_t port, int32_t address, uint8_t* instance,
                      float excitation, const bool* digital_outputs);
// The older modules: four analog outputs (kind 43951 also reads five digital inputs); one or
// two unsigned outputs (kinds 4246, 4513); the bridge modules with excitation and four
// digital outputs, one channel (43541) or two (4354); one analog input, with a digital input
// and two digital outputs for kind 4519.
int rmod_analog_out4(bool enable, int32_t port, int32_t address, uint8_t* instance,
                     int32_t kind, const float* values);
int rmod_analog_out_small(bool enable, int32_t port, int32_t address, uint8_t* instance,
                          int32_t kind, const float* values);
int rmod_bridge_single(bool enable, int32_t port, int32_t address, uint8_t* instance,
                       int32_t kind, float excitation, const bool* digital_outputs);
int rmod_bridge_dual(bool enable, int32_t port, int32_t address, uint8_t* instance,
                     int32_t kind, float excitation, const bool* digital_outputs);
int rmod_analog_in_single(bool enable, int32_t port, int32_t address, int32_t unit,
                          uint8_t* instance, int32_t kind, const bool* digital_outputs);
// The counter and frequency modules (fblib/rmod_counter.h has their instance records).
int rmod_counter8(bool enable, int32_t port, int32_t address, uint8_t* instance, int32_t kind);
int rmod_counter3(bool enable, int32_t port, int32_t address, uint8_t* instance, int32_t kind);
int rmod_counter2(bool enable, int32_t port, int32_t address, uint8_t* instance, int32_t kind,
                  const bool* digital_outputs);
// The GNSS receiver (its inputs: set the clock, the zone, the digital output) and the data
// logger.
int rmod_gnss(bool enable, int32_t port, int32_t address, uint8_t* instance, bool set_clock,
              int32_t zone_hours, int32_t zone_minutes, bool digital_output);
int rmod_logger3(bool enable, int32_t port, int32_t address, uint8_t* instance);

namespace fbh {
// digital modules
FB_HANDLER(d_4526);
FB_HANDLER(d_4314);
FB_HANDLER(d_4645);
FB_HANDLER(d_4192);
FB_HANDLER(d_4953);
FB_HANDLER(d_4654);
FB_HANDLER(d_4125);
FB_HANDLER(d_4439);
FB_HANDLER(d_4216);
FB_HANDLER(d_4592);
FB_HANDLER(d_4541);
FB_HANDLER(d_4256);
FB_HANDLER(d_4635);
FB_HANDLER(d_4914);
FB_HANDLER(d_4152);
FB_HANDLER(d_4261);
FB_HANDLER(d_4524);
FB_HANDLER(d_4136);
FB_HANDLER(d_94251);
FB_HANDLER(d_94143);
FB_HANDLER(d_94526);
FB_HANDLER(d_94314);
FB_HANDLER(d_94231);
FB_HANDLER(d_94125);
FB_HANDLER(d_94439);
FB_HANDLER(d_94216);
FB_HANDLER(d_94345);
FB_HANDLER(d_94592);
FB_HANDLER(d_94329);
FB_HANDLER(d_94541);
FB_HANDLER(d_94256);
FB_HANDLER(d_94914);
FB_HANDLER(d_94152);
FB_HANDLER(d_94965);
FB_HANDLER(d_94261);
FB_HANDLER(d_94524);
FB_HANDLER(d_94325);
FB_HANDLER(d_94634);
// analog modules
FB_HANDLER(d_4326);
FB_HANDLER(d_4235);
FB_HANDLER(d_4293);
FB_HANDLER(d_4362);
FB_HANDLER(d_4362k_10);
FB_HANDLER(d_4362k_20);
FB_HANDLER(d_4415);
FB_HANDLER(d_4415k);
FB_HANDLER(d_4539s);
FB_HANDLER(d_4619);
FB_HANDLER(d_94326);
FB_HANDLER(d_94235);
FB_HANDLER(d_94293);
FB_HANDLER(d_94354);
FB_HANDLER(d_94362);
FB_HANDLER(d_94362a_08);
FB_HANDLER(d_94362a_16);
FB_HANDLER(d_94362k_10);
FB_HANDLER(d_94362k_20);
FB_HANDLER(d_94415);
FB_HANDLER(d_94415k);
FB_HANDLER(d_94539);
FB_HANDLER(d_94539k);
FB_HANDLER(d_94395t);
FB_HANDLER(d_94395t_opw);
FB_HANDLER(d_94395f);
FB_HANDLER(d_94395f_opw);
FB_HANDLER(d_94164n);
FB_HANDLER(d_94452t);
FB_HANDLER(d_94452t_opw);
FB_HANDLER(d_94452f);
FB_HANDLER(d_94452f_opw);
FB_HANDLER(d_94452m);
FB_HANDLER(d_94452m_20v);
// analog modules, counters and frequency
FB_HANDLER(d_4462);
FB_HANDLER(d_4519);
FB_HANDLER(d_4519_v2);
FB_HANDLER(d_4641);
FB_HANDLER(d_4354);
FB_HANDLER(d_4354n);
FB_HANDLER(d_4246);
FB_HANDLER(d_4513);
FB_HANDLER(d_4395);
FB_HANDLER(d_4395s);
FB_HANDLER(d_4215_freq);
FB_HANDLER(d_4215_cnt);
FB_HANDLER(d_4229);
FB_HANDLER(d_94395);
FB_HANDLER(d_94596_freq);
FB_HANDLER(d_94596_cnt);
FB_HANDLER(d_94361_freq);
FB_HANDLER(d_94361_cnt4);
FB_HANDLER(d_94361_cnt8);
// GNSS receiver and data logger
FB_HANDLER(ev_925n314);
FB_HANDLER(d_gnss52);
}  // namespace fbh
