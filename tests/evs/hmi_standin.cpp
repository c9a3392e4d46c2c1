// The HMI program's side of the shared registers, as a process of its own: it maps the
// shared-register file below a controller ROOT and reads or writes one register.
//   hmi_standin ROOT set dint|real|bool ADDRESS VALUE
//   hmi_standin ROOT get dint|real|bool ADDRESS        (prints the value)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/ce_files.h"
#include "host/fleetmem.h"

int main(int argc, char** argv) {
  if (argc < 5 || host_set_root(argv[1]) != 0 || host_fleet_open() != 0) return 2;
  bool set = std::strcmp(argv[2], "set") == 0;
  const char* type = argv[3];
  uint32_t address = uint32_t(std::strtoul(argv[4], nullptr, 10));
  if (set && argc < 6) return 2;
  if (std::strcmp(type, "dint") == 0) {
    if (set) {
      UserShare_Set_Long(address, int32_t(std::strtol(argv[5], nullptr, 10)));
    } else {
      int32_t v = 0;
      UserShare_Get_Long(address, &v);
      std::printf("%d\n", v);
    }
  } else if (std::strcmp(type, "real") == 0) {
    if (set) {
      UserShare_Set_Float(address, std::strtof(argv[5], nullptr));
    } else {
      float v = 0;
      UserShare_Get_Float(address, &v);
      std::printf("%g\n", double(v));
    }
  } else if (std::strcmp(type, "bool") == 0) {
    if (set) {
      UserShare_Set_Coil(address, uint8_t(std::strtoul(argv[5], nullptr, 10)));
    } else {
      uint8_t v = 0;
      UserShare_Get_Coil(address, &v);
      std::printf("%u\n", unsigned(v));
    }
  } else {
    return 2;
  }
  host_fleet_close();
  return 0;
}
