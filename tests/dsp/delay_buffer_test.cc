/*
 * Drives a delay line built as a ring of equal sample blocks, four to a page, by pushing blocks of
 * known values and reading windows that begin a chosen number of samples before the newest block.
 * Sizes come from setup, which has to run before a block is written or read. Each push or advance
 * then moves on to the next slot, and a read joins the end of an older block to the start of its
 * successor. Cases that stop the program run in a child process, where exit status and error text
 * are compared.
 */
#include "dsp/delay_buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace delay_buffer_test {

// The failing check ends its process, so the body runs in a child and only the exit status and
// error text come back. The location names the check's place in its source file; moving that check
// means changing the strings passed here.
void expectInternalError(const std::function<void()>& body, const std::string& location) {
  const test::ChildResult r = test::runInChild(body);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Internal Error [" + location + "]"), std::string::npos) << r.err;
}

// Needs a buffer that has been set up, since blockSize decides how much is filled. 512 floats are
// enough because setup refuses a block of 513.
void pushConstant(DelayBuffer& d, float value) {
  alignas(16) float block[512];
  for (uint64_t i = 0; i < d.blockSize; ++i) block[i] = value;
  d.push(block);
}

TEST(DelayBuffer, RingSizeTable) {
  struct Case {
    uint64_t block, delay, ring;
  };
  // The ring holds the delay rounded up to whole blocks, plus the current block, rounded up to a
  // multiple of four. For 64/193 that is 4 + 1 = 5, so 8 blocks; for 64/192 it is 3 + 1 = 4, which
  // fits one page.
  const Case cases[] = {
      {64, 0, 4},  {64, 1000, 20}, {512, 3071999, 6004}, {4, 1, 4},
      {64, 64, 4}, {64, 192, 4},   {64, 193, 8},
  };
  for (const Case& c : cases) {
    DelayBuffer d;
    d.setup(c.block, c.delay);
    EXPECT_EQ(d.ringBlocks, c.ring) << c.block << "/" << c.delay;
    EXPECT_EQ(d.pages.size(), c.ring / 4);
    EXPECT_EQ(d.maxDelay, c.delay);
    EXPECT_EQ(d.writeBlock, 0u);
    EXPECT_EQ(d.filled, 0u);
    // Every delay up to the maximum must still be in the ring.
    EXPECT_GE(d.ringBlocks, (c.delay + c.block - 1) / c.block + 1);
    for (const auto& p : d.pages) {
      EXPECT_TRUE(p.dirty);
      EXPECT_EQ(p.data.sz, 4 * c.block);
    }
  }
}

TEST(DelayBuffer, FreshBlocksReadAsZeros) {
  DelayBuffer d;
  d.setup(64, 1000);
  // Passing false leaves the slot as it was, so zeros here come from setup and not from advance.
  const float* b = d.advance(false);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(b[i], 0.0f);
  std::vector<float> out(64, 7.0f);
  d.readDelayed(1000, out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(DelayBuffer, ReadsAtDelaysAcrossBlocks) {
  DelayBuffer d;
  d.setup(64, 200);
  for (float k : {1.0f, 2.0f, 3.0f}) pushConstant(d, k);
  struct Case {
    uint64_t delay;
    size_t twos;  // leading samples holding 2, the rest 3
  };
  // A window of delay d takes its first d samples from the previous block and the rest from the
  // current one: delay 32 gives 32 twos, then 32 threes.
  const Case cases[] = {{0, 0}, {64, 64}, {32, 32}, {1, 1}, {63, 63}};
  for (const Case& c : cases) {
    std::vector<float> out(64, -1.0f);
    d.readDelayed(c.delay, out.data());
    for (size_t i = 0; i < 64; ++i) {
      EXPECT_EQ(out[i], i < c.twos ? 2.0f : 3.0f) << "delay " << c.delay << " sample " << i;
    }
  }
  EXPECT_EQ(d.currentBlock()[0], 3.0f);
}

TEST(DelayBuffer, AccumulatesWithGainIntoUnalignedDestinations) {
  DelayBuffer d;
  d.setup(16, 40);
  alignas(16) float block[16];
  for (int b = 0; b < 3; ++b) {
    for (int i = 0; i < 16; ++i) block[i] = static_cast<float>(b * 16 + i);
    d.push(block);
  }
  // Sample time t holds t; the current block starts at 32, so delay 5 reads 27 ... 42.
  std::vector<float> out(17, 1.0f);
  // Starting at the second float puts the destination off a 16-byte boundary, and out[0] shows
  // that nothing is written in front of it. The first sample becomes 1 + 0.5 * 27 = 14.5.
  d.accumulateDelayed(5, out.data() + 1, 0.5f);
  EXPECT_EQ(out[0], 1.0f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[1 + i], 1.0f + 0.5f * (27 + i)) << i;
}

TEST(DelayBuffer, ZeroGainTapTouchesNothing) {
  DelayBuffer d;
  d.setup(8, 8);
  alignas(16) float huge[8];
  // Zero times infinity is NaN, so the twos survive only if a zero gain skips the samples instead
  // of multiplying them.
  for (float& v : huge) v = std::numeric_limits<float>::infinity();
  d.push(huge);
  d.push(huge);
  std::vector<float> out(8, 2.0f);
  d.accumulateDelayed(3, out.data(), 0.0f);
  for (float v : out) EXPECT_EQ(v, 2.0f);
}

TEST(DelayBuffer, WindowStraddlingTheRingEndIsInTimeOrder) {
  DelayBuffer d;
  d.setup(8, 8);  // ring of 4 blocks in one page
  alignas(16) float block[8];
  // Blocks 1, 2, 3 then 0 (after wrapping): sample values are the running time.
  for (int b = 0; b < 4; ++b) {
    for (int i = 0; i < 8; ++i) block[i] = static_cast<float>(b * 8 + i);
    d.push(block);
  }
  EXPECT_EQ(d.writeBlock, 0u);
  std::vector<float> out(8);
  // The current block starts at time 24, so the window starts at 21: three samples from the last
  // slot, then five from slot 0.
  d.readDelayed(3, out.data());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 21.0f + i) << i;

  DelayBuffer big;
  big.setup(8, 40);  // 8 blocks in 2 pages
  for (int b = 0; b < 8; ++b) {
    for (int i = 0; i < 8; ++i) block[i] = static_cast<float>(b * 8 + i);
    big.push(block);
  }
  EXPECT_EQ(big.writeBlock, 0u);  // the newest block sits at the start of the first page
  // The newest block starts at 56. Samples 51 to 55 come from the end of the second page and 56 to
  // 58 from the start of the first.
  big.readDelayed(5, out.data());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 51.0f + i) << i;
  std::vector<float> acc(8, 0.0f);
  big.accumulateDelayed(5, acc.data(), 2.0f);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(acc[i], 2.0f * (51 + i)) << i;
}

