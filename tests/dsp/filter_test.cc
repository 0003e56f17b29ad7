/*
 * Checks recursive filter designs by measuring the finished coefficients: a helper evaluates the
 * transfer function on the unit circle, and the tests compare its gain at chosen frequencies with
 * the expected value. Calls with invalid arguments are expected to end the process, so they run in
 * a child whose exit status and error text are compared. The block-processing tests take designed
 * coefficients through set-up into in-place filtering and compare the samples with a plain
 * double-precision recursion. Frequencies are fractions of the Nyquist frequency, so 1.0 means
 * half the sample rate.
 */
#include "dsp/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "bas/math_constants.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace filter_test {

// |H| at f (normalised to the Nyquist frequency) of b / a.
double gainAt(const std::vector<double>& a, const std::vector<double>& b, double f) {
  // The negative angle makes this the one-sample delay, so zk runs through its powers. At f = 0 it
  // is 1 and the sums are plain; at f = 1 it is -1 and the signs alternate.
  const std::complex<double> z = std::polar(1.0, -kPi * f);
  std::complex<double> num = 0, den = 0, zk = 1;
  // The length of a drives both sums, so b must have at least as many coefficients.
  for (size_t k = 0; k < a.size(); ++k) {
    num += b[k] * zk;
    den += a[k] * zk;
    zk *= z;
  }
  return std::abs(num / den);
}

std::string internalText(const char* where) {
  return std::string("Fatal error: Internal Error [") + where + "].\nPlease report this bug\n";
}

// The text must match character for character, including the number after the file name in where,
// so a change to the reported location has to be carried into the callers.
void expectInternal(const std::function<void()>& body, const char* where) {
  const test::ChildResult r = test::runInChild(body);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, internalText(where));
}

TEST(ButterworthDesign, KnownCoefficients) {
  std::vector<double> a, b;
  // A cut-off of 0.5 prewarps to tan(pi/4) = 1, which gives b[0] = 1 / (2 + sqrt(2)) = 0.2929 and
  // a[2] = (2 - sqrt(2)) / (2 + sqrt(2)) = 0.1716, while a[1] cancels to zero.
  designIirFilter(2, a, b, kIirLowpass, 0.5, 0.5);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_NEAR(b[0], 0.2929, 1e-4);
  EXPECT_NEAR(b[1], 0.5858, 1e-4);
  EXPECT_NEAR(b[2], 0.2929, 1e-4);
  EXPECT_DOUBLE_EQ(a[0], 1.0);
  EXPECT_NEAR(a[1], 0.0, 1e-12);
  EXPECT_NEAR(a[2], 0.1716, 1e-4);

  designIirFilter(1, a, b, kIirLowpass, 0.5, 0.5);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_DOUBLE_EQ(a[0], 1.0);
  EXPECT_NEAR(a[1], 0.0, 1e-12);
  EXPECT_NEAR(b[0], 0.5, 1e-12);
  EXPECT_NEAR(b[1], 0.5, 1e-12);
}

TEST(ButterworthDesign, BandpassHasZerosAtDcAndNyquist) {
  std::vector<double> a, b;
  designIirFilter(2, a, b, kIirBandpass, 0.2, 0.4);
  ASSERT_EQ(a.size(), 5u);
  ASSERT_EQ(b.size(), 5u);
  EXPECT_DOUBLE_EQ(a[0], 1.0);
  // Double zeros at z = 1 and z = -1 make the numerator b[0] * (1 - z^-2)^2, that is b[0] times 1,
  // 0, -2, 0, 1. Order 2 gives five coefficients because the bandpass transform doubles the
  // degree.
  EXPECT_NEAR(b[4], b[0], 1e-12);
  EXPECT_NEAR(b[2], -2 * b[0], 1e-12);
  EXPECT_NEAR(b[1], 0.0, 1e-12);
  EXPECT_NEAR(b[3], 0.0, 1e-12);
}

