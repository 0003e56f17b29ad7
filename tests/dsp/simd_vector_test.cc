/*
 * Checks the float vector beneath the audio code, which stores its data in lanes of four and can
 * own its storage or view foreign memory. The unused floats of the last lane, the tail, are kept
 * at zero so that whole-lane arithmetic and reductions come out right, and many tests look past
 * the size to confirm it. Growing, copying, swapping and moving are checked for who holds the
 * storage afterwards. The last tables cover allocation-free use and the preconditions whose
 * failure ends the process.
 */
#include "dsp/simd_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bas/cpu_fpu.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace simd_vector_test {

// Comparing bits tells -0 from 0 and lets a NaN be matched, neither of which == on floats can do.
uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

void expectInternalError(const std::function<void()>& body, const std::string& location) {
  const test::ChildResult r = test::runInChild(body);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Internal Error [" + location + "]"), std::string::npos) << r.err;
}

void expectPoisoned(const SimdVector& v, size_t from, size_t to) {
  // The pattern repeats in each lane: both infinities and two NaNs, so use of unwritten floats
  // shows up in results.
  const uint32_t lane[4] = {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x7FA00000u};
  for (size_t i = from; i < to; ++i) EXPECT_EQ(bits(v[i]), lane[i % 4]) << "float " << i;
}

TEST(SimdVector, SizedConstructorZeroesWholeLanes) {
  SimdVector v(5);
  EXPECT_EQ(v.sz, 5u);
  EXPECT_EQ(v.simd_sz, 2u);
  EXPECT_EQ(v.max_simd_sz, 2u);
  EXPECT_TRUE(v.isOwned());
  EXPECT_FALSE(v.isLocked());
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(bits(v[i]), 0u);

  SimdVector empty;
  EXPECT_EQ(empty.base, nullptr);
  EXPECT_TRUE(empty.isOwned());
  SimdVector copyOfEmpty(empty);
  EXPECT_EQ(copyOfEmpty.base, nullptr);
  SimdVector fromNothing{std::vector<float>{}};
  EXPECT_EQ(fromNothing.base, nullptr);
}

TEST(SimdVector, StorageIsAlignedForTheVectorUnit) {
  // Must run first, as it fills in cpuFeatures. With AVX the storage has to be aligned to 32 bytes
  // instead of 16.
  detectCpu();
  const size_t expected = (cpuFeatures & CpuFeature::AVX) != 0 ? 32 : 16;
  for (size_t n : {1, 3, 4, 17, 1000}) {
    SimdVector v(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.base) % expected, 0u) << n;
  }
}

TEST(SimdVector, CopiesAreOwnedWithZeroTail) {
  alignas(16) float foreign[8] = {1, 2, 3, 4, 5, 99, 99, 99};
  SimdVector view;
  view.wrap(5, foreign);
  // The view covers five floats, so the 99s that follow in the same lane must not be carried into
  // the copy's tail.
  SimdVector copy(view);
  EXPECT_TRUE(copy.isOwned());
  EXPECT_FALSE(copy.isLocked());
  EXPECT_NE(copy.base, foreign);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(copy[i], foreign[i]);
  for (size_t i = 5; i < 8; ++i) EXPECT_EQ(bits(copy[i]), 0u);

  SimdVector fromFloats(std::vector<float>{1.5f, -2.0f, 3.0f});
  EXPECT_EQ(fromFloats.sz, 3u);
  EXPECT_EQ(fromFloats[1], -2.0f);
  EXPECT_EQ(bits(fromFloats[3]), 0u);
}

TEST(SimdVector, ShrinkAndRegrowWithinCapacityKeepContent) {
  SimdVector v(8);
  for (size_t i = 0; i < 8; ++i) v[i] = static_cast<float>(i + 1);
  const float* storage = v.base;
  // Shrinking clears the rest of the last lane in use, so the 4 at index 3 is lost. The second
  // lane is left alone, which is why 5 to 8 reappear after growing back.
  v.resize(3);
  EXPECT_EQ(v.simd_sz, 1u);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[2], 3.0f);
  EXPECT_EQ(bits(v[3]), 0u);
  v.resize(8);
  EXPECT_EQ(v.base, storage);
  EXPECT_EQ(v.max_simd_sz, 2u);
  EXPECT_EQ(bits(v[3]), 0u);
  for (size_t i = 4; i < 8; ++i) EXPECT_EQ(v[i], static_cast<float>(i + 1));
}

TEST(SimdVector, GrowthBeyondCapacityReallocatesPoisoned) {
  SimdVector v(8);
  // Nine floats need a third lane, so new storage is taken and the old content is not carried
  // over. The first nine floats are poisoned, unlike those from the sized constructor, and the
  // tail is zero.
  v.resize(9);
  EXPECT_EQ(v.max_simd_sz, 3u);
  EXPECT_EQ(v.simd_sz, 3u);
  expectPoisoned(v, 0, 9);
  for (size_t i = 9; i < 12; ++i) EXPECT_EQ(bits(v[i]), 0u);
  EXPECT_TRUE(std::isinf(v.peakAbs()));

  SimdVector fresh;
  fresh.resize(4);
  expectPoisoned(fresh, 0, 4);
}

