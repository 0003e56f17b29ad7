#include "dsp/decimator.h"

#include <cmath>
#include <complex>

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

}  // namespace vesk
