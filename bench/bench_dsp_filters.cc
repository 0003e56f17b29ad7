// ns per frame of the filters that run per sample: an 8-section equaliser chain on stereo,
// the four-lane FIR, the block biquad, and the 44.1 -> 48 kHz resampler beside libsoxr doing
// the same conversion of the same signal at comparable quality, with the ratio between them.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bas/env.h"
#include "bas/math_constants.h"
#include "dsp/filter.h"
#include "dsp/parametric_equalizer.h"
#include "dsp/pqresample.h"
#include "dsp/simd_vector.h"

namespace {

using vesk::kPi;
// Must stay a multiple of 4 for the loop in BM_Fir4 and of 8 for the ramp length in the equaliser
// benchmark.
constexpr size_t kBlock = 256;

// The top 24 bits convert to float exactly; divided by 2^24 they lie in [0, 1), and the last step
// maps that to [-0.25, 0.25). The same seed gives the same signal.
void fillNoise(float* p, size_t n, uint32_t seed) {
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    p[i] = static_cast<float>(seed >> 8) / 16777216.0f * 0.5f - 0.25f;
  }
}

// Call it after the timed loop, when iterations() holds the finished count. 1000 iterations of 256
// frames in 0.512 ms give 0.000256 / 0.000512 = 0.5, which inverts to 2 ns.
void perFrame(benchmark::State& state, size_t framesPerIteration) {
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(framesPerIteration) * 1e-9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EqualizerChain8Stereo(benchmark::State& state) {
  // Four numbers per section, 32 in all.
  const std::vector<float> list = {60,   3,  0.7f, 2,  150,  -2, 1.0f, 1, 400,   4,  2.0f, 1,
                                   1000, -3, 1.5f, 1,  2500, 2,  1.0f, 1, 5000,  -4, 3.0f, 7,
                                   9000, 2,  0.7f, 3,  15000, 0, 0.7f, 14};
  std::vector<vesk::ParametricEqualizer> chains;
  vesk::buildEqualizers(chains, 2, 1.0f, vesk::parseEqSectionList(list), 48000);
  vesk::SimdVector buffer(2 * kBlock);
  fillNoise(buffer.data(), buffer.size(), 7);
  const bool ramp = state.range(0) != 0;
  for (auto _ : state) {
    if (ramp) {
      // Keeps one section moving so that the redesign every 8 frames is part of the cost.
      auto& s = chains[0].sections[3];
      // Turns back at whichever end was reached: above 1500 it heads for 800, otherwise for 2000.
      // At one step per 8 frames, 256 / 8 = 32 steps fill the block, so the ramp lasts the whole
      // block.
      s.frequency.setTarget(s.frequency.value > 1500 ? 800.0f : 2000.0f, kBlock / 8);
      // setTarget is called on the frequency value itself, so the flags of the section and of its
      // chain are raised here, in every round.
      s.active = true;
      chains[0].ramping = true;
    }
    vesk::processEqualizers(chains, buffer.data(), 2, kBlock, kBlock, 48000);
    // Makes the compiler assume memory is read here, so the samples written to the buffer cannot
    // be optimised away.
    benchmark::ClobberMemory();
  }
  perFrame(state, kBlock);
}
BENCHMARK(BM_EqualizerChain8Stereo)->ArgName("ramping")->Arg(0)->Arg(1);

void BM_Fir4(benchmark::State& state) {
  std::vector<double> taps;
  // The argument is one less than the tap count shown in the benchmark's name, 15 for taps 16.
  vesk::designFromPrototype(static_cast<int>(state.range(0)) - 1, taps, 0.3);
  vesk::Fir4 fir;
  fir.setCoefficients(taps);
  vesk::SimdVector buffer(kBlock);
  fillNoise(buffer.data(), buffer.size(), 3);
  for (auto _ : state) {
    float* p = buffer.data();
    // The aligned load and store need addresses on 16-byte boundaries, so the buffer has to be a
    // SimdVector and i has to move in steps of four floats.
    for (size_t i = 0; i < kBlock; i += 4) _mm_store_ps(p + i, fir.process(_mm_load_ps(p + i)));
    benchmark::ClobberMemory();
  }
  perFrame(state, kBlock);
}
BENCHMARK(BM_Fir4)->ArgName("taps")->Arg(16)->Arg(64)->Arg(256);

void BM_SimdBiquad(benchmark::State& state) {
  std::vector<double> a, b;
  vesk::designIirFilter(2, a, b, vesk::kIirLowpass, 0.1, 0.1);
  vesk::SimdBiquad q;
  q.setCoefficients(a, b);
  vesk::SimdVector buffer(kBlock);
  fillNoise(buffer.data(), buffer.size(), 5);
  for (auto _ : state) {
    q.process(buffer.data(), kBlock);
    benchmark::ClobberMemory();
  }
  perFrame(state, kBlock);
}
BENCHMARK(BM_SimdBiquad);

// One second of stereo at 44.1 kHz: a sweep plus noise.
vesk::SimdVector resamplerInput() {
  const size_t frames = 44100;
  // Interleaved stereo, so frame i has its left sample at 2 * i and its right one at 2 * i + 1.
  vesk::SimdVector in(2 * frames);
  fillNoise(in.data(), in.size(), 11);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 44100;
    // The frequency heard is the derivative of the phase, 100 + 10000 * t, so the sweep runs from
    // 100 Hz to 10100 Hz, well below half the rate. Only the left channel gets it; the right stays
    // noise. The sum stays within 0.75.
    in[2 * i] += static_cast<float>(0.5 * std::sin(2 * kPi * (100 + 5000 * t) * t));
  }
  return in;
}

