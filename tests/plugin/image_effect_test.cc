/*
 * Runs effect strings on small generated images and checks the resulting pixels, exactly except
 * where drawing softens edges or only the direction of a change matters. A helper copies the
 * source, applies the list and returns the outcome, so one source can serve several cases and also
 * supply the expected pixels. Other expected values are worked out by hand or come from the
 * framework's own colour functions. Where the printed text matters, the effect runs in a child
 * process, whose stderr carries the warnings and sometimes a line about the resulting image.
 */
#include "plugin/image_effect.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/plugin/ui_fixtures.h"

namespace vesk {
namespace {

using test::pixelBytes;
using test::setPixelBytes;

// Column x holds blue = x, green = row, opaque.
juce::Image columnImage(int w, int h) {
  // Created uncleared because the loop writes every pixel. Positions wrap at 256, but the images
  // built here are at most 100 wide, so each column and row can be told apart.
  juce::Image image(juce::Image::ARGB, w, h, false);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) setPixelBytes(image, x, y, {x % 256, y % 256, 7, 255});
  return image;
}

bool sameBytes(const juce::Image& a, const juce::Image& b) {
  // Sizes are compared first so that a's coordinates are also valid in b. Two null images count as
  // equal, since they have no pixels to differ.
  if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight()) return false;
  for (int y = 0; y < a.getHeight(); ++y)
    for (int x = 0; x < a.getWidth(); ++x)
      if (pixelBytes(a, x, y) != pixelBytes(b, x, y)) return false;
  return true;
}

juce::Image applied(const juce::Image& source, const char* effects, int factor = 1) {
  // A juce::Image is a shared handle, so a plain assignment would let the effect alter the source
  // that tests later compare against. The effect may also leave an image of another size in the
  // handle.
  juce::Image image = source.createCopy();
  parseImageEffect(image, effects, factor);
  return image;
}

class ImageEffect : public ::testing::Test {
 protected:
  void SetUp() override { test::ensureJuceGui(); }
};

TEST_F(ImageEffect, ItemsSplitOnSemicolonsAndSkipLeadingBlanksOnly) {
  juce::Image src(juce::Image::ARGB, 2, 1, false);
  src.setPixelAt(0, 0, juce::Colours::red);
  src.setPixelAt(1, 0, juce::Colours::blue);
  juce::Image expected = src.createCopy();
  expected.desaturate();
  const juce::Image both = applied(src, " desaturate;;mirror-x");
  // The framework's transformed drawing softens the edges by a step or two.
  for (int x = 0; x < 2; ++x) {
    // Mirroring puts pixel x at 1 - x, so the expected image, which is only desaturated, is read
    // from the other end.
    const auto got = pixelBytes(both, x, 0), want = pixelBytes(expected, 1 - x, 0);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], want[c], 2) << x << " " << c;
  }

  const test::ChildResult r = test::runInChild([&] {
    // Names are case-sensitive, and a blank before the semicolon belongs to the item, so the first
    // three items are unknown. The empty and blank items at the end give no warning, and the image
    // stays as it was.
    const juce::Image untouched = applied(src, "desaturate ;Desaturate;darker(0.5) ;;; ");
    std::fprintf(stderr, "same=%d\n", sameBytes(untouched, src) ? 1 : 0);
  });
  EXPECT_EQ(r.err,
            "WARNING: unknown effect: desaturate \n"
            "WARNING: unknown effect: Desaturate\n"
            "WARNING: unknown effect: darker(0.5) \n"
            "same=1\n");
}

// Text that is not valid UTF-8 reaches the warning as blanks: the framework's string type
// overran its copy on a sequence its decoder reads shorter (an overlong NUL, the tail of a
// six-byte form).
TEST_F(ImageEffect, UnknownEffectsWithInvalidUtf8AreWarnedWithBlanks) {
  const juce::Image src(juce::Image::ARGB, 2, 2, true);
  const test::ChildResult r = test::runInChild([&] {
    // The literals are split because b and c are hex digits and would otherwise be read as part of
    // the escape before them. Each invalid byte becomes one blank, two before b and six before c,
    // while the valid three-byte sequence at the end comes through unchanged.
    const std::string list = "a\xc0\x80" "b;\xfc\x80\x80\x80\x80\x80" "c;\xe2\x82\xac";
    juce::Image image = src.createCopy();
    parseImageEffect(image, juce::String::fromUTF8(list.data(), int(list.size())), 1);
    std::fprintf(stderr, "w=%d\n", image.getWidth());
  });
  // Checked apart from the text so that a child that crashed after printing its warnings still
  // fails.
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  EXPECT_EQ(r.err,
            "WARNING: unknown effect: a  b\n"
            "WARNING: unknown effect:       c\n"
            "WARNING: unknown effect: \xe2\x82\xac\n"
            "w=2\n");
}

