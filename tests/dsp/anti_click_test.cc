/*
 * Checks the filter that hides the jump when a signal is cut or switched. process remembers the
 * last two samples of each channel, and trigger marks a channel before its next block. That block
 * is compared with a straight line continued from the two samples; the differences at its first
 * two frames start a damped oscillation, which is added until the correction length has been used
 * up. setup must come first, as it creates the channel states and derives the coefficients from
 * the sample rate.
 */
#include "dsp/anti_click.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "dsp/samples_chunk.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

// process adds its corrections into the chunk itself, so the tests refill it before each block.
void fillConstant(SamplesChunk& chunk, float v) {
  for (uint32_t c = 0; c < chunk.channels; ++c) {
    for (uint32_t i = 0; i < chunk.frames; ++i) chunk.channel(c)[i] = v;
  }
}

TEST(AntiClick, CoefficientsTable) {
  struct Case {
    float rate;
    uint32_t length;
    float a1, a2;
  };
  // The lengths follow the rate: 128 at 48000, 118 at 44100 and 256 at 96000 are all about 2.7 ms.
  // Zero coefficients mean that a row has no fixed reference value and is checked against the
  // formula alone.
  const Case cases[] = {
      {48000.0f, 128, 1.8978490f, -0.90107507f},
      {44100.0f, 118, 0.0f, 0.0f},
      {96000.0f, 256, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    AntiClick ac;
    ac.setup(2, c.rate);
    ASSERT_EQ(ac.states().size(), 2u);
    for (const auto& s : ac.states()) {
      EXPECT_EQ(s.length, c.length) << c.rate;
      // The coefficients describe a two-pole resonator at 200 Hz. At 48000 the pole radius is
      // exp(-0.05208) = 0.94925, and its negative square is the -0.901075 in the table.
      const float damping = std::exp(-2500.0f / c.rate);
      EXPECT_NEAR(s.a2, -damping * damping, 1e-6) << c.rate;
      EXPECT_NEAR(s.a1, 2.0 * std::cos(2 * M_PI * 200 / c.rate) * damping, 1e-6) << c.rate;
      if (c.a1 != 0.0f) {
        EXPECT_FLOAT_EQ(s.a1, c.a1);
        EXPECT_FLOAT_EQ(s.a2, c.a2);
      }
      EXPECT_FALSE(s.triggered);
    }
  }
}

TEST(AntiClick, StepToZeroIsCompensatedAndDecaysOver128Frames) {
  AntiClick ac;
  ac.setup(1, 48000.0f);
  SamplesChunk chunk;
  chunk.allocate(1, 64);
  fillConstant(chunk, 0.5f);
  ac.process(chunk, false);
  ac.trigger(0);

  // Two blocks of 64 use up the 128 frames, and the third shows what comes after.
  float out[3 * 64];
  for (int b = 0; b < 3; ++b) {
    fillConstant(chunk, 0.0f);
    ac.process(chunk, false);
    for (int i = 0; i < 64; ++i) out[b * 64 + i] = chunk.channel(0)[i];
  }
  // The history 0.5, 0.5 continues as 0.5, 0.5, so both starting corrections are 0.5 and the step
  // is fully hidden at first.
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], 0.5f);
  // A damped 200 Hz ring-out: every 20 frames the envelope shrinks by about 0.95^20.
  for (int start = 20; start < 128; start += 20) {
    float peak = 0.0f;
    for (int i = start; i < start + 20 && i < 128; ++i) peak = std::max(peak, std::fabs(out[i]));
    // The limit starts at 0.75 and falls to about 0.35 of itself per window, as 0.94925^20 is
    // 0.353.
    EXPECT_LT(peak, 1.5f * std::pow(0.9492497f, static_cast<float>(start - 20)) * 0.5f) << start;
  }
  EXPECT_NE(out[127], 0.0f);
  // The 128th corrected frame ends the second block: nothing is added after it.
  for (int i = 128; i < 192; ++i) EXPECT_EQ(out[i], 0.0f) << i;
  EXPECT_EQ(ac.states()[0].remaining, 0u);
}

