#include "bas/chrono.h"

#include <atomic>
#include <cstring>

#include <sys/times.h>
#include <unistd.h>

#include "bas/error.h"

#if defined(_WIN32) || defined(__APPLE__)
// The time-stamp counter (Windows) and mach_absolute_time (macOS) bodies come with the
// platform layers.
#error "bas/chrono: no implementation for this platform in this build"
#endif

namespace vesk {

namespace clock_detail {
double chronoSecondsPerUnit = 1e-12;
double perfSecondsPerUnit = 1e-12;
double tickSeconds = 1e-12;

namespace {
// -1 until the first reading; any thread may set it, always to the same value.
std::atomic<int> clockId{-1};
}  // namespace

int64_t monotonicUnits() {
  uint64_t ns;
  monotonicNanoseconds(ns);
  return static_cast<int64_t>(ns);
}

int64_t tickUnits() { return static_cast<int64_t>(times(nullptr)); }

void badSampleEvery() { internalError("bas/chrono.cc", 192); }

}  // namespace clock_detail

using namespace clock_detail;

double tickLengthForRate(long ticksPerSecond) {
  return ticksPerSecond > 0 ? 1.0 / static_cast<double>(ticksPerSecond) : 0.01;
}

void initClocks() {
  chronoSecondsPerUnit = 1e-9;
  perfSecondsPerUnit = 1e-9;
  tickSeconds = tickLengthForRate(sysconf(_SC_CLK_TCK));
}

void monotonicNanoseconds(uint64_t& out) {
  int id = clockId.load(std::memory_order_relaxed);
  if (id == -1) {
    id = CLOCK_MONOTONIC;
    clockId.store(id, std::memory_order_relaxed);
  }
  timespec ts;
  clock_gettime(static_cast<clockid_t>(id), &ts);
  out = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

double elapsedTicksSeconds() { return static_cast<double>(times(nullptr)) * tickSeconds; }

bool timeToTm(int64_t secondsSince1970, std::tm& out, bool local) {
  std::memset(&out, 0, sizeof out);
  const time_t t = static_cast<time_t>(secondsSince1970);
  std::tm result;
  const std::tm* ok = local ? localtime_r(&t, &result) : gmtime_r(&t, &result);
  if (ok == nullptr) return false;
  out = result;
  return true;
}

}  // namespace vesk
