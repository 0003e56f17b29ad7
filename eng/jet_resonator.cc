// Per-sample physics of the flue voice: resonator modes, jet with its travel delay and tanh
// split at the labium, mouth losses, attack boost and the radiated output. Voices of one block
// size step together, one voice per vector lane; the physics is written once, over a lane type
// that is either one double or a vector of them.
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "bas/cpu_fpu.h"
#include "bas/error.h"
#include "bas/math_constants.h"
#include "dsp/filter.h"
#include "eng/pipe_flue_synthesis.h"

#if defined(__x86_64__) || defined(__i386__)
#define VESK_VOICE_AVX 1
#else
#define VESK_VOICE_AVX 0
#endif

namespace vesk {

namespace {

typedef double Lanes2 __attribute__((vector_size(16)));
typedef int64_t Mask2 __attribute__((vector_size(16)));
typedef float Floats2 __attribute__((vector_size(8)));
#if VESK_VOICE_AVX
typedef double Lanes4 __attribute__((vector_size(32)));
typedef int64_t Mask4 __attribute__((vector_size(32)));
typedef float Floats4 __attribute__((vector_size(16)));
typedef double Lanes8 __attribute__((vector_size(64)));
typedef int64_t Mask8 __attribute__((vector_size(64)));
typedef float Floats8 __attribute__((vector_size(32)));
#endif

#define VESK_LANE_INLINE __attribute__((always_inline)) inline

// How far behind the newest delay-line entry the jet reads after `delaySamples` of travel. The
// newest entry is the previous sample's, already one sample old, so the read reaches one
// sample less far back; a travel shorter than that meets the newest entry. Without this the
// jet would lag its travel time by a whole sample, which at the top of the compass is a
// sizeable part of the period: those pipes would sound flat, or jump between regimes.
inline double jetLookBack(double delaySamples) {
  return delaySamples > 1.0 ? delaySamples - 1.0 : 0.0;
}

// The mouth velocity `back` samples behind the newest entry at `newest`, interpolated between
// the two neighbouring entries.
inline double readLine(const double* line, size_t length, size_t newest, double back) {
  const size_t whole = static_cast<size_t>(back);
  const double frac = back - static_cast<double>(whole);
  const size_t i0 = newest >= whole ? newest - whole : newest + length - whole;
  const size_t i1 = i0 == 0 ? length - 1 : i0 - 1;
  return (1.0 - frac) * line[i0] + frac * line[i1];
}

// A travel of `delaySamples` must fit the line with its interpolation partner. Compared as
// doubles before any conversion: a delay beyond every integer range (or not a number) must
// still fail cleanly. For d >= 0, floor(d) + 1 < L exactly when d + 1 < L.
inline void checkTravel(double delaySamples, size_t length) {
  if (!(delaySamples >= 0.0 && delaySamples + 1.0 < static_cast<double>(length)))
    internalError("./eng/circular_buffer.h", 29);
}

}  // namespace

// The block of up to kWidth voices of one block size, one per lane. A lane past `count`
// repeats the last voice and its results are dropped.
struct FlueLanes {
  // Lane copies of the mode bank: as many modes as a voice of this size can hold on the stack.
  static constexpr uint32_t kMaxModes = 48;
  // The per-mode ramps of a voice, in the order the lanes keep them.
  static constexpr uint32_t kRampKinds = 6;
  static constexpr std::vector<TanhRamp> FlueSynthesis::*kRamps[kRampKinds] = {
      &FlueSynthesis::modeFrequency,      &FlueSynthesis::modeQ,
      &FlueSynthesis::mouthCouplingXRamp, &FlueSynthesis::mouthCouplingYRamp,
      &FlueSynthesis::endCouplingXRamp,   &FlueSynthesis::endCouplingYRamp};

  // V is the lane type; a voice alone (V double) steps its modes M-wide instead. Several
  // voices of which none glides step without the glide's lane state (kGlide false). One
  // definition per instruction set: the plain one, AVX and AVX-512F.
  template <typename V, typename M = V, bool kGlide = true>
  VESK_LANE_INLINE static void runPlain(FlueSynthesis* const* voices, uint32_t count);
  template <typename V, typename M = V, bool kGlide = true>
  VESK_LANE_INLINE static void runAvx(FlueSynthesis* const* voices, uint32_t count);
  template <typename V, typename M = V, bool kGlide = true>
  VESK_LANE_INLINE static void runAvx512(FlueSynthesis* const* voices, uint32_t count);
};

}  // namespace vesk

