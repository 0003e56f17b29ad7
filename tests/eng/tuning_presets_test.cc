/*
 * Checks the preset interval tables and the 128-note tuning tables computed from them. The first
 * tests compare tuningPresetCents with listed values and probe a preset out of range; the later
 * ones use those cents to predict what TuningTable::compute yields for each note.
 */
#include "eng/tuning_presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/eng/expect_fatal.h"

namespace vesk {
namespace {

TEST(TuningPresets, CentsOfEveryPresetMatchTheirTemperament) {
  // One row per preset, holding the steps above C from C sharp to B; the octave is checked
  // separately.
  const std::vector<std::vector<double>> expected = {
      {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100},
      {90.2253, 203.91, 294.1351, 407.8198, 498.0451, 611.7298, 701.955, 792.1802, 905.8649,
       996.0901, 1109.7749},
      {70.6724, 203.91, 294.135, 386.3138, 498.0451, 590.2236, 701.955, 772.6274, 884.3586,
       996.0901, 1088.2686},
      {76.0492, 193.157, 310.2647, 386.3137, 503.4215, 579.4705, 696.5785, 772.6274, 889.7355,
       1006.8432, 1082.8921},
      {90.2804, 194.557, 294.1683, 389.1139, 498.0559, 588.3364, 697.2785, 792.2242, 891.8353,
       996.112, 1091.0579},
      {90.225, 192.1748, 294.135, 390.1873, 498.045, 588.2701, 696.0587, 792.18, 888.2323,
       996.0898, 1092.1422},
      {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100},
  };
  for (uint32_t preset = 0; preset <= 6; ++preset) {
    SCOPED_TRACE(preset);
    // Starts with three stray values to show that the function replaces the contents and sets the
    // size itself.
    std::vector<float> cents{1, 2, 3};
    tuningPresetCents(preset, cents);
    ASSERT_EQ(cents.size(), 12u);
    for (int k = 0; k < 11; ++k) EXPECT_NEAR(cents[k], expected[preset][k], 5e-4) << k;
    EXPECT_EQ(cents[11], 1200.0f);
    for (int k = 1; k < 12; ++k) EXPECT_LT(cents[k - 1], cents[k]);
    EXPECT_GT(cents[0], 0.0f);
  }
}

TEST(TuningPresets, PresetAboveSixStopsWithItsLocation) {
  test::expectInternalError([] {
    std::vector<float> cents;
    // The expected text includes a source line number, so moving that check in tuning_presets.cc
    // means updating it here.
    tuningPresetCents(7, cents);
  }, "eng/tuning_presets.cc:60");
}

TEST(TuningTable, EqualTemperamentAt440) {
  TuningTable t;
  t.compute(440.0f, 0);
  ASSERT_EQ(t.freq.size(), 128u);
  ASSERT_EQ(t.note.size(), 128u);
  EXPECT_EQ(t.base, 2.0);
  EXPECT_EQ(t.diapason, 440.0);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(t.note[i], float(i));
  EXPECT_EQ(t.freq[69], 440.0f);
  // Nine semitones below the diapason: 440 * 2^(-9/12) is about 261.6256.
  EXPECT_FLOAT_EQ(t.freq[60], 261.62558f);
  EXPECT_FLOAT_EQ(t.freq[0], 8.1757994f);
  EXPECT_FLOAT_EQ(t.freq[81], 880.0f);
}

TEST(TuningTable, PresetsZeroAndSixGiveIdenticalTables) {
  TuningTable a, b;
  a.compute(415.0f, 0);
  b.compute(415.0f, 6);
  EXPECT_EQ(a.freq, b.freq);
  EXPECT_EQ(a.note, b.note);
}

TEST(TuningTable, UnequalPresetsKeepEachNotesOctaveAndCOnItsEqualPitch) {
  // Presets 0 and 6 are equal temperament, so only 1 to 5 are covered.
  for (uint32_t preset = 1; preset <= 5; ++preset) {
    SCOPED_TRACE(preset);
    TuningTable t;
    t.compute(440.0f, preset);
    std::vector<float> cents;
    tuningPresetCents(preset, cents);
    for (int i = 0; i < 128; ++i) {
      const int pc = i % 12;
      // cents has no entry for C, hence pc - 1. For note 69 in preset 3, pc is 9, and 60 +
      // 889.7355 / 100 gives about 68.897.
      const float expected = (i - pc) + (pc == 0 ? 0.0f : cents[pc - 1] / 100.0f);
      EXPECT_EQ(t.note[i], expected) << i;
      // Less than half a semitone off, so rounding still yields the note's own number.
      EXPECT_LT(std::abs(t.note[i] - i), 0.5f);
      if (i > 0) {
        EXPECT_GT(t.freq[i], t.freq[i - 1]);
      }
    }
    // Octaves stay pure.
    EXPECT_NEAR(t.freq[72] / t.freq[60], 2.0, 1e-6);
    EXPECT_NEAR(t.freq[69] / t.freq[57], 2.0, 1e-6);
  }
  // Quarter-comma meantone puts A4 some 10 cents below the diapason (C is the reference).
  TuningTable mean;
  mean.compute(440.0f, 3);
  // The A lies 889.7355 cents above C instead of 900, which gives the -10.2645.
  EXPECT_NEAR(1200 * std::log2(mean.freq[69] / 440.0), -10.2645, 1e-3);
}

}  // namespace
}  // namespace vesk