TEST(AntiClick, BlockLengthDecidesHowManyBlocksAreCorrected) {
  struct Case {
    uint32_t frames;
    int correctedBlocks;
  };
  // The count is 128 divided by the block length, rounded up. With 100 frames, 28 are still due
  // after the first block, yet the second is corrected over its whole length.
  const Case cases[] = {{64, 2}, {100, 2}, {128, 1}, {32, 4}, {200, 1}};
  for (const Case& c : cases) {
    AntiClick ac;
    ac.setup(1, 48000.0f);
    SamplesChunk chunk;
    chunk.allocate(1, c.frames);
    fillConstant(chunk, 1.0f);
    ac.process(chunk, false);
    ac.trigger(0);
    // One block more than expected, to see that the correction really stops.
    for (int b = 0; b < c.correctedBlocks + 1; ++b) {
      fillConstant(chunk, 0.0f);
      ac.process(chunk, false);
      const float last = chunk.channel(0)[c.frames - 1];
      if (b < c.correctedBlocks) {
        // The last block of a correction runs to its end, past the frames still due.
        EXPECT_NE(last, 0.0f) << c.frames << " block " << b;
      } else {
        EXPECT_EQ(chunk.peakAbs(), 0.0f) << c.frames << " block " << b;
      }
    }
  }
}

TEST(AntiClick, ContinuingRampNeedsNoCorrection) {
  AntiClick ac;
  ac.setup(1, 48000.0f);
  SamplesChunk chunk;
  chunk.allocate(1, 64);
  for (int i = 0; i < 64; ++i) chunk.channel(0)[i] = static_cast<float>(i);
  ac.process(chunk, false);
  ac.trigger(0);
  // The history 62, 63 continues as 64, 65, exactly what this block starts with. Both corrections
  // are therefore zero, and the block must pass through unchanged; whole numbers this small are
  // exact in float.
  for (int i = 0; i < 64; ++i) chunk.channel(0)[i] = static_cast<float>(64 + i);
  ac.process(chunk, false);
  EXPECT_EQ(ac.states()[0].corr0, 0.0f);
  EXPECT_EQ(ac.states()[0].corr1, 0.0f);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(chunk.channel(0)[i], static_cast<float>(64 + i));
}

TEST(AntiClick, ReversedWalksTheBlockBackwards) {
  AntiClick ac;
  ac.setup(1, 48000.0f);
  SamplesChunk chunk;
  chunk.allocate(1, 8);
  for (int i = 0; i < 8; ++i) chunk.channel(0)[i] = static_cast<float>(i + 1);
  ac.process(chunk, true);
  // Walking backwards, frame 0 is visited last and so becomes the most recent sample, with frame 1
  // before it.
  EXPECT_EQ(ac.states()[0].prev1, 1.0f);
  EXPECT_EQ(ac.states()[0].prev2, 2.0f);
  // History 2, 1 heads on to 0, -1: a block whose last frames are 5, 5 gets corrections
  // 0 - 5 and -1 - 5 at its last and second-to-last frames.
  ac.trigger(0);
  fillConstant(chunk, 5.0f);
  ac.process(chunk, true);
  EXPECT_EQ(chunk.channel(0)[7], 0.0f);
  EXPECT_EQ(chunk.channel(0)[6], -1.0f);
  EXPECT_NE(chunk.channel(0)[0], 5.0f);
}

TEST(AntiClick, ChannelsAreIndependentAndTriggerAllReachesEvery) {
  AntiClick ac;
  ac.setup(2, 48000.0f);
  SamplesChunk chunk;
  chunk.allocate(2, 16);
  fillConstant(chunk, 1.0f);
  ac.process(chunk, false);
  ac.trigger(1);
  fillConstant(chunk, 0.0f);
  ac.process(chunk, false);
  // Channel 0 was not triggered and keeps its hard jump, while channel 1 holds its old level.
  EXPECT_EQ(chunk.channel(0)[0], 0.0f);
  EXPECT_EQ(chunk.channel(1)[0], 1.0f);

  // UINT64_MAX stands for all channels. Any other number must be a valid index, and with two
  // channels 2 already throws.
  ac.trigger(UINT64_MAX);
  for (const auto& s : ac.states()) EXPECT_TRUE(s.triggered);
  ac.clearTriggers();
  for (const auto& s : ac.states()) EXPECT_FALSE(s.triggered);
  EXPECT_THROW(ac.trigger(2), std::out_of_range);

  // Set beforehand so that the loop below can tell that reset really clears it. The length stays,
  // so no new setup is needed afterwards.
  ac.trigger(0);
  ac.reset();
  for (const auto& s : ac.states()) {
    EXPECT_FALSE(s.triggered);
    EXPECT_EQ(s.remaining, 0u);
    EXPECT_EQ(s.prev1, 0.0f);
    EXPECT_EQ(s.corr0, 0.0f);
    EXPECT_EQ(s.length, 128u);
  }
}

