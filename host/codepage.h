// Code-page conversion between multi-byte text and 16-bit characters (UTF-16), as the
// controller's system offers it. Code pages go by their Windows numbers: 0 is the
// controller's ANSI code page (1252, Western European), 65001 UTF-8, 1250..1258, 874, 932,
// 936, 949, 950, 437, 850 ... by their numbers, 20127 ASCII, 28591..28605 ISO 8859-n,
// 20866/21866 KOI8-R/U, 54936 GB18030. Unlike the platform's own calls, a conversion that
// runs out of room stops at a whole character, and what a code page cannot say becomes '?'.
#pragma once

#include <cstdint>

constexpr uint32_t CE_CP_ACP = 0;
constexpr uint32_t CE_CP_UTF8 = 65001;

// Whether this system can convert the code page.
bool ce_codepage_known(uint32_t codepage);

// `n` bytes of text in `codepage` to at most `max` 16-bit characters (a character beyond the
// first 65536 takes two); a byte sequence the code page does not have becomes '?'. Returns the
// count written, -1 for a code page this system does not know.
int ce_codepage_to_wide(uint32_t codepage, const char* text, uint32_t n, uint16_t* out,
                        uint32_t max);

// `n` 16-bit characters to text in `codepage`, at most `max` bytes (no end mark); a character
// the code page does not have becomes '?'. Returns the bytes written, -1 for a code page this
// system does not know.
int ce_wide_to_codepage(uint32_t codepage, const uint16_t* wide, uint32_t n, char* out,
                        uint32_t max);
