// Events and thread start.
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

// Events live until the process ends, as in the program.
event_sem kept[64];
int kept_count = 0;

event_sem* make(bool posted) {
  event_sem* e = &kept[kept_count++];
  EXPECT_EQ(event_create(e, posted), 0);
  return e;
}

TEST(Event, StartsAsCreatedAndKeepsItsState) {
  event_sem* posted = make(true);
  event_sem* reset = make(false);
  EXPECT_EQ(event_wait_for(posted, 0), 0);
  event_wait(posted);  // not consumed by a wait
  EXPECT_EQ(event_wait_for(posted, 0), 0);
  EXPECT_EQ(event_wait_for(reset, 0), ETIMEDOUT);
  EXPECT_EQ(event_wait_for(reset, 30), ETIMEDOUT);
}

TEST(Event, PostSetsAndResetClears) {
  event_sem* e = make(false);
  event_reset(e);  // resetting a reset one
  EXPECT_EQ(event_wait_for(e, 0), ETIMEDOUT);
  event_post(e);
  event_post(e);  // posting a posted one leaves it posted
  EXPECT_EQ(event_wait_for(e, 0), 0);
  event_reset(e);
  EXPECT_EQ(event_wait_for(e, 0), ETIMEDOUT);
}

struct relay {
  event_sem* go;
  event_sem* done;
  std::atomic<int> woken{0};
};

void wait_then_post(void* p) {
  relay* r = static_cast<relay*>(p);
  event_wait(r->go);
  if (++r->woken == 3) event_post(r->done);
}

TEST(Event, OnePostWakesEveryWaiterOnOtherThreads) {
  relay r{make(false), make(false)};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(thread_start(wait_then_post, 20000, &r), 0);
  EXPECT_EQ(event_wait_for(r.done, 50), ETIMEDOUT);
  EXPECT_EQ(r.woken.load(), 0);
  event_post(r.go);
  EXPECT_EQ(event_wait_for(r.done, LONG_WAIT), 0);
  EXPECT_EQ(r.woken.load(), 3);
}

// Two threads take turns a thousand times, each sleeping until the other
// posts: a lost wake-up would hang here, a missed reset would let a side
// run twice (and TSan sees the plain counter's accesses ordered by events).
struct turns {
  event_sem* ping;
  event_sem* pong;
  event_sem* done;
  int count = 0;  // plain: the events order every access
};

constexpr int TURNS = 1000;

void pong_side(void* p) {
  turns* t = static_cast<turns*>(p);
  for (int i = 0; i < TURNS; i++) {
    event_wait(t->ping);
    event_reset(t->ping);
    t->count++;
    event_post(t->pong);
  }
  event_post(t->done);
}

TEST(Event, TwoThreadsTakeTurnsWithoutLosingAPost) {
  turns t{make(false), make(false), make(false)};
  ASSERT_EQ(thread_start(pong_side, 20000, &t), 0);
  for (int i = 0; i < TURNS; i++) {
    EXPECT_EQ(t.count, i);
    event_post(t.ping);
    event_wait(t.pong);
    event_reset(t.pong);
  }
  ASSERT_EQ(event_wait_for(t.done, LONG_WAIT), 0);
  EXPECT_EQ(t.count, TURNS);
}

struct stack_probe {
  event_sem* done;
  char text[32];
};

// What the writer thread does at its worst: formatted output, some stack.
void use_stack(void* p) {
  stack_probe* s = static_cast<stack_probe*>(p);
  volatile char big[64 * 1024];
  memset(const_cast<char*>(big), 'x', sizeof big);
  snprintf(s->text, sizeof s->text, "%s %lu", "used", sizeof big + big[7] - 'x');
  event_post(s->done);
}

TEST(Thread, RunsTheFunctionWithItsArgumentOnAUsableStack) {
  stack_probe s{make(false), {}};
  ASSERT_EQ(thread_start(use_stack, 20000, &s), 0);
  ASSERT_EQ(event_wait_for(s.done, LONG_WAIT), 0);
  EXPECT_STREQ(s.text, "used 65536");
}

TEST(Failures, CreateAndStartReportTheFailedCall) {
  event_sem e;
  ASSERT_TRUE(fault_install("pthread_mutex_init=EAGAIN"));
  EXPECT_EQ(event_create(&e, false), EAGAIN);
  ASSERT_TRUE(fault_install("pthread_cond_init=ENOMEM"));
  EXPECT_EQ(event_create(&e, false), ENOMEM);
  ASSERT_TRUE(fault_install("pthread_create=EAGAIN"));
  EXPECT_EQ(thread_start(use_stack, 20000, nullptr), EAGAIN);
  fault_clear();
}

}  // namespace
}  // namespace pako::platform
