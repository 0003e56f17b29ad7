// Fixed-shape wrappers over the platform's threads and condition variables: a start/join
// thread handle with one entry function, and a condition with a timed wait on the
// monotonic clock (so a change of the wall clock never stretches or cuts a wait).
#pragma once

#include <cstdint>
#include <ctime>

#if defined(_WIN32)
#include <time.h>
#else
#include <pthread.h>
#endif

namespace vesk {

class Mutex;

#if defined(_WIN32)
using ThreadId = unsigned long;  // the Win32 thread id
#else
using ThreadId = pthread_t;
#endif

// The calling thread's platform id; engine code compares it to check where it runs.
ThreadId currentThreadId();

class Thread {
 public:
  using Entry = void (*)(void*);

  Thread();
  // Neither joins nor stops the thread: the owner joins first.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The owner sets the entry before each start.
  void setEntry(Entry entry, void* argument);
  // Name shown by debuggers, given to the thread at its next start; Linux keeps 15
  // characters, so longer names are cut.
  void setName(const char* name);
  // Does nothing while running (started and not joined). A failed creation leaves the
  // thread not running and says nothing: callers test isRunning. `priority` (0 below
  // normal, 1 normal) matters only where the platform honours it.
  void start(int priority);
  // True from a successful start until its join, whether or not the body still executes.
  bool isRunning() const;
  // Waits for the thread to end; returns at once when it is not running.
  void join();

  struct Record;  // opaque; public only so the platform thread body can read it

 private:
  Record* record_;
};

// Absolute deadline `ms` milliseconds after a time given as seconds and microseconds, kept
// at microsecond resolution like the wait it serves.
timespec conditionDeadline(int64_t nowSeconds, int64_t nowMicroseconds, uint32_t ms);

class Condition {
 public:
  enum WaitResult : int { Woken = 0, Failed = 1, TimedOut = 3 };

  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // The caller holds `mutex` through Mutex::lock. Releases it while waiting and holds it
  // again on return, with its hold count unchanged. 0: woken (by a signal or spuriously),
  // 3: the deadline passed, 1: any other failure.
  int timedWait(Mutex& mutex, uint32_t ms);
  // Wakes one waiter; true when the platform call failed.
  bool signal();

 private:
  struct Record;
  Record* record_;
};

}  // namespace vesk
