/*
 * Tests partitioned convolution from its description to its output: a list of impulse signals,
 * routes and up to three block lengths goes to setPartitions, and process then turns one chunk of
 * s0 frames per channel into another. Output is compared with slow time-domain sums over the whole
 * input so far, since state carries from call to call. Digests identify the impulses, so they
 * decide whether a new description keeps that state or rebuilds it. The one-shot convolveSignal
 * has its own reference sum, and calls that stop the program run in a child process.
 */
#include "dsp/fft_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bas/crypto/md5.h"
#include "dsp/fft_conv_fftw.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace fft_conv_test {

// Marks a level that is not in use. With s1 disabled, s2 must be disabled as well.
constexpr uint64_t U = ConvPartitionList::kDisabled;

// Runs the body in a child because the failing check ends its process. The location has to follow
// the check when it moves within its source file.
void expectInternalError(const std::function<void()>& body, const std::string& location) {
  const test::ChildResult r = test::runInChild(body);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Internal Error [" + location + "]"), std::string::npos) << r.err;
}

// The envelope falls as exp(-decay * i). A decay of 3 / n leaves about 5 percent at the end, and
// the default 0 keeps the noise level. The seed makes it repeatable.
std::vector<float> randomSignal(size_t n, uint32_t seed, double decay = 0.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = dist(rng) * static_cast<float>(std::exp(-decay * double(i)));
  }
  return v;
}

// The digest is taken over the raw bytes of the samples, so equal samples give equal digests. The
// slice spans the whole vector; view narrows it without copying the samples.
ConvSignal makeSignal(const std::vector<float>& samples) {
  ConvSignal s;
  s.impulse = SharedSimdVector(SimdVector(samples));
  s.sliceStart = 0;
  s.sliceLength = samples.size();
  MD5 md5;
  md5.process(samples.data(), samples.size() * sizeof(float));
  memcpy(s.digest, md5.digest(), 16);
  return s;
}

// Convolver, its input and output chunks, and the whole input so far per channel.
struct Rig {
  Rig(const ConvPartitionList& list, uint32_t inChannels, uint32_t outChannels)
      : conv(&factory) {
    conv.setPartitions(list);
    in.allocate(inChannels, static_cast<uint32_t>(list.s0));
    out.allocate(outChannels, static_cast<uint32_t>(list.s0));
  }
  // Declared before conv, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse, so the factory outlives the convolver and its blocks.
  FFTW_ConvBlockFactory factory;
  FftConvolver conv;
  SamplesChunk in, out;
};

// y_o[n] = sum over routes to o of gain x (x_in * h_signal)[n], from sparse inputs.
std::vector<std::vector<double>> direct(const ConvPartitionList& list,
                                        const std::vector<std::vector<float>>& inputs,
                                        size_t outChannels) {
  // Inputs must be as long as the first one, and outChannels must be larger than the highest
  // output in the routes.
  const size_t n = inputs[0].size();
  std::vector<std::vector<double>> y(outChannels, std::vector<double>(n, 0.0));
  for (const ConvEntry& r : list.routes) {
    const ConvSignal& s = list.signals[r.signal];
    const float* h = s.impulse.vector->base + s.sliceStart;
    const std::vector<float>& x = inputs[r.input];
    for (size_t k = 0; k < n; ++k) {
      // The cost grows with the number of non-zero input samples times the slice length, so
      // skipping zeros is what makes long impulses affordable.
      if (x[k] == 0.0f) continue;
      const double xk = double(x[k]) * r.gain;
      // Routes into the same output add up, and whatever would ring on past the input's length is
      // cut off.
      for (size_t m = 0; m < s.sliceLength && k + m < n; ++m) y[r.output][k + m] += xk * h[m];
    }
  }
  return y;
}

// Block lengths of the three levels, shortest first; s0 is also the number of frames per call.
struct Plan {
  uint64_t s0, s1, s2;
};

// Inputs made of random bursts separated by silent blocks (so the silent-block paths run
// too); one block in `odds` carries sound, a quarter of those all through. Sparse inputs keep
// the direct reference affordable for long impulses.
std::vector<float> burstyInput(size_t n, uint64_t block, uint32_t seed, uint32_t odds = 2) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n, 0.0f);
  for (size_t b = 0; b * block < n; ++b) {
    if (rng() % odds != 0) continue;
    // A burst is either as long as a block or 1 to 3 samples short.
    const size_t len = rng() % 4 == 0 ? block : 1 + rng() % 3;
    // The start is drawn anywhere in the block, so a burst may run on into the next block; the
    // loop below cuts it at the end of the signal.
    const size_t at = b * block + rng() % block;
    for (size_t i = at; i < at + len && i < n; ++i) x[i] = dist(rng);
  }
  return x;
}

