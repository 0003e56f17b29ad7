// The console's procedural paper-like background: three planes of tiled gradient noise
// rendered into an ochre image at the console's size, which widgets can multiply onto their
// own pixels at their absolute position so that the pattern runs on across widgets.
#pragma once

#include <cstdint>
#include <vector>

#include <juce_graphics/juce_graphics.h>

#include "dsp/simd_vector.h"

namespace vesk {

// An image and its pixels per logical unit.
struct ScaledImage {
  juce::Image image;
  float scale = 1.0f;
};

class BackgroundTexture {
 public:
  static constexpr int kTileSize = 361;

  // trunc(592 x scale) + 1 by trunc(539 x scale) + 1 pixels.
  static int widthFor(float scale);
  static int heightFor(float scale);

  // Fills the three planes for the current scale and seed.
  void generate();
  // Adds one row of tiled noise with `period` pixels per noise cell to `row` (n floats).
  void addNoiseRow(float* row, int n, int y, int32_t seed, float period);
  // Builds the image from the planes and the amount.
  void render();
  // Frees the planes and the tile, which only a later render reads: the console keeps the
  // image alone and generates them again when the amount changes.
  void releasePlanes();
  // The image for the current scale, seed and amount, from the kept planes or from planes
  // generated for it, which are freed afterwards.
  void rebuildImage();

  float amount = 0.0f;
  int32_t seed = 0;
  float scale = 1.0f;
  juce::Image image;
  int width = 0, height = 0;
  std::vector<float> tile;  // kTileSize x kTileSize, built on first use
  int tileDensity = 0;
  std::vector<float> tileRow;
  bool planesValid = false;
  bool imageValid = false;
  SimdVector planeA, planeB, planeC;

 private:
  void buildTile();
  // Interpolates tile rows at `r` into tileRow, times `gain`.
  void loadTileRow(float r, float gain);
  // Adds tileRow sampled from column `u` in steps of `step` to `row`.
  void addTileRow(float* row, int n, float u, float step) const;
};

// The texture multiplied onto a copy of `source` from the widget's absolute position
// (offsets in zoomed pixels); `source` itself when the amount is 0 or below.
ScaledImage applyBackgroundTexture(const ScaledImage& source, const BackgroundTexture& texture,
                                   int offsetX, int offsetY, float amount);

}  // namespace vesk
