#include "plugin/background_texture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "plugin/ui_res.h"
#include "tests/plugin/ui_fixtures.h"
#include "tests/support/snapshot.h"

namespace vesk {
namespace {

using test::pixelBytes;

// The texture at scale 1, built once for the tests that read it.
std::unique_ptr<BackgroundTexture> gTexture;

class BackgroundTextureAtScaleOne : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::ensureJuceGui();
    gTexture = std::make_unique<BackgroundTexture>();
    gTexture->generate();
    gTexture->render();
  }
  static void TearDownTestSuite() { gTexture.reset(); }
};

const BackgroundTexture& textureAtScaleOne() { return *gTexture; }

double luminance(const std::vector<int>& bgra) {
  return 0.0722 * bgra[0] + 0.7152 * bgra[1] + 0.2126 * bgra[2];
}

// Mean absolute luminance step across each column boundary (or row boundary).
std::vector<double> boundarySteps(const juce::Image& image, bool columns) {
  const int w = image.getWidth(), h = image.getHeight();
  const int n = columns ? w - 1 : h - 1, m = columns ? h : w;
  std::vector<double> steps(static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      const auto a = columns ? pixelBytes(image, i, j) : pixelBytes(image, j, i);
      const auto b = columns ? pixelBytes(image, i + 1, j) : pixelBytes(image, j, i + 1);
      steps[static_cast<size_t>(i)] += std::abs(luminance(a) - luminance(b));
    }
    steps[static_cast<size_t>(i)] /= m;
  }
  return steps;
}

TEST_F(BackgroundTextureAtScaleOne, SizesFollowTheConsoleAtTheScale) {
  EXPECT_EQ(BackgroundTexture::widthFor(1.0f), 593);
  EXPECT_EQ(BackgroundTexture::heightFor(1.0f), 540);
  EXPECT_EQ(BackgroundTexture::widthFor(2.0f), 1185);
  EXPECT_EQ(BackgroundTexture::heightFor(2.0f), 1079);
  const BackgroundTexture& t = textureAtScaleOne();
  EXPECT_EQ(t.image.getWidth(), 593);
  EXPECT_EQ(t.image.getHeight(), 540);
  EXPECT_EQ(t.planeA.size(), 593u * 540u);
}

TEST(BackgroundTexture, PlanesDependOnlyOnSeedAndScale) {
  test::ensureJuceGui();
  BackgroundTexture a, b, c;
  for (auto* t : {&a, &b, &c}) t->scale = 0.25f;
  c.seed = 7;
  a.generate();
  b.generate();
  c.generate();
  ASSERT_EQ(a.planeA.size(), b.planeA.size());
  EXPECT_TRUE(std::equal(a.planeA.data(), a.planeA.data() + a.planeA.size(), b.planeA.data()));
  EXPECT_TRUE(std::equal(a.planeC.data(), a.planeC.data() + a.planeC.size(), b.planeC.data()));
  EXPECT_FALSE(std::equal(a.planeB.data(), a.planeB.data() + a.planeB.size(), c.planeB.data()));
  // Normalised: B spans 0 ... 1, A and C peak at magnitude 1.
  float lo = 0, hi = 0;
  a.planeB.minMax(lo, hi);
  EXPECT_FLOAT_EQ(lo, 0.0f);
  EXPECT_FLOAT_EQ(hi, 1.0f);
  EXPECT_FLOAT_EQ(a.planeA.peakAbs(), 1.0f);
  EXPECT_FLOAT_EQ(a.planeC.peakAbs(), 1.0f);
}

// The console's background at full strength, written for review: a soft ochre paper with
// visible grain and no steps at the noise tile's seams. At amount 0, as the program builds it,
// the paper is plain white.
TEST_F(BackgroundTextureAtScaleOne, RendersAnEvenPaperWithoutSeams) {
  test::ensureJuceGui();
  const BackgroundTexture& plain = textureAtScaleOne();
  BackgroundTexture full;
  full.amount = 10.0f;
  full.generate();
  full.render();
  for (auto [texture, file] : {std::pair{&plain, "background_texture.png"},
                               std::pair{static_cast<const BackgroundTexture*>(&full),
                                         "background_texture_full.png"}}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(test::writeSnapshotIn("plugin", texture->image, file));
    double sum = 0, lo = 255, hi = 0;
    const juce::Image& image = texture->image;
    for (int y = 0; y < image.getHeight(); ++y)
      for (int x = 0; x < image.getWidth(); ++x) {
        const auto p = pixelBytes(image, x, y);
        EXPECT_EQ(p[3], 255);
        const double l = luminance(p);
        sum += l;
        lo = std::min(lo, l);
        hi = std::max(hi, l);
      }
    const double mean = sum / (image.getWidth() * image.getHeight());
    std::printf("%s: mean %.1f, range %.1f ... %.1f\n", file, mean, lo, hi);
    if (texture == &plain) {
      EXPECT_EQ(lo, hi);
      EXPECT_NEAR(mean, 255.0, 0.01);
      continue;
    }
    EXPECT_GT(mean, 190.0);
    EXPECT_LT(mean, 240.0);
    EXPECT_GT(hi - lo, 60.0);  // a visible grain
    for (bool columns : {true, false}) {
      std::vector<double> steps = boundarySteps(image, columns);
      std::vector<double> sorted = steps;
      std::sort(sorted.begin(), sorted.end());
      const double median = sorted[sorted.size() / 2];
      EXPECT_LT(sorted.back(), 2.5 * median) << (columns ? "columns" : "rows");
    }
  }
}

TEST_F(BackgroundTextureAtScaleOne, AppliesFromTheWidgetsPositionAndWraps) {
  test::ensureJuceGui();
  const BackgroundTexture& texture = textureAtScaleOne();
  const ScaledImage white{test::solidImage(3, 545, juce::Colours::white), 1.0f};
  // Amount 0 or below hands back the very same image.
  for (float amount : {0.0f, -3.0f}) {
    const ScaledImage same = applyBackgroundTexture(white, texture, 0, 0, amount);
    EXPECT_EQ(same.image.getPixelData(), white.image.getPixelData());
  }
  const ScaledImage at = applyBackgroundTexture(white, texture, -1, 0, 4.0f);
  EXPECT_NE(at.image.getPixelData(), white.image.getPixelData());
  EXPECT_EQ(pixelBytes(white.image, 0, 0), (std::vector<int>{255, 255, 255, 255}));
  // White multiplied by the texture is the texture: offset -1 starts at column 592, then wraps.
  const auto expect = [&](int tx, int ty) {
    auto p = pixelBytes(texture.image, tx, ty);
    for (int c = 0; c < 3; ++c) p[c] = (255 * p[c] + 255) >> 8;
    return p;
  };
  EXPECT_EQ(pixelBytes(at.image, 0, 0), expect(592, 0));
  EXPECT_EQ(pixelBytes(at.image, 1, 0), expect(0, 0));
  EXPECT_EQ(pixelBytes(at.image, 2, 7), expect(1, 7));
  // Taller than the texture: row 540 reads texture row 0 again.
  EXPECT_EQ(pixelBytes(at.image, 1, 540), pixelBytes(at.image, 1, 0));
  // Any amount of 10 or more is full strength, the same as 10.
  const ScaledImage strong = applyBackgroundTexture(white, texture, -1, 0, 50.0f);
  EXPECT_EQ(pixelBytes(strong.image, 2, 7), pixelBytes(at.image, 2, 7));
}

}  // namespace
}  // namespace vesk
