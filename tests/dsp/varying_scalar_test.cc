/*
 * Tests ramps that move a value to a target in a given number of steps, one by adding and one by
 * multiplying, and a periodic two-dimensional gradient noise. A ramp test sets the start value,
 * calls setTarget() and pulls values; next() returns the value from before its own step, so a ramp
 * of n steps reaches its target at call n + 1. Other tests write the ramp fields directly to build
 * a ramp that misses its target.
 */
#include "dsp/varying_scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

TEST(VaryingScalar, LinearRampTable) {
  struct Case {
    const char* what;
    float from, to, steps;
    std::vector<float> expected;  // values returned by next()
  };
  const Case cases[] = {
      {"0 to 1 over 4", 0, 1, 4, {0, 0.25f, 0.5f, 0.75f, 1, 1, 1}},
      {"zero steps jump", 0, 3, 0, {3, 3}},
      {"change below 1e-6 jumps", 1, 1.0000005f, 10, {1.0000005f, 1.0000005f}},
      {"fraction of a step truncates to a jump", 2, 5, 0.9f, {5, 5}},
      {"downwards", 10, 4, 3, {10, 8, 6, 4, 4}},
  };
  for (const Case& c : cases) {
    VaryingScalar r;
    r.value = c.from;
    r.setTarget(c.to, c.steps);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_FLOAT_EQ(r.next(), c.expected[i]) << c.what << " step " << i;
    }
    // Compared exactly, although values on the way may carry rounding: a finished ramp has to sit
    // on its target.
    EXPECT_EQ(r.value, c.to) << c.what;
    EXPECT_EQ(r.steps, 0) << c.what;
  }
}

TEST(VaryingScalar, MissedTargetGetsACorrectingRamp) {
  // Near 1e6 floats are 1/16 apart: the ramp ends 1/16 past its target, and a correcting ramp
  // of 64 steps could not move the value at all.
  VaryingScalar r;
  r.value = 1000000.0f;
  // 0.5 / 3 is about 0.1667, which rounds to 3/16 at this magnitude, so three steps add 9/16
  // instead of 8/16.
  r.setTarget(1000000.5f, 3.0f);
  for (int i = 0; i < 3; ++i) r.advance();
  EXPECT_EQ(r.value, 1000000.5f);
  EXPECT_EQ(r.steps, 0);

  VaryingScalar far;
  far.value = 0.0f;
  far.target = 1.0f;
  far.increment = 0.1f;
  far.steps = 2;  // ends at 0.2, far from 1
  far.advance();
  far.advance();
  // The advance() that uses up the last step starts the correction itself, spreading the missing
  // 0.8 over 64 steps of 0.0125.
  EXPECT_EQ(far.steps, 64);
  EXPECT_FLOAT_EQ(far.increment, 0.8f / 64.0f);
  for (int i = 0; i < 64; ++i) far.advance();
  EXPECT_EQ(far.value, 1.0f);
  EXPECT_EQ(far.steps, 0);
}

TEST(ExpVaryingScalar, GeometricRampTable) {
  struct Case {
    const char* what;
    float from, to, steps;
    std::vector<float> expected;
  };
  // The factor is the n-th root of target over start: 16 to the power 1/4 is 2, and 1/8 to the
  // power 1/3 is 0.5. No positive factor leads across zero, hence the jump on a sign change.
  const Case cases[] = {
      {"1 to 16 over 4", 1, 16, 4, {1, 2, 4, 8, 16, 16}},
      {"sign change jumps", 1, -1, 10, {-1, -1}},
      {"0 to 1 over 2", 0, 1, 2, {0, 0.001f, 1, 1}},
      {"zero steps jump", 3, 7, 0, {7}},
      {"negative side", -8, -1, 3, {-8, -4, -2, -1, -1}},
      {"16 down to 1", 16, 1, 4, {16, 8, 4, 2, 1}},
  };
  for (const Case& c : cases) {
    ExpVaryingScalar r;
    r.value = c.from;
    r.setTarget(c.to, c.steps);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const float v = r.next();
      EXPECT_NEAR(v, c.expected[i], std::fabs(c.expected[i]) * 1e-5f) << c.what << " " << i;
    }
    EXPECT_EQ(r.value, c.to) << c.what;  // reaches its target exactly
    EXPECT_EQ(r.steps, 0) << c.what;
  }
}

TEST(ExpVaryingScalar, ZeroStartUsesTinyWorkingValue) {
  ExpVaryingScalar r;
  r.setTarget(1.0f, 2.0f);
  // A factor of 1000 over two steps means the ramp works from 1e-6, while value stays 0 for the
  // first next() to return.
  EXPECT_NEAR(r.factor, 1000.0f, 0.01f);
  EXPECT_EQ(r.value, 0.0f);
}

