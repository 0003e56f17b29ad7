/*
 * Builds one room impulse per channel from decay spectra and seeded noise.
 * synthesizeReverbImpulses drives the work: buildSpectrumSlices samples each spectra list over
 * time through spectrumAtTime and turns the levels into filters, noise is generated and mixed with
 * room resonances, and the slices then filter it with cross-fades. addReflections runs twice,
 * before the slice filters for the reflections they shape and after them for the rest. A
 * SpectrumCurveCache carries the time-independent part of one spectra list from call to call.
 */
#include "rev/reverb_impulse_synth.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "bas/error.h"
#include "dsp/fft_conv.h"
#include "dsp/filter.h"

namespace vesk {

namespace {

constexpr const char* kReverbImpulseSynthFile = "rev/reverb_impulse_synth.cc";
constexpr float kFlat = 13.856406f;  // sqrt(192): noise of amplitude 1/8 to unit power
constexpr double kFlatD = 13.856406254074477;
constexpr ExtrapolationMode kExtended = 1;
constexpr ExtrapolationMode kClamped = 3;

float roundHalfAway(double v) { return static_cast<float>(std::round(v)); }

InterpolatedData makeTable(const std::vector<float>& x, const std::vector<float>& y) {
  InterpolatedData t;
  t.x = x;
  t.values = y;
  t.resetIds();
  t.width = 1;
  return t;
}

bool hasPoints(const InterpolatedData& t) { return t.pointCount() > 0 && t.width == 1; }

void growChannel(SimdVector& ch, size_t n) {
  if (ch.size() >= n) return;
  SimdVector grown(n);
  std::copy(ch.data(), ch.data() + ch.size(), grown.data());
  ch.swap(grown);
}

void fillCache(const ReverbSynthParams& p, size_t j, const std::vector<float>& grid,
               SpectrumCurveCache& cache) {
  const std::vector<KeyedCurve>& list = p.spectra.at(j);
  const size_t nBins = grid.size();
  const float nyquist = 0.5f * p.synthRate;
  const float r = p.roomSize / p.refRoomSize;
  const float d = p.duration / p.refDuration;

  std::vector<float> f(grid);
  if (hasPoints(p.frequencyMap))
    for (float& v : f) v = p.frequencyMap.evaluate(kExtended, v);
  for (float& v : f) v = std::min(1.0f, std::max(0.0f, v / nyquist));
  // In a room larger than the reference, the grid is read through the inverse of a warp that
  // squeezes low frequencies by r. With r = 2 and no frequencyMap, a quarter of Nyquist reads the
  // spectra at about half of Nyquist; the 16th-power term keeps the top at Nyquist.
  if (r > 1.0f && nBins >= 2) {
    std::vector<float> warped(nBins), lin(nBins);
    for (size_t i = 0; i < nBins; ++i) {
      warped[i] = f[i] / r + (1.0f - 1.0f / r) * std::pow(f[i], 16.0f);
      lin[i] = static_cast<float>(i) / static_cast<float>(nBins - 1);
    }
    const InterpolatedData inverse = makeTable(warped, lin);
    for (size_t i = 0; i < nBins; ++i) f[i] = inverse.evaluate(kClamped, lin[i]);
  }
  for (float& v : f) v *= nyquist;

  std::vector<float> g(nBins, 1.0f);
  for (size_t i = 0; i < nBins; ++i) {
    if (hasPoints(p.decayScale)) g[i] = p.decayScale.evaluate(kClamped, f[i]);
    // Longer durations are weighted per frequency while shorter ones apply in full: d = 2 with
    // weight 0.5 gives a factor of 1.5, but d = 0.5 gives 0.5 at every frequency.
    if (hasPoints(p.durationWeight) && d > 1.0f)
      g[i] *= 1.0f + (d - 1.0f) * p.durationWeight.evaluate(kClamped, f[i]);
    else
      g[i] *= d;
    if (p.tone > 0.0f && hasPoints(p.toneDecayWeight))
      g[i] *= 1.0f + p.tone * p.toneDecayWeight.evaluate(kClamped, f[i]);
  }

  std::vector<float> keys, index;
  cache.curves.assign(list.size(), std::vector<float>(nBins));
  for (size_t k = 0; k < list.size(); ++k) {
    keys.push_back(list[k].key);
    index.push_back(static_cast<float>(k));
    for (size_t i = 0; i < nBins; ++i)
      cache.curves[k][i] = hasPoints(list[k].curve) ? list[k].curve.evaluate(kExtended, f[i]) : 0.0f;
  }
  cache.keyPositions = makeTable(keys, index);
  cache.mapped.swap(f);
  cache.stretch.swap(g);
  cache.filled = true;
}

}  // namespace

ReverbSynthParams ReverbSynthParams::fromDefinition(const ReverbDefinition& def,
                                                    const ReverbSource& source,
                                                    uint32_t channels) {
  ReverbSynthParams p;
  // Copies the whole room first, because the user's reflection level is then added to the room's
  // own; the other user values replace defaults.
  static_cast<ReverbSynthRoom&>(p) = def;
  p.earlyLevelDb += source.reflections_db;
  p.channels = channels;
  p.roomSize = source.room_size;
  p.duration = source.rv_duration;
  p.tone = source.tone_control;
  return p;
}

std::vector<float> spectrumFrequencyGrid(float synthRate) {
  const size_t n = static_cast<size_t>(std::ceil(synthRate * 0.009070295f));
  std::vector<float> grid(n);
  if (n < 2) return grid;
  const float step = 1.0f / static_cast<float>(n - 1);
  for (size_t i = 0; i < n; ++i) grid[i] = static_cast<float>(i) * step * synthRate * 0.5f;
  return grid;
}

std::vector<float> spectrumAtTime(const ReverbSynthParams& p, size_t j,
                                  const std::vector<float>& grid, SpectrumCurveCache& cache,
                                  float t) {
  if (j >= p.spectra.size()) throw std::out_of_range("spectra list index");
  // The cache does not record which list, grid or parameters filled it, so passing it on to a call
  // with others would return levels of the first.
  if (!cache.filled) fillCache(p, j, grid, cache);
  const size_t nBins = grid.size();
  const int64_t n = static_cast<int64_t>(cache.curves.size());
  if (n < 2) throw std::out_of_range("a spectra list needs two keyed curves");

  std::vector<float> level(nBins);
  for (size_t i = 0; i < nBins; ++i) {
    // A stretch of 2 at t = 1 s reads the curves at 0.5 s, so that frequency decays half as fast;
    // the floor of 0.01 avoids a division by zero.
    const float pos = cache.keyPositions.evaluate(kExtended, t / std::max(0.01f, cache.stretch[i]));
    // Position 1.25 among three curves blends 75 % of curve 1 with 25 % of curve 2. Position 2.5
    // keeps N = 1 and frac = 1.5, which carries the last pair's trend on: -60 and -80 dB give -90
    // dB.
    const int64_t N = std::min<int64_t>(n - 2, static_cast<int64_t>(std::floor(pos)));
    const int64_t lo = std::max<int64_t>(N, 0);
    // Before the first key both ends are the first curve.
    const int64_t hi = std::max<int64_t>(0, std::min<int64_t>(n - 1, N + 1));
    const float frac = pos - static_cast<float>(N);
    level[i] = frac * cache.curves[hi][i] + (1.0f - frac) * cache.curves[lo][i];
  }

  if (!p.toneTimes.empty()) {
    if (p.tonePivots.size() != p.toneTimes.size() || p.toneSlopes.size() != p.toneTimes.size())
      internalError(kReverbImpulseSynthFile, 214);
    // Tone times are given for the reference duration, so a reverb twice as long reaches each of
    // them twice as late.
    const float tt = t / std::max(p.duration / p.refDuration, 0.00001f);
    const float pivot = makeTable(p.toneTimes, p.tonePivots).evaluate(kClamped, tt);
    float s = p.tone * makeTable(p.toneTimes, p.toneSlopes).evaluate(kClamped, tt);
    if (s != 0.0f) {
      // The tilt is in dB per octave around the pivot: s = -3 with a pivot of 1000 Hz lowers 4000
      // Hz by 6 dB. Clamping happens only for a nonzero s, so tone 0 leaves the levels alone
      // whatever the limits are.
      s = std::min(p.toneSlopeMax, std::max(p.toneSlopeMin, s));
      const float pv = std::max(40.0f, pivot);
      for (size_t i = 0; i < nBins; ++i)
        level[i] += s * std::log2(std::max(40.0f, cache.mapped[i]) / pv);
    }
  }
  return level;
}

std::vector<SpectrumSlice> buildSpectrumSlices(const ReverbSynthParams& p, size_t j) {
  if (j >= p.spectra.size()) throw std::out_of_range("spectra list index");
  const std::vector<float> grid = spectrumFrequencyGrid(p.synthRate);
  float maxSection = 0.0f;
  for (const ReverbSection& s : p.sections)
    for (float v : s.times) maxSection = std::max(maxSection, v);

  SpectrumCurveCache cache;
  std::vector<SpectrumSlice> slices;
  std::vector<std::vector<float>> gains;
  float t = 0.0f, step = 0.02f;
  do {
    const std::vector<float> levels = spectrumAtTime(p, j, grid, cache, t);
    float peak = -1e10f;
    std::vector<float> g(levels.size());
    for (size_t i = 0; i < levels.size(); ++i) {
      g[i] = std::pow(10.0f, 0.05f * levels[i]);
      peak = std::max(peak, levels[i]);
    }
    // Quiet levels alone do not end the loop; t must also have passed the last reflection time. As
    // maxSection is at least 0 and t starts at 0, the first pass always stores a slice.
    if ((levels.empty() || peak < -85.0f) && maxSection < t) break;
    SpectrumSlice slice;
    slice.time = t;
    slices.push_back(std::move(slice));
    gains.push_back(std::move(g));
    t += step;
    if (t > 0.5f) step *= 1.05f;
  } while (t < 40.0f);

  if (slices.empty()) return slices;
  std::vector<std::vector<float>> filters;
  designFromAnalogSections(static_cast<int>(grid.size()), grid, gains, filters, p.synthRate);
  if (filters.size() != slices.size()) internalError(kReverbImpulseSynthFile, 262);
  for (size_t k = 0; k < slices.size(); ++k) slices[k].filter = SimdVector(filters[k]);
  return slices;
}

Xorshift128::Xorshift128(uint32_t s) {
  // The added constant keeps the state from being all zero, which xorshift could never leave: seed
  // 0 still gives y_ = 12345.
  x_ = s;
  y_ = x_ * 1103515245u + 12345u;
  z_ = y_ * 1103515245u + 12345u;
  w_ = z_ * 1103515245u + 12345u;
}

uint32_t Xorshift128::next() {
  const uint32_t t = x_ ^ (x_ << 11);
  x_ = y_;
  y_ = z_;
  z_ = w_;
  w_ = w_ ^ (w_ >> 19) ^ t ^ (t >> 8);
  return w_;
}

void addReflections(const ReverbSynthParams& p, std::vector<SimdVector>& channels, bool late) {
  if (p.sections.empty()) return;
  const float fs = p.synthRate;
  const float v = p.roomSize / p.refRoomSize;
  // Rooms above the reference size raise the level by the size ratio, while smaller ones leave it
  // alone; the arrival times below scale with the ratio in both directions.
  const float level = static_cast<float>(std::max(1.0f, v) * kFlatD *
                                         std::pow(10.0, 0.05 * static_cast<double>(p.earlyLevelDb)));
  for (size_t c = 0; c < channels.size(); ++c) {
    const ReverbSection& s = p.sections[c % p.sections.size()];
    const size_t n = s.times.size();
    if (s.amplitudes.size() != n || s.chirpPowers.size() != n || s.durations.size() != n ||
        s.chirpTops.size() != n || s.late.size() != n || s.spectra.size() != n)
      internalError(kReverbImpulseSynthFile, 71);
    SimdVector& ch = channels[c];
    for (size_t j = 0; j < n; ++j) {
      if ((s.late[j] != 0.0f) != late) continue;
      const int64_t start = static_cast<int64_t>(roundHalfAway(v * fs * s.times[j]));
      // Positions are rounded and then made zero-based: 0.01 s at 48000 Hz with v = 2 gives start
      // 960 and index 959, and a start of 0 also lands on index 0.
      const int64_t H = std::max<int64_t>(start, 1) - 1;
      const int64_t count = std::max<int64_t>(0, static_cast<int64_t>(roundHalfAway(s.durations[j] * fs)));
      // Growing here also lengthens the channel for the slice filtering that follows the first
      // pass, which takes its length from the channel.
      if (H + count >= static_cast<int64_t>(ch.size())) growChannel(ch, static_cast<size_t>(H + count + 100));
      if (H + count >= static_cast<int64_t>(ch.size())) internalError(kReverbImpulseSynthFile, 83);
      const float A = static_cast<float>(static_cast<double>(level) * s.amplitudes[j]);

      if (s.chirpPowers[j] != 0.0f && s.durations[j] != 0.0f && count > 0) {
        const float top = s.chirpTops[j];
        const float inv = 1.0f / s.chirpPowers[j];
        for (int64_t k = 0; k < count; ++k) {
          // The sweep rises to chirpTops along a power curve while fading out: with power 2 and a
          // top of 8000 Hz, a quarter of the way in gives 4000 Hz and a squared fade of 0.25.
          // Frequencies from Nyquist up are skipped, since they would alias.
          const float fr = std::pow(static_cast<float>(k) / static_cast<float>(count), inv) * top;
          if (!(fr < 0.5f * fs)) continue;
          const float fade = std::max(top - fr, 0.0f) / top;
          const double ph = 2.0 * M_PI * static_cast<double>(fr) * static_cast<double>(k) / fs;
          ch[static_cast<size_t>(H + k)] +=
              ((fade * fade / s.durations[j]) * 0.05f) * A * static_cast<float>(std::sin(ph));
        }
        continue;
      }

      const InterpolatedData& spec = s.spectra[j];
      if (!hasPoints(spec) || spec.isConstant()) {
        const float db = spec.values.empty() ? 0.0f : spec.values[0];
        ch[static_cast<size_t>(H)] += std::pow(10.0f, 0.05f * db) * A;
        continue;
      }
      const int M = 2 * static_cast<int>(std::ceil(fs * 0.00056689343f));
      std::vector<float> grid(static_cast<size_t>(M) + 1);
      std::vector<std::vector<float>> gains(1, std::vector<float>(grid.size()));
      for (int k = 0; k <= M; ++k) {
        grid[k] = static_cast<float>(k) * (0.5f * fs) / static_cast<float>(M);
        gains[0][k] = std::pow(10.0f, 0.05f * spec.evaluate(kExtended, grid[k]));
      }
      std::vector<std::vector<float>> fir;
      designFromAnalogSections(M, grid, gains, fir, fs);
      const std::vector<float>& taps = fir.at(0);
      const int64_t h = static_cast<int64_t>(taps.size() / 2);
      for (size_t i = 0; i < taps.size(); ++i) {
        // Centres the taps on H so that filtering does not delay the reflection; taps that fall
        // before the start or past the end are dropped.
        const int64_t at = H - h + static_cast<int64_t>(i);
        if (at < 0 || at >= static_cast<int64_t>(ch.size())) continue;
        ch[static_cast<size_t>(at)] += taps[i] * A;
      }
    }
  }
}

void synthesizeReverbImpulses(const ReverbSynthParams& p, std::vector<SimdVector>& out) {
  const float fs = p.synthRate;
  std::vector<std::vector<SpectrumSlice>> slices(p.spectra.size());
  for (size_t j = 0; j < p.spectra.size(); ++j) {
    slices[j] = buildSpectrumSlices(p, j);
    if (slices[j].empty()) internalError(kReverbImpulseSynthFile, 296);
  }
  if (slices.empty()) throw std::out_of_range("no spectra lists");

  out.clear();
  out.resize(p.channels);

  std::vector<double> lpTaps;
  const int lpOrder = static_cast<int>(std::ceil(fs * 0.0045351473922902496));
  designFromPrototype(lpOrder, lpTaps, 220.5 / (0.5 * fs));
  SimdVector lowpass(lpTaps.size());
  for (size_t i = 0; i < lpTaps.size(); ++i) lowpass[i] = static_cast<float>(lpTaps[i]);
  const int32_t lpDelay = static_cast<int32_t>(lowpass.size() / 2);

  float maxT = 0.001f;
  for (const auto& s : slices) maxT = std::max(maxT, s.back().time);
  const size_t L = static_cast<size_t>(std::ceil(static_cast<double>(maxT) * fs));
  // Silence ahead of the noise, growing with room size: 48000 Hz, firstReflection 1 and room size
  // 10 give 1412 samples.
  const size_t P = static_cast<size_t>(
      std::max(0.0f, roundHalfAway(fs * p.firstReflection * p.roomSize * 0.0029411765f)));
  const size_t n = L + P;

  // Noise; below 220.5 Hz every channel starts as channel 0 and drifts away at 4 dB/s.
  SimdVector low0(n);
  const float drift = static_cast<float>(std::pow(10.0, -0.2 / fs));
  for (uint32_t c = 0; c < p.channels; ++c) {
    SimdVector noise(n);
    Xorshift128 rng(p.seed + 42u * (c + 1));
    for (size_t k = 0; k < n; ++k) noise[k] = rng.sample(0.125f);
    SimdVector low(n);
    convolveSignal(lowpass, noise, low, lpDelay);
    if (c == 0) {
      low0.swap(low);
    } else {
      float g = 1.0f;
      for (size_t k = 0; k < n; ++k) {
        // Swaps the low band for channel 0's with weight g, which is 1 at the start and about 0.63
        // after one second. The subtraction cancels the band only if low lines up with noise in
        // time, hence lpDelay in the convolution.
        noise[k] += (low0[k] - low[k]) * g;
        g *= drift;
      }
    }
    out[c].swap(noise);
  }

  // Resonances of a room smaller than the reference: periodic noise at its echo periods.
  const float q = std::min(p.roomSize / p.refRoomSize, 1.0f);
  if (q < 1.0f && p.roomSize > 0.1f) {
    static const float kRatios[5] = {1.0f, 0.7f, 0.6f, 0.54f, 0.23f};
    for (uint32_t c = 0; c < p.channels; ++c) {
      std::vector<float> sum(n, 0.0f);
      for (uint32_t m = 0; m < 5; ++m) {
        const uint32_t k = 421u * (m + 1);
        const float per = roundHalfAway(fs * p.roomSize * kRatios[m] / 170.0f);
        if (!(per > 0.0f)) internalError(kReverbImpulseSynthFile, 346);
        const size_t period = static_cast<size_t>(per);
        Xorshift128 rng(p.seed + k + 904u + 42u * (c + 1));
        std::vector<float> cycle(period);
        for (float& v : cycle) v = rng.sample(0.025f);
        for (size_t i = 0; i < n; ++i) sum[i] += cycle[i % period];
      }
      SimdVector& ch = out[c];
      // The smaller the room, the more periodic the result: at a quarter of the reference size, 75
      // % of the signal is the echo pattern and 25 % plain noise.
      for (size_t i = 0; i < n; ++i) ch[i] = (1.0f - q) * sum[i] + q * ch[i];
    }
  }

  for (SimdVector& ch : out) {
    if (ch.size() < P) internalError(kReverbImpulseSynthFile, 357);
    // Has to precede the first addReflections: the fill would wipe out reflections that arrive
    // within the first P samples, and the scaling would come on top of the same factor they
    // already carry.
    std::fill(ch.data(), ch.data() + P, 0.0f);
    ch.scale(kFlat);
  }

  addReflections(p, out, false);

  // Late part: each slice filters its window of the noise; the raised-cosine windows of
  // neighbouring slices sum to one, so the spectrum cross-fades from slice to slice.
  for (uint32_t c = 0; c < p.channels; ++c) {
    const std::vector<SpectrumSlice>& sl = slices[c % slices.size()];
    SimdVector input(out[c]);
    SimdVector& ch = out[c];
    std::fill(ch.data(), ch.data() + ch.size(), 0.0f);
    const int64_t len = static_cast<int64_t>(ch.size());
    auto pos = [&](size_t k) {
      const int64_t v = static_cast<int64_t>(roundHalfAway(static_cast<double>(fs) * sl[k].time));
      return std::min(std::max<int64_t>(v, 0), len - 1);
    };
    for (size_t k = 0; k < sl.size(); ++k) {
      const int64_t c0 = k == 0 ? 0 : pos(k - 1);
      const int64_t g0 = pos(k);
      // The last slice reaches to the end of the channel, including what reflections added to it,
      // and fades to zero there.
      const int64_t b0 = k + 1 < sl.size() ? pos(k + 1) : std::max<int64_t>(len - 1, 0);
      if (b0 <= c0) continue;
      const size_t width = static_cast<size_t>(b0 - c0);
      SimdVector seg(width), filtered(width);
      std::copy(input.data() + c0, input.data() + b0, seg.data());
      convolveSignal(sl[k].filter, seg, filtered, static_cast<int32_t>(sl[k].filter.size() / 2));
      for (int64_t x = c0; x < b0; ++x) {
        double w;
        // Neither branch can divide by zero, as each is entered only if its span holds at least
        // one sample. The first slice has c0 = g0 = 0 and so starts at full weight. Halfway
        // between two slices both weigh 0.5.
        if (x < g0)
          w = (1.0 - std::cos(M_PI * static_cast<double>(x - c0) / static_cast<double>(g0 - c0))) / 2.0;
        else
          w = (1.0 + std::cos(M_PI * static_cast<double>(x - g0) / static_cast<double>(b0 - g0))) / 2.0;
        ch[static_cast<size_t>(x)] += filtered[static_cast<size_t>(x - c0)] * static_cast<float>(w);
      }
    }
  }

  addReflections(p, out, true);
}

}  // namespace vesk
