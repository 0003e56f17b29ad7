/*
 * Tests how the room reverb takes over new settings while audio is running. A Rig plays both
 * sides: configure() stands for the control thread that publishes payloads, and run() for the
 * audio thread that adopts the newest one and processes a block in place. Most cases change one
 * setting and then look at the number of payloads, the address of the algorithmic engine or the
 * sound itself. The central rule is that gain changes keep the engine and its tail, while changes
 * to what the engine is built from replace it.
 */
#include "rev/room_reverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "dsp/fft_conv_fftw.h"
#include "eng/mtconvolver.h"
#include "rev/algo_reverb.h"
#include "rev/reverb_impulse_manager.h"
#include "tests/eng/expect_fatal.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace room_reverb_test {

// A short kind 3 definition with two sets of comb delays of different length, five and three.
ReverbDefinition legacyRoom() {
  ReverbDefinition d;
  d.id = "old-default";
  d.kind = 3;
  d.earlyGain = 0.03f;
  d.distanceOffset = 0.5f;
  d.spareFactor = 1.8f;
  d.durationExponent = 1.0f;
  d.tapPositions = {{0, 0.475f, 0.8833f, 1}, {0, 0.5205f, 0.8963f, 1.0058f}};
  d.combDelays = {{0.0803f, 0.0808f, 0.082f, 0.0824f, 0.088f}, {0.0806f, 0.0807f, 0.0836f}};
  d.filterOrder = 14;
  d.filterCutoff = 2200;
  d.allpassDelays = {0.0028125f, 0.0042625f};
  d.allpassGains = {0.4f, 0.55f};
  ReverbSource s;
  s.room_size = 15;
  s.rv_duration = 0.9f;
  d.sources = {s};
  return d;
}

RoomReverbConfig legacyConfig() {
  RoomReverbConfig c;
  c.definition = legacyRoom();
  c.blockSize = 64;
  c.channels = 2;
  // Full wet and no dry signal, so that what comes out is reverb alone and can be compared
  // directly.
  c.wetGains = {1.0f, 1.0f};
  c.dryGains = {0.0f, 0.0f};
  return c;
}

struct Rig {
  explicit Rig(float rate = 44100.0f) : rate(rate) {}
  // The two updates are nested: the convolver's opens after the manager's and commits before it,
  // and the room is configured while both are open. The block size of 64 matches legacyConfig().
  void configure(const RoomReverbConfig& c) {
    manager.beginUpdate();
    conv.beginUpdate({64, rate, true});
    room.configure(c);
    conv.commitUpdate();
    manager.commitUpdate();
  }
  // One block; an impulse on both channels when `impulse` is set.
  const SamplesChunk& block(bool impulse = false) {
    // Allocates on the first call only; the tail test counts allocations while blocks run and
    // would otherwise see this one.
    if (chunk.channels != 2) chunk.allocate(2, 64);
    // Processing happens in place, so the chunk still holds the previous output and must be
    // cleared before the impulse is set.
    std::fill(chunk.channel(0), chunk.channel(0) + 64, 0.0f);
    std::fill(chunk.channel(1), chunk.channel(1) + 64, 0.0f);
    chunk.channel(0)[0] = chunk.channel(1)[0] = impulse ? 1.0f : 0.0f;
    run();
    return chunk;
  }
  // Order of an audio block: pick up the committed state, let convolver and room adopt it, release
  // the index, then process.
  void run() {
    manager.enterRealTimeThread();
    manager.acquireForBlock();
    conv.rtUpdate();
    room.rtUpdate();
    manager.releaseIndex();
    room.process(chunk);
    manager.leaveRealTimeThread();
  }
  RoomReverb::Data* current() { return room.current<RoomReverb::Data>(); }

  float rate;
  // Declared before the objects that hold pointers to them, so they are built first and destroyed
  // last.
  FFTW_ConvBlockFactory factory;
  RtUpdatableManager manager;
  MTConvolver conv{&manager, &factory};
  RoomReverb room{&manager, &conv};
  SamplesChunk chunk;
};

TEST(RoomReverb, IdenticalConfigurationPublishesNothing) {
  Rig r;
  r.configure(legacyConfig());
  r.configure(legacyConfig());
  EXPECT_EQ(r.room.payloadCount(), 1u);
}

