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
#include "tests/eng/legacy_room_fixture.h"

namespace {

using namespace vesk;

constexpr float kRate = 48000.0f;
constexpr uint32_t kBlock = 64;

void reportAudio(benchmark::State& state, uint64_t frames) {
  // CPU seconds spent per second of audio (lower is better; 1 is the real-time limit).
  state.counters["cpu_s_per_audio_s"] = benchmark::Counter(
      double(frames) / kRate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}


void fillNoise(SamplesChunk& c, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (uint32_t ch = 0; ch < c.channels; ++ch)
    for (uint32_t i = 0; i < c.frames; ++i) c.channel(ch)[i] = u(rng);
}

void BM_AlgoReverb(benchmark::State& state) {
  AlgoReverb rv(test::legacyRoom(15, 0.9f), kRate, kBlock, 2);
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
