/*
 * Tests the wind supply of one flue voice: key events queue rise, fall and cross-fade segments,
 * prepareBlock turns them into per-sample supply, fluctuation and noise envelope, and runBlock
 * then finishes the block. The tests read the arrays between those two calls and compare them with
 * curves worked out here independently. Events take an offset inside the next block, so an event
 * at a later sample needs the whole blocks before it run first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "eng/pipe_flue_synthesis.h"
#include "tests/eng/voice_fixture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace wind_supply_test {

// Quintic step from 0 to 1 whose slope and curvature vanish at both ends, so it joins a constant
// level without a kink. It is symmetric, smooth(1 - u) = 1 - smooth(u), and the resume point of an
// interrupted curve rests on that.
double smooth(double u) {
  u = std::min(std::max(u, 0.0), 1.0);
  return u * u * u * (10 - 15 * u + 6 * u * u);
}

// Runs blocks and collects the supply of every sample.
void collectSupply(FlueSynthesis& v, uint32_t blocks, std::vector<double>& supply) {
  for (uint32_t b = 0; b < blocks; ++b) {
    v.prepareBlock();
    // Read before runBlock, while the arrays still belong to this block. Appending makes an index
    // in `supply` the absolute sample number, provided no block is run elsewhere.
    supply.insert(supply.end(), v.supplyFlow.begin(), v.supplyFlow.end());
    v.runBlock();
  }
}

double largestStep(const std::vector<double>& s, size_t from, size_t to) {
  double m = 0;
  for (size_t i = from + 1; i < to; ++i) m = std::max(m, std::fabs(s[i] - s[i - 1]));
  return m;
}

// The bend at each sample, about the curvature times the sample period squared. It starts at from
// + 2 so that no value before `from` is read.
double largestSecondDifference(const std::vector<double>& s, size_t from, size_t to) {
  double m = 0;
  for (size_t i = from + 2; i < to; ++i)
    m = std::max(m, std::fabs(s[i] - 2 * s[i - 1] + s[i - 2]));
  return m;
}

struct Voice {
  FlueSynthesis v;
  explicit Voice(uint32_t position = 0) { v.init(test::quietPipe(0, position)); }
  double rest() const { return v.restFlow; }
  double delta() const { return v.playFlow.value - v.restFlow; }
  uint32_t samples(double seconds) const {
    return static_cast<uint32_t>(std::lround(seconds * v.sampleRate));
  }
};

TEST(WindSupply, FirstPressRisesFromTheSecondSampleAfterItsOffset) {
  Voice w;
  const uint32_t k = 10;
  w.v.noteOn(k, false);
  std::vector<double> s;
  collectSupply(w.v, 1, s);
  EXPECT_EQ(s[k], w.rest());
  EXPECT_EQ(s[k + 1], w.rest());
  // The curve counts time from the offset k itself, so sample k + 2 lies two periods into it even
  // though k + 1 still reads exactly the rest flow.
  const double u = 2 * w.v.samplePeriod / w.v.riseTime;
  EXPECT_NEAR(s[k + 2], w.rest() + w.delta() * smooth(u), 1e-12 * w.rest());
  EXPECT_GT(s[k + 2], w.rest());
}

// An interrupted rise or fall resumes the opposite curve from the level it had reached,
// joined by a cross-fade continuous in value, slope and curvature.
struct Interruption {
  const char* name;
  bool releaseDuringRise;
  double at;  // fraction of the interrupted curve
};
// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

class WindSupplyInterruption : public ::testing::TestWithParam<Interruption> {};

TEST_P(WindSupplyInterruption, IsContinuousAndResumesTheOppositeCurve) {
  const Interruption c = GetParam();
  Voice w;
  const uint32_t b = w.v.blockSize;
  const double dt = w.v.samplePeriod;
  w.v.noteOn(0, false);
  std::vector<double> s;
  uint32_t eventSample;
  if (c.releaseDuringRise) {
    eventSample = w.samples(c.at * w.v.riseTime);
  } else {
    // The division drops a partial block; the two extra blocks make sure the rise has ended before
    // the key goes up.
    collectSupply(w.v, w.samples(w.v.riseTime) / b + 2, s);
    w.v.noteOff(0);
    eventSample = static_cast<uint32_t>(s.size()) + w.samples(c.at * w.v.releaseTime);
  }
  // Events reach only the coming block, so the whole blocks before it run first. With blocks of
  // 128 and nothing collected yet, sample 300 means 2 blocks and offset 44.
  const uint32_t before = eventSample / b - static_cast<uint32_t>(s.size()) / b;
  collectSupply(w.v, before, s);
  const uint32_t offset = eventSample % b;
  if (c.releaseDuringRise)
    w.v.noteOff(offset);
  else
    w.v.noteOn(offset, true);
  // Copied right after the event, when the cross-fade and the resumed curve are the last two
  // entries; finished segments leave the list as blocks run.
  const SupplySegment resumed = w.v.segment(w.v.segmentCount() - 1);
  const SupplySegment cross = w.v.segment(w.v.segmentCount() - 2);
  EXPECT_EQ(cross.kind, SupplySegment::Cross);
  collectSupply(w.v, 20, s);

  // The resumed curve starts where the interrupted one was.
  const double t = eventSample * dt + w.v.crossTime;
  const double span = c.releaseDuringRise ? w.v.releaseTime : w.v.riseTime;
  // The resumed curve reaches the interrupted level when the cross-fade ends, not at the event. A
  // rise released at 0.3 stands at smooth(0.3), which the fall 1 - smooth(u) passes at u = 0.7.
  const double uB = (t - resumed.origin) / span;
  EXPECT_NEAR(uB, 1.0 - c.at, 1e-6);
  const size_t probe = eventSample + w.samples(w.v.crossTime) + 100;
  const double u = (probe * dt - resumed.origin) / span;
  const double level = c.releaseDuringRise ? 1 - smooth(u) : smooth(u);
  EXPECT_NEAR(s[probe], w.rest() + w.delta() * level, 1e-9 * w.rest());

  // No step and no kink: the sampled bend never exceeds the largest curvature of the curves
  // involved (a slope jump would show as one sample bending far more).
  const double dc = w.v.crossTime, d = w.delta();
  // The second derivative of smooth is 60u(1 - u)(1 - 2u), at most about 5.774 near u = 0.21.
  // Scaling by the flow difference over the shorter time squared bounds both curves.
  double curvature = 5.78 * d / std::pow(std::min(w.v.riseTime, w.v.releaseTime), 2);
  for (double x = 0; x <= 1.0; x += 1e-3) {
    auto q = [&](double t) {
      // The cross-fade runs over t from 0 to 1, so slopes per second are multiplied by its
      // duration and curvatures by the duration squared; the division below undoes this.
      return FlueSynthesis::cros(t, cross.startValue * d, cross.startSlope * dc * d,
                                 cross.startCurvature * dc * dc * d, cross.endValue * d,
                                 cross.endSlope * dc * d, cross.endCurvature * dc * dc * d);
    };
    const double h = 1e-3;
    curvature = std::max(curvature, std::fabs(q(x + h) - 2 * q(x) + q(x - h)) / (h * h * dc * dc));
  }
  // The subtraction is unsigned, so the event must lie at least 50 samples after the start.
  const size_t from = eventSample - 50, to = eventSample + w.samples(dc) + 50;
  EXPECT_LE(largestSecondDifference(s, from, to), 1.1 * curvature * dt * dt);
  // An uninterrupted rise gives the yardstick for the steepest step.
  Voice plain;
  std::vector<double> p;
  plain.v.noteOn(0, false);
  collectSupply(plain.v, 20, p);
  EXPECT_LE(largestStep(s, from, to), 1.05 * largestStep(p, 0, p.size()));
}

// The early and late cases interrupt close to rest: at 0.08 the rise has covered only about 0.45 %
// of its height, and the fall resumes at 0.92.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindSupplyInterruption,
    ::testing::Values(Interruption{"ReleaseAtThirtyPercentOfRise", true, 0.3},
                      Interruption{"ReleaseEarlyInRise", true, 0.08},
                      Interruption{"PressAtFortyPercentOfRelease", false, 0.4},
                      Interruption{"PressLateInRelease", false, 0.9}),
    [](const ::testing::TestParamInfo<Interruption>& i) { return std::string(i.param.name); });

TEST(WindSupply, PressAfterAFinishedFallRisesWithoutCrossFade) {
  Voice w;
  std::vector<double> s;
  w.v.noteOn(0, false);
  collectSupply(w.v, 12, s);
  w.v.noteOff(0);
  collectSupply(w.v, w.samples(w.v.releaseTime) / w.v.blockSize + 2, s);
  EXPECT_EQ(s.back(), w.rest());
  EXPECT_EQ(w.v.segmentCount(), 1u);
  EXPECT_EQ(w.v.segment(0).kind, SupplySegment::Fall);
  w.v.noteOn(5, true);
  // Only a rise is added; an interrupted fall would have added a cross-fade before it.
  ASSERT_EQ(w.v.segmentCount(), 2u);
  EXPECT_EQ(w.v.segment(1).kind, SupplySegment::Rise);
}

TEST(WindSupply, CrossFadeMeetsBothEndTriples) {
  struct Ends {
    double y0, d0, c0, y1, d1, c1;
  };
  const Ends cases[] = {{0, 0, 0, 1, 0, 0},
                        {0.3, 2.1, -4.0, 0.7, -1.5, 3.0},
                        {1, 0, 0, 0, 0, 0},
                        {-2, 5, 10, 3, -4, -20}};
  // The differences below step just outside 0 to 1, so cros must not clamp its argument. Their
  // error grows with h squared, hence the looser tolerances for slope and curvature.
  const double h = 1e-4;
  for (const Ends& e : cases) {
    auto p = [&e](double t) {
      return FlueSynthesis::cros(t, e.y0, e.d0, e.c0, e.y1, e.d1, e.c1);
    };
    EXPECT_NEAR(p(0), e.y0, 1e-12);
    EXPECT_NEAR(p(1), e.y1, 1e-12);
    EXPECT_NEAR((p(h) - p(-h)) / (2 * h), e.d0, 1e-6);
    EXPECT_NEAR((p(1 + h) - p(1 - h)) / (2 * h), e.d1, 1e-6);
    EXPECT_NEAR((p(h) - 2 * p(0) + p(-h)) / (h * h), e.c0, 1e-3);
    EXPECT_NEAR((p(1 + h) - 2 * p(1) + p(1 - h)) / (h * h), e.c1, 1e-3);
  }
}

TEST(WindSupply, FluctuationIsZeroAtRestAndFollowsTheSupply) {
  Voice w;
  w.v.fluctuationDepth = 0.05;
  w.v.prepareBlock();
  for (double f : w.v.fluctuation) EXPECT_EQ(f, 0.0);
  w.v.runBlock();
  w.v.noteOn(0, false);
  std::vector<double> s;
  collectSupply(w.v, w.samples(w.v.riseTime) / w.v.blockSize + 2, s);
  w.v.prepareBlock();
  double largest = 0;
  for (uint32_t i = 0; i < w.v.blockSize; ++i) {
    // Dividing out the supply and the depth leaves the bare oscillator signal, which must stay
    // within -1 to 1.
    const double sigma = w.v.fluctuation[i] / (w.v.supplyFlow[i] * w.v.fluctuationDepth);
    EXPECT_LE(std::fabs(sigma), 1.0);
    largest = std::max(largest, std::fabs(sigma));
  }
  // Without this an all-zero fluctuation would pass the bound above.
  EXPECT_GT(largest, 0.0);
}

TEST(WindSupply, NoiseEnvelopePeaksInTheRiseAndIgnoresTheRelease) {
  Voice w;
  w.v.noteOn(0, false);
  std::vector<double> env;
  const uint32_t riseBlocks = w.samples(w.v.riseTime) / w.v.blockSize + 2;
  for (uint32_t b = 0; b < riseBlocks + 20; ++b) {
    // The release comes only after the rise has ended; the 20 blocks that follow must still hold
    // the sustain level exactly.
    if (b == riseBlocks) w.v.noteOff(0);
    w.v.prepareBlock();
    env.insert(env.end(), w.v.noiseEnvelope.begin(), w.v.noiseEnvelope.end());
    w.v.runBlock();
  }
  const size_t half = w.samples(w.v.riseTime / 2);
  EXPECT_NEAR(env[half], std::max(w.v.attackNoiseLevel, w.v.sustainNoiseLevel),
              1e-3 * w.v.attackNoiseLevel);
  for (size_t i = w.samples(w.v.riseTime) + 1; i < env.size(); ++i)
    ASSERT_EQ(env[i], w.v.sustainNoiseLevel) << i;
}

TEST(WindSupply, VoicesSetUpInTheSameOrderDrawTheSamePhases) {
  FlueSynthesis a, b;
  a.init(test::quietPipe(0, 2));
  b.init(test::quietPipe(0, 2));
  // b is set up after a, so a draw that carried state from one init to the next would give
  // different phases here.
  for (uint32_t j = 0; j < FlueSynthesis::kOscillators; ++j) {
    EXPECT_EQ(a.oscPhaseCos[j], b.oscPhaseCos[j]);
    EXPECT_EQ(a.oscPhaseSin[j], b.oscPhaseSin[j]);
  }
}

TEST(WindSupply, ManyEventsInOneBlockStayWithinTheListsRoom) {
  Voice w;
  w.v.noteOn(0, false);
  std::vector<double> s;
  collectSupply(w.v, 2, s);
  {
    // Counts only the events and one block, since the growing vector in collectSupply allocates.
    // The 61 events fall at offsets 0 to 59 and 100, so each one interrupts the curve before it.
    test::MallocCounter counter;
    for (uint32_t i = 0; i < 30; ++i) {
      w.v.noteOff(2 * i);
      w.v.noteOn(2 * i + 1, true);
    }
    w.v.noteOff(100);
    EXPECT_LE(w.v.segmentCount(), FlueSynthesis::kSegmentRoom);
    w.v.prepareBlock();
    w.v.runBlock();
    EXPECT_EQ(counter.count(), 0u);
  }
  // The last event was a release, so the supply must settle at exactly the rest flow; the extra
  // 0.01 s leaves room for the cross-fade.
  collectSupply(w.v, w.samples(w.v.releaseTime + 0.01) / w.v.blockSize + 2, s);
  EXPECT_EQ(s.back(), w.rest());
}

}  // namespace wind_supply_test
}  // namespace vesk
