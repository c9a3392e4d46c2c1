// STAND-IN entries of the subsystems the slot I/O driver calls before they are built.
#include "platform/io/io_hooks.h"

// Gives each call of the slot driver a fixed answer: the bodies ignore their arguments, keep no
// state and touch no hardware, so calls may come in any order and be repeated. Callers go by the
// return value alone, and 0 does not mean the same in each.
void slot_ai_init(int, const uint8_t*, int) {}
void slot_ai_scan() {}
int16_t slot_ai_sample(int, int) { return 0; }
void slot_ao_init(int) {}
void slot_ao_write(int, int, bool, float) {}
int slot_pwm_setup(int) { return 0; }
void slot_pwm_set_channel_mode(int, int, int) {}
uint32_t slot_pwm_read_inputs(int) { return 0; }

// `block` is never written, so the slot's counts stay as the caller left them, whatever
// `keep_counts` says.
void slot_cnt3_configure(int, const int*, int, uint32_t*, bool) {}
int slot_cnt3_status_bit(int, int) { return 0; }
void slot_cnt3_scan() {}
void slot_cnt8_configure(int, const IoDeviceRecord&, uint32_t*, bool) {}
void slot_cnt8_scan() {}
void slot_cnt_forget(int) {}

bool sbus_is_module_type(int32_t) { return false; }
int sbus_configure(const IoDeviceRecord&, Q7Database*) { return 0; }
int sbus_module_ok(int) { return 0; }
void sbus_exchange(const IoDeviceRecord&, Q7Database*) {}
void sbus_poll() {}
void sbus_close_all() {}

void rmod_reset_tables() {}
int rmod_configure_port(const IoDeviceRecord&) { return 0; }
int rmod_port_open(int) { return 0; }
void rmod_poll_ports() {}
void rmod_close_tables() {}
void rmod_relink() {}

void ping_start(int, const char*, uint32_t, uint32_t) {}
void ping_stop_all() {}
uint8_t ping_result(int) { return 0; }
void sched_clear() {}
void sched_load_file() {}
void sched_set_key(int32_t) {}
void sched_enable_server() {}
void sched_stop_server() {}
uint8_t sched_channel_enable(int) { return 0; }
// 1 reports the link as configured, whereas the 0 of rmod_configure_port reports that no table was
// set up.
int hmi_link_configure() { return 1; }
void hmi_link_close() {}
void hmi_start_program(const char*) {}
void pubstr_clear() {}
void usrlib_project_begin() {}
void usrlib_project_end() {}
void sendfile_start() {}
void sendfile_abort() {}
