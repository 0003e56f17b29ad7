// Time sources and stopwatches cheap enough to leave in hot code: a stopwatch can measure only
// every N-th call, and the calls in between cost a few byte operations and no clock read.
#pragma once

#include <cstdint>
#include <ctime>

namespace vesk {

// Chooses the stopwatch units (nanoseconds here) and the tick length. Runs once at start-up,
// before other threads exist; until then every unit reads as 1e-12 s.
void initClocks();

// Nanoseconds of the monotonic clock.
void monotonicNanoseconds(uint64_t& out);

// The process's clock ticks (times()) in seconds.
double elapsedTicksSeconds();

// Length of one clock tick for a reported tick rate; a rate of 0 or less means 0.01 s.
double tickLengthForRate(long ticksPerSecond);

// Broken-down local time when `local`, UTC otherwise. On a time the platform cannot convert,
// `out` is left zeroed and the result is false.
bool timeToTm(int64_t secondsSince1970, std::tm& out, bool local);

namespace clock_detail {
extern double chronoSecondsPerUnit;
extern double perfSecondsPerUnit;
extern double tickSeconds;
int64_t monotonicUnits();
int64_t tickUnits();
[[noreturn]] void badSampleEvery();
}  // namespace clock_detail

// The record shared by the three stopwatch kinds; a zeroed record measures every call, and
// copies are plain copies. `Now` reads the kind's clock in its units.
template <int64_t (*Now)()>
class BasicStopwatch {
 public:
  void start() {
    const uint8_t n = phase_;
    ++calls_;
    phase_ = static_cast<uint8_t>(n + 1);
    measuring_ = n == 0;
    if (phase_ >= sampleEvery_) phase_ = 0;
    if (n != 0) return;
    startStamp_ = Now();
  }

  // The measured interval in units, or 0 when this call did not measure.
  int64_t stopUnits() {
    if (!measuring_) return 0;
    measuring_ = 0;
    const int64_t d = Now() - startStamp_;
    total_ += d;
    if (d > maximum_) maximum_ = d;
    return d;
  }

  // Measures one call in N (0 and 1: every call); N must be below 256.
  void setSampleEvery(unsigned n) {
    if (n >= 256) clock_detail::badSampleEvery();
    sampleEvery_ = static_cast<uint8_t>(n);
    phase_ = 0;
  }

  int64_t total() const { return total_; }
  int64_t maximum() const { return maximum_; }
  int32_t calls() const { return calls_; }
  unsigned sampleEvery() const { return sampleEvery_; }
  bool measuring() const { return measuring_ != 0; }

 private:
  int64_t startStamp_ = 0;
  int64_t total_ = 0;
  int64_t maximum_ = 0;
  int32_t calls_ = 0;
  uint8_t sampleEvery_ = 0;
  uint8_t phase_ = 0;
  uint8_t measuring_ = 0;
};

// Monotonic nanoseconds.
class Chrono : public BasicStopwatch<clock_detail::monotonicUnits> {
 public:
  void stop() { stopUnits(); }
  static double secondsPerUnit() { return clock_detail::chronoSecondsPerUnit; }
};

// The performance counter (monotonic nanoseconds on Linux).
class PerfChrono : public BasicStopwatch<clock_detail::monotonicUnits> {
 public:
  void stop() { stopUnits(); }
  static double secondsPerUnit() { return clock_detail::perfSecondsPerUnit; }
};

// Clock ticks of times(): coarse, for long operations.
class TickChrono : public BasicStopwatch<clock_detail::tickUnits> {
 public:
  // The interval in seconds, or 0 when this call did not measure.
  double stopSeconds() { return static_cast<double>(stopUnits()) * clock_detail::tickSeconds; }
  static double secondsPerUnit() { return clock_detail::tickSeconds; }
};

}  // namespace vesk
