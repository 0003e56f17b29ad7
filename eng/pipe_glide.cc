// Take-over of a sounding voice by its rebuilt successor, and the S-shaped glide of every
// parameter from the old values to the new ones.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "bas/math_constants.h"
#include "eng/pipe_flue_synthesis.h"

namespace vesk {

namespace {

void copyState(const SimdBiquad& from, SimdBiquad& to) {
  const size_t n = std::min(from.state.size(), to.state.size());
  for (size_t i = 0; i < n; ++i) to.state.base[i] = from.state.base[i];
}

// Mode state of a different mode count: the common modes continue, the others start still.
void takeModes(std::vector<double>& own, const std::vector<double>& previous) {
  const size_t n = std::min(own.size(), previous.size());
  std::copy(previous.begin(), previous.begin() + static_cast<std::ptrdiff_t>(n), own.begin());
  std::fill(own.begin() + static_cast<std::ptrdiff_t>(n), own.end(), 0.0);
}

}  // namespace

float TanhRamp::curve(uint32_t count, uint32_t total) {
  const float r = static_cast<float>(1.0 - static_cast<double>(count) / total);
  return static_cast<float>(std::tanh(4.0 * kPi * r - 2.0 * kPi));
}

void TanhRamp::stepWith(float b) {
  --count;
  fraction = (b + 1.0f) / 2.0f;
  value = fraction * (target - start) + start;
  if (count == 0) {
    if (std::fabs(value - target) >= 0.01f) {
      start = value;
      count = total = kContinuation;
    } else {
      value = target;
    }
  }
}

void TanhRamp::restartFrom(float from, uint32_t steps) {
  value = start = from;
  count = total = steps;
  if (steps == 0 || std::fabs(target - value) < 1e-6f) {
    value = target;
    count = 0;
  }
}

const float* FlueSynthesis::sharedGlideCurve(uint32_t total) {
  static std::mutex lock;
  static std::map<uint32_t, std::vector<float>> curves;
  std::lock_guard<std::mutex> hold(lock);
  std::vector<float>& c = curves[total];
  if (c.empty()) {
    c.resize(static_cast<size_t>(total) + 1, 0.0f);
    for (uint32_t count = 1; count <= total; ++count) c[count] = TanhRamp::curve(count, total);
  }
  return c.data();
}

// One step of a ramp on the shared glide, whose count before the step is `shared` and whose
// curve value there is b: such a ramp moves by the shared fraction, and only its last step
// needs the full stepWith. Any other ramp steps on its own.
__attribute__((always_inline)) inline void FlueSynthesis::stepGlideRamp(TanhRamp& r,
                                                                        uint32_t shared, float b,
                                                                        float fraction) const {
  if (r.count == 0) return;
  if (r.count == shared && r.total == glideSamples) {
    if (r.count == 1) {
      r.stepWith(b);
      return;
    }
    --r.count;
    r.fraction = fraction;
    r.value = fraction * (r.target - r.start) + r.start;
  } else {
    stepOwnRamp(r);
  }
}

// A ramp off the shared glide (a continuation after it): its curve from a shared table when
// there is one for its length.
void FlueSynthesis::stepOwnRamp(TanhRamp& r) const {
  if (r.count == 0) return;
  const float* table = r.total == glideSamples ? glideCurve_
                       : r.total == TanhRamp::kContinuation ? continuationCurve_
                                                            : nullptr;
  r.stepWith(table != nullptr ? table[r.count] : TanhRamp::curve(r.count, r.total));
}

void FlueSynthesis::stepGlideScalars(uint32_t shared, float b, float fraction) {
  for (TanhRamp* r : {&cutUp, &labiumOffset, &flueHeight, &mouthWidth, &mouthRadiationGain,
                      &endRadiationGain, &noiseScale})
    stepGlideRamp(*r, shared, b, fraction);
}

void FlueSynthesis::stepGlide() {
  const uint32_t shared = glideRampCount_;
  const float b = shared != 0 ? glideCurve_[shared] : 0.0f;
  const float fraction = (b + 1.0f) / 2.0f;
  const uint32_t n = modeCount;
  double* const coupling = glideCoupling_.data();
  for (uint32_t k = 0; k < n; ++k) {
    stepGlideRamp(modeFrequency[k], shared, b, fraction);
    stepGlideRamp(modeQ[k], shared, b, fraction);
    stepGlideRamp(mouthCouplingXRamp[k], shared, b, fraction);
    stepGlideRamp(mouthCouplingYRamp[k], shared, b, fraction);
    stepGlideRamp(endCouplingXRamp[k], shared, b, fraction);
    stepGlideRamp(endCouplingYRamp[k], shared, b, fraction);
    coupling[k] = mouthCouplingXRamp[k].value;
    coupling[n + k] = mouthCouplingYRamp[k].value;
    coupling[2 * static_cast<size_t>(n) + k] = endCouplingXRamp[k].value;
    coupling[3 * static_cast<size_t>(n) + k] = endCouplingYRamp[k].value;
  }
  stepGlideScalars(shared, b, fraction);
  if (shared != 0) --glideRampCount_;
  updateCoefficients();
}

void FlueSynthesis::takeOverState(FlueSynthesis& previous) {
  FlueSynthesis& p = previous;
  // A voice never set up (a silent pipe's) has no state to give and no room to take any.
  if (delayLine.empty() || p.delayLine.empty()) return;
  for (uint32_t j = 0; j < kOscillators; ++j) {
    std::swap(oscPhaseCos[j], p.oscPhaseCos[j]);
    std::swap(oscPhaseSin[j], p.oscPhaseSin[j]);
  }
  if (p.modeCount == modeCount) {
    x.swap(p.x);
    xNew.swap(p.xNew);
    xSpare.swap(p.xSpare);
    y.swap(p.y);
    yNew.swap(p.yNew);
  } else {
    takeModes(x, p.x);
    takeModes(xNew, p.xNew);
    takeModes(xSpare, p.xSpare);
    takeModes(y, p.y);
    takeModes(yNew, p.yNew);
  }
  for (uint32_t i = 0; i < kSegmentRoom; ++i) std::swap(segments_[i], p.segments_[i]);
  std::swap(segmentCount_, p.segmentCount_);

  mouthVelocity = p.mouthVelocity;
  mouthVelocityPrev = p.mouthVelocityPrev;
  endVelocity = p.endVelocity;
  endVelocityPrev = p.endVelocityPrev;
  radiatedNoise = p.radiatedNoise;
  radiatedNoisePrev = p.radiatedNoisePrev;

  // Delay line: the previous contents in time order; a longer own ring keeps its oldest primed
  // values behind them, a shorter one only the newest.
  const size_t lp = p.delayLine.size(), l = delayLine.size();
  const size_t count = std::min(lp, l);
  size_t from = (p.delayPos + 1 + lp - count) % lp;
  for (size_t i = 0; i < count; ++i) {
    delayPos = delayPos + 1 == l ? 0 : delayPos + 1;
    delayLine[delayPos] = p.delayLine[from];
    from = from + 1 == lp ? 0 : from + 1;
  }

  supplyActive = p.supplyActive;
  jetVelocity = p.jetVelocity;
  jetVelocityPrev = p.jetVelocityPrev;
  jetFlow = p.jetFlow;
  jetFlowPrev = p.jetFlowPrev;
  fadeStart = p.fadeStart;
  time = p.time;
  noteOnTime = p.noteOnTime;
  releaseStart = p.releaseStart;

  copyState(p.noiseShape[0], noiseShape[0]);
  copyState(p.noiseShape[1], noiseShape[1]);
  copyState(p.jetNoiseFilter, jetNoiseFilter);
  copyState(p.radiatedNoiseFilter, radiatedNoiseFilter);
  copyState(p.envelopeFilter, envelopeFilter);
  copyState(p.mouthFilter, mouthFilter);
  boostActive = p.boostActive;

  const uint32_t d = glideSamples;
  glideCountdown = static_cast<int32_t>(d);
  glideRampCount_ = d;
  cutUp.restartFrom(p.cutUp.value, d);
  labiumOffset.restartFrom(p.labiumOffset.value, d);
  flueHeight.restartFrom(p.flueHeight.value, d);
  mouthWidth.restartFrom(p.mouthWidth.value, d);
  playFlow.restartFrom(p.playFlow.value, d);
  mouthRadiationGain.restartFrom(p.mouthRadiationGain.value, d);
  endRadiationGain.restartFrom(p.endRadiationGain.value, d);
  // The turbulence scales with the balance's steepest slope, which a revoicing moves by tens of
  // percent: its level glides from the previous voice's as the jet does, instead of jumping.
  const double previousSlope = p.maxSlope * static_cast<double>(p.noiseScale.value);
  if (maxSlope > 0 && std::isfinite(previousSlope / maxSlope))
    noiseScale.restartFrom(static_cast<float>(previousSlope / maxSlope), d);
  // Modes the previous voice lacks keep their own settled values.
  const uint32_t common = std::min(modeCount, p.modeCount);
  for (uint32_t k = 0; k < common; ++k) {
    modeFrequency[k].restartFrom(p.modeFrequency[k].value, d);
    modeQ[k].restartFrom(p.modeQ[k].value, d);
    mouthCouplingXRamp[k].restartFrom(p.mouthCouplingXRamp[k].value, d);
    mouthCouplingYRamp[k].restartFrom(p.mouthCouplingYRamp[k].value, d);
    endCouplingXRamp[k].restartFrom(p.endCouplingXRamp[k].value, d);
    endCouplingYRamp[k].restartFrom(p.endCouplingYRamp[k].value, d);
  }
  boostScalar.value = boostScalar.target = p.boostScalar.value;
  boostScalar.steps = 0;
  boostScalar.increment = 0.0f;
  // The first block's noise envelope and radiated level are read before its first glide step:
  // they start from the previous voice's values too, not from this voice's set-up.
  updateCoefficients();
}

}  // namespace vesk
