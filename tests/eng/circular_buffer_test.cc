/*
 * Checks a ring of samples used as a delay line. A write adds a block at the current position plus
 * a delay, a read adds the block at the position to an output, and advance clears that block and
 * moves on by its length, wrapping at the capacity. Within one block, reads and writes therefore
 * have to come before advance, or the sound due now is lost.
 */
#include "eng/circular_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "dsp/samples_chunk.h"
#include "tests/eng/expect_fatal.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

// A one-channel block holding 1, 2, 3, ... n.
SamplesChunk ramp(uint32_t n) {
  SamplesChunk c;
  c.allocate(1, n);
  // Counting from 1 keeps every sample different from silence.
  for (uint32_t i = 0; i < n; ++i) c.channel(0)[i] = float(i + 1);
  return c;
}

// Copies the raw storage from index 0, not from the current position.
std::vector<float> ring(const CircularBuffer& b) {
  return std::vector<float>(b.data(), b.data() + b.capacity());
}

// The guard ends the search if the position is never hit. With 164 samples and steps of 64 only
// multiples of 4 occur. The assertion leaves this helper, not the calling test.
void advanceTo(CircularBuffer& b, uint64_t position) {
  for (int guard = 0; b.position() != position && guard < 1000; ++guard) b.advance();
  ASSERT_EQ(b.position(), position);
}

TEST(CircularBuffer, CapacityIsBlockPlusDelayRoundedToFour) {
  // For example 64 + 101 = 165 becomes 168, and 256 + 1023 = 1279 becomes 1280.
  const struct {
    uint64_t block, delay, capacity;
  } cases[] = {{64, 100, 164}, {64, 101, 168}, {64, 0, 64}, {3, 0, 4}, {256, 1023, 1280}};
  for (const auto& k : cases) {
    CircularBuffer b;
    b.init(k.block, k.delay);
    EXPECT_EQ(b.capacity(), k.capacity) << k.block << "+" << k.delay;
    EXPECT_EQ(b.position(), 0u);
  }
}

TEST(CircularBuffer, AdvanceWrapsAtTheEndOfTheRing) {
  CircularBuffer b;
  b.init(64, 100);  // 164 samples; positions 0, 64, 128, 28, 92, 156, 56, 120, 20, 84, 148, ...
  // 128 + 64 = 192 wraps to 28. The greatest common divisor of 64 and 164 is 4, so the position
  // returns to 0 after 164 / 4 = 41 steps.
  const uint64_t expected[] = {64, 128, 28, 92, 156, 56, 120, 20, 84, 148, 48, 112, 12, 76, 140,
                               40, 104, 4, 68, 132, 32, 96, 160, 60, 124, 24, 88, 152, 52, 116,
                               16, 80, 144, 44, 108, 8, 72, 136, 36, 100, 0};
  for (uint64_t e : expected) {
    b.advance();
    EXPECT_EQ(b.position(), e);
  }
}

TEST(CircularBuffer, BlockStraddlingTheEndLandsInTwoRanges) {
  CircularBuffer b;
  b.init(64, 100);
  // From 100 the position wraps to 0; write at 150 = position 0 + delay 150.
  b.writeAdd(150, 0, ramp(64), 1.0f);
  const auto r = ring(b);
  for (uint64_t i = 0; i < 164; ++i) {
    float want = 0.0f;
    if (i >= 150) want = float(i - 150 + 1);
    // Fourteen samples fit in 150 to 163, so index 0 receives the fifteenth.
    if (i < 50) want = float(14 + i + 1);
    EXPECT_EQ(r[i], want) << i;
  }
}

