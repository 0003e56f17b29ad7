/*
 * Writes sample blocks into a ring and reads a block-long window back at an earlier offset.
 * Writing moves to the next block through step; the readers turn a delay into a page and an offset
 * with locate, then take the window in one piece, or in two across a page border. Both sides reach
 * memory through cleanPage, which zeroes a page marked dirty before it is used, so setup and clear
 * only have to set marks. setup must come first, since the positions are computed from its sizes.
 */
#include "dsp/delay_buffer.h"

#include <xmmintrin.h>

#include <cassert>
#include <cmath>

#include "bas/error.h"

namespace vesk {

namespace {

constexpr const char* kDelayBufferFile = "dsp/delay_buffer.cc";
constexpr uint64_t kMaxDelay = 3071999;

inline bool overlaps(const float* a, const float* b, uint64_t n) {
  return a < b + n && b < a + n;
}

void addScaled(float* d, const float* s, uint64_t n, float g) {
  uint64_t i = 0;
  // The vector loops load four samples before storing any, so overlapping ranges go through the
  // scalar loop, where each sum sees the ones stored before it. Loads are unaligned because a
  // delay may start a window at any sample.
  if (!overlaps(d, s, n)) {
    const __m128 gg = _mm_set1_ps(g);
    for (; i + 16 <= n; i += 16) {
      for (int j = 0; j < 16; j += 4) {
        const __m128 x = _mm_mul_ps(_mm_loadu_ps(s + i + j), gg);
        _mm_storeu_ps(d + i + j, _mm_add_ps(_mm_loadu_ps(d + i + j), x));
      }
    }
    for (; i + 4 <= n; i += 4) {
      const __m128 x = _mm_mul_ps(_mm_loadu_ps(s + i), gg);
      _mm_storeu_ps(d + i, _mm_add_ps(_mm_loadu_ps(d + i), x));
    }
  }
  for (; i < n; ++i) d[i] = d[i] + s[i] * g;
}

void copy(float* d, const float* s, uint64_t n) {
  uint64_t i = 0;
  if (!overlaps(d, s, n)) {
    for (; i + 16 <= n; i += 16) {
      for (int j = 0; j < 16; j += 4) _mm_storeu_ps(d + i + j, _mm_loadu_ps(s + i + j));
    }
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(d + i, _mm_loadu_ps(s + i));
  }
  for (; i < n; ++i) d[i] = s[i];
}

// Catches reads of never-written or poisoned memory.
void checkPiece(const float* s) {
  if (std::fabs(s[0]) >= 100000.0f) internalError(kDelayBufferFile, 429);
}

}  // namespace

DelayBuffer::~DelayBuffer() {
  pages.clear();
  checkGuard(kGuard, guard);
}

void DelayBuffer::setup(uint64_t blockSize_, uint64_t maxDelaySamples) {
  checkGuard(kGuard, guard);
  // Blocks are zeroed and copied as whole aligned lanes: a block size that is not a multiple
  // of 4 would put blocks off the lanes.
  if (blockSize_ - 1 > 511 || blockSize_ % 4 != 0) internalError(kDelayBufferFile, 25);
  if (maxDelaySamples > kMaxDelay) {
    fatalError("juhd", "wrong delay requested : %llu %llu\n",
               static_cast<unsigned long long>(blockSize_),
               static_cast<unsigned long long>(maxDelaySamples));
  }
  maxDelay = static_cast<uint32_t>(maxDelaySamples);
  blockSize = blockSize_;
  writeBlock = 0;
  filled = 0;
  // The ring needs the current block plus q older ones, rounded up to whole pages of four. For
  // blocks of 64 and a maximum delay of 1000, q is 16 and the ring gets 20 blocks in 5 pages.
  const uint64_t q = (blockSize + maxDelaySamples - 1) / blockSize;
  ringBlocks = (q + 4) & ~uint64_t{3};
  pages.resize(ringBlocks / 4);
  for (Page& p : pages) {
    p.data.resize(4 * blockSize);
    p.dirty = true;
  }
}

void DelayBuffer::clear() {
  for (Page& p : pages) p.dirty = true;
  writeBlock = 0;
  filled = 0;
}

DelayBuffer::Page& DelayBuffer::cleanPage(uint64_t index) {
  Page& p = pages[index];
  if (p.dirty) {
    zeroFloat4Blocks(p.data.base, p.data.simd_sz);
    p.dirty = false;
  }
  return p;
}

// The returned block still holds what was written one turn of the ring earlier unless its page was
// dirty, so the caller must fill it completely or zero it.
float* DelayBuffer::step() {
  writeBlock += 1;
  if (writeBlock == ringBlocks) writeBlock = 0;
  if (writeBlock >= ringBlocks) internalError(kDelayBufferFile, 132);
  if (filled < ringBlocks) filled += 1;
  Page& p = cleanPage(writeBlock / 4);
  return p.data.base + (writeBlock % 4) * blockSize;
}

float* DelayBuffer::advance(bool zero) {
  float* block = step();
  if (zero) zeroFloat4Blocks(block, blockSize / 4);
  return block;
}

void DelayBuffer::push(const float* source) { copyFloat4Blocks(step(), source, blockSize / 4); }

float* DelayBuffer::currentBlock() {
  if (writeBlock >= ringBlocks) writeBlock -= ringBlocks;
  if (writeBlock >= ringBlocks) internalError(kDelayBufferFile, 144);
  Page& p = cleanPage(writeBlock / 4);
  return p.data.base + (writeBlock % 4) * blockSize;
}

void DelayBuffer::locate(uint64_t delay, uint64_t& page, uint64_t& offset) {
  assert(delay <= maxDelay);
  // Adding a whole ring first keeps the subtraction from going below zero; one subtraction of the
  // page count then brings the page back. With 20 blocks of 64, writeBlock 2 and delay 140, start
  // is 1268: page 4, offset 244.
  const uint64_t start = (ringBlocks + writeBlock) * blockSize - delay;
  const uint64_t pageFloats = 4 * blockSize;
  page = start / pageFloats;
  if (page >= pages.size()) page -= pages.size();
  offset = start % pageFloats;
}

void DelayBuffer::accumulateDelayed(uint64_t delay, float* destination, float gain) {
  if (gain == 0.0f) return;
  uint64_t page, offset;
  locate(delay, page, offset);
  const uint64_t pageFloats = 4 * blockSize;
  const float* first = cleanPage(page).data.base + offset;
  if (offset + blockSize <= pageFloats) {
    addScaled(destination, first, blockSize, gain);
    return;
  }
  // Pages are separate allocations, so a window crossing the border is taken in two parts. For
  // page 4 of 5 and offset 244, head is 12 and the other 52 samples come from page 0.
  uint64_t next = page + 1;
  if (next >= pages.size()) next -= pages.size();
  const float* second = cleanPage(next).data.base;
  const uint64_t head = pageFloats - offset;
  addScaled(destination, first, head, gain);
  addScaled(destination + head, second, blockSize - head, gain);
}

void DelayBuffer::readDelayed(uint64_t delay, float* destination) {
  uint64_t page, offset;
  locate(delay, page, offset);
  const uint64_t pageFloats = 4 * blockSize;
  const float* first = cleanPage(page).data.base + offset;
  if (offset + blockSize <= pageFloats) {
    checkPiece(first);
    copy(destination, first, blockSize);
    return;
  }
  uint64_t next = page + 1;
  if (next >= pages.size()) next -= pages.size();
  const float* second = cleanPage(next).data.base;
  const uint64_t head = pageFloats - offset;
  checkPiece(first);
  copy(destination, first, head);
  checkPiece(second);
  copy(destination + head, second, blockSize - head);
}

}  // namespace vesk
