// STAND-IN: the counter boards are not built yet; no board is set up and nothing counts.
#include "platform/io/counter_boards.h"

void slot_cnt3_configure(int, const int*, int, uint32_t*, bool) {}
int slot_cnt3_status_bit(int, int) { return 0; }
void slot_cnt3_scan() {}
void slot_cnt8_configure(int, const IoDeviceRecord&, uint32_t*, bool) {}
void slot_cnt8_scan() {}
void slot_cnt_forget(int) {}