TEST(ConvPartitionList, BlockSizeRounding) {
  struct Case {
    uint64_t in[3], want[3];
  };
  // Each length is rounded up to a multiple of the one before it and disabled if that makes them
  // equal. From 32/48/130, 48 becomes 64 and 130 becomes 3 * 64 = 192; from 32/48/50, the third
  // also becomes 64 and drops out. Losing the second level loses the third as well.
  const Case cases[] = {
      {{16, 60, 100}, {16, 64, 128}}, {{16, 16, 128}, {16, U, U}},
      {{64, 128, 128}, {64, 128, U}}, {{16, 0, 0}, {16, U, U}},
      {{64, 512, 4096}, {64, 512, 4096}}, {{64, 1024, 2048}, {64, 1024, 2048}},
      {{64, U, 256}, {64, U, U}}, {{32, 48, 50}, {32, 64, U}}, {{32, 48, 130}, {32, 64, 192}},
  };
  for (const Case& c : cases) {
    ConvPartitionList l;
    l.setBlockSizes(c.in[0], c.in[1], c.in[2]);
    EXPECT_EQ(l.s0, c.want[0]);
    EXPECT_EQ(l.s1, c.want[1]) << c.in[0] << "/" << c.in[1] << "/" << c.in[2];
    EXPECT_EQ(l.s2, c.want[2]) << c.in[0] << "/" << c.in[1] << "/" << c.in[2];
  }
}

TEST(SharedSimdVector, CountsSharesAndFreesWithTheLast) {
  SharedSimdVector a(SimdVector(std::vector<float>{1, 2, 3}));
  EXPECT_EQ(a.useCount(), 1u);
  SharedSimdVector b(a);
  SharedSimdVector c;
  // A third owner of the same vector, so the count is 3 without a copy of the samples.
  c = b;
  EXPECT_EQ(a.useCount(), 3u);
  EXPECT_EQ(c.vector, a.vector);
  b.reset();
  EXPECT_EQ(b.vector, nullptr);
  EXPECT_EQ(b.count, nullptr);
  EXPECT_EQ(a.useCount(), 2u);
  // Moving hands over the share: the source is left null and the count stays at 2.
  SharedSimdVector d(std::move(c));
  EXPECT_EQ(c.vector, nullptr);
  EXPECT_EQ(a.useCount(), 2u);
  d.reset();
  EXPECT_EQ(a.useCount(), 1u);
  EXPECT_EQ((*a.vector)[2], 3.0f);
}

TEST(ConvPartitionList, ViewsClampToTheVectorAndMixTheBoundsIntoTheDigest) {
  const ConvSignal s = makeSignal(randomSignal(1000, 3));
  const ConvSignal head = s.view(0, 256);
  EXPECT_EQ(head.impulse.vector, s.impulse.vector);
  EXPECT_EQ(head.sliceStart, 0u);
  EXPECT_EQ(head.sliceLength, 256u);
  // The end is cut to the 1000 samples there are, so 1000 - 256 = 744 remain. A view that starts
  // at the very end becomes an empty slice at 0.
  const ConvSignal tail = s.view(256, 10000000);
  EXPECT_EQ(tail.sliceStart, 256u);
  EXPECT_EQ(tail.sliceLength, 744u);
  const ConvSignal past = s.view(1000, 2000);
  EXPECT_EQ(past.sliceStart, 0u);
  EXPECT_EQ(past.sliceLength, 0u);
  // The signal and its three views each hold a share of the one vector.
  EXPECT_EQ(s.impulse.useCount(), 4u);

  // Both bounds are written as 64-bit little-endian numbers, and the MD5 of these 16 bytes is
  // combined with the signal's digest by XOR. The end goes in as requested, not as clamped, so two
  // requests for the same samples can have different digests.
  uint8_t bounds[16] = {};
  bounds[0] = 0x00;
  bounds[1] = 0x01;  // start 256
  bounds[8] = 0x80;
  bounds[9] = 0x96;
  bounds[10] = 0x98;  // end 10000000 = 0x989680
  MD5 md5;
  md5.process(bounds, 16);
  const uint8_t* d = md5.digest();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(tail.digest[i], s.digest[i] ^ d[i]);
  EXPECT_NE(memcmp(head.digest, tail.digest, 16), 0);
  expectInternalError([&] { s.view(6, 100); }, "dsp/fft_conv.cc:560");
}

