/*
 * Checks a block of planar audio whose channels sit one stride apart in a single SimdVector,
 * either owned or wrapped around foreign memory. The stride is the frame count rounded up to whole
 * lanes of four floats, and several tests look at the slack this leaves behind the last frame.
 * Others cover mixing, gains, ramps and peaks, then show that the operations used on the audio
 * thread neither allocate nor free. Broken preconditions end the process and are run in a child.
 */
#include "dsp/samples_chunk.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dsp/varying_scalar.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace samples_chunk_test {

// The location is part of the expected text, so edits that move a check in the sources also change
// the tables that use this.
void expectInternalError(const std::function<void()>& body, const std::string& location) {
  const test::ChildResult r = test::runInChild(body);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Internal Error [" + location + "]"), std::string::npos) << r.err;
}

// Channel c, frame i holds (c + 1) * 10 + i.
void fill(SamplesChunk& chunk) {
  for (uint32_t c = 0; c < chunk.channels; ++c) {
    for (uint32_t i = 0; i < chunk.frames; ++i) chunk.channel(c)[i] = (c + 1) * 10.0f + i;
  }
}

TEST(SamplesChunk, AllocateLaysChannelsOnLanes) {
  SamplesChunk chunk;
  chunk.allocate(2, 5);
  // Five frames need two lanes, so the stride is 8 and two channels take 16 floats, with channel 1
  // starting at float 8.
  EXPECT_EQ(chunk.stride, 8u);
  EXPECT_EQ(chunk.frames, 5u);
  EXPECT_EQ(chunk.channels, 2u);
  EXPECT_EQ(chunk.channelCapacity, 2u);
  EXPECT_EQ(chunk.samples.sz, 16u);
  EXPECT_TRUE(chunk.samples.isOwned());
  EXPECT_EQ(chunk.channel(1), chunk.samples.base + 8);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(chunk.samples[i], 0.0f);
}

TEST(SamplesChunk, WrapIsAViewOfForeignMemory) {
  alignas(16) float buffer[24] = {};
  SamplesChunk chunk;
  chunk.allocate(1, 4);
  // Wrapping replaces the storage allocated above. Six frames round up to a stride of 8, so three
  // channels use exactly the 24 floats of the buffer, which must be aligned to 16 bytes.
  chunk.wrap(3, 6, buffer);
  EXPECT_EQ(chunk.stride, 8u);
  EXPECT_TRUE(chunk.samples.isLocked());
  EXPECT_EQ(chunk.channel(2), buffer + 16);
  chunk.channel(1)[0] = 3.0f;
  EXPECT_EQ(buffer[8], 3.0f);
}

TEST(SamplesChunk, SwapExchangesStorageAndCounts) {
  SamplesChunk a, b;
  a.allocate(2, 5);
  b.allocate(1, 12);
  fill(a);
  const float* storage = a.samples.base;
  a.swap(b);
  EXPECT_EQ(b.samples.base, storage);
  EXPECT_EQ(b.channels, 2u);
  EXPECT_EQ(b.stride, 8u);
  EXPECT_EQ(b.channel(1)[4], 24.0f);
  EXPECT_EQ(a.frames, 12u);
}

TEST(SamplesChunk, AppendFillsTheSlackAndZeroesTheLaneRest) {
  SamplesChunk a, b;
  a.allocate(2, 5);
  fill(a);
  b.allocate(2, 2);
  b.channel(0)[0] = 100, b.channel(0)[1] = 101;
  b.channel(1)[0] = 200, b.channel(1)[1] = 201;
  a.channel(0)[7] = 55.0f;  // stale slack must be cleared
  // Appending works in place: 5 + 2 = 7 frames still fit the stride of 8. The new frames land at
  // indexes 5 and 6, and index 7 is zeroed in both channels.
  a.append(b);
  EXPECT_EQ(a.frames, 7u);
  EXPECT_EQ(a.channel(0)[4], 14.0f);
  EXPECT_EQ(a.channel(0)[5], 100.0f);
  EXPECT_EQ(a.channel(1)[6], 201.0f);
  EXPECT_EQ(a.channel(0)[7], 0.0f);
  EXPECT_EQ(a.channel(1)[7], 0.0f);
}

