/*
 * Makes the background in two stages: generate fills three planes with sums of noise rows, and
 * render turns them into an opaque image. The noise rows are sampled from one repeating tile
 * through the shared scratch row tileRow, so a row must be loaded before it is added, and the tile
 * built before that. render relies on the planes, width and height that generate leaves;
 * rebuildImage keeps this order and then frees the working memory. applyBackgroundTexture needs
 * only the finished image and blends it onto a copy of a widget's picture.
 */
#include "plugin/background_texture.h"

#include <algorithm>
#include <cmath>

#include "dsp/varying_scalar.h"
#include "plugin/ui_res.h"

namespace vesk {

namespace {

// A hash of the seed in [0, 1), in wrapping 32-bit arithmetic.
float hashUnit(uint32_t v) {
  const uint32_t mixed = v * (v * v * 15731u + 789221u) + 1376312589u;
  // A float holds 24 bits exactly, so the largest value, 16777215 / 16777216, stays below 1.
  return static_cast<float>(mixed & 0xffffffu) / 16777216.0f;
}

// The tile offset a seed selects, in 0 ... 360.
float seedOffset(int32_t seed) {
  // Shifting and multiplying are done unsigned because seeds may be negative and the products
  // wrap.
  const uint32_t b = static_cast<uint32_t>(seed);
  return std::clamp(hashUnit(b ^ (b << 13)) * 360.0f, 0.0f, 360.0f);
}

// Splits a tile position into row and fraction, kept inside the 360 stored rows.
void splitRow(float r, int& i, float& f) {
  i = static_cast<int>(r);
  f = r - static_cast<float>(i);
  // The callers' remainder lies below 360 but can round up to 360.0f when narrowed to float; that
  // becomes row 0 with fraction 0.
  if (i >= 360) i -= 360;
}

}  // namespace

int BackgroundTexture::widthFor(float s) { return static_cast<int>(592.0f * s) + 1; }
int BackgroundTexture::heightFor(float s) { return static_cast<int>(539.0f * s) + 1; }

void BackgroundTexture::buildTile() {
  if (tileDensity != 0) return;
  // Ten samples per noise cell, so 360 samples span 36 cells. A value other than 0 also marks the
  // tile as built.
  tileDensity = 10;
  tile.assign(static_cast<size_t>(kTileSize) * kTileSize, 0.0f);
  for (int j = 0; j < 360; ++j) {
    float* row = &tile[static_cast<size_t>(j) * kTileSize];
    for (int i = 0; i < 360; ++i)
      row[i] = gradientNoise2D(36, 36, static_cast<float>(i) * 0.1f, static_cast<float>(j) * 0.1f);
    // The extra column repeats the first, so that interpolation can read the right-hand neighbour
    // of column 359 without wrapping.
    row[360] = row[0];
  }
  // The extra row does the same for row 359. It is copied after the loop, when row 0 already has
  // its own extra column.
  std::copy_n(tile.begin(), kTileSize, tile.begin() + 360 * kTileSize);
  tileRow.assign(kTileSize, 0.0f);
}

void BackgroundTexture::loadTileRow(float r, float gain) {
  int i = 0;
  float f = 0.0f;
  splitRow(r, i, f);
  const float* lo = &tile[static_cast<size_t>(i) * kTileSize];
  // Row 360 exists, so this is valid for i = 359 too. A position of 12.25 mixes 0.75 of row 12
  // with 0.25 of row 13.
  const float* hi = lo + kTileSize;
  for (int k = 0; k < kTileSize; ++k) tileRow[static_cast<size_t>(k)] = gain * (hi[k] * f + lo[k] * (1.0f - f));
}

// Adds to `row` instead of overwriting it, so that several noises can be summed; the caller clears
// the row first.
void BackgroundTexture::addTileRow(float* row, int n, float u, float step) const {
  for (int x = 0; x < n; ++x) {
    if (u >= 360.0f) u -= 360.0f;
    // The limit keeps j + 1 within the 361 entries of tileRow.
    const int j = std::min(static_cast<int>(u), 359);
    const float g = u - static_cast<float>(j);
    row[x] += g * tileRow[static_cast<size_t>(j) + 1] + (1.0f - g) * tileRow[static_cast<size_t>(j)];
    u += step;
  }
}

void BackgroundTexture::addNoiseRow(float* row, int n, int y, int32_t seedValue, float period) {
  buildTile();
  const float u = seedOffset(seedValue);
  const float v = seedOffset(seedValue ^ 0x62);
  // With a period of 45 the step is 0.222 samples a pixel, so 45 pixels cross the 10 samples of
  // one cell.
  const float step = 10.0f / period;
  const float r = static_cast<float>(
      std::fmod(static_cast<long double>(y) * step + v, 360.0L));
  loadTileRow(r, 1.0f);
  addTileRow(row, n, u, step);
}

void BackgroundTexture::generate() {
  const float s = scale;
  const int32_t S = seed;
  width = widthFor(s);
  height = heightFor(s);
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  planeA.resize(count);
  planeB.resize(count);
  planeC.resize(count);
  std::vector<float> row(static_cast<size_t>(width));
  buildTile();
  const float grainU = seedOffset(S ^ 0x2473);
  const float grainV = seedOffset(S ^ 0x2411);
  for (int y = 0; y < height; ++y) {
    const size_t at = static_cast<size_t>(y) * static_cast<size_t>(width);
    std::fill(row.begin(), row.end(), 0.0f);
    // Each pass divides q by 4 and so makes the noise four times coarser: at scale 1 the periods
    // are about 2.2, 8.9, 35.6 and 142 pixels, all with equal weight.
    float q = 0.45f;
    for (int k = 0; k < 4; ++k) {
      addNoiseRow(row.data(), width, y, S ^ (17 * k), s / q);
      q *= 0.25f;
    }
    std::copy(row.begin(), row.end(), planeA.data() + at);

    std::fill(row.begin(), row.end(), 0.0f);
    addNoiseRow(row.data(), width, y, S ^ 0x172e4, 101.0f * s);
    addNoiseRow(row.data(), width, y, S ^ 0x606c4, 45.0f * s);
    std::copy(row.begin(), row.end(), planeB.data() + at);

    std::fill(row.begin(), row.end(), 0.0f);
    const float r = static_cast<float>(std::fmod(
        static_cast<long double>(y) / s + grainV, 360.0L));
    loadTileRow(r, 0.3f);
    // Comes to 1 / s, the same rate as the row position above, so the grain keeps its proportions:
    // at scale 2 each tile sample covers two pixels.
    addTileRow(row.data(), width, grainU, static_cast<float>(tileDensity) / (10.0f * s));
    addNoiseRow(row.data(), width, y, S ^ 0x18e5, 30.0f * s);
    addNoiseRow(row.data(), width, y, S ^ 0xea9, 201.0f * s);
    std::copy(row.begin(), row.end(), planeC.data() + at);
  }
  // A flat plane (only at absurd scales) stays flat instead of dividing by zero.
  float lo = 0.0f, hi = 0.0f;
  planeB.minMax(lo, hi);
  // Plane B is stretched to 0 ... 1: values from -0.5 to 1.5 are shifted to 0 ... 2, then halved.
  // Planes A and C are only divided by their peak, which keeps their sign and zero.
  planeB.addScalar(-lo);
  if (hi > lo) planeB.scale(1.0f / (hi - lo));
  const float peakA = planeA.peakAbs();
  if (peakA > 0.0f) planeA.scale(1.0f / peakA);
  const float peakC = planeC.peakAbs();
  if (peakC > 0.0f) planeC.scale(1.0f / peakC);
  planesValid = true;
}

void BackgroundTexture::render() {
  // Amounts of 10 and above give the full effect. At 0 both blend weights below come out as 0 and
  // the image is plain white.
  const float a = std::clamp(0.1f * amount, 0.0f, 1.0f);
  const float q = std::sqrt(a);
  // The pixels are not cleared first, because the loop writes each of them.
  image = juce::Image(juce::Image::ARGB, width, height, false);
  const float d = static_cast<float>((1.0 - a) * 0.5 + 0.5);
  // d runs from 1 at amount 0 down to 0.5 at full amount. The cap of 1.01 still leaves e above d,
  // so the division for k is never by zero.
  const float e = std::min(d + 0.3f, 1.01f);
  const float k = 1.0f / (e - d);
  const juce::PixelARGB tint = juce::Colour(0xffd0b549u).getPixelARGB();
  const juce::PixelARGB dark(0xff, 0x50, 0x46, 0x0a);
  juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
  for (int y = 0; y < height; ++y) {
    auto* out = reinterpret_cast<juce::PixelARGB*>(pixels.getLinePointer(y));
    const size_t at = static_cast<size_t>(y) * static_cast<size_t>(width);
    for (int x = 0; x < width; ++x) {
      const float A = planeA[at + static_cast<size_t>(x)];
      const float B = planeB[at + static_cast<size_t>(x)];
      const float C = planeC[at + static_cast<size_t>(x)];
      // Falls from 1 where B is at most d to 0 where it reaches e, so high values of B strengthen
      // the dark colour.
      const float m = 1.0f - (std::clamp(B, d, e) - d) * k;
      const double o = std::clamp((A - 0.1) * ((1.0 - m * m) * 0.3 + 0.5 * a), 0.0, 1.0);
      // At full amount C = 1 gives 0.75, a tint weight of 191, and C = -1 gives 0.05, a weight of
      // 13.
      const float t = std::clamp((C * q - q) * 0.35f + 0.75f * q, 0.0f, 1.0f);
      juce::PixelARGB p(0xff, 0xff, 0xff, 0xff);
      p.tween(tint, static_cast<juce::uint32>(juce::roundToInt(255.0f * t)));
      p.tween(dark, static_cast<juce::uint32>(juce::roundToInt(255.0 * o)));
      out[x] = p;
    }
  }
  imageValid = true;
}

void BackgroundTexture::releasePlanes() {
  for (SimdVector* plane : {&planeA, &planeB, &planeC}) *plane = SimdVector();
  // Swapping with an empty vector gives the memory back, which clear() would not promise.
  std::vector<float>().swap(tile);
  std::vector<float>().swap(tileRow);
  // Makes buildTile build the tile again on next use.
  tileDensity = 0;
  planesValid = false;
}

void BackgroundTexture::rebuildImage() {
  if (!planesValid) generate();
  render();
  releasePlanes();
}

ScaledImage applyBackgroundTexture(const ScaledImage& source, const BackgroundTexture& texture,
                                   int offsetX, int offsetY, float amount) {
  // Only decides whether anything is blended; the strength itself is already in the texture's
  // pixels from render.
  const float f = std::min(0.1f * amount, 1.0f);
  if (std::sqrt(std::max(f, 0.0f)) == 0.0f || !source.image.isValid() ||
      !texture.image.isValid())
    return source;
  // juce::Image shares its pixels between copies, so writing without createCopy would alter the
  // source.
  ScaledImage out{source.image.createCopy(), source.scale};
  const int wt = texture.image.getWidth(), ht = texture.image.getHeight();
  // The remainder of a negative offset is negative in C++, hence the added height: with a height
  // of 540, an offset of -30 at scale 1 starts at row 510.
  const int r0 = (ht + static_cast<int>(static_cast<float>(offsetY) * out.scale) % ht) % ht;
  const int c0 = (wt + static_cast<int>(static_cast<float>(offsetX) * out.scale) % wt) % wt;
  if (out.image.getFormat() != juce::Image::ARGB || texture.image.getFormat() != juce::Image::ARGB)
    return out;
  TextureBlend blend;
  blend.weight = 255;
  for (int i = 0; i < 256; ++i)
    blend.table[i] = static_cast<uint8_t>(juce::roundToInt(i * (1.0 / 255.0) * 255.0));
  juce::Image::BitmapData dst(out.image, juce::Image::BitmapData::readWrite);
  const juce::Image::BitmapData tex(texture.image, juce::Image::BitmapData::readOnly);
  for (int j = 0; j < dst.height; ++j) {
    // Widgets taller than the texture wrap as often as they need.
    const int row = (r0 + j) % ht;
    uint8_t* pixels = dst.getLinePointer(j);
    int done = 0, column = c0;
    while (done < dst.width) {
      // Each run ends at the widget's or the texture's edge: a width of 800 from column 500 of a
      // 593-pixel texture is blended in runs of 93, 593 and 114.
      const int run = std::min(dst.width - done, wt - column);
      blendTextureRow(pixels + 4 * done, tex.getPixelPointer(column, row), run, blend);
      done += run;
      column = 0;
    }
  }
  return out;
}

}  // namespace vesk