TEST_F(ImageEffect, CropKeepsColumnsCountedFromEitherSide) {
  const juce::Image src = columnImage(100, 3);
  // Negative positions count from the right and both ends are included: in 100 columns -10 is 90
  // and -1 is 99, which leaves 10 columns.
  const juce::Image tail = applied(src, "crop-x(-10:-1)");
  ASSERT_EQ(tail.getWidth(), 10);
  ASSERT_EQ(tail.getHeight(), 3);
  EXPECT_EQ(pixelBytes(tail, 0, 2), pixelBytes(src, 90, 2));
  EXPECT_EQ(pixelBytes(tail, 9, 0), pixelBytes(src, 99, 0));
  const juce::Image middle = applied(src, "crop-x(20:29)");
  EXPECT_EQ(middle.getWidth(), 10);
  EXPECT_EQ(pixelBytes(middle, 0, 1), pixelBytes(src, 20, 1));
  // Nothing left: a null image, and later items take it without trouble.
  EXPECT_TRUE(applied(src, "crop-x(50:10)").isNull());
  EXPECT_TRUE(applied(src, "crop-x(50:10);mirror-x;desaturate;gamma(2);stretch(-1:-1, 4x4)")
                  .isNull());
}

TEST_F(ImageEffect, StretchRepeatsTheAnchorColumnAndRow) {
  const juce::Image src = columnImage(100, 50);
  const juce::Image wide = applied(src, "stretch(-1:-1, 200x50)");
  ASSERT_EQ(wide.getWidth(), 200);
  ASSERT_EQ(wide.getHeight(), 50);
  for (int x = 0; x < 200; ++x) {
    // The anchor -1 means the middle, (100 - 1) / 2 = 49. The 100 extra columns all repeat it, so
    // targets 49 to 149 show column 49, and from 150 on the source continues at column 50.
    const int from = x < 49 ? x : x <= 149 ? 49 : x - 100;
    EXPECT_EQ(pixelBytes(wide, x, 10), pixelBytes(src, from, 10)) << x;
  }
  // The factor multiplies the target size, not the source: 200x50 becomes 400x100.
  const juce::Image twice = applied(src, "stretch(-1:-1, 200x50)", 2);
  EXPECT_EQ(twice.getWidth(), 400);
  EXPECT_EQ(twice.getHeight(), 100);

  // Shrinking keeps the two outer parts and drops the middle: 40 columns are source columns 0 to
  // 19 followed by 80 to 99.
  const juce::Image narrow = applied(src, "stretch(-1:-1, 40x50)");
  ASSERT_EQ(narrow.getWidth(), 40);
  for (int x = 0; x < 40; ++x)
    EXPECT_EQ(pixelBytes(narrow, x, 0), pixelBytes(src, x < 20 ? x : x + 60, 0)) << x;

  const juce::Image tall = applied(src, "stretch(-1:-1, 100x80)");
  ASSERT_EQ(tall.getHeight(), 80);
  for (int y = 0; y < 80; ++y) {
    // The same rule for rows: the anchor is (50 - 1) / 2 = 24 and 30 rows are added, so row 55
    // continues with source row 25.
    const int from = y < 24 ? y : y <= 54 ? 24 : y - 30;
    EXPECT_EQ(pixelBytes(tall, 3, y), pixelBytes(src, 3, from)) << y;
  }
}

TEST_F(ImageEffect, StretchAnchorsOutsideTheImageRepeatNothing) {
  const juce::Image src = columnImage(100, 50);
  // Valid columns are 0 to 99, so -5 and 100 lie just outside the usable range on either side;
  // only -1 stands for the middle.
  for (const char* effect : {"stretch(-5:-1, 200x50)", "stretch(100:-1, 200x50)"}) {
    SCOPED_TRACE(effect);
    const juce::Image out = applied(src, effect);
    ASSERT_EQ(out.getWidth(), 200);
    for (int x = 0; x < 100; ++x) EXPECT_EQ(pixelBytes(out, x, 5), pixelBytes(src, x, 5));
    // With no column to repeat, the source sits at the left and the added area stays transparent.
    EXPECT_EQ(pixelBytes(out, 150, 5), (std::vector<int>{0, 0, 0, 0}));
  }
  const juce::Image rows = applied(src, "stretch(-1:70, 100x80)");
  EXPECT_EQ(pixelBytes(rows, 3, 49), pixelBytes(src, 3, 49));
  EXPECT_EQ(pixelBytes(rows, 3, 60), (std::vector<int>{0, 0, 0, 0}));
  // A target beyond any image the interface draws is refused as malformed.
  const test::ChildResult r = test::runInChild([&] {
    const juce::Image out = applied(src, "stretch(-1:-1, 20000x10)");
    std::fprintf(stderr, "w=%d\n", out.getWidth());
  });
  // The refused item is reported like an unknown name, and the width of 100 shows that the image
  // was left alone.
  EXPECT_EQ(r.err, "WARNING: unknown effect: stretch(-1:-1, 20000x10)\nw=100\n");
}