TEST(ConvPartitionList, CompactDropsUnusedSignalsAndRenumbers) {
  ConvPartitionList l;
  for (int i = 0; i < 4; ++i) l.signals.push_back(makeSignal(randomSignal(8, i)));
  const SimdVector* v1 = l.signals[1].impulse.vector;
  const SimdVector* v3 = l.signals[3].impulse.vector;
  // The fields are input, output, signal and gain. Signals 0 and 2 have no route, so they are the
  // ones to go.
  l.routes = {{0, 0, 3, 1.0f}, {1, 1, 1, 0.5f}, {0, 1, 3, 0.25f}};
  ConvPartitionList copy;
  // Copies the routes but takes no share in the signals.
  copy.assignPartitions(l);
  EXPECT_EQ(copy.routes.size(), 3u);
  EXPECT_TRUE(copy.signals.empty());
  l.compact();
  ASSERT_EQ(l.signals.size(), 2u);
  EXPECT_EQ(l.signals[0].impulse.vector, v1);
  EXPECT_EQ(l.signals[1].impulse.vector, v3);
  // The kept signals stay in order, so old number 1 becomes 0 and old 3 becomes 1; routes must be
  // renumbered along with them.
  EXPECT_EQ(l.routes[0].signal, 1u);
  EXPECT_EQ(l.routes[1].signal, 0u);
  EXPECT_EQ(l.routes[2].signal, 1u);
  // No signal 7 exists, and compact must stop rather than read past the list.
  l.routes.push_back({0, 0, 7, 1.0f});
  expectInternalError([&] { l.compact(); }, "dsp/fft_conv.cc:590");
  l.clear();
  EXPECT_TRUE(l.signals.empty());
  EXPECT_TRUE(l.routes.empty());
}

TEST(FftConvolver, LevelsSplitTheImpulseAsPlanned) {
  ConvPartitionList l;
  l.signals.push_back(makeSignal(randomSignal(1000, 1)));
  l.routes.push_back({0, 0, 0, 1.0f});
  l.setBlockSizes(16, 64, 256);
  FFTW_ConvBlockFactory f;
  FftConvolver c(&f);
  c.setPartitions(l);
  EXPECT_EQ(c.levelCount, 3u);
  // Each level runs up to twice the next level's block length: 8 * 16 = 128, then 6 * 64 more up
  // to 512, then 2 * 256 for the remaining 488 samples, the last partition being padded.
  const uint64_t parts[3] = {8, 6, 2};
  // A level's period in calls is its block length divided by s0: 16/16, 64/16 and 256/16. Its plan
  // has one entry per call of that period.
  const int32_t steps[3] = {1, 4, 16};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(c.levels[k].signalRings[0]->blocks.size(), parts[k]) << k;
    EXPECT_EQ(c.levels[k].stepCount, steps[k]);
    EXPECT_EQ(c.levels[k].plan.size(), size_t(steps[k]));
  }
  ASSERT_EQ(c.histories.size(), 1u);
  // The history of an input is as long as the longest block, here 256.
  EXPECT_EQ(c.histories[0]->history.sz, 256u);

  // A 40-sample impulse in one level: three partitions of 16.
  ConvPartitionList s;
  s.signals.push_back(makeSignal(randomSignal(40, 2)));
  s.routes.push_back({0, 0, 0, 1.0f});
  s.setBlockSizes(16, 0, 0);
  // The same convolver takes a new description in place of the old one, and the levels no longer
  // needed must go.
  c.setPartitions(s);
  EXPECT_EQ(c.levelCount, 1u);
  EXPECT_EQ(c.levels[0].signalRings[0]->blocks.size(), 3u);
  EXPECT_EQ(c.histories[0]->history.sz, 0u);
}

