// The audio processor driven as a host drives it: MIDI buffers in, audio blocks out, for
// several channel counts and block sizes, with the allocator watched on every block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "eng/vorgan.h"
#include "tests/plugin/processor_fixture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

using test::ProcessorHost;
using test::TimedMidi;

constexpr double kRate = 48000.0;
constexpr double kSeconds = 3.0;
constexpr double kRelease = 2.0;
const int kChord[] = {60, 64, 67};

struct Rendered {
  std::vector<std::vector<float>> channels;
  uint64_t allocationsAfterFirstBlock = 0;
  int blocks = 0;
};

// A C-major chord on the first manual (MIDI channel 1) from the very first block after
// prepareToPlay: C and E at its first frame, G 100 frames later, all released at kRelease.
std::vector<TimedMidi> chord() {
  std::vector<TimedMidi> events;
  for (int i = 0; i < 3; ++i) {
    const int64_t on = i < 2 ? 0 : 100;
    events.push_back({on, juce::MidiMessage::noteOn(1, kChord[i], juce::uint8(100))});
    events.push_back({static_cast<int64_t>(kRelease * kRate), juce::MidiMessage::noteOff(1, kChord[i])});
  }
  return events;
}

Rendered render(BrovaneJucePlugin& p, int outputs, int block, const std::vector<TimedMidi>& events) {
  Rendered r;
  const auto total = static_cast<int64_t>(kSeconds * kRate);
  r.channels.assign(outputs, std::vector<float>());
  juce::AudioBuffer<float> buffer(outputs, block);
  juce::MidiBuffer midi;
  midi.ensureSize(4096);
  for (int64_t start = 0; start < total; start += block) {
    test::eventsOfBlock(events, start, block, midi);
    buffer.clear();
    if (r.blocks == 0) {
      p.processBlock(buffer, midi);
    } else {
      test::MallocCounter counter;
      p.processBlock(buffer, midi);
      r.allocationsAfterFirstBlock += counter.count() + counter.frees();
    }
    ++r.blocks;
    for (int c = 0; c < outputs; ++c)
      r.channels[c].insert(r.channels[c].end(), buffer.getReadPointer(c),
                           buffer.getReadPointer(c) + block);
  }
  return r;
}

struct Case {
  int outputs;
  int block;
};

class ProcessorRender : public ::testing::TestWithParam<Case> {};

TEST_P(ProcessorRender, ChordSoundsInTuneBelowFullScaleAndDecaysWithoutAllocating) {
  const Case c = GetParam();
  ProcessorHost host;
  auto p = host.make(c.outputs, kRate, c.block);
  // Rendered faster than real time, as an off-line host renders: live, the reverb's tail would
  // fall behind a background that never gets the time a device's period gives it.
  p->setNonRealtime(true);
  const Rendered r = render(*p, c.outputs, c.block, chord());

  EXPECT_EQ(r.allocationsAfterFirstBlock, 0u) << "over " << r.blocks - 1 << " blocks";
  for (int ch = 0; ch < c.outputs; ++ch) {
    float peak = 0;
    for (float v : r.channels[ch]) {
      ASSERT_TRUE(std::isfinite(v)) << "channel " << ch;
      peak = std::max(peak, std::fabs(v));
    }
    EXPECT_LT(peak, 1.0f) << "channel " << ch;
  }

  const std::vector<float>& left = r.channels[0];
  const auto at = [](double s) { return static_cast<size_t>(s * kRate); };
  for (int note : kChord) {
    const double expected = 440.0 * std::pow(2.0, (note - 69) / 12.0);
    const double f = test::measureFrequency(left, at(0.9), at(1.0), kRate, expected);
    EXPECT_NEAR(1200 * std::log2(f / expected), 0.0, 3.0) << "note " << note;
  }
  const double held = test::levelDb(left, at(1.4), at(0.5));
  const double afterRelease = test::levelDb(left, at(kRelease + 0.2), at(0.2));
  const double end = test::levelDb(left, at(kSeconds - 0.2), at(0.2));
  EXPECT_GT(held, -40.0);
  EXPECT_LT(afterRelease, held - 6.0);
  EXPECT_LT(end, afterRelease - 6.0);

  // Channels beyond the organ's own: a third is silent, a fifth and sixth repeat the first
  // two; a stereo pair carries two different microphones.
  if (c.outputs == 3) {
    for (float v : r.channels[2]) ASSERT_EQ(v, 0.0f);
  }
  if (c.outputs >= 2) {
    EXPECT_NE(r.channels[0], r.channels[1]);
  }
  if (c.outputs == 6) {
    EXPECT_EQ(r.channels[4], r.channels[0]);
    EXPECT_EQ(r.channels[5], r.channels[1]);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizers the shortest block, an odd one, a long one and the widest mapping run
// every path; the normal build renders every shape.
const Case kRenderCases[] = {{2, 16}, {2, 333}, {2, 20000}, {6, 256}};
#else
const Case kRenderCases[] = {{2, 256}, {1, 256}, {3, 256}, {6, 256},
                             {2, 16},  {2, 20000}, {2, 333}};
#endif
INSTANTIATE_TEST_SUITE_P(
    ChannelsAndBlocks, ProcessorRender, ::testing::ValuesIn(kRenderCases),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::to_string(info.param.outputs) + "Channels" + std::to_string(info.param.block) +
             "Frames";
    });

}  // namespace
}  // namespace vesk
