// Type conversion between variables of any two types, number <-> text, FORMAT_NUMBER.
//
// Two conversion matrices exist and each binds its own callers: the VM one (the conversion
// instruction; STRING included) and the raw one (external variables and Modbus exchange:
// memory given by address, no STRING). They differ for BOOL sources and for REAL/LREAL into
// unsigned destinations. Unsupported type codes (6-9, 17 and anything unknown) write
// nothing.
//
// REAL/LREAL to an integer truncates toward zero and saturates at the bounds of the
// intermediate integer (signed 32, unsigned 32 or signed 64 bits); NaN gives 0. Narrower
// destinations then take the low bits. Text is always read and written in the "C" form,
// whatever the process locale.
#pragma once

#include <cstdint>

struct Q7Database;

// ---- conversions ---------------------------------------------------------------------------
// VM matrix; `operands` points at the instruction's four operand words: destination index,
// source index, destination type code, source type code. No lock test.
void Q7Conv_ConvertVar(Q7Database* db, const uint16_t* operands);
// The same with the four values given directly.
void Q7Conv_Convert(Q7Database* db, uint32_t dst_index, uint32_t src_index, int dst_type,
                    int src_type);
// Raw matrix on memory given by address (unaligned is fine); low 8 bits of each type used.
void Q7Conv_ConvertRaw(void* dst, const void* src, int dst_type, int src_type);

// ---- number to STRING (stored with Q7Str_SetCounted: cut to capacity) ---------------------
void Q7Conv_BoolToString(Q7Database* db, uint32_t i, uint32_t value);
void Q7Conv_DintToString(Q7Database* db, uint32_t i, int32_t value);
void Q7Conv_TimeToString(Q7Database* db, uint32_t i, uint32_t value);  // prints signed
void Q7Conv_UDintToString(Q7Database* db, uint32_t i, uint32_t value);
void Q7Conv_RealToString(Q7Database* db, uint32_t i, uint32_t real_bits);
void Q7Conv_LRealToString(Q7Database* db, uint32_t i, double value);
void Q7Conv_LintToString(Q7Database* db, uint32_t i, int64_t value);

// ---- STRING to number ----------------------------------------------------------------------
// atoi: leading white space, optional sign, digits; saturates at the DINT bounds.
int32_t Q7Conv_StringToDint(Q7Database* db, uint32_t i);
uint32_t Q7Conv_StringToUDint(Q7Database* db, uint32_t i);
int64_t Q7Conv_StringToLint(Q7Database* db, uint32_t i);
float Q7Conv_StringToReal(Q7Database* db, uint32_t i);
double Q7Conv_StringToLReal(Q7Database* db, uint32_t i);
int Q7Conv_StringIsEmpty(Q7Database* db, uint32_t i);

// ---- plain texts ---------------------------------------------------------------------------
// Unsigned decimal digits and a NUL (buffer of at least 11 bytes).
void Q7Conv_UIntToText(char* text, uint32_t value);
// '-' for negative values, the digits and a NUL (buffer of at least 21 bytes); the most
// negative value prints as "-9223372036854775808".
void Q7Conv_Int64ToText(char* text, int64_t value);
// printf "%g" in the "C" locale (buffer of at least 32 bytes); returns the length.
int Q7Conv_FormatG(char* text, double value);
// C atof in the "C" locale on a NUL-terminated text: as much of a number as it can read.
double Q7Conv_ParseDouble(const char* text);

// ---- FORMAT_NUMBER -------------------------------------------------------------------------
// Writes the number (variable `value_index` of type `type`) into STRING `result` with a field
// width (negative: left-aligned; 0: the capacity) and `precision` decimals. 1 done; 0
// refused, the field then filled with '*'.
int Q7Conv_FormatNumber(Q7Database* db, uint32_t result, int type, uint32_t value_index,
                        int32_t width, int32_t precision);
// Standard function 196 (argument words: result STRING, type code, value, width DINT,
// precision DINT). Skips a locked result; answers 1 always.
uint32_t Q7Stf_FORMAT_NUMBER(Q7Database* db, const uint16_t* args);
