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

struct event_sem {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool posted;
  uint32_t posts;  // since the last reset
};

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

uint32_t DosCreateEventSem(const char*, HEV* hev, uint32_t, bool posted) {
  if (!hev) return EINVAL;
  // Within one process, so DC_SEM_SHARED needs nothing more.
  event_sem* sem = new (std::nothrow) event_sem;
  if (!sem) return ENOMEM;
  sem->posted = posted;
  sem->posts = posted ? 1 : 0;
  int rc = sys.pthread_mutex_init(&sem->mutex, nullptr);
  if (rc != 0) {
    delete sem;
    return rc;
  }
  // Timed waits measure on the monotonic clock: setting the date moves
  // no deadline.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  rc = sys.pthread_cond_init(&sem->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    pthread_mutex_destroy(&sem->mutex);
    delete sem;
    return rc;
  }
  *hev = sem;
  return 0;
}

uint32_t DosPostEventSem(HEV hev) {
  if (!hev) return EINVAL;
  pthread_mutex_lock(&hev->mutex);
  hev->posted = true;
  ++hev->posts;
  pthread_cond_broadcast(&hev->cond);
  pthread_mutex_unlock(&hev->mutex);
  return 0;
}

uint32_t DosResetEventSem(HEV hev, uint32_t* count) {
  if (!hev) return EINVAL;
  pthread_mutex_lock(&hev->mutex);
  if (count) *count = hev->posts;
  hev->posted = false;
  hev->posts = 0;
  pthread_mutex_unlock(&hev->mutex);
  return 0;
}

uint32_t DosWaitEventSem(HEV hev, uint32_t timeout) {
  if (!hev) return EINVAL;
  timespec deadline{};
  if (timeout != SEM_INDEFINITE_WAIT) {
    sys.clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout / 1000;
    deadline.tv_nsec += long{timeout % 1000} * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
  }
  uint32_t rc = 0;
  pthread_mutex_lock(&hev->mutex);
  while (!hev->posted) {
    if (timeout == SEM_INDEFINITE_WAIT) {
      pthread_cond_wait(&hev->cond, &hev->mutex);
    } else if (pthread_cond_timedwait(&hev->cond, &hev->mutex, &deadline) ==
               ETIMEDOUT) {
      if (!hev->posted) rc = ETIMEDOUT;
      break;
    }
  }
  pthread_mutex_unlock(&hev->mutex);
  return rc;
}

int thread_start(void (*fn)(void*), uint32_t stack, void* arg) {
  start_args* a = new (std::nothrow) start_args{fn, arg};
  if (!a) return -1;
  size_t size = std::max<size_t>({stack, static_cast<size_t>(PTHREAD_STACK_MIN), STACK_FLOOR});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, size);
  pthread_t thread;
  int rc = sys.pthread_create(&thread, &attr, trampoline, a);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete a;
    errno = rc;
    return -1;
  }
  return 0;
}

}  // namespace pako::platform