TEST(SamplesChunk, MixFromTable) {
  struct Case {
    const char* what;
    uint32_t sourceChannels;
    std::vector<float> gains;
    float expected0, expected1;  // frame 2 of channels 0 and 1
  };
  // Destination frame 2: 12 and 22; source frame 2: 12 (ch 0), 22 (ch 1).
  const Case cases[] = {
      {"mono source, one channel", 1, {0.5f, 0.0f}, 12.0f + 6.0f, 22.0f},
      {"mono source, both", 1, {1.0f, 2.0f}, 24.0f, 22.0f + 24.0f},
      {"stereo source", 2, {1.0f, -1.0f}, 24.0f, 0.0f},
      {"all gains zero", 2, {0.0f, 0.0f}, 12.0f, 22.0f},
  };
  for (const Case& c : cases) {
    // Mixing adds to the destination, so both chunks are built afresh for each row.
    SamplesChunk dst, src;
    dst.allocate(2, 5);
    src.allocate(c.sourceChannels, 5);
    fill(dst);
    fill(src);
    // A mono source feeds both destination channels, each through its own gain. In the second row
    // this gives 12 + 1 * 12 = 24 and 22 + 2 * 12 = 46.
    dst.mixFrom(src, c.gains);
    EXPECT_EQ(dst.channel(0)[2], c.expected0) << c.what;
    EXPECT_EQ(dst.channel(1)[2], c.expected1) << c.what;
  }
}

TEST(SamplesChunk, ZeroGainSkipsEvenPoisonedSources) {
  SamplesChunk dst, src;
  dst.allocate(2, 4);
  src.allocate(2, 4);
  src.channel(1)[0] = std::numeric_limits<float>::infinity();
  // Infinity times 0 is NaN, so a zero gain has to skip the channel rather than multiply and add.
  dst.mixFrom(src, {1.0f, 0.0f});
  EXPECT_EQ(dst.channel(1)[0], 0.0f);
}

TEST(SamplesChunk, ScaleChannels) {
  SamplesChunk chunk;
  chunk.allocate(2, 3);
  fill(chunk);
  chunk.scaleChannels({2.0f, 0.5f});
  EXPECT_EQ(chunk.channel(0)[2], 24.0f);
  EXPECT_EQ(chunk.channel(1)[1], 10.5f);
}

TEST(SamplesChunk, ApplyRampStepsOncePerFrame) {
  SamplesChunk chunk;
  chunk.allocate(2, 4);
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t i = 0; i < 4; ++i) chunk.channel(c)[i] = 1.0f;
  }
  ExpVaryingScalar ramp;
  ramp.value = 1.0f;
  ramp.setTarget(8.0f, 3.0f);
  // The copy is taken before the ramp moves, so it yields the same gains. Both channels must match
  // that one sequence: stepping per channel would give channel 1 later values than channel 0.
  ExpVaryingScalar shadow = ramp;
  std::vector<float> expected;
  for (int i = 0; i < 4; ++i) expected.push_back(shadow.next());
  chunk.applyRamp(ramp);
  EXPECT_EQ(ramp.steps, 0);
  EXPECT_EQ(expected[3], 8.0f);  // arrived within tolerance and snapped to the target
  for (uint32_t c = 0; c < 2; ++c) {
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(chunk.channel(c)[i], expected[i]) << c << i;
  }
}

TEST(SamplesChunk, ApplyRestingRampScalesTheSlackToo) {
  SamplesChunk chunk;
  chunk.allocate(1, 3);
  chunk.samples[0] = 1.0f;
  chunk.samples[3] = 5.0f;  // slack between frames and stride
  ExpVaryingScalar ramp;
  // Zero steps put the ramp at its target at once. A resting ramp scales whole lanes, so the float
  // behind the last frame is halved too, from 5 to 2.5.
  ramp.setTarget(0.5f, 0.0f);
  chunk.applyRamp(ramp);
  EXPECT_EQ(chunk.samples[0], 0.5f);
  EXPECT_EQ(chunk.samples[3], 2.5f);
}

TEST(SamplesChunk, ChannelCountMovesWithinCapacity) {
  SamplesChunk chunk;
  chunk.allocate(2, 5);
  fill(chunk);
  chunk.setChannelCount(1, false);
  EXPECT_EQ(chunk.channels, 1u);
  EXPECT_EQ(chunk.peakAbs(), 14.0f);  // channel 1 (up to 24) ignored
  // Lowering the count merely hides a channel. Raising it with false brings back the old samples;
  // with true, as below, the channel is cleared over its whole stride of 8.
  chunk.setChannelCount(2, false);
  EXPECT_EQ(chunk.channel(1)[4], 24.0f);  // no reallocation, content kept
  chunk.setChannelCount(1, false);
  chunk.setChannelCount(2, true);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(chunk.channel(1)[i], 0.0f);
}

