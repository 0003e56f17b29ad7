#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "eng/modeled_pipe.h"
#include "tests/eng/expect_fatal.h"
#include "tests/eng/pipe_fixture.h"

namespace vesk {
namespace {

using test::kTestPi;
using test::makeTestPipe;

// A bore whose mouth has the body's full section: both ends then have the textbook end
// corrections (0.82 R flanged at the mouth, delta R unflanged at an open top) and the body's
// waves travel at Keefe's phase velocity c / (1 + 1.044 / rv).
ModeledPipe fullBorePipe(uint32_t ending) {
  ModeledPipe p = makeTestPipe(ending, 200.0);
  p.radius = 0.02;
  p.area = kTestPi * p.radius * p.radius;
  p.mouthWidth = 2 * kTestPi * p.radius / 4;
  p.W = p.area / p.mouthWidth;
  p.mouthArea = p.area;
  p.length = ending == 0 ? 0.8 : 0.4;
  return p;
}

double analyticMode(const ModeledPipe& p, int n) {
  const double u = p.radius / (p.radius + p.wallThickness);
  const double delta = 0.811 - 0.214 * u + 0.057 * u * (1 - std::pow(u, 5));
  const double open = p.endingType == 0;
  const double effective = p.length + 0.82 * p.radius + (open ? delta * p.radius : 0.0);
  const double waves = open ? n / 2.0 : (2 * n - 1) / 4.0;
  double f = waves * p.c / effective;
  for (int i = 0; i < 20; ++i) {
    const double rv = p.radius * std::sqrt(2 * kTestPi * f * p.rho / p.eta);
    f = waves * p.c / (1 + 1.044 / rv) / effective;
  }
  return f;
}

// Undoes the mapping onto the sampling grid: the continuous frequency of a mode and the
// factor its amplitudes were scaled by.
struct Continuous {
  double freq, q, scale;
};
Continuous unmapped(const ModeledPipe& p, uint32_t i) {
  const double fs = p.sampleRate;
  const double half = std::asin(kTestPi * p.modeFreq[i] / fs);  // w T / 2
  const double w = 2 * half * fs;
  const double wd = 2 * kTestPi * p.modeFreq[i];
  return {w / (2 * kTestPi), p.modeQ[i] * w / wd, std::cos(half)};
}

TEST(PipeResonator, OpenAndStoppedModesMatchTheTubeFormulas) {
  for (uint32_t ending : {0u, 1u}) {
    SCOPED_TRACE(ending);
    ModeledPipe p = fullBorePipe(ending);
    p.fRes = analyticMode(p, 1);
    p.fitModes(6);
    for (int n = 1; n <= 6; ++n) {
      const double expected = analyticMode(p, n);
      // The radiation angles bend away from the linear end corrections as k R grows.
      EXPECT_NEAR(p.modeFreq[n - 1] / expected, 1.0, 2e-3 * n) << n;
      EXPECT_GT(p.modeQ[n - 1], 5.0);
      EXPECT_GT(p.modeA[n - 1], 0.0);
    }
  }
}

TEST(PipeResonator, LengthIterationPutsTheFirstModeOnTarget) {
  for (uint32_t ending : {0u, 1u, 2u}) {
    SCOPED_TRACE(ending);
    ModeledPipe p = makeTestPipe(ending, 261.63);
    const double nominal = p.length;
    p.computeResonator();
    EXPECT_NEAR(unmapped(p, 0).freq, 261.63, 261.63 * 1e-4);
    EXPECT_NEAR(p.length / nominal, 1.0, ending == 2 ? 0.3 : 0.02);
    ASSERT_EQ(p.modeFreq.size(), p.modeCount);
    for (uint32_t i = 1; i < p.hbModeCount; ++i) EXPECT_GT(p.modeFreq[i], p.modeFreq[i - 1]);
    // Only passive resonances are kept.
    EXPECT_GE(p.hbModeCount, 5u);
    for (uint32_t i = 0; i < p.hbModeCount; ++i) {
      EXPECT_GT(p.modeQ[i], 0.5) << i;
      EXPECT_GT(p.modeA[i], 0.0) << i;
    }
  }
}

TEST(PipeResonator, OvertonesFollowTheSeriesOfTheEnding) {
  ModeledPipe open = makeTestPipe(0, 261.63);
  open.computeResonator();
  ModeledPipe stopped = makeTestPipe(1, 130.8);
  stopped.computeResonator();
  ASSERT_GE(open.hbModeCount, 4u);
  ASSERT_GE(stopped.hbModeCount, 4u);
  for (uint32_t i = 1; i < 4; ++i) {
    EXPECT_NEAR(open.modeFreq[i] / open.modeFreq[0], i + 1.0, 0.1 * i);
    EXPECT_NEAR(stopped.modeFreq[i] / stopped.modeFreq[0], 2 * i + 1.0, 0.15 * i);
  }
  // A stopped top radiates nothing.
  for (uint32_t i = 0; i < stopped.modeCount; ++i)
    EXPECT_LT(std::abs(stopped.modeEnd[i]), 1e-12 * std::abs(stopped.modeA[i]));
  for (uint32_t i = 0; i < open.hbModeCount; ++i)
    EXPECT_GT(std::abs(open.modeEnd[i]), 0.1 * open.modeA[i]);
}

TEST(PipeResonator, OctaveCopiesOfTheHighestKeptModeReachTenKilohertz) {
  struct Case {
    double f0, falias;
    uint32_t modes;
  };
  // 261.63 Hz: 38 octaves' worth of room, floor(log2 38) = 5 copies; 3 kHz: one at 6 kHz;
  // 6 kHz: none.
  for (const Case& k : {Case{261.63, 400, 6}, Case{3000, 4000, 2}, Case{6000, 8000, 1}}) {
    SCOPED_TRACE(k.f0);
    ModeledPipe p = makeTestPipe(0, k.f0);
    p.falias = k.falias;
    p.computeResonator();
    EXPECT_EQ(p.hbModeCount, 1u);
    EXPECT_EQ(p.modeCount, k.modes);
    EXPECT_EQ(p.hbAmp.size(), 1u);
    const Continuous first = unmapped(p, 0);
    for (uint32_t j = 1; j < p.modeCount; ++j) {
      const Continuous m = unmapped(p, j);
      const double g = std::pow(0.5, j) * m.scale / first.scale;
      EXPECT_NEAR(m.freq / first.freq, std::pow(2.0, j), 1e-9);
      EXPECT_NEAR(m.q, 5.0, 1e-9);
      EXPECT_NEAR(p.modeA[j], g * p.modeA[0], 1e-9 * p.modeA[0]);
      EXPECT_NEAR(p.modeB[j], g * p.modeB[0], 1e-9 * std::abs(p.modeB[0]));
      EXPECT_NEAR(p.modeEnd[j], g * p.modeEnd[0], 1e-9 * std::abs(p.modeEnd[0]));
      EXPECT_EQ(p.modeZero[j], 0.0);
    }
  }
}

TEST(PipeResonator, ModesAreMappedOntoTheSamplingGrid) {
  ModeledPipe reference = makeTestPipe(0, 261.63);
  reference.computeResonator();
  const Continuous first = unmapped(reference, 0);
  // The length iteration does not depend on the rate, so this pipe's first mode lies exactly
  // on a quarter of its rate before the mapping.
  const double fs = 4 * first.freq;
  ModeledPipe quarter = makeTestPipe(0, 261.63, fs);
  quarter.computeResonator();
  EXPECT_NEAR(quarter.modeFreq[0], fs * std::sqrt(2.0) / (2 * kTestPi), 1e-9 * fs);
  EXPECT_NEAR(quarter.modeA[0], reference.modeA[0] / first.scale * std::cos(kTestPi / 4),
              1e-8 * reference.modeA[0]);
  EXPECT_NEAR(quarter.modeQ[0], first.q * 2 * std::sqrt(2.0) / kTestPi, 1e-8 * first.q);
}

TEST(PipeResonator, LostPeakBracketStopsWithItsLocation) {
  test::expectInternalError([] {
    ModeledPipe p = makeTestPipe(0, 261.63);
    p.length = std::nan("");
    p.computeResonator();
  }, "eng/modeled_organ.cc:709");
}

}  // namespace
}  // namespace vesk