TEST(AntiClick, CopyStateFromInheritsRunningCorrections) {
  AntiClick old;
  old.setup(1, 48000.0f);
  SamplesChunk mono;
  mono.allocate(1, 32);
  fillConstant(mono, 0.7f);
  old.process(mono, false);
  old.trigger(0);
  fillConstant(mono, 0.0f);
  old.process(mono, false);

  AntiClick fresh;
  fresh.setup(3, 44100.0f);
  // Channel 0 carries on the running correction with 128 - 32 = 96 frames left, still counted at
  // the old rate. Channels without a counterpart start triggered with a silent history, so that
  // their first block rises from zero instead of jumping in.
  fresh.copyStateFrom(old);
  const auto& a = old.states()[0];
  const auto& b = fresh.states()[0];
  EXPECT_EQ(b.prev1, a.prev1);
  EXPECT_EQ(b.prev2, a.prev2);
  EXPECT_EQ(b.corr0, a.corr0);
  EXPECT_EQ(b.corr1, a.corr1);
  EXPECT_EQ(b.remaining, a.remaining);
  EXPECT_EQ(b.remaining, 96u);
  EXPECT_FALSE(b.triggered);
  EXPECT_EQ(b.length, 118u);  // own coefficients stay
  for (size_t c = 1; c < 3; ++c) {
    const auto& s = fresh.states()[c];
    EXPECT_TRUE(s.triggered);
    EXPECT_EQ(s.prev1, 0.0f);
    EXPECT_EQ(s.prev2, 0.0f);
    EXPECT_EQ(s.corr0, 0.0f);
    EXPECT_EQ(s.remaining, 0u);
  }
}

TEST(AntiClick, SetupKeepsSurvivingChannels) {
  AntiClick ac;
  ac.setup(1, 48000.0f);
  SamplesChunk chunk;
  chunk.allocate(1, 8);
  fillConstant(chunk, 0.25f);
  ac.process(chunk, false);
  // A second setup keeps the history of channels that exist already, so a change of format does
  // not lose the samples a later correction starts from.
  ac.setup(2, 44100.0f);
  EXPECT_EQ(ac.states()[0].prev1, 0.25f);
  EXPECT_EQ(ac.states()[1].prev1, 0.0f);
  EXPECT_EQ(ac.states()[1].length, 118u);
}

TEST(AntiClick, ProcessAllocatesNothing) {
  AntiClick ac;
  ac.setup(4, 48000.0f);
  SamplesChunk chunk;
  chunk.allocate(4, 64);
  uint64_t allocated, freed;
  {
    // setup and allocate have done their allocations by now. The counts are copied out before the
    // counter goes away, so the checks themselves are not measured.
    test::MallocCounter counter;
    for (int b = 0; b < 8; ++b) {
      // The alternating sign and the trigger for all channels make each block start a new
      // correction; blocks 0, 3 and 6 run backwards.
      fillConstant(chunk, b % 2 ? 1.0f : -1.0f);
      ac.trigger(UINT64_MAX);
      ac.process(chunk, b % 3 == 0);
    }
    ac.reset();
    allocated = counter.count();
    freed = counter.frees();
  }
  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(freed, 0u);
}

TEST(AntiClickDeath, BadBlockShapeIsAnInternalError) {
  struct Case {
    uint32_t stateChannels, chunkChannels, frames;
    const char* line;
  };
  // Refused are a single frame, a channel count that differs from the states, and an empty chunk.
  const Case cases[] = {
      {1, 1, 1, "AntiClick, N=1, nc=1, chan.size=1\n"},
      {1, 2, 64, "AntiClick, N=64, nc=2, chan.size=1\n"},
      {2, 0, 0, "AntiClick, N=0, nc=0, chan.size=2\n"},
  };
  for (const Case& c : cases) {
    const test::ChildResult r = test::runInChild([&c] {
      AntiClick ac;
      ac.setup(c.stateChannels, 48000.0f);
      SamplesChunk chunk;
      chunk.allocate(c.chunkChannels, c.frames);
      ac.process(chunk, false);
    });
    EXPECT_EQ(r.exitStatus, 1);
    // rfind with position 0 tests for a prefix: the line with the sizes must come before the error
    // message. That message names a line of dsp/anti_click.cc and changes when code above it
    // moves.
    EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Internal Error [dsp/anti_click.cc:120]"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vesk
