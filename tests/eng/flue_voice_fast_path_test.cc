// The voice's block loop against a plain transcription of its per-sample physics. The loop
// keeps the running state in registers, steps the modes in vector lanes and computes a
// sample's jet while the modes of the sample before are still stepping; it must give the same
// sound up to rounding, on both vector widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bas/cpu_fpu.h"
#include "bas/math_constants.h"
#include "eng/pipe_flue_synthesis.h"
#include "tests/eng/voice_fixture.h"

namespace vesk {
namespace flue_voice_fast_path_test {

double smoothStep(double t) { return t * t * t * (10.0 - 15.0 * t + 6.0 * t * t); }

void referenceCoefficients(FlueSynthesis& v) {
  const double w = v.cutUp.value, h = v.flueHeight.value;
  v.jetHalfWidth = v.jetWidthRatio * h;
  const double e = std::exp(w * v.jetGrowth / h);
  v.jetGain = e * h;
  const double delta =
      (4.0 / kPi) * std::sqrt(static_cast<double>(static_cast<float>(2.0 * w * h)));
  v.jetDriveGain = v.jetHalfWidth * v.airDensity * delta / (w * v.samplePeriod);
  const double g = e * h * v.airDensity * delta / w * v.maxSlope;
  v.attackNoiseLevel = v.attackNoiseGain * g;
  v.sustainNoiseLevel = g * v.sustainNoiseGain;
  v.radiatedNoiseLevel = v.maxSlope * v.radiatedNoiseGain;
  for (uint32_t k = 0; k < v.modeCount; ++k) {
    const double fk = v.modeFrequency[k].value;
    const double vk = kPi * fk / static_cast<double>(2.0f * v.modeQ[k].value);
    v.modeNorm[k] = 1.0 / (vk + v.sampleRate);
    v.modeKeep[k] = v.sampleRate - vk;
    v.modeTurn[k] = -2.0 * kPi * fk;
  }
}

// One block, sample by sample and step by step in the order the physics is written down.
void referenceBlock(FlueSynthesis& v) {
  const bool glide = v.glideCountdown >= 1;
  const uint32_t n = v.modeCount;
  const size_t length = v.delayLine.size();
  float* out0 = v.output.channel(0);
  float* out1 = v.output.channels == 2 ? v.output.channel(1) : nullptr;
  for (uint32_t i = 0; i < v.blockSize; ++i) {
    if (static_cast<int64_t>(i) == v.boostStartSample) {
      v.boostStartSample = -1;
      v.boostScalar.setTarget(static_cast<float>(v.boostAmount),
                              static_cast<float>(v.boostSteps));
      v.boostActive = true;
    }
    v.boostScalar.advance();
    if (glide) {
      for (auto* list : {&v.modeFrequency, &v.modeQ, &v.mouthCouplingXRamp,
                         &v.mouthCouplingYRamp, &v.endCouplingXRamp, &v.endCouplingYRamp})
        for (TanhRamp& r : *list) r.step();
      for (TanhRamp* r : {&v.cutUp, &v.labiumOffset, &v.flueHeight, &v.mouthWidth,
                          &v.mouthRadiationGain, &v.endRadiationGain})
        r->step();
      referenceCoefficients(v);
    }
    for (uint32_t k = 0; k < n; ++k)
      v.yNew[k] = (v.modeKeep[k] * v.y[k] - v.x[k] * v.modeTurn[k]) * v.modeNorm[k];

    double u = 0.0;
    if (v.supplyActive) {
      u = (v.supplyFlow[i] + v.fluctuation[i]) /
          (static_cast<double>(v.flueHeight.value) * v.mouthWidth.value * v.airDensity);
      if (u < v.jetVelocityPrev && u < 0.001) {
        u = 0.0;
        v.jetVelocityPrev = 0.0;
        v.supplyActive = false;
      }
    }
    v.jetVelocity = u;
    bool active;
    if (u <= v.onsetVelocity + v.onsetWidth) {
      active = u > v.onsetVelocity;
      v.onset = active ? std::clamp(smoothStep((u - v.onsetVelocity) / v.onsetWidth), 0.0, 1.0)
                       : 0.0;
    } else {
      v.onset = 1.0;
      active = u > v.onsetVelocity;
    }
    double q = v.jetFlowPrev;
    v.jetDrive = v.turbulence = 0.0;
    if (active) {
      const double d = v.cutUp.value / (v.convectionRatio * u) * v.sampleRate;
      ASSERT_LT(d + 1.0, static_cast<double>(length));
      // The newest entry is already a sample old: the jet reads one sample less far back.
      const double back = std::max(d - 1.0, 0.0);
      const size_t whole = static_cast<size_t>(back);
      const double frac = back - static_cast<double>(whole);
      const size_t i0 = (v.delayPos + length - whole) % length;
      const size_t i1 = (i0 + length - 1) % length;
      const double delayed = (1.0 - frac) * v.delayLine[i0] + frac * v.delayLine[i1];
      const double eta = (delayed * v.jetGain / u - v.labiumOffset.value) / v.jetHalfWidth;
      q = u * std::tanh(eta);
      v.jetDrive = (q - v.jetFlowPrev) * v.jetDriveGain;
      v.turbulence = v.jetNoise[i] * v.noiseEnvelope[i];
    }
    v.jetFlow = q;
    v.mouthLoss = std::fabs(v.mouthVelocityPrev) * v.lossCoefficient * v.mouthVelocityPrev;

    if (v.boostActive) {
      const double da = (v.targetAmplitude - v.amplitude) / v.targetAmplitude;
      if (da <= 0.0) {
        v.boostActive = false;
        v.boostScalar.setTarget(0.0f, 0.0f);
        std::fill(v.modeGain.begin(), v.modeGain.end(), 1.0);
      } else {
        for (uint32_t k = 0; k < n; ++k)
          v.modeGain[k] = v.boostWeight[k] * v.boostScalar.value * v.onset * da + 1.0;
      }
    }
    const double src = (v.turbulence + v.jetDrive) * v.onset + v.mouthLoss;
    double mIn = 0.0, e = 0.0;
    for (uint32_t k = 0; k < n; ++k) {
      v.xNew[k] = (v.yNew[k] * v.modeTurn[k] + v.x[k] * v.modeKeep[k] + src) * v.modeGain[k] *
                  v.modeNorm[k];
      const double mean = 0.5 * (v.y[k] + v.yNew[k]);
      const double cxm = glide ? v.mouthCouplingXRamp[k].value : v.mouthCouplingX[k];
      const double cym = glide ? v.mouthCouplingYRamp[k].value : v.mouthCouplingY[k];
      const double cxe = glide ? v.endCouplingXRamp[k].value : v.endCouplingX[k];
      const double cye = glide ? v.endCouplingYRamp[k].value : v.endCouplingY[k];
      mIn += cym * mean + cxm * v.xNew[k];
      e += cxe * v.xNew[k] + cye * mean;
    }
    const double m = biquadTick(v.mouthFilter, static_cast<float>(mIn));
    v.amplitude = biquadTick(
        v.envelopeFilter,
        static_cast<float>(std::sqrt(v.yNew[0] * v.yNew[0] + v.xNew[0] * v.xNew[0])));
    v.delayPos = (v.delayPos + 1) % length;
    v.delayLine[v.delayPos] = m;
    const double r = v.radiatedNoiseLevel * v.onset * v.radiatedNoiseIn[i];
    const double dMouth = ((r + m) - (v.mouthVelocityPrev + v.radiatedNoisePrev)) * v.sampleRate;
    const double dEnd = ((r + e) - (v.endVelocityPrev + v.radiatedNoisePrev)) * v.sampleRate;
    const double t = v.time;
    const double phi = t < v.fadeStart                ? 0.0
                       : t >= v.fadeStart + v.fadeTime ? 1.0
                                                       : smoothStep((t - v.fadeStart) / v.fadeTime);
    out0[i] = static_cast<float>(v.mouthRadiationGain.value * dMouth * phi);
    if (out1 != nullptr) out1[i] = static_cast<float>(phi * v.endRadiationGain.value * dEnd);
    v.y.swap(v.yNew);
    v.x.swap(v.xNew);
    v.xNew.swap(v.xSpare);
    v.jetVelocityPrev = u;
    v.jetFlowPrev = q;
    v.mouthVelocity = v.mouthVelocityPrev = m;
    v.endVelocity = v.endVelocityPrev = e;
    v.radiatedNoise = v.radiatedNoisePrev = r;
    v.time += v.samplePeriod;
    if (glide) --v.glideCountdown;
  }
}

// The processor's vector width for the fast voice, restored afterwards.
class LaneWidth {
 public:
  explicit LaneWidth(bool wide) : saved_(cpuFeatures) {
    detectCpu();
    if (!wide) cpuFeatures &= ~CpuFeature::AVX;
    available_ = !wide || (cpuFeatures & CpuFeature::AVX) != 0;
  }
  ~LaneWidth() { cpuFeatures = saved_; }
  bool available() const { return available_; }

