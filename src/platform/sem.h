// Events and threads. An event is manual-reset: posting sets it and wakes
// every waiter, resetting clears it, waiting returns at once while it is
// set. Posting a posted or resetting a reset one changes nothing. A waiter
// sleeps on a condition variable; nothing spins. The flag is read and
// written without the mutex, which only a sleeper and its waker take: a
// post or reset that finds no sleeper makes no system call.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

namespace pako::platform {

struct event_sem {
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // on the monotonic clock
  std::atomic<bool> posted{false};
  std::atomic<int> sleepers{0};  // changed under the mutex
};

// Makes *e ready for use, posted or reset. 0, or the error number of the
// failed pthread call (then *e is not to be used). Never destroyed: an
// event lives until the process ends.
int event_create(event_sem* e, bool posted);
void event_post(event_sem* e);
void event_reset(event_sem* e);
// Returns once *e is posted.
void event_wait(event_sem* e);
// Waits up to `ms` milliseconds: 0 once *e is posted, ETIMEDOUT when the
// time ran out first.
int event_wait_for(event_sem* e, uint32_t ms);

// Starts a detached thread running fn(arg) on a stack of at least `stack`
// bytes (more where the system's minimum is larger). 0, or the error number.
int thread_start(void (*fn)(void*), uint32_t stack, void* arg);

}  // namespace pako::platform