TEST(SimdVector, AssignCopiesSizeAndContentAlsoIntoAView) {
  SimdVector src(std::vector<float>{1, 2, 3, 4, 5, 6});
  SimdVector dst(2);
  dst.assign(src);
  EXPECT_EQ(dst.sz, 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(dst[i], src[i]);
  EXPECT_EQ(bits(dst[6]), 0u);

  alignas(16) float foreign[8] = {};
  SimdVector view;
  view.wrap(8, foreign);
  // Six floats fit the view's eight, so the copy goes through to the foreign memory and clears its
  // tail there.
  view.assign(src);
  EXPECT_EQ(view.base, foreign);
  EXPECT_EQ(foreign[5], 6.0f);
  EXPECT_EQ(foreign[6], 0.0f);
}

TEST(SimdVector, SwapExchangesStorageButNotFlags) {
  SimdVector a(std::vector<float>{1, 2, 3});
  SimdVector b(std::vector<float>{7, 8, 9, 10, 11});
  a.swap(b);
  EXPECT_EQ(a.sz, 5u);
  EXPECT_EQ(a[4], 11.0f);
  EXPECT_EQ(b.sz, 3u);
  EXPECT_EQ(b[0], 1.0f);
  EXPECT_TRUE(a.isOwned());

  alignas(16) float m1[4] = {1, 1, 1, 1};
  alignas(16) float m2[8] = {2, 2, 2, 2, 2, 2, 2, 2};
  SimdVector v1, v2;
  v1.wrap(4, m1);
  v2.wrap(8, m2);
  v1.swap(v2);
  EXPECT_EQ(v1.base, m2);
  EXPECT_TRUE(v1.isLocked());
}

TEST(SimdVector, MoveLeavesTheSourceEmpty) {
  SimdVector a(std::vector<float>{4, 5});
  float* storage = a.base;
  SimdVector b(std::move(a));
  EXPECT_EQ(b.base, storage);
  EXPECT_EQ(a.base, nullptr);
  EXPECT_EQ(a.sz, 0u);
  SimdVector c(3);
  c = std::move(b);
  EXPECT_EQ(c.base, storage);
  EXPECT_EQ(c[1], 5.0f);
}

TEST(SimdVector, LaneArithmetic) {
  SimdVector a(std::vector<float>{1, 2, 3, 4, 5});
  SimdVector b(std::vector<float>{10, 20, 30, 40, 50});
  a.addScaled(b, 0.5f);
  EXPECT_EQ(a[0], 6.0f);
  EXPECT_EQ(a[4], 30.0f);
  a.add(b);
  EXPECT_EQ(a[1], 32.0f);
  // setScaled overwrites instead of adding: index 2 becomes -1 * 30 whatever it held before.
  // Scaling by 2 then takes index 3 from -40 to -80.
  a.setScaled(b, -1.0f);
  EXPECT_EQ(a[2], -30.0f);
  a.scale(2.0f);
  EXPECT_EQ(a[3], -80.0f);
  // A negative factor may leave -0 in the tail, which still sums and peaks as zero.
  for (size_t i = 5; i < 8; ++i) EXPECT_EQ(a[i], 0.0f);

  SimdVector s(5);
  // Adding 1 to whole lanes would raise the tail as well, so it has to be kept at zero.
  s.addScalar(1.0f);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(s[i], 1.0f);
  for (size_t i = 5; i < 8; ++i) EXPECT_EQ(bits(s[i]), 0u);
}

TEST(SimdVector, ScaledAdditionIsAProductThenASum) {
  // With a fused multiply-add the rounding of the product would be skipped.
  const float x = 1.0f + 0x1p-12f, k = 1.0f + 0x1p-12f, d = -1.0f;
  SimdVector a(std::vector<float>(16, d));
  SimdVector b(std::vector<float>(16, x));
  a.addScaled(b, k);
  // The exact product is 1 + 2^-11 + 2^-24, which rounds to 1 + 2^-11 as a float, so the sum is
  // 2^-11. A fused operation would keep the 2^-24. The volatile forces the same rounding on the
  // expected value.
  const volatile float product = x * k;
  const float expected = d + product;
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(bits(a[i]), bits(expected)) << i;
}

TEST(SimdVector, ReductionsTable) {
  struct Case {
    std::vector<float> values;
    float peak, lo, hi;
    bool zero;
  };
  // Rows with a partial lane show that the zero tail stays out of the extremes: five positive
  // values have a minimum of 2, and three negative ones a maximum of -1. An empty vector reports
  // zeros.
  const Case cases[] = {
      {{}, 0, 0, 0, true},
      {{-7, 3}, 7, -7, 3, false},
      {{0, 0, 0}, 0, 0, 0, true},
      {{2, 3, 4, 5, 6}, 6, 2, 6, false},
      {{-1, -2, -3}, 3, -3, -1, false},
      {{5, 1, 9, -4, 2, 8, 0, 7, 3}, 9, -4, 9, false},
  };
  for (const Case& c : cases) {
    SimdVector v(c.values);
    float lo = 99, hi = 99;
    v.minMax(lo, hi);
    EXPECT_EQ(v.peakAbs(), c.peak) << c.values.size();
    EXPECT_EQ(lo, c.lo) << c.values.size();
    EXPECT_EQ(hi, c.hi) << c.values.size();
    EXPECT_EQ(v.isZero(), c.zero) << c.values.size();
  }
}

TEST(SimdVector, Interpolates) {
  SimdVector v(std::vector<float>{0, 4, 8});
  // Position 1.25 lies a quarter of the way from 4 to 8, giving 5. A position must stay below the
  // last index, because the next float is read as well.
  EXPECT_FLOAT_EQ(v.interpolate(1.25f), 5.0f);
  EXPECT_FLOAT_EQ(v.interpolate(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(v.interpolate(1.99f), 7.96f);
}

TEST(SimdVector, LaneHelpers) {
  alignas(16) float a[28], b[28];
  for (int i = 0; i < 28; ++i) a[i] = static_cast<float>(i), b[i] = -1.0f;
  copyFloat4Blocks(b, a, 6);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(b[i], a[i]);
  EXPECT_EQ(b[24], -1.0f);
  zeroFloat4Blocks(b, 5);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(b[i], 0.0f);
  EXPECT_EQ(b[20], 20.0f);
}

TEST(SimdVector, ArithmeticOnViewsAllocatesNothing) {
  alignas(16) float m1[64] = {}, m2[64] = {};
  uint64_t allocated, freed;
  {
    test::MallocCounter counter;
    SimdVector a, b;
    a.wrap(64, m1);
    b.wrap(64, m2);
    a.addScaled(b, 0.5f);
    a.add(b);
    a.setScaled(b, 2.0f);
    a.scale(0.1f);
    // Shrinking to 40 and growing back to 64 through assign both stay within the view's capacity,
    // so no storage is needed.
    a.resize(40);
    a.assign(b);
    float lo, hi;
    a.minMax(lo, hi);
    m1[0] = a.peakAbs() + (a.isZero() ? 1.0f : 0.0f);
    allocated = counter.count();
    freed = counter.frees();
  }
  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(freed, 0u);
}

TEST(SimdVectorDeath, BrokenPreconditionsTable) {
  struct Case {
    const char* what;
    std::function<void()> body;
    const char* location;
  };
  const Case cases[] = {
      {"misaligned view",
       [] {
         alignas(16) float m[8];
         SimdVector v;
         v.wrap(4, m + 1);
       },
       "dsp/simd_vector.cc:379"},
      {"growing a view",
       [] {
         alignas(16) float m[8];
         SimdVector v;
         v.wrap(8, m);
         v.resize(9);
       },
       "dsp/simd_vector.cc:389"},
      {"addScaled sizes",
       [] {
         SimdVector a(4), b(5);
         a.addScaled(b, 1.0f);
       },
       "dsp/simd_vector.cc:194"},
      {"add sizes",
       [] {
         // Both vectors take up one lane, yet the call is refused: sizes are compared in floats,
         // not in lanes.
         SimdVector a(4), b(3);
         a.add(b);
       },
       "dsp/simd_vector.cc:231"},
      {"setScaled sizes",
       [] {
         SimdVector a(4), b(3);
         a.setScaled(b, 1.0f);
       },
       "dsp/simd_vector.cc:257"},
      {"interpolate at the last float",
       [] {
         SimdVector v(std::vector<float>{0, 4, 8});
         v.interpolate(2.0f);
       },
       "dsp/simd_vector.cc:140"},
      {"interpolate at a negative position",
       [] {
         SimdVector v(std::vector<float>{0, 4, 8});
         v.interpolate(-1.0f);
       },
       "dsp/simd_vector.cc:140"},
      {"swap owner with view",
       [] {
         // The flags do not move in a swap, so an owner and a view cannot exchange storage.
         alignas(16) float m[4];
         SimdVector a(4), b;
         b.wrap(4, m);
         a.swap(b);
       },
       "dsp/simd_vector.cc:459"},
      {"size above the limit",
       [] {
         SimdVector v;
         v.resize(0x7FFFFFFFu);
       },
       "dsp/simd_vector.cc:426"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectInternalError(c.body, c.location);
  }
}

}  // namespace simd_vector_test
}  // namespace vesk
