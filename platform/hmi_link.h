// The HMI link (TCP 5555) that receives the HMI program's project, password and user files
// from the PC HMI tool, and the start of the HMI program itself.
#pragma once

int hmi_link_configure();  // 1 when configured
void hmi_link_close();
void hmi_start_program(const char* path);
