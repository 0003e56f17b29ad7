/*
 * Exercises a counting mutex, its scope guard and the process-wide recursive instance, and checks
 * the fatal texts that failed locking prints. Ordinary cases run in the test process and look at
 * ownership from two sides: the hold count, and a trial lock made on a second thread. Cases that
 * end the process run in a child, and the parent then compares exit status and error output.
 * Platform failures are provoked by rebuilding the native mutex inside the object before the call
 * under test.
 */
#include "bas/mutex.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

using test::ChildResult;
using test::runInChild;

const std::string kFatalPrefix = "Sorvanta Ember 1.0.0/20171215 fatal error";
const std::string kReport = ".\nPlease report this bug to https://sorvanta.example/bug_report\n";

// Whether another thread can take the mutex at this moment.
bool freeForOthers(Mutex& m) {
  // The trial needs a second thread, because the owner of a recursive mutex could simply take it
  // again. A successful trial is undone at once, so the caller's count is unchanged, and the join
  // makes the plain bool safe to read.
  bool got = false;
  std::thread t([&] {
    got = m.tryLock();
    if (got) m.unlock();
  });
  t.join();
  return got;
}

TEST(Mutex, TryLockTakesAFreeMutexAndCountsIt) {
  Mutex m;
  EXPECT_EQ(m.lockCount(), 0u);
  ASSERT_TRUE(m.tryLock());
  EXPECT_EQ(m.lockCount(), 1u);
  EXPECT_FALSE(freeForOthers(m));
  m.unlock();
  EXPECT_EQ(m.lockCount(), 0u);
  EXPECT_TRUE(freeForOthers(m));
}

TEST(Mutex, TryLockFromAnotherThreadFailsAndLeavesTheCount) {
  for (bool recursive : {false, true}) {
    Mutex m(recursive);
    m.lock();
    // Both values start out different from the expected result, so a thread that stored nothing
    // would fail the checks.
    bool got = true;
    uint32_t countSeen = 0;
    std::thread t([&] {
      got = m.tryLock();
      countSeen = m.lockCount();
    });
    t.join();
    EXPECT_FALSE(got) << recursive;
    EXPECT_EQ(countSeen, 1u) << recursive;
    EXPECT_EQ(m.lockCount(), 1u) << recursive;
    m.unlock();
  }
}

TEST(Mutex, RecursiveMutexCountsNestedHoldsAndNeedsAsManyUnlocks) {
  Mutex m(true);
  m.lock();
  ASSERT_TRUE(m.tryLock());
  EXPECT_EQ(m.lockCount(), 2u);
  m.unlock();
  EXPECT_EQ(m.lockCount(), 1u);
  EXPECT_FALSE(freeForOthers(m));
  m.unlock();
  EXPECT_EQ(m.lockCount(), 0u);
  EXPECT_TRUE(freeForOthers(m));
}

TEST(Mutex, ScopeGuardReleasesOnEveryPath) {
  Mutex m;
  auto earlyReturn = [&](bool leave) {
    MutexLock guard(m);
    // The return value is computed before the guard is destroyed, so the count is still 1: the
    // paths give 1 and 1 + 10 = 11, and the sum tells which one ran.
    if (leave) return m.lockCount();
    return m.lockCount() + 10;
  };
  EXPECT_EQ(earlyReturn(true), 1u);
  EXPECT_EQ(earlyReturn(false), 11u);
  EXPECT_EQ(m.lockCount(), 0u);
}

TEST(Mutex, ExcludesConcurrentWriters) {
  Mutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        MutexLock guard(m);
        // The counter is a plain long, so only the mutex keeps increments from being lost: 4
        // threads times 20000 rounds gives 80000.
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(Mutex, LockingAllocatesNothing) {
  Mutex plain;
  Mutex recursive(true);
  test::MallocCounter counter;
  for (int i = 0; i < 10; ++i) {
    plain.lock();
    plain.unlock();
    if (plain.tryLock()) plain.unlock();
    MutexLock outer(recursive);
    MutexLock inner(recursive);
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

TEST(GlobalMutex, SameRecursiveMutexForEveryCaller) {
  // Holds the threads back until all four exist, so that their calls to globalMutex can overlap.
  std::atomic<bool> go{false};
  Mutex* seen[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) {
      }
      seen[i] = &globalMutex();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  for (Mutex* m : seen) EXPECT_EQ(m, &globalMutex());

  MutexLock outer(globalMutex());
  MutexLock inner(globalMutex());  // a singleton created under it may create another
  EXPECT_GE(globalMutex().lockCount(), 2u);
}

TEST(MutexDeath, UnlockingAFreeMutexIsAnInternalError) {
  const ChildResult r = runInChild([] {
    test::setShellIdentity();
    Mutex m;
    m.lock();
    m.unlock();
    m.unlock();
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, kFatalPrefix + ": Internal Error [bas/mutex.cc:149]" + kReport);
}

// The platform failures below cannot happen to our own mutexes; the tests give the lock block
// an error-checking or robust platform mutex so that the platform reports one.
void remakeNative(Mutex& m, int type, bool robust) {
  // The native mutex is destroyed and built again in place, so m must be unlocked and unused by
  // other threads here.
  pthread_mutex_destroy(m.native());
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, type);
  if (robust) pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m.native(), &attr);
  pthread_mutexattr_destroy(&attr);
}

// A robust mutex whose holder ended without releasing it: every lock reports EOWNERDEAD.
void abandon(Mutex& m) {
  remakeNative(m, PTHREAD_MUTEX_NORMAL, true);
  // Locks the native mutex directly, so m's own count is not touched. The join ensures that the
  // holder has ended before the caller tries to lock.
  std::thread t([&] { pthread_mutex_lock(m.native()); });
  t.join();
}

TEST(MutexDeath, PlatformFailuresAreReportedWithTheirTexts) {
  struct Case {
    const char* name;
    void (*body)();
    std::string expected;
    bool misusesTheLock = false;  // ThreadSanitizer reports such a case itself, first
  };
  const Case cases[] = {
      {"lock",
       [] {
         Mutex m;
         abandon(m);
         m.lock();
       },
       kFatalPrefix + " [oith]: Could not lock mutex: " + std::to_string(EOWNERDEAD) + "\n\n"},
      {"trylock",
       [] {
         Mutex m;
         abandon(m);
         m.tryLock();
       },
       kFatalPrefix + " [ouhe]: Could not trylock mutex: " + std::to_string(EOWNERDEAD) +
           "\n\n"},
      {"unlock by a thread that does not hold it",
       [] {
         Mutex m;
         // The error-checking type makes the platform refuse an unlock from a thread that is not
         // the owner. The main thread's hold keeps the count at 1, so this is a different failure
         // from unlocking a free mutex.
         remakeNative(m, PTHREAD_MUTEX_ERRORCHECK, false);
         m.lock();
         std::thread t([&] { m.unlock(); });
         t.join();
       },
       kFatalPrefix + ": Internal Error [bas/mutex.cc:152]" + kReport, true},
  };
  for (const Case& c : cases) {
#if defined(__SANITIZE_THREAD__)
    if (c.misusesTheLock) continue;
#endif
    const ChildResult r = runInChild([&] {
      test::setShellIdentity();
      c.body();
    });
    EXPECT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_EQ(r.err, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vesk
