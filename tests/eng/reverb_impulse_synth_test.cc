#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "dsp/fft_conv.h"
#include "dsp/filter.h"
#include "rev/reverb_impulse_synth.h"
#include "tests/eng/expect_fatal.h"

namespace vesk {
namespace {

InterpolatedData flat(float db) {
  InterpolatedData t;
  t.insertPoint(&db, 0.0f);
  t.insertPoint(&db, 14700.0f);
  return t;
}

// Flat spectrum falling by 60 dB in `t60` seconds.
ReverbSynthParams room(float t60, uint32_t channels) {
  ReverbSynthParams p;
  p.synthRate = 29400.0f;
  p.refDuration = 1.0f;
  p.refRoomSize = 12.0f;
  p.roomSize = 12.0f;
  p.duration = 1.0f;
  p.channels = channels;
  p.spectra.resize(1);
  p.spectra[0].push_back({0.0f, flat(0.0f)});
  p.spectra[0].push_back({t60, flat(-60.0f)});
  return p;
}

ReverbSection section(std::vector<float> times, std::vector<float> chirpPowers,
                      std::vector<float> durations, std::vector<float> late) {
  ReverbSection s;
  s.times = times;
  s.amplitudes.assign(times.size(), 1.0f);
  s.chirpPowers = chirpPowers;
  s.durations = durations;
  s.chirpTops.assign(times.size(), 3000.0f);
  s.late = late;
  s.spectra.assign(times.size(), flat(0.0f));
  return s;
}

double correlation(const SimdVector& a, const SimdVector& b, size_t from, size_t to,
                   size_t lag = 0) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = from; i < to; ++i) {
    ab += static_cast<double>(a[i]) * b[i + lag];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i + lag]) * b[i + lag];
  }
  return ab / std::sqrt(aa * bb);
}

SimdVector filtered(const SimdVector& x, bool low) {
  std::vector<double> taps;
  designFromPrototype(400, taps, 150.0 / 14700.0);
  SimdVector h(taps.size());
  for (size_t i = 0; i < taps.size(); ++i) h[i] = static_cast<float>(taps[i]);
  SimdVector y(x.size());
  convolveSignal(h, x, y, static_cast<int32_t>(h.size() / 2));
  if (!low)
    for (size_t i = 0; i < y.size(); ++i) y[i] = x[i] - y[i];
  return y;
}

TEST(Xorshift128, FollowsTheSeedChainAndStep) {
  Xorshift128 g(98300);
  uint32_t x = 98300, y = x * 1103515245u + 12345u, z = y * 1103515245u + 12345u,
           w = z * 1103515245u + 12345u;
  for (int i = 0; i < 5; ++i) {
    const uint32_t t = x ^ (x << 11);
    x = y;
    y = z;
    z = w;
    w = w ^ (w >> 19) ^ t ^ (t >> 8);
    EXPECT_EQ(g.next(), w);
  }
  Xorshift128 h(1);
  for (int i = 0; i < 1000; ++i) {
    const float v = h.sample(0.125f);
    EXPECT_GE(v, -0.125f);
    EXPECT_LE(v, 0.125f);
  }
}

TEST(ReverbImpulseSynth, SameParametersGiveBitIdenticalImpulses) {
  ReverbSynthParams p = room(0.6f, 2);
  p.roomSize = 6.0f;  // resonances too
  p.sections = {section({0.01f, 0.03f}, {0.0f, 2.0f}, {0.0f, 0.05f}, {0.0f, 1.0f})};
  std::vector<SimdVector> a, b;
  synthesizeReverbImpulses(p, a);
  synthesizeReverbImpulses(p, b);
  ASSERT_EQ(a.size(), 2u);
  for (size_t c = 0; c < 2; ++c) {
    ASSERT_EQ(a[c].size(), b[c].size());
    EXPECT_EQ(std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)), 0);
  }
  p.seed += 1;
  synthesizeReverbImpulses(p, b);
  EXPECT_NE(std::memcmp(a[0].data(), b[0].data(), 1000 * sizeof(float)), 0);
}

TEST(ReverbImpulseSynth, PreDelayAddsSilenceBeforeTheNoise) {
  ReverbSynthParams p = room(0.3f, 1);
  p.firstReflection = 0.1f;  // 29400 x 1.2 / 340 = 103.76 -> 104 samples
  const std::vector<SpectrumSlice> s = buildSpectrumSlices(p, 0);
  std::vector<SimdVector> out;
  synthesizeReverbImpulses(p, out);
  EXPECT_EQ(out[0].size(), static_cast<size_t>(std::ceil(s.back().time * 29400.0)) + 104u);

  p.firstReflection = 2.0f;  // 2075 samples; the slice filters spread it by half their length
  synthesizeReverbImpulses(p, out);
  const size_t half = s[0].filter.size() / 2;
  for (size_t i = 0; i + half < 2075; ++i) ASSERT_LT(std::fabs(out[0][i]), 1e-6f) << i;
  double after = 0;
  for (size_t i = 2075 + half; i < 2075 + half + 500; ++i) after += out[0][i] * out[0][i];
  EXPECT_GT(after, 1.0);
}

