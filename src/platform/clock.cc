// PLACEHOLDER: being written.
#include "platform/clock.h"
#include <time.h>
namespace pako::platform {
uint32_t clock_ms() {
  static timespec start = [] { timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t; }();
  timespec t; clock_gettime(CLOCK_MONOTONIC, &t);
  return (t.tv_sec - start.tv_sec) * 1000 + (t.tv_nsec - start.tv_nsec) / 1000000;
}
}
