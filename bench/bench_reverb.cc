// Cost of the reverb per second of audio: the algorithmic room, and the convolver with a long
// stereo impulse computed on the audio thread alone or with its tail on a background thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bas/crypto/md5.h"
#include "dsp/fft_conv_fftw.h"
#include "dsp/samples_chunk.h"
#include "eng/mtconvolver.h"
#include "eng/rtupdatable.h"
#include "rev/algo_reverb.h"
#include "rev/reverb_definition.h"

namespace {

using namespace vesk;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 64;

void reportAudio(benchmark::State& state, uint64_t frames) {
  // CPU seconds spent per second of audio (lower is better; 1 is the real-time limit).
  state.counters["cpu_s_per_audio_s"] = benchmark::Counter(
      double(frames) / kRate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

ReverbDefinition legacyRoom() {
  ReverbDefinition d;
  d.kind = 3;
  d.earlyGain = 0.03f;
  d.distanceOffset = 0.5f;
  d.durationExponent = 1.0f;
  d.tapPositions = {{0, 0.475f, 0.8833f, 1}, {0, 0.5205f, 0.8963f, 1.0058f}};
  d.combDelays = {{0.0803f, 0.0808f, 0.082f,  0.0824f, 0.088f,  0.0883f, 0.0884f,
                   0.0912f, 0.0914f, 0.093f,  0.0942f, 0.0986f, 0.1021f, 0.1022f,
                   0.1024f, 0.1024f, 0.1028f, 0.1039f, 0.1071f, 0.1094f},
                  {0.0806f, 0.0807f, 0.0836f, 0.0844f, 0.0866f, 0.0878f, 0.0892f,
                   0.0897f, 0.0925f, 0.0941f, 0.0944f, 0.0976f, 0.0979f, 0.1019f,
                   0.1042f, 0.1051f, 0.1057f, 0.1058f, 0.1082f, 0.1125f}};
  d.filterOrder = 14;
  d.filterCutoff = 2200;
  d.allpassDelays = {0.0028125f, 0.0042625f, 0.0055125f, 0.00695f};
  d.allpassGains = {0.4f, 0.55f, 0.7f, 0.84f};
  ReverbSource s;
  s.room_size = 15;
  s.rv_duration = 0.9f;
  d.sources = {s};
  return d;
}

void fillNoise(SamplesChunk& c, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (uint32_t ch = 0; ch < c.channels; ++ch)
    for (uint32_t i = 0; i < c.frames; ++i) c.channel(ch)[i] = u(rng);
}

void BM_AlgoReverb(benchmark::State& state) {
  AlgoReverb rv(legacyRoom(), kRate, kBlock, 2);
  SamplesChunk in, out;
  in.allocate(2, kBlock);
  out.allocate(2, kBlock);
  std::mt19937 rng(1);
  fillNoise(in, rng);
  uint64_t frames = 0;
  for (auto _ : state) {
    rv.process(in, out);
    benchmark::DoNotOptimize(out.channel(0)[0]);
    frames += kBlock;
  }
  reportAudio(state, frames);
}
BENCHMARK(BM_AlgoReverb);

ConvPartitionList stereoImpulse(double seconds) {
  ConvPartitionList l;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  const size_t n = size_t(seconds * kRate);
  for (int c = 0; c < 2; ++c) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = u(rng) * std::exp(-6.9f * float(i) / float(n));
    ConvSignal s;
    s.impulse = SharedSimdVector(SimdVector(v));
    s.sliceLength = n;
    MD5 md5;
    md5.process(v.data(), v.size() * sizeof(float));
    std::memcpy(s.digest, md5.digest(), 16);
    l.signals.push_back(s);
  }
  l.routes = {{0, 0, 0, 1.0f}, {1, 1, 1, 1.0f}};
  return l;
}

// state.range(0): 1 with the tail on a background thread, 0 all on the audio thread.
void BM_MTConvolver(benchmark::State& state) {
  const bool threaded = state.range(0) != 0;
  FFTW_ConvBlockFactory factory;
  RtUpdatableManager manager;
  MTConvolver conv(&manager, &factory);
  ConvPartitionList l = stereoImpulse(2.5);
  manager.beginUpdate();
  conv.beginUpdate({int32_t(kBlock), kRate, threaded});
  conv.setConvolution(1, kBlock, 1, l);
  conv.commitUpdate();
  manager.commitUpdate();
  l.clear();

  std::atomic<bool> stop{false};
  std::thread worker;
  if (threaded)
    worker = std::thread([&] {
      while (!stop.load())
        if (!conv.doBackgroundWork()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
  SamplesChunk in, out;
  in.allocate(2, kBlock);
  out.allocate(2, kBlock);
  std::mt19937 rng(2);
  fillNoise(in, rng);
  manager.enterRealTimeThread();
  uint64_t frames = 0;
  for (auto _ : state) {
    manager.acquireForBlock();
    conv.rtUpdate();
    manager.releaseIndex();
    conv.process(1, in, out, false);
    benchmark::DoNotOptimize(out.channel(0)[0]);
    frames += kBlock;
  }
  manager.leaveRealTimeThread();
  stop = true;
  if (worker.joinable()) worker.join();
  reportAudio(state, frames);
}
// Audio-thread CPU only: the background's share is what the threaded case saves.
BENCHMARK(BM_MTConvolver)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
