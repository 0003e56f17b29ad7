/*
 * Checks a seeded noise source that is shaped by equalizer sections. A test builds a Rig from a
 * definition; the Rig publishes the built data through its update manager, takes it over on the
 * real-time side, and then hands out rendered blocks of 64 frames. Generator seeds are drawn from
 * std::rand during the build, so srand has to run before it, and an equal seed gives equal noise.
 */
#include "eng/ambient_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "tests/eng/expect_fatal.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace ambient_noise_test {

constexpr float kRate = 48000.0f;

NoiseDefinition settings(std::vector<EqSectionSpec> sections, float gain = 1.0f) {
  NoiseDefinition d;
  d.sampleRate = kRate;
  d.channels = 2;
  d.gain = gain;
  d.sections = std::move(sections);
  return d;
}

EqSectionSpec section(int32_t type, float f, float q = 0.7071f, float gainDb = 0.0f) {
  EqSectionSpec s;
  s.type = type;
  s.frequency = f;
  s.q = q;
  s.gainDb = gainDb;
  return s;
}

// The member order matters: noise is given the address of m, so m is constructed before it and
// destroyed after it.
struct Rig {
  RtUpdatableManager m;
  AmbientNoise noise{&m};
  SamplesChunk chunk;

  explicit Rig(const NoiseDefinition& d, int seed = 7) {
    // Two channels match the count in settings(); the last test changes the shape to make
    // rendering stop.
    chunk.allocate(2, 64);
    load(d, seed);
  }
  void load(const NoiseDefinition& d, int seed) {
    // Seeding comes directly before the build, because the build draws from rand(). A draw in
    // between would change the noise.
    std::srand(static_cast<unsigned>(seed));
    m.beginUpdate();
    noise.buildData(d);
    m.commitUpdate();
    m.enterRealTimeThread();
    // The new data is adopted only if the acquire succeeds, while the index is released either
    // way. Freed data is reclaimed after leaving the real-time role.
    if (m.acquireForBlock()) noise.rtUpdate();
    m.releaseIndex();
    m.leaveRealTimeThread();
    m.reclaimFreed();
  }
  // Channels are laid end to end: channel 0 fills 0 to 63 and channel 1 fills 64 to 127. A further
  // call continues the noise.
  std::vector<float> block() {
    noise.render(chunk);
    std::vector<float> v;
    for (uint32_t c = 0; c < chunk.channels; ++c)
      v.insert(v.end(), chunk.channel(c), chunk.channel(c) + chunk.frames);
    return v;
  }
  AmbientNoise::Data& data() { return *noise.current<AmbientNoise::Data>(); }
};

TEST(AmbientNoise, WithoutSectionsDeliversTheRawSeededNoise) {
  Rig rig(settings({}));
  const std::vector<float> got = rig.block();
  // Replays the Rig's default seed 7, so the next two draws are the channel seeds, in channel
  // order.
  std::srand(7);
  XorshiftState g[2];
  for (auto& s : g) s.seed(static_cast<uint32_t>(std::rand()));
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t i = 0; i < 64; ++i) {
      const float v = got[c * 64 + i];
      ASSERT_EQ(v, static_cast<float>(g[c].next() / 4294967296.0)) << c << " " << i;
      ASSERT_GE(v, 0.0f);
      ASSERT_LT(v, 1.0f);
    }
  // The two channels are independent streams.
  EXPECT_NE(got[0], got[64]);
}

TEST(AmbientNoise, SameDrawsBeforeTheBuildRepeatTheNoise) {
  Rig a(settings({section(5, 200.0f)}), 11);
  Rig b(settings({section(5, 200.0f)}), 11);
  Rig c(settings({section(5, 200.0f)}), 12);
  const auto va = a.block();
  EXPECT_EQ(va, b.block());
  EXPECT_NE(va, c.block());
}

