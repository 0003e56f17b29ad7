// Real pipe models for the voice tests, built once per process from a small test organ, and
// helpers that drive a voice block by block and measure what it radiates.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "eng/modeled_organ.h"
#include "eng/param.h"
#include "eng/pipe_flue_synthesis.h"
#include "tests/eng/organ_fixture.h"

namespace vesk::test {

// One keyboard of 13 notes from 48: rank 0 open, rank 1 stopped, rank 2 stopped with chimney.
inline const ModeledOrgan& voiceTestOrgan() {
  static const ModeledOrgan* organ = [] {
    std::vector<RankParams> ranks = {testRank(0, "Open"), testRank(1, "Stopped"),
                                     testRank(2, "Chimney")};
    // Rest below the jet's onset, playing above it: the pipes speak on a press.
    for (RankParams& r : ranks) {
      r.th_start_m = constantTable(5.0f);
      r.th_lim_m = constantTable(6.0f);
      r.delta_th_m = constantTable(0.5f);
      r.th_stop_m = constantTable(5.0f);
    }
    Param p = testOrgan(ranks, 48, 13);
    // Turbulence well below the tone, as a voiced pipe has it.
    p.sources.turb_attack_dB = -30.0f;
    p.sources.turb_steady_dB = -40.0f;
    p.sources.turb_hn_dB = -110.0f;
    auto* o = new ModeledOrgan;
    o->compute(p);
    return o;
  }();
  return *organ;
}

inline const ModeledPipe& testPipe(uint32_t rank, uint32_t position) {
  return voiceTestOrgan().pipes.at(0, rank, position);
}

// Renders `blocks` blocks of the voice and appends output channel `channel`.
inline void renderVoice(FlueSynthesis& v, uint32_t blocks, std::vector<float>& out,
                        uint32_t channel = 0) {
  for (uint32_t b = 0; b < blocks; ++b) {
    v.prepareBlock();
    v.runBlock();
    const float* s = v.output.channel(channel);
    out.insert(out.end(), s, s + v.blockSize);
  }
}

inline double rms(const std::vector<float>& s, size_t from, size_t to) {
  double acc = 0;
  for (size_t i = from; i < to; ++i) acc += double(s[i]) * s[i];
  return std::sqrt(acc / double(to - from));
}

// Frequency of the strongest partial within 60 cents of f0: the maximum of the Hann-windowed
// spectrum, searched on a fine grid and refined by golden section; a small fraction of a cent
// over half a second of a steady tone.
inline double measureFrequency(const std::vector<float>& s, size_t from, size_t to,
                               double fs, double f0) {
  const double pi = 3.14159265358979323846;
  const size_t n = to - from;
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i)
    w[i] = s[from + i] * (0.5 - 0.5 * std::cos(2 * pi * double(i) / double(n - 1)));
  auto power = [&](double f) {
    const double step = 2 * pi * f / fs;
    const double cs = std::cos(step), sn = std::sin(step);
    double c = 1, si = 0, re = 0, im = 0;
    for (size_t i = 0; i < n; ++i) {
      re += w[i] * c;
      im -= w[i] * si;
      const double c1 = c * cs - si * sn;
      si = si * cs + c * sn;
      c = c1;
    }
    return re * re + im * im;
  };
  const int grid = 121;
  const double lo = f0 * std::pow(2.0, -60.0 / 1200), hi = f0 * std::pow(2.0, 60.0 / 1200);
  const double df = (hi - lo) / (grid - 1);
  double best = lo, bestPower = -1;
  for (int i = 0; i < grid; ++i) {
    const double f = lo + i * df, p = power(f);
    if (p > bestPower) bestPower = p, best = f;
  }
  double a = best - df, b = best + df;
  const double g = (std::sqrt(5.0) - 1) / 2;
  double c = b - g * (b - a), d = a + g * (b - a);
  double pc = power(c), pd = power(d);
  for (int i = 0; i < 40; ++i) {
    if (pc > pd) {
      b = d, d = c, pd = pc;
      c = b - g * (b - a), pc = power(c);
    } else {
      a = c, c = d, pc = pd;
      d = a + g * (b - a), pd = power(d);
    }
  }
  return 0.5 * (a + b);
}

inline double cents(double f, double ref) { return 1200.0 * std::log2(f / ref); }

}  // namespace vesk::test

namespace vesk::test {

// The pipe with its turbulence switched off, for tests that compare waveforms.
inline ModeledPipe quietPipe(uint32_t rank, uint32_t position) {
  ModeledPipe p = testPipe(rank, position);
  p.turbAttackDb = p.turbSteadyDb = p.turbHnDb = -400.0;
  return p;
}

// Largest sample-to-sample step over [from, to).
inline double largestStep(const std::vector<float>& s, size_t from, size_t to) {
  double m = 0;
  for (size_t i = from + 1; i < to; ++i) m = std::max(m, std::fabs(double(s[i]) - s[i - 1]));
  return m;
}

}  // namespace vesk::test
