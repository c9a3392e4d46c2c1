// External variables: TCP links to other controllers' event servers (tables 33 and 34).
// STAND-IN: no link is built or opened yet; the entries are the ones the lifecycle calls.
#pragma once

#include <cstdint>

#include "core/vm/q7_code.h"

struct Q7Database;

uint32_t Q7Ext_CountLinks(const Q7CodeImage* image);
uint32_t Q7Ext_CountVars(const Q7CodeImage* image);
// Fills tables 33 and 34 from the image. 0.
int Q7Ext_Build(const Q7CodeImage* image, Q7Database* db);
// 1 when tables 33 or 34 are too small for the image.
int Q7Ext_CheckCapacity(const Q7CodeImage* image, Q7Database* db);
// Capacity check (1), then the build (on-line change).
int Q7Ext_Rebuild(const Q7CodeImage* image, Q7Database* db);
void Q7Ext_BindVars(Q7Database* db);
// Connects every link; 0 when every connection could be started.
int Q7Ext_OpenAll(Q7Database* db);
void Q7Ext_CloseAll(Q7Database* db);
// One step of every link (now: the cycle's tick).
void Q7Ext_Cycle(Q7Database* db, uint32_t now);
