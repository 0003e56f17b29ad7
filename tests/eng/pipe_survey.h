// What a listener measures on one pipe played alone and dry through the organ's output (the
// recording stage and both microphones): its steady tone's shape and spectrum, how soon it
// sounds its pitch, how fast it dies away after the key is released and whether anything folds
// back from above the Nyquist frequency. One render per key, every figure taken from it.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "dsp/samples_chunk.h"
#include "eng/engine_event.h"
#include "eng/engine_status.h"
#include "eng/modeled_organ.h"
#include "eng/organ_engine.h"
#include "eng/modeled_pipe.h"
#include "eng/param.h"
#include "eng/pipe_generator.h"
#include "eng/vorgan.h"

namespace vesk::test {

// Frequency of the strongest partial within `span` (relative) of `guess`, from a Hann-windowed
// Goertzel scan refined by ternary search.
inline double strongestNear(const std::vector<float>& x, size_t from, size_t length, double fs,
                            double guess, double span = 0.02) {
  // Windowed once: the scan below measures about 160 frequencies.
  std::vector<double> windowed(length);
  for (size_t i = 0; i < length; ++i)
    windowed[i] = (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(length))) * x[from + i];
  // Several frequencies in one pass: independent recursions keep the processor busy, each
  // computed as it would be alone.
  auto powers = [&](auto count, const double* f, double* p) {
    constexpr size_t n = decltype(count)::value;
    double coeff[n], s1[n], s2[n];
    for (size_t j = 0; j < n; ++j) coeff[j] = 2 * std::cos(2 * M_PI * f[j] / fs), s1[j] = s2[j] = 0;
    for (size_t i = 0; i < length; ++i)
      for (size_t j = 0; j < n; ++j) {
        const double s0 = windowed[i] + coeff[j] * s1[j] - s2[j];
        s2[j] = s1[j];
        s1[j] = s0;
      }
    for (size_t j = 0; j < n; ++j) p[j] = s1[j] * s1[j] + s2[j] * s2[j] - coeff[j] * s1[j] * s2[j];
  };
  using One = std::integral_constant<size_t, 1>;
  using Two = std::integral_constant<size_t, 2>;
  using Four = std::integral_constant<size_t, 4>;
  const double step = guess * 0.0005, top = guess * (1 + span);
  double best = -1, at = guess;
  double f[4], p[4];
  f[0] = guess * (1 - span);
  while (f[0] <= top) {
    size_t n = 1;
    while (n < 4 && f[n - 1] + step <= top) f[n] = f[n - 1] + step, ++n;
    if (n == 4)
      powers(Four(), f, p);
    else
      for (size_t j = 0; j < n; ++j) powers(One(), f + j, p + j);
    for (size_t j = 0; j < n; ++j)
      if (p[j] > best) best = p[j], at = f[j];
    f[0] = f[n - 1] + step;
  }
  double lo = at - step, hi = at + step;
  for (int i = 0; i < 40; ++i) {
    f[0] = lo + (hi - lo) / 3, f[1] = hi - (hi - lo) / 3;
    powers(Two(), f, p);
    if (p[0] < p[1])
      lo = f[0];
    else
      hi = f[1];
  }
  return 0.5 * (lo + hi);
}

// The strongest frequency within `span` (relative) of `guess` in the summed power of two
// segments that already carry their window: a coarse scan, then a ternary search.
inline double strongestNearWindowed(const std::vector<float>& a, const std::vector<float>& b,
                                    double fs, double guess, double span) {
  // Two frequencies at once: four independent recursions keep the processor busy.
  auto power2 = [&](double f, double g, double& pf, double& pg) {
    const double cf = 2 * std::cos(2 * M_PI * f / fs), cg = 2 * std::cos(2 * M_PI * g / fs);
    double fa1 = 0, fa2 = 0, fb1 = 0, fb2 = 0, ga1 = 0, ga2 = 0, gb1 = 0, gb2 = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const double u = a[i], v = b[i];
      const double fa0 = u + cf * fa1 - fa2, fb0 = v + cf * fb1 - fb2;
      const double ga0 = u + cg * ga1 - ga2, gb0 = v + cg * gb1 - gb2;
      fa2 = fa1, fa1 = fa0, fb2 = fb1, fb1 = fb0, ga2 = ga1, ga1 = ga0, gb2 = gb1, gb1 = gb0;
    }
    pf = fa1 * fa1 + fa2 * fa2 - cf * fa1 * fa2 + fb1 * fb1 + fb2 * fb2 - cf * fb1 * fb2;
    pg = ga1 * ga1 + ga2 * ga2 - cg * ga1 * ga2 + gb1 * gb1 + gb2 * gb2 - cg * gb1 * gb2;
  };
  const double step = guess * 0.001;
  double best = -1, at = guess;
  for (double f = guess * (1 - span); f <= guess * (1 + span); f += 2 * step) {
    double p, q;
    power2(f, f + step, p, q);
    if (p > best) best = p, at = f;
    if (q > best) best = q, at = f + step;
  }
  double lo = at - step, hi = at + step;
  for (int i = 0; i < 24; ++i) {
    const double l = lo + (hi - lo) / 3, h = hi - (hi - lo) / 3;
    double pl, ph;
    power2(l, h, pl, ph);
    if (pl < ph)
      lo = l;
    else
      hi = h;
  }
  return 0.5 * (lo + hi);
}

