// STAND-IN for the public variables: nothing is published.
#include "comm/q7_pub.h"

int Q7Pub_Start(const Q7CodeImage*, Q7Database*, Q7EvsServer*) { return 0; }
void Q7Pub_Stop(Q7Database*, Q7EvsServer*) {}
void Q7Pub_Cycle(Q7Database*, Q7EvsServer*) {}
