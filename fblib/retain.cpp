// STAND-IN for retain storage: nothing is kept.
#include "fblib/retain.h"

void retain_reset() {}
void retain_cycle(Q7Database*) {}
