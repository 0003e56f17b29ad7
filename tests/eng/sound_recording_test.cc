#include "eng/sound_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "tests/eng/expect_fatal.h"
#include "tests/eng/voice_fixture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace sound_recording_test {

constexpr float kRate = 48000.0f;
constexpr float kSpeed = 343.0f;
constexpr uint32_t kBlock = 64;

// One keyboard, one rank of two open pipes, each with two sources.
RecordingSetup setup() {
  RecordingSetup s;
  s.sampleRate = kRate;
  s.speedOfSound = kSpeed;
  s.blockSize = kBlock;
  s.microphones.push_back({-1.0f, 0.0f, 0.0f, {1.0f, 0.0f}});
  s.microphones.push_back({1.0f, 0.0f, 0.0f, {0.0f, 0.5f}});
  s.pipeIndices.setShape({1}, {2});
  s.pipeIndices.elements[0] = {2, {-1.0f, -1.0f}, {0.0f, 3.43f}, {0.0f, 0.0f}};
  s.pipeIndices.elements[1] = {2, {0.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 0.1f}};
  s.noiseSources.push_back({1.0f, 0.0f, 0.343f, 0.0f});
  s.noiseSources.push_back({1.0f, 0.686f, 0.0f, -20.0f});
  return s;
}

NoiseDefinition rawNoise() {
  NoiseDefinition d;
  d.sampleRate = kRate;
  d.channels = 2;
  d.gain = 1.0f;
  return d;
}

// The voice tests' organ heard by one microphone at (-0.5, 0, 0) with these output gains.
RecordingSetup organSetup(const ModeledOrgan& organ, std::vector<float> gains) {
  RecordingSetup s;
  s.sampleRate = kRate;
  s.speedOfSound = kSpeed;
  s.blockSize = 256;
  s.microphones.push_back({-0.5f, 0.0f, 0.0f, std::move(gains)});
  s.pipeIndices = makePipeIndices(organ);
  return s;
}

struct Rig {
  RtUpdatableManager m;
  PipeGeneratorsManager pipes{&m};
  AmbientNoise noise{&m};
  SoundRecording rec{&m, &pipes, &noise};
  SamplesChunk out;

  explicit Rig(const RecordingSetup& s, bool withNoise = true, uint32_t outChannels = 2) {
    out.allocate(outChannels, kBlock);
    std::srand(5);
    m.beginUpdate();
    if (withNoise) noise.buildData(rawNoise());
    rec.buildData(s);
    m.commitUpdate();
  }
  // The organ's pipes sounding through the recording, without ambient noise.
  Rig(const RecordingSetup& s, const ModeledOrgan& organ) {
    out.allocate(2, s.blockSize);
    m.beginUpdate();
    pipes.buildData(static_cast<int>(s.blockSize), s.sampleRate, organ);
    rec.buildData(s);
    m.commitUpdate();
  }
  void rebuild(const RecordingSetup& s) {
    m.beginUpdate();
    rec.buildData(s);
    m.commitUpdate();
  }
  // A block in three steps, so that a test can act between them.
  void begin() {
    m.enterRealTimeThread();
    if (m.acquireForBlock()) {
      pipes.rtUpdate();
      noise.rtUpdate();
      rec.rtUpdate();
    }
  }
  void render() {
    for (uint32_t c = 0; c < out.channels; ++c)
      std::fill(out.channel(c), out.channel(c) + out.frames, 0.0f);
    rec.process(out);
  }
  void end() {
    m.releaseIndex();
    m.leaveRealTimeThread();
    m.reclaimFreed();
  }
  void block() {
    begin();
    render();
    end();
  }
  SoundRecording::Data& data() { return *rec.current<SoundRecording::Data>(); }
};

TEST(SoundRecording, DelaysCountFromTheEarliestArrival) {
  Rig rig(setup());
  rig.block();
  const auto& d = rig.data();
  auto expected = [](float dist) { return static_cast<int32_t>(std::lround(dist * kRate / kSpeed)); };
  const auto& mic0 = d.channels[0];
  const auto& mic1 = d.channels[1];
  // Pipe 0's first source sits on microphone 0: the earliest arrival.
  EXPECT_EQ(mic0.delays[0], 0);
  EXPECT_EQ(mic0.delays[1], expected(3.43f));  // 480 samples
  EXPECT_EQ(mic1.delays[0], expected(2.0f));
  EXPECT_EQ(mic0.delays[2], expected(std::sqrt(2.0f)));
  EXPECT_EQ(mic1.delays[3], expected(std::sqrt(1.0f + 1.0f + 0.01f)));
  EXPECT_EQ(mic1.noiseDelays[0], expected(0.343f));
  EXPECT_EQ(mic1.noiseDelays[1], expected(0.686f));
  EXPECT_EQ(mic0.noiseDelays[0], expected(std::sqrt(4.0f + 0.343f * 0.343f)));
  EXPECT_FLOAT_EQ(mic0.noiseGains[0], 1.0f);
  EXPECT_NEAR(mic0.noiseGains[1], 0.1f, 1e-7);
  EXPECT_EQ(mic0.delayLine.maxDelay(), 480u);
}

