/*
 * Converts interleaved audio by a rational factor p/q. setup turns the wanted ratio into two
 * integers, designs one windowed lowpass on a grid p times finer than the input and stores it
 * split into p phases. process then steps through that grid by q and evaluates just the phase each
 * output lands on, so the upsampled signal is never built. Unless p and q are both 1, setup must
 * have succeeded first, because process derives the kernel layout from kernelLength and up.
 */
#include "dsp/pqresample.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "bas/error.h"
#include "dsp/filter.h"

namespace vesk {

// Rounding to nearest lets terms go negative, so h and k may both end up negative and are flipped
// together. For 1.5, m = 2 gives 2/1, then x = -2 gives -3/-2, which becomes p = 3, q = 2.
void PqResampler::approximateRatio(double ratio, int32_t& p, int32_t& q) {
  double x = ratio;
  double h1 = 1, h2 = 0, k1 = 0, k2 = 1;
  double h = 1, k = 1;
  // The convergents reach 1e-5 within a few dozen terms for any representable ratio.
  for (int iter = 0; iter < 64; ++iter) {
    const double m = std::round(x);
    h = m * h1 + h2;
    k = m * k1 + k2;
    if (x - m == 0.0) break;
    x = 1.0 / (x - m);
    if (std::fabs(h / k - ratio) < 1e-5) break;
    h2 = h1;
    h1 = h;
    k2 = k1;
    k1 = k;
  }
  if (h < 0) {
    h = -h;
    k = -k;
  }
  p = static_cast<int32_t>(std::round(std::min(h, 2147483647.0)));
  q = static_cast<int32_t>(std::round(std::max(std::min(k, 2147483647.0), -2147483647.0)));
}

bool PqResampler::setup(int halfLengthFactor, float ratio) {
  if (!(std::isfinite(ratio) && ratio > 0.0f) || halfLengthFactor < 1) return false;
  int32_t p = 1, q = 1;
  approximateRatio(ratio, p, q);
  // A ratio such as 1e-6 is approximated as 0/1 and refused here.
  if (p <= 0 || q <= 0) return false;
  const double taps = 2.0 * halfLengthFactor * std::max(p, q) + 1.0;
  if (taps > 2147483646.0) return false;
  if (halfLengthFactor == halfLength && p == up && q == down) return true;
  halfLength = halfLengthFactor;
  up = p;
  down = q;
  if (p == 1 && q == 1) return true;  // process copies; the old kernel stays

  const int32_t n = static_cast<int32_t>(taps);
  const double edge = 1.0 / std::max(p, q);
  std::vector<double> proto;
  const bool ok =
      designLeastSquaresFir(n - 1, {0.0, edge, edge, 1.0}, {1.0, 1.0, 0.0, 0.0}, {1.0, 1.0}, proto);
  if (!ok || static_cast<int32_t>(proto.size()) != n) {
    // Zero matches no valid factor, so the next setup call cannot take the unchanged shortcut.
    halfLength = 0;
    up = down = 1;
    kernelLength = 0;
    return false;
  }
  const std::vector<double> window = kaiserWindow(static_cast<size_t>(n), 10.0);
  // The gain of p makes up for the level lost when only one in p grid points carries an input
  // sample.
  for (int32_t i = 0; i < n; ++i) proto[i] *= window[i] * p;

  kernelLength = n;
  const int64_t t = (static_cast<int64_t>(n) + p - 1) / p;
  kernel.resize(static_cast<uint64_t>(p) * static_cast<uint64_t>(t));
  float* kd = kernel.data();
  for (int64_t i = 0; i < p; ++i)
    for (int64_t j = 0; j < t; ++j) {
      // With p = 3 and n = 7, t is 3: phase 0 takes taps 0, 3, 6 and phase 1 takes 1, 4 and a
      // padding zero.
      const int64_t src = i + j * p;
      kd[i * t + j] = src < n ? static_cast<float>(proto[src]) : 0.0f;
    }
  return true;
}

void PqResampler::process(const SimdVector& input, SimdVector& output, int channels) const {
  if (up == 1 && down == 1) {
    output.assign(input);
    return;
  }
  const uint64_t c = channels > 0 ? static_cast<uint64_t>(channels) : 1;
  const uint64_t frames = input.size() / c;
  const uint64_t p = static_cast<uint64_t>(up), q = static_cast<uint64_t>(down);
  const uint64_t t = (static_cast<uint64_t>(kernelLength) + p - 1) / p;

  // Zeros after the signal let the last outputs read past its end.
  std::vector<float> work(input.data(), input.data() + frames * c);
  work.resize(work.size() + c * p * t, 0.0f);

  const uint64_t m = static_cast<uint64_t>(static_cast<float>(frames * p) / static_cast<float>(q));
  output.resize(c * 64 * ((m + 63) / 64));
  float* out = output.data();
  const float* kd = kernel.data();
  // Starting at the kernel's centre cancels the filter delay.
  uint64_t position = static_cast<uint64_t>(kernelLength) / 2;
  for (uint64_t o = 0; o < m; ++o, position += q) {
    const uint64_t l = position / p;
    const uint64_t phase = position % p;
    if (c * l >= work.size()) internalError("dsp/pqresample.cc", 64);
    const float* taps = kd + phase * t;
    // Near the start fewer than t input frames exist, so the sum stops at frame 0.
    const uint64_t count = std::min(t, l + 1);
    for (uint64_t ch = 0; ch < c; ++ch) {
      float sum = 0.0f;
      const float* src = work.data() + l * c + ch;
      for (uint64_t j = 0; j < count; ++j) sum += taps[j] * src[-static_cast<int64_t>(j * c)];
      out[o * c + ch] = sum;
    }
  }
  // resize may leave poison or old samples in the padding of the last 64-frame block.
  for (uint64_t i = c * m; i < output.size(); ++i) out[i] = 0.0f;
}

}  // namespace vesk
