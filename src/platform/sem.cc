#include "platform/sem.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <new>

#include "platform/sys.h"

namespace pako::platform {

namespace {

// Glibc carves static TLS out of the requested stack, and the sanitizers
// need far more than the writer's nominal 20000 bytes: never go below this.
constexpr size_t STACK_FLOOR = 256 * 1024;

struct start_args {
  void (*fn)(void*);
  void* arg;
};

void* trampoline(void* p) {
  start_args a = *static_cast<start_args*>(p);
  delete static_cast<start_args*>(p);
  a.fn(a.arg);
  return nullptr;
}

}  // namespace

int event_create(event_sem* e, bool posted) {
  e->posted.store(posted);
  e->sleepers.store(0);
  int rc = sys.pthread_mutex_init(&e->mutex, nullptr);
  if (rc != 0) return rc;
  // Timed waits measure on the monotonic clock: setting the date moves
  // no deadline.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  rc = sys.pthread_cond_init(&e->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) pthread_mutex_destroy(&e->mutex);
  return rc;
}

// A sleeper counts itself before it looks at the flag, a poster sets the
// flag before it counts the sleepers (both sequentially consistent): either
// the sleeper sees the post, or the poster sees the sleeper and wakes it.
void event_post(event_sem* e) {
  e->posted.store(true);
  if (e->sleepers.load() == 0) return;
  // Taking the mutex waits until a sleeper that counted itself is asleep.
  pthread_mutex_lock(&e->mutex);
  pthread_mutex_unlock(&e->mutex);
  // After the unlock, so that a woken waiter does not find the mutex held.
  pthread_cond_broadcast(&e->cond);
}

// An exchange, not a store: it reads the latest post, so what its poster
// did is seen by whoever resets and then looks.
void event_reset(event_sem* e) { e->posted.exchange(false); }

void event_wait(event_sem* e) {
  if (e->posted.load()) return;
  pthread_mutex_lock(&e->mutex);
  e->sleepers.fetch_add(1);
  while (!e->posted.load()) pthread_cond_wait(&e->cond, &e->mutex);
  e->sleepers.fetch_sub(1);
  pthread_mutex_unlock(&e->mutex);
}

int event_wait_for(event_sem* e, uint32_t ms) {
  if (e->posted.load()) return 0;
  timespec deadline{};
  sys.clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += long{ms % 1000} * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  int rc = 0;
  pthread_mutex_lock(&e->mutex);
  e->sleepers.fetch_add(1);
  while (!e->posted.load() && rc != ETIMEDOUT)
    rc = pthread_cond_timedwait(&e->cond, &e->mutex, &deadline);
  e->sleepers.fetch_sub(1);
  rc = e->posted.load() ? 0 : ETIMEDOUT;
  pthread_mutex_unlock(&e->mutex);
  return rc;
}

int thread_start(void (*fn)(void*), uint32_t stack, void* arg) {
  start_args* a = new (std::nothrow) start_args{fn, arg};
  if (!a) return ENOMEM;
  size_t size = std::max<size_t>({stack, static_cast<size_t>(PTHREAD_STACK_MIN), STACK_FLOOR});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, size);
  pthread_t thread;
  int rc = sys.pthread_create(&thread, &attr, trampoline, a);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete a;
  return rc;
}

}  // namespace pako::platform
