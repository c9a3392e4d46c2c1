// STAND-IN: the built-in blocks are not installed yet; the registry answers for them.
#include "stdlib/q7_fb_std.h"

Q7FbHandler Q7Fb_StdBlockHandler(uint16_t) { return nullptr; }
