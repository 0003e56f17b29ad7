/*
 * Checks the rational resampler from its ratio to its output. setup turns a float ratio into a
 * fraction p/q and builds a polyphase kernel, which process then applies to interleaved frames.
 * The tests pin the fraction, the kernel's size and level, and the length, level and timing of the
 * output, as well as the cases where process merely copies.
 */
#include "dsp/pqresample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "bas/math_constants.h"

namespace vesk {
namespace pqresample_test {

TEST(PqResampler, RatioApproximation) {
  struct Case {
    double ratio;
    int32_t p, q;
  };
  const Case cases[] = {{48000.0 / 44100.0, 160, 147}, {44100.0 / 48000.0, 147, 160},
                        {0.9, 9, 10},  {2.0, 2, 1}, {1.0, 1, 1}, {0.5, 1, 2},
                        {96000.0 / 44100.0, 320, 147}, {22050.0 / 48000.0, 147, 320}};
  for (const Case& c : cases) {
    int32_t p = 0, q = 0;
    // The ratio arrives rounded to float, so the small fraction has to be recovered from an
    // inexact value: 1.0884354 must give 160/147, not some larger neighbour.
    PqResampler::approximateRatio(static_cast<float>(c.ratio), p, q);
    EXPECT_EQ(p, c.p) << c.ratio;
    EXPECT_EQ(q, c.q) << c.ratio;
  }
}

TEST(PqResampler, IdentityCopiesInput) {
  PqResampler r;
  ASSERT_TRUE(r.setup(10, 1.0f));
  SimdVector in(std::vector<float>{1, 2, 3, 4, 5, 6});
  SimdVector out;
  r.process(in, out, 2);
  ASSERT_EQ(out.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], in[i]);
}

TEST(PqResampler, KernelShape) {
  PqResampler r;
  ASSERT_TRUE(r.setup(10, 48000.0f / 44100.0f));
  EXPECT_EQ(r.upFactor(), 160);
  EXPECT_EQ(r.downFactor(), 147);
  // The length is 2 * 10 * max(p, q) + 1 = 3201. Dealt out over 160 phases that needs 21 taps
  // each, as 20 * 160 is one short.
  EXPECT_EQ(r.length(), 3201);
  EXPECT_EQ(r.tapsPerPhase(), 21);
  EXPECT_EQ(r.polyphaseKernel().size(), 160u * 21u);
  // Every phase sums to about 1: a constant passes at its level.
  const float* k = r.polyphaseKernel().data();
  for (int phase = 0; phase < 160; ++phase) {
    double sum = 0;
    for (int j = 0; j < 21; ++j) sum += k[phase * 21 + j];
    EXPECT_NEAR(sum, 1.0, 2e-3) << phase;
  }
}

// Length and DC level both ways between 44.1 and 48 kHz.
TEST(PqResampler, LengthAndDcLevel) {
  struct Case {
    float from, to;
    size_t inFrames, outFrames, vectorFrames;
  };
  const Case cases[] = {{44100, 48000, 44100, 48000, 48000}, {48000, 44100, 48000, 44100, 44160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    PqResampler r;
    ASSERT_TRUE(r.setup(10, c.to / c.from));
    SimdVector in(c.inFrames * 2);
    for (size_t i = 0; i < c.inFrames; ++i) {
      in[2 * i] = 1.0f;
      in[2 * i + 1] = -0.5f;
    }
    SimdVector out;
    r.process(in, out, 2);
    // The vector is padded to whole blocks of 64 frames: 44100 frames grow to 690 * 64 = 44160,
    // while 48000 is already 750 blocks.
    ASSERT_EQ(out.size(), c.vectorFrames * 2);
    // Away from both ends the kernel sees only the constant.
    const size_t margin = 64;
    // The margin of 64 frames is wider than the 21 or 22 taps of a phase. Adding it to i instead
    // of subtracting it from outFrames keeps the unsigned arithmetic from wrapping.
    for (size_t i = margin; i + margin < c.outFrames; ++i) {
      ASSERT_NEAR(out[2 * i], 1.0f, 2e-3) << i;
      ASSERT_NEAR(out[2 * i + 1], -0.5f, 1e-3) << i;
    }
    for (size_t i = c.outFrames * 2; i < out.size(); ++i) EXPECT_EQ(out[i], 0.0f) << i;
  }
}

TEST(PqResampler, HalvingRateOfMonoSignal) {
  PqResampler r;
  ASSERT_TRUE(r.setup(10, 0.5f));
  EXPECT_EQ(r.upFactor(), 1);
  EXPECT_EQ(r.downFactor(), 2);
  // Here q = 2 is the larger factor, so the length is 2 * 10 * 2 + 1 = 41, and the single phase
  // takes it whole.
  EXPECT_EQ(r.length(), 41);
  EXPECT_EQ(r.tapsPerPhase(), 41);
  SimdVector in(1000);
  for (size_t i = 0; i < 1000; ++i) in[i] = 0.25f;
  SimdVector out;
  r.process(in, out, 1);
  ASSERT_EQ(out.size(), 512u);
  for (size_t i = 500; i < 512; ++i) EXPECT_EQ(out[i], 0.0f);
  EXPECT_NEAR(out[250], 0.25f, 1e-3);
}

// A sine keeps its frequency, level and timing: the output is aligned with the input.
TEST(PqResampler, SineStaysAlignedAcrossRates) {
  const double from = 44100, to = 48000, f = 1000;
  PqResampler r;
  ASSERT_TRUE(r.setup(10, static_cast<float>(to / from)));
  const size_t frames = 4410;
  SimdVector in(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    in[2 * i] = static_cast<float>(0.8 * std::sin(2 * kPi * f * i / from));
    in[2 * i + 1] = static_cast<float>(0.3 * std::cos(2 * kPi * 3 * f * i / from));
  }
  SimdVector out;
  r.process(in, out, 2);
  const size_t outFrames = 4800;
  ASSERT_EQ(out.size(), outFrames * 2);
  double worst = 0;
  for (size_t i = 200; i + 200 < outFrames; ++i) {
    // Output frame i is compared with the input signal at time i / to, without an offset, so a
    // kernel delay left uncorrected would fail. The channels differ in frequency and level, which
    // exposes a mix-up between them.
    worst = std::max(worst, std::fabs(out[2 * i] - 0.8 * std::sin(2 * kPi * f * i / to)));
    worst = std::max(worst, std::fabs(out[2 * i + 1] - 0.3 * std::cos(2 * kPi * 3 * f * i / to)));
  }
  EXPECT_LT(worst, 2e-3);
}

TEST(PqResampler, RefusesRatiosThatAreNotPositive) {
  PqResampler r;
  for (float bad : {0.0f, -1.5f, std::numeric_limits<float>::quiet_NaN(),
                    std::numeric_limits<float>::infinity()})
    EXPECT_FALSE(r.setup(10, bad)) << bad;
  EXPECT_FALSE(r.setup(0, 2.0f));
  // Still unconfigured: process copies.
  SimdVector in(std::vector<float>{1, 2, 3});
  SimdVector out;
  r.process(in, out, 1);
  EXPECT_EQ(out.size(), 3u);
}

TEST(PqResampler, SameSetupKeepsTheKernel) {
  PqResampler r;
  ASSERT_TRUE(r.setup(4, 0.9f));
  // A copy is kept because an unchanged address alone would not reveal a kernel rewritten in
  // place.
  const SimdVector first(r.polyphaseKernel());
  const float* storage = r.polyphaseKernel().data();
  ASSERT_TRUE(r.setup(4, 0.9f));
  EXPECT_EQ(r.polyphaseKernel().data(), storage);
  ASSERT_TRUE(r.setup(1, 1.0f));  // identity keeps the previous kernel
  EXPECT_EQ(r.polyphaseKernel().data(), storage);
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(r.polyphaseKernel()[i], first[i]);
}

}  // namespace pqresample_test
}  // namespace vesk
