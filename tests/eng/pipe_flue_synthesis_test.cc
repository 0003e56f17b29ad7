/*
 * Checks a single flue pipe voice from its primed start to silence after release. Each voice is
 * set up by init from a fixture pipe, then rendered block by block, with noteOn and noteOff placed
 * between the renders. The tests look at the voice's own state, at what writeOutput hands to a
 * chunk, and at the pitch and level of the collected samples.
 */
#include "eng/pipe_flue_synthesis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/eng/expect_fatal.h"
#include "tests/eng/voice_fixture.h"

namespace vesk {
namespace {

TEST(FlueSynthesis, StartsPrimedWithTheSteadyOscillation) {
  FlueSynthesis v;
  v.init(test::quietPipe(0, 4));
  ASSERT_GE(v.modeCount, v.harmonicCount);
  // x and y are two components of one oscillation, so their hypotenuse is its amplitude whatever
  // the phase.
  for (uint32_t k = 0; k < v.harmonicCount; ++k)
    EXPECT_NEAR(std::hypot(v.x[k], v.y[k]), v.primeAmplitude[k], 1e-9 * v.primeAmplitude[0]);
  for (uint32_t k = v.harmonicCount; k < v.modeCount; ++k) EXPECT_EQ(v.x[k], 0.0);
  // The stored past equals the present, so the first step sees no jump.
  EXPECT_EQ(v.delayLine[v.delayPos], v.mouthVelocity);
  EXPECT_EQ(v.mouthVelocityPrev, v.mouthVelocity);
  EXPECT_EQ(v.jetFlowPrev, v.jetFlow);
  EXPECT_EQ(v.segmentCount(), 1u);
  EXPECT_EQ(v.segment(0).kind, SupplySegment::Rest);
  // Resting: the supply holds the jet below its onset.
  std::vector<float> out;
  test::renderVoice(v, 8, out);
  EXPECT_EQ(v.onset, 0.0);
  EXPECT_EQ(v.jetVelocity, v.restVelocity);
}

TEST(FlueSynthesis, RendersOneChannelOnlyForAStoppedPipe) {
  // Indexed by rank, which in these fixtures equals the ending type.
  const uint32_t expected[] = {2, 1, 2};  // open, stopped, stopped with chimney
  for (uint32_t rank = 0; rank < 3; ++rank) {
    FlueSynthesis v;
    v.init(test::quietPipe(rank, 0));
    EXPECT_EQ(v.endingType, rank);
    EXPECT_EQ(v.outputChannels(), expected[rank]) << "ending " << rank;
    EXPECT_EQ(v.output.frames, v.blockSize);
  }
}

TEST(FlueSynthesis, WriteOutputCopiesTheChannelsTheTargetHas) {
  FlueSynthesis open, stopped;
  open.init(test::quietPipe(0, 0));
  stopped.init(test::quietPipe(1, 0));
  for (FlueSynthesis* v : {&open, &stopped}) {
    v->noteOn(0, false);
    std::vector<float> out;
    test::renderVoice(*v, 4, out);
  }
  const uint32_t n = open.blockSize;
  SamplesChunk one, two;
  one.allocate(1, n);
  two.allocate(2, n);
  open.writeOutput(one);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(one.channel(0)[i], open.output.channel(0)[i]);
  open.writeOutput(two);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(two.channel(1)[i], open.output.channel(1)[i]);
  // A pipe with one opening leaves the second channel silent.
  stopped.writeOutput(two);
  // The chunk still holds the open pipe's second channel from the write above, so zeros here prove
  // that writeOutput clears it.
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(two.channel(0)[i], stopped.output.channel(0)[i]);
    ASSERT_EQ(two.channel(1)[i], 0.0f);
  }
  test::expectInternalError(
      [&open] {
        SamplesChunk three;
        three.allocate(3, open.blockSize);
        open.writeOutput(three);
      },
      "eng/pipe_flue_synthesis.cc:1414");
}

// Every rank, low, middle and high: the speaking pitch, finite samples, and silence once the
// release and the modes' ring-down are over.
TEST(FlueSynthesis, EveryRankSpeaksAtItsPitchAndDiesAway) {
  for (uint32_t rank = 0; rank < 3; ++rank) {
    for (uint32_t position : {0u, 6u, 12u}) {
      SCOPED_TRACE(testing::Message() << "rank " << rank << " position " << position);
      const ModeledPipe& p = test::testPipe(rank, position);
      FlueSynthesis v;
      v.init(p);
      const double fs = v.sampleRate;
      const uint32_t block = v.blockSize;
      const uint32_t held = static_cast<uint32_t>(0.8 * fs) / block;
      std::vector<float> out;
      v.noteOn(17, false);
      test::renderVoice(v, held, out);
      v.noteOff(0);
      // A mode's amplitude falls as exp(-pi f t / Q), so 12 Q / (pi f) seconds bring it to
      // exp(-12), about 6e-6, well under the 1e-4 demanded below.
      const double tail =
          v.releaseTime + 12.0 * v.modeQ[0].value / (3.14159265 * v.modeFrequency[0].value);
      test::renderVoice(v, static_cast<uint32_t>((tail + 0.05) * fs) / block + 1, out);
      for (float s : out) ASSERT_TRUE(std::isfinite(s));
      // The first 0.3 s are left out, as the tone is still settling; the range ends where the key
      // is released.
      const size_t from = static_cast<size_t>(0.3 * fs), to = held * block;
      const double f = test::measureFrequency(out, from, to, fs, p.fSound);
      // Three cents are about 0.17 percent, or 0.76 Hz at 440 Hz.
      EXPECT_NEAR(test::cents(f, p.fSound), 0.0, 3.0);
      const double steady = test::rms(out, from, to);
      EXPECT_GT(steady, 0.0);
      EXPECT_LT(test::rms(out, out.size() - block, out.size()), 1e-4 * steady);
    }
  }
}

}  // namespace
}  // namespace vesk
