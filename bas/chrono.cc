/*
 * Reads each platform's monotonic clock and tick counter as raw integers and holds the factors
 * that turn them into seconds. initClocks sets those factors, so it has to run before any interval
 * is converted; the stopwatches themselves add up raw units. Calendar conversion stands apart and
 * shares no state with the clocks.
 */
#include "bas/chrono.h"

#include <atomic>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/times.h>
#include <unistd.h>
#endif
#if defined(__APPLE__)
#include <mach/mach_error.h>
#include <mach/mach_time.h>

#include <cstdio>
#endif

#include "bas/error.h"

namespace vesk {

namespace clock_detail {
double chronoSecondsPerUnit = 1e-12;
double perfSecondsPerUnit = 1e-12;
double tickSeconds = 1e-12;

namespace {
// -1 until the first reading; any thread may set it, always to the same value.
std::atomic<int> clockId{-1};
}  // namespace

#if defined(_WIN32)
// Both stopwatches read the performance counter: the time-stamp counter's rate is not
// constant on every processor the program meets, the performance counter's is.
int64_t monotonicUnits() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

int64_t tickUnits() { return static_cast<int64_t>(GetTickCount64()); }
#elif defined(__APPLE__)
int64_t monotonicUnits() { return static_cast<int64_t>(mach_absolute_time()); }

int64_t tickUnits() { return static_cast<int64_t>(times(nullptr)); }
#else
int64_t monotonicUnits() {
  uint64_t ns;
  monotonicNanoseconds(ns);
  return static_cast<int64_t>(ns);
}

int64_t tickUnits() { return static_cast<int64_t>(times(nullptr)); }
#endif

// Reached from setSampleEvery for an N of 256 or more, which its 8-bit fields cannot hold.
void badSampleEvery() { internalError("bas/chrono.cc", 192); }

}  // namespace clock_detail

using namespace clock_detail;

double tickLengthForRate(long ticksPerSecond) {
  // A rate of 100 gives 0.01 s. The -1 that sysconf returns on failure takes the fallback, which
  // is the same length.
  return ticksPerSecond > 0 ? 1.0 / static_cast<double>(ticksPerSecond) : 0.01;
}

#if defined(_WIN32)

void initClocks() {
  LARGE_INTEGER f;
  // A zero frequency would turn the division below into infinity.
  if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0)
    fatalError("GScn", "QueryPerformanceFrequency failed");
  chronoSecondsPerUnit = 1.0 / static_cast<double>(f.QuadPart);
  perfSecondsPerUnit = chronoSecondsPerUnit;
  // GetTickCount64 counts milliseconds.
  tickSeconds = 0.001;
}

void monotonicNanoseconds(uint64_t& out) {
  LARGE_INTEGER now, f;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&f);
  const auto q = static_cast<uint64_t>(now.QuadPart), r = static_cast<uint64_t>(f.QuadPart);
  // Whole seconds and remainder are scaled apart, because q * 1000000000 would overflow 64 bits
  // after about half an hour at 10 MHz. With r = 10000000 and q = 25000001 this gives 2000000000 +
  // 500000100 ns.
  out = q / r * 1000000000u + q % r * 1000000000u / r;
}

double elapsedTicksSeconds() { return static_cast<double>(GetTickCount64()) * tickSeconds; }

bool timeToTm(int64_t secondsSince1970, std::tm& out, bool local) {
  std::memset(&out, 0, sizeof out);
  const __time64_t t = static_cast<__time64_t>(secondsSince1970);
  std::tm result;
  // Converts into a local, so a failed call cannot leave `out` half filled.
  if ((local ? _localtime64_s(&result, &t) : _gmtime64_s(&result, &t)) != 0) return false;
  out = result;
  return true;
}

#else

#if defined(__APPLE__)
void initClocks() {
  mach_timebase_info_data_t base;
  const kern_return_t rc = mach_timebase_info(&base);
  if (rc != KERN_SUCCESS || base.denom == 0) {
    fprintf(stderr, "mach_timebase_info -> %d : %s\n", rc, mach_error_string(rc));
    // A ratio of 1:1 keeps the factor finite and treats one unit as one nanosecond.
    base.numer = base.denom = 1;
  }
  // Mach units are not nanoseconds in general: a timebase of 125/3 makes one unit about 41.7 ns,
  // or 4.17e-8 s.
  chronoSecondsPerUnit = 1e-9 * base.numer / base.denom;
  perfSecondsPerUnit = chronoSecondsPerUnit;
  tickSeconds = tickLengthForRate(sysconf(_SC_CLK_TCK));
}
#else
void initClocks() {
  chronoSecondsPerUnit = 1e-9;
  perfSecondsPerUnit = 1e-9;
  tickSeconds = tickLengthForRate(sysconf(_SC_CLK_TCK));
}
#endif

void monotonicNanoseconds(uint64_t& out) {
  // Relaxed order is enough, since no other data is published through the id.
  int id = clockId.load(std::memory_order_relaxed);
  if (id == -1) {
    id = CLOCK_MONOTONIC;
    clockId.store(id, std::memory_order_relaxed);
  }
  timespec ts;
  clock_gettime(static_cast<clockid_t>(id), &ts);
  // The seconds are widened before the multiplication so that the product is formed in 64 bits.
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

#endif

}  // namespace vesk