// Each microphone hears every noise channel at its delay and gain; a 4-channel output repeats
// the first two channels, 1 or 3 channels receive nothing.
TEST(SoundRecording, NoiseArrivesDelayedAndMixedPerOutputLayout) {
  for (uint32_t outChannels : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(outChannels);
    Rig rig(setup(), true, outChannels);
    // The same noise, rendered on its own.
    RtUpdatableManager m2;
    AmbientNoise twin(&m2);
    std::srand(5);
    m2.beginUpdate();
    twin.buildData(rawNoise());
    m2.commitUpdate();
    m2.enterRealTimeThread();
    m2.acquireForBlock();
    twin.rtUpdate();
    m2.releaseIndex();
    m2.leaveRealTimeThread();
    std::vector<float> n[2];
    SamplesChunk c;
    c.allocate(2, kBlock);
    const int blocks = 20;
    for (int b = 0; b < blocks; ++b) {
      twin.render(c);
      for (int j = 0; j < 2; ++j) n[j].insert(n[j].end(), c.channel(j), c.channel(j) + kBlock);
    }
    std::vector<float> got[4];
    for (int b = 0; b < blocks; ++b) {
      rig.block();
      for (uint32_t k = 0; k < outChannels; ++k)
        got[k].insert(got[k].end(), rig.out.channel(k), rig.out.channel(k) + kBlock);
    }
    const auto& d = rig.data();
    for (uint32_t k = 0; k < outChannels; ++k) {
      for (size_t i = 0; i < got[k].size(); ++i) {
        double want = 0;
        if (outChannels == 2 || outChannels == 4) {
          for (const RecordingChannel& ch : d.channels)
            for (int j = 0; j < 2; ++j) {
              const int64_t at = static_cast<int64_t>(i) - ch.noiseDelays[j];
              if (at >= 0) want += ch.outputGains[k % 2] * ch.noiseGains[j] * n[j][at];
            }
        }
        ASSERT_NEAR(got[k][i], want, 1e-5) << k << " " << i;
      }
    }
  }
}

TEST(SoundRecording, RebuildKeepsTheSoundInFlightUnlessItsTravelChanged) {
  auto run = [](const RecordingSetup* change) {
    Rig rig(setup());
    std::vector<float> all;
    for (int b = 0; b < 12; ++b) {
      if (b == 6 && change) rig.rebuild(*change);
      rig.block();
      all.insert(all.end(), rig.out.channel(0), rig.out.channel(0) + kBlock);
    }
    return all;
  };
  const std::vector<float> plain = run(nullptr);
  const RecordingSetup same = setup();
  EXPECT_EQ(run(&same), plain);
  RecordingSetup slower = setup();
  slower.speedOfSound = 300.0f;
  const std::vector<float> restarted = run(&slower);
  EXPECT_NE(restarted, plain);
  // The first block after the change starts from empty lines: only arrivals with delay below
  // one block are heard, so it is quieter than the continuing one.
  double a = 0, b = 0;
  for (size_t i = 6 * kBlock; i < 7 * kBlock; ++i) a += std::fabs(plain[i]), b += std::fabs(restarted[i]);
  EXPECT_LT(b, a);
}

TEST(SoundRecording, SoundingPipesAreRecordedWithoutAllocating) {
  const ModeledOrgan& organ = test::voiceTestOrgan();
  Rig rig(organSetup(organ, {1.0f, 1.0f}), organ);
  const SamplesChunk& out = rig.out;
  double energy = 0;
  bool finite = true;
  uint64_t allocations = 0;
  for (int b = 0; b < 40; ++b) {
    rig.begin();
    if (b == 1) rig.pipes.noteOn({{0, 0, 3}}, 0);  // an open pipe
    {
      test::MallocCounter counter;
      rig.render();
      allocations += counter.count();
    }
    rig.pipes.purgeFinished();
    rig.end();
    for (uint32_t i = 0; i < 256; ++i) {
      finite = finite && std::isfinite(out.channel(0)[i]);
      energy += double(out.channel(0)[i]) * out.channel(0)[i];
    }
  }
  EXPECT_TRUE(finite);
  EXPECT_GT(energy, 0.0);
  EXPECT_EQ(allocations, 0u);
}

