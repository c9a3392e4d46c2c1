// The kinds table of the simulated module bus: which model an "addrN = product" line puts on
// the bus. A family of modules adds one line here and one file of its own with its factory.
#include "sim/rmod_bus/rmod_bus.h"

// The families' factories, each in its own file.
using Made = std::unique_ptr<RmodModule>;
Made rmod_make_digital_module(const std::string& product);
Made rmod_make_analog_module(const std::string& product);
Made rmod_make_counter_module(const std::string& product);
Made rmod_make_gnss_module(const std::string& product);


namespace {

struct Family {
  const char* name;
  Made (*make)(const std::string& product);
};

constexpr Family kFamilies[] = {
    {"digital modules", rmod_make_digital_module},
    {"analog modules", rmod_make_analog_module},
    {"counter and frequency modules", rmod_make_counter_module},
    {"satellite receiver and data logger", rmod_make_gnss_module},

};

}  // namespace

std::unique_ptr<RmodModule> rmod_make_module(const std::string& product) {
  for (const Family& f : kFamilies)
    if (Made m = f.make(product)) return m;
  return nullptr;
}
