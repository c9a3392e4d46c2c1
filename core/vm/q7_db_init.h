// The image's value sections written into the database: initial values, the STRING layout
// and the raw data. Every list is walked with bounded reads.
#pragma once

#include <cstdint>

#include "core/vm/q7_code.h"

struct Q7Database;

// Writes the initial values of one group into its database table, for records whose index is
// at or above first_index and below the table's used count (a cold start passes 1).
// STRING values go through Q7Str_SetCounted. Returns 0, or 1 for a damaged list.
int Q7Code_LoadInitialValues(const Q7CodeImage* image, Q7Database* db, Q7CodeGroup group,
                             uint32_t first_index);
// Lays out the STRING records in table 18 and their pointers in table 17, with the capacity
// byte set. A record that already holds a valid value for the same capacity at the same place
// keeps it (a relink lays the strings out again over live values); any other gets length 0.
// Returns 0 or 20.
int Q7Code_LayoutStrings(const Q7CodeImage* image, Q7Database* db);
// Copies every record at or above lower_bound into table 35. 0, or 1 for a damaged record
// (a record that would leave the area is refused, never written).
int Q7Code_ApplyRawData(const Q7CodeImage* image, Q7Database* db, uint32_t lower_bound);
