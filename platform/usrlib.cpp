// STAND-IN: user block libraries are not loaded yet.
#include "platform/usrlib.h"

int usrlib_load_all() { return 0; }

void usrlib_free_all() {}

void usrlib_project_begin() {}

void usrlib_project_end() {}
