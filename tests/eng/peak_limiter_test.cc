/*
 * Checks the limiter's ceiling, delay, bypass, restart and error stops on generated signals. Rig
 * takes settings through the whole update cycle: they are set between begin and commit, then
 * adopted on the real-time side, and only after that may a chunk be processed. Longer signals are
 * made block by block with a running sample count, so the limiter sees one continuous wave.
 */
#include "eng/peak_limiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "dsp/samples_chunk.h"
#include "tests/eng/expect_fatal.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace peak_limiter_test {

// The shelf gain of 6 dB means the detector is not flat; tests that need an exact bound set it to
// 0.
PeakLimiter::Settings settings(float thresholdDb = -3.0f, float gainDb = -10.0f,
                               float rate = 48000.0f, uint32_t channels = 2) {
  PeakLimiter::Settings s;
  s.enabled = 1;
  s.sampleRate = rate;
  s.channels = channels;
  s.shelfGainDb = 6.0f;
  s.shelfFrequency = 2000.0f;
  s.order = 2;
  s.gainDb = gainDb;
  s.thresholdDb = thresholdDb;
  return s;
}

struct Rig {
  // Must stay declared before limiter, which receives its address: members are built in this order
  // and destroyed in reverse.
  RtUpdatableManager manager;
  PeakLimiter limiter{&manager};

  // Returns whether the update carried a limiter payload.
  bool apply(const PeakLimiter::Settings& s) {
    manager.beginUpdate();
    const uint64_t before = limiter.payloadCount();
    limiter.setData(s);
    // Compared while the update is still open, so the difference comes from setData alone.
    const bool built = limiter.payloadCount() != before;
    manager.commitUpdate();
    manager.enterRealTimeThread();
    if (manager.acquireForBlock()) limiter.rtUpdate();
    manager.releaseIndex();
    manager.leaveRealTimeThread();
    return built;
  }
};

// The phase counts frames, not samples: it advances once for all channels, which therefore carry
// the same wave, and the caller keeps it so that the next block continues without a jump.
void fillSine(SamplesChunk& c, float amplitude, float hz, float rate, uint64_t& phase) {
  for (uint32_t i = 0; i < c.frames; ++i, ++phase)
    for (uint32_t ch = 0; ch < c.channels; ++ch)
      c.channel(ch)[i] = amplitude * std::sin(2.0f * float(M_PI) * hz * float(phase) / rate);
}

// Returns the highest output over 200 blocks of 256 frames, about 1.07 s at 48 kHz, with the onset
// included. The gain must end below 1, or the bound would say nothing about limiting.
float loudSinePeak(const PeakLimiter::Settings& s, float amplitude, float hz) {
  Rig rig;
  rig.apply(s);
  SamplesChunk chunk;
  chunk.allocate(s.channels, 256);
  uint64_t phase = 0;
  float peak = 0.0f;
  for (int block = 0; block < 200; ++block) {
    fillSine(chunk, amplitude, hz, s.sampleRate, phase);
    rig.limiter.process(chunk);
    peak = std::max(peak, chunk.peakAbs());
  }
  EXPECT_LT(rig.limiter.minGain(), 1.0f);
  return peak;
}

// With a flat detector the level is the sample itself and the bound is exact.
TEST(PeakLimiter, LoudSineNeverExceedsTheCeiling) {
  const struct {
    float thresholdDb, amplitude, hz;
  } cases[] = {{0, 4, 440},    {-3, 10, 100},  {-6, 2, 1000},
               {-12, 30, 55},  {-1, 1.5f, 5000}, {-3, 100, 12000}};
  for (const auto& k : cases) {
    PeakLimiter::Settings s = settings(k.thresholdDb);
    s.shelfGainDb = 0.0f;
    // Decibels to amplitude: -6 dB gives 10 to the power -0.3, about 0.501. Each amplitude above
    // exceeds its ceiling, the closest being 1.5 against about 0.891 at -1 dB.
    const float ceiling = std::pow(10.0f, 0.05f * k.thresholdDb);
    const float peak = loudSinePeak(s, k.amplitude, k.hz);
    EXPECT_LE(peak, ceiling) << k.thresholdDb << " dB, " << k.amplitude << " at " << k.hz;
    EXPECT_GT(peak, 0.9f * ceiling) << "limiting should not crush the signal";
  }
}

