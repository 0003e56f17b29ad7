#include "eng/mtconvolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bas/crypto/md5.h"
#include "dsp/fft_conv_fftw.h"
#include "tests/eng/expect_fatal.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace mtconvolver_test {

constexpr uint64_t kKey = 0x0000000700000003ull;

std::vector<float> noise(size_t n, uint32_t seed, double decay = 0.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = dist(rng) * float(std::exp(-decay * double(i)));
  return v;
}

ConvSignal signalOf(const std::vector<float>& s) {
  ConvSignal c;
  c.impulse = SharedSimdVector(SimdVector(s));
  c.sliceStart = 0;
  c.sliceLength = s.size();
  MD5 md5;
  md5.process(s.data(), s.size() * sizeof(float));
  std::memcpy(c.digest, md5.digest(), 16);
  return c;
}

// Two inputs to two outputs, with a cross route, over two impulses of `length` frames.
struct Routing {
  std::vector<std::vector<float>> impulses;
  ConvPartitionList list;
};

Routing makeRouting(size_t length, uint32_t seed) {
  Routing r;
  r.impulses = {noise(length, seed, 3.0 / double(length)),
                noise(length, seed + 100, 2.0 / double(length))};
  for (const auto& imp : r.impulses) r.list.signals.push_back(signalOf(imp));
  r.list.routes = {{0, 0, 0, 1.0f}, {1, 1, 1, 0.7f}, {0, 1, 1, 0.3f}};
  return r;
}

// out[c][n] = sum over routes into c of gain x (impulse * input channel)[n], in double.
std::vector<std::vector<double>> direct(const std::vector<std::vector<float>>& impulses,
                                        const std::vector<ConvEntry>& routes,
                                        const std::vector<std::vector<float>>& in) {
  const size_t n = in[0].size();
  std::vector<std::vector<double>> out(2, std::vector<double>(n, 0.0));
  for (const ConvEntry& e : routes) {
    const auto& h = impulses[e.signal];
    const auto& x = in[e.input];
    auto& y = out[e.output];
    for (size_t i = 0; i < n; ++i) {
      if (x[i] == 0.0f) continue;
      const size_t kmax = std::min(h.size(), n - i);
      for (size_t k = 0; k < kmax; ++k) y[i + k] += double(e.gain) * x[i] * h[k];
    }
  }
  return out;
}

std::vector<std::vector<double>> direct(const Routing& r,
                                        const std::vector<std::vector<float>>& in) {
  return direct(r.impulses, r.list.routes, in);
}

// Blocks whose forward transform, while the gate is closed, holds any thread but the audio
// thread inside it: a background step preempted halfway.
class GatedFactory : public FFTW_ConvBlockFactory {
 public:
  ConvBlock* createBlock(uint64_t n) override {
    auto* plain = static_cast<ConvBlock_FFTW*>(FFTW_ConvBlockFactory::createBlock(n));
    FftwSetup* setup = plain->setup;
    delete plain;
    return new Block(n, setup, this);
  }

  void close(std::thread::id audio) {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_ = audio;
    closed_.store(true);
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.store(false);
    changed_.notify_all();
  }
  bool holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_ > 0;
  }

 private:
  struct Block : ConvBlock_FFTW {
    Block(uint64_t n, FftwSetup* s, GatedFactory* g) : ConvBlock_FFTW(n, s), gate(g) {}
    void forwardTransform() override {
      gate->pass();
      ConvBlock_FFTW::forwardTransform();
    }
    GatedFactory* gate;
  };

  void pass() {
    // Relaxed while open, so that the gate orders nothing between the threads it does not hold.
    if (!closed_.load(std::memory_order_relaxed)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!closed_.load() || std::this_thread::get_id() == audio_) return;
    ++held_;
    changed_.wait(lock, [this] { return !closed_.load(); });
    --held_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> closed_{false};
  int held_ = 0;
  std::thread::id audio_;
};

// A convolver with its manager, driven block by block as the engine does, and an optional
// background thread standing in for the reverb's worker.
struct Harness {
  ~Harness() { stopBackground(); }

