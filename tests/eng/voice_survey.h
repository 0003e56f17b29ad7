// What the voice of one pipe computes, alone, at its mouth and without wind noise: its steady
// tone's shape and spectrum, its pitch, its release and what folds back from above the
// Nyquist frequency. The organ's survey (pipe_survey.h) hears the same pipes through the
// microphones; this one keeps the voice's own figures apart from the recording's.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "eng/modeled_pipe.h"
#include "eng/pipe_generator.h"
#include "tests/eng/pipe_survey.h"

namespace vesk::test {

struct VoiceFigures {
  bool finite = true;
  double rms = 0;                // steady tone
  double crestDb = 0;            // peak over RMS of the steady tone
  double highDb = 0;             // energy above the 16th partial against the whole tone
  double jump = 0;               // largest sample-to-sample step over the steady RMS
  double fundamentalDb = 0;      // fundamental against the strongest partial (<= 0)
  int strongest = 1;             // number of the strongest partial
  double partialDb[4] = {};      // partials 2 to 5 against the fundamental
  double pitchCents = 0;         // worst deviation from the steady pitch from 100 ms on
  double releaseSec = 0;         // key-up to the tone 40 dB under its steady level
  double ringDownSec = 0;        // the same for the resonator's fundamental mode alone
  double aliasDb = -400;         // strongest alias product against the fundamental
  double aliasHz = 0;            // where it lies
  double otherDb = -400;         // strongest other line between the partials
  double otherHz = 0;
};

// The voice alone, as the model computes it: renders `mp` alone (its mouth), held long enough for a steady window of at least 16 periods,
// then released, and measures it. The wind noise is switched off: it rings every resonance at
// its own, slightly stretched frequency, which would hide what the voice itself computes.
inline VoiceFigures surveyVoice(ModeledPipe mp, double releaseCap = 4.0) {
  mp.turbAttackDb = mp.turbSteadyDb = mp.turbHnDb = -400.0;
  PipeGenerator gen;
  gen.init(mp);
  SamplesChunk chunk;
  chunk.allocate(2, gen.model.outputFrames());
  const double fs = mp.outputRate(), f = mp.fSound;
  const double window = std::max(0.2, 16 / f);
  const double hold = std::max(0.6, 0.3 + window);
  std::vector<float> x;
  auto play = [&] {
    gen.render(chunk);
    x.insert(x.end(), chunk.channel(0), chunk.channel(0) + chunk.frames);
  };
  gen.noteOn(0);
  while (x.size() < size_t(hold * fs)) play();
  const size_t keyUp = x.size();
  VoiceFigures r;
  for (float v : x) r.finite = r.finite && std::isfinite(v);
  if (!r.finite) return r;

  // Steady tone: the last `window` seconds of the hold.
  const size_t n = size_t(window * fs), from = keyUp - n;
  double acc = 0, peak = 0;
  for (size_t i = from; i < keyUp; ++i) {
    acc += double(x[i]) * x[i];
    peak = std::max(peak, std::fabs(double(x[i])));
  }
  r.rms = std::sqrt(acc / double(n));
  if (!(r.rms > 0)) return r;
  r.crestDb = 20 * std::log10(peak / r.rms);

  // Spectrum of the steady tone under a 4-term Blackman-Harris window (sidelobes under -92 dB).
  size_t size = 1;
  while (size < 2 * n) size <<= 1;
  std::vector<std::complex<double>> spec(size, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double t = 2 * M_PI * double(i) / double(n - 1);
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) -
                     0.01168 * std::cos(3 * t);
    spec[i] = w * x[from + i];
  }
  fft(spec);
  const double binHz = fs / double(size);
  double total = 0, high = 0;
  for (size_t b = 1; b < size / 2; ++b) {
    const double e = std::norm(spec[b]);
    total += e;
    if (b * binHz > 16.5 * f) high += e;
  }
  r.highDb = high > 0 ? 10 * std::log10(high / total) : -400;
  // Partials: the strongest bin within the main lobe around each multiple of f.
  const double lobe = 4 * fs / double(n);  // the window's main-lobe half-width
  auto lineAt = [&](double hz) {
    const size_t lo = size_t(std::max(1.0, (hz - lobe) / binHz)),
                 hi = std::min(size / 2 - 1, size_t((hz + lobe) / binHz));
    double m = 0;
    for (size_t b = lo; b <= hi; ++b) m = std::max(m, std::abs(spec[b]));
    return m;
  };
  const double fundamental = lineAt(f);
  double strongest = fundamental;
  for (int k = 2; k * f < 0.5 * fs - lobe; ++k) {
    const double a = lineAt(k * f);
    if (a > strongest) strongest = a, r.strongest = k;
    if (k <= 5) r.partialDb[k - 2] = 20 * std::log10(a / fundamental);
  }
  r.fundamentalDb = 20 * std::log10(fundamental / strongest);
  // Alias products: where each partial above the Nyquist frequency folds back to (up to the
  // 64th partial), unless that lands on a partial of the tone itself.
  double alias = 0;
  for (int k = 2; k <= 64; ++k) {
    if (k * f <= 0.5 * fs) continue;
    const double folded = std::fabs(k * f - std::round(k * f / fs) * fs);
    const double nearest = std::round(folded / f) * f;
    // The line is read over a lobe each side, so a fold within two lobes of a partial would
    // read that partial's own main lobe.
    if (std::fabs(folded - nearest) < 2 * lobe || folded < lobe) continue;
    const double a = lineAt(folded);
    if (a > alias) alias = a, r.aliasHz = folded;
  }
  r.aliasDb = alias > 0 ? 20 * std::log10(alias / fundamental) : -400;
  // Any other line between the partials (a second regime of oscillation, say).
  double other = 0;
  for (size_t b = 1; b < size / 2; ++b) {
    const double hz = b * binHz;
    if (std::fabs(hz - std::round(hz / f) * f) > 1.5 * lobe && std::abs(spec[b]) > other)
      other = std::abs(spec[b]), r.otherHz = hz;
  }
  r.otherDb = other > 0 ? 20 * std::log10(other / fundamental) : -400;