// A smoothing detector follows the envelope: peaks stay near the ceiling, far below the input.
TEST(PeakLimiter, SmoothingDetectorKeepsLoudSinesNearTheCeiling) {
  for (float hz : {55.0f, 440.0f, 1000.0f}) {
    PeakLimiter::Settings s = settings(-6.0f);
    s.shelfGainDb = -3.0f;
    const float ceiling = std::pow(10.0f, -0.3f);
    const float peak = loudSinePeak(s, 20.0f, hz);
    // With the ceiling at about 0.501 the peak may lie between roughly 0.35 and 0.70, for an input
    // of 20.
    EXPECT_LE(peak, 1.4f * ceiling) << hz;
    EXPECT_GT(peak, 0.7f * ceiling) << hz;
  }
}

TEST(PeakLimiter, NoNaNForAnyGainDb) {
  // The loop below ends at 9.75, so 9.999 is added to come close to 10 from below.
  std::vector<float> gains = {NAN, -INFINITY, 9.999f};
  for (float g = -120.0f; g < 10.0f; g += 0.25f) gains.push_back(g);
  for (float gainDb : gains) {
    Rig rig;
    rig.apply(settings(-3.0f, gainDb));
    SamplesChunk chunk;
    chunk.allocate(2, 64);
    uint64_t phase = 0;
    bool finite = true;
    // Sweep the level through the knee, where the root's argument can turn negative.
    for (int block = 0; block < 60 && finite; ++block) {
      // The amplitude grows from 0 to 1.18 and passes the ceiling of about 0.708 at block 36.
      fillSine(chunk, 0.02f * float(block), 300.0f, 48000.0f, phase);
      rig.limiter.process(chunk);
      for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 64; ++i) finite = finite && std::isfinite(chunk.channel(c)[i]);
      finite = finite && std::isfinite(rig.limiter.minGain());
    }
    EXPECT_TRUE(finite) << "gain_db " << gainDb;
  }
}

TEST(PeakLimiter, InactiveLimiterPassesAudioUnchanged) {
  PeakLimiter::Settings off = settings();
  off.enabled = 0;
  // Still enabled, but a threshold this low must act like the limiter being switched off.
  PeakLimiter::Settings floor = settings(-200.0f);
  for (const auto& s : {off, floor}) {
    Rig rig;
    rig.apply(s);
    SamplesChunk chunk;
    chunk.allocate(2, 64);
    uint64_t phase = 0;
    fillSine(chunk, 5.0f, 440.0f, 48000.0f, phase);
    std::vector<float> before(chunk.channel(0), chunk.channel(0) + 64);
    rig.limiter.process(chunk);
    EXPECT_EQ(std::vector<float>(chunk.channel(0), chunk.channel(0) + 64), before);
    EXPECT_EQ(rig.limiter.minGain(), 1.0f);
  }
}

TEST(PeakLimiter, SmallSignalIsDelayedByTheDetectorPeakAndScaledByTheCeiling) {
  Rig rig;
  PeakLimiter::Settings s = settings(-6.0f);
  s.shelfGainDb = -40.0f;  // smoothing enough for the response to peak late
  s.shelfFrequency = 200.0f;
  rig.apply(s);
  const uint64_t delay = rig.limiter.current<PeakLimiter::Data>()->channelStates[0].delay;
  ASSERT_GE(delay, 1u);
  ASSERT_LE(delay, 48u);  // the impulse search spans 1 ms
  SamplesChunk chunk;
  chunk.allocate(2, 64);
  // Far below the ceiling of about 0.501, so the gain stays at 1 and the sample comes out near
  // 0.0005. The delay of at most 48 frames keeps it inside this chunk of 64.
  chunk.channel(0)[0] = 1e-3f;
  rig.limiter.process(chunk);
  const float ceiling = std::pow(10.0f, -0.3f);
  for (uint32_t i = 0; i < 64; ++i)
    EXPECT_NEAR(chunk.channel(0)[i], i == delay ? 1e-3f * ceiling : 0.0f, 1e-6f) << i;
}