 private:
  uint32_t saved_;
  bool available_ = true;
};

// A voice under test and its reference, set up alike (the turbulence seed included).
struct VoicePair {
  std::unique_ptr<FlueSynthesis> fast = std::make_unique<FlueSynthesis>();
  std::unique_ptr<FlueSynthesis> ref = std::make_unique<FlueSynthesis>();
  double peak = 1e-30, worst = 0;

  explicit VoicePair(const ModeledPipe& p) {
    fast->init(p);
    ref->init(p);
    ref->noiseRandom = fast->noiseRandom;
  }
  // A rebuilt model takes both over.
  void takeOver(const ModeledPipe& p) {
    auto f = std::make_unique<FlueSynthesis>();
    auto r = std::make_unique<FlueSynthesis>();
    f->init(p);
    r->init(p);
    r->noiseRandom = f->noiseRandom;
    f->takeOverState(*fast);
    r->takeOverState(*ref);
    fast = std::move(f);
    ref = std::move(r);
  }
  void compare() {
    for (uint32_t c = 0; c < ref->output.channels; ++c) {
      const float* a = fast->output.channel(c);
      const float* b = ref->output.channel(c);
      for (uint32_t i = 0; i < ref->blockSize; ++i) {
        ASSERT_TRUE(std::isfinite(a[i]));
        peak = std::max(peak, std::fabs(double(b[i])));
        worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
      }
    }
  }
  void block() {
    fast->prepareBlock();
    ref->prepareBlock();
    fast->runBlock();
    referenceBlock(*ref);
    compare();
  }
  double relativeError() const { return worst / peak; }
  // The mode states, relative to the largest.
  double stateError() const {
    double scale = 1e-300, diff = 0;
    for (uint32_t k = 0; k < ref->modeCount; ++k) {
      scale = std::max({scale, std::fabs(ref->x[k]), std::fabs(ref->y[k])});
      diff = std::max({diff, std::fabs(fast->x[k] - ref->x[k]), std::fabs(fast->y[k] - ref->y[k])});
    }
    return diff / scale;
  }
};

// Every glided quantity and coefficient of two voices, exactly; counts the ramps of `a` that
// have carried on past the shared glide.
void expectSameGlide(const FlueSynthesis& a, const FlueSynthesis& b, int& continuing) {
  auto same = [&](const TanhRamp& x, const TanhRamp& y) {
    EXPECT_EQ(x.value, y.value);
    EXPECT_EQ(x.start, y.start);
    EXPECT_EQ(x.fraction, y.fraction);
    EXPECT_EQ(x.count, y.count);
    EXPECT_EQ(x.total, y.total);
    if (x.total == TanhRamp::kContinuation) ++continuing;
  };
  for (auto list : {&FlueSynthesis::modeFrequency, &FlueSynthesis::modeQ,
                    &FlueSynthesis::mouthCouplingXRamp, &FlueSynthesis::mouthCouplingYRamp,
                    &FlueSynthesis::endCouplingXRamp, &FlueSynthesis::endCouplingYRamp})
    for (uint32_t k = 0; k < a.modeCount; ++k) same((a.*list)[k], (b.*list)[k]);
  for (auto r : {&FlueSynthesis::cutUp, &FlueSynthesis::labiumOffset, &FlueSynthesis::flueHeight,
                 &FlueSynthesis::mouthWidth, &FlueSynthesis::mouthRadiationGain,
                 &FlueSynthesis::endRadiationGain})
    same(a.*r, b.*r);
  EXPECT_EQ(a.modeKeep, b.modeKeep);
  EXPECT_EQ(a.modeTurn, b.modeTurn);
  EXPECT_EQ(a.modeNorm, b.modeNorm);
  EXPECT_EQ(a.jetGain, b.jetGain);
  EXPECT_EQ(a.glideCountdown, b.glideCountdown);
}

ModeledPipe revoiced(ModeledPipe p) {
  p.W *= 1.04;
  for (double& f : p.modeFreq) f *= 1.003;
  p.gain *= 1.1;
  return p;
}

TEST(FlueVoiceFastPath, MatchesTheReferenceThroughAttackGlideReleaseAndRepress) {
  struct Case {
    uint32_t rank, position;
  };
  const Case cases[] = {{0, 6}, {1, 6}, {2, 2}, {0, 12}};
  for (bool wide : {false, true}) {
    LaneWidth lanes(wide);
    if (!lanes.available()) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "rank " << c.rank << " position " << c.position
                                      << (wide ? " wide" : " narrow"));
      const ModeledPipe& p = test::testPipe(c.rank, c.position);
      VoicePair v(p);
      v.fast->noteOn(17, false);
      v.ref->noteOn(17, false);
      for (int b = 0; b < 90; ++b) {
        if (b == 30) v.takeOver(revoiced(p));
        if (b == 55) {
          v.fast->noteOff(100);
          v.ref->noteOff(100);
        }
        if (b == 62) {  // pressed again while the release still sounds: a second boost
          v.fast->noteOn(30, true);
          v.ref->noteOn(30, true);
        }
        v.block();
        if (HasFatalFailure()) return;
      }
      EXPECT_GT(v.peak, 1e-6);
      EXPECT_LT(v.relativeError(), 1e-5);
      EXPECT_LT(v.stateError(), 1e-5);
    }
  }
}

