#include "dsp/decimator.h"

#include <cmath>
#include <complex>

#include "bas/cpu_fpu.h"
#include "bas/error.h"

namespace vesk {

namespace {

// Inverse Chebyshev low-pass of order 2 x kSections by the bilinear transform: flat where the
// pipes' partials lie, an equiripple stopband kStopbandDb down from the output's Nyquist
// frequency on. Its poles lie well inside the unit circle, so the low partials come out a few
// input samples late only, and an attack keeps its timing.
constexpr double kStopbandDb = 70.0;

std::array<Decimator::Section, Decimator::kSections> design(uint32_t factor) {
  using cplx = std::complex<double>;
  constexpr int n = 2 * Decimator::kSections;
  const double pi = std::acos(-1.0);
  const double eps = 1.0 / std::sqrt(std::pow(10.0, kStopbandDb / 10.0) - 1.0);
  const double mu = std::asinh(1.0 / eps) / n;
  // The stopband edge, half the output rate, prewarped.
  const double edge = std::tan(pi / (2.0 * factor));
  std::array<Decimator::Section, Decimator::kSections> s{};
  for (int k = 0; k < Decimator::kSections; ++k) {
    const double theta = pi * (2.0 * k + 1.0) / (2.0 * n);
    const cplx cheb(-std::sinh(mu) * std::sin(theta), std::cosh(mu) * std::cos(theta));
    const cplx pole = edge / cheb;                // analog pole of the inverse response
    const double zero = edge / std::cos(theta);  // analog zeros at +-j zero
    const cplx pz = (1.0 + pole) / (1.0 - pole);
    const cplx zz = (1.0 + cplx(0.0, zero)) / (1.0 - cplx(0.0, zero));
    Decimator::Section& sec = s[k];
    sec.b1 = -2.0 * zz.real();
    sec.a1 = -2.0 * pz.real();
    sec.a2 = std::norm(pz);
    // Unity gain at 0 Hz.
    sec.gain = (1.0 + sec.a1 + sec.a2) / (2.0 + sec.b1);
  }
  return s;
}

template <size_t... F>
std::array<std::array<Decimator::Section, Decimator::kSections>, sizeof...(F)> designAll(
    std::index_sequence<F...>) {
  return {design(static_cast<uint32_t>(F) + 2)...};
}

}  // namespace

const std::array<Decimator::Section, Decimator::kSections>& Decimator::sections(uint32_t factor) {
  static const auto all = designAll(std::make_index_sequence<kMaxFactor - 1>());
  if (factor < 2 || factor > kMaxFactor) internalError("dsp/decimator.cc", 60);
  return all[factor - 2];
}

Decimator::Decimator(uint32_t factor) : sections_(&sections(factor)), factor_(factor) {}

void Decimator::clear() {
  for (auto& st : state_) st[0] = st[1] = 0.0;
}

void Decimator::processPair(Decimator& a, const float* inA, float* outA, Decimator& b,
                            const float* inB, float* outB, uint32_t frames) {
  if (a.factor_ != b.factor_) internalError("dsp/decimator.cc", 81);
  const std::array<Section, kSections>& sec = *a.sections_;
  const uint32_t factor = a.factor_;
  for (uint32_t i = 0; i < frames; ++i) {
    double x = 0.0, y = 0.0;
    for (uint32_t j = 0; j < factor; ++j) {
      x = inA[factor * i + j];
      y = inB[factor * i + j];
      for (int k = 0; k < kSections; ++k) {
        const Section& c = sec[k];
        const double v = x * c.gain, w = y * c.gain;
        const double o = v + a.state_[k][0], p = w + b.state_[k][0];
        a.state_[k][0] = c.b1 * v - c.a1 * o + a.state_[k][1];
        b.state_[k][0] = c.b1 * w - c.a1 * p + b.state_[k][1];
        a.state_[k][1] = v - c.a2 * o;
        b.state_[k][1] = w - c.a2 * p;
        x = o;
        y = p;
      }
    }
    outA[i] = static_cast<float>(x);
    outB[i] = static_cast<float>(y);
  }
}

void Decimator::process(const float* in, float* out, uint32_t frames) {
  const std::array<Section, kSections>& sec = *sections_;
  for (uint32_t i = 0; i < frames; ++i) {
    double x = 0.0;
    for (uint32_t j = 0; j < factor_; ++j) {
      x = in[factor_ * i + j];
      // Transposed direct form II per section.
      for (int k = 0; k < kSections; ++k) {
        const Section& c = sec[k];
        const double v = x * c.gain;
        const double o = v + state_[k][0];
        state_[k][0] = c.b1 * v - c.a1 * o + state_[k][1];
        state_[k][1] = v - c.a2 * o;
        x = o;
      }
    }
    out[i] = static_cast<float>(x);
  }
}

// The decimators of several signals, one per vector lane, with process' arithmetic in the
// same order in every lane: a section's recursion waits on its previous sample, so lanes that
// share the wait cost little more than one signal.
struct DecimatorLanes {
  template <typename V>
  __attribute__((always_inline)) static inline void run(Decimator* const* d,
                                                        const float* const* in,
                                                        float* const* out, uint32_t count,
                                                        uint32_t frames) {
    constexpr uint32_t kW = sizeof(V) / sizeof(double);
    const auto& sec = *d[0]->sections_;
    const uint32_t factor = d[0]->factor_;
    // Lanes beyond `count` repeat the last signal; their results are dropped.
    const float* src[kW];
    V s0[Decimator::kSections], s1[Decimator::kSections];
    for (uint32_t l = 0; l < kW; ++l) {
      const Decimator& dl = *d[l < count ? l : count - 1];
      if (dl.factor_ != factor) internalError("dsp/decimator.cc", 81);
      src[l] = in[l < count ? l : count - 1];
      for (int k = 0; k < Decimator::kSections; ++k) {
        s0[k][l] = dl.state_[k][0];
        s1[k][l] = dl.state_[k][1];
      }
    }
    V gain[Decimator::kSections], b1[Decimator::kSections], a1[Decimator::kSections],
        a2[Decimator::kSections];
    for (int k = 0; k < Decimator::kSections; ++k) {
      gain[k] = V{} + sec[k].gain;
      b1[k] = V{} + sec[k].b1;
      a1[k] = V{} + sec[k].a1;
      a2[k] = V{} + sec[k].a2;
    }
    // The input is gathered into lanes a stretch ahead, so that the recursion never waits on a
    // vector being assembled from scalars.
    constexpr uint32_t kStretch = 8;
    alignas(64) V x[Decimator::kMaxFactor * kStretch], y[kStretch];
    for (uint32_t i0 = 0; i0 < frames; i0 += kStretch) {
      const uint32_t n = frames - i0 < kStretch ? frames - i0 : kStretch;
      const size_t from = static_cast<size_t>(factor) * i0;
      for (uint32_t l = 0; l < kW; ++l)
        for (uint32_t j = 0; j < factor * n; ++j) x[j][l] = src[l][from + j];
      for (uint32_t i = 0; i < n; ++i) {
        V o = {};
        for (uint32_t j = 0; j < factor; ++j) {
          o = x[factor * i + j];
#pragma GCC unroll 6
          for (int k = 0; k < Decimator::kSections; ++k) {
            const V v = o * gain[k];
            o = v + s0[k];
            s0[k] = b1[k] * v - a1[k] * o + s1[k];
            s1[k] = v - a2[k] * o;
          }
        }
        y[i] = o;
      }
      for (uint32_t l = 0; l < count; ++l)
        for (uint32_t i = 0; i < n; ++i) out[l][i0 + i] = static_cast<float>(y[i][l]);
    }
    for (uint32_t l = 0; l < count; ++l)
      for (int k = 0; k < Decimator::kSections; ++k) {
        d[l]->state_[k][0] = s0[k][l];
        d[l]->state_[k][1] = s1[k][l];
      }
  }
};

namespace {

typedef double Doubles2 __attribute__((vector_size(16)));
#if defined(__x86_64__) || defined(__i386__)
#define VESK_DECIMATOR_AVX 1
typedef double Doubles4 __attribute__((vector_size(32)));
typedef double Doubles8 __attribute__((vector_size(64)));

__attribute__((target("avx"))) void runFour(Decimator* const* d, const float* const* in,
                                            float* const* out, uint32_t count,
                                            uint32_t frames) {
  DecimatorLanes::run<Doubles4>(d, in, out, count, frames);
}

__attribute__((target("avx512f"))) void runEight(Decimator* const* d, const float* const* in,
                                                 float* const* out, uint32_t count,
                                                 uint32_t frames) {
  DecimatorLanes::run<Doubles8>(d, in, out, count, frames);
}
#else
#define VESK_DECIMATOR_AVX 0
#endif

void runTwo(Decimator* const* d, const float* const* in, float* const* out, uint32_t count,
            uint32_t frames) {
  DecimatorLanes::run<Doubles2>(d, in, out, count, frames);
}

}  // namespace

void Decimator::processEach(Decimator* const* decimators, const float* const* in,
                            float* const* out, uint32_t count, uint32_t frames) {
  uint32_t width = 2;
  auto run = runTwo;
#if VESK_DECIMATOR_AVX
  if ((cpuFeatures & CpuFeature::AVX512) != 0)
    width = 8, run = runEight;
  else if ((cpuFeatures & CpuFeature::AVX) != 0)
    width = 4, run = runFour;
#endif
  for (uint32_t i = 0; i < count; i += width) {
    const uint32_t n = count - i < width ? count - i : width;
    // A group much narrower than the lanes steps in narrower ones.
#if VESK_DECIMATOR_AVX
    if (width == 8 && n <= 4)
      runFour(decimators + i, in + i, out + i, n, frames);
    else
#endif
      run(decimators + i, in + i, out + i, n, frames);
  }
}

}  // namespace vesk