TEST_F(ImageEffect, RotationSizesUseTheCornerPixelsOrigins) {
  // Corner pixels have origins from 0 to 29 and 0 to 19, so even an unrotated image measures
  // 29x19, one less each way. At 45 degrees both sides are (29 + 19) * 0.7071 = 33.9, which gives
  // 34.
  const juce::Image src = columnImage(30, 20);
  struct Case {
    const char* effect;
    int w, h;
  } cases[] = {{"rotate(0)", 29, 19}, {"rotate(90)", 19, 29}, {"rotate(180)", 29, 19},
               {"rotate(360)", 29, 19}, {"rotate(45)", 34, 34}};
  for (const Case& c : cases) {
    const juce::Image out = applied(src, c.effect);
    EXPECT_EQ(out.getWidth(), c.w) << c.effect;
    EXPECT_EQ(out.getHeight(), c.h) << c.effect;
  }
  // A one-pixel image rotates to nothing.
  EXPECT_TRUE(applied(columnImage(1, 1), "rotate(0)").isNull());
  const test::ChildResult r = test::runInChild([] {
    juce::Image none;
    parseImageEffect(none, "rotate(10)", 1);
  });
  EXPECT_NE(r.err.find("plugin/image_effect.cc"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1339"), std::string::npos) << r.err;
}

TEST_F(ImageEffect, NeutralSettingsLeaveEveryByte) {
  juce::Image src(juce::Image::ARGB, 16, 16, false);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // Alpha runs from 15 to 255 and each colour byte stays at or below it, as premultiplied
      // pixels require. Low alphas matter because a trip through unpremultiplied colour loses the
      // most there, so a neutral setting that still converted pixels would change bytes.
      const int a = 16 * y + 15;
      setPixelBytes(src, x, y, {x * a / 16, (15 - x) * a / 16, a / 3, a});
    }
  for (const char* effect : {"darker(1)", "saturation(1)", "gamma(1)", "rotate-hue(0)",
                             "rotate-hue(0.0)", "gamma(1.0)"})
    EXPECT_TRUE(sameBytes(applied(src, effect), src)) << effect;
}

TEST_F(ImageEffect, DesignedTablesAndRoundTrips) {
  juce::Image half(juce::Image::ARGB, 1, 1, false);
  setPixelBytes(half, 0, 0, {100, 0, 0, 128});
  // Shows the loss that neutral settings avoid. Blue 100 at alpha 128 is read as 100 * 255 / 128 =
  // 199; removing the saturation keeps that brightness, and storing it premultiplied gives 99, not
  // 100.
  EXPECT_EQ(pixelBytes(applied(half, "saturation(0)"), 0, 0)[0], 99);

  juce::Image ramp(juce::Image::ARGB, 3, 1, false);
  setPixelBytes(ramp, 0, 0, {0, 0, 0, 255});
  setPixelBytes(ramp, 1, 0, {128, 128, 128, 255});
  setPixelBytes(ramp, 2, 0, {255, 255, 255, 255});
  const juce::Image g = applied(ramp, "gamma(2.2)");
  EXPECT_EQ(pixelBytes(g, 0, 0), (std::vector<int>{0, 0, 0, 255}));
  // 255 * (128 / 255) ^ 2.2 is 55.98, rounded to 56. Black and white are fixed points of the
  // curve, and alpha is not touched.
  EXPECT_EQ(pixelBytes(g, 1, 0), (std::vector<int>{56, 56, 56, 255}));
  EXPECT_EQ(pixelBytes(g, 2, 0), (std::vector<int>{255, 255, 255, 255}));
}

// The per-pixel colour effects give what the framework's colour arithmetic gives for each
// pixel read unpremultiplied and written back premultiplied.
TEST_F(ImageEffect, ColourEffectsMatchTheFrameworksColourArithmetic) {
  // The grid varies hue and brightness by column, and saturation and alpha by row, with alphas
  // 255, 195, 135 and 75, so rounding at partial opacity is compared too.
  juce::Image src(juce::Image::ARGB, 8, 4, false);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      src.setPixelAt(x, y, juce::Colour::fromHSV(x / 8.0f, 0.2f + 0.2f * y, 0.3f + 0.08f * x,
                                                 static_cast<juce::uint8>(255 - 60 * y)));
  using F = std::function<juce::Colour(juce::Colour)>;
  // The amount is turned into a factor: brighter(0.5) multiplies brightness by 1 + 0.5 and
  // darker(2) by 1 - 2 = -1. rotate-hue also passes through a saturation step of 1, whose extra
  // conversion can affect rounding. contrasting keeps the pixel's own alpha.
  const std::pair<const char*, F> cases[] = {
      {"brighter(0.5)", [](juce::Colour c) { return c.withMultipliedBrightness(1.5f); }},
      {"darker(0.25)", [](juce::Colour c) { return c.withMultipliedBrightness(0.75f); }},
      {"darker(2)", [](juce::Colour c) { return c.withMultipliedBrightness(-1.0f); }},
      {"saturation(0.5)", [](juce::Colour c) { return c.withMultipliedSaturation(0.5f); }},
      {"rotate-hue(0.25)",
       [](juce::Colour c) { return c.withMultipliedSaturation(1.0f).withRotatedHue(0.25f); }},
      {"with-hue(0)", [](juce::Colour c) { return c.withHue(0.0f); }},
      {"with-hue(-0.3)", [](juce::Colour c) { return c.withHue(-0.3f); }},
      {"contrasting(0.4)",
       [](juce::Colour c) { return c.contrasting(0.4f).withAlpha(c.getAlpha()); }},
  };
  for (const auto& [effect, f] : cases) {
    juce::Image expected = src.createCopy();
    {
      // The inner block ends the direct pixel access before the image is compared.
      juce::Image::BitmapData data(expected, juce::Image::BitmapData::readWrite);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) data.setPixelColour(x, y, f(data.getPixelColour(x, y)));
    }
    EXPECT_TRUE(sameBytes(applied(src, effect), expected)) << effect;
  }
}