// A jet so fast that its travel delay falls below one sample needs the value the same sample
// produces: the loop must then compute that jet in order.
TEST(FlueVoiceFastPath, MatchesTheReferenceWhenTheJetDelayIsShorterThanASample) {
  for (bool wide : {false, true}) {
    LaneWidth lanes(wide);
    if (!lanes.available()) continue;
    SCOPED_TRACE(wide ? "wide" : "narrow");
    VoicePair v(test::quietPipe(0, 6));
    v.fast->noteOn(0, false);
    v.ref->noteOn(0, false);
    for (int b = 0; b < 20; ++b) v.block();
    FlueSynthesis& f = *v.fast;
    const double scale =
        static_cast<double>(f.flueHeight.value) * f.mouthWidth.value * f.airDensity;
    const double atOneSample = f.cutUp.value / f.convectionRatio * f.sampleRate;
    for (int b = 0; b < 12; ++b) {
      f.prepareBlock();
      v.ref->prepareBlock();
      for (uint32_t i = 0; i < f.blockSize; ++i) {
        // Delays sweeping between 0.3 and 3 samples.
        const double d = 0.3 + 2.7 * (0.5 + 0.5 * std::cos(0.05 * (b * f.blockSize + i)));
        const double flow = atOneSample / d * scale;
        for (FlueSynthesis* s : {&f, v.ref.get()}) {
          s->supplyFlow[i] = flow;
          s->fluctuation[i] = 0.0;
        }
      }
      f.runBlock();
      referenceBlock(*v.ref);
      v.compare();
      if (HasFatalFailure()) return;
    }
    EXPECT_LT(v.relativeError(), 1e-5);
    EXPECT_LT(v.stateError(), 1e-5);
  }
}

