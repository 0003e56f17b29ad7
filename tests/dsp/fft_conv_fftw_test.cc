/*
 * Checks block convolution through FFTW, where a block of N samples is loaded, transformed,
 * multiplied into an accumulator, transformed back and split into N output samples and a tail for
 * the next block. Results are held against sums computed directly, and the two vector paths
 * against each other. Blocks point at a setup record kept in their factory, one per length, so the
 * factory has to outlive them. Further tests cover accepted and refused lengths, allocation during
 * processing, and plan making on several threads.
 */
#include "dsp/fft_conv_fftw.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bas/cpu_fpu.h"
#include "tests/support/capture.h"
#include "tests/support/malloc_counter.h"

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every allocation passes its allocator, also those made inside FFTW's
// shared library, which the link-time counter cannot see.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

namespace vesk {
namespace fft_conv_fftw_test {

// Set per thread, so allocations made by other threads while a watch is alive are not counted.
thread_local bool watchingAllocator = false;
// Shared by the threads and only ever increased, so a watch works with the difference from its
// start. The constant initial value is in place before the hooks are installed during dynamic
// initialisation.
std::atomic<uint64_t> allocatorCalls{0};

#if defined(__SANITIZE_ADDRESS__)
// Runs inside the allocator, so it must not allocate. Relaxed order is enough because only the
// number matters and no other data is passed along with it.
void onMalloc(const volatile void*, size_t) {
  if (watchingAllocator) allocatorCalls.fetch_add(1, std::memory_order_relaxed);
}
// Adds to the same counter as onMalloc, so an allocation with its release counts as two.
void onFree(const volatile void*) {
  if (watchingAllocator) allocatorCalls.fetch_add(1, std::memory_order_relaxed);
}
// Installed before main, while the process has one thread.
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
#endif

// Counts our own allocations everywhere and, in the sanitizer build, the library's as well.
class AllocationWatch {
 public:
  // The flag goes up last, after counter_ and start_ are initialised, so building the watch is not
  // counted.
  AllocationWatch() : start_(allocatorCalls.load()) { watchingAllocator = true; }
  // The flag is simply cleared, not restored, so watches on one thread must not overlap: the end
  // of one would blind the other.
  ~AllocationWatch() { watchingAllocator = false; }
  uint64_t ours() const { return counter_.count() + counter_.frees(); }
  // Stays at 0 without AddressSanitizer, because the hooks are then not installed.
  uint64_t anywhere() const { return allocatorCalls.load() - start_; }

