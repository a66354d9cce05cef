#include "run/scan.h"

namespace pako::run {

scan_result scan_int(const char* text, int32_t* value) {
  const char* p = text;
  while (is_space(*p)) p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (*p < '0' || *p > '9') return SCAN_NONE;
  int64_t n = 0;
  bool range = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + (*p - '0');
    if (n > static_cast<int64_t>(INT32_MAX) + 1) range = true, n = INT32_MAX;
  }
  if (negative) n = -n;
  if (range || n > INT32_MAX || n < INT32_MIN) return SCAN_RANGE;
  *value = static_cast<int32_t>(n);
  return SCAN_OK;
}

bool scan_word(const char* text, size_t* start, size_t* len) {
  size_t i = 0;
  while (is_space(text[i])) i++;
  size_t j = i;
  while (text[j] && !is_space(text[j])) j++;
  if (j == i) return false;
  *start = i;
  *len = j - i;
  return true;
}

}  // namespace pako::run
