#include "eng/circular_buffer.h"

#include <algorithm>
#include <cstring>

#include "bas/error.h"
#include "dsp/samples_chunk.h"

namespace vesk {

namespace {

constexpr const char* kCircularBufferFile = "eng/circular_buffer.cc";

// The one or two contiguous ranges of the ring that a block of n samples starting at s covers.
struct Spans {
  uint64_t start1, length1, length2;  // the second range starts at 0
};

Spans spans(uint64_t s, uint64_t n, uint64_t capacity) {
  if (s + n <= capacity) return {s, n, 0};
  return {s, capacity - s, s + n - capacity};
}

// dst[k] += src[k] * gain, four at a time: every pipe of the organ passes through here for
// every microphone, and the compiler leaves the plain loop scalar (it cannot rule out that
// the two overlap). Each sample is rounded as in the plain loop.
void addScaled(float* dst, const float* src, uint64_t n, float gain) {
  typedef float Floats4 __attribute__((vector_size(16)));
  uint64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    Floats4 d, x;
    std::memcpy(&d, dst + k, sizeof d);
    std::memcpy(&x, src + k, sizeof x);
    d += x * gain;
    std::memcpy(dst + k, &d, sizeof d);
  }
  for (; k < n; ++k) dst[k] += src[k] * gain;
}

}  // namespace

void CircularBuffer::init(uint64_t blockSize, uint64_t maxDelay) {
  blockSize_ = blockSize;
  maxDelay_ = maxDelay;
  capacity_ = (static_cast<uint32_t>(blockSize + maxDelay) + 3u) & ~3u;
  data_ = SimdVector(capacity_);
  std::fill(data_.data(), data_.data() + capacity_, 0.0f);
  position_ = 0;
}

void CircularBuffer::clear() {
  if (capacity_ != 0) std::fill(data_.data(), data_.data() + capacity_, 0.0f);
  position_ = 0;
}

void CircularBuffer::writeAdd(uint32_t delay, uint32_t channel, const SamplesChunk& source,
                              float gain) {
  if (source.frames != blockSize_) internalError(kCircularBufferFile, 110);
  uint64_t s = static_cast<uint32_t>(position_ + delay);
  if (s > capacity_ - 1) s -= capacity_;
  // A delay of a whole ring or more is outside the contract; stay inside the storage anyway.
  if (s >= capacity_) s %= capacity_;
  const Spans sp = spans(s, blockSize_, capacity_);
  const float* src = source.channel(channel);
  float* ring = data_.data();
  addScaled(ring + sp.start1, src, sp.length1, gain);
  addScaled(ring, src + sp.length1, sp.length2, gain);
}

void CircularBuffer::readAdd(SamplesChunk& destination, uint32_t channel, float gain) const {
  if (destination.frames != blockSize_) internalError(kCircularBufferFile, 74);
  const Spans sp = spans(position_, blockSize_, capacity_);
  float* dst = destination.channel(channel);
  const float* ring = data_.data();
  addScaled(dst, ring + sp.start1, sp.length1, gain);
  addScaled(dst + sp.length1, ring, sp.length2, gain);
}

void CircularBuffer::advance() {
  const Spans sp = spans(position_, blockSize_, capacity_);
  float* ring = data_.data();
  std::fill(ring + sp.start1, ring + sp.start1 + sp.length1, 0.0f);
  std::fill(ring, ring + sp.length2, 0.0f);
  position_ += blockSize_;
  if (position_ >= capacity_) position_ -= capacity_;
  if (position_ > capacity_) internalError(kCircularBufferFile, 90);
}

void CircularBuffer::copyFrom(const CircularBuffer& other) {
  const uint64_t n = std::min(capacity_, other.capacity_);
  if (n == 0) return;
  uint64_t i = position_, j = other.position_;
  float* ring = data_.data();
  const float* from = other.data_.data();
  for (uint64_t k = 0; k < n; ++k) {
    ring[i] = from[j];
    if (++i == capacity_) i = 0;
    if (++j == other.capacity_) j = 0;
  }
  position_ = i;
  // The block just before the new position held samples already played.
  uint64_t z = position_;
  for (uint64_t k = 0; k < blockSize_ && k < capacity_; ++k) {
    z = z == 0 ? capacity_ - 1 : z - 1;
    ring[z] = 0.0f;
  }
}

}  // namespace vesk
