// Per-sample physics of the flue voice: resonator modes, jet with its travel delay and tanh
// split at the labium, mouth losses, attack boost and the radiated output.
#include <cmath>
#include <cstring>

#include "bas/cpu_fpu.h"
#include "bas/error.h"
#include "eng/pipe_flue_synthesis.h"

#if defined(__x86_64__) || defined(__i386__)
#define VESK_VOICE_AVX 1
#else
#define VESK_VOICE_AVX 0
#endif

namespace vesk {

namespace {

constexpr double kPi = 3.14159265358979323846;

inline double smoothStep(double t) { return t * t * t * (10.0 - 15.0 * t + 6.0 * t * t); }

// tanh through one exp instead of the library's expm1 path, which costs about three times as
// much and was the largest single item of a voice. Off by at most ~2e-16 absolute (a few
// units in the last place near ±1); the jet only uses U·tanh and differences of such flows.
// NaN stays NaN and ±inf gives ±1.
inline double jetTanh(double x) {
  const double t = std::exp(-2.0 * std::fabs(x));
  return std::copysign((1.0 - t) / (1.0 + t), x);
}

// The mode bank of one sample: pointers fixed for a block.
struct ModeBank {
  uint32_t count;
  double* x;
  double* y;
  const double* keep;
  const double* turn;
  const double* norm;
  const double* couplingMouthX;
  const double* couplingMouthY;
  const double* couplingEndX;
  const double* couplingEndY;
};

// Sums of one sample over the modes: the y terms use y + yNew, so each is twice its share of
// the mean ȳ; halving the sum afterwards is exact.
struct ModeSums {
  double mouthY, mouthX, endY, endX;
};

typedef double Lanes2 __attribute__((vector_size(16)));
#if VESK_VOICE_AVX
typedef double Lanes4 __attribute__((vector_size(32)));
#endif

// Unaligned lane access; by reference, as wide vectors must not cross a call of a function
// built without AVX.
template <typename V>
__attribute__((always_inline)) inline void loadLanes(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}
template <typename V>
__attribute__((always_inline)) inline void storeLanes(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// Both half steps of every mode, in place (y and x take the new values at once: nothing reads
// the old ones after their own mode), with the modes in vector lanes. The source does not
// depend on the half step, so one pass does both. Multiplying by a unit gain is exact, so
// kGain = false (every gain 1) gives the same values as the gain path.
template <typename V, bool kGain>
__attribute__((always_inline)) inline ModeSums stepModes(const ModeBank& b, const double* gain,
                                                         double src) {
  constexpr uint32_t kWidth = sizeof(V) / sizeof(double);
  const uint32_t n = b.count;
  double* const __restrict x = b.x;
  double* const __restrict y = b.y;
  V my = {}, mx = {}, ey = {}, ex = {};
  const V s = V{} + src;
  uint32_t k = 0;
  for (; k + kWidth <= n; k += kWidth) {
    V xs, ys, keep, turn, norm, cmy, cmx, cey, cex;
    loadLanes(xs, x + k);
    loadLanes(ys, y + k);
    loadLanes(keep, b.keep + k);
    loadLanes(turn, b.turn + k);
    loadLanes(norm, b.norm + k);
    const V yn = (keep * ys - xs * turn) * norm;
    V xn = yn * turn + xs * keep + s;
    if (kGain) {
      V g;
      loadLanes(g, gain + k);
      xn = xn * g;
    }
    xn = xn * norm;
    const V sum = ys + yn;
    loadLanes(cmy, b.couplingMouthY + k);
    loadLanes(cmx, b.couplingMouthX + k);
    loadLanes(cey, b.couplingEndY + k);
    loadLanes(cex, b.couplingEndX + k);
    my += cmy * sum;
    mx += cmx * xn;
    ey += cey * sum;
    ex += cex * xn;
    storeLanes(y + k, yn);
    storeLanes(x + k, xn);
  }
  ModeSums r = {0.0, 0.0, 0.0, 0.0};
  for (uint32_t l = 0; l < kWidth; ++l) {
    r.mouthY += my[l];
    r.mouthX += mx[l];
    r.endY += ey[l];
    r.endX += ex[l];
  }
  for (; k < n; ++k) {
    const double xs = x[k], ys = y[k];
    const double yn = (b.keep[k] * ys - xs * b.turn[k]) * b.norm[k];
    double xn = yn * b.turn[k] + xs * b.keep[k] + src;
    if (kGain) xn = xn * gain[k];
    xn = xn * b.norm[k];
    const double sum = ys + yn;
    r.mouthY += b.couplingMouthY[k] * sum;
    r.mouthX += b.couplingMouthX[k] * xn;
    r.endY += b.couplingEndY[k] * sum;
    r.endX += b.couplingEndX[k] * xn;
    y[k] = yn;
    x[k] = xn;
  }
  return r;
}

ModeSums stepModesNarrow(const ModeBank& b, const double* gain, double src) {
  return gain == nullptr ? stepModes<Lanes2, false>(b, nullptr, src)
                         : stepModes<Lanes2, true>(b, gain, src);
}

#if VESK_VOICE_AVX
// Four modes per lane group; no fused operations, so the values match the narrow form up to
// the order of the sums.
__attribute__((target("avx"))) ModeSums stepModesWide(const ModeBank& b, const double* gain,
                                                      double src) {
  return gain == nullptr ? stepModes<Lanes4, false>(b, nullptr, src)
                         : stepModes<Lanes4, true>(b, gain, src);
}
#endif

// How far behind the newest delay-line entry the jet reads after `delaySamples` of travel. The
// newest entry is the previous sample's, already one sample old, so the read reaches one
// sample less far back; a travel shorter than that meets the newest entry. Without this the
// jet would lag its travel time by a whole sample, which at the top of the compass is a
// sizeable part of the period: those pipes would sound flat, or jump between regimes.
inline double jetLookBack(double delaySamples) {
  return delaySamples > 1.0 ? delaySamples - 1.0 : 0.0;
}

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

// The mouth velocity as the jet meets it after `delaySamples` of travel, interpolated between
// the two neighbouring entries (see jetLookBack).
double FlueSynthesis::readDelay(double delaySamples) const {
  const size_t length = delayLine.size();
  // Compared as doubles, before any conversion: a delay beyond every integer range (or not a
  // number) must still fail cleanly. For d >= 0, floor(d) + 1 < L exactly when d + 1 < L.
  if (!(delaySamples >= 0.0 && delaySamples + 1.0 < static_cast<double>(length)))
    internalError("./eng/circular_buffer.h", 29);
  const double back = jetLookBack(delaySamples);
  const size_t n = static_cast<size_t>(back);
  const double frac = back - static_cast<double>(n);
  const size_t i0 = delayPos >= n ? delayPos - n : delayPos + length - n;
  const size_t i1 = i0 == 0 ? length - 1 : i0 - 1;
  return (1.0 - frac) * delayLine[i0] + frac * delayLine[i1];
}

void FlueSynthesis::primeJet() {
  const double u = jetVelocity;
  const double d = cutUp.value / (convectionRatio * u) * sampleRate;
  const double v = readDelay(d);
  const double eta = (v * jetGain / u - labiumOffset.value) / jetHalfWidth;
  jetFlow = jetFlowPrev = u * jetTanh(eta);
}

void FlueSynthesis::runBlock() {
  const bool wide = VESK_VOICE_AVX && (cpuFeatures & CpuFeature::AVX) != 0;
  if (glideCountdown >= 1) {
    if (wide)
      runSamples<true, true>();
    else
      runSamples<true, false>();
  } else {
    if (wide)
      runSamples<false, true>();
    else
      runSamples<false, false>();
  }
}

// The voice's running state lives in locals for the block (written back at its end), so the
// compiler keeps it in registers instead of reloading it around every store to a buffer.
template <bool kGlide, bool kWide>
void FlueSynthesis::runSamples() {
  const uint32_t n = modeCount;
  const uint32_t frames = blockSize;
  const size_t length = delayLine.size();
  double* const line = delayLine.data();
  float* const out0 = output.channel(0);
  float* const out1 = output.channels == 2 ? output.channel(1) : nullptr;
  const double fs = sampleRate, dt = samplePeriod;
  const double u0 = onsetVelocity, du = onsetWidth, convection = convectionRatio;
  const double loss = lossCoefficient, target = targetAmplitude, rho = airDensity;
  const double fadeFrom = fadeStart, fadeLength = fadeTime, fadeEnd = fadeStart + fadeTime;
  const double* const supply = supplyFlow.data();
  const double* const wobble = fluctuation.data();
  const double* const noise = jetNoise.data();
  const double* const envelope = noiseEnvelope.data();
  const double* const radiated = radiatedNoiseIn.data();
  const double* const weight = boostWeight.data();
  double* const gains = modeGain.data();

  ModeBank bank;
  bank.count = n;
  bank.x = x.data();
  bank.y = y.data();
  bank.keep = modeKeep.data();
  bank.turn = modeTurn.data();
  bank.norm = modeNorm.data();
  if (kGlide) {
    double* const c = glideCoupling_.data();
    bank.couplingMouthX = c;
    bank.couplingMouthY = c + n;
    bank.couplingEndX = c + 2 * static_cast<size_t>(n);
    bank.couplingEndY = c + 3 * static_cast<size_t>(n);
  } else {
    bank.couplingMouthX = mouthCouplingX.data();
    bank.couplingMouthY = mouthCouplingY.data();
    bank.couplingEndX = endCouplingX.data();
    bank.couplingEndY = endCouplingY.data();
  }

  // Glided quantities: fixed for a steady block, re-read after every glide step.
  double cut = 0, offset = 0, flowScale = 0, jetGainNow = 0, halfWidth = 0, driveGain = 0;
  double radiatedLevel = 0, mouthGain = 0, endGain = 0;
  auto loadGlided = [&] {
    cut = cutUp.value;
    offset = labiumOffset.value;
    flowScale = static_cast<double>(flueHeight.value) * mouthWidth.value * rho;
    jetGainNow = jetGain;
    halfWidth = jetHalfWidth;
    driveGain = jetDriveGain;
    radiatedLevel = radiatedNoiseLevel;
    mouthGain = mouthRadiationGain.value;
    endGain = endRadiationGain.value;
  };
  loadGlided();

  double mPrev = mouthVelocityPrev, ePrev = endVelocityPrev, rPrev = radiatedNoisePrev;
  double uPrev = jetVelocityPrev, qPrev = jetFlowPrev;
  double m = mouthVelocity, e = endVelocity, r = radiatedNoise, u = jetVelocity, q = jetFlow;
  double s = onset, drive = jetDrive, turb = turbulence, lossTerm = mouthLoss;
  bool supplyOn = supplyActive, boost = boostActive;
  double amp = amplitude, t = time;
  size_t pos = delayPos;
  int32_t boostStart = boostStartSample;
  VaryingScalar boostRamp = boostScalar;
  int32_t countdown = glideCountdown;
  BiquadInRegisters mouth(mouthFilter), env(envelopeFilter);

  // Without a boost the gains stay as they are; the common case of all ones skips them.
  bool unitGains = true;
  for (uint32_t k = 0; k < n; ++k) unitGains = unitGains && gains[k] == 1.0;

  // The jet of one sample. It reads the delay line `whole` and `whole` + 1 samples behind the
  // newest value (see readDelay), and its supply only follows the previous velocity; so when
  // `whole` is at least one its jet can be computed while the modes of the sample before are
  // still being stepped, and the two long chains overlap. The values are the same either way.
  struct Jet {
    double u, s, q, drive, turb;
    bool supplyOn, active;
    size_t whole;
  };
  auto jetAt = [&](uint32_t i, size_t newest, double uBefore, bool supplyBefore,
                   double qBefore) __attribute__((always_inline)) {
    Jet j;
    j.supplyOn = supplyBefore;
    // Wind supply: once it has died away it stays off until a press or a reset.
    j.u = 0.0;
    if (supplyBefore) {
      j.u = (supply[i] + wobble[i]) / flowScale;
      if (j.u < uBefore && j.u < 0.001) {
        j.u = 0.0;
        j.supplyOn = false;
      }
    }
    const double uj = j.u;
    // Jet: onset factor, travel delay, deflection and flow split at the labium.
    if (uj <= u0 + du) {
      j.active = uj > u0;
      j.s = j.active ? smoothStep((uj - u0) / du) : 0.0;
      if (j.s > 1.0) j.s = 1.0;
      if (j.s < 0.0) j.s = 0.0;
    } else {
      j.s = 1.0;
      j.active = uj > u0;
    }
    j.whole = 0;
    if (!j.active) {
      j.drive = 0.0;
      j.turb = 0.0;
      j.q = qBefore;
    } else {
      const double d = cut / (convection * uj) * fs;
      // As readDelay: compared as doubles before any conversion.
      if (!(d >= 0.0 && d + 1.0 < static_cast<double>(length)))
        internalError("./eng/circular_buffer.h", 29);
      const double back = jetLookBack(d);
      j.whole = static_cast<size_t>(back);
      const double frac = back - static_cast<double>(j.whole);
      const size_t i0 = newest >= j.whole ? newest - j.whole : newest + length - j.whole;
      const size_t i1 = i0 == 0 ? length - 1 : i0 - 1;
      const double v = (1.0 - frac) * line[i0] + frac * line[i1];
      const double eta = (v * jetGainNow / uj - offset) / halfWidth;
      j.q = uj * jetTanh(eta);
      j.drive = (j.q - qBefore) * driveGain;
      j.turb = noise[i] * envelope[i];
    }
    return j;
  };
  Jet ahead{};
  bool haveAhead = false;

  for (uint32_t i = 0; i < frames; ++i) {
    if (static_cast<int64_t>(i) == boostStart) {
      boostStart = -1;
      boostRamp.setTarget(static_cast<float>(boostAmount), static_cast<float>(boostSteps));
      boost = true;
    }
    boostRamp.advance();
    if (kGlide) {
      stepGlide();
      loadGlided();
    }

    const Jet jet = haveAhead ? ahead : jetAt(i, pos, uPrev, supplyOn, qPrev);
    u = jet.u;
    supplyOn = jet.supplyOn;
    s = jet.s;
    q = jet.q;
    drive = jet.drive;
    turb = jet.turb;
    haveAhead = false;
    // The next sample's jet, unless it needs the value this sample is about to produce (or a
    // glide step will change its constants first).
    if (!kGlide && i + 1 < frames) {
      ahead = jetAt(i + 1, pos + 1 == length ? 0 : pos + 1, u, supplyOn, q);
      haveAhead = !ahead.active || ahead.whole >= 1;
    }

    lossTerm = std::fabs(mPrev) * loss * mPrev;

    // Attack boost: extra mode gain until the fundamental reaches its steady amplitude.
    if (boost) {
      const double da = (target - amp) / target;
      if (da <= 0.0) {
        boost = false;
        boostRamp.setTarget(0.0f, 0.0f);
        for (uint32_t k = 0; k < n; ++k) gains[k] = 1.0;
        unitGains = true;
      } else {
        const double beta = boostRamp.value;
        for (uint32_t k = 0; k < n; ++k) gains[k] = weight[k] * beta * s * da + 1.0;
        unitGains = false;
      }
    }
    const double src = (turb + drive) * s + lossTerm;
    const double* const gain = unitGains ? nullptr : gains;
#if VESK_VOICE_AVX
    const ModeSums sums =
        kWide ? stepModesWide(bank, gain, src) : stepModesNarrow(bank, gain, src);
#else
    const ModeSums sums = stepModesNarrow(bank, gain, src);
#endif
    const double mIn = 0.5 * sums.mouthY + sums.mouthX;
    e = sums.endX + 0.5 * sums.endY;
    m = mouth.tick(static_cast<float>(mIn));
    const double x0 = n != 0 ? bank.x[0] : 0.0, y0 = n != 0 ? bank.y[0] : 0.0;
    amp = env.tick(static_cast<float>(std::sqrt(y0 * y0 + x0 * x0)));
    pos = pos + 1 == length ? 0 : pos + 1;
    line[pos] = m;

    r = radiatedLevel * s * radiated[i];

    // Radiation: the time derivative of the velocities, faded in over the first period.
    const double dMouth = ((r + m) - (mPrev + rPrev)) * fs;
    const double dEnd = ((r + e) - (ePrev + rPrev)) * fs;
    double phi;
    if (t < fadeFrom)
      phi = 0.0;
    else if (t >= fadeEnd)
      phi = 1.0;
    else
      phi = smoothStep((t - fadeFrom) / fadeLength);
    out0[i] = static_cast<float>(mouthGain * dMouth * phi);
    if (out1 != nullptr) out1[i] = static_cast<float>(phi * endGain * dEnd);

    uPrev = u;
    qPrev = q;
    mPrev = m;
    ePrev = e;
    rPrev = r;
    t += dt;
    if (kGlide) --countdown;
  }

  mouthVelocity = m;
  mouthVelocityPrev = mPrev;
  endVelocity = e;
  endVelocityPrev = ePrev;
  radiatedNoise = r;
  radiatedNoisePrev = rPrev;
  jetVelocity = u;
  jetVelocityPrev = uPrev;
  jetFlow = q;
  jetFlowPrev = qPrev;
  onset = s;
  jetDrive = drive;
  turbulence = turb;
  mouthLoss = lossTerm;
  supplyActive = supplyOn;
  boostActive = boost;
  amplitude = amp;
  time = t;
  delayPos = static_cast<uint32_t>(pos);
  boostStartSample = boostStart;
  boostScalar = boostRamp;
  glideCountdown = countdown;
  mouth.store(mouthFilter);
  env.store(envelopeFilter);
}

template void FlueSynthesis::runSamples<true, false>();
template void FlueSynthesis::runSamples<false, false>();
template void FlueSynthesis::runSamples<true, true>();
template void FlueSynthesis::runSamples<false, true>();

}  // namespace vesk
