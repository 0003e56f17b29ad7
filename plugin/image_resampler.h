// Separable image resampling with named reconstruction filters, in single precision, with
// optional gamma linearisation; used for strong reductions of interface images.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <juce_graphics/juce_graphics.h>

namespace vesk {

constexpr int kResamplerMaxDimension = 16384;

// The filter's kernel value at t; unknown names give null. A null or empty name is
// "lanczos4".
using ResampleKernel = float (*)(float t);
bool findResampleFilter(const char* name, ResampleKernel& kernel, float& support);

struct ResampleContributor {
  uint16_t pixel;
  float weight;
};

// Per destination position, the source positions and weights that make it.
struct ResampleContributors {
  std::vector<std::vector<ResampleContributor>> lists;
  bool ok = false;
};
ResampleContributors makeResampleContributors(int srcSize, int dstSize, ResampleKernel kernel,
                                              float support);

// One channel's resampler: source rows go in top to bottom, destination rows come out as
// soon as the rows they need are in. Channels of one image share the contributor lists.
class SeparableResampler {
 public:
  enum Status { Ok, OutOfMemory, BadFilterName, BufferFull };

  SeparableResampler(int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                     const char* filterName);
  SeparableResampler(const SeparableResampler& shareListsOf);

  Status status() const { return status_; }
  bool horizontalDelayed() const { return delayHorizontal_; }
  const ResampleContributors& columns() const { return *columns_; }
  const ResampleContributors& rows() const { return *rows_; }

  bool putRow(const float* source);
  // The next destination row (dstWidth samples in 0 ... 1), or null while rows are missing.
  const float* getRow();

 private:
  void resampleHorizontally(const float* in, float* out) const;

  int srcW_, srcH_, dstW_, dstH_;
  std::shared_ptr<const ResampleContributors> columns_, rows_;
  bool delayHorizontal_ = false;
  int intermediateWidth_ = 0;
  std::vector<std::vector<float>> buffers_;
  std::vector<int> bufferRow_;     // source row held by each buffer, -1 when free
  std::vector<int> rowBuffer_;     // buffer holding each source row, -1 when none
  std::vector<int> rowUsesLeft_;   // destination rows that still need each source row
  std::vector<float> scratch_, output_;
  int curSrcRow_ = 0, curDstRow_ = 0;
  Status status_ = Ok;
};

// A resized copy of `source` (RGB, ARGB or single channel) with the named filter; null when
// the source is larger than 16384 pixels either way ("Image is too large!"), when memory runs
// out ("Out of memory!") or when a destination size is below 1.
juce::Image resampleImage(const juce::Image& source, int dstWidth, int dstHeight,
                          const char* filterName, float gamma);

}  // namespace vesk
