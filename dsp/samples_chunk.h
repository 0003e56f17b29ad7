// The multichannel audio block that travels through the engine: planar channels, each
// starting on a lane of four floats so it can be handled as a SimdVector view without copying.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/simd_vector.h"

namespace vesk {

struct ExpVaryingScalar;

class SamplesChunk {
 public:
  SamplesChunk() = default;

  // Owned, zero-filled storage for nc channels of n frames.
  void allocate(uint32_t nc, uint32_t n);
  // A view of nc channels of n frames at p (16-byte aligned), laid out with this stride.
  void wrap(uint32_t nc, uint32_t n, float* p);
  void swap(SamplesChunk& other);

  // Channel c += gains[c] x source channel (c, or 0 for a mono source) over `frames`;
  // channels with a zero gain are skipped.
  void mixFrom(const SamplesChunk& source, const std::vector<float>& gains);
  void append(const SamplesChunk& source);
  void scaleChannels(const std::vector<float>& gains);
  // One ramp step per frame while the ramp moves; a resting ramp scales everything at once.
  void applyRamp(ExpVaryingScalar& ramp);
  void setChannelCount(uint32_t nc, bool zeroNew);
  float peakAbs() const;

  float* channel(uint32_t c) { return samples.base + static_cast<size_t>(c) * stride; }
  const float* channel(uint32_t c) const {
    return samples.base + static_cast<size_t>(c) * stride;
  }

  uint32_t channels = 0;
  uint32_t channelCapacity = 0;
  uint32_t frames = 0;
  uint32_t stride = 0;
  SimdVector samples;
};

}  // namespace vesk