// Each pipe's block reaches the microphone through its sources' delays: an open pipe from its
// two openings, a stopped one from its mouth, a chimney pipe's two channels at its one source,
// as what leaves both openings at once: the voice counts the flow into the body at the mouth
// and out of it at the chimney, so the chimney's channel is subtracted. The microphone hears
// the blocks the pipe's generator hands on, so delayed.
TEST(SoundRecording, EachPipeArrivesThroughItsSourcesDelays) {
  const ModeledOrgan& organ = test::voiceTestOrgan();
  const RecordingSetup s = organSetup(organ, {1.0f, 0.0f});
  for (uint32_t rank : {0u, 1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "rank " << rank);
    Rig rig(s, organ);
    const PipeRef ref{0, static_cast<int32_t>(rank), 5};
    SamplesChunk alone;
    alone.allocate(2, 256);
    std::vector<float> heard;
    std::vector<double> expected(40 * 256 + 4096, 0.0);
    for (int b = 0; b < 40; ++b) {
      rig.begin();
      if (b == 0) rig.pipes.noteOn({ref}, 0);
      rig.render();
      heard.insert(heard.end(), rig.out.channel(0), rig.out.channel(0) + 256);
      rig.end();

      rig.pipes.generatorFor(ref).first->writeOutput(alone);
      const SoundRecording::Data& d = rig.data();
      const int64_t index = d.pipeIndex(ref);
      ASSERT_GE(index, 0);
      const uint32_t sources = d.sourceCount[index];
      ASSERT_EQ(sources, rank == 0 ? 2u : 1u);
      for (uint32_t j = 0; j < sources; ++j) {
        const size_t delay = static_cast<size_t>(d.channels[0].delays[d.sourceStart[index] + j]);
        ASSERT_LT(delay, 4096u);
        for (uint32_t i = 0; i < 256; ++i) {
          double v = alone.channel(j)[i];
          if (rank == 2) v -= alone.channel(1)[i];  // the chimney's top
          expected[b * 256 + i + delay] += v;
        }
      }
    }
    double peak = 0, worst = 0;
    for (size_t t = 0; t < heard.size(); ++t) {
      peak = std::max(peak, std::fabs(expected[t]));
      worst = std::max(worst, std::fabs(heard[t] - expected[t]));
    }
    EXPECT_GT(peak, 0.01);
    EXPECT_LT(worst, 1e-6 * peak);
  }
}

// A block is a runaway voice's when any sample of either channel is louder than 1000 or not a
// number; the check goes four samples at a time, so the odd sample sits in each place.
TEST(SoundRecording, RunawayBlocksAreToldFromSoundOnes) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    uint32_t frames, channel, at;
    float value;
    bool within;
  } cases[] = {
      {64, 0, 0, 1000.0f, true},   {64, 1, 63, -1000.0f, true}, {64, 0, 0, 1000.5f, false},
      {64, 1, 37, -1001.0f, false}, {64, 0, 5, nan, false},      {64, 1, 6, -inf, false},
      {67, 0, 66, 2000.0f, false},  {67, 1, 65, nan, false},     {67, 1, 66, -999.0f, true},
      {3, 0, 2, inf, false},        {3, 1, 1, 0.5f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, channel " << c.channel << " at "
                                    << c.at << ": " << c.value);
    SamplesChunk block;
    block.allocate(2, c.frames);
    for (uint32_t ch = 0; ch < 2; ++ch)
      for (uint32_t i = 0; i < c.frames; ++i) block.channel(ch)[i] = 0.25f * (i % 7) - 0.75f;
    block.channel(c.channel)[c.at] = c.value;
    EXPECT_EQ(SoundRecording::withinVoiceRange(block), c.within);
  }
}

TEST(SoundRecording, BadNoisePlacementOrSpeedAreWarnedNotFatal) {
  RecordingSetup s = setup();
  s.noiseSources.pop_back();
  s.speedOfSound = 0.0f;
  testing::internal::CaptureStderr();
  Rig rig(s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("1 ambient noise positions given where 2 are needed"), std::string::npos)
      << err;
  EXPECT_NE(err.find("speed of sound 0 is not positive"), std::string::npos) << err;
  rig.block();
  EXPECT_TRUE(rig.data().channels[0].noiseGains.empty());
  EXPECT_EQ(rig.data().channels[0].delays[1], 0);
}

}  // namespace sound_recording_test
}  // namespace vesk