// The core promise: every call's output equals the direct convolution of all input so far,
// with two inputs crossing into two outputs at different gains.
TEST(FftConvolver, EqualsDirectConvolutionForEveryPlanAndImpulse) {
  const Plan plans[] = {{16, U, U}, {16, 64, 256}, {64, 256, 2048}};
  const size_t lengths[] = {40, 1000, 48000};
  uint32_t seed = 100;
  for (const Plan& p : plans) {
    for (size_t len : lengths) {
      SCOPED_TRACE(std::to_string(p.s0) + "/" + std::to_string(p.s1) + "/" +
                   std::to_string(p.s2) + " L=" + std::to_string(len));
      ConvPartitionList l;
      l.signals.push_back(makeSignal(randomSignal(len, ++seed, 3.0 / double(len))));
      l.signals.push_back(makeSignal(randomSignal(len / 2 + 4, ++seed)));
      // Output 0 sums both inputs through the same signal at different gains, while output 1 uses
      // the shorter signal.
      l.routes = {{0, 0, 0, 1.0f}, {1, 1, 1, 0.5f}, {1, 0, 0, -0.25f}};
      l.setBlockSizes(p.s0, p.s1, p.s2);
      Rig rig(l, 2, 3);
      // Enough calls for the whole impulse to come out, and never fewer than 300.
      const size_t calls = std::max<size_t>(300, (len + 2 * 2048) / p.s0 + 8);
      // For 64/256/2048 and 48000 samples there are (48000 + 4096) / 64 + 8 = 822 calls.
      const size_t n = calls * p.s0;
      const uint32_t odds = len > 10000 ? 16 : 2;
      const std::vector<std::vector<float>> x = {burstyInput(n, p.s0, ++seed, odds),
                                                 burstyInput(n, p.s0, ++seed, odds)};
      const auto want = direct(l, x, 2);
      double peak = 0;
      for (const auto& ch : want) {
        for (double v : ch) peak = std::max(peak, std::fabs(v));
      }
      std::mt19937 rng(seed);
      double worst = 0;
      for (size_t call = 0; call < calls; ++call) {
        for (uint32_t c = 0; c < 2; ++c) {
          memcpy(rig.in.channel(c), x[c].data() + call * p.s0, p.s0 * sizeof(float));
        }
        // The mode is drawn anew for each call, so switching between adding and overwriting must
        // not disturb the state carried along.
        const bool accumulate = rng() % 2 == 0;
        for (uint32_t c = 0; c < 3; ++c) {
          // When accumulating, the ones must still be there under the result. Otherwise the nines
          // must be gone, which would show up if process added or left samples unwritten.
          for (uint64_t i = 0; i < p.s0; ++i) rig.out.channel(c)[i] = accumulate ? 1.0f : 9.0f;
        }
        rig.conv.process(rig.in, rig.out, accumulate);
        for (uint32_t c = 0; c < 2; ++c) {
          for (uint64_t i = 0; i < p.s0; ++i) {
            const double got = rig.out.channel(c)[i] - (accumulate ? 1.0 : 0.0);
            worst = std::max(worst, std::fabs(got - want[c][call * p.s0 + i]));
          }
        }
        // Channel 2 has no route: zeroed, or left alone when accumulating.
        for (uint64_t i = 0; i < p.s0; ++i) {
          ASSERT_EQ(rig.out.channel(2)[i], accumulate ? 1.0f : 0.0f);
        }
      }
      // The bound is relative to the loudest reference sample, since rounding errors grow with the
      // level of the signals.
      EXPECT_LE(worst, 1e-5 * peak) << "peak " << peak;
    }
  }
}

