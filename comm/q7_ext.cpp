// STAND-IN for the external variables: the application runs without links.
#include "comm/q7_ext.h"

uint32_t Q7Ext_CountLinks(const Q7CodeImage*) { return 0; }
uint32_t Q7Ext_CountVars(const Q7CodeImage*) { return 0; }
int Q7Ext_Build(const Q7CodeImage*, Q7Database*) { return 0; }
int Q7Ext_CheckCapacity(const Q7CodeImage*, Q7Database*) { return 0; }
int Q7Ext_Rebuild(const Q7CodeImage* image, Q7Database* db) {
  if (Q7Ext_CheckCapacity(image, db)) return 1;
  return Q7Ext_Build(image, db);
}
void Q7Ext_BindVars(Q7Database*) {}
int Q7Ext_OpenAll(Q7Database*) { return 0; }
void Q7Ext_CloseAll(Q7Database*) {}
void Q7Ext_Cycle(Q7Database*, uint32_t) {}