// In-place radix-2 FFT; the size is a power of two.
inline void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> wl = std::polar(1.0, -2 * M_PI / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < len / 2; ++k, w *= wl) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

struct PipeFigures {
  bool finite = true;
  double rms = 0;                // steady tone, both channels
  double crestDb = 0;            // peak over RMS of the steady tone, the worse channel
  double highDb = 0;             // energy above the 16th partial against the whole tone
  double betweenDb = 0;          // energy between the partials against the whole tone
  double jump = 0;               // largest sample-to-sample step over the steady RMS
  double fundamentalDb = 0;      // fundamental against the strongest partial (<= 0)
  int strongest = 1;             // number of the strongest partial
  int second = 0;                // number of the strongest partial after the fundamental
  double secondDb = -400;        // its level against the fundamental
  double partialDb[4] = {};      // partials 2 to 5 against the fundamental
  double pitchCents = 0;         // worst deviation from the steady pitch from 100 ms on
  double releaseSec = 0;         // key-up to the tone 40 dB under its steady level
  double ringDownSec = 0;        // the same for the resonator's fundamental mode alone
  double aliasDb = -400;         // strongest alias product against the fundamental
  double aliasHz = 0;            // where it lies
};

// The organ with one rank alone: keyboard g with only rank r, drawn, sounding through its own
// unison coupler, played from MIDI channel 1, dry. A pipe's placement comes from its rank's
// own data, so each pipe sounds and reaches the microphones as in the whole organ.
inline Param organOfOneRank(const Param& whole, uint32_t g, uint32_t r, float rate) {
  Param p = whole;
  ParamModel kb = whole.organ.keyboards.at(g);
  kb.ranks = {kb.ranks.at(r)};
  ParamStop stop;
  stop.name = kb.ranks[0].name;
  stop.ranks = {0};
  kb.stops = {stop};
  ParamCoupler unison;
  for (const ParamCoupler& c : kb.couplers)
    if (c.ikSrc == static_cast<int32_t>(g) && c.ikTar == static_cast<int32_t>(g) &&
        c.transpose == 0)
      unison = c;
  unison.ikSrc = unison.ikTar = 0;
  kb.couplers = {unison};
  p.organ.keyboards = {kb};
  p.output.final_sample_rate = rate;
  p.output.all_stop_switch = {{true}};
  p.output.all_coupler_switch = {{true}};
  p.output.keyb_of_channel.assign(16, OutputParams::kUnset);
  p.output.keyb_of_channel[0] = 0;
  p.mix.reverb.enabled = 0;
  return p;
}

// How long a key is held at least before its steady tone is measured (the attack and its
// transients die away), and how long that steady window is: its Blackman-Harris main lobe is 5.3 Hz
// wide each side, so "between the partials" means more than 6.3 Hz (or 0.3 %) from one.
constexpr double kSurveySettle = 0.5;
constexpr double kSurveyWindow = 0.75;

