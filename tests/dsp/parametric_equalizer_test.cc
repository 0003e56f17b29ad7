/*
 * Checks the equalizer both by the sound it produces and by the coefficients it stores. Sound
 * tests build a chain, run a sine or a constant through processEqualizers in place and compare the
 * settled output with the level expected for the kind. Coefficient tests call designEqSection and
 * compare its result with formulas, or with the rows a chain holds after a known number of frames.
 * Ramps carry over from call to call, so the order of calls within a test matters.
 */
#include "dsp/parametric_equalizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "bas/math_constants.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace parametric_equalizer_test {

constexpr float kRate = 48000;

// A failed check ends the process, so the body runs in a child. The whole error text is compared,
// including where the check stands in the header; moving a check there changes the value to pass
// here.
void expectInternal(const std::function<void()>& body, int line) {
  const test::ChildResult r = test::runInChild(body);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Fatal error: Internal Error [./dsp/parametric_equalizer.h:" +
                       std::to_string(line) + "].\nPlease report this bug\n");
}

// Runs a sine of frequency f through a one-channel chain and returns the steady-state
// amplitude and the phase relative to the input (radians).
void measure(std::vector<ParametricEqualizer>& chains, double f, double& amplitude,
             double& phase) {
  const size_t frames = 48000;
  std::vector<float> x(frames);
  for (size_t i = 0; i < frames; ++i) x[i] = static_cast<float>(std::sin(2 * kPi * f * i / kRate));
  processEqualizers(chains, x.data(), 1, frames, frames, kRate);
  double s = 0, c = 0;
  // Dropping the first 24000 frames lets the start-up transient die away. The rest holds whole
  // periods of the frequencies used (500 at 1000 Hz, 6000 at 12000 Hz), so the sine and cosine
  // sums do not leak into one another.
  const size_t from = frames / 2;
  for (size_t i = from; i < frames; ++i) {
    s += x[i] * std::sin(2 * kPi * f * i / kRate);
    c += x[i] * std::cos(2 * kPi * f * i / kRate);
  }
  const double n = static_cast<double>(frames - from);
  // For an output A*sin(wt + p) the sums are s = A*cos(p)*n/2 and c = A*sin(p)*n/2, so hypot times
  // 2/n gives A and atan2(c, s) gives p.
  amplitude = 2 * std::hypot(s, c) / n;
  phase = std::atan2(c, s);
}

std::vector<ParametricEqualizer> chainOf(const EqSectionSpec& spec, int channels = 1) {
  std::vector<ParametricEqualizer> chains;
  buildEqualizers(chains, channels, 1.0f, {spec}, kRate);
  return chains;
}

// Every kind measured at its centre (or corner) frequency.
TEST(ParametricEqualizer, SixteenKindsAtTheirCentreFrequency) {
  const double g6 = std::pow(10.0, 6 / 20.0), half = std::pow(10.0, 3 / 20.0);
  struct Case {
    int type;
    float gainDb;
    float q;
    double expected;
  };
  const Case cases[] = {
      {0, 12, 1, 1.0},          // flat ignores its gain
      {1, 6, 2, g6},            // peak: the full boost
      {1, -6, 2, 1 / g6},
      {2, 6, 0.7071f, half},    // shelves: half the boost in dB
      {3, -6, 0.7071f, 1 / half},
      {4, 0, 2, 2.0},           // second-order pass filters: Q at the corner
      {5, 0, 3, 3.0},
      {6, 6, 1, g6},            // band-pass peak 0 dB, plus the level
      {7, 0, 1, 0.0},           // notch
      {8, 0, 1, 1.0},           // all-pass
      {9, 0, 1, std::sqrt(0.5)},  // first-order half-power corners
      {10, 0, 1, std::sqrt(0.5)},
      {11, 0, 1, 1.0},
      {12, 0, 9, 0.5},          // mapped kinds fix their own quality factor
      {13, 0, 9, 0.5},
      {14, 0, 9, 0.7071067690849304},
      {15, 0, 9, 0.5 / 0.7071067932881648},
  };
  for (const Case& c : cases) {
    for (float f0 : {1000.0f, 12000.0f}) {
      SCOPED_TRACE("type " + std::to_string(c.type) + " at " + std::to_string(f0));
      auto chains = chainOf({c.type, f0, c.gainDb, c.q});
      double amplitude = 0, phase = 0;
      measure(chains, f0, amplitude, phase);
      if (c.expected == 0.0) {
        // A relative tolerance would shrink to zero for the notch, so it gets an absolute bound.
        EXPECT_LT(amplitude, 2e-3);
      } else {
        EXPECT_NEAR(amplitude, c.expected, 3e-3 * c.expected);
      }
    }
  }
}

