// Mutexes with a hold count that lets the holder assert the lock is taken, the process-wide
// recursive mutex guarding lazily created singletons, and a scope guard for both.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace vesk {

class Mutex {
 public:
#if defined(_WIN32)
  using Native = CRITICAL_SECTION;  // always re-entrant
#else
  using Native = pthread_mutex_t;
#endif

  // A plain mutex: the holding thread must not lock it again.
  Mutex();
  // Re-entrant when `recursive` is true.
  explicit Mutex(bool recursive);
  // The mutex must be free.
  ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  // False when another thread holds it; never waits.
  bool tryLock();
  void unlock();

  // Exact only for the thread holding the mutex, which is the one caller that may rely on it.
  uint32_t lockCount() const { return block_->holds.load(std::memory_order_relaxed); }

  // Only for waiting on a condition with this mutex.
  Native* native() { return &block_->native; }

 private:
  // Allocated apart so the platform mutex never moves, whatever happens to the owner.
  struct Block {
    Native native;
    // Atomic only so that a stray read from a thread that does not hold the lock is defined.
    std::atomic<uint32_t> holds{0};
  };
  void init(bool recursive);

  Block* block_;
};

// Holds a mutex for the lifetime of the guard.
class MutexLock {
 public:
  explicit MutexLock(Mutex& m) : m_(m) { m_.lock(); }
  ~MutexLock() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// The recursive mutex of the whole process: guards the one-time start-up and the creation
// and release of reference-counted singletons (a creation may create another under it).
Mutex& globalMutex();

}  // namespace vesk