TEST_F(ImageEffect, OverlayPaintsThroughTheImagesOpacity) {
  juce::Image src(juce::Image::ARGB, 2, 1, true);
  src.setPixelAt(0, 0, juce::Colours::white);
  const juce::Image red = applied(src, "overlay(#ff0000)");
  // The opaque white pixel takes the overlay colour completely, while the transparent one stays
  // empty.
  EXPECT_EQ(pixelBytes(red, 0, 0), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(pixelBytes(red, 1, 0), (std::vector<int>{0, 0, 0, 0}));
  // Without "#" the colour is the parser's failure blue.
  EXPECT_EQ(pixelBytes(applied(src, "overlay(ff0000)"), 0, 0), (std::vector<int>{255, 0, 0, 255}));
}

TEST_F(ImageEffect, GlowSpreadsItsColourAroundOpaquePixelsOnly) {
  juce::Image src(juce::Image::ARGB, 21, 21, true);
  // The white block covers columns and rows 8 to 12, so column 7 is the first pixel outside it and
  // the corner at 0, 0 is far beyond a radius of 2.
  src.clear({8, 8, 5, 5}, juce::Colours::white);
  const juce::Image out = applied(src, "glow(2, #00ff00)");
  ASSERT_EQ(out.getWidth(), 21);
  // Inside the block the glow must not tint the picture.
  EXPECT_EQ(pixelBytes(out, 10, 10), pixelBytes(src, 10, 10));
  const auto near = pixelBytes(out, 7, 10);
  EXPECT_GT(near[3], 0);
  EXPECT_GT(near[1], near[0]);  // green, not white
  EXPECT_EQ(pixelBytes(out, 0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_TRUE(sameBytes(applied(src, "glow(0, #00ff00)"), src));
}

// At the image's edges the glow is what it is inside a larger blank image: pixels outside count
// as nothing (and the framework's kernel is never asked to reach before the first pixel).
TEST_F(ImageEffect, GlowAtTheEdgesIsTheGlowInsideALargerImage) {
  juce::Image small(juce::Image::ARGB, 9, 7, true);
  // The blocks touch opposite corners, so the glow is cut off at all four edges; the second one is
  // half transparent to cover partial opacity.
  small.clear({0, 0, 3, 2}, juce::Colours::white);
  small.clear({7, 5, 2, 2}, juce::Colour(0x80c04020u));
  // The margin of 10 pixels on every side is wider than the radius of 3, so here the glow is not
  // cut off.
  juce::Image large(juce::Image::ARGB, 29, 27, true);
  {
    juce::Graphics g(large);
    g.drawImageAt(small, 10, 10);
  }
  const juce::Image a = applied(small, "glow(3, #00ff00)");
  const juce::Image b = applied(large, "glow(3, #00ff00)").getClippedImage({10, 10, 9, 7});
  EXPECT_TRUE(sameBytes(a, b));
  // The block ends at column 2, so column 4 was empty before. Without this check, two images with
  // no glow at all would also compare equal.
  EXPECT_GT(pixelBytes(a, 4, 0)[3], 0) << "the glow reaches past the white block";
}

}  // namespace
}  // namespace vesk