TEST(AmbientNoise, EachSectionKindShapesTheNoise) {
  const std::vector<float> raw = Rig(settings({})).block();
  // A bypass section leaves the noise times the overall gain.
  const std::vector<float> bypass = Rig(settings({section(0, 1000.0f)}, 0.5f)).block();
  for (size_t i = 0; i < raw.size(); ++i) ASSERT_FLOAT_EQ(bypass[i], 0.5f * raw[i]) << i;
  // The inverted high-pass is the plain one at Q 0.5 with its sign flipped.
  const std::vector<float> hp = Rig(settings({section(5, 300.0f, 0.5f)})).block();
  // The Q of 3 has to be ignored for this to match the plain filter at 0.5.
  const std::vector<float> inv = Rig(settings({section(13, 300.0f, 3.0f)})).block();
  for (size_t i = 0; i < hp.size(); ++i) ASSERT_FLOAT_EQ(inv[i], -hp[i]) << i;
  // A high-pass takes the noise's offset away: the mean drops well below the raw 0.5.
  Rig rig(settings({section(15, 100.0f)}));
  // 200 blocks of 128 values give 25600 samples, so the filter's start from silence weighs little
  // in the mean.
  double mean = 0;
  int count = 0;
  for (int b = 0; b < 200; ++b)
    for (float v : rig.block()) mean += v, ++count;
  EXPECT_LT(std::fabs(mean / count), 0.02);
}

TEST(AmbientNoise, FrequencyNearNyquistIsLoweredAtBuild) {
  // Half the rate is 24000 Hz, so 30000 is lowered to about 23988, while 1000 passes unchanged.
  Rig rig(settings({section(4, 30000.0f), section(4, 1000.0f)}));
  const auto& s = rig.data().equalizer[1].sections;
  EXPECT_FLOAT_EQ(s[0].frequency.target, 0.49975012493753124f * kRate);
  EXPECT_FLOAT_EQ(s[1].frequency.target, 1000.0f);
  for (float v : rig.block()) ASSERT_TRUE(std::isfinite(v));
}

TEST(AmbientNoise, RebuildOfTheSameKindsKeepsTheFilterMemory) {
  Rig rig(settings({section(5, 100.0f), section(1, 1000.0f, 1.0f, 6.0f)}));
  rig.block();
  // A copy, so that the rebuild cannot alter the values compared against.
  const std::vector<float> memory = rig.data().equalizer[0].state;
  rig.load(settings({section(5, 400.0f), section(1, 2000.0f, 1.0f, -3.0f)}), 3);
  EXPECT_EQ(rig.data().equalizer[0].state, memory);
  EXPECT_TRUE(rig.data().equalizer[0].ramping);
  // The new colour is designed at the next block.
  rig.block();
  const float row0 = rig.data().equalizer[0].rows[0];
  float row[4];
  float g;
  // The design takes frequency as a fraction of half the rate, here 400 / 24000.
  designEqSection(5, 400.0f / (0.5f * kRate), 0.7071f, 0.0f, row, g);
  EXPECT_FLOAT_EQ(row0, row[0]);

  // Another kind of section starts from silence.
  rig.load(settings({section(4, 400.0f), section(1, 2000.0f)}), 3);
  for (float v : rig.data().equalizer[0].state) EXPECT_EQ(v, 0.0f);
}

TEST(AmbientNoise, RenderingDoesNotAllocate) {
  Rig rig(settings({section(5, 100.0f), section(2, 300.0f, 0.7f, 3.0f)}));
  // Counting starts after the build, which may allocate.
  test::MallocCounter counter;
  for (int i = 0; i < 10; ++i) rig.noise.render(rig.chunk);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(AmbientNoise, WrongChunkShapesAreInternalErrors) {
  test::expectInternalError(
      [] {
        Rig rig(settings({section(5, 100.0f)}));
        rig.chunk.allocate(2, 100);
        rig.noise.render(rig.chunk);
      },
      "./dsp/parametric_equalizer.h:338");
  test::expectInternalError(
      [] {
        Rig rig(settings({}));
        rig.chunk.allocate(3, 64);
        rig.noise.render(rig.chunk);
      },
      "eng/ambient_noise.cc:36");
}

}  // namespace ambient_noise_test
}  // namespace vesk
