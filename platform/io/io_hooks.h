// What the slot I/O driver calls in subsystems that are not built yet: the counter, analog
// and PWM boards, the slot serial bus, the remote-module poll engine, the ping monitor, the
// schedule service, the HMI link, string publication, user block libraries and file sending. Each entry is a STAND-IN that does nothing (or answers "none")
// until its subsystem replaces it here.
#pragma once

#include <cstdint>

struct Q7Database;
struct IoDeviceRecord;

// ---- analog input, analog output and PWM boards ------------------------------------------
// STAND-IN: board set-up, scan and channel operations of the analog and PWM boards.
void slot_ai_init(int slot, const uint8_t gains[16], int channels);
void slot_ai_scan();
int16_t slot_ai_sample(int slot, int channel);  // the scan's last sample of the channel
void slot_ao_init(int slot);
void slot_ao_write(int slot, int channel, bool current, float value);
int slot_pwm_setup(int slot);  // 0 when the board is ready
void slot_pwm_set_channel_mode(int slot, int channel, int mode);
uint32_t slot_pwm_read_inputs(int slot);

// ---- counter boards -----------------------------------------------------------------------
// STAND-IN: the 3-channel and 8-channel counter boards (set-up from the record, scans, status).
void slot_cnt3_configure(int slot, const int modes[3], int switch_on, uint32_t* block,
                         bool keep_counts);
int slot_cnt3_status_bit(int slot, int counter);
void slot_cnt3_scan();
void slot_cnt8_configure(int slot, const IoDeviceRecord& record, uint32_t* block,
                         bool keep_counts);
void slot_cnt8_scan();
// A slot's board was lost: its counter boards' configured marks are cleared.
void slot_cnt_forget(int slot);

// ---- slot serial bus ----------------------------------------------------------------------
// STAND-IN: no module type is known, so no record reaches the bus.
bool sbus_is_module_type(int32_t type);
int sbus_configure(const IoDeviceRecord& record, Q7Database* db);
int sbus_module_ok(int slot);
void sbus_exchange(const IoDeviceRecord& record, Q7Database* db);
void sbus_poll();
void sbus_close_all();

// ---- remote-module poll engine ------------------------------------------------------------
// STAND-IN: no poll table is set up.
void rmod_reset_tables();
int rmod_configure_port(const IoDeviceRecord& record);  // 1 when the port's table is set up
int rmod_port_open(int port);
void rmod_poll_ports();
void rmod_close_tables();
void rmod_relink();  // at a hot restart or on-line change: counter map and poll tables reset

// ---- other services configured on the first cycle -----------------------------------------
// STAND-IN: the ping monitor.
void ping_start(int target, const char* address, uint32_t period_ms, uint32_t timeout_ms);
void ping_stop_all();
uint8_t ping_result(int target);
// STAND-IN: the schedule service and its channels.
void sched_clear();
void sched_load_file();
void sched_set_key(int32_t key);
void sched_enable_server();
void sched_stop_server();
uint8_t sched_channel_enable(int channel);
// STAND-IN: the HMI link and the HMI program.
int hmi_link_configure();  // 1 when configured
void hmi_link_close();
void hmi_start_program(const char* path);
// STAND-IN: string publication, user block libraries, file sending.
void pubstr_clear();
void usrlib_project_begin();
void usrlib_project_end();
void sendfile_start();
void sendfile_abort();
