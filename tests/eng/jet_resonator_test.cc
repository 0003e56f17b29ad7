#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "eng/pipe_flue_synthesis.h"
#include "bas/math_constants.h"
#include "tests/eng/expect_fatal.h"
#include "tests/eng/voice_fixture.h"

namespace vesk {
namespace jet_resonator_test {

// Supply flow that the voice turns into exactly this jet velocity.
double flowFor(const FlueSynthesis& v, double u) {
  return u * (static_cast<double>(v.flueHeight.value) * v.mouthWidth.value * v.airDensity);
}
double velocityOf(const FlueSynthesis& v, double flow) {
  return flow / (static_cast<double>(v.flueHeight.value) * v.mouthWidth.value * v.airDensity);
}

// Runs one block on a supply held at `flow`, without fluctuation.
void runOnFlow(FlueSynthesis& v, double flow) {
  v.prepareBlock();
  std::fill(v.supplyFlow.begin(), v.supplyFlow.end(), flow);
  std::fill(v.fluctuation.begin(), v.fluctuation.end(), 0.0);
  v.runBlock();
}

TEST(JetResonator, OnsetThresholdsAreExact) {
  FlueSynthesis v;
  v.init(test::quietPipe(0, 0));
  const double flow = flowFor(v, 1.1 * v.onsetVelocity);
  const double u = velocityOf(v, flow);

  v.onsetVelocity = u;  // exactly at the threshold: the jet stays inactive
  runOnFlow(v, flow);
  EXPECT_EQ(v.onset, 0.0);
  EXPECT_EQ(v.jetDrive, 0.0);
  EXPECT_EQ(v.turbulence, 0.0);

  v.onsetVelocity = u - 0.5;  // exactly at the top of the onset band
  v.onsetWidth = 0.5;
  runOnFlow(v, flow);
  EXPECT_EQ(v.onset, 1.0);

  v.onsetVelocity = u - 0.25;  // halfway: the smooth step's midpoint
  runOnFlow(v, flow);
  EXPECT_DOUBLE_EQ(v.onset, 0.5);
}

TEST(JetResonator, FreeModeRingsAtItsFrequencyAndDecaysByItsDamping) {
  FlueSynthesis v;
  v.init(test::quietPipe(0, 6));
  // At rest the jet is below its onset; with no loss and no boost only the mode itself moves.
  v.lossCoefficient = 0;
  v.boostActive = false;
  std::fill(v.modeGain.begin(), v.modeGain.end(), 1.0);
  std::fill(v.x.begin(), v.x.end(), 0.0);
  std::fill(v.y.begin(), v.y.end(), 0.0);
  v.y[0] = 1.0;
  std::vector<float> out;
  test::renderVoice(v, 120, out);
  EXPECT_EQ(v.onset, 0.0);
  const double fs = v.sampleRate;
  const double fk = v.modeFrequency[0].value;
  const double f = test::measureFrequency(out, 2000, out.size(), fs, fk);
  EXPECT_NEAR(test::cents(f, fk), 0.0, 0.5);
  const double vk = kPi * fk / (2.0 * v.modeQ[0].value);
  const size_t w = 4800, a = 4800, b = 24000;
  const double ratio = test::rms(out, b, b + w) / test::rms(out, a, a + w);
  // Both state variables lose vk per unit of their mean: the amplitude falls as exp(-2 vk t),
  // the decay of a resonance of quality Q.
  EXPECT_NEAR(ratio, std::exp(-2.0 * vk * (b - a) / fs), 0.02 * ratio);
}

TEST(JetResonator, SupplyLatchesOffOnceItDiesAwayUntilPressedAgain) {
  FlueSynthesis v;
  v.init(test::quietPipe(0, 0));
  v.prepareBlock();
  // Falling through 0.001 m/s ends the supply, and a later rise is ignored.
  const uint32_t n = v.blockSize;
  for (uint32_t i = 0; i < n; ++i) {
    const double u = i < n / 2 ? 0.0005 * (n / 2 - i) : 5.0;
    v.supplyFlow[i] = flowFor(v, u);
    v.fluctuation[i] = 0;
  }
  v.runBlock();
  EXPECT_FALSE(v.supplyActive);
  EXPECT_EQ(v.jetVelocity, 0.0);
  runOnFlow(v, flowFor(v, 20.0));
  EXPECT_EQ(v.jetVelocity, 0.0);

  v.noteOn(0, true);
  EXPECT_TRUE(v.supplyActive);
  runOnFlow(v, flowFor(v, 20.0));
  EXPECT_NEAR(v.jetVelocity, 20.0, 1e-9);
}

TEST(JetResonator, AttackBoostEndsForGoodAtTheSteadyAmplitude) {
  FlueSynthesis v;
  v.init(test::quietPipe(0, 0));
  v.noteOn(0, false);
  std::vector<float> out;
  uint32_t blocks = 0;
  while (v.boostActive && blocks < 400) {
    test::renderVoice(v, 1, out);
    ++blocks;
  }
  ASSERT_FALSE(v.boostActive);
  EXPECT_GE(v.amplitude, v.targetAmplitude);
  EXPECT_EQ(v.boostScalar.value, 0.0f);
  // A later drop of the envelope does not bring the boost back.
  v.amplitude = 0;
  test::renderVoice(v, 4, out);
  EXPECT_FALSE(v.boostActive);
  for (double g : v.modeGain) EXPECT_EQ(g, 1.0);
}

TEST(JetResonator, GlideModeLastsWholeBlocks) {
  FlueSynthesis old, next;
  old.init(test::quietPipe(0, 3));
  next.init(test::quietPipe(0, 3));
  old.noteOn(0, false);
  std::vector<float> out;
  test::renderVoice(old, 4, out);
  next.takeOverState(old);
  const uint32_t d = next.glideSamples, b = next.blockSize;
  uint32_t glideBlocks = 0;
  while (next.glideCountdown >= 1 && glideBlocks < 100) {
    test::renderVoice(next, 1, out);
    ++glideBlocks;
  }
  EXPECT_EQ(glideBlocks, (d + b - 1) / b);
  EXPECT_LE(next.glideCountdown, 0);
}

TEST(JetResonator, TravelDelayBeyondTheLineIsAnInternalError) {
  test::expectInternalError(
      [] {
        FlueSynthesis v;
        v.init(test::quietPipe(0, 0));
        const double slow = 0.05 * v.onsetVelocity;
        v.onsetVelocity = 0.5 * slow;
        v.onsetWidth = 0.1 * slow;
        runOnFlow(v, flowFor(v, slow));
      },
      "./eng/circular_buffer.h:29");
}

}  // namespace jet_resonator_test
}  // namespace vesk