// Block lengths drawn at random (lengths whose halves factor into 2, 3 and 5, and level
// periods of 2 to 8 calls), so uneven step plans and padded last partitions are covered too.
TEST(FftConvolver, EqualsDirectConvolutionForRandomBlockLengths) {
  std::mt19937 rng(2026);
  const uint64_t bases[] = {16, 32, 48, 64, 80, 96};
  const uint64_t factors[] = {2, 3, 4, 5, 6, 8};
  for (int trial = 0; trial < 12; ++trial) {
    const uint64_t s0 = bases[rng() % 6];
    // Trials 0, 4 and 8 have one level, trials 3, 6 and 9 have two, and the others have three.
    const uint64_t s1 = trial % 4 == 0 ? U : s0 * factors[rng() % 6];
    const uint64_t s2 = s1 == U || trial % 3 == 0 ? U : s1 * factors[rng() % 6];
    const size_t len = 40 + rng() % 6000;
    SCOPED_TRACE(std::to_string(s0) + "/" + std::to_string(s1) + "/" + std::to_string(s2) +
                 " L=" + std::to_string(len));
    ConvPartitionList l;
    l.signals.push_back(makeSignal(randomSignal(len, rng(), 2.0 / double(len))));
    // The two inputs cross over through one shared signal: input 0 goes to output 1 and input 1 to
    // output 0.
    l.routes = {{0, 1, 0, 0.8f}, {1, 0, 0, 1.0f}};
    l.setBlockSizes(s0, s1, s2);
    // Each length is already a multiple of the one before, two to eight times as large, so
    // rounding must leave it alone.
    ASSERT_EQ(l.s1, s1);
    ASSERT_EQ(l.s2, s2);
    Rig rig(l, 2, 2);
    // The longest level in use sets how long the run goes on beyond the impulse.
    const uint64_t longest = s2 != U ? s2 : s1 != U ? s1 : s0;
    const size_t calls = std::max<size_t>(200, (len + 2 * longest) / s0 + 4);
    const size_t n = calls * s0;
    const std::vector<std::vector<float>> x = {burstyInput(n, s0, rng()),
                                               burstyInput(n, s0, rng())};
    const auto want = direct(l, x, 2);
    double peak = 0, worst = 0;
    for (const auto& ch : want) {
      for (double v : ch) peak = std::max(peak, std::fabs(v));
    }
    for (size_t call = 0; call < calls; ++call) {
      for (uint32_t c = 0; c < 2; ++c) {
        memcpy(rig.in.channel(c), x[c].data() + call * s0, s0 * sizeof(float));
      }
      rig.conv.process(rig.in, rig.out, false);
      for (uint32_t c = 0; c < 2; ++c) {
        for (uint64_t i = 0; i < s0; ++i) {
          worst = std::max(worst, std::fabs(rig.out.channel(c)[i] - want[c][call * s0 + i]));
        }
      }
    }
    EXPECT_LE(worst, 1e-5 * peak) << "peak " << peak;
  }
}

TEST(FftConvolver, SameDescriptionKeepsStateAndNewDigestRestarts) {
  ConvPartitionList l;
  l.signals.push_back(makeSignal(randomSignal(300, 9)));
  l.routes = {{0, 0, 0, 1.0f}};
  l.setBlockSizes(16, 64, 256);
  Rig rig(l, 1, 1);
  const size_t calls = 80;
  const std::vector<float> x = randomSignal(calls * 16, 10);
  const auto want = direct(l, {x}, 1);
  double peak = 0;
  for (double v : want[0]) peak = std::max(peak, std::fabs(v));
  // A rebuild would create new blocks, so an unchanged address shows that the old ones were kept.
  const ConvBlock* firstBlock = rig.conv.levels[1].signalRings[0]->blocks[0].get();
  for (size_t call = 0; call < calls; ++call) {
    // Call 37 lies inside the periods of both longer levels (37 = 9 * 4 + 1 = 2 * 16 + 5), when
    // partly collected input would be lost by a restart.
    if (call == 37) {
      ConvPartitionList again = l;  // same sizes, routes and digests
      rig.conv.setPartitions(again);
      EXPECT_EQ(rig.conv.levels[1].signalRings[0]->blocks[0].get(), firstBlock);
    }
    memcpy(rig.in.channel(0), x.data() + call * 16, 16 * sizeof(float));
    rig.conv.process(rig.in, rig.out, false);
    for (int i = 0; i < 16; ++i) {
      ASSERT_NEAR(rig.out.channel(0)[i], want[0][call * 16 + i], 1e-5 * peak) << call;
    }
  }
  // Another digest: rebuilt and reset, so the output restarts from silence.
  ConvPartitionList changed = l;
  // Only one bit of the digest changes and the samples stay the same. The rebuild therefore
  // depends on the digest alone, and the reference can still use l.
  changed.signals[0].digest[5] ^= 1;
  rig.conv.setPartitions(changed);
  const std::vector<float> y = randomSignal(40 * 16, 11);
  const auto want2 = direct(l, {y}, 1);
  for (size_t call = 0; call < 40; ++call) {
    memcpy(rig.in.channel(0), y.data() + call * 16, 16 * sizeof(float));
    rig.conv.process(rig.in, rig.out, false);
    for (int i = 0; i < 16; ++i) {
      ASSERT_NEAR(rig.out.channel(0)[i], want2[0][call * 16 + i], 1e-5 * peak) << call;
    }
  }
}

