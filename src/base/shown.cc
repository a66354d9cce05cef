#include "base/shown.h"

namespace pako::base {

std::string shown_name(const char* name) {
  std::string out(name);
  for (char& c : out) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '?';
  }
  return out;
}

}  // namespace pako::base
