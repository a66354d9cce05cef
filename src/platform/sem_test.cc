// Event semaphores and thread start.
#include "platform/sem.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "gtest/gtest.h"
#include "platform/fault.h"

namespace pako::platform {
namespace {

constexpr uint32_t LONG_WAIT = 10000;  // ms: a wait that must not time out

// Semaphores live until the process ends, as in the program; kept here so
// the leak checker sees them reachable.
HEV kept[64];
int kept_count = 0;

HEV make(bool posted) {
  HEV sem = nullptr;
  EXPECT_EQ(DosCreateEventSem(nullptr, &sem, DC_SEM_SHARED, posted), 0u);
  if (kept_count < 64) kept[kept_count++] = sem;
  return sem;
}

TEST(EventSem, StartsAsCreatedAndKeepsItsState) {
  HEV posted = make(true);
  HEV reset = make(false);
  EXPECT_EQ(DosWaitEventSem(posted, 0), 0u);
  EXPECT_EQ(DosWaitEventSem(posted, SEM_INDEFINITE_WAIT), 0u);  // not consumed
  EXPECT_EQ(DosWaitEventSem(reset, 0), uint32_t{ETIMEDOUT});
  EXPECT_EQ(DosWaitEventSem(reset, 30), uint32_t{ETIMEDOUT});
}

TEST(EventSem, PostSetsResetClearsAndCounts) {
  HEV sem = make(false);
  uint32_t count = 99;
  EXPECT_EQ(DosResetEventSem(sem, &count), 0u);  // resetting a reset one
  EXPECT_EQ(count, 0u);
  DosPostEventSem(sem);
  DosPostEventSem(sem);  // posting a posted one leaves it posted
  EXPECT_EQ(DosWaitEventSem(sem, 0), 0u);
  EXPECT_EQ(DosResetEventSem(sem, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(DosWaitEventSem(sem, 0), uint32_t{ETIMEDOUT});
  EXPECT_EQ(DosResetEventSem(sem, nullptr), 0u);
}

struct relay {
  HEV go;
  HEV done;
  std::atomic<int> woken{0};
};

void wait_then_post(void* p) {
  relay* r = static_cast<relay*>(p);
  DosWaitEventSem(r->go, SEM_INDEFINITE_WAIT);
  if (++r->woken == 3) DosPostEventSem(r->done);
}

TEST(EventSem, OnePostWakesEveryWaiterOnOtherThreads) {
  relay r{make(false), make(false)};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(thread_start(wait_then_post, 20000, &r), 0);
  EXPECT_EQ(DosWaitEventSem(r.done, 50), uint32_t{ETIMEDOUT});
  EXPECT_EQ(r.woken.load(), 0);
  DosPostEventSem(r.go);
  EXPECT_EQ(DosWaitEventSem(r.done, LONG_WAIT), 0u);
  EXPECT_EQ(r.woken.load(), 3);
}

struct stack_probe {
  HEV done;
  char text[32];
};

// What the writer thread does at its worst: formatted output, some stack.
void use_stack(void* p) {
  stack_probe* s = static_cast<stack_probe*>(p);
  volatile char big[64 * 1024];
  memset(const_cast<char*>(big), 'x', sizeof big);
  snprintf(s->text, sizeof s->text, "%s %lu", "used", sizeof big + big[7] - 'x');
  DosPostEventSem(s->done);
}

TEST(Thread, RunsTheFunctionWithItsArgumentOnAUsableStack) {
  stack_probe s{make(false), {}};
  ASSERT_EQ(thread_start(use_stack, 20000, &s), 0);
  ASSERT_EQ(DosWaitEventSem(s.done, LONG_WAIT), 0u);
  EXPECT_STREQ(s.text, "used 65536");
}

TEST(Failures, CreateAndStartReportTheFailedCall) {
  HEV sem = nullptr;
  ASSERT_TRUE(fault_install("pthread_mutex_init=EAGAIN"));
  EXPECT_EQ(DosCreateEventSem(nullptr, &sem, DC_SEM_SHARED, false), uint32_t{EAGAIN});
  ASSERT_TRUE(fault_install("pthread_cond_init=ENOMEM"));
  EXPECT_EQ(DosCreateEventSem(nullptr, &sem, DC_SEM_SHARED, false), uint32_t{ENOMEM});
  EXPECT_EQ(sem, nullptr);
  ASSERT_TRUE(fault_install("pthread_create=EAGAIN"));
  EXPECT_EQ(thread_start(use_stack, 20000, nullptr), -1);
  fault_clear();
}

}  // namespace
}  // namespace pako::platform