// Neighbouring voices step together, one per vector lane (their turbulence too): those with
// fewer modes than the others get silent ones, and a group that fills its lanes only in part
// repeats a voice in the rest. Every voice must sound as it does alone, exactly,
// and as the reference, whatever its neighbours do: here they start, glide, release and are
// pressed again at different moments, next to voices of other shapes and mode counts.
TEST(FlueVoiceFastPath, VoicesSteppedTogetherSoundAsEachAlone) {
  struct Case {
    uint32_t rank, position;
  };
  const Case cases[] = {{0, 2}, {0, 4}, {0, 6}, {0, 8}, {0, 10}, {1, 3},
                        {1, 5}, {2, 2}, {2, 7}, {2, 9}, {0, 11}, {1, 9}, {2, 4}};
  constexpr size_t kVoices = sizeof cases / sizeof cases[0];
  for (bool wide : {false, true}) {
    // The turbulence seeds, so that the run does not depend on the tests before it.
    test::voiceTestOrgan();
    std::srand(34);
    LaneWidth lanes(wide);
    if (!lanes.available()) continue;
    SCOPED_TRACE(wide ? "wide" : "narrow");
    std::vector<std::unique_ptr<VoicePair>> pairs;
    std::vector<std::unique_ptr<FlueSynthesis>> alone;
    for (const Case& c : cases) {
      pairs.push_back(std::make_unique<VoicePair>(test::testPipe(c.rank, c.position)));
      alone.push_back(std::make_unique<FlueSynthesis>());
      alone.back()->init(test::testPipe(c.rank, c.position));
      alone.back()->noiseRandom = pairs.back()->fast->noiseRandom;
    }
    double worstApart = 0;
    int continuing = 0;
    for (int b = 0; b < 80; ++b) {
      for (size_t j = 0; j < kVoices; ++j) {
        VoicePair& v = *pairs[j];
        FlueSynthesis* a = alone[j].get();
        const int shift = static_cast<int>(j % 4);
        const uint32_t offset = static_cast<uint32_t>(13 * j + 5);
        auto both = [&](auto&& event) {
          event(*v.fast);
          event(*v.ref);
          event(*a);
        };
        if (b == shift) both([&](FlueSynthesis& s) { s.noteOn(offset, false); });
        if (b == 25 + 3 * shift) {
          // Some voices move an end coupling far enough to carry on past the shared glide.
          ModeledPipe p = revoiced(test::testPipe(cases[j].rank, cases[j].position));
          if (j % 3 == 0)
            p.modeEnd[0] += 5000.0 * p.W * p.mouthWidth;
          v.takeOver(p);
          auto next = std::make_unique<FlueSynthesis>();
          next->init(p);
          next->noiseRandom = v.fast->noiseRandom;
          next->takeOverState(*a);
          alone[j] = std::move(next);
          a = alone[j].get();
        }
        if (b == 50 + shift) both([&](FlueSynthesis& s) { s.noteOff(offset); });
        if (b == 60 + 2 * shift && j % 2 == 0)
          both([&](FlueSynthesis& s) { s.noteOn(offset / 2, true); });
      }
      std::vector<FlueSynthesis*> together;
      for (size_t j = 0; j < kVoices; ++j) {
        pairs[j]->ref->prepareBlock();
        alone[j]->prepareBlock();
        together.push_back(pairs[j]->fast.get());
      }
      FlueSynthesis::prepareBlocks(together.data(), static_cast<uint32_t>(kVoices));
      FlueSynthesis::runBlocks(together.data(), static_cast<uint32_t>(kVoices));
      for (size_t j = 0; j < kVoices; ++j) {
        SCOPED_TRACE(testing::Message() << "voice " << j << " block " << b);
        alone[j]->runBlock();
        referenceBlock(*pairs[j]->ref);
        pairs[j]->compare();
        if (HasFatalFailure()) return;
        const FlueSynthesis& f = *pairs[j]->fast;
        for (uint32_t c = 0; c < f.output.channels; ++c)
          for (uint32_t i = 0; i < f.blockSize; ++i)
            worstApart = std::max(worstApart, std::fabs(double(f.output.channel(c)[i]) -
                                                        alone[j]->output.channel(c)[i]));
        expectSameGlide(f, *alone[j], continuing);
      }
    }
    EXPECT_EQ(worstApart, 0.0);
    EXPECT_GT(continuing, 0);
    for (size_t j = 0; j < kVoices; ++j) {
      SCOPED_TRACE(testing::Message() << "voice " << j);
      EXPECT_GT(pairs[j]->peak, 1e-6);
      EXPECT_LT(pairs[j]->relativeError(), 1e-5);
      EXPECT_LT(pairs[j]->stateError(), 1e-5);
      EXPECT_EQ(pairs[j]->fast->x, alone[j]->x);
    }
  }
}