  // Pitch from 100 ms after key-down, in windows of four periods (at least 50 ms), against the
  // model's frequency (which the steady voice sounds within a cent).
  const size_t pw = size_t(std::max(0.05, 4 / f) * fs);
  for (size_t at = size_t(0.1 * fs); at + pw <= keyUp; at += pw) {
    const double c = 1200 * std::log2(strongestNear(x, at, pw, fs, f, 0.01) / f);
    if (std::fabs(c) > std::fabs(r.pitchCents)) r.pitchCents = c;
  }

  // Release: play on until the tone has stayed 40 dB under its steady level for 0.2 s (or the
  // pipe stops), measured in windows of a period (at least 5 ms); `releaseCap` seconds at most.
  gen.noteOff(0);
  const size_t ew = size_t(std::max(0.005, 1 / f) * fs);
  const double floor = 0.01 * r.rms;
  size_t lastLoud = keyUp, checked = keyUp;
  const size_t cap = keyUp + size_t(releaseCap * fs);
  while (gen.isSounding() && x.size() < cap) {
    play();
    for (; checked + ew <= x.size(); checked += ew) {
      double e = 0;
      for (size_t i = checked; i < checked + ew; ++i) e += double(x[i]) * x[i];
      if (std::sqrt(e / double(ew)) > floor) lastLoud = checked + ew;
    }
    if (checked > lastLoud + size_t(0.2 * fs)) break;
  }
  for (size_t i = keyUp; i < x.size(); ++i) r.finite = r.finite && std::isfinite(x[i]);
  r.releaseSec = double(lastLoud - keyUp) / fs;
  for (size_t i = 1; i < x.size(); ++i)
    r.jump = std::max(r.jump, std::fabs(double(x[i]) - x[i - 1]));
  r.jump /= r.rms;
  r.ringDownSec = mp.modeQ.empty() ? 0 : std::log(100.0) * mp.modeQ[0] / (M_PI * mp.modeFreq[0]);
  return r;
}

// One line of figures for a pipe, for failure messages and the survey table.
inline std::string describeVoice(const ModeledPipe& p, const VoiceFigures& r) {
  char line[400];
  std::snprintf(line, sizeof line,
                "pipe %u:%u:%u f=%.1f Q=%.1f crest=%.1f high=%.1f jump=%.2f fund=%.1f (%d) "
                "partials 2-5 [%.0f %.0f %.0f %.0f] pitch=%.1f release=%.2f ring-down=%.2f "
                "alias=%.1f@%.0f other=%.1f@%.0f",
                p.ik, p.ir, p.ip, p.fSound, p.modeQ.empty() ? 0.0 : p.modeQ[0], r.crestDb,
                r.highDb, r.jump, r.fundamentalDb, r.strongest, r.partialDb[0], r.partialDb[1],
                r.partialDb[2], r.partialDb[3], r.pitchCents, r.releaseSec, r.ringDownSec,
                r.aliasDb, r.aliasHz, r.otherDb, r.otherHz);
  return line;
}

}  // namespace vesk::test
