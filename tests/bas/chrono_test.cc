/*
 * Tests the stopwatches, the clock set-up and the conversion of times to calendar fields. The
 * stopwatch logic runs on a scripted clock, so totals and maxima are exact numbers, while the
 * tests of the real clocks check only units, order and counts. Whatever ends the process or
 * changes its time zone runs in a child. The scripted time is shared by all tests and never reset,
 * which does no harm because only differences are measured.
 */
#include "bas/chrono.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

// A scripted clock: each reading advances by the next step, so every measured interval is
// known in advance.
int64_t fakeTime = 0;
// Each test sets the step itself before it reads the clock, since the value left by an earlier
// test is still there.
int64_t fakeStep = 0;
int64_t fakeNow() {
  fakeTime += fakeStep;
  return fakeTime;
}
using FakeStopwatch = BasicStopwatch<fakeNow>;

// Runs `pairs` start/stop pairs; pair i (from 1) lasts i units when measured.
void runPairs(FakeStopwatch& s, int pairs) {
  // With step 0 the start leaves the time where it is, and the stop then moves it by i, so the
  // interval is exactly i.
  for (int i = 1; i <= pairs; ++i) {
    fakeStep = 0;
    s.start();
    fakeStep = i;
    s.stopUnits();
  }
}

TEST(Stopwatch, SampleEveryChoosesWhichCallsAreMeasured) {
  struct Case {
    unsigned every;
    int pairs;
    int64_t total;    // sum of the measured pairs' numbers
    int64_t maximum;
  };
  // With every = 3 the pairs 1 and 4 of 6 are measured: total 1 + 4 = 5, maximum 4. With 4, the
  // pairs 1, 5 and 9 give 15. Both 0 and 1 measure each pair, and the first pair is measured
  // whatever the setting.
  const Case cases[] = {
      {0, 4, 1 + 2 + 3 + 4, 4},
      {1, 4, 1 + 2 + 3 + 4, 4},
      {3, 6, 1 + 4, 4},
      {4, 9, 1 + 5 + 9, 9},
      {255, 3, 1, 1},
  };
  for (const Case& c : cases) {
    FakeStopwatch s;
    s.setSampleEvery(c.every);
    runPairs(s, c.pairs);
    // Calls count the unmeasured pairs too, so an average must not divide the total by them.
    EXPECT_EQ(s.calls(), c.pairs) << c.every;
    EXPECT_EQ(s.total(), c.total) << c.every;
    EXPECT_EQ(s.maximum(), c.maximum) << c.every;
  }
}

TEST(Stopwatch, ZeroedRecordMeasuresEveryCall) {
  FakeStopwatch s;
  // No sampling is set here: a fresh stopwatch must behave as with 0, giving 1 + 2 + 3 = 6.
  runPairs(s, 3);
  EXPECT_EQ(s.calls(), 3);
  EXPECT_EQ(s.total(), 6);
}

TEST(Stopwatch, StrayStopsChangeNothing) {
  FakeStopwatch s;
  fakeStep = 5;
  EXPECT_EQ(s.stopUnits(), 0);  // no start
  EXPECT_EQ(s.total(), 0);
  EXPECT_EQ(s.calls(), 0);

  // The step is still 5, so this start and the stop after it lie 5 units apart.
  s.start();
  EXPECT_EQ(s.stopUnits(), 5);
  EXPECT_EQ(s.stopUnits(), 0);  // second stop
  EXPECT_EQ(s.total(), 5);
  EXPECT_EQ(s.maximum(), 5);
  EXPECT_EQ(s.calls(), 1);
}

TEST(Stopwatch, SetSampleEveryRestartsTheCycle) {
  FakeStopwatch s;
  s.setSampleEvery(3);
  runPairs(s, 2);  // pair 1 measured, the next measured pair would be the fourth
  // Without the restart, the next start would be the third of the old cycle and go unmeasured.
  s.setSampleEvery(3);
  fakeStep = 0;
  s.start();
  EXPECT_TRUE(s.measuring());
}

