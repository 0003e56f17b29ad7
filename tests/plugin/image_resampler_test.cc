/*
 * Tests the resampler from its parts upward: first the filter kernels and the lists of weighted
 * source pixels built from them, then whole images put through resampleImage. A filter is looked
 * up by name, which yields a kernel function and its support, and both go into the contributor
 * lists. The image tests use inputs whose outcome is known in advance, such as exact means,
 * unchanged bytes or transposed copies, so they can compare without tolerance.
 */
#include "plugin/image_resampler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/plugin/ui_fixtures.h"

namespace vesk {
namespace {

using test::pixelBytes;
using test::setPixelBytes;

TEST(ImageResampler, CatmullromHalvingHasTheDesignedWeightsAndClampedIndices) {
  ResampleKernel kernel = nullptr;
  float support = 0;
  ASSERT_TRUE(findResampleFilter("catmullrom", kernel, support));
  // Halving widens the kernel's support from 2 to 4 source pixels on each side. The first target
  // pixel is centred at source position 1, so it draws on pixels -3 to 4, and the negative ones
  // are clamped to 0.
  const ResampleContributors c = makeResampleContributors(8, 4, kernel, support);
  ASSERT_TRUE(c.ok);
  const auto& first = c.lists[0];
  // The two middle pixels lie 0.5 from the centre, 0.25 in kernel units: 1.5 * 0.25^3 - 2.5 *
  // 0.25^2 + 1 = 0.8671875, halved to 0.43359375. All weights are multiples of 1/256, so floats
  // hold them and their sum exactly.
  const float weights[] = {-0.01171875f, -0.03515625f, 0.11328125f, 0.43359375f,
                           0.43359375f,  0.11328125f,  -0.03515625f, -0.01171875f};
  const int pixels[] = {0, 0, 0, 0, 1, 2, 3, 4};
  ASSERT_EQ(first.size(), 8u);
  float sum = 0;
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(first[i].weight, weights[i]) << i;
    EXPECT_EQ(first[i].pixel, pixels[i]) << i;
    sum += first[i].weight;
  }
  EXPECT_EQ(sum, 1.0f);
}

// Every named kernel: its value at the centre, nothing at its support, and contributor lists
// that sum to one for a reduction and an enlargement.
TEST(ImageResampler, EveryNamedKernelIsCentredNormalisedAndBounded) {
  struct Case {
    const char* name;
    float atZero;
    float support;
  } cases[] = {
      {"box", 1.0f, 0.5f},          {"tent", 1.0f, 1.0f},
      {"bell", 0.75f, 1.5f},        {"b-spline", 0.6666667f, 2.0f},
      {"mitchell", 0.8888889f, 2.0f}, {"lanczos3", 1.0f, 3.0f},
      {"blackman", 1.0f, 3.0f},     {"lanczos4", 1.0f, 4.0f},
      {"lanczos6", 1.0f, 6.0f},     {"lanczos12", 1.0f, 12.0f},
      {"kaiser", 1.0f, 3.0f},       {"gaussian", 0.7978846f, 1.25f},
      {"catmullrom", 1.0f, 2.0f},   {"quadratic_interp", 1.0f, 1.5f},
      {"quadratic_approx", 0.75f, 1.5f}, {"quadratic_mix", 0.9f, 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResampleKernel k = nullptr;
    float support = 0;
    ASSERT_TRUE(findResampleFilter(c.name, k, support));
    EXPECT_EQ(support, c.support);
    EXPECT_NEAR(k(0.0f), c.atZero, 1e-6);
    // The kernel has to be zero at the support itself, and just beyond it on the negative side.
    EXPECT_EQ(k(c.support), 0.0f);
    EXPECT_EQ(k(-c.support - 0.01f), 0.0f);
    // A reduction and an enlargement with sizes that share no factor, so the target centres fall
    // at many different offsets between source pixels.
    for (auto sizes : {std::pair<int, int>{37, 11}, std::pair<int, int>{11, 37}}) {
      const ResampleContributors lists =
          makeResampleContributors(sizes.first, sizes.second, k, support);
      ASSERT_TRUE(lists.ok);
      for (const auto& list : lists.lists) {
        float sum = 0;
        for (const auto& contributor : list) {
          EXPECT_LT(contributor.pixel, sizes.first);
          // Entries with zero weight must be left out of the lists.
          EXPECT_NE(contributor.weight, 0.0f);
          sum += contributor.weight;
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6);
      }
    }
  }
  ResampleKernel k = nullptr;
  float support = 0;
  EXPECT_TRUE(findResampleFilter(nullptr, k, support));
  EXPECT_EQ(support, 4.0f);  // unnamed is lanczos4
  // An unknown name is refused and does not fall back to the default that a null name gets.
  EXPECT_FALSE(findResampleFilter("sinc", k, support));
}

TEST(ImageResampler, BoxReductionGivesExactMeansOfOpaqueBlocks) {
  test::ensureJuceGui();
  juce::Image src(juce::Image::ARGB, 4, 4, false);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      setPixelBytes(src, x, y, {10 * x + 40 * y, 200 - 8 * x - 20 * y, 4 * (x + y), 255});
  // Each target pixel covers one 2x2 block. Blue in the first is 0 + 10 + 40 + 50 = 100, so the
  // mean is 25. Every block sum here divides by 4, so rounding plays no part.
  const juce::Image dst = resampleImage(src, 2, 2, "box", 1.0f);
  ASSERT_TRUE(dst.isValid());
  ASSERT_EQ(dst.getFormat(), juce::Image::ARGB);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      std::vector<int> mean(4, 0);
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const auto p = pixelBytes(src, 2 * x + dx, 2 * y + dy);
          for (int c = 0; c < 4; ++c) mean[c] += p[c];
        }
      for (int& m : mean) m = (m + 2) / 4;
      EXPECT_EQ(pixelBytes(dst, x, y), mean) << x << "," << y;
    }
  }
}