#define VESK_LANES_NS plain
#define VESK_LANES_RUN runPlain
#include "eng/jet_resonator_lanes.h"
#undef VESK_LANES_NS
#undef VESK_LANES_RUN
#if VESK_VOICE_AVX
// Each set's copy is compiled for the set: every function of the included file gets the
// set's target attribute (clang's attribute region, GCC's target options).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif
#define VESK_LANES_NS avx
#define VESK_LANES_RUN runAvx
#include "eng/jet_resonator_lanes.h"
#undef VESK_LANES_NS
#undef VESK_LANES_RUN
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC target("avx512f")
#endif
#define VESK_LANES_NS avx512
#define VESK_LANES_RUN runAvx512
#include "eng/jet_resonator_lanes.h"
#undef VESK_LANES_NS
#undef VESK_LANES_RUN
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace vesk {

namespace {

void runOneNarrow(FlueSynthesis* const* voices, uint32_t count) {
  FlueLanes::runPlain<double, Lanes2>(voices, count);
}

void runTwo(FlueSynthesis* const* voices, uint32_t count) {
  FlueLanes::runPlain<Lanes2>(voices, count);
}

void runTwoSteady(FlueSynthesis* const* voices, uint32_t count) {
  FlueLanes::runPlain<Lanes2, Lanes2, false>(voices, count);
}

#if VESK_VOICE_AVX
__attribute__((target("avx"))) void runOneWide(FlueSynthesis* const* voices, uint32_t count) {
  FlueLanes::runAvx<double, Lanes4>(voices, count);
}

__attribute__((target("avx"))) void runFour(FlueSynthesis* const* voices, uint32_t count) {
  FlueLanes::runAvx<Lanes4>(voices, count);
}

__attribute__((target("avx"))) void runFourSteady(FlueSynthesis* const* voices,
                                                  uint32_t count) {
  FlueLanes::runAvx<Lanes4, Lanes4, false>(voices, count);
}

__attribute__((target("avx512f"))) void runEight(FlueSynthesis* const* voices,
                                                 uint32_t count) {
  FlueLanes::runAvx512<Lanes8>(voices, count);
}

__attribute__((target("avx512f"))) void runEightSteady(FlueSynthesis* const* voices,
                                                       uint32_t count) {
  FlueLanes::runAvx512<Lanes8, Lanes8, false>(voices, count);
}
#endif

void runOne(FlueSynthesis* const* voices, uint32_t count) {
#if VESK_VOICE_AVX
  if ((cpuFeatures & CpuFeature::AVX) != 0) return runOneWide(voices, count);
#endif
  runOneNarrow(voices, count);
}

}  // namespace

uint32_t FlueSynthesis::laneWidth() {
#if VESK_VOICE_AVX
  if ((cpuFeatures & CpuFeature::AVX) != 0)
    return (cpuFeatures & CpuFeature::AVX512) != 0 ? 8 : 4;
#endif
  return 2;
}

uint32_t FlueSynthesis::laneGroupEnd(FlueSynthesis* const* voices, uint32_t first,
                                     uint32_t count) {
  // Neighbours of one block size share lanes; one with more modes than the lanes hold steps
  // alone.
  const uint32_t width = laneWidth();
  const FlueSynthesis& a = *voices[first];
  uint32_t j = first + 1;
  if (a.modeCount <= FlueLanes::kMaxModes)
    while (j < count && j - first < width && voices[j]->blockSize == a.blockSize &&
           voices[j]->modeCount <= FlueLanes::kMaxModes)
      ++j;
  return j;
}

void FlueSynthesis::runBlocks(FlueSynthesis* const* voices, uint32_t count) {
  uint32_t i = 0;
  while (i < count) {
    const uint32_t j = laneGroupEnd(voices, i, count);
    const uint32_t group = j - i;
    bool glide = false;
    for (uint32_t k = i; k < j; ++k) glide = glide || voices[k]->glideCountdown >= 1;
    if (group == 1) {
      voices[i]->fillNoise();
      runOne(voices + i, 1);
    }
#if VESK_VOICE_AVX
    else if (group > 4)
      (glide ? runEight : runEightSteady)(voices + i, group);
    else if (group > 2)
      (glide ? runFour : runFourSteady)(voices + i, group);
#endif
    else
      (glide ? runTwo : runTwoSteady)(voices + i, group);
    i = j;
  }
}

void FlueSynthesis::runBlock() {
  FlueSynthesis* self = this;
  runOne(&self, 1);
}

void FlueSynthesis::updateCoefficients() {
  updateJetCoefficients();
  for (uint32_t k = 0; k < modeCount; ++k) {
    const double fk = modeFrequency[k].value;
    const double vk = kPi * fk / static_cast<double>(2.0f * modeQ[k].value);
    modeNorm[k] = 1.0 / (vk + sampleRate);
    modeKeep[k] = sampleRate - vk;
    modeTurn[k] = -2.0 * kPi * fk;
  }
}

void FlueSynthesis::updateJetCoefficients() {
  const double w = cutUp.value, h = flueHeight.value;
  const plain::JetShape<double> jet(w, h, jetWidthRatio, jetGrowth, airDensity, samplePeriod);
  jetHalfWidth = jet.halfWidth;
  jetGain = jet.gain;
  jetDriveGain = jet.driveGain;
  const double e = jet.growth, delta = jet.delta;
  const double slope = maxSlope * noiseScale.value;
  const double g = e * h * airDensity * delta / w * slope;
  attackNoiseLevel = attackNoiseGain * g;
  sustainNoiseLevel = g * sustainNoiseGain;
  radiatedNoiseLevel = slope * radiatedNoiseGain;
}

// The mouth velocity as the jet meets it after `delaySamples` of travel (see jetLookBack).
double FlueSynthesis::readDelay(double delaySamples) const {
  checkTravel(delaySamples, delayLine.size());
  return readLine(delayLine.data(), delayLine.size(), delayPos, jetLookBack(delaySamples));
}

void FlueSynthesis::primeJet() {
  const double u = jetVelocity;
  const double d = cutUp.value / (convectionRatio * u) * sampleRate;
  const double v = readDelay(d);
  const double eta = (v * jetGain / u - labiumOffset.value) / jetHalfWidth;
  jetFlow = jetFlowPrev = u * plain::jetTanh(eta);
}

}  // namespace vesk