 private:
  test::MallocCounter counter_;
  uint64_t start_;
};

// Expects the body to end its process with status 1, which is why it runs in a child. The location
// must match the place of the failing check in its source file.
void expectInternalError(const std::function<void()>& body, const std::string& location) {
  const test::ChildResult r = test::runInChild(body);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Internal Error [" + location + "]"), std::string::npos) << r.err;
}

// A fixed seed gives the same samples on each run, so a failure can be repeated; tests use
// different seeds for signals that must differ.
SimdVector randomVector(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  SimdVector v(n);
  for (size_t i = 0; i < n; ++i) v[i] = dist(rng);
  return v;
}

// The caller owns the block that createBlock returns. After loading, the forward transform has to
// run before the block can serve as a factor in a product.
std::unique_ptr<ConvBlock> loaded(FFTW_ConvBlockFactory& f, const SimdVector& x) {
  std::unique_ptr<ConvBlock> b(f.createBlock(x.sz));
  b->load(x);
  b->forwardTransform();
  return b;
}

// One block product through the whole cycle: out = tail-in + first half, tail = second half.
void blockConvolve(FFTW_ConvBlockFactory& f, const SimdVector& h, const SimdVector& x, float g,
                   SimdVector& out, SimdVector& tail) {
  auto a = loaded(f, h);
  auto b = loaded(f, x);
  std::unique_ptr<ConvBlock> acc(f.createBlock(h.sz));
  acc->clear();
  // An empty block hands out just the old tail in process, so the flag must be off for the product
  // to reach the output.
  acc->empty = false;
  acc->multiplyAccumulate(*a, *b, g);
  // Comes after the last product and before process: products add up spectra, while process needs
  // samples.
  acc->finish();
  acc->process(out, tail);
}

TEST(ConvBlockFftw, ProductIsLinearConvolutionSplitIntoOutputAndTail) {
  FFTW_ConvBlockFactory f;
  for (uint64_t n : {16u, 48u, 64u, 240u, 1024u, 4096u}) {
    SCOPED_TRACE(n);
    const SimdVector h = randomVector(n, 1);
    const SimdVector x = randomVector(n, 2);
    const SimdVector oldTail = randomVector(n, 3);
    SimdVector out(n), tail(oldTail);
    blockConvolve(f, h, x, 0.75f, out, tail);
    // Two signals of N samples give 2N - 1 products, so the last index, 2N - 1, has no terms and
    // must come out as zero. The first half is added to the old tail; the second half replaces it.
    for (uint64_t i = 0; i < 2 * n; ++i) {
      double y = 0;
      for (uint64_t k = 0; k < n; ++k) {
        if (i >= k && i - k < n) y += static_cast<double>(h[k]) * x[i - k];
      }
      y *= 0.75;
      if (i < n) {
        ASSERT_NEAR(out[i], y + oldTail[i], 2e-5 * std::sqrt(double(n))) << i;
      } else {
        ASSERT_NEAR(tail[i - n], y, 2e-5 * std::sqrt(double(n))) << i;
      }
    }
  }
}

TEST(ConvBlockFftw, UnitImpulseReproducesTheSignal) {
  FFTW_ConvBlockFactory f;
  const uint64_t n = 16;
  SimdVector unit(n);
  // Only the first sample is set, so the test relies on a new SimdVector holding zeros. The
  // response is one sample long, which leaves nothing for the tail.
  unit[0] = 1.0f;
  const SimdVector x = randomVector(n, 7);
  SimdVector out(n), tail(n);
  blockConvolve(f, unit, x, -2.5f, out, tail);
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_NEAR(out[i], -2.5f * x[i], 1e-6);
    EXPECT_NEAR(tail[i], 0.0f, 1e-6);
  }
}

TEST(ConvBlockFftw, VectorPathsGiveIdenticalProducts) {
  // The wide path runs only where the processor has it; both must agree bit for bit.
  detectCpu();
  if ((cpuFeatures & CpuFeature::AVX) == 0) GTEST_SKIP() << "no AVX here";
  const uint32_t saved = cpuFeatures;
  FFTW_ConvBlockFactory f;
  for (uint64_t n : {16u, 48u, 256u}) {
    const SimdVector h = randomVector(n, 11);
    const SimdVector x = randomVector(n, 12);
    auto a = loaded(f, h);
    auto b = loaded(f, x);
    std::unique_ptr<ConvBlock> wide(f.createBlock(n)), narrow(f.createBlock(n));
    wide->clear();
    narrow->clear();
    cpuFeatures = saved;
    wide->multiplyAccumulate(*a, *b, 0.3f);
    // The path is chosen from cpuFeatures when the product is called, so clearing the AVX bit
    // around this call selects the narrow one. Both accumulators start cleared and get the same
    // factors.
    cpuFeatures = saved & ~CpuFeature::AVX;
    narrow->multiplyAccumulate(*a, *b, 0.3f);
    // Restored before the comparison, because a failing ASSERT_EQ leaves the test at once and
    // later tests would otherwise run with the bit cleared.
    cpuFeatures = saved;
    // The raw buffers of 2N floats are compared before an inverse transform, so its rounding plays
    // no part.
    const auto& w = static_cast<ConvBlock_FFTW&>(*wide).buffer;
    const auto& s = static_cast<ConvBlock_FFTW&>(*narrow).buffer;
    for (uint64_t i = 0; i < 2 * n; ++i) ASSERT_EQ(w[i], s[i]) << n << " " << i;
  }
}

TEST(ConvBlockFftw, EmptyBlockHandsOutTheTailAndClearsIt) {
  FFTW_ConvBlockFactory f;
  std::unique_ptr<ConvBlock> b(f.createBlock(32));
  EXPECT_TRUE(b->empty);
  const SimdVector t = randomVector(32, 5);
  SimdVector out(32), tail(t);
  b->process(out, tail);
  // Equality is exact because the tail is handed over without arithmetic.
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(out[i], t[i]);
    EXPECT_EQ(tail[i], 0.0f);
  }
}

TEST(ConvBlockFftw, FactorySharesOneSetupPerLength) {
  FFTW_ConvBlockFactory f;
  std::unique_ptr<ConvBlock> a(f.createBlock(64)), b(f.createBlock(64)), c(f.createBlock(128));
  ASSERT_EQ(f.setups.size(), 2u);
  EXPECT_EQ(static_cast<ConvBlock_FFTW&>(*a).setup, static_cast<ConvBlock_FFTW&>(*b).setup);
  // The record for 64 must keep its address after the one for 128 is added, since blocks hold
  // plain pointers to it. A container that moves its elements when it grows would break this.
  EXPECT_EQ(static_cast<ConvBlock_FFTW&>(*a).setup, &f.setups.front());
  EXPECT_EQ(static_cast<ConvBlock_FFTW&>(*c).setup, &f.setups.back());
  EXPECT_EQ(f.setups.back().N, 128u);
  EXPECT_EQ(static_cast<ConvBlock_FFTW&>(*a).buffer.sz, 128u);
}

