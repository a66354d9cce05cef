#include "base/shown.h"

#include <string.h>

namespace pako::base {
namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at p (n bytes left), with
// *code its value; 0 when none starts there.
size_t utf8_char(const unsigned char* p, size_t n, unsigned* code) {
  const unsigned char b = p[0];
  size_t len;
  unsigned min;
  if (b >= 0xC2 && b <= 0xDF) len = 2, min = 0x80, *code = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) len = 3, min = 0x800, *code = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4) len = 4, min = 0x10000, *code = b & 0x07;
  else return 0;
  if (n < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if (!continuation(p[i])) return 0;
    *code = *code << 6 | (p[i] & 0x3F);
  }
  // No overlong form, no surrogate, nothing past U+10FFFF.
  if (*code < min || (*code >= 0xD800 && *code <= 0xDFFF) || *code > 0x10FFFF) return 0;
  return len;
}

bool control(unsigned char b) { return b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F); }

}  // namespace

char shown_byte(char c) { return control(static_cast<unsigned char>(c)) ? '?' : c; }

std::string shown_name(const char* name) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  const size_t n = strlen(name);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    unsigned code = 0;
    size_t len = p[i] >= 0x80 ? utf8_char(p + i, n - i, &code) : 0;
    if (len == 0) {
      out += shown_byte(static_cast<char>(p[i]));
      i++;
    } else {
      // A whole character: a C1 control in its UTF-8 form is one '?'.
      if (code <= 0x9F) out += '?';
      else out.append(name + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace pako::base