// Gain at DC, at the cut-off (half power) and at the Nyquist frequency, every order and kind.
TEST(ButterworthDesign, MeasuredResponses) {
  const double halfPower = std::sqrt(0.5);
  for (unsigned n = 1; n <= 7; ++n) {
    for (double fc : {0.05, 0.3, 0.7}) {
      SCOPED_TRACE("order " + std::to_string(n) + " fc " + std::to_string(fc));
      std::vector<double> a, b;
      designIirFilter(n, a, b, kIirLowpass, fc, fc);
      ASSERT_EQ(a.size(), n + 1);
      EXPECT_NEAR(gainAt(a, b, 0.0), 1.0, 1e-7);
      EXPECT_NEAR(gainAt(a, b, fc), halfPower, 1e-6);
      EXPECT_NEAR(gainAt(a, b, 1.0), 0.0, 1e-6);
      // For fc = 0.7 the probe would land at 1.05, past Nyquist, where the response folds back, so
      // it is clamped to 1.0.
      EXPECT_LT(gainAt(a, b, std::min(1.0, fc * 1.5)), halfPower);

      designIirFilter(n, a, b, kIirHighpass, fc, fc);
      EXPECT_NEAR(gainAt(a, b, 0.0), 0.0, 1e-7);
      EXPECT_NEAR(gainAt(a, b, fc), halfPower, 1e-6);
      EXPECT_NEAR(gainAt(a, b, 1.0), 1.0, 1e-6);
    }
    std::vector<double> a, b;
    const double f1 = 0.2, f2 = 0.4;
    designIirFilter(n, a, b, kIirBandpass, f1, f2);
    ASSERT_EQ(a.size(), 2 * n + 1);
    // The centre sits at the geometric mean of the prewarped edges.
    const double centre =
        2.0 / kPi * std::atan(std::sqrt(std::tan(f1 * kPi / 2) * std::tan(f2 * kPi / 2)));
    EXPECT_NEAR(gainAt(a, b, centre), 1.0, 1e-6);
    EXPECT_NEAR(gainAt(a, b, f1), halfPower, 1e-6);
    EXPECT_NEAR(gainAt(a, b, f2), halfPower, 1e-6);
    EXPECT_NEAR(gainAt(a, b, 0.0), 0.0, 1e-6);
    EXPECT_NEAR(gainAt(a, b, 1.0), 0.0, 1e-6);
  }
}

TEST(ButterworthDesign, KindAndEdgesMustAgree) {
  std::vector<double> a, b;
  // A lowpass takes one cut-off, passed twice, and a bandpass needs two different edges. Both
  // violations must report the same location.
  expectInternal([&] { designIirFilter(3, a, b, kIirLowpass, 0.2, 0.3); }, "dsp/filter.cc:1059");
  expectInternal([&] { designIirFilter(2, a, b, kIirBandpass, 0.2, 0.2); }, "dsp/filter.cc:1059");
}

TEST(PolynomialFromRoots, ExpandsProductOfFactors) {
  const auto c = polynomialFromRoots({{1, 0}, {2, 0}, {0, 1}});
  // (1 - z)(1 - 2z)(1 - jz) = 1 - (3 + j) z + (2 + 3j) z^2 - 2j z^3
  ASSERT_EQ(c.size(), 4u);
  // Exact comparison works because the products and sums here are small integers, which doubles
  // hold without rounding.
  EXPECT_EQ(c[0], std::complex<double>(1, 0));
  EXPECT_EQ(c[1], std::complex<double>(-3, -1));
  EXPECT_EQ(c[2], std::complex<double>(2, 3));
  EXPECT_EQ(c[3], std::complex<double>(0, -2));
}

TEST(ShelvingDesign, GainsAtDcAndNyquist) {
  struct Case {
    unsigned order;
    double gainDb;
    double nyquistGain;
  };
  // Gains follow 10^(dB/20), so -6 dB is 0.5012 and 40 dB is 100. The 80 dB row also expects 100
  // instead of 10000, which pins an upper limit on the gain.
  const Case cases[] = {
      {1, 0.0, 1.0},     {2, 0.0, 1.0},     {1, -6.0, 0.5012}, {2, -6.0, 0.5012},
      {1, 6.0, 1.9953},  {2, 6.0, 1.9953},  {1, 40.0, 100.0},  {2, 80.0, 100.0},
      {1, -500.0, 1e-20}, {2, -500.0, 1e-20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order) + " gain " + std::to_string(c.gainDb));
    std::vector<double> a, b;
    designShelvingFilter(c.order, a, b, c.gainDb, 0.3);
    ASSERT_EQ(a.size(), c.order + 1);
    EXPECT_DOUBLE_EQ(a[0], 1.0);
    EXPECT_NEAR(gainAt(a, b, 0.0), 1.0, 1e-7);
    // The tolerance is relative, 0.01 for a gain of 100, with an absolute floor of 1e-6. For the
    // -500 dB rows the floor decides, so they check that the gain is practically zero.
    EXPECT_NEAR(gainAt(a, b, 1.0), c.nyquistGain, std::max(1e-4 * c.nyquistGain, 1e-6));
    // At 0 dB the shelf must vanish, so numerator and denominator have to cancel term by term.
    if (c.gainDb == 0.0) {
      for (size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-15);
    }
  }
}