// Two rigs receive the same impulse and only one of them changes its gains. The other, scaled by
// 0.5 and 0.25, gives the expected output, so a restarted or interrupted tail shows up as a
// difference.
TEST(RoomReverb, GainChangeKeepsTheRunningTail) {
  Rig r, ref;
  RoomReverbConfig c = legacyConfig();
  r.configure(c);
  ref.configure(c);
  r.block(true);
  ref.block(true);
  for (int k = 0; k < 20; ++k) {
    r.block();
    ref.block();
  }
  const AlgoReverb* engine = r.current()->algo;
  c.wetGains = {0.5f, 0.25f};
  r.configure(c);
  EXPECT_EQ(r.room.payloadCount(), 2u);
  // Starts after configure(), which may allocate; from here on, only audio blocks run, and they
  // must not allocate at all.
  test::MallocCounter counter;
  double worst = 0, peak = 0;
  for (int k = 0; k < 40; ++k) {
    const SamplesChunk& a = r.block();
    const SamplesChunk& b = ref.block();
    if (k == 0) {
      EXPECT_EQ(r.current()->algo, engine);
    }
    // Eight blocks are 512 samples, about 12 ms.
    if (k < 8) continue;  // the output smoothing of the switch has died away
    for (uint32_t ch = 0; ch < 2; ++ch)
      for (int i = 0; i < 64; ++i) {
        const double want = b.channel(ch)[i] * (ch == 0 ? 0.5 : 0.25);
        worst = std::max(worst, std::fabs(a.channel(ch)[i] - want));
        peak = std::max(peak, std::fabs(want));
      }
  }
  EXPECT_EQ(counter.count(), 0u);
  // Without a minimum level, two silent outputs would pass the comparison.
  EXPECT_GT(peak, 1e-4);
  EXPECT_LT(worst, 1e-4 * peak);
}

