// Event semaphores and threads. An event semaphore is manual-reset: posting
// sets it and wakes every waiter, resetting clears it, waiting returns at once
// while it is set. Posting a posted or resetting a reset one changes nothing.
#pragma once

#include <stdint.h>

namespace pako::platform {

struct event_sem;
using HEV = event_sem*;

constexpr uint32_t DC_SEM_SHARED = 1;
constexpr uint32_t SEM_INDEFINITE_WAIT = 0xFFFFFFFFu;

// Creates an unnamed event semaphore, posted or reset. Returns 0, or the
// error number of the failed pthread call.
uint32_t DosCreateEventSem(const char* name, HEV* hev, uint32_t attr,
                           bool posted);
uint32_t DosPostEventSem(HEV hev);
// *count, when given, receives how often it was posted since the last reset.
uint32_t DosResetEventSem(HEV hev, uint32_t* count);
uint32_t DosWaitEventSem(HEV hev, uint32_t timeout);

// Starts a detached thread running fn(arg) on a stack of at least `stack`
// bytes (more where the system's minimum is larger). 0, or -1.
int thread_start(void (*fn)(void*), uint32_t stack, void* arg);

}  // namespace pako::platform
