#include "volume/volume_copy.h"

#include <string.h>

namespace pako::volume {
namespace {

uint64_t mix(uint64_t h, uint64_t w) {
  h ^= w * 0x87c37b91114253d5u;
  h = (h << 31) | (h >> 33);
  return h * 0x4cf5ad432745937fu;
}

}  // namespace

void byte_sum::add(const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (n > 0 && tail_bytes > 0 && tail_bytes < 8) {
    tail |= uint64_t{*p++} << (8 * tail_bytes++);
    n--;
  }
  if (tail_bytes == 8) {
    h = mix(h, tail);
    tail = 0;
    tail_bytes = 0;
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = mix(h, w);
  }
  while (n > 0) {
    tail |= uint64_t{*p++} << (8 * tail_bytes++);
    n--;
  }
}

uint64_t byte_sum::value() const { return mix(h, tail ^ (uint64_t(tail_bytes) << 61)); }

}  // namespace pako::volume

namespace pako::volume {

std::string dest_place::dir_path() const {
  std::string path;
  for (const dest_dir& d : dirs) {
    if (!path.empty()) path += '/';
    path += d.name;
  }
  return path;
}

}  // namespace pako::volume
