/*
 * Checks how a reverb's level spectrum, in dB per frequency, is derived for a given time and
 * turned into filters. Curves keyed by time are interpolated, or continued past the last key,
 * after the time has been stretched by duration and decay settings; room size and tone then
 * reshape the result over frequency. Tests begin with the neutral settings of room() and change a
 * few fields, so differences can be worked out by hand. The later tests cover the series of time
 * slices and the filter made for each.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "rev/reverb_impulse_synth.h"
#include "tests/eng/expect_fatal.h"

namespace vesk {
namespace decay_spectrum_test {

// insertPoint takes the value through a pointer first and the position second.
InterpolatedData line(float x0, float y0, float x1, float y1) {
  InterpolatedData t;
  t.insertPoint(&y0, x0);
  t.insertPoint(&y1, x1);
  return t;
}

// A room whose level falls from 0 dB (tilted by -20 dB over the band) to -60 dB in one second.
ReverbSynthParams room() {
  ReverbSynthParams p;
  p.synthRate = 29400.0f;
  // Duration and room size equal their references, so neither stretches time nor shifts frequency
  // until a test changes one.
  p.refDuration = 1.0f;
  p.refRoomSize = 10.0f;
  p.roomSize = 10.0f;
  p.duration = 1.0f;
  p.channels = 1;
  p.spectra.resize(1);
  p.spectra[0].push_back({0.0f, line(0.0f, 0.0f, 14700.0f, -20.0f)});
  p.spectra[0].push_back({1.0f, line(0.0f, -60.0f, 14700.0f, -80.0f)});
  return p;
}

std::vector<float> at(const ReverbSynthParams& p, float t) {
  // A new cache per call keeps curves of one parameter set from being reused for another.
  SpectrumCurveCache cache;
  return spectrumAtTime(p, 0, spectrumFrequencyGrid(p.synthRate), cache, t);
}

TEST(DecaySpectrum, GridRunsFromZeroToNyquist) {
  // Both rates give the same spacing of about 55.3 Hz: 14700 / 266 and 22050 / 399.
  for (const auto& [rate, points] : {std::pair{29400.0f, 267u}, std::pair{44100.0f, 400u}}) {
    const std::vector<float> g = spectrumFrequencyGrid(rate);
    ASSERT_EQ(g.size(), points);
    EXPECT_EQ(g.front(), 0.0f);
    EXPECT_NEAR(g.back(), rate / 2, 0.01f);
  }
}

TEST(DecaySpectrum, ReferenceRoomAtKeyTimeIsTheKeyedCurve) {
  const ReverbSynthParams p = room();
  const std::vector<float> grid = spectrumFrequencyGrid(p.synthRate);
  for (size_t k = 0; k < 2; ++k) {
    const std::vector<float> l = at(p, p.spectra[0][k].key);
    for (size_t i = 0; i < grid.size(); ++i)
      EXPECT_NEAR(l[i], p.spectra[0][k].curve.evaluate(1, grid[i]), 1e-3f) << k << " " << i;
  }
}

TEST(DecaySpectrum, BeforeFirstKeyHoldsAndAfterLastKeyContinuesTheDecay) {
  ReverbSynthParams p = room();
  for (KeyedCurve& k : p.spectra[0]) k.key += 0.5f;  // keys at 0.5 s and 1.5 s
  const std::vector<float> early = at(p, 0.0f), first = at(p, 0.5f), late = at(p, 2.5f);
  for (size_t i = 0; i < early.size(); ++i) {
    EXPECT_NEAR(early[i], first[i], 1e-3f);
    // 2.5 s lies two seconds after the first key, and at 60 dB per second that is 120 dB lower.
    EXPECT_NEAR(late[i], first[i] - 120.0f, 1e-2f);
  }
}

TEST(DecaySpectrum, DoubleDurationReachesEachLevelAtTwiceTheTime) {
  ReverbSynthParams ref = room(), slow = room();
  slow.duration = 2.0f;
  // 1.7 s is past the last key, so the continued decay is compared as well.
  for (float t : {0.1f, 0.45f, 0.9f, 1.7f}) {
    const std::vector<float> a = at(ref, t), b = at(slow, 2 * t);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-3f) << t;
  }
}

// A curve with a narrow bump at 7 kHz: where the bump lands shows the frequency mapping.
size_t bumpBin(float roomSize) {
  ReverbSynthParams p = room();
  // Both keys get the same curve, so time has no influence and only the frequency mapping moves
  // the bump.
  for (KeyedCurve& k : p.spectra[0]) {
    k.curve = InterpolatedData();
    for (auto [f, db] : {std::pair{0.0f, -40.0f}, {6500.0f, -40.0f}, {7000.0f, 0.0f},
                         {7500.0f, -40.0f}, {14700.0f, -40.0f}})
      k.curve.insertPoint(&db, f);
  }
  p.roomSize = roomSize;
  const std::vector<float> l = at(p, 0.0f);
  return static_cast<size_t>(std::max_element(l.begin(), l.end()) - l.begin());
}

TEST(DecaySpectrum, OnlyLargerRoomsWarpTowardsLowFrequencies) {
  const size_t ref = bumpBin(10.0f);
  EXPECT_EQ(bumpBin(5.0f), ref);  // smaller than the reference: no warp
  const size_t larger = bumpBin(20.0f);
  // Doubling the room size should bring the bump to around half its bin; the two bounds leave a
  // margin on either side.
  EXPECT_LT(larger, ref * 0.7);
  EXPECT_GT(larger, ref * 0.3);
}

TEST(DecaySpectrum, ToneTiltsAroundThePivotWithinTheSlopeLimits) {
  ReverbSynthParams p = room();
  // The two entries are equal, so the tone setting does not vary with time.
  p.toneTimes = {0.0f, 2.0f};
  p.tonePivots = {1000.0f, 1000.0f};
  p.toneSlopes = {3.0f, 3.0f};
  p.toneSlopeMin = -2.0f;
  p.toneSlopeMax = 2.5f;
  // A weight of 1 at every frequency makes the decay stretch uniform, so it can be compared with a
  // single other time.
  p.toneDecayWeight = line(0.0f, 1.0f, 14700.0f, 1.0f);
  const std::vector<float> grid = spectrumFrequencyGrid(p.synthRate);
  const std::vector<float> flat = at(room(), 0.5f);

  p.tone = -1.0f;  // slope -3 clamped to -2; a negative tone leaves the decay alone
  const std::vector<float> dark = at(p, 0.5f);
  // The slope is in dB per octave from the pivot: with -2, 2000 Hz drops by 2 dB and 500 Hz rises
  // by 2. The floor of 40 Hz keeps the logarithm finite at the grid's first point, 0 Hz.
  for (size_t i = 0; i < grid.size(); ++i)
    EXPECT_NEAR(dark[i] - flat[i], -2.0f * std::log2(std::max(40.0f, grid[i]) / 1000.0f), 1e-3f);

  p.tone = 1.0f;  // slope 3 clamped to 2.5, and the decay is stretched by 1 + 1 x weight
  // The stretch factor is 2, so the level at 1.0 s is the neutral one at 0.5 s plus the tilt.
  const std::vector<float> bright = at(p, 1.0f), stretched = at(room(), 0.5f);
  for (size_t i = 0; i < grid.size(); ++i)
    EXPECT_NEAR(bright[i] - stretched[i], 2.5f * std::log2(std::max(40.0f, grid[i]) / 1000.0f),
                1e-3f);
}

TEST(DecaySpectrum, DecayScaleAndDurationWeightStretchPerFrequency) {
  ReverbSynthParams p = room();
  p.decayScale = line(0.0f, 2.0f, 14700.0f, 1.0f);  // lows decay twice as slowly
  const std::vector<float> grid = spectrumFrequencyGrid(p.synthRate);
  const std::vector<float> l = at(p, 1.0f);
  // At 0 Hz the scale of 2 turns 1 s into 0.5 s, halfway to -60 dB. At the top the scale is 1,
  // leaving the full -20 - 60 = -80.
  EXPECT_NEAR(l.front(), -30.0f, 1e-3f);
  EXPECT_NEAR(l.back(), -80.0f, 1e-3f);

  // An empty table means no scaling, so the duration weight acts alone.
  p.decayScale = InterpolatedData();
  p.duration = 3.0f;
  p.durationWeight = line(0.0f, 1.0f, 14700.0f, 0.0f);  // only the lows follow the duration
  const std::vector<float> w = at(p, 1.0f);
  // With full weight 1 s counts as a third of a second, hence -20 dB; with weight 0 the top still
  // decays at the reference rate.
  EXPECT_NEAR(w.front(), -20.0f, 1e-3f);
  EXPECT_NEAR(w.back(), -80.0f, 1e-3f);
}

TEST(DecaySpectrum, ToneTablesOfUnequalLengthAreAnInternalError) {
  test::expectInternalError(
      [] {
        ReverbSynthParams p = room();
        p.toneTimes = {0.0f, 1.0f};
        p.tonePivots = {1000.0f};
        p.toneSlopes = {1.0f, 1.0f};
        at(p, 0.0f);
      },
      "rev/reverb_impulse_synth.cc:214");
}

TEST(DecaySpectrum, SlicesStepTwentyMillisecondsThenFivePercentMore) {
  const std::vector<SpectrumSlice> s = buildSpectrumSlices(room(), 0);
  // Has to stop the test if it fails, since the loop below indexes up to slice 25.
  ASSERT_GT(s.size(), 30u);
  for (size_t k = 1; k <= 25; ++k) EXPECT_NEAR(s[k].time - s[k - 1].time, 0.02f, 1e-5f);
  // Begins at 27 so that both steps in the ratio lie after slice 25, where the even spacing of 20
  // ms ends at 0.5 s.
  for (size_t k = 27; k < s.size(); ++k)
    EXPECT_NEAR((s[k].time - s[k - 1].time) / (s[k - 1].time - s[k - 2].time), 1.05f, 1e-3f);
  // -85 dB is reached at 85/60 s at the lowest frequency (the highest is 20 dB lower).
  EXPECT_LE(s.back().time, 85.0f / 60.0f + 1e-4f);
  // The last slice may fall short of the end by less than one step, and 6 percent of its time plus
  // 30 ms is more than a step.
  EXPECT_GT(s.back().time * 1.06f + 0.03f, 85.0f / 60.0f);
}

TEST(DecaySpectrum, SlicesLastUntilTheLatestReflectionOrFortySeconds) {
  ReverbSynthParams p = room();
  p.sections.resize(1);
  // The room alone would end near 1.42 s, so the reflection at 3 s has to extend the series. Steps
  // there are about 0.15 s, which is why 2.8 is enough.
  p.sections[0].times = {0.01f, 3.0f};
  EXPECT_GE(buildSpectrumSlices(p, 0).back().time, 2.8f);

  ReverbSynthParams steady = room();
  steady.spectra[0][1].curve = steady.spectra[0][0].curve;  // never decays
  const std::vector<SpectrumSlice> s = buildSpectrumSlices(steady, 0);
  EXPECT_LT(s.back().time, 40.0f);
  // Steps have grown to about 2 s by then, so the last slice before the limit lies above 38.
  EXPECT_GT(s.back().time, 38.0f);
}

TEST(DecaySpectrum, SliceFiltersFollowTheSpectrum) {
  const ReverbSynthParams p = room();
  const std::vector<SpectrumSlice> s = buildSpectrumSlices(p, 0);
  const std::vector<float> grid = spectrumFrequencyGrid(p.synthRate);
  // Slice 0 is the start and slice 25 the last of the even steps, at 0.5 s.
  for (size_t k : {size_t{0}, size_t{25}}) {
    const std::vector<float> want = at(p, s[k].time);
    // Bins spread from about 276 Hz to 14.4 kHz, leaving out both ends of the grid.
    for (size_t i : {size_t{5}, size_t{60}, size_t{130}, size_t{200}, size_t{260}}) {
      // Sums the filter's taps against a rotating phase to get its response at one grid frequency;
      // the magnitude in dB must lie within 0.5 of the wanted level.
      std::complex<double> h = 0.0;
      for (size_t m = 0; m < s[k].filter.size(); ++m)
        h += static_cast<double>(s[k].filter[m]) *
             std::polar(1.0, -2.0 * M_PI * grid[i] * static_cast<double>(m) / p.synthRate);
      EXPECT_NEAR(20.0 * std::log10(std::abs(h)), want[i], 0.5) << k << " " << i;
    }
  }
}

}  // namespace decay_spectrum_test
}  // namespace vesk
