// A process that enables the controller's watchdog and then either stops refreshing it
// ("hang") or refreshes it for a while and ends in order ("refresh"). The watchdog test
// runs it to see what an expiry does to a whole process.
#include <cstdio>
#include <cstring>

#include "host/ce_base.h"
#include "host/pac_sdk.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // A time-out far above the refresh period: a loaded machine that holds this process back
  // for a few hundred milliseconds between two refreshes must not count as a hang.
  pac_EnableWatchDog(1, 1000);
  if (std::strcmp(argv[1], "hang") == 0) {
    for (int i = 0; i < 600; ++i) Sleep(100);  // the watchdog ends this long before
    return 0;
  }
  for (int i = 0; i < 150; ++i) {  // 3 s or more, three time-outs, refreshed every 20 ms
    Sleep(20);
    pac_RefreshWatchDog(1);
  }
  pac_DisableWatchDog(1);
  Sleep(1500);  // disabled: nothing happens any more
  return 0;
}