TEST(RoomReverb, OnlyRoomSizeAndDurationRebuildTheAlgorithmicEngine) {
  struct Case {
    const char* what;
    void (*change)(ReverbSource&);
    bool rebuilds;
  };
  const Case cases[] = {
      {"room_size", [](ReverbSource& s) { s.room_size = 20; }, true},
      {"rv_duration", [](ReverbSource& s) { s.rv_duration = 2; }, true},
      {"predelay", [](ReverbSource& s) { s.predelay = 0.1f; }, false},
      {"tone_control", [](ReverbSource& s) { s.tone_control = 3; }, false},
      {"resampling_factor", [](ReverbSource& s) { s.resampling_factor = 2; }, false},
      {"reflections_db", [](ReverbSource& s) { s.reflections_db = -3; }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new rig per case keeps one change from leaking into the next.
    Rig r;
    RoomReverbConfig c = legacyConfig();
    r.configure(c);
    r.block();
    const AlgoReverb* before = r.current()->algo;
    k.change(c.definition.sources[0]);
    c.wetGains = {0.9f, 0.9f};  // a gain change too, so that something is always published
    r.configure(c);
    r.block();
    EXPECT_EQ(r.current()->algo != before, k.rebuilds);
  }
}

TEST(RoomReverb, SettingsChangesAlwaysRebuild) {
  Rig r;
  RoomReverbConfig c = legacyConfig();
  r.configure(c);
  c.channels = 3;
  // The gain lists need one entry per channel, so they grow together with the channel count.
  c.wetGains = c.dryGains = {1, 1, 1};
  r.configure(c);
  EXPECT_EQ(r.room.payloadCount(), 2u);
  c.enabled = false;
  r.configure(c);
  EXPECT_EQ(r.room.payloadCount(), 3u);
}

// Wet gains stay at 1 but must add nothing: 0.25 comes out as 0.125 and 0.5, the dry gains alone.
// The first block lets the new configuration take hold, and the second one is measured.
TEST(RoomReverb, DisabledReverbPassesTheDrySignal) {
  Rig r;
  RoomReverbConfig c = legacyConfig();
  c.enabled = false;
  c.dryGains = {0.5f, 2.0f};
  r.configure(c);
  r.chunk.allocate(2, 64);
  for (int i = 0; i < 64; ++i) r.chunk.channel(0)[i] = r.chunk.channel(1)[i] = 0.25f;
  r.run();
  // The first run has overwritten the chunk, so the input is filled in again.
  r.chunk.allocate(2, 64);
  for (int i = 0; i < 64; ++i) r.chunk.channel(0)[i] = r.chunk.channel(1)[i] = 0.25f;
  r.run();
  EXPECT_FLOAT_EQ(r.chunk.channel(0)[10], 0.125f);
  EXPECT_FLOAT_EQ(r.chunk.channel(1)[10], 0.5f);
}

// A rebuild and a gain change both committed before the audio thread runs: the gain-only
// payload takes over the engine the audio thread never saw.
TEST(RoomReverb, GainPayloadInheritsAnUnadoptedEngine) {
  Rig r;
  RoomReverbConfig c = legacyConfig();
  r.configure(c);
  r.block();
  const AlgoReverb* first = r.current()->algo;
  c.definition.sources[0].room_size = 25;
  r.configure(c);
  c.wetGains = {0.3f, 0.3f};
  r.configure(c);
  r.block();
  ASSERT_NE(r.current()->algo, nullptr);
  EXPECT_NE(r.current()->algo, first);
  // The payload must count as bringing its own engine. Marked as reuse, it would have the audio
  // thread keep the old one, built for the previous room size.
  EXPECT_FALSE(r.current()->reuse);
  EXPECT_EQ(r.current()->wetGains, c.wetGains);
}

TEST(RoomReverb, ClearSilencesTheAlgorithmicTail) {
  Rig r;
  r.configure(legacyConfig());
  r.block(true);
  float before = 0;
  for (int k = 0; k < 40; ++k) before = std::max(before, r.block().peakAbs());
  EXPECT_GT(before, 1e-4f);
  // The peak is taken from the very next block on, so the clear must work at once, not after a
  // fade.
  r.room.requestClear();
  float peak = 0;
  for (int k = 0; k < 50; ++k) peak = std::max(peak, r.block().peakAbs());
  EXPECT_LT(peak, 1e-15f);
}

TEST(RoomReverb, ImpulsesFromSamplesRunThroughTheConvolver) {
  ImpulseData data;
  // The data is declared before the rig and so outlives it, which matters because the
  // configuration holds only a pointer to it.
  data.sampleRate = 44100;
  data.channels = 2;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(2 * 8000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = u(rng) * std::exp(-float(i) / 4000.0f);
  data.samples = SimdVector(v);
  Rig r;
  RoomReverbConfig c = legacyConfig();
  // Drops the legacy tables, so that nothing of the algorithmic definition is left in the kind 2
  // one.
  c.definition = ReverbDefinition();
  c.definition.kind = 2;
  c.definition.channelDelays = {0};
  ReverbSource s;
  s.room_size = 15;
  s.rv_duration = 1;
  s.resampling_factor = 1;
  c.definition.sources = {s};
  c.impulseData = &data;
  r.configure(c);
  ASSERT_NE(ReverbImpulseManager::impulses(r.room.impulseManager()), nullptr);
  r.block(true);
  float peak = 0;
  for (int k = 0; k < 40; ++k) peak = std::max(peak, r.block().peakAbs());
  EXPECT_GT(peak, 0.0f);
  EXPECT_EQ(r.current()->algo, nullptr);
  ASSERT_NE(r.current()->convolutionKey, nullptr);
  EXPECT_EQ(*r.current()->convolutionKey, RoomReverb::kConvolutionKey);
  // Same impulses, new gains: the convolver entry is kept.
  c.wetGains = {0.5f, 0.5f};
  r.configure(c);
  r.block();
  // The room publishes a second payload for the gains, while the convolver stays at its first.
  EXPECT_EQ(r.room.payloadCount(), 2u);
  EXPECT_EQ(r.conv.payloadCount(), 1u);
}

// Calls process() directly, without the adoption steps of run(), so no payload is current. The
// expected text again names the source line of the check.
TEST(RoomReverb, BlockBeforeAnyPayloadIsAnInternalError) {
  test::expectInternalError(
      [] {
        Rig r;
        r.chunk.allocate(2, 64);
        r.room.process(r.chunk);
      },
      "rev/room_reverb.cc:438");
}

}  // namespace room_reverb_test
}  // namespace vesk
