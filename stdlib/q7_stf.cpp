// The standard-function dispatcher.
// STAND-IN: the numbered table comes with a later change; until then every number answers as
// an empty slot does (error 17 with the number, failure), so that OP_CALL_STF works now.
#include "stdlib/q7_stf.h"

#include <cstring>

#include "core/vm/q7_database.h"

uint32_t Q7Stf_Dispatch(Q7Database* db, const uint16_t* fn) {
  uint16_t n = 0;
  if (fn) std::memcpy(&n, fn, 2);
  Q7DB_PushError(db, Q7E_STF_FAILED, n, 0);
  return 0;
}