TEST(ShelvingDesign, CornerAboveLimitDesignsAtLimit) {
  for (unsigned order : {1u, 2u}) {
    std::vector<double> a1, b1, a2, b2;
    designShelvingFilter(order, a1, b1, -6.0, 0.99);
    designShelvingFilter(order, a2, b2, -6.0, 0.95);
    // Both calls must end up computing with the same corner, so the vectors are compared exactly
    // and not within a tolerance.
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(b1, b2);
  }
}

TEST(ShelvingDesign, OrderThreeIsInternalError) {
  std::vector<double> a, b;
  expectInternal([&] { designShelvingFilter(3, a, b, 3.0, 0.5); }, "dsp/filter.cc:896");
}

TEST(SimdBiquad, IdentityBlockMatrix) {
  SimdBiquad q;
  q.setCoefficients({1, 0, 0}, {1, 0, 0});
  const float* m = q.block.data();
  // Output i takes its 1 from column 3 - i, so the first four columns run from the newest input of
  // the block to the oldest. The other four stay zero because an identity filter needs nothing
  // from earlier samples.
  const float expected[8][4] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {0, 1, 0, 0}, {1, 0, 0, 0},
                                {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  for (int l = 0; l < 8; ++l)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m[4 * l + i], expected[l][i]) << l << "," << i;
}

TEST(SimdBiquad, SetUpChecksItsCoefficients) {
  expectInternal(
      [] {
        SimdBiquad q;
        // The leading denominator coefficient has to be 1 already; set-up rejects 0.5 instead of
        // dividing by it.
        q.setCoefficients({0.5, 0, 0}, {1, 0, 0});
      },
      "./dsp/filter.h:290");
  expectInternal(
      [] {
        SimdBiquad q;
        // Two coefficients are refused too, which is why first-order designs go through
        // padToBiquad first.
        q.setCoefficients({1, 0}, {1, 0});
      },
      "./dsp/filter.h:285");
}

// Four outputs per step without recursion inside the block give the recursion's result,
// across block boundaries and for a first-order design padded to three coefficients.
TEST(SimdBiquad, BlockProcessingMatchesRecursion) {
  struct Case {
    unsigned order;
    int kind;
    double f;
  };
  for (const Case& c : {Case{2, kIirLowpass, 0.1}, Case{2, kIirHighpass, 0.6},
                        Case{1, kIirLowpass, 0.3}}) {
    std::vector<double> a, b;
    designIirFilter(c.order, a, b, c.kind, c.f, c.f);
    // The reference loop reads a[2] and b[2] as well, so the padding must come before it.
    padToBiquad(a, b);
    SimdBiquad q;
    q.setCoefficients(a, b);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1, 1);
    SimdVector data(400);
    std::vector<double> ref(400);
    for (size_t i = 0; i < 400; ++i) data[i] = dist(rng);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // The reference has to be finished before process runs, because process overwrites data with
    // its output.
    for (size_t i = 0; i < 400; ++i) {
      const double y = b[0] * data[i] + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2;
      // The older value of each pair must be shifted before the newer one is replaced, otherwise
      // both delays would hold the same sample.
      x2 = x1, x1 = data[i], y2 = y1, y1 = y;
      ref[i] = y;
    }
    q.process(data.data(), 200);
    // The second call must continue from the state the first one left; a reset at sample 200 would
    // show up against the unbroken reference.
    q.process(data.data() + 200, 200);
    for (size_t i = 0; i < 400; ++i) ASSERT_NEAR(data[i], ref[i], 2e-5) << i;
  }
}

TEST(SimdBiquad, ProcessingAllocatesNothing) {
  std::vector<double> a, b;
  designIirFilter(2, a, b, kIirHighpass, 0.2, 0.2);
  SimdBiquad q;
  q.setCoefficients(a, b);
  SimdVector data(256);
  for (size_t i = 0; i < 256; ++i) data[i] = 1.0f;
  // The counter starts after the design, set-up and buffer are done, so their allocations stay out
  // of the count.
  test::MallocCounter counter;
  q.process(data.data(), 256);
  EXPECT_EQ(counter.count(), 0u);
  // A highpass has zero gain at DC, so the response to a constant 1 must have died away by the
  // last sample.
  EXPECT_LT(std::fabs(data[255]), 1e-3f);
}

}  // namespace filter_test
}  // namespace vesk