// Plays `key` (a MIDI note of channel 1) alone on `organ`, built from organOfOneRank, holds it
// for the settling time and the steady window, releases it and plays on until the tone has
// stayed 40 dB under its steady level for 0.2 s and the pipe has stopped (`releaseCap` seconds
// at most), then measures what both output channels carry. `mp` is the key's pipe.
inline PipeFigures surveyKey(Vorgan& organ, const ModeledPipe& mp, int key,
                             double releaseCap = 4.0) {
  const double fs = mp.outputRate(), f = mp.fSound;
  SamplesChunk chunk;
  const uint32_t block = 256;
  chunk.allocate(2, block);
  std::vector<float> x[2];
  auto play = [&] {
    organ.render(chunk, false);
    for (uint32_t c = 0; c < 2; ++c)
      x[c].insert(x[c].end(), chunk.channel(c), chunk.channel(c) + block);
  };
  auto post = [&](bool down) {
    EngineEvent e;
    e.type = down ? EngineEvent::KeyDown : EngineEvent::KeyUp;
    e.channel = 0;
    e.note = key;
    e.value = down ? 100.0f / 128.0f : 0.0f;
    e.time = 0;
    organ.postAction(e);
  };
  // A bass pipe's attack rings on in its resonator for a few of its time constants.
  const double tau = mp.modeQ.empty() ? 0 : mp.modeQ[0] / (M_PI * mp.modeFreq[0]);
  const double settle = std::max(kSurveySettle, 3 * tau);
  post(true);
  while (x[0].size() < size_t((settle + kSurveyWindow) * fs)) play();
  const size_t keyUp = x[0].size();
  PipeFigures r;

  // Steady tone: the last window of the hold.
  const size_t n = size_t(kSurveyWindow * fs), from = keyUp - n;
  double power = 0;
  for (uint32_t c = 0; c < 2; ++c) {
    double acc = 0, peak = 0;
    for (size_t i = from; i < keyUp; ++i) {
      r.finite = r.finite && std::isfinite(x[c][i]);
      acc += double(x[c][i]) * x[c][i];
      peak = std::max(peak, std::fabs(double(x[c][i])));
    }
    power += acc / double(n);
    if (acc > 0) r.crestDb = std::max(r.crestDb, 20 * std::log10(peak / std::sqrt(acc / double(n))));
  }
  r.rms = std::sqrt(power);
  post(false);
  if (!r.finite || !(r.rms > 0)) return r;

  // Spectrum of the steady tone under a 4-term Blackman-Harris window (sidelobes under
  // -92 dB), the two channels' powers summed: two spaced microphones cancel some partials in
  // a sum of their samples, not in what a listener hears.
  size_t size = 1;
  while (size < n) size <<= 1;
  std::vector<double> P(size / 2, 0.0);
  for (uint32_t c = 0; c < 2; ++c) {
    std::vector<std::complex<double>> spec(size, 0.0);
    for (size_t i = 0; i < n; ++i) {
      const double t = 2 * M_PI * double(i) / double(n - 1);
      const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) -
                       0.01168 * std::cos(3 * t);
      spec[i] = w * x[c][from + i];
    }
    fft(spec);
    for (size_t b = 0; b < size / 2; ++b) P[b] += std::norm(spec[b]);
  }
  const double binHz = fs / double(size);
  const double lobe = 4 * fs / double(n);  // the window's main-lobe half-width
  auto band = [&](int k) { return std::max(lobe + 1.0, 0.003 * k * f); };
  double total = 0, high = 0, between = 0;
  std::vector<double> partial;
  for (int k = 1; k * f < 0.5 * fs - band(k); ++k) partial.push_back(0.0);
  for (size_t b = 1; b < size / 2; ++b) {
    const double hz = double(b) * binHz;
    if (hz < 20.0) continue;  // under hearing; the ambient noise is high-passed there anyway
    total += P[b];
    if (hz > 16.5 * f) high += P[b];
    const int k = int(std::lround(hz / f));
    if (k >= 1 && std::fabs(hz - k * f) <= band(k)) {
      if (size_t(k) <= partial.size()) partial[size_t(k) - 1] += P[b];
    } else {
      between += P[b];
    }
  }
  auto db = [](double a, double b) { return a > 0 && b > 0 ? 10 * std::log10(a / b) : -400.0; };
  r.highDb = db(high, total);
  r.betweenDb = db(between, total);
  double strongest = partial.empty() ? 0 : partial[0];
  for (size_t k = 1; k < partial.size(); ++k) {
    if (partial[k] > strongest) strongest = partial[k], r.strongest = int(k + 1);
    if (r.second == 0 || partial[k] > partial[size_t(r.second) - 1]) r.second = int(k + 1);
    if (k <= 4) r.partialDb[k - 1] = db(partial[k], partial[0]);
  }
  r.fundamentalDb = partial.empty() ? -400 : db(partial[0], strongest);
  if (r.second != 0) r.secondDb = db(partial[size_t(r.second) - 1], partial[0]);
  // Alias products: where each partial above the Nyquist frequency folds back to (up to the
  // 64th partial), unless that lands on a partial of the tone itself. A line is heard only
  // where it stands out of the wind noise around it: 10 dB over the median of the bins from
  // 3 to 12 lobes either side (the noise's own bins scatter some 7 dB over their median).
  auto lineAt = [&](double hz) {
    const size_t lo = size_t(std::max(1.0, (hz - lobe) / binHz)),
                 hi = std::min(size / 2 - 1, size_t((hz + lobe) / binHz));
    double m = 0;
    for (size_t b = lo; b <= hi; ++b) m = std::max(m, P[b]);
    return m;
  };
  auto noiseNear = [&](double hz) {
    std::vector<double> around;
    for (double side : {-1.0, 1.0})
      for (double d = 3 * lobe; d <= 12 * lobe; d += binHz) {
        const double at = hz + side * d;
        const int k = int(std::lround(at / f));
        if (at <= 0 || at >= 0.5 * fs || (k >= 1 && std::fabs(at - k * f) <= band(k))) continue;
        around.push_back(P[size_t(at / binHz)]);
      }
    if (around.empty()) return 0.0;
    std::nth_element(around.begin(), around.begin() + long(around.size() / 2), around.end());
    return around[around.size() / 2];
  };
  const double fundamentalLine = lineAt(f);
  double alias = 0;
  for (int k = 2; k <= 64; ++k) {
    if (k * f <= 0.5 * fs) continue;
    const double folded = std::fabs(k * f - std::round(k * f / fs) * fs);
    const double nearest = std::round(folded / f) * f;
    if (std::fabs(folded - nearest) < 2 * lobe || folded < lobe) continue;
    if (folded > 20000) continue;  // over hearing (at 96 kHz)
    const double a = lineAt(folded);
    if (a > alias && a > 10 * noiseNear(folded)) alias = a, r.aliasHz = folded;
  }
  r.aliasDb = db(alias, fundamentalLine);

  // Pitch from 100 ms after key-down, in windows of eight periods (at least 100 ms), in both
  // channels' summed power, against the model's frequency (which the steady voice sounds within a cent).
  const size_t pw = size_t(std::max(0.1, 8 / f) * fs);
  std::vector<float> hann(pw), w0(pw), w1(pw);
  for (size_t i = 0; i < pw; ++i)
    hann[i] = float(0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(pw)));
  for (size_t at = size_t(0.1 * fs); at + pw <= keyUp; at += pw) {
    for (size_t i = 0; i < pw; ++i) w0[i] = hann[i] * x[0][at + i], w1[i] = hann[i] * x[1][at + i];
    const double cents = 1200 * std::log2(strongestNearWindowed(w0, w1, fs, f, 0.01) / f);
    if (std::fabs(cents) > std::fabs(r.pitchCents)) r.pitchCents = cents;
  }

  // Release: play on until the tone has stayed 40 dB under its steady level for 0.2 s and the
  // pipe has stopped, measured in windows of a period (at least 5 ms).
  const size_t ew = size_t(std::max(0.005, 1 / f) * fs);
  const double floor = 0.01 * r.rms;
  size_t lastLoud = keyUp, checked = keyUp;
  const size_t cap = keyUp + size_t(releaseCap * fs);
  while (x[0].size() < cap) {
    play();
    for (; checked + ew <= x[0].size(); checked += ew) {
      double e = 0;
      for (uint32_t c = 0; c < 2; ++c)
        for (size_t i = checked; i < checked + ew; ++i) e += double(x[c][i]) * x[c][i];
      if (std::sqrt(e / double(ew)) > floor) lastLoud = checked + ew;
    }
    if (checked > lastLoud + size_t(0.2 * fs) &&
        organ.engine().pipeGenerators().soundingPipes().empty())
      break;
  }
  // What is still on its way to the microphones when the pipe stops.
  for (int i = 0; i < 8; ++i) play();
  for (uint32_t c = 0; c < 2; ++c) {
    for (size_t i = keyUp; i < x[c].size(); ++i) r.finite = r.finite && std::isfinite(x[c][i]);
    for (size_t i = 1; i < x[c].size(); ++i)
      r.jump = std::max(r.jump, std::fabs(double(x[c][i]) - x[c][i - 1]));
  }
  r.releaseSec = double(lastLoud - keyUp) / fs;
  r.jump /= r.rms;
  r.ringDownSec = mp.modeQ.empty() ? 0 : std::log(100.0) * mp.modeQ[0] / (M_PI * mp.modeFreq[0]);
  return r;
}

// One line of figures for a pipe, for failure messages and the survey table.
inline std::string describe(const ModeledPipe& p, const PipeFigures& r) {
  char line[400];
  std::snprintf(line, sizeof line,
                "key %u f=%.1f Q=%.1f level=%.1f crest=%.1f high=%.1f between=%.1f jump=%.2f "
                "fund=%.1f (%d) next %d at %.1f partials 2-5 [%.0f %.0f %.0f %.0f] pitch=%.1f "
                "release=%.2f ring-down=%.2f alias=%.1f@%.0f",
                p.ip, p.fSound, p.modeQ.empty() ? 0.0 : p.modeQ[0],
                r.rms > 0 ? 20 * std::log10(r.rms) : -400.0, r.crestDb, r.highDb,
                r.betweenDb, r.jump, r.fundamentalDb, r.strongest, r.second, r.secondDb,
                r.partialDb[0], r.partialDb[1], r.partialDb[2], r.partialDb[3], r.pitchCents,
                r.releaseSec, r.ringDownSec, r.aliasDb, r.aliasHz);
  return line;
}

}  // namespace vesk::test