TEST(ConvBlockFftw, SevenInTheLengthLeavesARecordWithoutPlans) {
  FFTW_ConvBlockFactory f;
  // 2N = 224 is a multiple of 32, so the block can be created, but the factor 7 leaves the setup
  // without plans. Loading is what fails then, as the death test below shows.
  std::unique_ptr<ConvBlock> b(f.createBlock(112));
  ASSERT_EQ(f.setups.size(), 1u);
  EXPECT_EQ(f.setups.front().N, 112u);
  EXPECT_FALSE(f.setups.front().hasPlans());
}

// The lengths the factory says it takes are exactly those whose blocks get plans; the others
// are the ones that stop the program below.
TEST(ConvBlockFftw, AcceptedLengthsAreTheOnesThatWork) {
  FFTW_ConvBlockFactory f;
  for (const auto& [n, accepted] : std::vector<std::pair<uint64_t, bool>>{
           {0, false}, {8, false}, {16, true}, {48, true}, {56, false}, {80, true},
           {112, false}, {256, true}, {265, false}, {2112, false}, {16384, true}}) {
    EXPECT_EQ(f.acceptsLength(n), accepted) << n;
    // Refused lengths are skipped because creating a block of such a length can end the process,
    // as 56 does.
    if (!accepted) continue;
    std::unique_ptr<ConvBlock> b(f.createBlock(n));
    EXPECT_TRUE(static_cast<ConvBlock_FFTW&>(*b).setup->hasPlans()) << n;
  }
}

TEST(ConvBlockFftwDeath, RefusedLengthsAndStates) {
  // 2N = 112 is not a multiple of 32.
  expectInternalError(
      [] {
        FFTW_ConvBlockFactory f;
        f.createBlock(56);
      },
      "dsp/fft_conv_fftw.cc:30");
  expectInternalError(
      [] {
        FFTW_ConvBlockFactory f;
        std::unique_ptr<ConvBlock> b(f.createBlock(112));
        b->load(SimdVector(112));
      },
      "dsp/fft_conv_fftw.cc:47");
  // The number of samples must equal the block length: 20 do not fit into 16.
  expectInternalError(
      [] {
        FFTW_ConvBlockFactory f;
        std::unique_ptr<ConvBlock> b(f.createBlock(16));
        b->load(SimdVector(20));
      },
      "dsp/fft_conv_fftw.cc:45");
  // Overlap-add needs samples that have come back from the inverse transform; this block has only
  // been loaded.
  expectInternalError(
      [] {
        FFTW_ConvBlockFactory f;
        std::unique_ptr<ConvBlock> b(f.createBlock(16));
        b->load(SimdVector(16));
        SimdVector out(16), tail(16);
        b->overlapAdd(out, tail);
      },
      "dsp/fft_conv_fftw.cc:64");
  // The tail must have the block's length too; 8 does not match 16.
  expectInternalError(
      [] {
        FFTW_ConvBlockFactory f;
        std::unique_ptr<ConvBlock> b(f.createBlock(16));
        b->clear();
        b->empty = false;
        SimdVector out(16), tail(8);
        b->process(out, tail);
      },
      "dsp/fft_conv.cc:39");
}

