// The flue voice's block loop and the lane arithmetic under it, included by jet_resonator.cc
// once per instruction set (VESK_LANES_NS names the set's namespace, VESK_LANES_RUN its
// FlueLanes member): code compiled for the set from the start keeps its vector comparisons
// and selects whole, where a generic template would have them split into scalars before
// being inlined into a function built for the set.

#include "bas/math_constants.h"
#include "eng/voice_lanes.h"

namespace vesk {
namespace {
namespace VESK_LANES_NS {

// What the physics needs of a lane type beyond its arithmetic: its width, its comparison
// results, its single-precision twin and access to one lane.
template <typename V>
struct Lanes;

template <>
struct Lanes<double> {
  static constexpr uint32_t kWidth = 1;
  typedef bool Mask;
  typedef int64_t Bits;
  typedef float Floats;
  typedef uint32_t Words;
  static double get(double v, uint32_t) { return v; }
  static void set(double& v, uint32_t, double x) { v = x; }
  static bool getMask(bool m, uint32_t) { return m; }
  static void setMask(bool& m, uint32_t, bool x) { m = x; }
  static bool any(bool m) { return m; }
  static bool notMask(bool m) { return !m; }
  static float toFloats(double v) { return static_cast<float>(v); }
  static double fromFloats(float v) { return v; }
  static int64_t bits(double v) {
    int64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  }
  static double fromBits(int64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  }
};

template <typename V, typename M, typename F, uint32_t W>
struct VectorLanes {
  static constexpr uint32_t kWidth = W;
  typedef M Mask;
  typedef M Bits;
  typedef F Floats;
  typedef uint32_t Words __attribute__((vector_size(W * sizeof(uint32_t))));
  static double get(const V& v, uint32_t l) { return v[l]; }
  static void set(V& v, uint32_t l, double x) { v[l] = x; }
  static bool getMask(const M& m, uint32_t l) { return m[l] != 0; }
  static void setMask(M& m, uint32_t l, bool x) { m[l] = x ? -1 : 0; }
  static bool any(const M& m) {
    int64_t a = 0;
    for (uint32_t l = 0; l < W; ++l) a |= m[l];
    return a != 0;
  }
  static M notMask(const M& m) { return ~m; }
  static F toFloats(const V& v) { return __builtin_convertvector(v, F); }
  static V fromFloats(const F& v) { return __builtin_convertvector(v, V); }
  static M bits(const V& v) { return (M)v; }  // same size: the bits as they are
  static V fromBits(const M& b) { return (V)b; }
};

template <>
struct Lanes<Lanes2> : VectorLanes<Lanes2, Mask2, Floats2, 2> {};
#if VESK_VOICE_AVX
template <>
struct Lanes<Lanes4> : VectorLanes<Lanes4, Mask4, Floats4, 4> {};
template <>
struct Lanes<Lanes8> : VectorLanes<Lanes8, Mask8, Floats8, 8> {};
#endif

template <typename V>
VESK_LANE_INLINE V splat(double x) {
  return V{} + x;
}

template <typename V>
VESK_LANE_INLINE V smoothStep(const V& t) {
  return t * t * t * (10.0 - 15.0 * t + 6.0 * t * t);
}

// exp of |x| <= 700 (or NaN, which stays NaN): Cody-Waite reduction by ln 2 and the
// degree-13 Taylor polynomial on |r| <= ln2/2, within a few units in the last place of the
// library's.
template <typename V>
VESK_LANE_INLINE V expWithin700(const V& x) {
  typedef Lanes<V> L;
  const double kShift = 0x1.8p52;
  const V k = x * 1.4426950408889634 + kShift;  // nearest integer, in the low mantissa bits
  const V n = k - kShift;
  const V r = (x - n * 6.93147180369123816490e-01) - n * 1.90821492927058770002e-10;
  // Estrin's scheme: the same polynomial in four levels instead of a chain of thirteen, as
  // the jet lies on the path from one sample to the next.
  const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const V p01 = 1.0 + r, p23 = 0.5 + r * (1.0 / 6.0);
  const V p45 = 1.0 / 24.0 + r * (1.0 / 120.0), p67 = 1.0 / 720.0 + r * (1.0 / 5040.0);
  const V p89 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
  const V p1011 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
  const V p1213 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
  const V p03 = p01 + r2 * p23, p47 = p45 + r2 * p67, p811 = p89 + r2 * p1011;
  const V p07 = p03 + r4 * p47, p813 = p811 + r4 * p1213;
  const V p = p07 + r8 * p813;
  const auto shift = L::bits(splat<V>(kShift));
  // The biased exponent lies in 13..2033 for every x taken here; the mask only keeps a NaN's
  // bits from being shifted as a negative number (p is NaN then anyway).
  return p * L::fromBits(((L::bits(k) - shift + 1023) & 0x7ff) << 52);
}

// exp of x <= 0; below -700 the result is held at exp(-700), which no caller can tell from 0.
template <typename V>
VESK_LANE_INLINE V expNonPositive(const V& x) {
  return expWithin700(x < -700.0 ? splat<V>(-700.0) : x);
}

// exp of any x, held at exp(±700) beyond: the jet's growth over the cut-up, computed alike
// by a voice alone and by voices in lanes so that both glide to the same bits.
template <typename V>
VESK_LANE_INLINE V expHeld(V x) {
  x = x < -700.0 ? splat<V>(-700.0) : x;
  return expWithin700(x > 700.0 ? splat<V>(700.0) : x);
}

// tanh through one exp: off by a few units in the last place; the jet only uses U·tanh and
// differences of such flows. NaN stays NaN and ±inf gives ±1.
template <typename V>
VESK_LANE_INLINE V jetTanh(const V& x) {
  const V a = x < 0.0 ? -x : x;
  const V t = expNonPositive(-2.0 * a);
  const V r = (1.0 - t) / (1.0 + t);
  return x < 0.0 ? -r : r;
}

template <typename V>
VESK_LANE_INLINE V squareRoot(V v) {
  for (uint32_t l = 0; l < Lanes<V>::kWidth; ++l)
    Lanes<V>::set(v, l, std::sqrt(Lanes<V>::get(v, l)));
  return v;
}

// The jet's coefficients from the cut-up w and the flue height h: its half width, its growth
// factor e over the cut-up, its gain e·h, the flow's deflection scale and the drive gain. One
// definition for a voice alone and for voices in lanes.
template <typename V>
struct JetShape {
  V halfWidth, growth, gain, delta, driveGain;
  VESK_LANE_INLINE JetShape(const V& w, const V& h, const V& widthRatio, const V& growthRate,
                            const V& density, const V& period) {
    typedef Lanes<V> L;
    halfWidth = widthRatio * h;
    growth = expHeld(w * growthRate / h);
    gain = growth * h;
    delta = (4.0 / kPi) * squareRoot(L::fromFloats(L::toFloats(2.0 * w * h)));
    driveGain = halfWidth * density * delta / (w * period);
  }
};

// Entry at[l] of line l in every lane l.
template <typename V, typename B, size_t... l>
VESK_LANE_INLINE V readLanes(double* const* line, const B& at, std::index_sequence<l...>) {
  return V{line[l][at[l]]...};
}

// Sums of one sample over the modes: the y terms use y + yNew, so each is twice its share of
// the mean ȳ; halving the sum afterwards is exact.
template <typename V>
struct ModeSums {
  V mouthY, mouthX, endY, endX;
};

// Both half steps of every mode, in place (y and x take the new values at once: nothing reads
// the old ones after their own mode). The source does not depend on the half step, so one
// pass does both. Multiplying by a unit gain is exact, so kGain = false (every gain 1) gives
// the same values as the gain path. Partial sums shorten the chain of additions, which lies on
// the path from one sample to the next.
constexpr uint32_t kSums = 4;

// One mode's step (its half step, then the source-driven step) and its share of the sums.
template <typename T, bool kGain>
VESK_LANE_INLINE void stepMode(T& x, T& y, const T& keep, const T& turn, const T& norm,
                               const T& gain, const T& cmx, const T& cmy, const T& cex,
                               const T& cey, const T& src, ModeSums<T>& sums) {
  const T xs = x, ys = y;
  const T yn = (keep * ys - xs * turn) * norm;
  T xn = yn * turn + xs * keep + src;
  if (kGain) xn = xn * gain;
  xn = xn * norm;
  const T sum = ys + yn;
  sums.mouthY += cmy * sum;
  sums.mouthX += cmx * xn;
  sums.endY += cey * sum;
  sums.endX += cex * xn;
  y = yn;
  x = xn;
}

// The partial sums folded pairwise into the first.
template <typename T>
VESK_LANE_INLINE ModeSums<T> foldSums(ModeSums<T>* a) {
  for (uint32_t p = kSums / 2; p != 0; p /= 2)
    for (uint32_t i = 0; i < p; ++i) {
      a[i].mouthY += a[i + p].mouthY;
      a[i].mouthX += a[i + p].mouthX;
      a[i].endY += a[i + p].endY;
      a[i].endX += a[i + p].endX;
    }
  return a[0];
}

template <typename V, bool kGain>
VESK_LANE_INLINE ModeSums<V> stepModes(uint32_t n, V* __restrict x, V* __restrict y,
                                       const V* keep, const V* turn, const V* norm,
                                       const V* gain, const V* cmx, const V* cmy,
                                       const V* cex, const V* cey, const V& src) {
  // The partial sums as named variables, not an array: GCC keeps an array of them in memory
  // and zeroes it there every sample.
  static_assert(kSums == 4, "four partial sums");
  ModeSums<V> a0 = {}, a1 = {}, a2 = {}, a3 = {};
  // Indices as wide as pointers, so that they need no widening at every access.
  auto one = [&](size_t j, ModeSums<V>& sums) __attribute__((always_inline)) {
    stepMode<V, kGain>(x[j], y[j], keep[j], turn[j], norm[j], kGain ? gain[j] : src, cmx[j],
                       cmy[j], cex[j], cey[j], src, sums);
  };
  size_t k = 0;
  for (; k + kSums <= n; k += kSums) {
    one(k, a0);
    one(k + 1, a1);
    one(k + 2, a2);
    one(k + 3, a3);
  }
  if (k < n) one(k, a0);
  if (k + 1 < n) one(k + 1, a1);
  if (k + 2 < n) one(k + 2, a2);
  ModeSums<V> a[kSums] = {a0, a1, a2, a3};
  return foldSums(a);
}

// One voice's modes, several modes per vector M instead of one voice per lane: lane p of the
// accumulators sums the modes k = p (mod kSums) as stepModes' partial sums do, in the same
// order, and the remainder adds to the same sums; so the result is stepModes<double>' to the
// bit.
template <typename M, bool kGain>
VESK_LANE_INLINE ModeSums<double> stepModesAcross(uint32_t n, double* __restrict x,
                                                  double* __restrict y, const double* keep,
                                                  const double* turn, const double* norm,
                                                  const double* gain, const double* cmx,
                                                  const double* cmy, const double* cex,
                                                  const double* cey, double src) {
  constexpr uint32_t kM = sizeof(M) / sizeof(double);
  constexpr uint32_t kAcc = kSums / kM;
  static_assert(kSums % kM == 0, "whole accumulators");
  auto load = [](const double* p) __attribute__((always_inline)) {
    M v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  M srcs;
  for (uint32_t l = 0; l < kM; ++l) srcs[l] = src;
  ModeSums<M> acc[kAcc] = {};
  size_t k = 0;
  for (; k + kSums <= n; k += kSums)
#pragma GCC unroll 2
    for (uint32_t a = 0; a < kAcc; ++a) {
      const size_t j = k + a * kM;
      M xj = load(x + j), yj = load(y + j);
      stepMode<M, kGain>(xj, yj, load(keep + j), load(turn + j), load(norm + j),
                         kGain ? load(gain + j) : srcs, load(cmx + j), load(cmy + j),
                         load(cex + j), load(cey + j), srcs, acc[a]);
      std::memcpy(x + j, &xj, sizeof xj);
      std::memcpy(y + j, &yj, sizeof yj);
    }
  ModeSums<double> part[kSums];
  for (uint32_t p = 0; p < kSums; ++p) {
    const ModeSums<M>& s = acc[p / kM];
    part[p] = {s.mouthY[p % kM], s.mouthX[p % kM], s.endY[p % kM], s.endX[p % kM]};
  }
  for (uint32_t p = 0; k < n; ++k, ++p)
    stepMode<double, kGain>(x[k], y[k], keep[k], turn[k], norm[k], kGain ? gain[k] : src,
                            cmx[k], cmy[k], cex[k], cey[k], src, part[p]);
  return foldSums(part);
}

}  // namespace VESK_LANES_NS
}  // namespace

template <typename V, typename M, bool kGlide>
VESK_LANE_INLINE void FlueLanes::VESK_LANES_RUN(FlueSynthesis* const* voices, uint32_t count) {
  using namespace VESK_LANES_NS;
  typedef Lanes<V> L;
  typedef typename L::Mask Mask;
  typedef typename L::Floats Floats;
  typedef typename L::Bits Bits;
  constexpr uint32_t kW = L::kWidth;
  FlueSynthesis* vp[kW];
  for (uint32_t l = 0; l < kW; ++l) vp[l] = voices[l < count ? l : count - 1];
  const uint32_t frames = vp[0]->blockSize;
  // A voice with fewer modes than the group gets silent ones (no coupling, no state): they
  // stay at zero and add exact zeros to its sums.
  uint32_t n = 0;
  for (uint32_t l = 0; l < kW; ++l) n = vp[l]->modeCount > n ? vp[l]->modeCount : n;

  // The mode bank: the voice's own arrays for one lane, interleaved copies for several.
  constexpr uint32_t kRoom = kW == 1 ? 1 : kMaxModes;
  alignas(64) V laneX[kRoom], laneY[kRoom], laneKeep[kRoom], laneTurn[kRoom], laneNorm[kRoom],
      laneGain[kRoom], laneWeight[kRoom], laneCmx[kRoom], laneCmy[kRoom], laneCex[kRoom],
      laneCey[kRoom];
  V *bx, *by, *bkeep, *bturn, *bnorm, *bgain, *bweight, *bcmx, *bcmy, *bcex, *bcey;
  bool glides[kW];
  bool anyGlide = false;
  for (uint32_t l = 0; l < kW; ++l) {
    glides[l] = kGlide && vp[l]->glideCountdown >= 1;
    anyGlide = anyGlide || glides[l];
  }
  // Glide mode reads the current coupling ramp values (four runs of N in glideCoupling_).
  auto couplingOf = [](FlueSynthesis& v, bool glide, uint32_t run) -> double* {
    if (glide) return v.glideCoupling_.data() + run * static_cast<size_t>(v.modeCount);
    std::vector<double>* const base[4] = {&v.mouthCouplingX, &v.mouthCouplingY,
                                          &v.endCouplingX, &v.endCouplingY};
    return base[run]->data();
  };
  auto loadCoefficients = [&](uint32_t l) __attribute__((always_inline)) {
    FlueSynthesis& v = *vp[l];
    const double* c[4];
    for (uint32_t run = 0; run < 4; ++run) c[run] = couplingOf(v, glides[l], run);
    const uint32_t own = v.modeCount;
    for (uint32_t k = 0; k < n; ++k) {
      L::set(bkeep[k], l, k < own ? v.modeKeep[k] : 0.0);
      L::set(bturn[k], l, k < own ? v.modeTurn[k] : 0.0);
      L::set(bnorm[k], l, k < own ? v.modeNorm[k] : 0.0);
      L::set(bcmx[k], l, k < own ? c[0][k] : 0.0);
      L::set(bcmy[k], l, k < own ? c[1][k] : 0.0);
      L::set(bcex[k], l, k < own ? c[2][k] : 0.0);
      L::set(bcey[k], l, k < own ? c[3][k] : 0.0);
    }
  };
  if constexpr (kW == 1) {
    FlueSynthesis& v = *vp[0];
    bx = v.x.data();
    by = v.y.data();
    bkeep = v.modeKeep.data();
    bturn = v.modeTurn.data();
    bnorm = v.modeNorm.data();
    bgain = v.modeGain.data();
    bweight = v.boostWeight.data();
    bcmx = couplingOf(v, glides[0], 0);
    bcmy = couplingOf(v, glides[0], 1);
    bcex = couplingOf(v, glides[0], 2);
    bcey = couplingOf(v, glides[0], 3);
  } else {
    bx = laneX, by = laneY, bkeep = laneKeep, bturn = laneTurn, bnorm = laneNorm;
    bgain = laneGain, bweight = laneWeight;
    bcmx = laneCmx, bcmy = laneCmy, bcex = laneCex, bcey = laneCey;
    for (uint32_t l = 0; l < kW; ++l) {
      const FlueSynthesis& v = *vp[l];
      const uint32_t own = v.modeCount;
      for (uint32_t k = 0; k < n; ++k) {
        L::set(bx[k], l, k < own ? v.x[k] : 0.0);
        L::set(by[k], l, k < own ? v.y[k] : 0.0);
        L::set(bgain[k], l, k < own ? v.modeGain[k] : 1.0);
        L::set(bweight[k], l, k < own ? v.boostWeight[k] : 0.0);
      }
      loadCoefficients(l);
    }
  }

  // Per-lane constants, and the glided ones (fixed for a steady block, re-read after every
  // glide step).
  // Divisors that stay fixed over a steady block are taken as reciprocals: a division costs
  // several multiplications, and the difference lies in the last bit of a double.
  V fs, dt, u0, perOnsetWidth, onsetEnd, loss, target, fadeFrom, fadeLength, fadeEnd;
  V offset, perFlowScale, travel, jetGainNow, perHalfWidth, driveGain, radiatedLevel, mouthGain,
      endGain;
  auto loadGlided = [&](uint32_t l) __attribute__((always_inline)) {
    const FlueSynthesis& v = *vp[l];
    L::set(travel, l, v.cutUp.value / v.convectionRatio * v.sampleRate);
    L::set(offset, l, v.labiumOffset.value);
    L::set(perFlowScale, l, 1.0 / (static_cast<double>(v.flueHeight.value) *
                                   v.mouthWidth.value * v.airDensity));
    L::set(jetGainNow, l, v.jetGain);
    L::set(perHalfWidth, l, 1.0 / v.jetHalfWidth);
    L::set(driveGain, l, v.jetDriveGain);
    L::set(radiatedLevel, l, v.radiatedNoiseLevel);
    L::set(mouthGain, l, v.mouthRadiationGain.value);
    L::set(endGain, l, v.endRadiationGain.value);
  };

  // Running state.
  V mPrev, ePrev, rPrev, uPrev, qPrev, m, e, r, u, q, s, drive, turb, lossTerm, amp, t;
  Mask supplyOn, boost;
  lanes::Biquad<Floats> mouth, env;
  double* line[kW];
  size_t length[kW], pos[kW];
  // The newest entries and the line lengths again in lanes, for the look-back in lanes.
  Bits posLanes = {}, lengthLanes = {};
  // Lanes whose block takes one fed flow and one noise level (see
  // FlueSynthesis::useBlockInputs), and the lanes whose inputs are read from their arrays.
  Mask steadyLanes = {};
  V steadyFed = {}, steadyLevel = {};
  uint32_t gathered[kW], gatherCount = 0;
  const double *supply[kW], *wobble[kW], *noise[kW], *envelope[kW], *radiated[kW];
  // Several voices draw their turbulence here, lane by lane as FlueSynthesis::fillNoise draws
  // it for one, instead of writing it out per voice and reading it back.
  typedef typename L::Words Words;
  Words noiseX = {}, noiseY = {}, noiseZ = {}, noiseW = {};
  lanes::Biquad<Floats> shape0 = {}, shape1 = {}, jetShaping = {}, radiatedShaping = {};
  float *out0[kW], *out1[kW];
  int32_t boostStart[kW], countdown[kW];
  VaryingScalar boostRamp[kW];
  V lineLength;
  for (uint32_t l = 0; l < kW; ++l) {
    FlueSynthesis& v = *vp[l];
    L::set(fs, l, v.sampleRate);
    L::set(dt, l, v.samplePeriod);
    L::set(u0, l, v.onsetVelocity);
    L::set(perOnsetWidth, l, 1.0 / v.onsetWidth);
    L::set(onsetEnd, l, v.onsetVelocity + v.onsetWidth);
    L::set(loss, l, v.lossCoefficient);
    L::set(target, l, v.targetAmplitude);
    L::set(fadeFrom, l, v.fadeStart);
    L::set(fadeLength, l, v.fadeTime);
    L::set(fadeEnd, l, v.fadeStart + v.fadeTime);
    loadGlided(l);
    L::set(mPrev, l, v.mouthVelocityPrev);
    L::set(ePrev, l, v.endVelocityPrev);
    L::set(rPrev, l, v.radiatedNoisePrev);
    L::set(uPrev, l, v.jetVelocityPrev);
    L::set(qPrev, l, v.jetFlowPrev);
    L::set(m, l, v.mouthVelocity);
    L::set(e, l, v.endVelocity);
    L::set(r, l, v.radiatedNoise);
    L::set(u, l, v.jetVelocity);
    L::set(q, l, v.jetFlow);
    L::set(s, l, v.onset);
    L::set(drive, l, v.jetDrive);
    L::set(turb, l, v.turbulence);
    L::set(lossTerm, l, v.mouthLoss);
    L::set(amp, l, v.amplitude);
    L::set(t, l, v.time);
    L::setMask(supplyOn, l, v.supplyActive);
    L::setMask(boost, l, v.boostActive);
    mouth.load(l, v.mouthFilter);
    env.load(l, v.envelopeFilter);
    line[l] = v.delayLine.data();
    length[l] = v.delayLine.size();
    L::set(lineLength, l, static_cast<double>(length[l]));
    pos[l] = v.delayPos;
    lanes::set(posLanes, l, static_cast<int64_t>(pos[l]));
    lanes::set(lengthLanes, l, static_cast<int64_t>(length[l]));
    supply[l] = v.flowIn_;
    wobble[l] = v.wobbleIn_;
    noise[l] = v.jetNoiseIn_;
    if constexpr (kW != 1) {
      lanes::set(noiseX, l, v.noiseRandom.x);
      lanes::set(noiseY, l, v.noiseRandom.y);
      lanes::set(noiseZ, l, v.noiseRandom.z);
      lanes::set(noiseW, l, v.noiseRandom.w);
      shape0.load(l, v.noiseShape[0]);
      shape1.load(l, v.noiseShape[1]);
      jetShaping.load(l, v.jetNoiseFilter);
      radiatedShaping.load(l, v.radiatedNoiseFilter);
    }
    envelope[l] = v.envelopeIn_;
    L::setMask(steadyLanes, l, v.constantInputs_);
    L::set(steadyFed, l, v.constantFlow_);
    L::set(steadyLevel, l, v.constantNoiseLevel_);
    if (!v.constantInputs_) gathered[gatherCount++] = l;
    radiated[l] = v.radiatedNoiseIn_;
    out0[l] = v.output.channel(0);
    out1[l] = v.output.channels == 2 ? v.output.channel(1) : nullptr;
    boostStart[l] = v.boostStartSample;
    countdown[l] = v.glideCountdown;
    boostRamp[l] = v.boostScalar;
  }

  // Without a boost the gains stay as they are; the common case of all ones skips them.
  bool useGains = false;
  for (uint32_t k = 0; k < n; ++k)
    for (uint32_t l = 0; l < kW; ++l) useGains = useGains || L::get(bgain[k], l) != 1.0;

  // Glide of several voices: each per-mode ramp in lanes as its start and its span (target -
  // start), so that a ramp on its voice's shared glide has the value fraction * span + start
  // and the mode coefficients follow in lanes instead of voice by voice. A ramp standing still
  // has a zero span of its value's sign; one stepping on its own (a continuation after the
  // shared glide) steps on its voice and comes in as the start. The voice's own ramps on the
  // shared glide are brought up to date at its last step or at the end of the block.
  constexpr uint32_t kRampRoom = kW == 1 || !kGlide ? 1 : kMaxModes;
  constexpr uint32_t kRampWords = (kRampKinds * kRampRoom + 63) / 64;
  alignas(64) Floats rampStart[kRampKinds][kRampRoom], rampSpan[kRampKinds][kRampRoom];
  uint64_t onShared[kW][kRampWords], ownSteps[kW][kRampWords];
  uint32_t shared[kW];
  float lastFraction[kW];
  Floats fraction = {};
  // The glided scalars of every lane, and the constants their jet coefficients need.
  Floats glideCutUp = {}, glideHeight = {}, glideWidth = {}, glideOffset = {},
         glideMouthGain = {}, glideEndGain = {};
  V widthRatio = {}, growthRate = {}, density = {}, convection = {};
  auto readGlidedScalars = [&](uint32_t l) __attribute__((always_inline)) {
    const FlueSynthesis& v = *vp[l];
    lanes::set(glideCutUp, l, v.cutUp.value);
    lanes::set(glideHeight, l, v.flueHeight.value);
    lanes::set(glideWidth, l, v.mouthWidth.value);
    lanes::set(glideOffset, l, v.labiumOffset.value);
    lanes::set(glideMouthGain, l, v.mouthRadiationGain.value);
    lanes::set(glideEndGain, l, v.endRadiationGain.value);
  };
  if constexpr (kW != 1 && kGlide) {
    for (uint32_t l = 0; l < kW; ++l) {
      const FlueSynthesis& v = *vp[l];
      readGlidedScalars(l);
      L::set(widthRatio, l, v.jetWidthRatio);
      L::set(growthRate, l, v.jetGrowth);
      L::set(density, l, v.airDensity);
      L::set(convection, l, v.convectionRatio);
    }
  }
  Mask glideMask = {};
  V ownModes = {};
  auto rampOf = [](FlueSynthesis& v, uint32_t bit) -> TanhRamp& {
    return (v.*kRamps[bit / kRampRoom])[bit % kRampRoom];
  };
  auto stillAt = [&](uint32_t l, uint32_t bit, float value) __attribute__((always_inline)) {
    lanes::set(rampStart[bit / kRampRoom][bit % kRampRoom], l, value);
    lanes::set(rampSpan[bit / kRampRoom][bit % kRampRoom], l, std::copysign(0.0f, value));
  };
  // Calls f(bit) for every bit set in `words`.
  auto eachBit = [](const uint64_t* words, auto&& f) __attribute__((always_inline)) {
    for (uint32_t w = 0; w < kRampWords; ++w)
      for (uint64_t b = words[w]; b != 0; b &= b - 1)
        f(w * 64 + static_cast<uint32_t>(__builtin_ctzll(b)));
  };
  if constexpr (kW != 1 && kGlide) {
    for (uint32_t l = 0; l < kW && anyGlide; ++l) {
      FlueSynthesis& v = *vp[l];
      L::setMask(glideMask, l, glides[l]);
      L::set(ownModes, l, static_cast<double>(v.modeCount));
      shared[l] = v.glideRampCount_;
      lastFraction[l] = 0.0f;
      for (uint32_t w = 0; w < kRampWords; ++w) onShared[l][w] = ownSteps[l][w] = 0;
      for (uint32_t kind = 0; kind < kRampKinds; ++kind)
        for (uint32_t k = 0; k < n; ++k) {
          const uint32_t bit = kind * kRampRoom + k;
          if (!glides[l] || k >= v.modeCount) {
            // Not glided in this lane: still and finite (a padded mode's quality factor 1).
            stillAt(l, bit, kind == 1 ? 1.0f : 0.0f);
            continue;
          }
          const TanhRamp& r = rampOf(v, bit);
          if (shared[l] != 0 && r.count == shared[l] && r.total == v.glideSamples) {
            lanes::set(rampStart[kind][k], l, r.start);
            lanes::set(rampSpan[kind][k], l, r.target - r.start);
            onShared[l][bit / 64] |= uint64_t{1} << (bit % 64);
          } else {
            stillAt(l, bit, r.value);
            if (r.count != 0) ownSteps[l][bit / 64] |= uint64_t{1} << (bit % 64);
          }
        }
    }
  }

  // The boost ramps are stepped per lane only while one of them moves or a press is due.
  V beta = {};
  bool rampsMoving = true;
  // The per-sample inputs of a stretch of samples, lane by lane, gathered ahead of it.
  constexpr uint32_t kStretch = kW == 1 ? 1 : 16;
  alignas(64) V fedFlow[kStretch] = {}, jetTurbulence[kStretch], radiatedIn[kStretch],
      noiseLevel[kStretch] = {};

  for (uint32_t i = 0; i < frames; ++i) {
    if (rampsMoving) {
      rampsMoving = false;
      for (uint32_t l = 0; l < kW; ++l) {
        if (static_cast<int64_t>(i) == boostStart[l]) {
          boostStart[l] = -1;
          boostRamp[l].setTarget(static_cast<float>(vp[l]->boostAmount),
                                 static_cast<float>(vp[l]->boostSteps));
          L::setMask(boost, l, true);
        }
        boostRamp[l].advance();
        L::set(beta, l, boostRamp[l].value);
        rampsMoving = rampsMoving || boostRamp[l].steps != 0 ||
                      static_cast<int64_t>(i) < boostStart[l];
      }
    }
    if constexpr (kW == 1) {
      if (anyGlide) {
        vp[0]->stepGlide();
        loadGlided(0);
      }
    } else if (kGlide && anyGlide) {
      for (uint32_t l = 0; l < kW; ++l) {
        if (!glides[l]) continue;
        // A repeated lane shares its voice with the last real one, which steps it already.
        const bool real = l < count;
        FlueSynthesis& v = *vp[l];
        const uint32_t c = shared[l];
        float b = 0.0f, f = 0.0f;
        if (c != 0) {
          b = v.glideCurve_[c];
          f = (b + 1.0f) / 2.0f;
          lastFraction[l] = f;
          shared[l] = c - 1;
        }
        lanes::set(fraction, l, f);
        eachBit(ownSteps[l], [&](uint32_t bit) __attribute__((always_inline)) {
          TanhRamp& r = rampOf(v, bit);
          if (real) v.stepOwnRamp(r);
          stillAt(l, bit, r.value);
        });
        if (c == 1) {
          // The shared glide's last step: each of its ramps lands on its target or carries on
          // alone.
          eachBit(onShared[l], [&](uint32_t bit) __attribute__((always_inline)) {
            TanhRamp& r = rampOf(v, bit);
            if (real) {
              r.count = 1;
              r.stepWith(b);
            }
            stillAt(l, bit, r.value);
            if (r.count != 0) ownSteps[l][bit / 64] |= uint64_t{1} << (bit % 64);
          });
          for (uint32_t w = 0; w < kRampWords; ++w) onShared[l][w] = 0;
        }
        if (real) v.stepGlideScalars(c, b, f);
        readGlidedScalars(l);
      }
      // The jet's coefficients of every gliding lane at once, as loadGlided has them from
      // updateJetCoefficients.
      {
        const V w = L::fromFloats(glideCutUp), h = L::fromFloats(glideHeight);
        const JetShape<V> jet(w, h, widthRatio, growthRate, density, dt);
        travel = glideMask ? w / convection * fs : travel;
        offset = glideMask ? L::fromFloats(glideOffset) : offset;
        perFlowScale = glideMask ? 1.0 / (h * L::fromFloats(glideWidth) * density) : perFlowScale;
        jetGainNow = glideMask ? jet.gain : jetGainNow;
        perHalfWidth = glideMask ? 1.0 / jet.halfWidth : perHalfWidth;
        driveGain = glideMask ? jet.driveGain : driveGain;
        mouthGain = glideMask ? L::fromFloats(glideMouthGain) : mouthGain;
        endGain = glideMask ? L::fromFloats(glideEndGain) : endGain;
      }
      // updateCoefficients' mode part and the coupling ramps' values, in lanes.
      for (uint32_t k = 0; k < n; ++k) {
        const Mask live = glideMask & (splat<V>(k) < ownModes);
        const V fk = L::fromFloats(fraction * rampSpan[0][k] + rampStart[0][k]);
        const Floats qk = fraction * rampSpan[1][k] + rampStart[1][k];
        const V vk = kPi * fk / L::fromFloats(2.0f * qk);
        bnorm[k] = live ? 1.0 / (vk + fs) : bnorm[k];
        bkeep[k] = live ? fs - vk : bkeep[k];
        bturn[k] = live ? -2.0 * kPi * fk : bturn[k];
        bcmx[k] = live ? L::fromFloats(fraction * rampSpan[2][k] + rampStart[2][k]) : bcmx[k];
        bcmy[k] = live ? L::fromFloats(fraction * rampSpan[3][k] + rampStart[3][k]) : bcmy[k];
        bcex[k] = live ? L::fromFloats(fraction * rampSpan[4][k] + rampStart[4][k]) : bcex[k];
        bcey[k] = live ? L::fromFloats(fraction * rampSpan[5][k] + rampStart[5][k]) : bcey[k];
      }
    }

    const uint32_t within = i % kStretch;
    if (within == 0) {
      const uint32_t ahead = frames - i < kStretch ? frames - i : kStretch;
      if constexpr (kW == 1) {
        for (uint32_t j = 0; j < ahead; ++j) {
          fedFlow[j] = steadyLanes ? steadyFed : supply[0][i + j] + wobble[0][i + j];
          jetTurbulence[j] = noise[0][i + j] * (steadyLanes ? steadyLevel : envelope[0][i + j]);
          radiatedIn[j] = radiated[0][i + j];
        }
      } else {
        for (uint32_t g = 0; g < gatherCount; ++g) {
          const uint32_t l = gathered[g];
          for (uint32_t j = 0; j < ahead; ++j) {
            L::set(fedFlow[j], l, supply[l][i + j] + wobble[l][i + j]);
            L::set(noiseLevel[j], l, envelope[l][i + j]);
          }
        }
        if (gatherCount != kW)
          for (uint32_t j = 0; j < ahead; ++j) {
            fedFlow[j] = steadyLanes ? steadyFed : fedFlow[j];
            noiseLevel[j] = steadyLanes ? steadyLevel : noiseLevel[j];
          }
        for (uint32_t j = 0; j < ahead; ++j) {
          // XorShift128::next, then the shaping sections, in every lane.
          const Words t = noiseX ^ (noiseX << 11);
          noiseX = noiseY;
          noiseY = noiseZ;
          noiseZ = noiseW;
          noiseW = noiseW ^ (noiseW >> 19) ^ t ^ (t >> 8);
          const Floats n = __builtin_convertvector(noiseW, Floats) * 2.3283064e-10f - 0.5f;
          const Floats shaped = shape1.tick(shape0.tick(n));
          jetTurbulence[j] = L::fromFloats(jetShaping.tick(shaped)) * noiseLevel[j];
          radiatedIn[j] = L::fromFloats(radiatedShaping.tick(shaped));
        }
      }
    }

    // Wind supply: once it has died away it stays off until a press or a reset.
    const V fed = fedFlow[within] * perFlowScale;
    const Mask diedAway = supplyOn & (fed < uPrev) & (fed < 0.001);
    supplyOn = supplyOn & L::notMask(diedAway);
    u = supplyOn ? fed : splat<V>(0.0);

    // Jet: onset factor, travel delay, deflection and flow split at the labium.
    const Mask active = u > u0;
    V rising = smoothStep((u - u0) * perOnsetWidth);
    rising = rising > 1.0 ? splat<V>(1.0) : rising;
    rising = rising < 0.0 ? splat<V>(0.0) : rising;
    s = u <= onsetEnd ? (active ? rising : splat<V>(0.0)) : splat<V>(1.0);
    const V perU = 1.0 / u;
    const V d = travel * perU;
    // As checkTravel, for every sounding jet at once.
    if (L::any(active & L::notMask((d >= 0.0) & (d + 1.0 < lineLength))))
      internalError("./eng/circular_buffer.h", 29);
    // As readLine at jetLookBack(d), the split of the look-back in lanes: a silent jet looks
    // nowhere and reads nothing.
    V back = d > 1.0 ? d - 1.0 : splat<V>(0.0);
    back = active ? back : splat<V>(0.0);
    V older = {}, newer = {};
    V frac = back;
    if constexpr (kW == 1) {
      if (active) {
        const size_t whole = static_cast<size_t>(back);
        frac = back - static_cast<double>(whole);
        const size_t i0 = pos[0] >= whole ? pos[0] - whole : pos[0] + length[0] - whole;
        newer = line[0][i0];
        older = line[0][i0 == 0 ? length[0] - 1 : i0 - 1];
      }
    } else {
      // The split and the indices in lanes, the entries loaded straight into lanes: building
      // the vectors lane by lane through memory stalls every sample on the store-to-load
      // forwarding. A silent lane looks back by nothing and reads an entry that is dropped.
      const Bits whole = __builtin_convertvector(back, Bits);
      frac = back - __builtin_convertvector(whole, V);
      const Bits i0 = posLanes >= whole ? posLanes - whole : posLanes + lengthLanes - whole;
      const Bits i1 = i0 == 0 ? lengthLanes - 1 : i0 - 1;
      newer = readLanes<V>(line, i0, std::make_index_sequence<kW>());
      older = readLanes<V>(line, i1, std::make_index_sequence<kW>());
    }
    const V delayed = (1.0 - frac) * newer + frac * older;
    const V eta = (delayed * jetGainNow * perU - offset) * perHalfWidth;
    const V flow = u * jetTanh(eta);
    q = active ? flow : qPrev;
    drive = active ? (flow - qPrev) * driveGain : splat<V>(0.0);
    turb = active ? jetTurbulence[within] : splat<V>(0.0);

    lossTerm = (mPrev < 0.0 ? -mPrev : mPrev) * loss * mPrev;

    // Attack boost: extra mode gain until the fundamental reaches its steady amplitude.
    if (L::any(boost)) {
      const V da = (target - amp) / target;
      const Mask reached = boost & (da <= 0.0);
      for (uint32_t l = 0; l < kW; ++l)
        if (L::getMask(reached, l)) boostRamp[l].setTarget(0.0f, 0.0f);
      rampsMoving = rampsMoving || L::any(reached);
      boost = boost & L::notMask(reached);
      for (uint32_t k = 0; k < n; ++k)
        bgain[k] = boost ? bweight[k] * beta * s * da + 1.0 : splat<V>(1.0);
      useGains = L::any(boost);
    }
    const V src = (turb + drive) * s + lossTerm;
    ModeSums<V> sums;
    if constexpr (kW == 1 && !std::is_same_v<M, V>)
      sums = useGains ? stepModesAcross<M, true>(n, bx, by, bkeep, bturn, bnorm, bgain, bcmx,
                                                 bcmy, bcex, bcey, src)
                      : stepModesAcross<M, false>(n, bx, by, bkeep, bturn, bnorm, nullptr, bcmx,
                                                  bcmy, bcex, bcey, src);
    else
      sums = useGains ? stepModes<V, true>(n, bx, by, bkeep, bturn, bnorm, bgain, bcmx, bcmy,
                                           bcex, bcey, src)
                      : stepModes<V, false>(n, bx, by, bkeep, bturn, bnorm, nullptr, bcmx,
                                            bcmy, bcex, bcey, src);
    const V mIn = 0.5 * sums.mouthY + sums.mouthX;
    e = sums.endX + 0.5 * sums.endY;
    m = L::fromFloats(mouth.tick(L::toFloats(mIn)));
    const V x0 = n != 0 ? bx[0] : V{}, y0 = n != 0 ? by[0] : V{};
    amp = L::fromFloats(env.tick(L::toFloats(squareRoot(y0 * y0 + x0 * x0))));
    if constexpr (kW == 1) {
      pos[0] = pos[0] + 1 == length[0] ? 0 : pos[0] + 1;
      line[0][pos[0]] = m;
    } else {
      posLanes = posLanes + 1 == lengthLanes ? Bits{} : posLanes + 1;
      for (uint32_t l = 0; l < kW && l < count; ++l) line[l][posLanes[l]] = L::get(m, l);
    }

    r = radiatedLevel * s * radiatedIn[within];

    // Radiation: the time derivative of the velocities, faded in over the first period.
    const V dMouth = ((r + m) - (mPrev + rPrev)) * fs;
    const V dEnd = ((r + e) - (ePrev + rPrev)) * fs;
    const V phi = !L::any(t < fadeEnd) ? splat<V>(1.0)
                  : t < fadeFrom       ? splat<V>(0.0)
                  : t >= fadeEnd       ? splat<V>(1.0)
                                       : smoothStep((t - fadeFrom) / fadeLength);
    const Floats o0 = L::toFloats(mouthGain * dMouth * phi);
    const Floats o1 = L::toFloats(phi * endGain * dEnd);
    for (uint32_t l = 0; l < count && l < kW; ++l) {
      out0[l][i] = lanes::get(o0, l);
      if (out1[l] != nullptr) out1[l][i] = lanes::get(o1, l);
    }

    uPrev = u;
    qPrev = q;
    mPrev = m;
    ePrev = e;
    rPrev = r;
    t += dt;
    if (anyGlide)
      for (uint32_t l = 0; l < kW; ++l)
        if (glides[l]) --countdown[l];
  }

  for (uint32_t l = 0; l < count && l < kW; ++l) {
    FlueSynthesis& v = *vp[l];
    if constexpr (kW != 1) {
      for (uint32_t k = 0; k < v.modeCount; ++k) {
        v.x[k] = L::get(bx[k], l);
        v.y[k] = L::get(by[k], l);
        v.modeGain[k] = L::get(bgain[k], l);
      }
      if (kGlide && glides[l]) {
        v.updateJetCoefficients();
        v.glideRampCount_ = shared[l];
        const float f = lastFraction[l];
        eachBit(onShared[l], [&](uint32_t bit) __attribute__((always_inline)) {
          TanhRamp& r = rampOf(v, bit);
          r.count = shared[l];
          r.fraction = f;
          r.value = f * (r.target - r.start) + r.start;
        });
        const uint32_t own = v.modeCount;
        double* const coupling = v.glideCoupling_.data();
        for (uint32_t k = 0; k < own; ++k) {
          v.modeKeep[k] = L::get(bkeep[k], l);
          v.modeTurn[k] = L::get(bturn[k], l);
          v.modeNorm[k] = L::get(bnorm[k], l);
          coupling[k] = L::get(bcmx[k], l);
          coupling[own + k] = L::get(bcmy[k], l);
          coupling[2 * static_cast<size_t>(own) + k] = L::get(bcex[k], l);
          coupling[3 * static_cast<size_t>(own) + k] = L::get(bcey[k], l);
        }
      }
    }
    v.mouthVelocity = L::get(m, l);
    v.mouthVelocityPrev = L::get(mPrev, l);
    v.endVelocity = L::get(e, l);
    v.endVelocityPrev = L::get(ePrev, l);
    v.radiatedNoise = L::get(r, l);
    v.radiatedNoisePrev = L::get(rPrev, l);
    v.jetVelocity = L::get(u, l);
    v.jetVelocityPrev = L::get(uPrev, l);
    v.jetFlow = L::get(q, l);
    v.jetFlowPrev = L::get(qPrev, l);
    v.onset = L::get(s, l);
    v.jetDrive = L::get(drive, l);
    v.turbulence = L::get(turb, l);
    v.mouthLoss = L::get(lossTerm, l);
    v.supplyActive = L::getMask(supplyOn, l);
    v.boostActive = L::getMask(boost, l);
    v.amplitude = L::get(amp, l);
    v.time = L::get(t, l);
    v.delayPos = static_cast<uint32_t>(kW == 1 ? pos[0] : lanes::get(posLanes, l));
    v.boostStartSample = boostStart[l];
    v.boostScalar = boostRamp[l];
    v.glideCountdown = countdown[l];
    mouth.store(l, v.mouthFilter);
    env.store(l, v.envelopeFilter);
    if constexpr (kW != 1) {
      v.noiseRandom.x = lanes::get(noiseX, l);
      v.noiseRandom.y = lanes::get(noiseY, l);
      v.noiseRandom.z = lanes::get(noiseZ, l);
      v.noiseRandom.w = lanes::get(noiseW, l);
      shape0.store(l, v.noiseShape[0]);
      shape1.store(l, v.noiseShape[1]);
      jetShaping.store(l, v.jetNoiseFilter);
      radiatedShaping.store(l, v.radiatedNoiseFilter);
    }
  }
}

}  // namespace vesk
