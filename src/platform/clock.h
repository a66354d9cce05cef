// The program's clock.
#pragma once

#include <stdint.h>

namespace pako::platform {

// Milliseconds since the program started (since the first call in this
// process, which console_init makes at start-up). Cheap: one clock_gettime.
uint32_t clock_ms();

}  // namespace pako::platform
