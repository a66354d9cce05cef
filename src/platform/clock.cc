#include "platform/clock.h"

#include <time.h>

#include "platform/sys.h"

namespace pako::platform {
namespace {

int64_t now_ns() {
  timespec t{};
  sys.clock_gettime(CLOCK_MONOTONIC, &t);  // cannot fail for this clock
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

uint32_t clock_ms() {
  static const int64_t start = now_ns();
  return static_cast<uint32_t>((now_ns() - start) / 1000000);
}

}  // namespace pako::platform