TEST(ConvBlockFftwDeath, ProductIntoAFinishedBlockIsFatal) {
  const test::ChildResult r = test::runInChild([] {
    FFTW_ConvBlockFactory f;
    std::unique_ptr<ConvBlock> a(f.createBlock(16)), acc(f.createBlock(16));
    a->load(SimdVector(16));
    acc->clear();
    // After this the accumulator holds samples, and adding a spectrum to them would mix the two.
    // The message reports its content as 2 and each factor as content/length, here 1/16.
    acc->inverseTransform();
    acc->multiplyAccumulate(*a, *a, 0.5f);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Fatal error [sBDC]: strange bug here, content=2 N=16 a=1/16 b=1/16 m=0.5\n");
}

TEST(OrderedRealFft2048, MatchesTheDefiningSum) {
  OrderedRealFft2048 fft;
  const size_t n = OrderedRealFft2048::kPoints;
  const SimdVector x = randomVector(n, 21);
  // Deliberately misaligned input and output.
  std::vector<float> in(n + 1), out(n + 1);
  for (size_t i = 0; i < n; ++i) in[i + 1] = x[i];
  fft.transform(in.data() + 1, out.data() + 1);
  const float* X = out.data() + 1;
  const double pi = std::acos(-1.0);
  // A few bins stand for the rest because each costs a sum over 2048 samples; they include both
  // ends, which are stored differently.
  for (size_t k : {size_t{0}, size_t{1}, size_t{2}, size_t{17}, size_t{511}, size_t{1023},
                   size_t{1024}}) {
    double re = 0, im = 0;
    for (size_t t = 0; t < n; ++t) {
      const double ph = -2 * pi * double(k) * double(t) / double(n);
      re += x[t] * std::cos(ph);
      im += x[t] * std::sin(ph);
    }
    SCOPED_TRACE(k);
    // For real input the first and the middle bin have no imaginary part, so their real parts
    // share the first two places. Other bins take a pair: bin 17 is at 34 and 35.
    if (k == 0) {
      EXPECT_NEAR(X[0], re, 1e-3);
    } else if (k == n / 2) {
      EXPECT_NEAR(X[1], re, 1e-3);
    } else {
      EXPECT_NEAR(X[2 * k], re, 1e-3);
      EXPECT_NEAR(X[2 * k + 1], im, 1e-3);
    }
  }
}

TEST(ConvBlockFftw, BlockOperationsAllocateNothing) {
  FFTW_ConvBlockFactory f;
  OrderedRealFft2048 fft;
  std::vector<float> spectrum(2048);
  const SimdVector frame = randomVector(2048, 4);
  for (uint64_t n : {16u, 32u, 48u, 64u, 128u, 256u, 512u, 1024u, 2048u, 4096u, 8192u, 16384u,
                     32768u}) {
    SCOPED_TRACE(n);
    std::unique_ptr<ConvBlock> a(f.createBlock(n)), b(f.createBlock(n)), acc(f.createBlock(n));
    const SimdVector x = randomVector(n, 3);
    SimdVector out(n), tail(n);
    // Starts after blocks, plans and vectors exist, so only the repeated work is counted.
    AllocationWatch watch;
    a->load(x);
    a->forwardTransform();
    b->load(x);
    b->forwardTransform();
    b->prefetch();
    acc->clear();
    acc->empty = false;
    acc->multiplyAccumulate(*a, *b, 1.0f);
    acc->finish();
    acc->process(out, tail);
    // A second round with the flag set covers the path for empty blocks.
    acc->empty = true;
    acc->finish();
    acc->process(out, tail);
    fft.transform(frame.base, spectrum.data());
    const uint64_t ours = watch.ours(), anywhere = watch.anywhere();
    EXPECT_EQ(ours, 0u);
    EXPECT_EQ(anywhere, 0u);
  }
#if defined(__SANITIZE_ADDRESS__)
  // The watch does see allocations made inside the library.
  AllocationWatch watch;
  fftwf_free(fftwf_malloc(64));
  EXPECT_GE(watch.anywhere(), 2u);
#endif
}

// Plans are made on several threads at once (own factories, one shared factory and one-shot
// convolutions), as convolvers are rebuilt off the audio thread while others run.
TEST(ConvBlockFftw, PlansAndOneShotConvolutionsFromManyThreads) {
  FFTW_ConvBlockFactory shared;
  // One int per thread lets each write its own element; a vector<bool> would pack them into shared
  // memory.
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it. Threads only record a flag, and
    // the main thread checks it after joining.
    threads.emplace_back([t, &shared, &ok] {
      FFTW_ConvBlockFactory own;
      bool good = true;
      for (uint64_t n : {16u, 48u, 96u, 160u, 256u, 480u, 1024u}) {
        // Factors 1 to 4 make each thread plan different lengths at the same time and add no prime
        // factor beyond 2 and 3.
        std::unique_ptr<ConvBlock> a(own.createBlock(n * (t + 1)));
        std::unique_ptr<ConvBlock> b(shared.createBlock(n));
        const SimdVector x = randomVector(n, uint32_t(t));
        SimdVector unit(n), out(n), tail(n);
        unit[0] = 1.0f;
        blockConvolve(shared, unit, x, 1.0f, out, tail);
        for (uint64_t i = 0; i < n; ++i) good = good && std::fabs(out[i] - x[i]) < 1e-5f;
      }
      const SimdVector x = randomVector(3000, uint32_t(t) + 10);
      SimdVector y(3000);
      // The kernel delays by one sample and the last argument takes that delay back, so y must
      // equal x.
      convolveSignal(SimdVector(std::vector<float>{0.0f, 1.0f}), x, y, 1);
      for (size_t i = 0; i < 3000; ++i) good = good && std::fabs(y[i] - x[i]) < 1e-5f;
      OrderedRealFft2048 fft;
      ok[size_t(t)] = good ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[size_t(t)], 1) << t;
  // Every length asked for once has exactly one record in the shared factory.
  EXPECT_EQ(shared.setups.size(), 7u);
}

}  // namespace fft_conv_fftw_test
}  // namespace vesk
