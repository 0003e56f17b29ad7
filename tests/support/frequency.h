#pragma once

// The sounding frequency of a stretch of audio, for pitch checks.

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace test {

// Strongest frequency within half a semitone of `guess` in signal[0, count) (Hann window, a
// coarse scan, then a golden-section search of the transform's peak): over a few tenths of a
// second the peak sits on the sounding frequency to well under a cent.
inline double measureFrequency(const float* signal, size_t count, double rate, double guess) {
  std::vector<double> x(count);
  for (size_t i = 0; i < count; ++i)
    x[i] = signal[i] * (0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / count));
  auto magnitude = [&](double f) {
    const std::complex<double> step = std::polar(1.0, -2 * M_PI * f / rate);
    std::complex<double> rot = 1.0, sum = 0.0;
    for (double v : x) {
      sum += v * rot;
      rot *= step;
    }
    return std::abs(sum);
  };
  const double lo = guess * std::pow(2.0, -0.5 / 12), hi = guess * std::pow(2.0, 0.5 / 12);
  const double coarse = 0.25;
  double best = lo, bestMag = -1;
  for (double f = lo; f <= hi; f += coarse) {
    const double m = magnitude(f);
    if (m > bestMag) bestMag = m, best = f;
  }
  double l = best - coarse, r = best + coarse;
  const double g = (std::sqrt(5.0) - 1) / 2;
  double c = r - g * (r - l), d = l + g * (r - l);
  double mc = magnitude(c), md = magnitude(d);
  while (r - l > 1e-4) {
    if (mc > md) {
      r = d, d = c, md = mc;
      c = r - g * (r - l), mc = magnitude(c);
    } else {
      l = c, c = d, mc = md;
      d = l + g * (r - l), md = magnitude(d);
    }
  }
  return (l + r) / 2;
}

}  // namespace test
