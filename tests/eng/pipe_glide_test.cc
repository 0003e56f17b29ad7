#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "eng/pipe_flue_synthesis.h"
#include "eng/pipe_generator.h"
#include "tests/eng/voice_fixture.h"

namespace vesk {
namespace pipe_glide_test {

TEST(TanhRamp, FollowsItsSCurveAndSettles) {
  struct Case {
    float from, to;
    uint32_t steps;
    bool continues;  // the last step still misses by 0.01 or more
  };
  const Case cases[] = {{0.0f, 1.0f, 2400, false},
                        {10.0f, -5.0f, 2400, false},
                        {0.0f, 5000.0f, 2400, true}};
  for (const Case& c : cases) {
    TanhRamp r;
    r.set(c.to);
    r.restartFrom(c.from, c.steps);
    const double distance = double(c.to) - c.from;
    r.step();
    EXPECT_NEAR((r.value - c.from) / distance, 3.5e-6, 0.3e-6);
    while (r.count > 1) r.step();
    const float beforeLast = r.value;
    r.step();
    (void)beforeLast;
    if (c.continues) {
      EXPECT_EQ(r.count, 64u);
      EXPECT_EQ(r.total, 64u);
      EXPECT_GE(std::fabs(r.value - r.target), 0.01f);
      while (r.count > 0) r.step();
      EXPECT_LT(std::fabs(r.value - r.target), 0.01f);
    } else {
      EXPECT_EQ(r.count, 0u);
      EXPECT_EQ(r.value, c.to);
    }
  }
}

TEST(TanhRamp, TargetWithinAMillionthDoesNotMove) {
  TanhRamp r;
  r.set(2.0f);
  r.restartFrom(2.0f + 5e-7f, 2400);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.value, 2.0f);
  r.restartFrom(1.0f, 0);  // a zero-length glide lands at once
  EXPECT_EQ(r.value, 2.0f);
}

// The same pipe voiced differently: what a moved slider does to a sounding pipe.
ModeledPipe revoiced(ModeledPipe p, double cutUp, double tune, double gain) {
  p.W *= cutUp;
  for (double& f : p.modeFreq) f *= tune;
  p.f0 *= tune;
  p.fSound *= tune;
  p.gain *= gain;
  return p;
}

// Fewer modes, as a rebuild with a changed mode count gives.
ModeledPipe withModes(ModeledPipe p, uint32_t n) {
  p.modeCount = n;
  p.hbModeCount = std::min(p.hbModeCount, n);
  for (auto* v : {&p.modeFreq, &p.modeQ, &p.modeA, &p.modeB, &p.modeEnd, &p.modeZero})
    v->resize(n);
  p.hbAmp.resize(p.hbModeCount);
  p.hbPhase.resize(p.hbModeCount);
  return p;
}

struct TakeOver {
  FlueSynthesis old, next;
  std::vector<float> out;
  size_t at = 0;
  TakeOver(const ModeledPipe& a, const ModeledPipe& b, uint32_t before = 40) {
    old.init(a);
    next.init(b);
    old.noteOn(0, false);
    test::renderVoice(old, before, out);
    at = out.size();
    next.takeOverState(old);
  }
};

TEST(PipeGlide, SharedCurveGivesTheSameValuesAsSteppingEachRamp) {
  const ModeledPipe a = test::quietPipe(0, 3);
  TakeOver t(a, revoiced(a, 1.03, 1.004, 1.1));
  std::vector<TanhRamp> ramps = {t.next.cutUp, t.next.labiumOffset, t.next.flueHeight,
                                 t.next.mouthWidth, t.next.mouthRadiationGain,
                                 t.next.endRadiationGain, t.next.noiseScale};
  for (const auto* v : {&t.next.modeFrequency, &t.next.modeQ, &t.next.mouthCouplingXRamp,
                        &t.next.mouthCouplingYRamp, &t.next.endCouplingXRamp,
                        &t.next.endCouplingYRamp})
    ramps.insert(ramps.end(), v->begin(), v->end());
  const uint32_t blocks = 3;
  test::renderVoice(t.next, blocks, t.out);
  for (TanhRamp& r : ramps)
    for (uint32_t i = 0; i < blocks * t.next.blockSize; ++i) r.step();
  std::vector<float> voice = {t.next.cutUp.value, t.next.labiumOffset.value,
                              t.next.flueHeight.value, t.next.mouthWidth.value,
                              t.next.mouthRadiationGain.value, t.next.endRadiationGain.value,
                              t.next.noiseScale.value};
  for (const auto* v : {&t.next.modeFrequency, &t.next.modeQ, &t.next.mouthCouplingXRamp,
                        &t.next.mouthCouplingYRamp, &t.next.endCouplingXRamp,
                        &t.next.endCouplingYRamp})
    for (const TanhRamp& r : *v) voice.push_back(r.value);
  ASSERT_EQ(voice.size(), ramps.size());
  for (size_t i = 0; i < ramps.size(); ++i) EXPECT_EQ(voice[i], ramps[i].value) << i;
  EXPECT_NE(t.next.cutUp.value, t.next.cutUp.target);  // still gliding
}

TEST(PipeGlide, TakeOverByAnEqualVoiceContinuesTheWaveform) {
  const ModeledPipe a = test::quietPipe(0, 3);
  FlueSynthesis reference;
  reference.init(a);
  reference.noteOn(0, false);
  std::vector<float> ref;
  test::renderVoice(reference, 60, ref);
  TakeOver t(a, a);
  test::renderVoice(t.next, 20, t.out);
  const double peak = test::largestStep(ref, 0, ref.size()) + 1e-30;
  double worst = 0;
  for (size_t i = 0; i < t.out.size(); ++i)
    worst = std::max(worst, std::fabs(double(t.out[i]) - ref[i]));
  EXPECT_LT(worst, 1e-3 * peak);
}

// A rebuild that moves only the balance's steepest slope (a revoicing moves it by tens of
// percent) changes the turbulence's level: with the noise drawn alike, the new voice starts
// exactly where the old one would have gone on, and reaches its own level once the glide ends.
TEST(PipeGlide, TurbulenceLevelGlidesFromThePreviousVoices) {
  const ModeledPipe a = test::testPipe(0, 3);
  ModeledPipe b = a;
  b.maxSlope *= 1.25;
  // `going` is the old voice played on as if nothing were rebuilt, with the same noise.
  FlueSynthesis old, going, next;
  old.init(a);
  going.init(a);
  next.init(b);
  going.noiseRandom = old.noiseRandom;
  old.noteOn(0, false);
  going.noteOn(0, false);
  std::vector<float> played, twin;
  test::renderVoice(old, 40, played);
  test::renderVoice(going, 40, twin);
  ASSERT_EQ(played, twin);
  next.takeOverState(old);
  next.noiseRandom = going.noiseRandom;
  std::vector<float> taken, on;
  test::renderVoice(next, 1, taken);
  test::renderVoice(going, 1, on);
  double worst = 0;
  for (size_t i = 0; i < on.size(); ++i)
    worst = std::max(worst, std::fabs(double(taken[i]) - on[i]));
  EXPECT_LT(worst, 1e-4 * test::rms(on, 0, on.size()));
  const uint32_t glideBlocks = next.glideSamples / next.blockSize + 2;
  test::renderVoice(next, glideBlocks, taken);
  test::renderVoice(going, glideBlocks, on);
  EXPECT_NEAR(next.sustainNoiseLevel / going.sustainNoiseLevel, 1.25, 1e-4);
  EXPECT_NEAR(next.radiatedNoiseLevel / going.radiatedNoiseLevel, 1.25, 1e-4);
}

// Previous voice, next voice: a slider move, a mode dropped, a mode gained.
struct GlideCase {
  const char* name;
  int kind;
};
void PrintTo(const GlideCase& c, std::ostream* os) { *os << c.name; }

class PipeGlideTakeOver : public ::testing::TestWithParam<GlideCase> {};

TEST_P(PipeGlideTakeOver, HasNoStepAndSettlesAtTheNewVoicesPitch) {
  const ModeledPipe base = test::quietPipe(0, 3);
  ModeledPipe a = base, b = base;
  switch (GetParam().kind) {
    case 0:
      b = revoiced(base, 1.03, 1.004, 1.1);
      break;
    case 1:
      b = withModes(base, base.modeCount - 3);
      break;
    case 2:
      a = withModes(base, base.modeCount - 3);
      break;
  }
  TakeOver t(a, b);
  test::renderVoice(t.next, 120, t.out);
  for (float s : t.out) ASSERT_TRUE(std::isfinite(s));
  const size_t block = t.next.blockSize;
  const double steady = test::largestStep(t.out, t.at - 20 * block, t.at);
  EXPECT_LT(test::largestStep(t.out, t.at - block, t.at + 2 * block), 1.3 * steady);
  // It ends at the pitch the new voice has on its own.
  FlueSynthesis alone;
  alone.init(b);
  alone.noteOn(0, false);
  std::vector<float> own;
  test::renderVoice(alone, 160, own);
  const double fs = t.next.sampleRate;
  const double f = test::measureFrequency(t.out, t.out.size() - 24000, t.out.size(), fs,
                                          b.fSound);
  const double fOwn = test::measureFrequency(own, own.size() - 24000, own.size(), fs, b.fSound);
  EXPECT_NEAR(test::cents(f, fOwn), 0.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeGlideTakeOver,
                         ::testing::Values(GlideCase{"Revoiced", 0},
                                           GlideCase{"ModeDropped", 1},
                                           GlideCase{"ModeGained", 2}),
                         [](const ::testing::TestParamInfo<GlideCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(PipeGlide, DelayLineTakesThePreviousContentsInTimeOrder) {
  const ModeledPipe a = test::quietPipe(0, 3);
  for (double scale : {1.25, 0.8}) {
    FlueSynthesis old, next;
    old.init(a);
    next.init(revoiced(a, scale, 1.0, 1.0));
    old.noteOn(0, false);
    std::vector<float> out;
    test::renderVoice(old, 7, out);
    const std::vector<double> primed = next.delayLine;
    const uint32_t primedPos = next.delayPos;
    next.takeOverState(old);
    const size_t lp = old.delayLine.size(), l = next.delayLine.size();
    ASSERT_NE(lp, l);
    // Newest first, backwards through both rings.
    const size_t common = std::min(lp, l);
    for (size_t i = 0; i < common; ++i) {
      const double mine = next.delayLine[(next.delayPos + l - i) % l];
      const double theirs = old.delayLine[(old.delayPos + lp - i) % lp];
      ASSERT_EQ(mine, theirs) << "scale " << scale << " age " << i;
    }
    // A longer ring keeps its oldest primed values behind the taken-over ones.
    for (size_t i = common; i < l; ++i)
      ASSERT_EQ(next.delayLine[(next.delayPos + l - i) % l],
                primed[(primedPos + l - (i - common)) % l])
          << "age " << i;
  }
}

// A pipe the model leaves silent has a voice that was never set up: in either direction of a
// take-over nothing passes, and the voice that was set up runs on as it was.
TEST(PipeGlide, ASilentVoiceTakesOverNothing) {
  const ModeledPipe a = test::quietPipe(0, 3);
  FlueSynthesis sounding, primed, silent;
  sounding.init(a);
  primed.init(a);
  sounding.noteOn(0, false);
  std::vector<float> out;
  test::renderVoice(sounding, 5, out);
  const std::vector<double> line = sounding.delayLine, primedLine = primed.delayLine;
  const double time = sounding.time;

  silent.takeOverState(sounding);
  EXPECT_TRUE(silent.delayLine.empty());
  EXPECT_EQ(silent.glideCountdown, 0);
  EXPECT_EQ(sounding.delayLine, line);
  EXPECT_EQ(sounding.time, time);

  primed.takeOverState(silent);
  EXPECT_EQ(primed.delayLine, primedLine);
  EXPECT_EQ(primed.glideCountdown, 0);
  EXPECT_EQ(primed.time, 0.0);
  test::renderVoice(sounding, 5, out);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));

  // The same through the pipe generators: a held pipe hands nothing to a silent one.
  PipeGenerator held, mute;
  held.init(a);
  ModeledPipe none;
  none.silent = 1;
  mute.init(none);
  held.noteOn(0);
  mute.takeOverState(held);
  EXPECT_FALSE(mute.isSounding());
  EXPECT_TRUE(held.isSounding());
  PipeGenerator next;
  next.init(a);
  next.takeOverState(mute);
  EXPECT_FALSE(next.isSounding());
}

}  // namespace pipe_glide_test
}  // namespace vesk
