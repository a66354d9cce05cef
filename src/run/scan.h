// Scanning numbers and words the way formatted input ("%d", "%s") reads them.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace pako::run {

// Space, tab, line feed, vertical tab, form feed, carriage return; no byte
// above 127.
inline bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// a to z become A to Z; every other byte is unchanged.
inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

enum scan_result { SCAN_NONE, SCAN_OK, SCAN_RANGE };

// Leading white space, an optional sign, decimal digits. SCAN_RANGE when the
// number does not fit a signed 32-bit integer (*value untouched).
scan_result scan_int(const char* text, int32_t* value);

// Leading white space, then everything up to the next white space. False
// when there is no such word; else its offset and length in text.
bool scan_word(const char* text, size_t* start, size_t* len);

}  // namespace pako::run