// Wraps FFTW blocks to count the products the convolver asks for.
struct CountingBlock : ConvBlock_FFTW {
  CountingBlock(uint64_t n, FftwSetup* s, int* counter) : ConvBlock_FFTW(n, s), macs(counter) {}
  void multiplyAccumulate(const ConvBlock& a, const ConvBlock& b, float gain) override {
    ++*macs;
    ConvBlock_FFTW::multiplyAccumulate(a, b, gain);
  }
  // Points into the factory that made the block, so that factory has to live longer than the
  // block.
  int* macs;
};
struct CountingFactory : ConvBlockFactory {
  ConvBlock* createBlock(uint64_t n) override {
    // The probe exists only to have the inner factory find or make the setup for n. It goes away
    // on return, but the setup stays with the inner factory, and the counting block uses it.
    std::unique_ptr<ConvBlock> probe(inner.createBlock(n));
    return new CountingBlock(n, static_cast<ConvBlock_FFTW&>(*probe).setup, &macs);
  }
  // Lengths are judged by the inner factory, whose setups the blocks use.
  bool acceptsLength(uint64_t n) const override { return inner.acceptsLength(n); }
  FFTW_ConvBlockFactory inner;
  int macs = 0;
};

TEST(FftConvolver, ZeroGainOrSilentImpulseComputesNothing) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    ConvPartitionList l;
    l.signals.push_back(makeSignal(variant == 1 ? std::vector<float>(500, 0.0f)
                                                : randomSignal(500, 4)));
    // Variant 0 has a gain of zero, variant 1 an impulse of zeros and variant 2 a gain of NaN,
    // which must count as no contribution rather than spread into the output.
    l.routes = {{0, 0, 0, variant == 0 ? 0.0f : variant == 2 ? NAN : 1.0f}};
    l.setBlockSizes(16, 64, 256);
    CountingFactory f;
    FftConvolver c(&f);
    c.setPartitions(l);
    SamplesChunk in, out;
    in.allocate(1, 16);
    out.allocate(1, 16);
    const std::vector<float> x = randomSignal(16 * 100, 5);
    for (int call = 0; call < 100; ++call) {
      memcpy(in.channel(0), x.data() + call * 16, 16 * sizeof(float));
      c.process(in, out, false);
      for (int i = 0; i < 16; ++i) ASSERT_EQ(out.channel(0)[i], 0.0f);
    }
    // Zeros in the output could also come from multiplying by zero; the count shows that no
    // product was asked for.
    EXPECT_EQ(f.macs, 0);
  }
}

TEST(FftConvolver, ResetSilencesWithoutLosingTheImpulse) {
  ConvPartitionList l;
  l.signals.push_back(makeSignal(randomSignal(700, 6)));
  l.routes = {{0, 0, 0, 1.0f}};
  l.setBlockSizes(32, 128, 512);
  Rig rig(l, 1, 1);
  const std::vector<float> x = randomSignal(32 * 50, 7);
  // 1600 samples of noise leave input and pending output in the levels for the reset to remove.
  for (int call = 0; call < 50; ++call) {
    memcpy(rig.in.channel(0), x.data() + call * 32, 32 * sizeof(float));
    rig.conv.process(rig.in, rig.out, false);
  }
  rig.conv.reset();
  memset(rig.in.channel(0), 0, 32 * sizeof(float));
  // 60 calls are 1920 samples, more than the impulse and the longest block together, so leftovers
  // from a long level would have time to appear. Equality is exact because silence must involve no
  // rounding.
  for (int call = 0; call < 60; ++call) {
    rig.conv.process(rig.in, rig.out, false);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(rig.out.channel(0)[i], 0.0f) << call;
  }
  // A unit impulse now brings the impulse response back, sample-aligned.
  const auto& h = *l.signals[0].impulse.vector;
  // One sample of 1 in the first call only; it is cleared after that call. The 30 calls cover 960
  // samples, so the silence after the 700th is checked too.
  rig.in.channel(0)[0] = 1.0f;
  for (int call = 0; call < 30; ++call) {
    rig.conv.process(rig.in, rig.out, false);
    rig.in.channel(0)[0] = 0.0f;
    for (int i = 0; i < 32; ++i) {
      const size_t n = size_t(call) * 32 + i;
      ASSERT_NEAR(rig.out.channel(0)[i], n < 700 ? h[n] : 0.0f, 1e-5) << n;
    }
  }
}

