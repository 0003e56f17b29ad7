// The delay line of one recording channel: sounding pipes add their blocks at their delays,
// the block at the current position is read out, cleared and passed. Works in whole blocks
// on a ring that a block may straddle, so every operation handles one wrap.
#pragma once

#include <cstdint>

#include "dsp/simd_vector.h"

namespace vesk {

class SamplesChunk;

class CircularBuffer {
 public:
  CircularBuffer() = default;

  // Building thread: sizes the ring for blocks of `blockSize` frames and delays below
  // `maxDelay` + 1, zeroed.
  void init(uint64_t blockSize, uint64_t maxDelay);
  void clear();
  // delay must be below the capacity: the start wraps once.
  void writeAdd(uint32_t delay, uint32_t channel, const SamplesChunk& source, float gain);
  void readAdd(SamplesChunk& destination, uint32_t channel, float gain) const;
  void advance();
  // Keeps the sound in flight of a ring built for another delay range.
  void copyFrom(const CircularBuffer& other);

  uint64_t maxDelay() const { return maxDelay_; }
  uint64_t blockSize() const { return blockSize_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t position() const { return position_; }
  const float* data() const { return data_.data(); }
  float* data() { return data_.data(); }

 private:
  uint64_t maxDelay_ = 0;
  uint64_t blockSize_ = 0;
  uint64_t capacity_ = 0;
  SimdVector data_;
  uint64_t position_ = 0;
};

}  // namespace vesk
