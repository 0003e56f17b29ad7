/*
 * Implements a planar multichannel block on top of a single SimdVector, with channel c starting at
 * c * stride. Most per-channel work wraps a channel in a temporary SimdVector view and lets the
 * vector code run over whole lanes, which the padding up to the stride makes room for. The counts
 * and the vector's size describe the same memory, so methods that change the layout update them
 * together.
 */
#include "dsp/samples_chunk.h"

#include <utility>

#include "bas/error.h"
#include "dsp/varying_scalar.h"

namespace vesk {

namespace {

constexpr const char* kSamplesChunkFile = "dsp/samples_chunk.cc";

inline uint32_t roundUp4(uint32_t n) { return (n + 3u) & ~3u; }

}  // namespace

// The stride is rounded up so that each channel starts on a lane: 5 frames give a stride of 8.
// Move assignment releases the previous storage if it was owned.
void SamplesChunk::allocate(uint32_t nc, uint32_t n) {
  frames = n;
  channels = channelCapacity = nc;
  stride = roundUp4(n);
  samples = SimdVector(static_cast<size_t>(nc) * stride);
}

void SamplesChunk::wrap(uint32_t nc, uint32_t n, float* p) {
  frames = n;
  channels = channelCapacity = nc;
  stride = roundUp4(n);
  samples.rewrap(static_cast<size_t>(nc) * stride, p);
}

void SamplesChunk::swap(SamplesChunk& other) {
  samples.swap(other.samples);
  std::swap(channels, other.channels);
  std::swap(channelCapacity, other.channelCapacity);
  std::swap(frames, other.frames);
  std::swap(stride, other.stride);
}

// A mono source feeds every channel from its channel 0. The views cover whole lanes, so padding
// after the last frame is mixed too.
void SamplesChunk::mixFrom(const SamplesChunk& source, const std::vector<float>& gains) {
  if (source.channels != channels && source.channels != 1) internalError(kSamplesChunkFile, 60);
  if (gains.size() != channels) internalError(kSamplesChunkFile, 61);
  // The source channels are read over this chunk's frame count.
  if (channels != 0 && source.frames < frames) internalError(kSamplesChunkFile, 62);
  for (uint32_t c = 0; c < channels; ++c) {
    if (gains[c] == 0.0f) continue;
    SimdVector dst, src;
    dst.wrap(frames, channel(c));
    src.wrap(frames, const_cast<float*>(source.channel(source.channels == 1 ? 0 : c)));
    dst.addScaled(src, gains[c]);
  }
}

void SamplesChunk::append(const SamplesChunk& source) {
  if (source.channels != channels) internalError(kSamplesChunkFile, 72);
  // The sum is widened to 64 bits so that it cannot wrap before the comparison.
  if (static_cast<uint64_t>(frames) + source.frames > stride) internalError(kSamplesChunkFile, 73);
  const uint32_t total = frames + source.frames;
  for (uint32_t c = 0; c < channels; ++c) {
    float* d = channel(c) + frames;
    const float* s = source.channel(c);
    for (uint32_t i = 0; i < source.frames; ++i) d[i] = s[i];
    // Clears the rest of the last lane: a total of 6 frames zeroes floats 6 and 7.
    for (uint32_t i = total; i < roundUp4(total); ++i) {
      if (i >= stride) internalError(kSamplesChunkFile, 81);
      channel(c)[i] = 0.0f;
    }
  }
  // Updated last, because the loop uses the old count as the write offset for each channel.
  frames = total;
}

void SamplesChunk::scaleChannels(const std::vector<float>& gains) {
  if (gains.size() != channels) internalError(kSamplesChunkFile, 87);
  for (uint32_t c = 0; c < channels; ++c) {
    SimdVector v;
    v.wrap(frames, channel(c));
    v.scale(gains[c]);
  }
}

void SamplesChunk::applyRamp(ExpVaryingScalar& ramp) {
  if (ramp.steps == 0) {
    samples.scale(ramp.value);
    return;
  }
  // Frames form the outer loop so that all channels share one gain and the ramp advances once per
  // frame.
  for (uint32_t i = 0; i < frames; ++i) {
    const float g = ramp.next();
    for (uint32_t c = 0; c < channels; ++c) channel(c)[i] *= g;
  }
}

void SamplesChunk::setChannelCount(uint32_t nc, bool zeroNew) {
  if (nc > channelCapacity) internalError(kSamplesChunkFile, 132);
  const uint32_t old = channels;
  channels = nc;
  // Staying within channelCapacity keeps this inside the existing capacity, so a view can change
  // its count too and channel data does not move. Channels brought back without zeroNew show
  // whatever the memory held.
  samples.resize(static_cast<size_t>(nc) * stride);
  if (zeroNew) {
    for (uint32_t c = old; c < nc; ++c) zeroFloat4Blocks(channel(c), (frames + 3u) / 4u);
  }
}

float SamplesChunk::peakAbs() const {
  if (channels == 0) return 0.0f;
  // The whole storage can be scanned at once only when no channel is switched off and no padding
  // lies between channels.
  if (channels == channelCapacity && frames == stride) return samples.peakAbs();
  float peak = 0.0f;
  for (uint32_t c = 0; c < channels; ++c) {
    SimdVector v;
    v.wrap(frames, const_cast<float*>(channel(c)));
    const float p = v.peakAbs();
    if (p > peak) peak = p;
  }
  return peak;
}

}  // namespace vesk