TEST(FftConvolver, ProcessAllocatesNothing) {
  const Plan plans[] = {{16, U, U}, {16, 64, 256}, {64, 256, 2048}, {64, 512, 4096},
                        {128, 1024, 8192}};
  for (const Plan& p : plans) {
    ConvPartitionList l;
    l.signals.push_back(makeSignal(randomSignal(20000, 8, 1e-4)));
    l.signals.push_back(makeSignal(randomSignal(9000, 9)));
    l.routes = {{0, 0, 0, 1.0f}, {1, 1, 1, 1.0f}, {0, 1, 1, 0.5f}};
    l.setBlockSizes(p.s0, p.s1, p.s2);
    Rig rig(l, 2, 2);
    const std::vector<float> x = burstyInput(p.s0 * 300, p.s0, 12);
    // Counting starts once the convolver, its chunks and the input exist, so building them is left
    // out.
    test::MallocCounter counter;
    // The longest period is 8192 / 128 = 64 calls, so 300 calls take even the slowest level
    // through several rounds.
    for (size_t call = 0; call < 300; ++call) {
      memcpy(rig.in.channel(0), x.data() + call * p.s0, p.s0 * sizeof(float));
      memcpy(rig.in.channel(1), x.data() + call * p.s0, p.s0 * sizeof(float));
      rig.conv.process(rig.in, rig.out, call % 3 == 0);
      // The reset falls within the counted calls, so it must not allocate or free memory either.
      if (call == 150) rig.conv.reset();
    }
    EXPECT_EQ(counter.count(), 0u) << p.s0 << "/" << p.s1 << "/" << p.s2;
    EXPECT_EQ(counter.frees(), 0u);
  }
}