TEST(ParametricEqualizer, PeakWithoutGainHasEqualNumeratorAndDenominator) {
  float row[4], gain = 0;
  // The frequency is a fraction of Nyquist, so 0.25 is an angle of pi/4. With q = 2, alpha =
  // sin(pi/4) / 4 = 0.177, which gives about -1.202 for row[0] and 0.700 for row[1].
  const double f = 0.25;
  designEqSection(1, f, 2.0, 0.0, row, gain);
  const double w = static_cast<float>(kPi * f);
  const double alpha = std::sin(w) / 4, c = std::cos(w);
  EXPECT_NEAR(row[0], -2 * c / (1 + alpha), 1e-6);
  EXPECT_NEAR(row[1], (1 - alpha) / (1 + alpha), 1e-6);
  EXPECT_EQ(row[0], row[2]);
  EXPECT_EQ(row[1], row[3]);
  EXPECT_FLOAT_EQ(gain, 1.0f);
}

TEST(ParametricEqualizer, FirstOrderLowpassAtHalfNyquist) {
  float row[4], gain = 0;
  // At half Nyquist tan(pi/4) = 1 and the filter reduces to 0.5 * (1 + z^-1) without feedback. The
  // 0.5 is factored out into gain along with the 6 dB level: 0.5 * 1.995 = 0.998.
  designEqSection(9, 0.5, 1.0, 6.0, row, gain);
  EXPECT_NEAR(row[0], 1.0f, 1e-6);
  EXPECT_NEAR(row[1], 0.0f, 1e-6);
  EXPECT_NEAR(row[2], 0.0f, 1e-6);
  EXPECT_NEAR(row[3], 0.0f, 1e-6);
  EXPECT_NEAR(gain, 0.5 * std::pow(10.0, 6 / 20.0), 1e-5);
}

TEST(ParametricEqualizer, LowpassLevelAtDc) {
  auto chains = chainOf({4, 2000, 6, 0.7071f});
  std::vector<float> x(4800, 1.0f);
  processEqualizers(chains, x.data(), 1, x.size(), x.size(), kRate);
  EXPECT_NEAR(x.back(), 1.995f, 1e-3);
}

TEST(ParametricEqualizer, InvertedHighpassFlipsPolarity) {
  for (int type : {5, 13}) {
    auto chains = chainOf({type, 200, 0, 0.5f});
    double amplitude = 0, phase = 0;
    measure(chains, 12000, amplitude, phase);
    EXPECT_NEAR(amplitude, 1.0, 0.01);
    // Far above the corner a high-pass is in phase; the inverted one is opposite.
    EXPECT_NEAR(std::fabs(phase), type == 13 ? kPi : 0.0, 0.05) << type;
  }
}

TEST(ParametricEqualizer, FrequencyAboveNyquistIsCapped) {
  auto chains = chainOf({1, 30000, 6, 1});
  // The cap is applied while the chain is built, before audio runs: 0.49975 * 48000 is about 23988
  // Hz.
  EXPECT_FLOAT_EQ(chains[0].sections[0].frequency.value, 0.49975012493753124f * kRate);
}

// Groups of eight frames: a ramp of 12 steps moves through 12 groups, and one more group
// designs the section at the target before it rests.
TEST(ParametricEqualizer, RampsRedesignOncePerGroupOfEightUntilTheTarget) {
  auto chains = chainOf({1, 1000, 0, 1});
  std::vector<float> x(104, 0.0f);
  processEqualizers(chains, x.data(), 1, 8, 8, kRate);  // the initial design
  EXPECT_FALSE(chains[0].ramping);
  EXPECT_FALSE(chains[0].sections[0].active);
  // The gain moves 1 dB per group. Both flags are raised again with the new target because the
  // first call cleared them.
  chains[0].sections[0].gainDb.setTarget(12, 12);
  chains[0].sections[0].active = true;
  chains[0].ramping = true;
  processEqualizers(chains, x.data(), 1, 96, 96, kRate);
  EXPECT_EQ(chains[0].sections[0].gainDb.steps, 0);
  EXPECT_TRUE(chains[0].ramping);
  float row[4], gain;
  // A group designs with the current value and then steps, so the twelfth group used 11 dB
  // although the ramp already stands at 12. That is why ramping stays set for one more group.
  designEqSection(1, 1000 / (0.5 * kRate), 1, 11, row, gain);
  EXPECT_EQ(chains[0].rows[0], row[0]);
  EXPECT_EQ(chains[0].rows[3], -row[3]);
  processEqualizers(chains, x.data(), 1, 8, 8, kRate);
  EXPECT_FALSE(chains[0].ramping);
  EXPECT_FALSE(chains[0].sections[0].active);
  designEqSection(1, 1000 / (0.5 * kRate), 1, 12, row, gain);
  EXPECT_EQ(chains[0].rows[0], row[0]);
  EXPECT_EQ(chains[0].rows[3], -row[3]);
}

