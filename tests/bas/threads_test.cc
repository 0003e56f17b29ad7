#include "bas/threads.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>

#include "bas/mutex.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

TEST(ConditionDeadline, AddsMillisecondsWithMicrosecondCarry) {
  struct Case {
    int64_t seconds, micros;
    uint32_t ms;
    int64_t wantSeconds;
    long wantNanos;
  };
  const Case cases[] = {
      {10, 1, 999, 10, 999001000},      // no carry
      {10, 0, 0, 10, 0},
      {10, 999000, 1, 11, 0},           // reaches exactly 1,000,000
      {10, 500000, 1500, 12, 0},        // whole second plus an exact carry
      {5, 999999, 999, 6, 998999000},
      {7, 999999, 0, 7, 999999000},
      {0, 0, 4294967295u, 4294967, 295000000},
  };
  for (const Case& c : cases) {
    const timespec d = conditionDeadline(c.seconds, c.micros, c.ms);
    EXPECT_EQ(d.tv_sec, c.wantSeconds) << c.seconds << "s " << c.micros << "us +" << c.ms;
    EXPECT_EQ(d.tv_nsec, c.wantNanos) << c.seconds << "s " << c.micros << "us +" << c.ms;
  }
}

TEST(Condition, ZeroMillisecondWaitTimesOutAndKeepsTheHold) {
  Mutex m;
  Condition c;
  m.lock();
  EXPECT_EQ(c.timedWait(m, 0), 3);
  EXPECT_EQ(m.lockCount(), 1u);
  m.unlock();
}

TEST(Condition, SignalWakesTheWaiter) {
  Mutex m;
  Condition c;
  bool ready = false;  // guarded by m
  int wokenResults = 0;
  Thread waiter;
  struct Ctx {
    Mutex* m;
    Condition* c;
    bool* ready;
    int* woken;
  } ctx{&m, &c, &ready, &wokenResults};
  waiter.setEntry(
      [](void* p) {
        auto* x = static_cast<Ctx*>(p);
        x->m->lock();
        // Long waits: only a signal (or a spurious wake-up) ends them in practice.
        while (!*x->ready) {
          if (x->c->timedWait(*x->m, 60000) == 0) ++*x->woken;
        }
        x->m->unlock();
      },
      &ctx);
  waiter.start(1);
  ASSERT_TRUE(waiter.isRunning());
  {
    MutexLock guard(m);
    ready = true;
    EXPECT_FALSE(c.signal());
  }
  // The waiter may not have started waiting yet; it then sees `ready` without a wait.
  waiter.join();
  EXPECT_FALSE(waiter.isRunning());
  EXPECT_EQ(m.lockCount(), 0u);
}

struct Counting {
  std::atomic<int> runs{0};
  std::atomic<ThreadId> id{};
  char name[32] = {};
};

void countingEntry(void* p) {
  auto* c = static_cast<Counting*>(p);
  c->id.store(currentThreadId());
  pthread_getname_np(pthread_self(), c->name, sizeof c->name);
  c->runs.fetch_add(1);
}

TEST(Thread, StartTwiceWithoutJoinStartsOneThread) {
  Counting c;
  Thread t;
  t.setEntry(countingEntry, &c);
  t.start(1);
  t.start(1);
  EXPECT_TRUE(t.isRunning());
  t.join();
  EXPECT_FALSE(t.isRunning());
  EXPECT_EQ(c.runs.load(), 1);

  // After a join the same handle starts again.
  t.start(1);
  t.join();
  EXPECT_EQ(c.runs.load(), 2);
}

TEST(Thread, JoinWithoutStartReturnsAtOnce) {
  Thread t;
  EXPECT_FALSE(t.isRunning());
  t.join();
  EXPECT_FALSE(t.isRunning());
}

TEST(Thread, RunsOnItsOwnThreadWithItsName) {
  struct Case {
    const char* set;
    const char* seen;
  };
  const Case cases[] = {
      {"organ-worker", "organ-worker"},
      {"a-very-long-thread-name", "a-very-long-thr"},  // the platform keeps 15 characters
  };
  for (const Case& k : cases) {
    Counting c;
    Thread t;
    t.setName(k.set);
    t.setEntry(countingEntry, &c);
    t.start(1);
    t.join();
    EXPECT_STREQ(c.name, k.seen);
    EXPECT_FALSE(pthread_equal(c.id.load(), currentThreadId()));
  }
}

TEST(ThreadDeath, StartWithoutEntryIsAnInternalError) {
  const test::ChildResult r = test::runInChild([] {
    test::setShellIdentity();
    Thread t;
    t.start(1);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "Sorvanta Ember 1.0.0/20171215 fatal error: Internal Error [bas/threads.cc:37].\n"
            "Please report this bug to https://sorvanta.example/bug_report\n");
}

// The organ worker's shape: the owner raises a keep-running word with a full fence and starts
// the thread; the thread waits on its condition in 14 ms steps under its mutex until the word
// drops; stopping is word 0, signal, join.
class Worker {
 public:
  void start() {
    keepRunning_.exchange(1);  // a sequentially consistent exchange is a full fence
    thread_.setEntry(&Worker::entry, this);
    thread_.start(1);
  }
  void stop() {
    keepRunning_.exchange(0);
    condition_.signal();
    thread_.join();
  }
  bool running() const { return thread_.isRunning(); }
  int ticks() const { return ticks_.load(); }
  bool sawStop() const { return sawStop_.load(); }
  void poke() { condition_.signal(); }

 private:
  static void entry(void* p) { static_cast<Worker*>(p)->loop(); }
  void loop() {
    mutex_.lock();
    while (keepRunning_.load() != 0) {
      condition_.timedWait(mutex_, 14);
      ticks_.fetch_add(1);
    }
    sawStop_.store(true);
    mutex_.unlock();
  }

  std::atomic<int> keepRunning_{0};
  std::atomic<int> ticks_{0};
  std::atomic<bool> sawStop_{false};
  Mutex mutex_;
  Condition condition_;
  Thread thread_;
};

TEST(WorkerPattern, StopEndsTheLoopAndJoins) {
  Worker w;
  w.start();
  ASSERT_TRUE(w.running());
  // Let it go round a few times, through time-outs and wake-ups alike.
  while (w.ticks() < 3) w.poke();
  w.stop();
  EXPECT_FALSE(w.running());
  EXPECT_TRUE(w.sawStop());
}

TEST(WorkerPattern, StopRightAfterStartAndRestart) {
  Worker w;
  for (int round = 0; round < 20; ++round) {
    w.start();
    w.stop();
    EXPECT_FALSE(w.running()) << round;
    EXPECT_TRUE(w.sawStop()) << round;
  }
}

}  // namespace
}  // namespace vesk