  void update(const MTConvolver::Settings& s, uint32_t blockFrames, const ConvPartitionList& l) {
    manager.beginUpdate();
    conv.beginUpdate(s);
    conv.setConvolution(kKey, blockFrames, 1, l);
    conv.commitUpdate();
    manager.commitUpdate();
  }

  void block(const SamplesChunk& in, SamplesChunk& out, bool clear = false,
             uint64_t key = kKey, bool accumulate = false) {
    manager.enterRealTimeThread();
    manager.acquireForBlock();
    conv.rtUpdate();
    manager.releaseIndex();
    if (clear) conv.requestClear(key);
    conv.process(key, in, out, accumulate);
    manager.leaveRealTimeThread();
  }

  void startBackground() {
    stop = false;
    worker = std::thread([this] {
      while (!stop.load()) {
        if (!conv.doBackgroundWork()) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  void stopBackground() {
    if (!worker.joinable()) return;
    stop = true;
    worker.join();
  }

  GatedFactory factory;
  RtUpdatableManager manager;
  MTConvolver conv{&manager, &factory};
  std::thread worker;
  std::atomic<bool> stop{false};
};

// Streams `input` through the harness in blocks of b frames; the whole output per channel.
std::vector<std::vector<float>> stream(Harness& h, uint32_t b,
                                       const std::vector<std::vector<float>>& input,
                                       size_t clearAtBlock = SIZE_MAX) {
  const size_t n = input[0].size();
  SamplesChunk in, out;
  in.allocate(2, b);
  out.allocate(2, b);
  std::vector<std::vector<float>> result(2, std::vector<float>(n, 0.0f));
  for (size_t pos = 0, k = 0; pos + b <= n; pos += b, ++k) {
    for (uint32_t c = 0; c < 2; ++c) std::memcpy(in.channel(c), &input[c][pos], b * 4);
    h.block(in, out, k == clearAtBlock);
    for (uint32_t c = 0; c < 2; ++c) std::memcpy(&result[c][pos], out.channel(c), b * 4);
  }
  return result;
}

double worstError(const std::vector<std::vector<float>>& got,
                  const std::vector<std::vector<double>>& want, size_t from = 0) {
  double peak = 0.0, err = 0.0;
  for (size_t c = 0; c < 2; ++c)
    for (size_t i = from; i < got[c].size(); ++i) {
      peak = std::max(peak, std::fabs(want[c][i]));
      err = std::max(err, std::fabs(want[c][i] - got[c][i]));
    }
  return peak > 0.0 ? err / peak : err;
}

TEST(MTConvolver, SplitsHeadAndTailByBlockSize) {
  struct Case {
    int32_t n;
    uint32_t b;
    bool threaded;
    uint64_t longest, tail, head;
  };
  const Case cases[] = {
      {512, 64, true, 96000, 512, 1024}, {64, 64, true, 96000, 128, 256},
      {100, 64, true, 96000, 256, 512},  {2000, 64, true, 96000, 1024, 2048},
      {64, 512, true, 96000, 512, 1024}, {512, 64, false, 96000, 0, 96000},
  };
  for (const Case& c : cases) {
    uint64_t t = 0, h = 0;
    MTConvolver::splitFor({c.n, 48000.0f, c.threaded}, c.b, 1, c.longest, t, h);
    EXPECT_EQ(t, c.tail) << c.n << " " << c.b;
    EXPECT_EQ(h, c.head) << c.n << " " << c.b;
  }
}

TEST(MTConvolver, TuningTablePicksNearestBlockThenLength) {
  struct Case {
    uint64_t block, length, s1, s2;
  };
  const Case cases[] = {
      {64, 256, 64, 64},       {128, 95744, 512, 4096}, {512, 1024, 512, 512},
      {1024, 512, 1024, 1024}, {3000, 300000, 16384, 16384},
      // 48 is as far from 32 as from 64: the first block reached wins.
      {48, 512, 32, 32},
  };
  for (const Case& c : cases) {
    uint64_t s1 = 0, s2 = 0;
    MTConvolver::tuneSizes(c.block, c.length, s1, s2);
    EXPECT_EQ(s1, c.s1) << c.block << " " << c.length;
    EXPECT_EQ(s2, c.s2) << c.block << " " << c.length;
  }
}

// Head on the audio thread plus tail from the background (or from the audio thread's own
// late steps) must add up to the direct convolution, sample-aligned. Without a background a
// live block finds no step running and computes its late tail block itself.
TEST(MTConvolver, HeadPlusTailEqualsDirectConvolution) {
  struct Case {
    int32_t blockSize;
    uint32_t b;
    size_t length;
    bool threaded, background, live;
  };
  const Case cases[] = {
      {512, 64, 5000, true, true, false},   // T = 512: the first 1024 tail frames are silence
      {64, 64, 3000, true, true, false},    // T = 128
      {48, 48, 2000, true, false, false},   // T = 256, not a multiple of b; tail on this thread
      {48, 48, 2000, true, false, true},    // the same, live
      {256, 256, 6000, true, false, true},  // T = 256 = b, live
      {512, 64, 3000, false, true, false},  // no tail at all
      {64, 64, 200, true, true, false},     // impulse within the head: no tail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.blockSize << "/" << c.b << "/" << c.length << "/"
                                    << c.live);
    Routing r = makeRouting(c.length, 7);
    Harness h;
    h.conv.setWaitForLateTail(!c.live);
    h.update({c.blockSize, 48000.0f, c.threaded}, c.b, r.list);
    if (c.background) h.startBackground();
    const size_t n = (c.length + 3000) / c.b * c.b;
    const std::vector<std::vector<float>> input = {noise(n, 1), noise(n, 2)};
    const auto got = stream(h, c.b, input);
    h.stopBackground();
    EXPECT_LT(worstError(got, direct(r, input)), 1e-5);
    if (!c.background) {
      EXPECT_EQ(h.conv.lateBlocks(), 0u);
    }
    r.list.clear();
  }
}

// What a live block without its tail plays: the head of every block, and the tail of a
// stream from which the blocks that played the head alone are left out, input and output
// alike. From `clearAt` on, nothing played before counts.
std::vector<std::vector<double>> pausedTailModel(const Routing& r, size_t head, uint32_t b,
                                                 const std::vector<std::vector<float>>& input,
                                                 const std::vector<bool>& paused,
                                                 size_t clearAt) {
  std::vector<std::vector<float>> heads = r.impulses, tails = r.impulses;
  for (auto& h : heads) std::fill(h.begin() + std::min(head, h.size()), h.end(), 0.0f);
  for (auto& t : tails) std::fill(t.begin(), t.begin() + std::min(head, t.size()), 0.0f);
  std::vector<std::vector<float>> x = input, stream(2);
  for (auto& ch : x) std::fill(ch.begin(), ch.begin() + clearAt * b, 0.0f);
  for (size_t k = 0; k < paused.size(); ++k)
    for (uint32_t c = 0; c < 2; ++c)
      if (!paused[k]) stream[c].insert(stream[c].end(), &x[c][k * b], &x[c][k * b] + b);
  auto want = direct(heads, r.list.routes, x);
  const auto tail = direct(tails, r.list.routes, stream);
  for (size_t k = 0, s = 0; k < paused.size(); ++k) {
    if (paused[k]) continue;
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t i = 0; i < b; ++i) want[c][k * b + i] += tail[c][s * b + i];
    ++s;
  }
  return want;
}

// Live blocks against a background stopped halfway through a step, as a preempted worker
// is: every block returns, those whose tail block is missing play the head alone, and the
// tail resumes one block late per such block. A clear arriving meanwhile silences the tail
// until the step ends. Whatever the threads' timing, the output is exactly the model's for
// the blocks that were late.
TEST(MTConvolver, LiveBlocksNeverWaitForAStalledBackground) {
  const uint32_t b = 64, blocks = 160, stallAt = 40, clearAfter = 4, releaseAfter = 16;
  const size_t head = 256;  // T = 128
  const uint32_t none = UINT32_MAX;
  Routing r = makeRouting(3000, 11);
  Harness h;
  h.conv.setWaitForLateTail(false);
  h.update({64, 48000.0f, true}, b, r.list);
  h.startBackground();
  const std::vector<std::vector<float>> input = {noise(blocks * b, 12), noise(blocks * b, 13)};
  SamplesChunk in, out;
  in.allocate(2, b);
  out.allocate(2, b);
  std::vector<std::vector<float>> got(2, std::vector<float>(blocks * b, 0.0f));
  std::vector<bool> paused(blocks, false);
  uint32_t heldAt = none, pausedWhileHeld = 0;
  for (uint32_t k = 0; k < blocks; ++k) {
    if (k == stallAt) h.factory.close(std::this_thread::get_id());
    if (heldAt == none && k > stallAt) {
      // Late blocks compute their tail themselves while the background sleeps: give it the
      // time to take a block and stop on the gate.
      for (int i = 0; i < 2000 && !h.factory.holding(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (h.factory.holding()) heldAt = k;
    }
    const bool held = heldAt != none && k < heldAt + releaseAfter;
    if (heldAt != none && k == heldAt + releaseAfter) h.factory.open();
    for (uint32_t c = 0; c < 2; ++c) std::memcpy(in.channel(c), &input[c][k * b], b * 4);
    const uint64_t late = h.conv.lateBlocks();
    h.block(in, out, heldAt != none && k == heldAt + clearAfter);
    paused[k] = h.conv.lateBlocks() != late;
    if (held && paused[k]) ++pausedWhileHeld;
    for (uint32_t c = 0; c < 2; ++c) std::memcpy(&got[c][k * b], out.channel(c), b * 4);
  }
  h.factory.open();
  h.stopBackground();
  ASSERT_NE(heldAt, none) << "the background never reached a tail transform";
  EXPECT_GE(pausedWhileHeld, 8u);
  const size_t clearAt = heldAt + clearAfter;
  const auto before = pausedTailModel(r, head, b, input, paused, 0);
  const auto after = pausedTailModel(r, head, b, input, paused, clearAt);
  std::vector<std::vector<float>> early = got;
  for (auto& ch : early) ch.resize(clearAt * b);
  EXPECT_LT(worstError(early, before), 1e-5);
  EXPECT_LT(worstError(got, after, clearAt * b), 1e-5);
  r.list.clear();
}

// Fourteen impulse changes pass the generation counters over the largest i32. Each period
// starts and ends in silence, so the hand-over smoothing has nothing to correct and every
// period's output is exactly its own input convolved with its own impulse.
TEST(MTConvolver, ReplacedImpulsesAcrossGenerationWrap) {
  const uint32_t b = 64;
  const size_t period = 40 * b;
  Harness h;
  h.startBackground();
  for (uint32_t u = 0; u < 14; ++u) {
    SCOPED_TRACE(u);
    Routing r = makeRouting(600 + 40 * u, 20 + u);
    h.update({64, 48000.0f, true}, b, r.list);
    std::vector<std::vector<float>> input = {std::vector<float>(period, 0.0f),
                                             std::vector<float>(period, 0.0f)};
    for (uint32_t c = 0; c < 2; ++c) {
      const auto burst = noise(10 * b, 50 + u + c);
      std::copy(burst.begin(), burst.end(), input[c].begin() + b);
    }
    const auto got = stream(h, b, input);
    EXPECT_LT(worstError(got, direct(r, input)), 1e-5);
    r.list.clear();
  }
  h.stopBackground();
  EXPECT_LT(h.conv.adoptedGeneration(), 0);  // wrapped
  // Everything older than the data in use has been released.
  h.manager.beginUpdate();
  h.conv.beginUpdate({64, 48000.0f, true});
  h.conv.commitUpdate();
  h.manager.commitUpdate();
  h.conv.doBackgroundWork();
  EXPECT_EQ(h.conv.ownedEntryCount(), 1u);
}

TEST(MTConvolver, UnchangedConvolutionIsReusedAndPublishesNothing) {
  Routing r = makeRouting(2000, 3);
  Harness h;
  h.update({64, 48000.0f, true}, 64, r.list);
  EXPECT_EQ(h.conv.payloadCount(), 1u);
  Routing same = makeRouting(2000, 3);
  h.update({64, 48000.0f, true}, 64, same.list);
  EXPECT_EQ(h.conv.payloadCount(), 1u);
  EXPECT_EQ(h.conv.ownedEntryCount(), 1u);
  // A changed sample rate builds a new entry.
  h.update({64, 44100.0f, true}, 64, same.list);
  EXPECT_EQ(h.conv.payloadCount(), 2u);
  r.list.clear();
  same.list.clear();
}

TEST(MTConvolver, ClearRequestRestartsFromSilence) {
  Routing r = makeRouting(3000, 9);
  Harness h;
  h.update({64, 48000.0f, true}, 64, r.list);
  const size_t n = 100 * 64, clearAt = 60;
  std::vector<std::vector<float>> input = {noise(n, 4), noise(n, 5)};
  const auto got = stream(h, 64, input, clearAt);
  for (auto& ch : input) std::fill(ch.begin(), ch.begin() + clearAt * 64, 0.0f);
  EXPECT_LT(worstError(got, direct(r, input), clearAt * 64), 1e-5);
  r.list.clear();
}

TEST(MTConvolver, UnknownKeyGivesSilenceOrLeavesOutputAlone) {
  Routing r = makeRouting(500, 1);
  Harness h;
  h.update({64, 48000.0f, true}, 64, r.list);
  SamplesChunk in, out;
  in.allocate(2, 64);
  out.allocate(2, 64);
  std::fill(out.channel(0), out.channel(0) + 64, 7.0f);
  h.block(in, out, false, 99, true);
  EXPECT_EQ(out.channel(0)[10], 7.0f);
  h.block(in, out, false, 99, false);
  EXPECT_EQ(out.peakAbs(), 0.0f);
  r.list.clear();
}

TEST(MTConvolver, AudioThreadSideAllocatesNothing) {
  Routing a = makeRouting(4000, 1), b = makeRouting(4000, 2);
  Harness h;
  h.update({64, 48000.0f, true}, 64, a.list);
  SamplesChunk in, out;
  in.allocate(2, 64);
  out.allocate(2, 64);
  const auto x = noise(64, 3);
  std::memcpy(in.channel(0), x.data(), 64 * 4);
  std::memcpy(in.channel(1), x.data(), 64 * 4);
  h.block(in, out);  // first adoption
  h.update({64, 48000.0f, true}, 64, b.list);
  test::MallocCounter counter;
  for (int k = 0; k < 200; ++k) h.block(in, out, k == 150);  // hand-over, late steps, clear
  h.conv.setWaitForLateTail(false);
  for (int k = 0; k < 100; ++k) h.block(in, out, k == 50);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
  a.list.clear();
  b.list.clear();
}

TEST(MTConvolver, BrokenCallOrdersAreInternalErrors) {
  test::expectInternalError(
      [] {
        Harness h;
        h.manager.beginUpdate();
        h.conv.beginUpdate({});
        h.conv.beginUpdate({});
      },
      "eng/mtconvolver.cc:213");
  test::expectInternalError([] { Harness().conv.settings(); }, "eng/mtconvolver.cc:226");
  test::expectInternalError(
      [] {
        Harness h;
        h.conv.beginUpdate({});
        h.conv.setConvolution(kKey, 64, 1, ConvPartitionList());
      },
      "eng/mtconvolver.cc:241");
  test::expectInternalError(
      [] {
        Harness h;
        SamplesChunk c;
        c.allocate(2, 64);
        h.conv.process(kKey, c, c, false);
      },
      "eng/mtconvolver.cc:500");
  test::expectInternalError(
      [] {
        Routing r = makeRouting(500, 1);
        Harness h;
        h.update({64, 48000.0f, true}, 64, r.list);
        h.conv.requestClear(kKey);
      },
      "eng/mtconvolver.cc:402");
}

}  // namespace mtconvolver_test
}  // namespace vesk
