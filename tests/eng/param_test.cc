/*
 * Checks the values a default Param holds, and that swapping hands storage over while copying
 * duplicates it. Data pointers show the first, edits to a copy the second.
 */
#include "eng/param.h"

#include <gtest/gtest.h>

#include "tests/eng/organ_fixture.h"

namespace vesk {
namespace {

TEST(Param, DefaultsCarryTheAirConstants) {
  const Param p;
  EXPECT_EQ(p.air[0], 15.0f);
  EXPECT_EQ(p.air[Param::kAirDensity], 1.2255988f);
  EXPECT_EQ(p.air[Param::kSoundSpeed], 340.42883f);
  EXPECT_EQ(p.air[Param::kViscosity], 1.782298e-5f);
  EXPECT_EQ(p.air[7], 7.0404e-6f);
  EXPECT_TRUE(p.organ.keyboards.empty());
  EXPECT_EQ(p.mix.diapason, 440.0f);
  EXPECT_EQ(p.output.nchunk, 256u);
}

TEST(Param, SwapExchangesStorageAndCopyIsIndependent) {
  Param a = test::testOrgan({test::testRank(0, "a")});
  Param b;
  b.limiterGain = 3.0f;
  b.air[2] = 343.0f;
  // Taken before the swap: finding the same addresses in b afterwards proves that the vectors
  // changed hands without copying their elements.
  const float* notes = a.organ.keyboards[0].notes.data();
  const float* table = a.organ.keyboards[0].ranks[0].scal_R_m.values.data();
  a.swap(b);
  ASSERT_EQ(b.organ.keyboards.size(), 1u);
  EXPECT_EQ(b.organ.keyboards[0].notes.data(), notes);
  EXPECT_EQ(b.organ.keyboards[0].ranks[0].scal_R_m.values.data(), table);
  EXPECT_TRUE(a.organ.keyboards.empty());
  EXPECT_EQ(a.limiterGain, 3.0f);
  EXPECT_EQ(a.air[2], 343.0f);
  EXPECT_EQ(b.air[2], 340.42883f);

  Param c;
  c = b;
  // One edit per nesting level, a keyboard's vector and a rank's string, to catch a copy that
  // shares either.
  c.organ.keyboards[0].notes[0] = 1.0f;
  c.organ.keyboards[0].ranks[0].name = "changed";
  EXPECT_EQ(b.organ.keyboards[0].notes[0], 36.0f);
  EXPECT_EQ(b.organ.keyboards[0].ranks[0].name, "a");
  EXPECT_TRUE(c.organ == c.organ);
  EXPECT_FALSE(c.organ == b.organ);
}

}  // namespace
}  // namespace vesk