TEST(FftConvolverDeath, CallerErrorsStopWithTheirLine) {
  auto list = [](uint64_t s0, uint64_t s1, uint64_t s2, uint64_t out = 0, uint64_t sig = 0) {
    ConvPartitionList l;
    l.signals.push_back(makeSignal(randomSignal(100, 1)));
    l.routes = {{0, out, sig, 1.0f}};
    // The lengths are set directly because setBlockSizes would round the bad ones away; 40, for
    // example, would become 48.
    l.s0 = s0;
    l.s1 = s1;
    l.s2 = s2;
    return l;
  };
  struct Case {
    ConvPartitionList l;
    const char* where;
  };
  // In order: no block length, s1 not a multiple of s0, s1 equal to s0, s2 not a multiple of s1,
  // s2 without s1, an output number of 255, and a signal number past the only signal.
  const Case cases[] = {
      {list(0, U, U), "dsp/fft_conv.cc:669"},
      {list(16, 40, U), "dsp/fft_conv.cc:670"},
      {list(16, 16, U), "dsp/fft_conv.cc:670"},
      {list(16, 64, 96), "dsp/fft_conv.cc:671"},
      {list(16, U, 64), "dsp/fft_conv.cc:671"},
      {list(16, U, U, 255), "dsp/fft_conv.cc:528"},
      {list(16, U, U, 0, 1), "dsp/fft_conv.cc:518"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    expectInternalError(
        [&] {
          FFTW_ConvBlockFactory f;
          FftConvolver conv(&f);
          conv.setPartitions(c.l);
        },
        c.where);
  }
  // Wrong chunk shapes, and a call before any description.
  const ConvPartitionList good = list(16, U, U);
  // One frame count above and one below the s0 of 16; both must be refused, since a call takes
  // exactly one block.
  for (uint32_t frames : {20u, 12u}) {
    expectInternalError(
        [&] {
          FFTW_ConvBlockFactory f;
          FftConvolver conv(&f);
          conv.setPartitions(good);
          SamplesChunk in, out;
          in.allocate(1, frames);
          out.allocate(1, frames);
          conv.process(in, out, false);
        },
        "dsp/fft_conv.cc:702");
  }
  expectInternalError(
      [&] {
        FFTW_ConvBlockFactory f;
        FftConvolver conv(&f);
        SamplesChunk in, out;
        in.allocate(1, 16);
        out.allocate(1, 16);
        conv.process(in, out, false);
      },
      "dsp/fft_conv.cc:702");
}

TEST(FftConvolverDeath, PushOutOfStepPrintsTheDiagnosticLine) {
  ConvPartitionList l;
  l.signals.push_back(makeSignal(randomSignal(100, 1)));
  l.routes = {{0, 0, 0, 1.0f}};
  l.setBlockSizes(16, 0, 0);
  const test::ChildResult r = test::runInChild([&] {
    FFTW_ConvBlockFactory f;
    FftConvolver conv(&f);
    conv.setPartitions(l);
    SamplesChunk in, out;
    in.allocate(1, 16);
    out.allocate(1, 16);
    // Steps of 0.5 make the samples easy to recognise in the message, from 0.5 up to 8.
    for (int i = 0; i < 16; ++i) in.channel(0)[i] = 0.5f * float(i + 1);
    // With a single level the period is one call, so the step must be 0 whenever a call begins.
    // Setting it to 1 puts the push out of step.
    conv.levels[0].current_step = 1;
    conv.process(in, out, false);
  });
  EXPECT_EQ(r.exitStatus, 1);
  // Searching backwards from position 0 can match only at the start, so this demands that the text
  // begins with the diagnostic line.
  EXPECT_EQ(r.err.rfind("ca va chier: conv[16]->push(0, 0, v=[0.5 1 1.5 .. 8]), current_step=1\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("Internal Error [dsp/fft_conv.cc:280]"), std::string::npos);
}

// output[n] = sum_k h[k] x[n + delay - k].
std::vector<double> directShifted(const std::vector<float>& h, const std::vector<float>& x,
                                  size_t outSize, int delay) {
  std::vector<double> y(outSize, 0.0);
  for (size_t n = 0; n < outSize; ++n) {
    for (size_t k = 0; k < h.size(); ++k) {
      // Signed arithmetic, because the index falls below zero near the start or with a negative
      // delay. Input outside x counts as silence.
      const long q = long(n) + delay - long(k);
      if (q >= 0 && q < long(x.size())) y[n] += double(h[k]) * x[q];
    }
  }
  return y;
}

TEST(ConvolveSignal, BlockLengths) {
  struct Case {
    uint64_t a, b, c;
  };
  // The order of arguments matters: 20000 and 10 need 32768 because no row has a block shorter
  // than its first length, while 10 and 20000 get by with 16384. The results are powers of two
  // from 256 up. 1000 and 1000 fit 1024, but 1000 and 1049 exceed twice that and need 2048.
  const Case cases[] = {{100, 100, 256},    {1000, 1000, 1024}, {1000, 1049, 2048},
                        {20000, 10, 32768}, {1, 1, 256},        {16384, 16384, 32768},
                        {10, 20000, 16384}, {129, 1, 256},        {600, 1, 1024}};
  for (const Case& c : cases) {
    EXPECT_EQ(convolveSignalBlockLength(c.a, c.b), c.c) << c.a << " " << c.b;
  }
}

TEST(ConvolveSignal, MatchesTheDefiningSum) {
  struct Case {
    size_t a, b, out;
    int delay;
  };
  // Lengths that are not multiples of the block length, shorter and longer outputs.
  const Case cases[] = {{1, 300, 300, 0},    {1, 300, 310, 7},     {1, 50, 80, 0},
                        {101, 777, 777, 50}, {1000, 1000, 1500, 500}, {31, 5000, 5000, 15},
                        {64, 100, 100, -10}};
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b) + " " + std::to_string(c.delay));
    // A kernel of one sample is 1, so the output is x shifted by the delay: with a delay of 7, 300
    // inputs and 310 outputs, the samples from 293 on are zero.
    const std::vector<float> h = c.a == 1 ? std::vector<float>{1.0f} : randomSignal(c.a, ++seed);
    const std::vector<float> x = randomSignal(c.b, ++seed);
    SimdVector out(c.out);
    // A value unlike the results shows up if part of the output is added to or left unwritten.
    for (size_t i = 0; i < c.out; ++i) out[i] = 123.0f;
    convolveSignal(SimdVector(h), SimdVector(x), out, c.delay);
    ASSERT_EQ(out.sz, c.out);
    const auto want = directShifted(h, x, c.out, c.delay);
    // The tolerance grows with the square root of the kernel length, to about 6.3e-4 for 1000
    // samples.
    for (size_t i = 0; i < c.out; ++i) ASSERT_NEAR(out[i], want[i], 2e-5 * std::sqrt(double(c.a))) << i;
  }
  // An empty first signal is refused, not treated as silence.
  expectInternalError(
      [] {
        SimdVector out(4);
        convolveSignal(SimdVector(), SimdVector(std::vector<float>{1}), out, 0);
      },
      "dsp/fft_conv.cc:781");
}

}  // namespace fft_conv_test
}  // namespace vesk