TEST(PeakLimiter, ImpulseSearchSpansOneMillisecond) {
  // One millisecond is 48 frames at 48000 Hz and 44.1, cut to 44, at 44100 Hz. A response still
  // rising at the end puts its peak on the last frame searched, 47 or 43.
  for (const auto& [rate, window] : {std::pair{48000.0f, 48u}, std::pair{44100.0f, 44u}}) {
    Rig rig;
    PeakLimiter::Settings s = settings(-6.0f, -10.0f, rate);
    s.shelfGainDb = -60.0f;  // a slow detector whose response peaks after the window
    s.shelfFrequency = 100.0f;
    rig.apply(s);
    EXPECT_EQ(rig.limiter.current<PeakLimiter::Data>()->channelStates[0].delay, window - 1);
  }
}

TEST(PeakLimiter, TrailingFramesBeyondAMultipleOfFourAreLeftUntouched) {
  Rig rig;
  rig.apply(settings(-6.0f));
  SamplesChunk chunk;
  // 66 is 16 groups of four and two frames over, so frame 63 is the last one processed.
  chunk.allocate(2, 66);
  for (uint32_t i = 0; i < 66; ++i) chunk.channel(0)[i] = chunk.channel(1)[i] = 3.0f;
  rig.limiter.process(chunk);
  EXPECT_EQ(chunk.channel(0)[64], 3.0f);
  EXPECT_EQ(chunk.channel(1)[65], 3.0f);
  EXPECT_NE(chunk.channel(0)[63], 3.0f);
}

TEST(PeakLimiter, EqualSettingsBuildNothingUnlessNothingWasBuilt) {
  Rig rig;
  EXPECT_TRUE(rig.apply(settings()));
  EXPECT_FALSE(rig.apply(settings()));
  EXPECT_TRUE(rig.apply(settings(-4.0f)));
  Rig fresh;
  EXPECT_TRUE(fresh.apply(settings()));  // equal to the stored defaults is irrelevant here
}

TEST(PeakLimiter, SettingsChangeRestartsFromEmptyDelayLinesWithAntiClicksTriggered) {
  Rig rig;
  rig.apply(settings(-6.0f));
  SamplesChunk chunk;
  chunk.allocate(2, 64);
  uint64_t phase = 0;
  // Loud enough to fill the delay lines and pull the gain down, so anything kept across the change
  // would show below.
  fillSine(chunk, 2.0f, 440.0f, 48000.0f, phase);
  rig.limiter.process(chunk);
  rig.apply(settings(-5.0f));
  const auto* d = rig.limiter.current<PeakLimiter::Data>();
  for (const auto& st : d->antiClickIn.states()) EXPECT_TRUE(st.triggered);
  for (const auto& st : d->antiClickOut.states()) EXPECT_TRUE(st.triggered);
  for (const auto& st : d->channelStates)
    for (float v : st.ring) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(rig.limiter.holdFrames(), 4800u);
  EXPECT_EQ(rig.limiter.minGain(), 1.0f);
}

TEST(PeakLimiter, ProcessDoesNotAllocate) {
  Rig rig;
  rig.apply(settings());
  SamplesChunk chunk;
  chunk.allocate(2, 256);
  uint64_t phase = 0;
  fillSine(chunk, 3.0f, 440.0f, 48000.0f, phase);
  // Requested before counting starts, so whatever process does about the reset is counted too.
  rig.limiter.requestReset();
  test::MallocCounter counter;
  rig.limiter.process(chunk);
  rig.limiter.process(chunk);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

TEST(PeakLimiter, MisuseStopsWithItsLocation) {
  for (int32_t order : {0, 10}) {
    test::expectInternalError([order] {
      Rig rig;
      auto s = settings();
      s.order = order;
      rig.apply(s);
    }, "eng/peak_limiter.cc:171");
  }
  test::expectInternalError([] {
    Rig rig;
    auto s = settings();
    // Order 3 passes the limiter's own range check and stops only in the filter code.
    s.order = 3;
    rig.apply(s);
  }, "dsp/filter.cc:896");
  test::expectInternalError([] {
    Rig rig;
    SamplesChunk chunk;
    chunk.allocate(2, 64);
    // No settings were ever applied, so there is no data to process with.
    rig.limiter.process(chunk);
  }, "eng/peak_limiter.cc:236");
}

}  // namespace peak_limiter_test
}  // namespace vesk
