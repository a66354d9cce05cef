#include "base/sha256.h"

namespace pako::base {

std::string sha256::hex(const digest_t& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * d.size());
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace pako::base
