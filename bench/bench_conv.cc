// CPU seconds per second of audio of the partitioned convolver on a 3 s stereo impulse at
// 48 kHz in 64-frame blocks, against zita-convolver doing the same work in the same process,
// with the ratio between the two. CPU time is the whole process's, so helper threads count.
#include <benchmark/benchmark.h>

#include <zita-convolver.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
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
// Has to divide kRate: 48000 / 64 = 750 blocks, so the looping read position returns to 0 exactly
// and no copy runs past the end of the one-second input.
constexpr uint32_t kBlock = 64;
constexpr uint32_t kImpulse = 3 * kRate;

double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// A decaying noise tail per channel, like a room's response.
const std::vector<float>& impulse(int channel) {
  // Built once, on the first call, from a fixed seed, so both convolvers and every run get the
  // same samples. The channels draw in turn from one generator and therefore differ.
  static const std::vector<std::vector<float>> ir = [] {
    std::vector<std::vector<float>> v(2, std::vector<float>(kImpulse));
    std::mt19937 rng(1234);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (auto& ch : v) {
      for (uint32_t i = 0; i < kImpulse; ++i) {
        // The exponent reaches about -6.9 at the end, a factor of 0.001, which is a decay of 60 dB
        // over the three seconds.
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

// Filled by record and read by main for the summary. The benchmark library may call a function
// several times while it looks for an iteration count; each call overwrites the entry, so the last
// one stays.
std::map<std::string, double> cpuPerAudioSecond;

void record(benchmark::State& state, const std::string& name, double cpu, uint64_t blocks) {
  // 750 blocks of 64 frames make one second of audio. A figure of 0.01 then means one percent of
  // one core.
  const double audio = double(blocks) * kBlock / kRate;
  const double figure = cpu / audio;
  state.counters["cpu_s_per_audio_s"] = figure;
  cpuPerAudioSecond[name] = figure;
}

// Builds the plan that both BM_Ours and compareOutputs use: one impulse per channel, and s1 and s2
// as the block sizes after kBlock.
vesk::ConvPartitionList stereoList(uint64_t s1, uint64_t s2) {
  vesk::ConvPartitionList list;
  for (int c = 0; c < 2; ++c) {
    vesk::ConvSignal sig;
    sig.impulse = vesk::SharedSimdVector(vesk::SimdVector(impulse(c)));
    sig.sliceLength = kImpulse;
    vesk::MD5 md5;
    // The digest covers the raw bytes of the samples, 144000 * 4 = 576000 of them, so it has to be
    // taken over the same data that goes into sig.impulse.
    md5.process(impulse(c).data(), kImpulse * sizeof(float));
    memcpy(sig.digest, md5.digest(), 16);
    list.signals.push_back(sig);
  }
  list.routes = {{0, 0, 0, 1.0f}, {1, 1, 1, 1.0f}};
  list.setBlockSizes(kBlock, s1, s2);
  return list;
}

void BM_Ours(benchmark::State& state) {
  const uint64_t s1 = static_cast<uint64_t>(state.range(0));
  const uint64_t s2 = static_cast<uint64_t>(state.range(1));
  const vesk::ConvPartitionList list = stereoList(s1, s2);
  vesk::FFTW_ConvBlockFactory factory;
  vesk::FftConvolver conv(&factory);
  conv.setPartitions(list);
  vesk::SamplesChunk in, out;
  in.allocate(2, kBlock);
  out.allocate(2, kBlock);

  uint64_t blocks = 0, pos = 0;
  // Taken after the plan and the buffers are set up, so only the block loop counts. The copy of
  // the input is inside the loop here and in BM_Zita alike.
  const double t0 = processCpuSeconds();
  for (auto _ : state) {
    for (uint32_t c = 0; c < 2; ++c) {
      memcpy(in.channel(c), input(int(c)).data() + pos, kBlock * sizeof(float));
    }
    conv.process(in, out, false);
    // Makes the compiler treat the output as used, so it cannot drop the work.
    benchmark::DoNotOptimize(out.channel(1)[kBlock - 1]);
    pos = (pos + kBlock) % kRate;
    ++blocks;
  }
  // main tells the two sides apart by name, so this one must not start with "zita".
  record(state, "ours " + std::to_string(kBlock) + "/" + std::to_string(s1) + "/" +
                    std::to_string(s2),
         processCpuSeconds() - t0, blocks);
}

// One running instance per option set for the whole process: the library's worker threads are
// never stopped, since stopping them mid-cycle can leave its shutdown waiting forever.
Convproc* zitaInstance(uint32_t options) {
  static std::map<uint32_t, Convproc*> instances;
  auto it = instances.find(options);
  if (it != instances.end()) return it->second;
  auto* zita = new Convproc();
  zita->set_options(options);
  // Two inputs and two outputs, with the smallest partition equal to the 64-frame block. The
  // library wants configure first, then the impulse data, then start_process.
  if (zita->configure(2, 2, kImpulse, kBlock, kBlock, Convproc::MAXPART, 0.0f) != 0) {
    return nullptr;
  }
  for (int c = 0; c < 2; ++c) {
    // Input c goes to output c only, the same two paths as the routes in stereoList. The cast is
    // there because the parameter is a non-const pointer.
    zita->impdata_create(uint32_t(c), uint32_t(c), 1, const_cast<float*>(impulse(c).data()), 0,
                         int32_t(kImpulse));
  }
  if (zita->start_process(0, SCHED_OTHER) != 0) return nullptr;
  instances[options] = zita;
  return zita;
}

void BM_Zita(benchmark::State& state) {
  const uint32_t options = static_cast<uint32_t>(state.range(0));
  Convproc* zita = zitaInstance(options);
  // Returning before the loop also skips record, so the summary simply lacks this entry.
  if (zita == nullptr) {
    state.SkipWithError("zita-convolver refused the configuration");
    return;
  }
  uint64_t blocks = 0, pos = 0;
  const double t0 = processCpuSeconds();
  for (auto _ : state) {
    for (uint32_t c = 0; c < 2; ++c) {
      memcpy(zita->inpdata(c), input(int(c)).data() + pos, kBlock * sizeof(float));
    }
    // With true the call waits for worker threads whose results are due, so each block is complete
    // and their work falls inside the measurement.
    zita->process(true);
    benchmark::DoNotOptimize(zita->outdata(1)[kBlock - 1]);
    pos = (pos + kBlock) % kRate;
    ++blocks;
  }
  record(state, options == 0 ? "zita-convolver" : "zita-convolver vector mode",
         processCpuSeconds() - t0, blocks);
}

// The pairs are s1 and s2, with s2 eight times s1 in each. Process CPU time is requested so that
// the library's own CPU column includes helper threads too.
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

// Both convolvers fed the same 4 s: the largest difference relative to the output's peak,
// so the figures above are known to describe the same work.
void compareOutputs() {
  const vesk::ConvPartitionList list = stereoList(512, 4096);
  vesk::FFTW_ConvBlockFactory factory;
  vesk::FftConvolver conv(&factory);
  conv.setPartitions(list);
  vesk::SamplesChunk in, out;
  in.allocate(2, kBlock);
  out.allocate(2, kBlock);
  Convproc* zita = zitaInstance(Convproc::OPT_VECTOR_MODE);
  if (zita == nullptr) return;
  double peak = 0, diff = 0;
  uint64_t pos = 0;
  // 4 * 48000 / 64 = 3000 blocks. Four seconds is longer than the impulse, so its whole tail takes
  // part in the comparison.
  for (uint32_t b = 0; b < 4 * kRate / kBlock; ++b) {
    for (uint32_t c = 0; c < 2; ++c) {
      memcpy(in.channel(c), input(int(c)).data() + pos, kBlock * sizeof(float));
      memcpy(zita->inpdata(c), input(int(c)).data() + pos, kBlock * sizeof(float));
    }
    conv.process(in, out, false);
    zita->process(true);
    for (uint32_t c = 0; c < 2; ++c) {
      for (uint32_t i = 0; i < kBlock; ++i) {
        peak = std::max(peak, std::fabs(double(out.channel(c)[i])));
        diff = std::max(diff, std::fabs(double(out.channel(c)[i]) - zita->outdata(c)[i]));
      }
    }
    pos = (pos + kBlock) % kRate;
  }
  std::printf("outputs of both over 4 s: largest difference %.2e of the peak\n", diff / peak);
}

}  // namespace

int main(int argc, char** argv) {
  vesk::detectCpu();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Has to run before the benchmarks: zitaInstance hands out the same running object later, and
  // one that had already played would still carry the tail of earlier input, while the other
  // convolver starts empty.
  compareOutputs();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The summary: our best plan against zita-convolver's best mode.
  std::string oursName, zitaName;
  // 0 stands for no figure yet, so the first entry of each side is taken whatever its size.
  double ours = 0, zita = 0;
  for (const auto& [name, figure] : cpuPerAudioSecond) {
    // rfind with position 0 can only match at the start, which makes this a prefix test.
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
  // A benchmark filter on the command line can leave one side without figures; then no ratio is
  // printed. Below 1 means ours used less CPU time.
  if (ours > 0 && zita > 0) {
    std::printf("ratio %s / %s: %.3f\n", oursName.c_str(), zitaName.c_str(), ours / zita);
  }
  return 0;
}
