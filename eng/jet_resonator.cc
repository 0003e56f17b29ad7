// Per-sample physics of the flue voice: resonator modes, jet with its travel delay and tanh
// split at the labium, mouth losses, attack boost and the radiated output.
#include <cmath>

#include "bas/error.h"
#include "eng/pipe_flue_synthesis.h"

namespace vesk {

namespace {

constexpr double kPi = 3.14159265358979323846;

inline double smoothStep(double t) { return t * t * t * (10.0 - 15.0 * t + 6.0 * t * t); }

}  // namespace

void FlueSynthesis::updateCoefficients() {
  const double w = cutUp.value, h = flueHeight.value;
  jetHalfWidth = jetWidthRatio * h;
  const double e = std::exp(w * jetGrowth / h);
  jetGain = e * h;
  const double delta = (4.0 / kPi) * std::sqrt(static_cast<double>(
                                         static_cast<float>(2.0 * w * h)));
  jetDriveGain = jetHalfWidth * airDensity * delta / (w * samplePeriod);
  const double g = e * h * airDensity * delta / w * maxSlope;
  attackNoiseLevel = attackNoiseGain * g;
  sustainNoiseLevel = g * sustainNoiseGain;
  radiatedNoiseLevel = maxSlope * radiatedNoiseGain;
  for (uint32_t k = 0; k < modeCount; ++k) {
    const double fk = modeFrequency[k].value;
    const double vk = kPi * fk / static_cast<double>(2.0f * modeQ[k].value);
    modeNorm[k] = 1.0 / (vk + sampleRate);
    modeKeep[k] = sampleRate - vk;
    modeTurn[k] = -2.0 * kPi * fk;
  }
}

// The mouth velocity `delaySamples` ago, interpolated between the two neighbouring entries.
double FlueSynthesis::readDelay(double delaySamples) const {
  const size_t length = delayLine.size();
  // Compared as doubles, before any conversion: a delay beyond every integer range (or not a
  // number) must still fail cleanly. For d >= 0, floor(d) + 1 < L exactly when d + 1 < L.
  if (!(delaySamples >= 0.0 && delaySamples + 1.0 < static_cast<double>(length)))
    internalError("./eng/circular_buffer.h", 29);
  const size_t n = static_cast<size_t>(delaySamples);
  const double frac = delaySamples - static_cast<double>(n);
  const size_t i0 = delayPos >= n ? delayPos - n : delayPos + length - n;
  const size_t i1 = i0 == 0 ? length - 1 : i0 - 1;
  return (1.0 - frac) * delayLine[i0] + frac * delayLine[i1];
}

void FlueSynthesis::primeJet() {
  const double u = jetVelocity;
  const double d = cutUp.value / (convectionRatio * u) * sampleRate;
  const double v = readDelay(d);
  const double eta = (v * jetGain / u - labiumOffset.value) / jetHalfWidth;
  jetFlow = jetFlowPrev = u * std::tanh(eta);
}

void FlueSynthesis::runBlock() {
  if (glideCountdown >= 1)
    runSamples<true>();
  else
    runSamples<false>();
}

template <bool kGlide>
void FlueSynthesis::runSamples() {
  const uint32_t n = modeCount;
  const size_t length = delayLine.size();
  float* out0 = output.channel(0);
  float* out1 = output.channels == 2 ? output.channel(1) : nullptr;
  const double fs = sampleRate, dt = samplePeriod;
  for (uint32_t i = 0; i < blockSize; ++i) {
    if (static_cast<int64_t>(i) == boostStartSample) {
      boostStartSample = -1;
      boostScalar.setTarget(static_cast<float>(boostAmount), static_cast<float>(boostSteps));
      boostActive = true;
    }
    boostScalar.advance();
    if (kGlide) stepGlide();

    const double* __restrict const xs = x.data();
    const double* __restrict const ys = y.data();
    double* __restrict const xn = xNew.data();
    double* __restrict const yn = yNew.data();
    const double* __restrict const keep = modeKeep.data();
    const double* __restrict const turn = modeTurn.data();
    const double* __restrict const norm = modeNorm.data();
    for (uint32_t k = 0; k < n; ++k) yn[k] = (keep[k] * ys[k] - xs[k] * turn[k]) * norm[k];

    // Wind supply: once it has died away it stays off until a press or a reset.
    double u = 0.0;
    if (supplyActive) {
      u = (supplyFlow[i] + fluctuation[i]) /
          (static_cast<double>(flueHeight.value) * mouthWidth.value * airDensity);
      if (u < jetVelocityPrev && u < 0.001) {
        u = 0.0;
        jetVelocityPrev = 0.0;
        supplyActive = false;
      }
    }
    jetVelocity = u;

    // Jet: onset factor, travel delay, deflection and flow split at the labium.
    bool active;
    if (u <= onsetVelocity + onsetWidth) {
      active = u > onsetVelocity;
      onset = active ? smoothStep((u - onsetVelocity) / onsetWidth) : 0.0;
      if (onset > 1.0) onset = 1.0;
      if (onset < 0.0) onset = 0.0;
    } else {
      onset = 1.0;
      active = u > onsetVelocity;
    }
    double q;
    if (!active) {
      jetDrive = 0.0;
      turbulence = 0.0;
      q = jetFlowPrev;
    } else {
      const double d = cutUp.value / (convectionRatio * u) * fs;
      const double v = readDelay(d);
      const double eta = (v * jetGain / u - labiumOffset.value) / jetHalfWidth;
      q = u * std::tanh(eta);
      jetDrive = (q - jetFlowPrev) * jetDriveGain;
      turbulence = jetNoise[i] * noiseEnvelope[i];
    }
    jetFlow = q;

    mouthLoss = std::fabs(mouthVelocityPrev) * lossCoefficient * mouthVelocityPrev;

    // Attack boost: extra mode gain until the fundamental reaches its steady amplitude.
    if (boostActive) {
      const double da = (targetAmplitude - amplitude) / targetAmplitude;
      if (da <= 0.0) {
        boostActive = false;
        boostScalar.setTarget(0.0f, 0.0f);
        for (uint32_t k = 0; k < n; ++k) modeGain[k] = 1.0;
      } else {
        const double beta = boostScalar.value;
        for (uint32_t k = 0; k < n; ++k) modeGain[k] = boostWeight[k] * beta * onset * da + 1.0;
      }
    }
    const double src = (turbulence + jetDrive) * onset + mouthLoss;
    const double* __restrict const gain = modeGain.data();
    for (uint32_t k = 0; k < n; ++k)
      xn[k] = (yn[k] * turn[k] + xs[k] * keep[k] + src) * gain[k] * norm[k];
    // Two partial sums per velocity halve the dependency chain of the reductions.
    double mIn0 = 0.0, mIn1 = 0.0, e0 = 0.0, e1 = 0.0;
    if (kGlide) {
      const TanhRamp* const cxm = mouthCouplingXRamp.data();
      const TanhRamp* const cym = mouthCouplingYRamp.data();
      const TanhRamp* const cxe = endCouplingXRamp.data();
      const TanhRamp* const cye = endCouplingYRamp.data();
      uint32_t k = 0;
      for (; k + 1 < n; k += 2) {
        const double ya = 0.5 * (ys[k] + yn[k]), yb = 0.5 * (ys[k + 1] + yn[k + 1]);
        mIn0 += cym[k].value * ya + cxm[k].value * xn[k];
        mIn1 += cym[k + 1].value * yb + cxm[k + 1].value * xn[k + 1];
        e0 += cxe[k].value * xn[k] + cye[k].value * ya;
        e1 += cxe[k + 1].value * xn[k + 1] + cye[k + 1].value * yb;
      }
      if (k < n) {
        const double ya = 0.5 * (ys[k] + yn[k]);
        mIn0 += cym[k].value * ya + cxm[k].value * xn[k];
        e0 += cxe[k].value * xn[k] + cye[k].value * ya;
      }
    } else {
      const double* __restrict const cxm = mouthCouplingX.data();
      const double* __restrict const cym = mouthCouplingY.data();
      const double* __restrict const cxe = endCouplingX.data();
      const double* __restrict const cye = endCouplingY.data();
      uint32_t k = 0;
      for (; k + 1 < n; k += 2) {
        const double ya = 0.5 * (ys[k] + yn[k]), yb = 0.5 * (ys[k + 1] + yn[k + 1]);
        mIn0 += cym[k] * ya + cxm[k] * xn[k];
        mIn1 += cym[k + 1] * yb + cxm[k + 1] * xn[k + 1];
        e0 += cxe[k] * xn[k] + cye[k] * ya;
        e1 += cxe[k + 1] * xn[k + 1] + cye[k + 1] * yb;
      }
      if (k < n) {
        const double ya = 0.5 * (ys[k] + yn[k]);
        mIn0 += cym[k] * ya + cxm[k] * xn[k];
        e0 += cxe[k] * xn[k] + cye[k] * ya;
      }
    }
    const double mIn = mIn0 + mIn1, e = e0 + e1;
    const double m = biquadTick(mouthFilter, static_cast<float>(mIn));
    amplitude = biquadTick(envelopeFilter,
                           static_cast<float>(std::sqrt(yn[0] * yn[0] + xn[0] * xn[0])));
    delayPos = delayPos + 1 == length ? 0 : delayPos + 1;
    delayLine[delayPos] = m;

    const double r = radiatedNoiseLevel * onset * radiatedNoiseIn[i];

    // Radiation: the time derivative of the velocities, faded in over the first period.
    const double dMouth = ((r + m) - (mouthVelocityPrev + radiatedNoisePrev)) * fs;
    const double dEnd = ((r + e) - (endVelocityPrev + radiatedNoisePrev)) * fs;
    double phi;
    if (time < fadeStart)
      phi = 0.0;
    else if (time >= fadeStart + fadeTime)
      phi = 1.0;
    else
      phi = smoothStep((time - fadeStart) / fadeTime);
    out0[i] = static_cast<float>(mouthRadiationGain.value * dMouth * phi);
    if (out1 != nullptr) out1[i] = static_cast<float>(phi * endRadiationGain.value * dEnd);

    y.swap(yNew);
    // x <- xNew, spare <- old x, next xNew <- old spare.
    x.swap(xNew);      // x = new, xNew = old x
    xNew.swap(xSpare); // xNew = old spare, spare = old x
    jetVelocityPrev = u;
    jetFlowPrev = q;
    mouthVelocity = mouthVelocityPrev = m;
    endVelocity = endVelocityPrev = e;
    radiatedNoise = radiatedNoisePrev = r;
    time += dt;
    if (kGlide) --glideCountdown;
  }
}

template void FlueSynthesis::runSamples<true>();
template void FlueSynthesis::runSamples<false>();

}  // namespace vesk
