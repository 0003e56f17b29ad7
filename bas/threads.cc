#include "bas/threads.h"

#include <cerrno>
#include <cstring>

#include "bas/error.h"
#include "bas/mutex.h"

#if defined(_WIN32)
#include <process.h>
#endif

namespace vesk {

#if defined(_WIN32)

// C-runtime threads (so the runtime's per-thread state is set up) and auto-reset events.

ThreadId currentThreadId() { return GetCurrentThreadId(); }

struct Thread::Record {
  Entry entry = nullptr;
  void* argument = nullptr;
  HANDLE handle = nullptr;
  bool running = false;
  char name[16] = {};
};

namespace {

unsigned __stdcall threadBody(void* p) {
  const auto* r = static_cast<const Thread::Record*>(p);
  r->entry(r->argument);
  return 0;
}

}  // namespace

void Thread::start(int priority) {
  if (record_->running) return;
  if (record_->entry == nullptr) internalError("bas/threads.cc", 37);
  const uintptr_t h = _beginthreadex(nullptr, 0, threadBody, record_, 0, nullptr);
  if (h == 0) return;
  record_->handle = reinterpret_cast<HANDLE>(h);
  record_->running = true;
  if (priority == 0) SetThreadPriority(record_->handle, THREAD_PRIORITY_BELOW_NORMAL);
  if (priority == 1) SetThreadPriority(record_->handle, THREAD_PRIORITY_NORMAL);
}

bool Thread::isRunning() const { return record_->running; }

void Thread::join() {
  if (!record_->running) return;
  WaitForSingleObject(record_->handle, INFINITE);
  CloseHandle(record_->handle);
  record_->handle = nullptr;
  record_->running = false;
}

struct Condition::Record {
  HANDLE event = nullptr;
};

Condition::Condition() : record_(new Record) {
  record_->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

Condition::~Condition() {
  if (record_->event != nullptr) CloseHandle(record_->event);
  delete record_;
}

int Condition::timedWait(Mutex& mutex, uint32_t ms) {
  if (record_->event == nullptr) return Failed;
  mutex.unlock();
  const DWORD rc = WaitForSingleObject(record_->event, ms);
  mutex.lock();
  if (rc == WAIT_OBJECT_0) return Woken;
  return rc == WAIT_TIMEOUT ? TimedOut : Failed;
}

bool Condition::signal() {
  if (record_->event == nullptr) return true;
  return SetEvent(record_->event) == 0;
}

#else

ThreadId currentThreadId() { return pthread_self(); }

struct Thread::Record {
  Entry entry = nullptr;
  void* argument = nullptr;
  pthread_t id{};
  bool running = false;
  char name[16] = {};  // the kernel's limit: 15 characters and the terminator
};

namespace {

void* threadBody(void* p) {
  const auto* r = static_cast<const Thread::Record*>(p);
#if defined(__APPLE__)
  if (r->name[0] != '\0') pthread_setname_np(r->name);  // names only the calling thread
#else
  if (r->name[0] != '\0') pthread_setname_np(pthread_self(), r->name);
#endif
  r->entry(r->argument);
  return nullptr;
}

}  // namespace

void Thread::start(int /*priority: the default policy on Linux has one level*/) {
  if (record_->running) return;
  // A body without an entry would jump to address zero in the new thread.
  if (record_->entry == nullptr) internalError("bas/threads.cc", 37);
  if (pthread_create(&record_->id, nullptr, threadBody, record_) == 0) record_->running = true;
}

bool Thread::isRunning() const { return record_->running; }

void Thread::join() {
  if (!record_->running) return;
  pthread_join(record_->id, nullptr);
  record_->running = false;
}

struct Condition::Record {
  pthread_cond_t cond;
  bool initialised = false;
};

Condition::Condition() : record_(new Record) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return;
#if defined(__APPLE__)
  // No clock choice there: waits are measured on the wall clock.
  if (pthread_cond_init(&record_->cond, &attr) == 0) {
#else
  if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
      pthread_cond_init(&record_->cond, &attr) == 0) {
#endif
    record_->initialised = true;
  }
  pthread_condattr_destroy(&attr);
}

Condition::~Condition() {
  if (record_->initialised) pthread_cond_destroy(&record_->cond);
  delete record_;
}

int Condition::timedWait(Mutex& mutex, uint32_t ms) {
  // An uninitialised condition must not reach the platform: report the failure instead.
  if (!record_->initialised) return Failed;
  timespec now;
#if defined(__APPLE__)
  clock_gettime(CLOCK_REALTIME, &now);
#else
  clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  const timespec deadline = conditionDeadline(now.tv_sec, now.tv_nsec / 1000, ms);
  const int rc = pthread_cond_timedwait(&record_->cond, mutex.native(), &deadline);
  if (rc == 0) return Woken;
  return rc == ETIMEDOUT ? TimedOut : Failed;
}

bool Condition::signal() {
  if (!record_->initialised) return true;
  return pthread_cond_signal(&record_->cond) != 0;
}

#endif

// The same on every platform: only the record's handle and the bodies above differ.
Thread::Thread() : record_(new Record) {}

Thread::~Thread() { delete record_; }

void Thread::setEntry(Entry entry, void* argument) {
  record_->entry = entry;
  record_->argument = argument;
}

void Thread::setName(const char* name) {
  if (name == nullptr) name = "";
  strncpy(record_->name, name, sizeof record_->name - 1);
  record_->name[sizeof record_->name - 1] = '\0';
}

timespec conditionDeadline(int64_t nowSeconds, int64_t nowMicroseconds, uint32_t ms) {
  int64_t seconds = nowSeconds + ms / 1000;
  int64_t micros = nowMicroseconds + static_cast<int64_t>(ms % 1000) * 1000;
  if (micros >= 1000000) {
    micros -= 1000000;
    seconds += 1;
  }
  timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(micros * 1000);
  return ts;
}

}  // namespace vesk
