// Wind supply of the flue voice: the rise, fall and cross-fade segments that key events append,
// the slow fluctuation of the wind and the turbulence's envelope, all computed once per block
// ahead of the per-sample physics; and the turbulence of a voice stepped alone.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bas/cpu_fpu.h"
#include "bas/error.h"
#include "bas/math_constants.h"
#include "eng/interpolated_data.h"
#include "eng/pipe_flue_synthesis.h"

namespace vesk {

namespace {

inline double smooth(double u) { return u * u * u * (10.0 - 15.0 * u + 6.0 * u * u); }
inline double smooth1(double u) { return 30.0 * u * u * (1.0 - u) * (1.0 - u); }
inline double smooth2(double u) { return u * (60.0 - 180.0 * u + 120.0 * u * u); }

struct Triple {
  double value, slope, curvature;
};

// The segment joining an interrupted curve at t to the opposite one, continuous in value,
// slope and curvature at both ends.
SupplySegment crossFade(double t, double duration, const Triple& from, const Triple& to) {
  SupplySegment c;
  c.kind = SupplySegment::Cross;
  c.origin = c.switchTime = t;
  c.end = t + duration;
  c.startValue = from.value, c.startSlope = from.slope, c.startCurvature = from.curvature;
  c.endValue = to.value, c.endSlope = to.slope, c.endCurvature = to.curvature;
  return c;
}

// The rise curve at u of a rise of duration d, held at both ends.
Triple riseAt(double u, double d) {
  if (u < 0) return {0, 0, 0};
  if (u > 1) return {1, 0, 0};
  return {smooth(u), smooth1(u) / d, smooth2(u) / (d * d)};
}

Triple fallAt(double u, double d) {
  if (u < 0) return {1, 0, 0};
  if (u > 1) return {0, 0, 0};
  return {1 - smooth(u), -smooth1(u) / d, -smooth2(u) / (d * d)};
}

void designSection(SimdBiquad& f, float b0, float b1, float b2, float a1, float a2) {
  f.b0 = b0;
  f.b1 = b1;
  f.b2 = b2;
  f.na1 = -a1;
  f.na2 = -a2;
  f.reset();
  f.prepareBlockCoefficients();
}

void checkDesign(double value) {
  if (std::fabs(value) <= 1e-20) internalError("./dsp/parametric_equalizer.h", 164);
}

}  // namespace

void FlueSynthesis::setupOscillators() {
  static const int kSteps[kOscillators] = {0,   1,   3,   5,   7,   13,  19,  47, 79,
                                           109, 193, 197, 281, 359, 383, 443, 499};
  const InterpolatedData weights(0.0f, 1.0f, 1.0f, 1.0f, 10.0f, 2.0f);
  double sum = 0;
  double freq[kOscillators];
  for (uint32_t j = 0; j < kOscillators; ++j) {
    freq[j] = 0.05 + kSteps[j] * (9.95 / 499.0);
    oscWeight[j] = weights.evaluate(3, static_cast<float>(freq[j]));
    sum += oscWeight[j];
  }
  for (uint32_t j = 0; j < kOscillators; ++j) {
    oscWeight[j] /= sum;
    const double w = 2.0 * kPi * freq[j] / sampleRate;
    oscStepCos[j] = std::cos(w);
    oscStepSin[j] = std::sin(w);
  }
  drawPhases();
}

void FlueSynthesis::drawPhases() {
  for (uint32_t j = 0; j < kOscillators; ++j) {
    const double psi = phaseRandom.next() * (2.0 * kPi / 4294967296.0);
    oscPhaseCos[j] = std::cos(psi);
    oscPhaseSin[j] = std::sin(psi);
  }
}

void FlueSynthesis::seedTurbulence() {
  noiseRandom.x = static_cast<uint32_t>(std::rand());
  noiseRandom.y = noiseRandom.x * 1103515245u + 12345u;
  noiseRandom.z = noiseRandom.y * 1103515245u + 12345u;
  noiseRandom.w = noiseRandom.z * 1103515245u + 12345u;
}

// The corners lie at half the nominal frequencies: f enters as f·dt, not 2·f·dt.
void FlueSynthesis::designNoiseFilters() {
  const float dt = static_cast<float>(samplePeriod);
  auto omega = [dt](float f) {
    return static_cast<float>(kPi) * std::min(std::max(f * dt, 3e-5f), 0.99997f);
  };
  const float fs = static_cast<float>(sampleRate);
  designSection(noiseShape[0], 22.5f * std::sqrt(fs) * dt, 0, 0, -1, 0);

  {
    const float w = omega(40.0f), cs = std::cos(w), sn = std::sin(w), alpha = sn;
    checkDesign(1 + alpha);
    designSection(noiseShape[1], (1 + cs) / 2 / (1 + alpha), -(1 + cs) / (1 + alpha),
                  (1 + cs) / 2 / (1 + alpha), -2 * cs / (1 + alpha), (1 - alpha) / (1 + alpha));
  }
  {
    const float w = omega(20000.0f), cs = std::cos(w), sn = std::sin(w);
    const float a = std::pow(10.0f, -0.25f), p = 2 * std::sqrt(a) * sn;
    const float a0 = (a + 1) - (a - 1) * cs + p;
    checkDesign(a0);
    designSection(jetNoiseFilter, a * ((a + 1) + (a - 1) * cs + p) / a0,
                  -2 * a * ((a + 1) * cs + (a - 1)) / a0, a * ((a + 1) + (a - 1) * cs - p) / a0,
                  2 * ((a - 1) - (a + 1) * cs) / a0, ((a + 1) - (a - 1) * cs - p) / a0);
  }
  {
    const float w = omega(30000.0f), cs = std::cos(w), sn = std::sin(w), alpha = sn;
    checkDesign(1 + alpha);
    designSection(radiatedNoiseFilter, (1 - cs) / 2 / (1 + alpha), (1 - cs) / (1 + alpha),
                  (1 - cs) / 2 / (1 + alpha), -2 * cs / (1 + alpha), (1 - alpha) / (1 + alpha));
  }
}

double FlueSynthesis::cros(double t, double y0, double d0, double c0, double y1, double d1,
                           double c1) {
  const double a = y1 - y0 - d0 - c0 / 2;
  const double e = d1 - d0 - c0;
  const double c = c1 - c0;
  const double k3 = 10 * a - 4 * e + c / 2;
  const double k4 = -15 * a + 7 * e - c;
  const double k5 = 6 * a - 3 * e + c / 2;
  return y0 + t * (d0 + t * (c0 / 2 + t * (k3 + t * (k4 + t * k5))));
}

// The list keeps its room: when many events land before a block has consumed them, the oldest
// pending segment gives way (the current one always stays).
void FlueSynthesis::appendSegment(const SupplySegment& s) {
  if (segmentCount_ == kSegmentRoom) {
    for (uint32_t i = 1; i + 1 < segmentCount_; ++i) segments_[i] = segments_[i + 1];
    --segmentCount_;
  }
  segments_[segmentCount_++] = s;
}

void FlueSynthesis::noteOn(uint32_t offset, bool retrigger) {
  const double rise = riseTime;
  double t;
  if (!retrigger) {
    time = 0;
    releaseStart = 1e10;
    t = offset * samplePeriod;
    fadeStart = t;
    noteOnTime = t;
  } else {
    boostStartSample = static_cast<int32_t>(offset);
    supplyActive = true;
    releaseStart = 1e10;
    t = offset * samplePeriod + time;
    noteOnTime = t;
  }
  const SupplySegment& last = segments_[segmentCount_ - 1];
  if (!retrigger || last.kind != SupplySegment::Fall || last.end <= t) {
    SupplySegment s;
    s.kind = SupplySegment::Rise;
    s.origin = s.switchTime = t;
    s.end = t + rise;
    appendSegment(s);
    return;
  }
  // A press during a release: the rise resumes from the level the fall had reached, joined to
  // it by a short cross-fade continuous in value, slope and curvature.
  const double fall = releaseTime;
  const Triple from = fallAt((t - last.origin) / fall, fall);
  SupplySegment r;
  r.kind = SupplySegment::Rise;
  r.switchTime = t + crossTime;
  r.origin = (t - last.origin) * rise / fall + t + crossTime - rise;
  r.end = r.origin + rise;
  const Triple to = riseAt((t + crossTime - r.origin) / rise, rise);
  appendSegment(crossFade(t, crossTime, from, to));
  appendSegment(r);
}

void FlueSynthesis::noteOff(uint32_t offset) {
  const double t = offset * samplePeriod + time;
  releaseStart = t;
  if (boostActive) boostScalar.setTarget(0.0f, static_cast<float>(boostSteps));
  const double rise = riseTime, fall = releaseTime;
  const SupplySegment& last = segments_[segmentCount_ - 1];
  if (last.kind != SupplySegment::Rise || last.end <= t) {
    SupplySegment s;
    s.kind = SupplySegment::Fall;
    s.origin = s.switchTime = t;
    s.end = t + fall;
    appendSegment(s);
    return;
  }
  const Triple from = riseAt((t - last.origin) / rise, rise);
  SupplySegment f;
  f.kind = SupplySegment::Fall;
  f.switchTime = t + crossTime;
  f.origin = (t - last.origin) * fall / rise + t + crossTime - fall;
  f.end = f.origin + fall;
  const Triple to = fallAt((t + crossTime - f.origin) / fall, fall);
  appendSegment(crossFade(t, crossTime, from, to));
  appendSegment(f);
}

void FlueSynthesis::prepareBlock() {
  fillSupply();
  fillFluctuation();
  fillNoiseEnvelope();
  fillNoise();
}

bool FlueSynthesis::constantBlock(double& flow) const {
  // fillSupply's and fillNoiseEnvelope's whole-block cases. The fluctuation is zero at rest
  // and on a wind without fluctuation, so the fed flow supply + fluctuation is the supply
  // itself, to the bit.
  const SupplySegment& only = segments_[0];
  const bool rest = only.kind == SupplySegment::Rest;
  const bool steady = segmentCount_ == 1 && playFlow.count == 0 &&
                      (rest || (only.kind == SupplySegment::Rise &&
                                (time - only.origin) / riseTime > 1 && fluctuationDepth == 0));
  if (!steady || !(time >= noteOnTime && time >= noteOnTime + riseTime)) return false;
  const double delta = playFlow.value - restFlow;
  flow = rest ? restFlow : restFlow + delta * 1.0;
  return true;
}

void FlueSynthesis::fillSupply() {
  // A held note past its rise, or a pipe at rest, with nothing pending and the playing flow
  // still: the whole block takes the values the loop below would give every sample.
  const SupplySegment& only = segments_[0];
  if (segmentCount_ == 1 && playFlow.count == 0 &&
      (only.kind == SupplySegment::Rest ||
       (only.kind == SupplySegment::Rise && (time - only.origin) / riseTime > 1))) {
    const bool rest = only.kind == SupplySegment::Rest;
    const double delta = playFlow.value - restFlow;
    std::fill(flowIn_, flowIn_ + blockSize, rest ? restFlow : restFlow + delta * 1.0);
    std::fill(wobbleIn_, wobbleIn_ + blockSize, rest ? 0.0 : 1.0);
    return;
  }
  uint32_t current = 0;
  for (uint32_t i = 0; i < blockSize; ++i) {
    const double t = time + i * samplePeriod;
    playFlow.step();
    const double delta = playFlow.value - restFlow;
    const SupplySegment& s = segments_[current];
    switch (s.kind) {
      case SupplySegment::Rest:
        flowIn_[i] = restFlow;
        wobbleIn_[i] = 0;
        break;
      case SupplySegment::Rise: {
        const double u = (t - s.origin) / riseTime;
        const double v = u < 0 ? 0.0 : u > 1 ? 1.0 : smooth(u);
        flowIn_[i] = restFlow + delta * v;
        wobbleIn_[i] = v;
        break;
      }
      case SupplySegment::Fall: {
        const double u = (t - s.origin) / releaseTime;
        const double v = u < 0 ? 1.0 : u > 1 ? 0.0 : 1.0 - smooth(u);
        flowIn_[i] = restFlow + delta * v;
        wobbleIn_[i] = v;
        break;
      }
      case SupplySegment::Cross: {
        const double dc = crossTime;
        flowIn_[i] = cros((t - s.origin) / dc, s.startValue * delta + restFlow,
                             s.startSlope * dc * delta, s.startCurvature * dc * dc * delta,
                             s.endValue * delta + restFlow, s.endSlope * dc * delta,
                             s.endCurvature * dc * dc * delta);
        wobbleIn_[i] = 1;
        break;
      }
      default:
        break;
    }
    if (current + 1 < segmentCount_ && t > segments_[current + 1].switchTime) ++current;
  }
  if (current != 0) {
    for (uint32_t i = current; i < segmentCount_; ++i) segments_[i - current] = segments_[i];
    segmentCount_ -= current;
  }
}

namespace {

typedef double Lanes2 __attribute__((vector_size(16)));
#if defined(__x86_64__) || defined(__i386__)
#define VESK_WIND_AVX 1
typedef double Lanes4 __attribute__((vector_size(32)));
#else
#define VESK_WIND_AVX 0
#endif

// The oscillators in vector lanes, padded with silent ones (weight 0, standing still).
constexpr uint32_t kPaddedOscillators = 20;

struct OscillatorLanes {
  alignas(32) double weight[kPaddedOscillators];
  alignas(32) double stepCos[kPaddedOscillators];
  alignas(32) double stepSin[kPaddedOscillators];
  alignas(32) double phaseCos[kPaddedOscillators];
  alignas(32) double phaseSin[kPaddedOscillators];
};

// One step of an oscillator's rotation.
template <typename V>
__attribute__((always_inline)) inline void turnPhase(V& c, V& s, const V& stepC,
                                                     const V& stepS) {
  const V c0 = c, s0 = s;
  c = c0 * stepC - s0 * stepS;
  s = s0 * stepC + c0 * stepS;
}

// σ of every sample of the block, then one turn of every oscillator; the sum runs per lane, so
// only its order differs from a sum in oscillator order. Without kSigma the oscillators only
// turn: a voice whose fluctuation is zero this block needs their phases, not their sum.
template <typename V, bool kSigma>
__attribute__((always_inline)) inline void turnOscillators(OscillatorLanes& o, double* sigma,
                                                           uint32_t frames) {
  constexpr uint32_t kWidth = sizeof(V) / sizeof(double);
  constexpr uint32_t kGroups = kPaddedOscillators / kWidth;
  static_assert(kPaddedOscillators % kWidth == 0, "whole lane groups");
  V c[kGroups], sn[kGroups], w[kGroups], stepC[kGroups], stepS[kGroups];
  for (uint32_t g = 0; g < kGroups; ++g) {
    std::memcpy(&c[g], o.phaseCos + g * kWidth, sizeof(V));
    std::memcpy(&sn[g], o.phaseSin + g * kWidth, sizeof(V));
    std::memcpy(&w[g], o.weight + g * kWidth, sizeof(V));
    std::memcpy(&stepC[g], o.stepCos + g * kWidth, sizeof(V));
    std::memcpy(&stepS[g], o.stepSin + g * kWidth, sizeof(V));
  }
  // Unrolled so that the lane groups stay in registers at -O2 too.
  for (uint32_t i = 0; i < frames; ++i) {
    if (kSigma) {
      V acc = w[0] * sn[0];
#pragma GCC unroll 16
      for (uint32_t g = 1; g < kGroups; ++g) acc += w[g] * sn[g];
      double total = 0;
#pragma GCC unroll 4
      for (uint32_t l = 0; l < kWidth; ++l) total += acc[l];
      sigma[i] = total;
    }
#pragma GCC unroll 16
    for (uint32_t g = 0; g < kGroups; ++g) turnPhase(c[g], sn[g], stepC[g], stepS[g]);
  }
  for (uint32_t g = 0; g < kGroups; ++g) {
    std::memcpy(o.phaseCos + g * kWidth, &c[g], sizeof(V));
    std::memcpy(o.phaseSin + g * kWidth, &sn[g], sizeof(V));
  }
}

template <bool kSigma>
void turnOscillatorsNarrow(OscillatorLanes& o, double* sigma, uint32_t frames) {
  turnOscillators<Lanes2, kSigma>(o, sigma, frames);
}

#if VESK_WIND_AVX
template <bool kSigma>
__attribute__((target("avx"))) void turnOscillatorsWide(OscillatorLanes& o, double* sigma,
                                                          uint32_t frames) {
  turnOscillators<Lanes4, kSigma>(o, sigma, frames);
}
#endif

// The oscillators of several voices of one block size, one voice per lane (lanes past
// `count` repeat the last voice and are dropped), each voice's σ into its own `sigma`. The
// sum is taken in turnOscillators' order for kSums lanes: sum p collects the oscillators
// j = p (mod kSums) in turn, and the sums are added in order to zero; the padding
// oscillators there only add zeros. So a voice gets the same bits here as alone.
template <typename V, uint32_t kSums, bool kSigma>
__attribute__((always_inline)) inline void turnOscillatorsAcross(
    FlueSynthesis* const* voices, double* const* sigma, uint32_t count, uint32_t frames) {
  constexpr uint32_t kWidth = sizeof(V) / sizeof(double);
  constexpr uint32_t kCount = FlueSynthesis::kOscillators;
  static_assert(kCount >= kSums, "every sum starts with an oscillator");
  V c[kCount], sn[kCount], w[kCount], stepC[kCount], stepS[kCount];
  for (uint32_t l = 0; l < kWidth; ++l) {
    const FlueSynthesis& v = *voices[l < count ? l : count - 1];
    for (uint32_t j = 0; j < kCount; ++j) {
      c[j][l] = v.oscPhaseCos[j];
      sn[j][l] = v.oscPhaseSin[j];
      w[j][l] = v.oscWeight[j];
      stepC[j][l] = v.oscStepCos[j];
      stepS[j][l] = v.oscStepSin[j];
    }
  }
  // σ gathered in lanes for a stretch of samples, then handed to the voices: one vector store
  // per sample instead of one store per lane.
  constexpr uint32_t kStretch = 16;
  alignas(64) V totals[kStretch];
  for (uint32_t i0 = 0; i0 < frames; i0 += kStretch) {
    const uint32_t ahead = frames - i0 < kStretch ? frames - i0 : kStretch;
    for (uint32_t i = 0; i < ahead; ++i) {
      if (kSigma) {
        V acc[kSums];
#pragma GCC unroll 20
        for (uint32_t j = 0; j < kCount; ++j) {
          const V p = w[j] * sn[j];
          acc[j % kSums] = j < kSums ? p : acc[j % kSums] + p;
        }
        V total = V{} + 0.0;
#pragma GCC unroll 4
        for (uint32_t p = 0; p < kSums; ++p) total += acc[p];
        totals[i] = total;
      }
#pragma GCC unroll 20
      for (uint32_t j = 0; j < kCount; ++j) turnPhase(c[j], sn[j], stepC[j], stepS[j]);
    }
    for (uint32_t l = 0; kSigma && l < kWidth && l < count; ++l)
      for (uint32_t i = 0; i < ahead; ++i) sigma[l][i0 + i] = totals[i][l];
  }
  for (uint32_t l = 0; l < kWidth && l < count; ++l) {
    FlueSynthesis& v = *voices[l];
    for (uint32_t j = 0; j < kCount; ++j) {
      v.oscPhaseCos[j] = c[j][l];
      v.oscPhaseSin[j] = sn[j][l];
    }
  }
}

template <uint32_t kSums, bool kSigma>
void turnAcrossTwo(FlueSynthesis* const* voices, double* const* sigma, uint32_t count,
                   uint32_t frames) {
  turnOscillatorsAcross<Lanes2, kSums, kSigma>(voices, sigma, count, frames);
}

#if VESK_WIND_AVX
typedef double Lanes8 __attribute__((vector_size(64)));

template <bool kSigma>
__attribute__((target("avx"))) void turnAcrossFour(FlueSynthesis* const* voices,
                                                   double* const* sigma, uint32_t count,
                                                   uint32_t frames) {
  turnOscillatorsAcross<Lanes4, 4, kSigma>(voices, sigma, count, frames);
}

template <bool kSigma>
__attribute__((target("avx512f"))) void turnAcrossEight(FlueSynthesis* const* voices,
                                                        double* const* sigma, uint32_t count,
                                                        uint32_t frames) {
  turnOscillatorsAcross<Lanes8, 4, kSigma>(voices, sigma, count, frames);
}
#endif

}  // namespace

void FlueSynthesis::fillFluctuation() {
  OscillatorLanes o;
  for (uint32_t j = 0; j < kPaddedOscillators; ++j) {
    const bool real = j < kOscillators;
    o.weight[j] = real ? oscWeight[j] : 0.0;
    o.stepCos[j] = real ? oscStepCos[j] : 1.0;
    o.stepSin[j] = real ? oscStepSin[j] : 0.0;
    o.phaseCos[j] = real ? oscPhaseCos[j] : 1.0;
    o.phaseSin[j] = real ? oscPhaseSin[j] : 0.0;
  }
  double* const sigma = sigmaIn_;
  const bool summed = !constantInputs_;
#if VESK_WIND_AVX
  if ((cpuFeatures & CpuFeature::AVX) != 0)
    (summed ? turnOscillatorsWide<true> : turnOscillatorsWide<false>)(o, sigma, blockSize);
  else
#endif
    (summed ? turnOscillatorsNarrow<true> : turnOscillatorsNarrow<false>)(o, sigma, blockSize);
  for (uint32_t j = 0; j < kOscillators; ++j) {
    oscPhaseCos[j] = o.phaseCos[j];
    oscPhaseSin[j] = o.phaseSin[j];
  }
  scaleFluctuation();
}

void FlueSynthesis::scaleFluctuation() {
  if (constantInputs_) return;
  const double* const sigma = sigmaIn_;
  const double depth = fluctuationDepth;
  double* const f = wobbleIn_;
  const double* const flow = flowIn_;
  for (uint32_t i = 0; i < blockSize; ++i) f[i] = f[i] * flow[i] * depth * sigma[i];
}

// An attack bump peaking at attackNoiseLevel halfway through the rise, then the sustain level.
void FlueSynthesis::fillNoiseEnvelope() {
  if (time >= noteOnTime && time >= noteOnTime + riseTime) {  // the whole block past the rise
    std::fill(envelopeIn_, envelopeIn_ + blockSize, sustainNoiseLevel);
    return;
  }
  for (uint32_t i = 0; i < blockSize; ++i) {
    const double t = time + i * samplePeriod;
    double v;
    if (t < noteOnTime) {
      v = 0;
    } else if (t >= noteOnTime + riseTime) {
      v = sustainNoiseLevel;
    } else {
      const double u = (t - noteOnTime) / riseTime;
      v = attackNoiseLevel * (8.0 / 15.0) * 30.0 * u * u * (1 - u) * (1 - u);
      if (t > noteOnTime + riseTime / 2 && v < sustainNoiseLevel) v = sustainNoiseLevel;
    }
    envelopeIn_[i] = v;
  }
}

// The turbulence of one voice: white noise from its generator through the shaping sections.
// Voices stepped together draw theirs in the lanes of their block loop, with the same
// arithmetic lane by lane.
void FlueSynthesis::fillNoise() {
  for (uint32_t i = 0; i < blockSize; ++i) {
    const float n = static_cast<float>(noiseRandom.next()) * 2.3283064e-10f - 0.5f;
    const float shaped = biquadTick(noiseShape[1], biquadTick(noiseShape[0], n));
    jetNoiseIn_[i] = biquadTick(jetNoiseFilter, shaped);
    radiatedNoiseIn_[i] = biquadTick(radiatedNoiseFilter, shaped);
  }
}

void FlueSynthesis::fillFluctuations(FlueSynthesis* const* voices, uint32_t count) {
#if VESK_WIND_AVX
  const bool avx = (cpuFeatures & CpuFeature::AVX) != 0;
  const uint32_t width = avx ? (cpuFeatures & CpuFeature::AVX512) != 0 ? 8 : 4 : 2;
#else
  const uint32_t width = 2;
#endif
  uint32_t i = 0;
  while (i < count) {
    // Neighbours of one block size turn their oscillators together, one voice per lane.
    uint32_t j = i + 1;
    while (j < count && j - i < width && voices[j]->blockSize == voices[i]->blockSize) ++j;
    const uint32_t group = j - i;
    if (group == 1) {
      voices[i]->fillFluctuation();
      i = j;
      continue;
    }
    double* sigma[8];
    bool summed = false;  // whether any voice of the group takes a fluctuation this block
    for (uint32_t k = 0; k < group; ++k) {
      sigma[k] = voices[i + k]->sigmaIn_;
      summed = summed || !voices[i + k]->constantInputs_;
    }
    const uint32_t frames = voices[i]->blockSize;
#if VESK_WIND_AVX
    if (group > 4)
      (summed ? turnAcrossEight<true> : turnAcrossEight<false>)(voices + i, sigma, group, frames);
    else if (group > 2)
      (summed ? turnAcrossFour<true> : turnAcrossFour<false>)(voices + i, sigma, group, frames);
    else if (avx)
      (summed ? turnAcrossTwo<4, true> : turnAcrossTwo<4, false>)(voices + i, sigma, group,
                                                                  frames);
    else
#endif
      (summed ? turnAcrossTwo<2, true> : turnAcrossTwo<2, false>)(voices + i, sigma, group,
                                                                  frames);
    for (uint32_t k = i; k < j; ++k) voices[k]->scaleFluctuation();
    i = j;
  }
}

void FlueSynthesis::prepareBlocks(FlueSynthesis* const* voices, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    FlueSynthesis& v = *voices[i];
    v.constantInputs_ = v.lentInputs_ && v.constantBlock(v.constantFlow_);
    v.constantNoiseLevel_ = v.sustainNoiseLevel;
    if (!v.constantInputs_) v.fillSupply();
  }
  // The oscillators turn in every voice: their phases carry on to the next block.
  fillFluctuations(voices, count);
  for (uint32_t i = 0; i < count; ++i)
    if (!voices[i]->constantInputs_) voices[i]->fillNoiseEnvelope();
}

}  // namespace vesk