TEST(ParametricEqualizer, OverallGainRampReachesItsTarget) {
  auto chains = chainOf({0, 1000, 0, 1});
  std::vector<float> x(64, 1.0f);
  processEqualizers(chains, x.data(), 1, 8, 8, kRate);
  chains[0].gain.setTarget(4.0f, 4);
  chains[0].ramping = true;
  processEqualizers(chains, x.data(), 1, 64, 64, kRate);
  EXPECT_FALSE(chains[0].ramping);
  EXPECT_FLOAT_EQ(chains[0].outputGain, 4.0f);
}

TEST(ParametricEqualizer, ChannelsAreIndependentAndEmptyChainsPassThrough) {
  std::vector<ParametricEqualizer> chains;
  buildEqualizers(chains, 2, 0.5f, {{1, 1000, 6, 1}}, kRate);
  // A channel without sections must come out bit for bit, while channel 0 still runs its peak.
  chains[1].sections.clear();
  std::vector<float> planar(2 * 16, 1.0f);
  processEqualizers(chains, planar.data(), 2, 16, 16, kRate);
  for (size_t i = 16; i < 32; ++i) EXPECT_EQ(planar[i], 1.0f);
  EXPECT_NE(planar[0], 1.0f);
}

TEST(ParametricEqualizer, ProcessingAllocatesNothing) {
  std::vector<ParametricEqualizer> chains;
  buildEqualizers(chains, 2, 1.0f, parseEqSectionList({100, 3, 1, 2, 1000, -6, 2, 1, 9000, 2, 1, 3}),
                  kRate);
  // 256 frames are 32 groups, fewer than the 40 steps, so redesigning goes on to the end of the
  // counted call.
  chains[0].sections[1].frequency.setTarget(2000, 40);
  std::vector<float> planar(2 * 256, 0.25f);
  test::MallocCounter counter;
  processEqualizers(chains, planar.data(), 2, 256, 256, kRate);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(ParametricEqualizer, SectionListParsing) {
  const auto specs = parseEqSectionList({440, -3, 0.5f, 7, 880, 2, 1.5f, 15});
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].type, 7);
  EXPECT_EQ(specs[0].frequency, 440);
  EXPECT_EQ(specs[0].gainDb, -3);
  EXPECT_EQ(specs[0].q, 0.5f);
  EXPECT_EQ(specs[1].type, 15);
  EXPECT_TRUE(parseEqSectionList({}).empty());
}

TEST(ParametricEqualizer, BrokenInputsAreInternalErrors) {
  expectInternal([] { parseEqSectionList({1, 2, 3, 4, 5, 6}); }, 207);
  // The next four types fail the same check: a fraction, one past the last kind, a negative
  // number, and NaN, which compares false with everything and must still be rejected.
  expectInternal([] { parseEqSectionList({1000, 0, 1, 2.5f}); }, 210);
  expectInternal([] { parseEqSectionList({1000, 0, 1, 16}); }, 210);
  expectInternal([] { parseEqSectionList({1000, 0, 1, -1}); }, 210);
  expectInternal([] { parseEqSectionList({1000, 0, 1, NAN}); }, 210);
  expectInternal(
      [] {
        std::vector<ParametricEqualizer> chains;
        buildEqualizers(chains, 100, 1, {}, kRate);
      },
      421);
  expectInternal(
      [] {
        auto chains = chainOf({1, 1000, 0, 1});
        std::vector<float> x(100);
        processEqualizers(chains, x.data(), 1, 100, 100, kRate);
      },
      338);
  expectInternal(
      [] {
        // The buffer is large enough for two channels of 96 frames; the fault is that one chain
        // was built for them.
        auto chains = chainOf({1, 1000, 0, 1});
        std::vector<float> x(192);
        processEqualizers(chains, x.data(), 2, 96, 96, kRate);
      },
      338);
  expectInternal(
      [] {
        float row[4], gain;
        designEqSection(16, 0.1, 1, 0, row, gain);
      },
      159);
}

}  // namespace parametric_equalizer_test
}  // namespace vesk
