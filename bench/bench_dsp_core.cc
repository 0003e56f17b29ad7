// Cost of the audio-thread building blocks in ns per frame: chunk mixing and scaling, a ramp
// applied per frame, the anti-click correction while it runs, and delay-line taps and steps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dsp/anti_click.h"
#include "dsp/delay_buffer.h"
#include "dsp/samples_chunk.h"
#include "dsp/varying_scalar.h"

namespace {

constexpr uint32_t kFrames = 256;

// The generator wraps modulo 2^32 and runs on from one channel to the next, so channels differ but
// every run sees the same data. Read as signed and scaled by about 2^-31, the samples lie between
// -1 and 1.
void fillNoise(vesk::SamplesChunk& chunk) {
  uint32_t x = 12345;
  for (uint32_t c = 0; c < chunk.channels; ++c) {
    for (uint32_t i = 0; i < chunk.frames; ++i) {
      x = x * 1664525u + 1013904223u;
      chunk.channel(c)[i] = static_cast<float>(static_cast<int32_t>(x)) * 4.6566e-10f;
    }
  }
}

// Time per frame, printed with an SI prefix (e.g. "764ps" = 0.764 ns).
void perFrame(benchmark::State& state, double framesPerIteration) {
  // The rate is frames times iterations per second, and inverting it gives seconds per frame: 256
  // frames in 512 ns show as 2 ns.
  state.counters["per_frame"] = benchmark::Counter(
      framesPerIteration,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ChunkMixStereo(benchmark::State& state) {
  vesk::SamplesChunk dst, src;
  dst.allocate(2, kFrames);
  src.allocate(2, kFrames);
  fillNoise(src);
  const std::vector<float> gains{0.5f, 0.25f};
  const std::vector<float> halves{0.5f, 0.5f};
  for (auto _ : state) {
    // Mixing and scaling are timed together, so per_frame is the sum of both.
    dst.mixFrom(src, gains);
    dst.scaleChannels(halves);
    benchmark::DoNotOptimize(dst.samples.base);
  }
  perFrame(state, kFrames);
}
BENCHMARK(BM_ChunkMixStereo);

void BM_ChunkApplyRampStereo(benchmark::State& state) {
  vesk::SamplesChunk chunk;
  chunk.allocate(2, kFrames);
  fillNoise(chunk);
  vesk::ExpVaryingScalar ramp;
  ramp.value = 1.0f;
  float target = 0.5f;
  for (auto _ : state) {
    // The target flips between 0.5 and 1 in each round and the length given is 512 against a block
    // of 256, so applyRamp never gets the target it had the round before.
    ramp.setTarget(target, 2.0f * kFrames);
    target = target == 0.5f ? 1.0f : 0.5f;
    chunk.applyRamp(ramp);
    benchmark::DoNotOptimize(chunk.samples.base);
  }
  perFrame(state, kFrames);
}
BENCHMARK(BM_ChunkApplyRampStereo);

void BM_AntiClickCorrectingStereo(benchmark::State& state) {
  vesk::AntiClick ac;
  ac.setup(2, 48000.0f);
  vesk::SamplesChunk chunk;
  chunk.allocate(2, kFrames);
  fillNoise(chunk);
  for (auto _ : state) {
    // Triggered again before each block so that every iteration includes a running correction.
    ac.trigger(UINT64_MAX);
    ac.process(chunk, false);
    benchmark::DoNotOptimize(chunk.samples.base);
  }
  perFrame(state, kFrames);
}
BENCHMARK(BM_AntiClickCorrectingStereo);

// One block written and `taps` gained reads at scattered delays per iteration.
void BM_DelayBufferTaps(benchmark::State& state) {
  const auto taps = static_cast<uint64_t>(state.range(0));
  constexpr uint64_t kBlock = 128;
  vesk::DelayBuffer d;
  d.setup(kBlock, 96000);
  vesk::SamplesChunk block, out;
  block.allocate(1, kBlock);
  out.allocate(1, kBlock);
  fillNoise(block);
  for (auto _ : state) {
    d.push(block.channel(0));
    for (uint64_t t = 0; t < taps; ++t) {
      // The delays start at 13, 7932, 15851 and wrap below 96000, the length given to setup. This
      // scatters the reads over the buffer instead of walking neighbouring memory.
      d.accumulateDelayed((t * 7919 + 13) % 96000, out.channel(0), 0.01f);
    }
    benchmark::DoNotOptimize(out.samples.base);
  }
  // Divides by the block's frames, not by the taps, so the result grows with the tap count and
  // includes the one push.
  perFrame(state, static_cast<double>(kBlock));
}
BENCHMARK(BM_DelayBufferTaps)->Arg(1)->Arg(16)->Arg(64);

}  // namespace

// Expands to main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