// The jet's growth factor comes from the voice's own polynomial exp, which a voice alone and
// voices in lanes share; on every pipe of the test organ it must agree with the library's.
TEST(FlueVoiceFastPath, JetCoefficientsAgreeWithTheLibraryExp) {
  for (uint32_t rank = 0; rank < 3; ++rank)
    for (uint32_t position = 0; position < 13; ++position) {
      SCOPED_TRACE(testing::Message() << "rank " << rank << " position " << position);
      FlueSynthesis v;
      v.init(test::testPipe(rank, position));
      const double w = v.cutUp.value, h = v.flueHeight.value;
      const double gain = std::exp(w * v.jetGrowth / h) * h;
      EXPECT_NEAR(v.jetGain, gain, 1e-14 * gain);
      const double drive = v.jetWidthRatio * h * v.airDensity * (4.0 / kPi) *
                           std::sqrt(static_cast<double>(static_cast<float>(2.0 * w * h))) /
                           (w * v.samplePeriod);
      EXPECT_NEAR(v.jetDriveGain, drive, 1e-14 * drive);
    }
}

// The wind's fluctuation sums its oscillators in lanes; the sum in oscillator order and the
// turned phases must agree with it.
TEST(FlueVoiceFastPath, FluctuationMatchesTheOscillatorSum) {
  for (bool wide : {false, true}) {
    LaneWidth lanes(wide);
    if (!lanes.available()) continue;
    FlueSynthesis v;
    v.init(test::quietPipe(0, 6));
    v.noteOn(0, false);
    std::vector<float> out;
    // Past the rise, where the fluctuation is the supply times depth times the sum.
    test::renderVoice(v, static_cast<uint32_t>(v.riseTime * v.sampleRate) / v.blockSize + 2,
                      out);
    const uint32_t j = FlueSynthesis::kOscillators;
    std::vector<double> c(v.oscPhaseCos, v.oscPhaseCos + j), s(v.oscPhaseSin, v.oscPhaseSin + j);
    v.prepareBlock();
    double worst = 0, peak = 1e-300;
    for (uint32_t i = 0; i < v.blockSize; ++i) {
      double sigma = 0;
      for (uint32_t k = 0; k < j; ++k) sigma += v.oscWeight[k] * s[k];
      for (uint32_t k = 0; k < j; ++k) {
        const double c0 = c[k], s0 = s[k];
        c[k] = c0 * v.oscStepCos[k] - s0 * v.oscStepSin[k];
        s[k] = s0 * v.oscStepCos[k] + c0 * v.oscStepSin[k];
      }
      const double expected = v.supplyFlow[i] * v.fluctuationDepth * sigma;
      peak = std::max(peak, std::fabs(expected));
      worst = std::max(worst, std::fabs(v.fluctuation[i] - expected));
    }
    EXPECT_LT(worst, 1e-12 * peak) << (wide ? "wide" : "narrow");
    for (uint32_t k = 0; k < j; ++k) {
      EXPECT_EQ(v.oscPhaseCos[k], c[k]) << k;
      EXPECT_EQ(v.oscPhaseSin[k], s[k]) << k;
    }
  }
}

