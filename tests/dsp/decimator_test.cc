#include "dsp/decimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bas/cpu_fpu.h"

namespace vesk {
namespace {

// Level in dB of a sine of `hz` after decimating it by `factor` to `out` Hz, measured once the
// filter has settled.
double levelDb(uint32_t factor, double out, double hz) {
  const double in = out * factor;
  const uint32_t frames = 4800;
  std::vector<float> x(factor * frames), y(frames);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(std::sin(2 * M_PI * hz * double(i) / in));
  Decimator d(factor);
  d.process(x.data(), y.data(), frames);
  double acc = 0;
  for (uint32_t i = frames / 2; i < frames; ++i) acc += double(y[i]) * y[i];
  return 20 * std::log10(std::sqrt(acc / (frames / 2)) * std::sqrt(2.0));
}

TEST(Decimator, PassesTheAudioBandAndStopsWhatWouldFoldBack) {
  struct Case {
    uint32_t factor;
    double out, passTo;
  };
  for (const Case& c : {Case{2, 48000.0, 17000.0}, Case{3, 44100.0, 14000.0},
                        Case{2, 32000.0, 11000.0}}) {
    SCOPED_TRACE(c.factor);
    // The pipes' partials in the output's band untouched.
    for (double hz : {100.0, 1000.0, 5000.0, c.passTo})
      EXPECT_NEAR(levelDb(c.factor, c.out, hz), 0.0, 0.1) << hz;
    // From the output's Nyquist frequency on, at least 60 dB down: nothing folds back.
    const double nyquist = 0.5 * c.out;
    for (double x : {1.0, 1.02, 1.1, 1.5, 2.0, double(c.factor) - 0.05})
      EXPECT_LT(levelDb(c.factor, c.out, nyquist * x), -60.0) << nyquist * x;
  }
}

TEST(Decimator, KeepsEverySecondFilteredSampleWithLittleDelay) {
  // A step: unity at rest after it, and half way within a few input samples, so a pipe's
  // attack keeps its timing (0.1 ms at 48 kHz is 10 input samples).
  const uint32_t frames = 64;
  std::vector<float> x(2 * frames, 1.0f), y(frames);
  Decimator d(2);
  d.process(x.data(), y.data(), frames);
  EXPECT_NEAR(y[frames - 1], 1.0, 1e-4);
  uint32_t half = 0;
  while (half < frames && y[half] < 0.5f) ++half;
  EXPECT_LE(2 * half + 1, 10u);
  // A cleared decimator starts from rest again.
  d.clear();
  std::vector<float> zeros(2 * frames, 0.0f);
  d.process(zeros.data(), y.data(), frames);
  for (float v : y) EXPECT_EQ(v, 0.0f);
}

TEST(Decimator, APairGivesWhatEachGivesAlone) {
  for (uint32_t factor : {2u, 3u}) {
    const uint32_t frames = 100;
    std::vector<float> a(factor * frames), b(factor * frames);
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = static_cast<float>(std::sin(0.3 * double(i)));
      b[i] = static_cast<float>(i % 7) - 3.0f;
    }
    Decimator alone(factor), pairA(factor), pairB(factor);
    std::vector<float> ya(frames), yb(frames), pa(frames), pb(frames);
    alone.process(a.data(), ya.data(), frames);
    alone.clear();
    alone.process(b.data(), yb.data(), frames);
    Decimator::processPair(pairA, a.data(), pa.data(), pairB, b.data(), pb.data(), frames);
    EXPECT_EQ(ya, pa);
    EXPECT_EQ(yb, pb);
  }
}

TEST(Decimator, SignalsInLanesGiveWhatEachGivesAlone) {
  // Counts around every lane width (a last group part full, one alone), over two blocks so that
  // the state carries from one to the next, with each vector width this processor has.
  const uint32_t frames = 40;
  const uint32_t saved = cpuFeatures;
  detectCpu();
  const uint32_t all = cpuFeatures;
  const uint32_t kWide = CpuFeature::AVX | CpuFeature::AVX512;
  for (uint32_t features : {all & ~kWide, all & ~CpuFeature::AVX512, all})
  for (uint32_t factor : {2u, 3u})
    for (uint32_t count : {1u, 3u, 4u, 5u, 8u, 11u, 17u}) {
      cpuFeatures = features;
      std::vector<std::vector<float>> in(count, std::vector<float>(2 * factor * frames));
      for (uint32_t s = 0; s < count; ++s)
        for (size_t i = 0; i < in[s].size(); ++i)
          in[s][i] = static_cast<float>(std::sin(0.05 * (s + 1) * double(i)) + 0.1 * (i % 5));
      std::vector<Decimator> lanes(count, Decimator(factor));
      std::vector<Decimator*> d;
      for (Decimator& x : lanes) d.push_back(&x);
      std::vector<std::vector<float>> out(count, std::vector<float>(2 * frames));
      for (uint32_t block = 0; block < 2; ++block) {
        std::vector<const float*> ip;
        std::vector<float*> op;
        for (uint32_t s = 0; s < count; ++s) {
          ip.push_back(in[s].data() + block * factor * frames);
          op.push_back(out[s].data() + block * frames);
        }
        Decimator::processEach(d.data(), ip.data(), op.data(), count, frames);
      }
      for (uint32_t s = 0; s < count; ++s) {
        Decimator alone(factor);
        std::vector<float> y(2 * frames);
        alone.process(in[s].data(), y.data(), 2 * frames);
        EXPECT_EQ(y, out[s]) << "features " << features << ", factor " << factor << ", " << count
                             << " signals, signal " << s;
      }
    }
  cpuFeatures = saved;
}

}  // namespace
}  // namespace vesk
