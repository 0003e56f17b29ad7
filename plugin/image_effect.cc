/*
 * Applies a semicolon-separated list of effects to an image, each item working on the result of
 * the one before. parseImageEffect cuts the list up, and applyItem matches an item against the
 * known forms and calls its effect. An item that is refused shows a warning and leaves the image
 * as it was, while the rest still run. Effects either change pixels in place or build a new image
 * and assign it over the caller's. A crop or a stretch can yield a null image, so later steps have
 * to test for one.
 */
#include "plugin/image_effect.h"

#include <cmath>
#include <cstring>
#include <string>

#include "bas/error.h"
#include "bas/mregex.h"
#include "bas/string_utils.h"
#include "plugin/gui_utils.h"

namespace vesk {

namespace {

// Larger stretch targets or blur kernels are refused as malformed rather than allocated.
constexpr int64_t kMaxStretch = 16384;
constexpr int kMaxGlowKernel = 1024;

// Adds the float just below 0.5, so that 2.5 gives 3 and -2.5 gives -3, while the largest float
// under 0.5 gives 0; adding 0.5 itself would round that one up to 1.
float roundHalfAway(float v) {
  return std::trunc(v + std::copysign(0.49999997f, v));
}

// Text of an effect list as the framework's string: only valid UTF-8 may reach it.
juce::String utf8Text(const std::string& text) {
  const std::string clean = strictUtf8(text);
  return juce::String::fromUTF8(clean.data(), static_cast<int>(clean.size()));
}

juce::Image blankLike(const juce::Image& image, int w, int h) {
  if (w < 1 || h < 1) return {};
  return juce::Image(image.getFormat(), w, h, true);
}

template <class F>
void forEachPixel(juce::Image& image, F&& f) {
  if (!image.isValid()) return;
  juce::Image::BitmapData data(image, juce::Image::BitmapData::readWrite);
  for (int y = 0; y < image.getHeight(); ++y)
    for (int x = image.getWidth() - 1; x >= 0; --x)
      data.setPixelColour(x, y, f(data.getPixelColour(x, y)));
}

void mirrorX(juce::Image& image) {
  if (!image.isValid()) return;
  const int w = image.getWidth();
  juce::Image out = blankLike(image, w, image.getHeight());
  juce::Graphics g(out);
  // Maps x to w - x: in an image 10 wide, column 0 lands on column 9.
  g.drawImageTransformed(image, juce::AffineTransform(-1.0f, 0.0f, static_cast<float>(w), 0.0f,
                                                      1.0f, 0.0f));
  image = out;
}

void cropX(juce::Image& image, int a, int b) {
  const int w = image.getWidth(), h = image.getHeight();
  // Both ends are inclusive and a negative one counts from the right: with width 100, 10:-1
  // becomes 10 to 99, which is 90 columns. Ends that cross give a null image.
  if (a < 0) a += w;
  if (b < 0) b += w;
  a = juce::jlimit(0, juce::jmax(0, w - 1), a);
  b = juce::jlimit(0, juce::jmax(0, w - 1), b);
  const int width = juce::jmax(0, b - a + 1);
  juce::Image out = image.isValid() ? blankLike(image, width, h) : juce::Image();
  if (out.isValid()) {
    juce::Graphics g(out);
    g.drawImageAt(image, -a, 0);
  }
  image = out;
}

void paintThroughMask(juce::Image& target, const juce::Image& mask, juce::Colour colour) {
  juce::Graphics g(target);
  g.setColour(colour);
  // The last argument makes JUCE use only the mask's alpha and fill it with the current colour.
  g.drawImageAt(mask, 0, 0, true);
}

void overlay(juce::Image& image, const std::string& colourText) {
  juce::Colour colour;
  parseHexColour(utf8Text(colourText), colour);
  if (!image.isValid()) return;
  // The image is both mask and target, so the mask has to be a copy.
  const juce::Image mask = image.createCopy();
  paintThroughMask(image, mask, colour);
}

void copyColumn(juce::Image& image, int from, int to) {
  image.moveImageSection(to, 0, from, 0, 1, image.getHeight());
}

void copyRow(juce::Image& image, int from, int to) {
  image.moveImageSection(0, to, 0, from, image.getWidth(), 1);
}

void stretch(juce::Image& image, int a, int b, int tw, int th) {
  if (!image.isValid()) return;
  const int w = image.getWidth(), h = image.getHeight();
  // -1 stands for the middle column or row, so 4 in a width of 10.
  if (a == -1) a = (w - 1) / 2;
  if (b == -1) b = (h - 1) / 2;
  juce::Image out = blankLike(image, tw, th);
  if (!out.isValid()) {
    image = out;
    return;
  }
  {
    juce::Graphics g(out);
    g.drawImageAt(image, 0, 0);
  }
  // Anchors outside the image repeat nothing along their axis.
  const int dx = w - a;
  if (a >= 0 && a < w) {
    // Widening from 10 to 16 at column 4 moves columns 4 to 9 to 10 to 15, then fills 5 to 9 with
    // column 4. The loop ends at tw - w - 1 because the moved part brings its own copy of the
    // anchor.
    if (dx > 0 && w < tw) {
      out.moveImageSection(tw - dx, 0, a, 0, dx, h);
      for (int i = 1; i <= tw - w - 1; ++i) copyColumn(out, a, a + i);
    } else if (w > tw && dx > 0) {
      // Narrowing does not cut at the anchor but in the middle: from 10 to 7 it keeps columns 0 to
      // 2 and 6 to 9.
      out.clear(out.getBounds());
      juce::Graphics g(out);
      const int left = tw / 2, right = tw - tw / 2;
      g.drawImage(image, 0, 0, left, h, 0, 0, left, h);
      g.drawImage(image, left, 0, right, h, w - right, 0, right, h);
    }
  }
  const int dy = h - b;
  if (b >= 0 && b < h && dy > 0 && h < th) {
    out.moveImageSection(0, th - dy, 0, b, tw, dy);
    for (int i = 1; i <= th - h - 1; ++i) copyRow(out, b, b + i);
  }
  image = out;
}

void rotate(juce::Image& image, int degrees) {
  if (!image.isValid()) internalError("plugin/image_effect.cc", 1339);
  const float angle = static_cast<float>(degrees * 3.141592653589793 / 180.0);
  const auto rotation = juce::AffineTransform::rotation(angle);
  const float w1 = static_cast<float>(image.getWidth() - 1);
  const float h1 = static_cast<float>(image.getHeight() - 1);
  float minX = 0, maxX = 0, minY = 0, maxY = 0;
  const juce::Point<float> corners[] = {{0, 0}, {0, h1}, {w1, 0}, {w1, h1}};
  for (auto p : corners) {
    p.applyTransform(rotation);
    minX = juce::jmin(minX, p.x);
    maxX = juce::jmax(maxX, p.x);
    minY = juce::jmin(minY, p.y);
    maxY = juce::jmax(maxY, p.y);
  }
  const int nw = static_cast<int>(roundHalfAway(std::fabs(maxX - minX)));
  const int nh = static_cast<int>(roundHalfAway(std::fabs(maxY - minY)));
  juce::Image out = blankLike(image, nw, nh);
  if (out.isValid()) {
    juce::Graphics g(out);
    // Turning about the origin sends parts to negative coordinates, so the result is shifted back
    // by its smallest x and y.
    g.drawImageTransformed(image, rotation.translated(-minX, -minY));
  }
  image = out;
}

void gammaEffect(juce::Image& image, float g) {
  if (g == 1.0f) return;
  uint8_t table[256];
  // One table serves the three colour channels and saves a pow for each pixel. With g = 2, 128
  // becomes 64; alpha is left alone.
  for (int i = 0; i < 256; ++i) {
    const float v = roundHalfAway(std::pow(i * 0.0039215689f, g) * 255.0f);
    table[i] = v > 254.0f ? 255 : static_cast<uint8_t>(v);
  }
  forEachPixel(image, [&](juce::Colour c) {
    return juce::Colour(table[c.getRed()], table[c.getGreen()], table[c.getBlue()],
                        c.getAlpha());
  });
}

void glow(juce::Image& image, double v, const std::string& colourText) {
  juce::Colour colour;
  parseHexColour(utf8Text(colourText), colour);
  // The size is 6 for v = 3. Below v = 0.25 it rounds to 0 and the image stays as it is.
  const int size = static_cast<int>(roundHalfAway(static_cast<float>(2.0 * v)));
  if (!image.isValid() || size < 1) return;
  juce::ImageConvolutionKernel kernel(size);
  kernel.createGaussianBlur(static_cast<float>(v));
  // The Gaussian kernel sums to 1 before this, so a larger v makes the halo stronger as well as
  // wider.
  kernel.rescaleAllValues(static_cast<float>(v));
  // The framework's kernel forms a pointer up to half its size before the first pixel of a
  // row it reads at the image's edge (undefined, though never read). Blurred inside a blank
  // border of that half size it never leaves the image; the kernel counts pixels outside an
  // image as nothing, as it counts the blank ones, so the blur is the same.
  const int w = image.getWidth(), h = image.getHeight(), border = size / 2 + 1;
  juce::Image padded = blankLike(image, w + 2 * border, h + 2 * border);
  {
    // Both images have the same format, so whole rows can be copied; the block ends the pixel
    // access before the kernel reads padded.
    const juce::Image::BitmapData from(image, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData to(padded, border, border, w, h,
                                     juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < h; ++y)
      std::memcpy(to.getLinePointer(y), from.getLinePointer(y),
                  static_cast<size_t>(w) * static_cast<size_t>(from.pixelStride));
  }
  juce::Image paddedBlur = blankLike(padded, padded.getWidth(), padded.getHeight());
  const juce::Rectangle<int> inside(border, border, w, h);
  kernel.applyToImage(paddedBlur, padded, inside);
  const juce::Image blurred = paddedBlur.getClippedImage(inside);
  juce::Image out = image.createCopy();
  paintThroughMask(out, blurred, colour);
  {
    juce::Graphics g(out);
    // The original goes on last, so the halo shows only where the image is not opaque.
    g.drawImageAt(image, 0, 0);
  }
  image = out;
}

// Applies one item; false when it matches no effect.
bool applyItem(juce::Image& image, const std::string& item, int factor) {
  const char* s = item.c_str();
  if (item == "desaturate") {
    if (image.isValid()) image.desaturate();
    return true;
  }
  if (item == "mirror-x") {
    mirrorX(image);
    return true;
  }
  int32_t a = 0, b = 0, w = 0, h = 0;
  double v = 0.0;
  std::string text;
  if (MRegex("^crop-x\\(([-\\d]+):([-\\d]+)\\)").match(s, a, b)) {
    cropX(image, a, b);
    return true;
  }
  if (MRegex("^overlay\\(([\\w _#]+)\\)").match(s, text)) {
    overlay(image, text);
    return true;
  }
  if (MRegex("^stretch\\(([-\\d]+):([-\\d]+), *([\\d]+)x([\\d]+)\\)").match(s, a, b, w, h)) {
    // The factor scales the target but not the anchors: 100x40 with factor 2 asks for 200x80. The
    // product is 64-bit so that it cannot overflow before the limit is checked.
    const int64_t tw = static_cast<int64_t>(w) * factor, th = static_cast<int64_t>(h) * factor;
    if (tw > kMaxStretch || th > kMaxStretch) return false;
    stretch(image, a, b, static_cast<int>(tw), static_cast<int>(th));
    return true;
  }
  if (MRegex("^rotate\\(([\\d]+)\\)").match(s, a)) {
    rotate(image, a);
    return true;
  }
  if (MRegex("^brighter\\(([\\d\\.]+)\\)").match(s, v) ||
      MRegex("^darker\\(([\\d\\.]+)\\)").match(s, v)) {
    const bool brighter = item[0] == 'b';
    const float m = static_cast<float>(brighter ? 1.0 + v : 1.0 - v);
    if (m != 0.0f)
      forEachPixel(image, [m](juce::Colour c) { return c.withMultipliedBrightness(m); });
    return true;
  }
  if (MRegex("^saturation\\(([\\d\\.]+)\\)").match(s, v)) {
    const float sat = static_cast<float>(v);
    if (sat != 1.0f)
      forEachPixel(image, [sat](juce::Colour c) {
        return sat != 0.0f ? c.withMultipliedSaturation(sat) : c;
      });
    return true;
  }
  if (MRegex("^rotate-hue\\(([-\\d\\.]+)\\)").match(s, v)) {
    const float r = static_cast<float>(v);
    if (r != 0.0f)
      forEachPixel(image, [r](juce::Colour c) {
        return c.withMultipliedSaturation(1.0f).withRotatedHue(r);
      });
    return true;
  }
  if (MRegex("^with-hue\\(([-\\d\\.]+)\\)").match(s, v)) {
    const float hue = static_cast<float>(v);
    forEachPixel(image, [hue](juce::Colour c) { return c.withHue(hue); });
    return true;
  }
  if (MRegex("^contrasting\\(([-\\d\\.]+)\\)").match(s, v)) {
    const float amount = static_cast<float>(v);
    forEachPixel(image, [amount](juce::Colour c) {
      // contrasting lays black or white over the colour, which can raise alpha; putting the old
      // alpha back keeps transparent areas transparent.
      return c.contrasting(amount).withAlpha(c.getAlpha());
    });
    return true;
  }
  if (MRegex("^gamma\\(([\\d\\.]+)\\)").match(s, v)) {
    gammaEffect(image, static_cast<float>(v));
    return true;
  }
  if (MRegex("^glow\\(([\\d\\.]+), *([\\w _#]+)\\)").match(s, v, text)) {
    // Twice v is about the kernel size, so 511 passes and 512 is refused. The negated test would
    // also refuse a NaN, and the limit keeps glow's conversion to int in range.
    if (!(std::fabs(2.0 * v) < kMaxGlowKernel)) return false;
    glow(image, v, text);
    return true;
  }
  return false;
}

}  // namespace

void parseImageEffect(juce::Image& image, const juce::String& effects, int factor) {
  const std::string list = effects.toStdString();
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && list[i] == ' ') ++i;
    const size_t end = list.find(';', i);
    const std::string item = list.substr(i, end == std::string::npos ? end : end - i);
    i = end == std::string::npos ? list.size() : end;
    while (i < list.size() && list[i] == ';') ++i;
    // A list that ends in a semicolon and a space leaves an empty last item.
    if (item.empty()) continue;
    if (!applyItem(image, item, factor))
      showWarning("unknown effect: " + utf8Text(item));
  }
}

}  // namespace vesk