TEST(DelayBuffer, FilledSaturatesAndClearResets) {
  DelayBuffer d;
  d.setup(16, 100);
  // A delay of 100 needs 7 + 1 = 8 blocks of 16, so 50 steps go round the ring several times while
  // filled stays at 8.
  for (int i = 0; i < 50; ++i) d.advance(true);
  EXPECT_EQ(d.filled, d.ringBlocks);
  pushConstant(d, 4.0f);
  d.clear();
  EXPECT_EQ(d.filled, 0u);
  EXPECT_EQ(d.writeBlock, 0u);
  std::vector<float> out(16, 1.0f);
  d.readDelayed(16, out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(DelayBuffer, AdvanceZeroesOnRequest) {
  DelayBuffer d;
  d.setup(8, 0);
  // Four pushes fill each slot of the four-block ring, so the next step lands on a slot that still
  // holds nines.
  for (int i = 0; i < 4; ++i) pushConstant(d, 9.0f);
  float* kept = d.advance(false);
  EXPECT_EQ(kept[0], 9.0f);
  float* zeroed = d.advance(true);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(zeroed[i], 0.0f);
}

TEST(DelayBuffer, SetupAgainResizesTheRing) {
  DelayBuffer d;
  d.setup(64, 1000);
  pushConstant(d, 5.0f);
  d.setup(32, 100);
  EXPECT_EQ(d.ringBlocks, 8u);
  EXPECT_EQ(d.pages.size(), 2u);
  std::vector<float> out(32, 1.0f);
  d.readDelayed(0, out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(DelayBuffer, StepsAndReadsAllocateNothing) {
  DelayBuffer d;
  d.setup(128, 5000);
  alignas(16) float block[128] = {};
  std::vector<float> out(128);
  // The counts are copied out before the counter goes away and checked outside its scope, so
  // allocations made by the checks don't enter them.
  uint64_t allocated, freed;
  {
    test::MallocCounter counter;
    for (int i = 0; i < 100; ++i) {
      d.push(block);
      d.advance(i % 2 == 0);
      d.accumulateDelayed(4999, out.data(), 0.3f);
      d.accumulateDelayed(77, out.data(), 0.0f);
      d.readDelayed(130, out.data());
      d.currentBlock()[0] = out[0];
    }
    d.clear();
    allocated = counter.count();
    freed = counter.frees();
  }
  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(freed, 0u);
}

TEST(DelayBufferDeath, SetupRefusesBadSizes) {
  // Zero, one more than 512, and three sizes that are not multiples of four.
  for (uint64_t block : {0, 513, 6, 30, 1}) {
    SCOPED_TRACE(block);
    expectInternalError(
        [block] {
          DelayBuffer d;
          d.setup(block, 100);
        },
        "dsp/delay_buffer.cc:25");
  }
  const test::ChildResult r = test::runInChild([] {
    DelayBuffer d;
    // The size table accepts a delay of 3071999; one sample more is refused with a message of its
    // own.
    d.setup(64, 3072000);
  });
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Fatal error [juhd]: wrong delay requested : 64 3072000\n\n");
}

TEST(DelayBufferDeath, ReadingPoisonIsCaught) {
  expectInternalError(
      [] {
        DelayBuffer d;
        d.setup(8, 8);
        alignas(16) float bad[8];
        for (float& v : bad) v = 1e6f;
        d.push(bad);
        std::vector<float> out(8);
        d.readDelayed(0, out.data());
      },
      "dsp/delay_buffer.cc:429");
}

TEST(DelayBufferDeath, CorruptedGuardIsFatal) {
  const test::ChildResult r = test::runInChild([] {
    DelayBuffer d;
    // The message shows the expected guard value first, then the one found, both in hex.
    d.guard = 0x12345678u;
    d.setup(8, 8);
  });
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("corrupted 4863e131:12345678!!"), std::string::npos) << r.err;
}

}  // namespace delay_buffer_test
}  // namespace vesk