TEST(TickChrono, StopSecondsIsZeroWhenTheCallWasNotMeasured) {
  initClocks();
  TickChrono t;
  t.setSampleEvery(2);
  t.start();
  // This pair is measured, but its length depends on the machine, so the result is not checked.
  t.stopSeconds();
  t.start();  // not measured
  EXPECT_EQ(t.stopSeconds(), 0.0);
  EXPECT_EQ(t.calls(), 2);
}

TEST(Clocks, SetUpChoosesNanosecondsAndTheTickRate) {
  initClocks();
  EXPECT_EQ(Chrono::secondsPerUnit(), 1e-9);
  EXPECT_EQ(PerfChrono::secondsPerUnit(), 1e-9);
  EXPECT_DOUBLE_EQ(TickChrono::secondsPerUnit(), 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

TEST(Clocks, TickLengthFallsBackWithoutARate) {
  // A rate of zero or below cannot be divided by; a tick of 10 ms is assumed instead.
  EXPECT_EQ(tickLengthForRate(0), 0.01);
  EXPECT_EQ(tickLengthForRate(-1), 0.01);
  EXPECT_DOUBLE_EQ(tickLengthForRate(100), 0.01);
  EXPECT_DOUBLE_EQ(tickLengthForRate(250), 0.004);
}

TEST(Clocks, MonotonicReadingsNeverGoBack) {
  uint64_t previous = 0;
  monotonicNanoseconds(previous);
  EXPECT_GT(previous, 0u);
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = 0;
    monotonicNanoseconds(now);
    ASSERT_GE(now, previous);
    previous = now;
  }
  Chrono c;
  c.start();
  c.stop();
  EXPECT_GE(c.total(), 0);
  EXPECT_EQ(c.calls(), 1);
}

TEST(Clocks, StopwatchesAllocateNothing) {
  Chrono c;
  PerfChrono p;
  TickChrono t;
  c.setSampleEvery(3);
  // Created after the set-up, so that only the work below is counted.
  test::MallocCounter counter;
  for (int i = 0; i < 10; ++i) {
    c.start();
    p.start();
    t.start();
    c.stop();
    p.stop();
    t.stopSeconds();
  }
  uint64_t now;
  monotonicNanoseconds(now);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

TEST(ClocksDeath, SampleEveryOf256IsAnInternalError) {
  const test::ChildResult r = test::runInChild([] {
    test::setShellIdentity();
    Chrono c;
    // 255 is accepted in the table above, so this is the first value past the range. The error
    // ends the process, hence the child.
    c.setSampleEvery(256);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "Sorvanta Ember 1.0.0/20171215 fatal error: Internal Error [bas/chrono.cc:192].\n"
            "Please report this bug to https://sorvanta.example/bug_report\n");
}

std::string formatTm(const std::tm& t) {
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0.
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

TEST(TimeToTm, UtcAndLocalTime) {
  std::tm t;
  ASSERT_TRUE(timeToTm(0, t, false));
  EXPECT_EQ(formatTm(t), "1970-01-01 00:00:00");
  ASSERT_TRUE(timeToTm(1000000000, t, false));
  EXPECT_EQ(formatTm(t), "2001-09-09 01:46:40");

  // The time zone is changed in a child so that no other test sees it.
  const test::ChildResult r = test::runInChild([] {
    // EST5 lies five hours behind UTC without daylight saving, so time 0 falls at 19:00 on the day
    // before.
    setenv("TZ", "EST5", 1);
    tzset();
    std::tm local;
    if (timeToTm(0, local, true)) fputs(formatTm(local).c_str(), stdout);
  });
  EXPECT_EQ(r.out, "1969-12-31 19:00:00");
}

TEST(TimeToTm, UnconvertibleTimeGivesFalseAndAZeroedRecord) {
  std::tm t;
  // A value that is not zero beforehand, so that the check below proves the record was cleared.
  t.tm_year = 99;
  // So many seconds reach a year of some 292 billion, far more than the int tm_year can hold.
  EXPECT_FALSE(timeToTm(INT64_MAX, t, false));
  EXPECT_EQ(t.tm_year, 0);
  EXPECT_EQ(t.tm_mday, 0);
}

}  // namespace
}  // namespace vesk