TEST(ReverbImpulseSynth, LateNoiseDecaysAsTheSpectrumSays) {
  std::vector<SimdVector> out;
  synthesizeReverbImpulses(room(1.0f, 1), out);
  auto energyDb = [&](double t0, double t1) {
    double e = 0;
    for (size_t i = static_cast<size_t>(t0 * 29400); i < static_cast<size_t>(t1 * 29400); ++i)
      e += out[0][i] * out[0][i];
    return 10 * std::log10(e / ((t1 - t0) * 29400));
  };
  EXPECT_NEAR(energyDb(0.05, 0.15), 0.0 - 6.0, 2.0);  // unit power, -6 dB at 0.1 s
  EXPECT_NEAR(energyDb(0.45, 0.55), -30.0, 2.0);
  EXPECT_NEAR(energyDb(0.95, 1.05), -60.0, 2.0);
}

TEST(ReverbImpulseSynth, LowBandIsSharedAtFirstAndDriftsApart) {
  std::vector<SimdVector> out;
  synthesizeReverbImpulses(room(4.0f, 2), out);
  const SimdVector l0 = filtered(out[0], true), l1 = filtered(out[1], true);
  const SimdVector h0 = filtered(out[0], false), h1 = filtered(out[1], false);
  EXPECT_GT(correlation(l0, l1, 1000, 9000), 0.9);
  EXPECT_LT(correlation(l0, l1, 4 * 29400, 5 * 29400), 0.5);
  EXPECT_LT(std::fabs(correlation(h0, h1, 1000, 9000)), 0.1);
}

TEST(ReverbImpulseSynth, SmallerRoomsRingAtTheirEchoPeriods) {
  ReverbSynthParams p = room(5.0f, 1);
  p.roomSize = 2.0f;  // first period 29400 x 2 / 170 = 346 samples
  std::vector<SimdVector> out;
  synthesizeReverbImpulses(p, out);
  EXPECT_GT(correlation(out[0], out[0], 3000, 20000, 346), 0.1);
  EXPECT_LT(std::fabs(correlation(out[0], out[0], 3000, 20000, 300)), 0.05);

  p.roomSize = 12.0f;
  synthesizeReverbImpulses(p, out);
  EXPECT_LT(std::fabs(correlation(out[0], out[0], 3000, 20000, 2075)), 0.05);
}

TEST(ReverbImpulseSynth, ClicksLandOneSampleBeforeTheirStart) {
  ReverbSynthParams p = room(1.0f, 1);
  p.earlyLevelDb = 6.0f;
  p.sections = {section({0.0f, 0.001f}, {0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f})};
  std::vector<SimdVector> ch(1, SimdVector(100));
  addReflections(p, ch, false);
  const float a = static_cast<float>(13.856406254074477 * std::pow(10.0, 0.3));
  EXPECT_FLOAT_EQ(ch[0][0], a);   // time 0 counts as sample 1
  EXPECT_FLOAT_EQ(ch[0][28], a);  // round(29.4) - 1
  EXPECT_EQ(ch[0][1], 0.0f);

  std::vector<SimdVector> late(1, SimdVector(100));
  addReflections(p, late, true);  // none of them is late
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(late[0][i], 0.0f);
}

TEST(ReverbImpulseSynth, ShapedClickFollowsItsSpectrum) {
  ReverbSynthParams p = room(1.0f, 1);
  ReverbSection s = section({0.01f}, {0.0f}, {0.0f}, {0.0f});
  s.spectra[0] = InterpolatedData();
  for (auto [f, db] : {std::pair{0.0f, 0.0f}, {2000.0f, 0.0f}, {6000.0f, -40.0f}})
    s.spectra[0].insertPoint(&db, f);
  p.sections = {s};
  std::vector<SimdVector> ch(1, SimdVector(1000));
  addReflections(p, ch, false);
  double dc = 0;
  for (size_t i = 0; i < 1000; ++i) dc += ch[0][i];
  EXPECT_NEAR(dc, 13.856406, 0.3);
  double nyq = 0;
  for (size_t i = 0; i < 1000; ++i) nyq += (i % 2 ? -1.0 : 1.0) * ch[0][i];
  EXPECT_LT(std::fabs(nyq), 0.05);
}

TEST(ReverbImpulseSynth, ChirpBeyondTheEndGrowsTheChannel) {
  ReverbSynthParams p = room(1.0f, 1);
  p.sections = {section({0.002f}, {2.0f}, {0.01f}, {1.0f})};
  std::vector<SimdVector> ch(1, SimdVector(50));
  addReflections(p, ch, true);
  // H = round(58.8) - 1 = 58, count = 294
  ASSERT_EQ(ch[0].size(), 58u + 294u + 100u);
  EXPECT_EQ(ch[0][58], 0.0f);  // sin(0)
  double e = 0;
  for (size_t i = 58; i < 58 + 294; ++i) e += ch[0][i] * ch[0][i];
  EXPECT_GT(e, 1.0);
  for (size_t i = 58 + 294; i < ch[0].size(); ++i) EXPECT_EQ(ch[0][i], 0.0f);
}

TEST(ReverbImpulseSynth, SectionTablesOfUnequalLengthAreAnInternalError) {
  test::expectInternalError(
      [] {
        ReverbSynthParams p = room(1.0f, 1);
        p.sections = {section({0.0f, 0.01f}, {0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f})};
        std::vector<SimdVector> ch(1, SimdVector(100));
        addReflections(p, ch, false);
      },
      "rev/reverb_impulse_synth.cc:71");
}

}  // namespace
}  // namespace vesk