TEST(ExpVaryingScalar, MissedTargetGetsFourCorrectingSteps) {
  ExpVaryingScalar r;
  r.value = 1.0f;
  r.target = 2.0f;
  r.factor = 1.1f;
  r.steps = 1;  // ends at 1.1
  r.next();
  EXPECT_EQ(r.steps, 4);
  EXPECT_NEAR(r.factor, std::pow(2.0f / 1.1f, 0.25f), 1e-6f);
  for (int i = 0; i < 4; ++i) r.next();
  EXPECT_EQ(r.value, 2.0f);
  EXPECT_EQ(r.steps, 0);
}

TEST(ExpVaryingScalar, FactorIsClamped) {
  ExpVaryingScalar r;
  r.value = 1e-6f;
  // 1e19 / 1e-6 would need a factor of about e^57.6 in one step; the exponent is cut to 20.
  r.setTarget(1e19f, 1.0f);
  EXPECT_NEAR(r.factor, std::exp(20.0f), std::exp(20.0f) * 1e-5f);
}

TEST(ExpVaryingScalarDeath, TargetBeyondBoundIsInternalError) {
  for (float t : {1e20f, -1e20f, std::numeric_limits<float>::quiet_NaN(),
                  std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(t);
    const test::ChildResult r = test::runInChild([t] {
      ExpVaryingScalar s;
      s.value = 1.0f;
      // Zero steps would be a plain jump, yet the target is still checked. The bound 1e20 itself
      // is refused, whereas 1e19 passes in FactorIsClamped.
      s.setTarget(t, 0.0f);
    });
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("Internal Error [dsp/varying_scalar.cc:16]"), std::string::npos)
        << r.err;
  }
}

TEST(Ramps, StepsAllocateNothing) {
  VaryingScalar lin;
  ExpVaryingScalar geo;
  geo.value = 1.0f;
  float sum = 0.0f;
  uint64_t allocated;
  {
    test::MallocCounter counter;
    lin.setTarget(5.0f, 100.0f);
    geo.setTarget(0.001f, 100.0f);
    for (int i = 0; i < 300; ++i) sum += lin.next() + geo.next();
    // Read before the assertions, which may allocate themselves.
    allocated = counter.count();
  }
  EXPECT_EQ(allocated, 0u);
  EXPECT_GT(sum, 0.0f);
}

TEST(GradientNoise, ZeroOnLatticeAndPeriodic) {
  for (int x = 1; x < 9; ++x) {
    for (int y = 1; y < 9; ++y) {
      EXPECT_EQ(gradientNoise2D(4, 8, static_cast<float>(x), static_cast<float>(y)), 0.0f);
    }
  }
  // All coordinates are multiples of 1/16, so adding a period of 4 or 8 is exact in float and
  // keeps the fractional part.
  const float points[][2] = {{0.25f, 0.5f}, {1.75f, 2.125f}, {3.5f, 0.375f}, {2.0625f, 5.5f}};
  float spread = 0.0f;
  for (const auto& p : points) {
    const float v = gradientNoise2D(4, 8, p[0], p[1]);
    EXPECT_GE(v, -1.1f);
    EXPECT_LE(v, 1.1f);
    if (p[0] > 0.0f) {
      EXPECT_FLOAT_EQ(gradientNoise2D(4, 8, p[0] + 4.0f, p[1]), v) << p[0] << "," << p[1];
      EXPECT_FLOAT_EQ(gradientNoise2D(4, 8, p[0], p[1] + 8.0f), v) << p[0] << "," << p[1];
    }
    spread += std::fabs(v);
  }
  // A function that returned 0 everywhere would pass every check above.
  EXPECT_GT(spread, 0.0f);
}

TEST(GradientNoise, ValuesFromThePublishedPermutation) {
  // Worked out by hand from the table and the corner gradients, in double precision.
  struct Case {
    int32_t px, py;
    float x, y, expected;
  };
  const Case cases[] = {
      {256, 256, 1.5f, 1.5f, 0.12675f},
      {4, 8, 0.25f, 0.5f, 0.17700439f},
      {4, 8, -0.75f, 2.25f, -0.04351616f},
      {16, 16, 3.25f, 7.75f, 0.01168264f},
      {256, 256, 10.5f, 20.25f, -0.22292651f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(gradientNoise2D(c.px, c.py, c.x, c.y), c.expected, 1e-6f) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace vesk
