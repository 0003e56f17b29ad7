// CPU seconds per second of audio of the partitioned convolver on a 3 s stereo impulse at
// 48 kHz in 64-frame blocks, against zita-convolver doing the same work in the same process,
// with the ratio between the two. CPU time is the whole process's, so helper threads count.
#include <benchmark/benchmark.h>

#include <zita-convolver.h>

#include <pthread.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bas/cpu_fpu.h"
#include "bas/crypto/md5.h"
#include "dsp/fft_conv.h"
#include "dsp/fft_conv_fftw.h"

namespace {

constexpr int kRate = 48000;
constexpr uint32_t kBlock = 64;
constexpr uint32_t kImpulse = 3 * kRate;

double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// A decaying noise tail per channel, like a room's response.
const std::vector<float>& impulse(int channel) {
  static const std::vector<std::vector<float>> ir = [] {
    std::vector<std::vector<float>> v(2, std::vector<float>(kImpulse));
    std::mt19937 rng(1234);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (auto& ch : v) {
      for (uint32_t i = 0; i < kImpulse; ++i) {
        ch[i] = noise(rng) * std::exp(-6.9f * float(i) / float(kImpulse));
      }
    }
    return v;
  }();
  return ir[static_cast<size_t>(channel)];
}

// One second of stereo noise, played in a loop.
const std::vector<float>& input(int channel) {
  static const std::vector<std::vector<float>> in = [] {
    std::vector<std::vector<float>> v(2, std::vector<float>(kRate));
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    for (auto& ch : v) {
      for (auto& s : ch) s = d(rng);
    }
    return v;
  }();
  return in[static_cast<size_t>(channel)];
}

std::map<std::string, double> cpuPerAudioSecond;

void record(benchmark::State& state, const std::string& name, double cpu, uint64_t blocks) {
  const double audio = double(blocks) * kBlock / kRate;
  const double figure = cpu / audio;
  state.counters["cpu_s_per_audio_s"] = figure;
  cpuPerAudioSecond[name] = figure;
}

void BM_Ours(benchmark::State& state) {
  const uint64_t s1 = static_cast<uint64_t>(state.range(0));
  const uint64_t s2 = static_cast<uint64_t>(state.range(1));
  vesk::ConvPartitionList list;
  for (int c = 0; c < 2; ++c) {
    vesk::ConvSignal sig;
    sig.impulse = vesk::SharedSimdVector(vesk::SimdVector(impulse(c)));
    sig.sliceLength = kImpulse;
    vesk::MD5 md5;
    md5.process(impulse(c).data(), kImpulse * sizeof(float));
    memcpy(sig.digest, md5.digest(), 16);
    list.signals.push_back(sig);
  }
  list.routes = {{0, 0, 0, 1.0f}, {1, 1, 1, 1.0f}};
  list.setBlockSizes(kBlock, s1, s2);
  vesk::FFTW_ConvBlockFactory factory;
  vesk::FftConvolver conv(&factory);
  conv.setPartitions(list);
  vesk::SamplesChunk in, out;
  in.allocate(2, kBlock);
  out.allocate(2, kBlock);

  uint64_t blocks = 0, pos = 0;
  const double t0 = processCpuSeconds();
  for (auto _ : state) {
    for (uint32_t c = 0; c < 2; ++c) {
      memcpy(in.channel(c), input(int(c)).data() + pos, kBlock * sizeof(float));
    }
    conv.process(in, out, false);
    benchmark::DoNotOptimize(out.channel(1)[kBlock - 1]);
    pos = (pos + kBlock) % kRate;
    ++blocks;
  }
  record(state, "ours " + std::to_string(kBlock) + "/" + std::to_string(s1) + "/" +
                    std::to_string(s2),
         processCpuSeconds() - t0, blocks);
}

void BM_Zita(benchmark::State& state) {
  const uint32_t options = static_cast<uint32_t>(state.range(0));
  Convproc zita;
  zita.set_options(options);
  if (zita.configure(2, 2, kImpulse, kBlock, kBlock, Convproc::MAXPART, 0.0f) != 0) {
    state.SkipWithError("zita-convolver refused the configuration");
    return;
  }
  for (int c = 0; c < 2; ++c) {
    zita.impdata_create(uint32_t(c), uint32_t(c), 1, const_cast<float*>(impulse(c).data()), 0,
                        int32_t(kImpulse));
  }
  if (zita.start_process(0, SCHED_OTHER) != 0) {
    state.SkipWithError("zita-convolver did not start");
    return;
  }
  uint64_t blocks = 0, pos = 0;
  const double t0 = processCpuSeconds();
  for (auto _ : state) {
    for (uint32_t c = 0; c < 2; ++c) {
      memcpy(zita.inpdata(c), input(int(c)).data() + pos, kBlock * sizeof(float));
    }
    zita.process(true);
    benchmark::DoNotOptimize(zita.outdata(1)[kBlock - 1]);
    pos = (pos + kBlock) % kRate;
    ++blocks;
  }
  const double cpu = processCpuSeconds() - t0;
  zita.stop_process();
  zita.cleanup();
  record(state, options == 0 ? "zita-convolver" : "zita-convolver vector mode", cpu, blocks);
}

BENCHMARK(BM_Ours)
    ->Args({512, 4096})
    ->Args({1024, 8192})
    ->Args({256, 2048})
    ->MeasureProcessCPUTime()
    ->MinTime(3.0);
BENCHMARK(BM_Zita)
    ->Arg(0)
    ->Arg(Convproc::OPT_VECTOR_MODE)
    ->MeasureProcessCPUTime()
    ->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  vesk::detectCpu();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The summary: our best plan against zita-convolver's best mode.
  std::string oursName, zitaName;
  double ours = 0, zita = 0;
  for (const auto& [name, figure] : cpuPerAudioSecond) {
    const bool isZita = name.rfind("zita", 0) == 0;
    double& best = isZita ? zita : ours;
    std::string& bestName = isZita ? zitaName : oursName;
    if (best == 0 || figure < best) {
      best = figure;
      bestName = name;
    }
  }
  std::printf("\n3 s stereo impulse, 48 kHz, %u-frame blocks: CPU seconds per second of audio\n",
              kBlock);
  for (const auto& [name, figure] : cpuPerAudioSecond) {
    std::printf("  %-28s %.5f\n", name.c_str(), figure);
  }
  if (ours > 0 && zita > 0) {
    std::printf("ratio %s / %s: %.3f\n", oursName.c_str(), zitaName.c_str(), ours / zita);
  }
  return 0;
}