TEST(ImageResampler, GammaOneAtTheSameSizeKeepsEveryByte) {
  test::ensureJuceGui();
  for (auto format : {juce::Image::ARGB, juce::Image::RGB, juce::Image::SingleChannel}) {
    juce::Image src(format, 256, 2, false);
    const int stride = juce::Image::BitmapData(src, juce::Image::BitmapData::readOnly).pixelStride;
    // The ramp runs through all 256 byte values, so a single value lost in conversion would show.
    for (int x = 0; x < 256; ++x) {
      std::vector<int> p(static_cast<size_t>(stride), x);
      // Opaque alpha keeps the pixel valid as premultiplied colour, since no colour byte may
      // exceed it.
      if (format == juce::Image::ARGB) p[3] = 255;
      setPixelBytes(src, x, 0, p);
      setPixelBytes(src, x, 1, p);
    }
    const juce::Image dst = resampleImage(src, 256, 2, "tent", 1.0f);
    ASSERT_EQ(dst.getFormat(), format);
    for (int x = 0; x < 256; ++x) EXPECT_EQ(pixelBytes(dst, x, 1), pixelBytes(src, x, 1));
  }
}

TEST(ImageResampler, TransparentAreasComeOutWithColourZero) {
  test::ensureJuceGui();
  juce::Image src(juce::Image::ARGB, 8, 8, true);
  // The only visible pixel is in the last corner. Target pixel 0 reads source pixels up to 4 and
  // cannot see it, while target column 2 reaches it only through the kernel's negative weights,
  // where colour and alpha could drift apart.
  setPixelBytes(src, 7, 7, {255, 255, 255, 255});
  const juce::Image dst = resampleImage(src, 4, 4, "catmullrom", 1.0f);
  EXPECT_EQ(pixelBytes(dst, 0, 0), (std::vector<int>{0, 0, 0, 0}));
  // Colours stay premultiplied wherever some opacity arrives.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const auto p = pixelBytes(dst, x, y);
      for (int c = 0; c < 3; ++c) EXPECT_LE(p[c], p[3]);
    }
}

// Both pass orders: a wide image is resampled horizontally on arrival, a tall one is
// buffered whole; transposed inputs give transposed outputs either way.
TEST(ImageResampler, BothPassOrdersAgree) {
  test::ensureJuceGui();
  SeparableResampler wide(100, 4, 100, 2, "catmullrom");
  SeparableResampler tall(4, 100, 2, 100, "catmullrom");
  // Confirms that the two shapes really take different paths; otherwise their agreement below
  // would show nothing.
  EXPECT_TRUE(wide.horizontalDelayed());
  EXPECT_FALSE(tall.horizontalDelayed());
  juce::Image a(juce::Image::ARGB, 100, 4, false), b(juce::Image::ARGB, 4, 100, false);
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 4; ++j) {
      // b is a with its axes swapped. The three colours follow different patterns, so swapped
      // channels or axes would not go unnoticed.
      const std::vector<int> p{(i * 7 + j * 31) % 256, (i * 3) % 256, (j * 50 + i) % 256, 255};
      setPixelBytes(a, i, j, p);
      setPixelBytes(b, j, i, p);
    }
  // The side of 100 keeps its size, where this kernel weighs the pixel itself with 1 and its
  // neighbours with 0, so only the reduction from 4 to 2 changes values.
  const juce::Image ra = resampleImage(a, 100, 2, "catmullrom", 1.0f);
  const juce::Image rb = resampleImage(b, 2, 100, "catmullrom", 1.0f);
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(pixelBytes(ra, i, j), pixelBytes(rb, j, i));
}

TEST(ImageResampler, RefusesOversizedSourcesAndEmptyTargets) {
  test::ensureJuceGui();
  // The message goes to stdout, so the child prints its verdict there too and both are compared as
  // one text.
  const test::ChildResult r = test::runInChild([] {
    juce::Image src(juce::Image::ARGB, 16385, 1, true);
    const bool isNull = resampleImage(src, 100, 1, "catmullrom", 1.0f).isNull();
    std::printf("%s", isNull ? "null" : "image");
  });
  EXPECT_EQ(r.out, "Image is too large!\nnull");
  juce::Image src(juce::Image::ARGB, 2, 2, true);
  // A target with no width gives a null image, even though the source is acceptable.
  EXPECT_TRUE(resampleImage(src, 0, 1, "catmullrom", 1.0f).isNull());
}

}  // namespace
}  // namespace vesk