// Voices prepared together turn their oscillators in lanes, a group of each width; each must
// get the fluctuation and the phases it gets alone, to the bit.
TEST(FlueVoiceFastPath, FluctuationOfVoicesTogetherIsEachAlones) {
  for (bool wide : {false, true}) {
    LaneWidth lanes(wide);
    if (!lanes.available()) continue;
    for (uint32_t group : {2u, 3u, 5u, 8u}) {
      SCOPED_TRACE(testing::Message() << (wide ? "wide" : "narrow") << ", " << group);
      std::vector<std::unique_ptr<FlueSynthesis>> together, alone;
      std::vector<FlueSynthesis*> list;
      for (uint32_t j = 0; j < group; ++j)
        for (auto* side : {&together, &alone}) {
          side->push_back(std::make_unique<FlueSynthesis>());
          side->back()->init(test::quietPipe(j % 3, 2 + j));
          // The test organ's wind is steady; give it some fluctuation to compare.
          side->back()->fluctuationDepth = 0.01;
          side->back()->noteOn(7 * j, false);
        }
      for (auto& v : together) list.push_back(v.get());
      for (int b = 0; b < 40; ++b) {
        FlueSynthesis::prepareBlocks(list.data(), group);
        for (uint32_t j = 0; j < group; ++j) {
          alone[j]->prepareBlock();
          ASSERT_EQ(together[j]->fluctuation, alone[j]->fluctuation) << j << " block " << b;
          for (uint32_t k = 0; k < FlueSynthesis::kOscillators; ++k) {
            ASSERT_EQ(together[j]->oscPhaseCos[k], alone[j]->oscPhaseCos[k]) << j;
            ASSERT_EQ(together[j]->oscPhaseSin[k], alone[j]->oscPhaseSin[k]) << j;
          }
        }
        FlueSynthesis::runBlocks(list.data(), group);
        for (auto& v : alone) v->runBlock();
      }
      double peak = 0;
      for (double f : together[0]->fluctuation) peak = std::max(peak, std::fabs(f));
      EXPECT_GT(peak, 0.0);
    }
  }
}

}  // namespace flue_voice_fast_path_test
}  // namespace vesk
