// The driver's side of the redundant pair, as the redundancy layer installs it.
#include "core/os/q7_red_role.h"

namespace {
// Only the pointer is kept: the installed pair, and the role it points to, must outlive every call
// that may still use them.
std::atomic<const Q7RedDriverPair*> s_pair{nullptr};
}  // namespace

void Q7Red_SetDriverPair(const Q7RedDriverPair* pair) { s_pair = pair; }

int Q7Red_SharedAddress() {
  // One load serves both the null test and the use, so a pair swapped in between cannot turn p
  // null.
  const Q7RedDriverPair* p = s_pair.load();
  return p ? p->role->shared_address.load() : 0;
}

int Q7Red_TakeOverFlag() {
  const Q7RedDriverPair* p = s_pair.load();
  return p ? p->role->takeover.load() : 0;
}

int Q7Red_ConfigureMirrors(const uint8_t* pairs, uint32_t n) {
  const Q7RedDriverPair* p = s_pair.load();
  return p ? p->configure_mirrors(pairs, n) : 0;
}

uint16_t Q7Red_MirrorActivity() {
  const Q7RedDriverPair* p = s_pair.load();
  return p ? p->mirror_activity() : 0;
}

void Q7Red_ResetMirrors() {
  if (const Q7RedDriverPair* p = s_pair.load()) p->reset_mirrors();
}