TEST(CircularBuffer, ReadReturnsTheWrittenBlockAfterItsDelay) {
  for (uint32_t delay : {0u, 64u, 100u, 37u}) {
    CircularBuffer b;
    b.init(64, 100);
    advanceTo(b, 128);  // so the write straddles the end for most delays
    const SamplesChunk src = ramp(64);
    // From position 128, delay 0 fills 128 to 163 and then 0 to 27, while delay 37 begins at 165 -
    // 164 = 1. The gain of 2 is undone by 0.5 on reading.
    b.writeAdd(delay, 0, src, 2.0f);
    std::vector<float> heard;
    // Four blocks are 256 samples, enough for the longest case, which ends at 100 + 64. A new
    // output for each block keeps earlier sound from being added again.
    for (int block = 0; block < 4; ++block) {
      SamplesChunk out;
      out.allocate(1, 64);
      b.readAdd(out, 0, 0.5f);
      heard.insert(heard.end(), out.channel(0), out.channel(0) + 64);
      b.advance();
    }
    for (size_t i = 0; i < heard.size(); ++i) {
      const float want = i >= delay && i < delay + 64 ? float(i - delay + 1) : 0.0f;
      EXPECT_EQ(heard[i], want) << "delay " << delay << " sample " << i;
    }
  }
}

TEST(CircularBuffer, AdvanceClearsTheBlockItLeaves) {
  CircularBuffer b;
  b.init(64, 100);
  advanceTo(b, 128);
  // This block wraps, so advance has to clear both of its parts.
  b.writeAdd(0, 0, ramp(64), 1.0f);
  b.advance();
  for (float v : ring(b)) EXPECT_EQ(v, 0.0f);
  b.writeAdd(10, 0, ramp(64), 1.0f);
  b.clear();
  EXPECT_EQ(b.position(), 0u);
  for (float v : ring(b)) EXPECT_EQ(v, 0.0f);
}

TEST(CircularBuffer, CopyFromASmallerRingKeepsTheSoundInFlight) {
  CircularBuffer small, large;
  small.init(4, 8);   // 12 samples
  large.init(4, 20);  // 24 samples
  for (uint64_t i = 0; i < 12; ++i) small.data()[i] = float(i + 1);
  small.advance();  // position 4; zeroes [0, 4)
  large.advance();  // position 4
  large.copyFrom(small);
  EXPECT_EQ(large.position(), 16u);  // moved by the smaller capacity
  const auto r = ring(large);
  // [4, 16) holds small's ring read from its position: 5..12, then its zeroed block.
  const std::vector<float> want = {0, 0, 0, 0, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(r, want);

  CircularBuffer same;
  same.init(4, 8);
  same.advance();
  // Puts 1 to 4 back into the block that small has already left. The copy must hold zeros there,
  // or those samples would sound again one ring later.
  for (uint64_t i = 0; i < 12; ++i) small.data()[i] = float(i + 1);
  same.copyFrom(small);
  EXPECT_EQ(same.position(), 4u);  // a whole ring copied comes back to where it started
  // The whole ring arrives; the block before the position held samples already played.
  EXPECT_EQ(ring(same), (std::vector<float>{0, 0, 0, 0, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(CircularBuffer, RealTimeOperationsDoNotAllocate) {
  CircularBuffer b;
  b.init(64, 1000);
  const SamplesChunk src = ramp(64);
  SamplesChunk out;
  out.allocate(1, 64);
  test::MallocCounter counter;
  // 40 blocks of 64 are 2560 samples, which takes the position around the ring of 1064 twice. All
  // chunks are allocated before counting starts.
  for (int i = 0; i < 40; ++i) {
    b.writeAdd(uint32_t(i * 13 % 1000), 0, src, 0.5f);
    b.readAdd(out, 0, 1.0f);
    b.advance();
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

TEST(CircularBuffer, BlocksOfAnotherLengthStop) {
  // One block is too short and the other one sample too long; writing and reading each have their
  // own check.
  test::expectInternalError([] {
    CircularBuffer b;
    b.init(64, 10);
    b.writeAdd(0, 0, ramp(32), 1.0f);
  }, "eng/circular_buffer.cc:110");
  test::expectInternalError([] {
    CircularBuffer b;
    b.init(64, 10);
    SamplesChunk out = ramp(65);
    b.readAdd(out, 0, 1.0f);
  }, "eng/circular_buffer.cc:74");
}

}  // namespace
}  // namespace vesk