TEST(SamplesChunk, PeakTable) {
  SamplesChunk full, partial, none;
  full.allocate(2, 4);
  full.channel(1)[3] = -9.0f;
  EXPECT_EQ(full.peakAbs(), 9.0f);
  partial.allocate(2, 5);
  // Frame 4 lies in the second, partly filled lane, which the peak search must not miss.
  partial.channel(0)[4] = 3.0f;
  partial.channel(1)[1] = -2.0f;
  EXPECT_EQ(partial.peakAbs(), 3.0f);
  EXPECT_EQ(none.peakAbs(), 0.0f);
}

TEST(SamplesChunk, AudioThreadOperationsAllocateNothing) {
  SamplesChunk a, b, mono;
  a.allocate(2, 64);
  b.allocate(2, 64);
  mono.allocate(1, 64);
  // Built ahead of the counter, since a braced list passed to each call would allocate a vector of
  // its own.
  const std::vector<float> gains{0.5f, 0.25f};
  alignas(16) static float device[2 * 64];
  ExpVaryingScalar ramp;
  ramp.value = 1.0f;
  ramp.setTarget(0.5f, 100.0f);
  uint64_t allocated, freed;
  {
    test::MallocCounter counter;
    SamplesChunk view;
    view.wrap(2, 64, device);
    view.mixFrom(a, gains);
    a.mixFrom(mono, gains);
    a.scaleChannels(gains);
    a.applyRamp(ramp);
    a.setChannelCount(1, false);
    a.setChannelCount(2, true);
    device[0] = a.peakAbs() + view.peakAbs();
    a.swap(b);
    view.wrap(2, 60, device);
    // The counts are copied out here so that the expectations, which may allocate themselves, run
    // outside the counted scope.
    allocated = counter.count();
    freed = counter.frees();
  }
  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(freed, 0u);
}

TEST(SamplesChunkDeath, BrokenPreconditionsTable) {
  struct Case {
    const char* what;
    std::function<void()> body;
    const char* location;
  };
  const Case cases[] = {
      {"mix channel mismatch",
       [] {
         SamplesChunk a, b;
         a.allocate(2, 4);
         b.allocate(3, 4);
         a.mixFrom(b, {1, 1});
       },
       "dsp/samples_chunk.cc:60"},
      {"mix gain count",
       [] {
         // A mono source is acceptable for two channels, so the call gets past the channel check
         // and fails on three gains for two destination channels.
         SamplesChunk a, b;
         a.allocate(2, 4);
         b.allocate(1, 4);
         a.mixFrom(b, {1, 1, 1});
       },
       "dsp/samples_chunk.cc:61"},
      {"mix source too short",
       [] {
         SamplesChunk a, b;
         a.allocate(2, 64);
         b.allocate(2, 32);
         a.mixFrom(b, {1, 1});
       },
       "dsp/samples_chunk.cc:62"},
      {"append channel mismatch",
       [] {
         // Unlike mixing, appending does not spread a mono source over the channels; the counts
         // must match.
         SamplesChunk a, b;
         a.allocate(2, 4);
         b.allocate(1, 1);
         a.append(b);
       },
       "dsp/samples_chunk.cc:72"},
      {"append beyond the stride",
       [] {
         // 5 + 4 = 9 frames exceed the stride of 8, and append does not reallocate.
         SamplesChunk a, b;
         a.allocate(2, 5);
         b.allocate(2, 4);
         a.append(b);
       },
       "dsp/samples_chunk.cc:73"},
      {"scale gain count",
       [] {
         SamplesChunk a;
         a.allocate(2, 4);
         a.scaleChannels({1});
       },
       "dsp/samples_chunk.cc:87"},
      {"channels above capacity",
       [] {
         SamplesChunk a;
         a.allocate(2, 4);
         a.setChannelCount(3, true);
       },
       "dsp/samples_chunk.cc:132"},
      {"swap owned with wrapped",
       [] {
         // Ownership flags stay with their objects in a swap, so exchanging these two would leave
         // b owning memory it never allocated. The check that stops it is the one in SimdVector.
         alignas(16) static float m[8];
         SamplesChunk a, b;
         a.allocate(2, 4);
         b.wrap(2, 4, m);
         a.swap(b);
       },
       "dsp/simd_vector.cc:459"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectInternalError(c.body, c.location);
  }
}

}  // namespace samples_chunk_test
}  // namespace vesk
