// The remote-module blocks: digital, analog, counter and frequency modules, the GNSS receiver
// and the data logger, each reading and writing its module through a poll-table entry.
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