// Comparable quality: our kernel (half-length 10, Kaiser beta 10) against soxr's
// high-quality recipe (20-bit).
soxr_quality_spec_t soxrQuality() { return soxr_quality_spec(SOXR_HQ, 0); }

void BM_ResampleVesk(benchmark::State& state) {
  const vesk::SimdVector in = resamplerInput();
  vesk::PqResampler r;
  // The ratio is output rate over input rate, about 1.088, which turns 44100 frames into about
  // 48000. Setup is outside the timed loop.
  r.setup(10, 48000.0f / 44100.0f);
  vesk::SimdVector out;
  for (auto _ : state) {
    r.process(in, out, 2);
    benchmark::DoNotOptimize(out.data());
  }
  perFrame(state, 48000);
}
BENCHMARK(BM_ResampleVesk)->Unit(benchmark::kMillisecond);

void BM_ResampleSoxr(benchmark::State& state) {
  const vesk::SimdVector in = resamplerInput();
  // Room for 48128 frames, 128 more than the nominal output.
  std::vector<float> out(2 * 48000 + 256);
  const soxr_quality_spec_t quality = soxrQuality();
  for (auto _ : state) {
    size_t done = 0;
    // Lengths are in frames per channel, hence out.size() / 2. The null I/O spec selects the
    // default, interleaved float. The call creates and frees its resampler each time, so that is
    // part of the figure.
    soxr_oneshot(44100, 48000, 2, in.data(), 44100, nullptr, out.data(), out.size() / 2, &done,
                 nullptr, &quality, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  perFrame(state, 48000);
}
BENCHMARK(BM_ResampleSoxr)->Unit(benchmark::kMillisecond);

template <typename F>
double bestSeconds(F&& f, int runs) {
  // Keeps the fastest run, the one least disturbed by other load on the machine. The start value
  // is larger than any real time, so the first run always replaces it.
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void printResamplerComparison() {
  const vesk::SimdVector in = resamplerInput();
  vesk::PqResampler r;
  r.setup(10, 48000.0f / 44100.0f);
  vesk::SimdVector out;
  std::vector<float> soxrOut(2 * 48000 + 256);
  const soxr_quality_spec_t quality = soxrQuality();
  const double ours = bestSeconds([&] { r.process(in, out, 2); }, 10);
  const double theirs = bestSeconds(
      [&] {
        size_t done = 0;
        soxr_oneshot(44100, 48000, 2, in.data(), 44100, nullptr, soxrOut.data(),
                     soxrOut.size() / 2, &done, nullptr, &quality, nullptr);
      },
      10);
  // Both times are divided by the 48000 output frames, so 4.8 ms prints as 100 ns per frame. A
  // ratio below 1 means vesk was faster.
  std::printf("resample 44.1 -> 48 kHz stereo, 1 s: vesk %.1f ns/frame, soxr (HQ) %.1f ns/frame, "
              "vesk/soxr time ratio %.2f\n",
              ours * 1e9 / 48000, theirs * 1e9 / 48000, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  vesk::initBaseLibrary();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Uses its own timing, so it prints whatever benchmark filter was given.
  printResamplerComparison();
  return 0;
}
