#include "eng/modeled_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "eng/param.h"
#include "eng/param_file.h"
#include "eng/pipe_flue_synthesis.h"
#include "eng/pipe_generator.h"
#include "eng/tuning_presets.h"
#include "tests/eng/expect_fatal.h"
#include "tests/eng/organ_fixture.h"

namespace vesk {
namespace {

struct Built {
  Param param;
  TuningTable tuning;
  ModeledPipe pipe;
  std::string log;
};

// Builds position k of rank 0 of a one-rank test organ, collecting the diagnostics.
void build(Built& b, uint32_t k, bool autoTune = true) {
  b.tuning.compute(b.param);
  std::ostringstream log;
  PipeDiagnosticsRedirect redirect(log);
  b.pipe.build(b.param, b.tuning, 0, 0, k, k, autoTune);
  b.log += log.str();
}

Built organWith(uint32_t ending) {
  Built b;
  b.param = test::testOrgan({test::testRank(ending, "rank")});
  return b;
}

std::string formatted(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

TEST(ModeledPipe, FirstBuildSetsTheEndingsShape) {
  struct Case {
    uint32_t ending, modes, radiators;
  };
  for (const Case& c : {Case{0, 20, 2}, Case{1, 11, 1}, Case{2, 11, 1}}) {
    SCOPED_TRACE(c.ending);
    Built b = organWith(c.ending);
    build(b, 24);  // middle C
    const ModeledPipe& p = b.pipe;
    EXPECT_EQ(p.plannedModeCount, c.modes);
    EXPECT_EQ(p.radiatorCount, c.radiators);
    EXPECT_EQ(p.radiatorX.size(), c.radiators);
    EXPECT_EQ(p.fresh, 0);
    EXPECT_EQ(p.ip, 24u);
    EXPECT_EQ(p.note, 60.0);
    const double expectedF0 = (c.ending == 0 ? 1.0 : 0.5) * b.tuning.freq[60];
    EXPECT_NEAR(p.f0, expectedF0, 1e-9 * expectedF0);
    EXPECT_NEAR(p.radius, 0.022, 1e-6);
    EXPECT_NEAR(p.halfWave, p.c / (2 * p.f0), 1e-12);
    // Auto-tune brings the sounding frequency to the target.
    EXPECT_LT(std::abs(1200 * std::log2(p.fSound / p.f0)), 1.0) << b.log;
    EXPECT_GT(p.gain, 0.0);
    EXPECT_EQ(p.gain, p.gainNorm * std::pow(10.0, 0.05 * p.levelDb));
    EXPECT_EQ(p.levelDb, -0.5);
    EXPECT_NEAR(p.uPlat, p.thPlat * p.fRes * p.W, 1e-12 * p.uPlat);
    EXPECT_NEAR(p.jetDelayLim, p.W / (p.uLim * p.cp), 1e-12 * p.jetDelayLim);
    EXPECT_EQ(p.cp, 0.5);
    EXPECT_FLOAT_EQ(p.bOverH, 0.5);
  }
}

TEST(ModeledPipe, UnchangedRebuildKeepsTheResonatorAndWarmStarts) {
  Built b = organWith(0);
  b.param.organ.keyboards[0].ranks[0].fine_tuning = test::constantTable(15.0f);
  build(b, 24);
  const ModeledPipe first = b.pipe;
  EXPECT_NEAR(first.f0, b.tuning.freq[60] * std::pow(2.0, 15.0 / 1200), 1e-3);
  // computeResonator writes 0 here; a marker survives only if it does not run again.
  b.pipe.modeZero[0] = 42.0;
  b.log.clear();
  build(b, 24);
  EXPECT_EQ(b.pipe.modeZero[0], 42.0);
  EXPECT_EQ(b.pipe.fRes, first.fRes);  // no auto-tune either
  EXPECT_EQ(b.pipe.length, first.length);
  EXPECT_NEAR(b.pipe.fSound, first.fSound, 1e-4 * first.fSound);
  EXPECT_EQ(b.log, "");
}

TEST(ModeledPipe, NewSampleRateRebuildsTheResonatorOnly) {
  Built b = organWith(0);
  build(b, 30);
  const ModeledPipe first = b.pipe;
  b.pipe.modeZero[0] = 42.0;
  b.param.output.final_sample_rate = 44100.0f;
  build(b, 30);
  EXPECT_EQ(b.pipe.modeZero[0], 0.0);
  EXPECT_EQ(b.pipe.sampleRate, 44100.0);
  EXPECT_EQ(b.pipe.radius, first.radius);
  EXPECT_EQ(b.pipe.nominalLength, first.nominalLength);
  EXPECT_NE(b.pipe.modeFreq[1], first.modeFreq[1]);
  EXPECT_LT(std::abs(1200 * std::log2(b.pipe.fSound / b.pipe.f0)), 1.0);
}

// The modes kept and the voice's mouth filter stop at falias, which has to stay under the
// Nyquist frequency of a low device rate: above it the filter is unstable and the voice's
// output is not a number.
TEST(ModeledPipe, AliasLimitStaysUnderTheNyquistFrequency) {
  for (float rate : {48000.0f, 32000.0f}) {
    SCOPED_TRACE(rate);
    Built b = organWith(0);
    b.param.output.final_sample_rate = rate;
    build(b, 30);
    EXPECT_EQ(b.pipe.falias, std::min(20000.0, 0.95 * 0.5 * rate));
    for (double f : b.pipe.modeFreq) EXPECT_LE(f, b.pipe.falias);
    PipeGenerator g;
    g.init(b.pipe);
    SamplesChunk chunk;
    chunk.allocate(2, g.model.outputFrames());
    g.noteOn(0);
    bool finite = true;
    for (int n = 0; n < 100; ++n) {
      g.render(chunk);
      for (uint32_t i = 0; i < chunk.frames; ++i)
        finite = finite && std::isfinite(chunk.channel(0)[i]);
    }
    EXPECT_TRUE(finite);
  }
}

TEST(ModeledPipe, BoostMaskFollowsTheSoundingNote) {
  struct Case {
    float harmonic;  // shifts the sounding note by 12 log2(harmonic)
    uint32_t key;
    float expectedMask;
  };
  // Test organ: "boost_mask_m" is the constant 1, "boost_lower_mask_m" the constant 2.
  const float tenthDown = static_cast<float>(std::pow(2.0, -0.1 / 12));
  const float tenthUp = static_cast<float>(std::pow(2.0, 0.1 / 12));
  for (const Case& c : {Case{tenthDown, 18, 2.0f}, Case{tenthUp, 18, 1.0f},
                        Case{1.0f, 30, 1.0f}, Case{1.0f, 6, 2.0f}}) {
    SCOPED_TRACE(c.key);
    Built b = organWith(0);
    b.param.organ.keyboards[0].ranks[0].nharmo_m = test::constantTable(c.harmonic);
    build(b, c.key, false);
    EXPECT_EQ(b.pipe.boostMask.evaluate(3, 1.0f), c.expectedMask);
    EXPECT_NEAR(b.pipe.boostAttack, 3.0 * b.pipe.f0, 1e-9 * b.pipe.f0);
  }
}

TEST(ModeledPipe, AutoTuneRefreshesTheGainsUnlessExactlyOneCorrectionWasMade) {
  Built b = organWith(0);
  build(b, 24, false);
  const ModeledPipe solved = b.pipe;

  // Already in tune: nothing to correct, gains refreshed.
  ModeledPipe p = solved;
  p.f0 = p.fSound;
  p.gainNorm = p.gain = -1;
  p.autoTune();
  EXPECT_EQ(p.gainNorm, 1 / p.maxSlope);

  // A third of a cent off: one correction lands within the tolerance.
  p = solved;
  p.f0 = p.fSound * 1.0002;
  p.gainNorm = p.gain = -1;
  p.autoTune();
  EXPECT_NEAR(p.fSound, p.f0, 1e-4 * p.f0);
  EXPECT_EQ(p.gainNorm, -1);
  EXPECT_EQ(p.gain, -1);
}

TEST(ModeledPipe, AutoTuneFailuresRestoreThePipe) {
  Built b = organWith(0);
  build(b, 24, false);
  const ModeledPipe solved = b.pipe;
  const std::string previous = "         the resonance frequency has been set to its\n"
                               "         previous value: " +
                               formatted(solved.fRes) + " Hz\n";

  // Sounding at about twice the target: overblowing.
  ModeledPipe p = solved;
  p.f0 = p.fSound / 2.1;
  const ModeledPipe before = p;
  std::ostringstream log;
  {
    PipeDiagnosticsRedirect redirect(log);
    p.autoTune();
  }
  EXPECT_EQ(log.str(),
            "ModeledPipe::autoTune() WARNING: pipe (0,0,24)\n"
            "         didn't achieve the tuning process\n"
            "         possible overblowing at 2 f0\n" +
                previous);
  EXPECT_EQ(p.fRes, before.fRes);
  EXPECT_EQ(p.fSound, before.fSound);
  EXPECT_EQ(p.modeFreq, before.modeFreq);

  // 17 cents off: the deviation is reported before the correction, which then succeeds.
  p = solved;
  p.f0 = p.fSound * 1.01;
  const double cents = 1200 * std::log2(p.fSound / p.f0);
  log.str("");
  {
    PipeDiagnosticsRedirect redirect(log);
    p.autoTune();
  }
  EXPECT_EQ(log.str(), "ModeledPipe::autoTune() WARNING: pipe ik=0 ir=0 ip=24\n"
                       "         autoTune applied for a deviation > 10 cents : " +
                           formatted(cents) + " cents\n");
  EXPECT_LT(std::abs(p.fSound - p.f0), 1e-4 * p.f0);
  EXPECT_GT(p.fRes, solved.fRes);

  // No jet left after the correction: the solver cannot follow.
  p = solved;
  p.f0 = p.fSound * 1.01;
  p.thPlat = 0;
  const ModeledPipe before2 = p;
  log.str("");
  {
    PipeDiagnosticsRedirect redirect(log);
    p.autoTune();
  }
  const std::string tail = "ModeledPipe::autoTune() WARNING: pipe (0,0,24)\n"
                           "         didn't achieve the tuning process\n"
                           "         because setF0SoundHB() did not converge\n" +
                           previous;
  ASSERT_GE(log.str().size(), tail.size());
  EXPECT_EQ(log.str().substr(log.str().size() - tail.size()), tail);
  EXPECT_EQ(p.fRes, before2.fRes);
  EXPECT_EQ(p.uPlat, before2.uPlat);
  EXPECT_EQ(p.modeFreq, before2.modeFreq);
  EXPECT_EQ(p.hbAmp, before2.hbAmp);
}

// A correction moves every mode and the jet by the same ratio, so the solve after it starts
// from the stored oscillation moved by that ratio. Started at the uncorrected frequency, these
// treble pipes lost the one-harmonic solve (a convergence warning for every correction).
TEST(ModeledPipe, AutoTuneSolvesFromTheCorrectedFrequency) {
  Built b = organWith(0);
  for (uint32_t k : {55u, 58u, 60u}) {
    SCOPED_TRACE(k);
    b.pipe = ModeledPipe();
    b.log.clear();
    build(b, k, false);
    ASSERT_EQ(b.log, "");
    ModeledPipe p = b.pipe;
    const double cents = 1200 * std::log2(p.fSound / p.f0);
    ASSERT_GT(std::abs(cents), 10.0);
    std::ostringstream log;
    {
      PipeDiagnosticsRedirect redirect(log);
      p.autoTune();
    }
    EXPECT_EQ(log.str(), "ModeledPipe::autoTune() WARNING: pipe ik=0 ir=0 ip=" +
                             std::to_string(k) +
                             "\n         autoTune applied for a deviation > 10 cents : " +
                             formatted(cents) + " cents\n");
    EXPECT_LT(std::abs(p.fSound - p.f0), 1e-4 * p.f0);
    // The corrected resonator sounds where the stored solution, moved by the correction, was.
    EXPECT_NEAR(p.fRes / b.pipe.fRes, p.f0 / b.pipe.fSound, 1e-3);
  }
}

TEST(ModeledPipe, KeyBeyondTheMidiRangeStopsWithItsLocation) {
  test::expectInternalError([] {
    Built b = organWith(0);
    b.param.organ.keyboards[0].notes[0] = 100.0f;
    build(b, 30);
  }, "eng/modeled_organ.cc:56");
}

// A pipe the model cannot build is left silent with one warning naming it, and sounds again
// once it can be built.
TEST(ModeledPipe, PipeThatCannotBeBuiltIsLeftSilentWithOneWarning) {
  // No jet: none of the start values settles.
  Built b = organWith(0);
  b.param.organ.keyboards[0].ranks[0].th_plat_m = test::constantTable(0.0f);
  build(b, 24);
  EXPECT_EQ(b.pipe.silent, 1);
  EXPECT_EQ(b.log, "ModeledPipe::build() WARNING: pipe (0,0,24) left silent\n"
                   "         no steady oscillation found at " + formatted(b.pipe.f0) + " Hz\n");

  // The top pipe (note 96, about 2093 Hz) at a device rate of 4 kHz.
  Built top = organWith(0);
  top.param.output.final_sample_rate = 4000.0f;
  build(top, 60);
  EXPECT_EQ(top.pipe.silent, 1);
  EXPECT_EQ(top.log, "ModeledPipe::build() WARNING: pipe (0,0,60) left silent\n"
                     "         its frequency " + formatted(top.pipe.f0) +
                         " Hz is not below the Nyquist frequency 2000 Hz\n");
  EXPECT_EQ(top.pipe.radiatorCount, 2u);

  top.log.clear();
  top.param.output.final_sample_rate = 48000.0f;
  build(top, 60);
  EXPECT_EQ(top.pipe.silent, 0);
  EXPECT_EQ(top.log.find("left silent"), std::string::npos) << top.log;
  EXPECT_LE(std::abs(1200 * std::log2(top.pipe.fSound / top.pipe.f0)), 1.0);
}

// A voicing that is accepted but blows the pipe too weakly to sound ends its search at the
// bound on Newton steps, with the pipe silent and a warning saying so, instead of searching
// for seconds per pipe; the same pipes with the rank's own wind sound. The bound is the usual
// one but for a pipe with few samples per period (note 84 at 11.025 kHz has 10.5).
TEST(ModeledPipe, SearchForAnOscillationStopsAtItsBound) {
  const struct {
    uint32_t k;
    float sampleRate;
    bool longer;
  } cases[] = {{0, 44100.0f, false}, {30, 48000.0f, false}, {60, 96000.0f, false},
               {48, 11025.0f, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    Built usual = organWith(0);
    usual.param.output.final_sample_rate = c.sampleRate;
    build(usual, c.k);
    EXPECT_EQ(usual.pipe.silent, 0) << usual.log;
    EXPECT_LE(std::abs(1200 * std::log2(usual.pipe.fSound / usual.pipe.f0)), 1.0);
    const uint64_t bound = usual.pipe.searchNewtonSteps();
    EXPECT_EQ(bound > ModeledPipe::kSearchNewtonSteps, c.longer) << bound;

    Built weak = organWith(0);
    weak.param.output.final_sample_rate = c.sampleRate;
    weak.param.organ.keyboards[0].ranks[0].th_plat_m = test::constantTable(3.0f);
    build(weak, c.k);
    EXPECT_EQ(weak.pipe.silent, 1);
    EXPECT_EQ(weak.log, "ModeledPipe::build() WARNING: pipe (0,0," + std::to_string(c.k) +
                            ") left silent\n         no steady oscillation found at " +
                            formatted(weak.pipe.f0) + " Hz within " + std::to_string(bound) +
                            " Newton steps\n");
    // Only the search is bounded: a later solve (auto-tune, a warm start) is not.
    EXPECT_EQ(weak.pipe.newtonStepsLeft, std::numeric_limits<uint64_t>::max());
  }
}

// With few samples per period the voice departs further from the pipe the starts are made
// for and the search needs more of them: the built-in organ's note 91 at 8 kHz (6.6 samples
// per period) finds its oscillation after some 2500 steps, more than a pipe with many samples
// per period may take, and sounds in tune as it does with no bound at all.
TEST(ModeledPipe, FewSamplesPerPeriodAllowALongerSearch) {
  Param param;
  std::string error;
  ASSERT_TRUE(readParamFile(std::string(VESK_SOURCE_DIR) + "/resources/organ/param.txt", param,
                            error))
      << error;
  param.output.final_sample_rate = 8000.0f;
  TuningTable tuning;
  tuning.compute(param);
  ModeledPipe pipe;
  std::ostringstream log;
  {
    PipeDiagnosticsRedirect redirect(log);
    pipe.build(param, tuning, 2, 0, 56, 56, true);
  }
  EXPECT_EQ(pipe.silent, 0) << log.str();
  EXPECT_LE(std::abs(1200 * std::log2(pipe.fSound / pipe.f0)), 1.0);
  EXPECT_GT(pipe.searchNewtonSteps(), ModeledPipe::kSearchNewtonSteps);
}

// The voice is primed at the velocity at rest on a delay line made for the jet's onset: a pipe
// whose winds do not fit that line is left silent, instead of stopping the program when its
// voice is made.
TEST(ModeledPipe, JetThatDoesNotFitItsDelayLineLeavesThePipeSilent) {
  const struct {
    const char* what;
    float start, onset;  // th_start_m, th_lim_m
    bool fits;
  } cases[] = {
      {"the test organ's", 7.0f, 8.0f, true},
      {"at rest a little above half the onset", 4.5f, 8.0f, true},
      {"at rest below half the onset", 3.5f, 8.0f, false},
      {"no wind at rest", 0.0f, 8.0f, false},
      {"wind at rest below 0", -10.0f, 8.0f, false},
      {"no onset", 7.0f, 0.0f, false},
      {"an onset whose travel takes minutes", 1e-5f, 1e-5f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = organWith(0);
    b.param.organ.keyboards[0].ranks[0].th_start_m = test::constantTable(c.start);
    b.param.organ.keyboards[0].ranks[0].th_lim_m = test::constantTable(c.onset);
    build(b, 24);
    if (c.fits) {
      ASSERT_EQ(b.pipe.silent, 0) << b.log;
      FlueSynthesis voice;
      voice.init(b.pipe, true);  // primes the jet from its delay line
      EXPECT_TRUE(std::isfinite(voice.jetFlow));
    } else {
      EXPECT_EQ(b.pipe.silent, 1);
      EXPECT_EQ(b.log.rfind("ModeledPipe::build() WARNING: pipe (0,0,24) left silent\n"
                            "         its jet does not fit its delay line (velocity at rest ",
                            0),
                0u)
          << b.log;
    }
  }
}

TEST(ModeledPipe, TailCountFromTheDataSaturatesInsteadOfWrapping) {
  const struct {
    float value;
    int32_t tails;
  } cases[] = {{5.7f, 5}, {-2.5f, -2}, {6.04463e24f, INT32_MAX}, {-1e20f, INT32_MIN}};
  for (const auto& c : cases) {
    Built b = organWith(0);
    b.param.organ.keyboards[0].ranks[0].ntfo_m = test::constantTable(c.value);
    build(b, 24);
    EXPECT_EQ(b.pipe.ntfo, c.tails) << c.value;
  }
}

}  // namespace
}  // namespace vesk
