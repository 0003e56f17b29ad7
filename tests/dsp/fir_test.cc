/*
 * Checks finite impulse response design and the four-samples-at-a-time convolution that runs such
 * filters. Design tests look at tap count, symmetry and the gain summed directly from the taps at
 * frequencies given as fractions of Nyquist. Inputs that contradict each other are expected to end
 * the process and are tried in a child, whereas an unsolvable system is reported through the
 * return value. The convolution tests feed blocks through one filter object, whose history carries
 * over between blocks until new coefficients are set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "dsp/filter.h"
#include "bas/math_constants.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace fir_test {

// Taking the magnitude removes the delay of symmetric taps, so results compare directly with the
// desired amplitudes. The template accepts both double and float taps.
template <typename T>
double firGain(const std::vector<T>& h, double f) {
  std::complex<double> s = 0;
  for (size_t k = 0; k < h.size(); ++k) s += static_cast<double>(h[k]) * std::polar(1.0, -kPi * f * k);
  return std::abs(s);
}

void expectInternal(const std::function<void()>& body, const std::string& where) {
  const test::ChildResult r = test::runInChild(body);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Fatal error: Internal Error [" + where + "].\nPlease report this bug\n");
}

TEST(LeastSquaresFir, AllPassBandRaisesOddOrderToUnitImpulse) {
  std::vector<double> h;
  // Order 3 would mean four symmetric taps, whose response is forced to zero at Nyquist, yet the
  // last band asks for 1 there. The order is therefore raised to 4, and a flat response becomes a
  // single 1 at the centre of five taps.
  ASSERT_TRUE(designLeastSquaresFir(3, {0, 0.5, 0.5, 1}, {1, 1, 1, 1}, {1, 1}, h));
  ASSERT_EQ(h.size(), 5u);
  const double expected[5] = {0, 0, 1, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(h[i], expected[i], 1e-12) << i;
}

TEST(LeastSquaresFir, EvenLengthKeptWhenLastBandIsStop) {
  std::vector<double> h;
  // The desired amplitude at Nyquist is 0, which an even number of symmetric taps meets by itself,
  // so order 31 keeps its 32 taps.
  ASSERT_TRUE(designLeastSquaresFir(31, {0, 0.4, 0.4, 1}, {1, 1, 0, 0}, {1, 1}, h));
  ASSERT_EQ(h.size(), 32u);
  for (size_t i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(h[i], h[31 - i]);
  EXPECT_NEAR(firGain(h, 0.1), 1.0, 0.05);
  EXPECT_LT(firGain(h, 0.7), 0.05);
}

// The direct formula for contiguous equal-weight bands and the full solve agree.
TEST(LeastSquaresFir, ShortcutAndFullSolveAgree) {
  // Order 20 gives an odd length with a centre tap. Order 21 ends in amplitude 0, so it can stay
  // even and cover the case without one.
  for (int n : {20, 21}) {
    std::vector<double> fast, full;
    const std::vector<double> edges = {0, 0.3, 0.3, 0.6, 0.6, 1};
    const std::vector<double> amps = {1, 1, 1, 0.5, 0.5, 0};
    ASSERT_TRUE(designLeastSquaresFir(n, edges, amps, {2, 2, 2}, fast));
    // A weight difference far below what changes the result forces the full solve.
    ASSERT_TRUE(designLeastSquaresFir(n, edges, amps, {2, 2, 2 * (1 + 1e-12)}, full));
    ASSERT_EQ(fast.size(), full.size());
    for (size_t i = 0; i < fast.size(); ++i) EXPECT_NEAR(fast[i], full[i], 1e-8) << n << ":" << i;
  }
}

TEST(LeastSquaresFir, TransitionGapUsesFullSolve) {
  std::vector<double> h;
  // Nothing is specified between 0.3 and 0.45, so the gain is probed only inside the two bands.
  // The weight of 10 favours the stopband, hence its tighter limit.
  ASSERT_TRUE(designLeastSquaresFir(40, {0, 0.3, 0.45, 1}, {1, 1, 0, 0}, {1, 10}, h));
  ASSERT_EQ(h.size(), 41u);
  EXPECT_NEAR(firGain(h, 0.0), 1.0, 0.02);
  EXPECT_NEAR(firGain(h, 0.2), 1.0, 0.02);
  EXPECT_LT(firGain(h, 0.6), 0.01);
  EXPECT_LT(firGain(h, 0.9), 0.01);
}

TEST(LeastSquaresFir, BankGivesOneResponsePerDesiredVector) {
  std::vector<std::vector<double>> bank;
  // The two desired vectors share edges and weights but describe a lowpass and a highpass, so
  // swapped or mixed results would fail the gain checks.
  ASSERT_TRUE(designLeastSquaresFirBank(30, {0, 0.5, 0.5, 1}, {{1, 1, 0, 0}, {0, 0, 1, 1}},
                                        {1, 1}, bank));
  ASSERT_EQ(bank.size(), 2u);
  EXPECT_EQ(bank[0].size(), 31u);
  EXPECT_NEAR(firGain(bank[0], 0.1), 1.0, 0.05);
  EXPECT_NEAR(firGain(bank[1], 0.9), 1.0, 0.05);
  EXPECT_LT(firGain(bank[1], 0.1), 0.05);
}

TEST(LeastSquaresFir, SingularSystemFailsWithZeroTaps) {
  // Bands of zero width give an all-zero normal matrix.
  std::vector<double> h;
  EXPECT_FALSE(designLeastSquaresFir(8, {0, 0, 0.5, 0.5}, {1, 1, 1, 1}, {1, 2}, h));
  // Even on failure the output has its full length of order + 1, filled with zeros, so a caller
  // must look at the return value to notice.
  ASSERT_EQ(h.size(), 9u);
  for (double v : h) EXPECT_EQ(v, 0.0);
}

TEST(LeastSquaresFir, MismatchedDescriptionsAreInternalErrors) {
  std::vector<std::vector<double>> bank;
  // One band has two edges, so three amplitudes do not fit; the next case gives two weights for
  // the same single band. Each mismatch has its own location.
  expectInternal([&] { designLeastSquaresFirBank(8, {0, 1}, {{1, 1, 1}}, {1}, bank); },
                 "dsp/filter.cc:562");
  expectInternal([&] { designLeastSquaresFirBank(8, {0, 1}, {{1, 1}}, {1, 1}, bank); },
                 "dsp/filter.cc:564");
}

TEST(PrototypeLowpass, TapsSumToOneAndAreSymmetric) {
  std::vector<double> h;
  ASSERT_TRUE(designFromPrototype(2, h, 0.5));
  ASSERT_EQ(h.size(), 3u);
  // The sum of the taps is the gain at DC, so this fixes the passband level at 1.
  EXPECT_NEAR(h[0] + h[1] + h[2], 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(h[0], h[2]);

  ASSERT_TRUE(designFromPrototype(64, h, 0.25));
  ASSERT_EQ(h.size(), 65u);
  EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-12);
  EXPECT_NEAR(firGain(h, 0.1), 1.0, 0.01);
  // Here the cut-off is where the amplitude is one half, not the half-power value 0.7071 used for
  // recursive designs.
  EXPECT_NEAR(firGain(h, 0.25), 0.5, 0.05);
  EXPECT_LT(firGain(h, 0.4), 0.01);
}

TEST(Windows, KnownValues) {
  const std::vector<double> hamming = hammingWindow(5);
  // The values follow 0.54 - 0.46 * cos(2 * pi * i / 4): 0.08 at the ends, 0.54 at the quarter
  // points and 1.0 in the middle.
  const double expected[5] = {0.08, 0.54, 1.0, 0.54, 0.08};
  ASSERT_EQ(hamming.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(hamming[i], expected[i], 1e-12);

  const double i0of10 = 2815.716628466254;
  const std::vector<double> kaiser = kaiserWindow(3, 10.0);
  ASSERT_EQ(kaiser.size(), 3u);
  // The window is I0 of a tapered argument divided by I0(10). At the ends the argument is 0 and
  // I0(0) = 1, which leaves the reciprocal.
  EXPECT_NEAR(kaiser[0], 1 / i0of10, 1e-12);
  EXPECT_DOUBLE_EQ(kaiser[1], 1.0);
  EXPECT_NEAR(kaiser[2], 1 / i0of10, 1e-12);

  const std::vector<double> even = kaiserWindow(6, 5.0);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(even[i], even[5 - i]);
  // The usual formula divides by length - 1, so a single point needs a defined result of its own,
  // which is 1.
  EXPECT_EQ(hammingWindow(1), std::vector<double>{1.0});
}

TEST(AnalogSections, ResponseFollowsTheCurves) {
  const float fs = 48000;
  const std::vector<float> freqs = {0, 1000, 4000, 24000};
  std::vector<std::vector<float>> taps;
  ASSERT_TRUE(designFromAnalogSections(200, freqs, {{1, 1, 1, 1}, {0.5, 0.5, 1, 1}}, taps, fs));
  ASSERT_EQ(taps.size(), 2u);
  ASSERT_EQ(taps[0].size(), 201u);
  EXPECT_NEAR(firGain(taps[0], 0.0), 1.0, 0.01);
  EXPECT_NEAR(firGain(taps[0], 0.5), 1.0, 0.01);
  EXPECT_NEAR(firGain(taps[1], 200 / 24000.0), 0.5, 0.01);
  // 2500 Hz lies halfway between the grid points 1000 Hz and 4000 Hz, so linear interpolation from
  // 0.5 to 1 gives 0.75.
  EXPECT_NEAR(firGain(taps[1], 2500 / 24000.0), 0.75, 0.02);
  EXPECT_NEAR(firGain(taps[1], 0.5), 1.0, 0.01);
}

TEST(AnalogSections, BadGridsAreInternalErrors) {
  std::vector<std::vector<float>> taps;
  const float fs = 48000;
  // The cases in turn are no curves at all, a grid not starting at 0, one ending just short of
  // half the sample rate, a repeated frequency, and a curve with fewer values than grid points.
  // The last reports the same location as the amplitude mismatch in the bank design.
  expectInternal([&] { designFromAnalogSections(10, {0, 24000}, {}, taps, fs); },
                 "dsp/filter.cc:677");
  expectInternal([&] { designFromAnalogSections(10, {10, 24000}, {{1, 1}}, taps, fs); },
                 "dsp/filter.cc:682");
  expectInternal([&] { designFromAnalogSections(10, {0, 23999.98f}, {{1, 1}}, taps, fs); },
                 "dsp/filter.cc:682");
  expectInternal([&] { designFromAnalogSections(10, {0, 100, 100, 24000}, {{1, 1, 1, 1}}, taps, fs); },
                 "dsp/filter.cc:688");
  expectInternal([&] { designFromAnalogSections(10, {0, 100, 24000}, {{1, 1}}, taps, fs); },
                 "dsp/filter.cc:562");
}

// The input length must be a multiple of four, since a shorter last block would be read and
// written past the end of the vectors. Unaligned loads and stores are used because a float vector
// does not promise 16-byte alignment. The filter's history is not reset here.
std::vector<float> runFir4(Fir4& fir, const std::vector<float>& input) {
  std::vector<float> out(input.size());
  for (size_t i = 0; i < input.size(); i += 4) {
    const __m128 y = fir.process(_mm_loadu_ps(&input[i]));
    _mm_storeu_ps(&out[i], y);
  }
  return out;
}

TEST(Fir4, UnitTapAndPureDelay) {
  std::vector<float> input(32);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i + 1);
  Fir4 fir;
  fir.setCoefficients({1.0});
  EXPECT_EQ(fir.lanes, 1u);
  EXPECT_EQ(runFir4(fir, input), input);

  // Five taps no longer fit into one group of four, so a second lane is needed. The four leading
  // zeros also show that the samples of the previous run are gone.
  fir.setCoefficients({0, 0, 0, 0, 1});
  EXPECT_EQ(fir.lanes, 2u);
  const std::vector<float> out = runFir4(fir, input);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0.0f);
  for (size_t i = 4; i < out.size(); ++i) EXPECT_EQ(out[i], input[i - 4]);
}

TEST(Fir4, MatchesDirectConvolution) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> dist(-1, 1);
  // The tap counts fall below, on and between multiples of four, so partly filled lanes are
  // covered too.
  for (size_t taps : {1, 3, 4, 7, 13, 32}) {
    std::vector<double> h(taps);
    for (double& v : h) v = dist(rng);
    std::vector<float> input(96);
    for (float& v : input) v = static_cast<float>(dist(rng));
    Fir4 fir;
    fir.setCoefficients(h);
    const std::vector<float> out = runFir4(fir, input);
    for (size_t n = 0; n < input.size(); ++n) {
      double ref = 0;
      // The taps are rounded to float first, so the reference does not count that rounding as an
      // error. Stopping at t = n treats samples before the start as zero.
      for (size_t t = 0; t < taps && t <= n; ++t) ref += static_cast<float>(h[t]) * input[n - t];
      ASSERT_NEAR(out[n], ref, 1e-5) << taps << " taps, sample " << n;
    }
    // New coefficients clear the history.
    fir.setCoefficients({1.0});
    EXPECT_EQ(runFir4(fir, {1, 2, 3, 4}), (std::vector<float>{1, 2, 3, 4}));
  }
}

TEST(Fir4, ProcessingAllocatesNothing) {
  Fir4 fir;
  fir.setCoefficients(std::vector<double>(37, 0.1));
  __m128 acc = _mm_setzero_ps();
  test::MallocCounter counter;
  // Adding up the outputs puts the results to use, and positive taps with non-negative inputs must
  // leave a positive sum.
  for (int i = 0; i < 64; ++i) acc = _mm_add_ps(acc, fir.process(_mm_set1_ps(static_cast<float>(i))));
  EXPECT_EQ(counter.count(), 0u);
  // The aligned store below requires a 16-byte boundary.
  alignas(16) float out[4];
  _mm_store_ps(out, acc);
  EXPECT_GT(out[0], 0.0f);
}

}  // namespace fir_test
}  // namespace vesk
