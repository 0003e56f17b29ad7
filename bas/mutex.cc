/*
 * Wraps the platform's lock, a critical section on Windows and a pthread mutex elsewhere, and
 * counts how often it is held. Both variants raise the count after acquiring and lower it before
 * releasing, so the lock itself orders the updates and relaxed atomics are enough. Each successful
 * lock() or tryLock() needs its own unlock().
 */
#include "bas/mutex.h"

#include <cerrno>

#include "bas/error.h"

namespace vesk {

#if defined(_WIN32)

// A critical section is always re-entrant: the recursive flag only records the request, and
// entering one cannot fail.
Mutex::Mutex() : block_(new Block) { init(false); }

Mutex::Mutex(bool recursive) : block_(new Block) { init(recursive); }

void Mutex::init(bool) { InitializeCriticalSection(&block_->native); }

Mutex::~Mutex() {
  DeleteCriticalSection(&block_->native);
  delete block_;
}

void Mutex::lock() {
  EnterCriticalSection(&block_->native);
  block_->holds.fetch_add(1, std::memory_order_relaxed);
}

bool Mutex::tryLock() {
  if (!TryEnterCriticalSection(&block_->native)) return false;
  block_->holds.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Mutex::unlock() {
  if (block_->holds.load(std::memory_order_relaxed) == 0) internalError("bas/mutex.cc", 149);
  // Must come before the release: afterwards another thread may already be counting its own hold.
  block_->holds.fetch_sub(1, std::memory_order_relaxed);
  LeaveCriticalSection(&block_->native);
}

#else

Mutex::Mutex() : block_(new Block) { init(false); }

Mutex::Mutex(bool recursive) : block_(new Block) { init(recursive); }

void Mutex::init(bool recursive) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Without this the type stays the platform default, which does not promise that the holder can
  // lock again.
  if (recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&block_->native, &attr);
  pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() {
  pthread_mutex_destroy(&block_->native);
  delete block_;
}

void Mutex::lock() {
  const int rc = pthread_mutex_lock(&block_->native);
  if (rc != 0) fatalError("oith", "Could not lock mutex: %d\n", rc);
  block_->holds.fetch_add(1, std::memory_order_relaxed);
}

bool Mutex::tryLock() {
  const int rc = pthread_mutex_trylock(&block_->native);
  // Busy is the one expected failure and leaves the count alone; other codes are fatal.
  if (rc == EBUSY) return false;
  if (rc != 0) fatalError("ouhe", "Could not trylock mutex: %d\n", rc);
  block_->holds.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Mutex::unlock() {
  if (block_->holds.load(std::memory_order_relaxed) == 0) internalError("bas/mutex.cc", 149);
  // After two nested locks of a recursive mutex this goes from 2 to 1, and the thread still owns
  // it.
  block_->holds.fetch_sub(1, std::memory_order_relaxed);
  if (pthread_mutex_unlock(&block_->native) != 0) internalError("bas/mutex.cc", 152);
}

#endif

Mutex& globalMutex() {
  // A function-local static: its first creation is thread-safe, and it lives until exit.
  static Mutex mutex(true);
  return mutex;
}

}  // namespace vesk
