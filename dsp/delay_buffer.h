// Ring of fixed-size sample blocks from which reverberation code reads one block at any delay
// up to a maximum, as a gained tap or a plain copy. Pages of four blocks are zeroed lazily so
// clearing a long ring costs nothing until the pages are touched.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/simd_vector.h"

namespace vesk {

class DelayBuffer {
 public:
  static constexpr uint32_t kGuard = 0x4863E131u;

  struct Page {
    SimdVector data;  // four blocks
    bool dirty = false;
  };

  DelayBuffer() = default;
  ~DelayBuffer();
  DelayBuffer(const DelayBuffer&) = delete;
  DelayBuffer& operator=(const DelayBuffer&) = delete;

  // Block size B in 1 ... 512 and a multiple of 4; delays up to D samples (at most 3071999).
  void setup(uint64_t blockSize, uint64_t maxDelaySamples);
  void clear();
  // Steps to the next block and returns it, zeroed when asked.
  float* advance(bool zero);
  // Steps to the next block and copies B floats from `source` (16-byte aligned) into it.
  void push(const float* source);
  float* currentBlock();
  // destination[i] += gain x the block that starts `delay` samples before the current one;
  // a zero gain touches nothing. The delay must not exceed the set-up maximum.
  void accumulateDelayed(uint64_t delay, float* destination, float gain);
  void readDelayed(uint64_t delay, float* destination);

  uint32_t guard = kGuard;
  uint32_t maxDelay = 0;
  uint64_t ringBlocks = 0;
  uint64_t writeBlock = 0;
  uint64_t filled = 0;
  uint64_t blockSize = 0;
  std::vector<Page> pages;

 private:
  float* step();
  Page& cleanPage(uint64_t index);
  // Start of the read window in samples and the page holding it, reduced into the ring.
  void locate(uint64_t delay, uint64_t& page, uint64_t& offset);
};

}  // namespace vesk
