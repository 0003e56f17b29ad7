#include "bas/threads.h"

#include <cerrno>
#include <cstring>

#include "bas/error.h"
#include "bas/mutex.h"

#if defined(_WIN32) || defined(__APPLE__)
// The Windows bodies (C-runtime threads, auto-reset events) come with the Windows platform
// layer; macOS shares the POSIX code below once its platform layer is in.
#error "bas/threads: no implementation for this platform in this build"
#endif

namespace vesk {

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
  if (r->name[0] != '\0') pthread_setname_np(pthread_self(), r->name);
  r->entry(r->argument);
  return nullptr;
}

}  // namespace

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

struct Condition::Record {
  pthread_cond_t cond;
  bool initialised = false;
};

Condition::Condition() : record_(new Record) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return;
  if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
      pthread_cond_init(&record_->cond, &attr) == 0) {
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
  clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec deadline = conditionDeadline(now.tv_sec, now.tv_nsec / 1000, ms);
  const int rc = pthread_cond_timedwait(&record_->cond, mutex.native(), &deadline);
  if (rc == 0) return Woken;
  return rc == ETIMEDOUT ? TimedOut : Failed;
}

bool Condition::signal() {
  if (!record_->initialised) return true;
  return pthread_cond_signal(&record_->cond) != 0;
}

}  // namespace vesk
