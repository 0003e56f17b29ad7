// The whole organ: how long its model takes to build; the real-time factor of the full organ
// (every stop drawn, a ten-key chord on the first manual and two pedal keys held for ten
// seconds) on one core, dry and with its reverb; and how long a volume change takes from the
// request to being heard while the organ plays, with the model rebuilt on one thread and on
// every core.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bas/cpu_fpu.h"
#include "bench/one_core.h"
#include "dsp/samples_chunk.h"
#include "eng/modeled_organ.h"
#include "eng/organ_engine.h"
#include "eng/param_file.h"
#include "eng/vorgan.h"

namespace {

using namespace vesk;
using bench::OneCore;
using bench::processCpuSeconds;
using Clock = std::chrono::steady_clock;

Param organParams(bool reverb) {
  Param p;
  std::string error;
  if (!readParamFile(VESK_PARAM_DAT, p, error)) {
    std::fprintf(stderr, "bench_organ: %s\n", error.c_str());
    std::exit(1);
  }
  p.mix.reverb.enabled = reverb ? 1 : 0;
  for (auto& row : p.output.all_stop_switch) row.assign(row.size(), true);
  return p;
}

void postChord(Vorgan& organ, EngineEvent::Type type) {
  // A ten-key chord over three octaves of the first manual (channel 1), and two keys of the
  // pedal (channel 2).
  const int notes[] = {36, 43, 48, 52, 55, 60, 64, 67, 72, 76};
  auto post = [&](int32_t channel, int note) {
    EngineEvent e;
    e.type = type;
    e.channel = channel;
    e.note = note;
    organ.postAction(e);
  };
  for (int n : notes) post(0, n);
  for (int n : {36, 43}) post(1, n);
}

// The organ with every stop drawn, on one core, and a chunk of its block size; `cpuFor`
// renders `seconds` of audio and adds the process time it took and the audio time.
struct OrganOnOneCore {
  EngineStatus status;
  Mutex statusMutex;
  Vorgan organ{&status, &statusMutex};
  Param p;
  std::unique_ptr<OneCore> pinned;
  uint32_t frames = 0;
  double rate = 0;
  SamplesChunk chunk;

  explicit OrganOnOneCore(bool reverb) : p(organParams(reverb)) {
    organ.setParams(p, false);
    pinned = std::make_unique<OneCore>();
    frames = p.output.nchunk;
    rate = p.output.final_sample_rate;
    chunk.allocate(p.output.final_nb_channels, frames);
  }
  void cpuFor(double seconds, double& cpu, double& audio) {
    const int blocks = static_cast<int>(std::lround(seconds * rate / frames));
    const double c0 = processCpuSeconds();
    for (int b = 0; b < blocks; ++b) {
      organ.render(chunk, true);
      benchmark::DoNotOptimize(chunk.samples.data());
    }
    cpu += processCpuSeconds() - c0;
    audio += blocks * frames / rate;
  }
};

void BM_FullOrganChord(benchmark::State& state) {
  OrganOnOneCore o(state.range(0) != 0);
  double audio = 0.0, cpu = 0.0;
  size_t polyphony = 0;
  for (auto _ : state) {
    o.organ.resetEngine();
    o.organ.render(o.chunk, true);
    postChord(o.organ, EngineEvent::KeyDown);
    o.cpuFor(10.0, cpu, audio);
    polyphony = o.organ.engine().pipeGenerators().soundingPipes().size();
    postChord(o.organ, EngineEvent::KeyUp);
  }
  state.counters["realtime_factor"] = audio / cpu;
  state.counters["sounding_pipes"] = static_cast<double>(polyphony);
  state.counters["cpu_s_per_audio_s"] = cpu / audio;
}
BENCHMARK(BM_FullOrganChord)->ArgName("reverb")->Arg(0)->Arg(1)->Iterations(2)
    ->Unit(benchmark::kSecond);

// Keys pressed one after another, every stop drawn, until at least `pipes` pipes sound (0:
// every key, so every pipe of the organ); returns how many sound.
size_t pressUntil(Vorgan& organ, SamplesChunk& chunk, size_t pipes) {
  auto sounding = [&] { return organ.engine().pipeGenerators().soundingPipes().size(); };
  auto press = [&](int32_t channel, int note) {
    EngineEvent e;
    e.type = EngineEvent::KeyDown;
    e.channel = channel;
    e.note = note;
    organ.postAction(e);
    organ.render(chunk, true);
  };
  // Every MIDI channel that plays a keyboard, every key of it.
  for (int32_t channel = 0; channel < 16; ++channel)
    for (int note = 0; note < 128; ++note) {
      if (pipes != 0 && sounding() >= pipes) return sounding();
      const size_t before = sounding();
      press(channel, note);
      if (note == 0 && sounding() == before) {
        press(channel, 60);
        if (sounding() == before) break;  // no keyboard on this channel
      }
    }
  return sounding();
}

// The whole render (voices, recording, reverb and the rest) with a given number of pipes
// sounding, held past their attack, on one core: the cost per sounding pipe and sample, and
// the share of a core the organ takes (276: as many as the first organ had).
void BM_PipesSounding(benchmark::State& state) {
  OrganOnOneCore o(state.range(1) != 0);
  o.organ.resetEngine();
  o.organ.render(o.chunk, true);
  const size_t pipes = pressUntil(o.organ, o.chunk, static_cast<size_t>(state.range(0)));
  double audio = 0.0, cpu = 0.0;
  o.cpuFor(1.0, cpu, audio);  // past the attacks
  audio = cpu = 0.0;
  for (auto _ : state) o.cpuFor(3.0, cpu, audio);
  state.counters["sounding_pipes"] = static_cast<double>(pipes);
  state.counters["cores"] = cpu / audio;
  // The goal of half a core was set for the first organ's 276 pipes; the organ has grown, so
  // the share is also given per 276 sounding pipes.
  state.counters["cores_per_276_pipes"] = cpu / audio * 276.0 / static_cast<double>(pipes);
  state.counters["ns_per_voice_sample"] = 1e9 * cpu / (audio * o.rate * static_cast<double>(pipes));
}
BENCHMARK(BM_PipesSounding)->ArgNames({"pipes", "reverb"})->Args({40, 1})->Args({160, 1})
    ->Args({276, 1})->Args({0, 0})->Args({0, 1})->Iterations(2)->Unit(benchmark::kSecond);

// The organ plays at the device's pace; a volume change of -12 dB is requested and the time
// until the output has fallen by 3 dB is measured.
void BM_VolumeChangeHeard(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  EngineStatus status;
  Mutex statusMutex;
  Vorgan organ(&status, &statusMutex);
  organ.setBuildThreads(threads);
  Param loud = organParams(false), quiet = loud;
  quiet.mix.mixage_volume_db = loud.mix.mixage_volume_db - 12.0f;
  organ.setParams(loud, false);
  organ.startWorker();
  const uint32_t frames = loud.output.nchunk;
  const auto chunkTime = std::chrono::duration<double>(frames / loud.output.final_sample_rate);

  std::atomic<bool> stop{false};
  std::atomic<float> level{0.0f};
  std::atomic<int64_t> changedAt{0};
  std::atomic<float> reference{-1.0f};
  std::thread audio([&] {
    SamplesChunk chunk;
    chunk.allocate(loud.output.final_nb_channels, frames);
    auto next = Clock::now();
    while (!stop.load()) {
      organ.render(chunk, true);
      const float peak = chunk.peakAbs();
      level.store(peak);
      const float ref = reference.load();
      if (ref > 0.0f && changedAt.load() == 0 && peak < ref * 0.7079f)
        changedAt.store(Clock::now().time_since_epoch().count());
      next += std::chrono::duration_cast<Clock::duration>(chunkTime);
      std::this_thread::sleep_until(next);
    }
  });
  postChord(organ, EngineEvent::KeyDown);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (auto _ : state) {
    organ.setParams(loud, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The steady level of the chord at full volume, over a few chunks.
    float ref = 0.0f;
    for (int i = 0; i < 20; ++i) {
      ref = std::fmax(ref, level.load());
      std::this_thread::sleep_for(chunkTime);
    }
    changedAt.store(0);
    reference.store(ref);
    const auto t0 = Clock::now();
    organ.setParams(quiet, true);
    while (changedAt.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    reference.store(-1.0f);
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::duration(changedAt.load()) - t0.time_since_epoch())
            .count());
  }
  stop.store(true);
  audio.join();
  organ.stopWorker();
  state.counters["build_threads"] = threads;
}
BENCHMARK(BM_VolumeChangeHeard)->ArgName("threads")->Arg(1)->Arg(0)->Iterations(6)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The program detects the processor's vector features at start-up; so does the benchmark, so
// the voices run the code path they run in the instrument.
// The model of the whole organ built from scratch, as at start-up, on one thread and on every
// core (argument 0); its diagnostics set aside.
void BM_WholeOrganModelBuild(benchmark::State& state) {
  const Param p = organParams(false);
  const unsigned threads = static_cast<unsigned>(state.range(0));
  std::ostringstream sink;
  PipeDiagnosticsRedirect quiet(sink);
  size_t pipes = 0;
  for (auto _ : state) {
    ModeledOrgan organ;
    organ.compute(p, threads);
    pipes = organ.pipes.elements.size();
  }
  state.counters["pipes"] = static_cast<double>(pipes);
  state.counters["threads"] = threads ? threads : std::thread::hardware_concurrency();
}
BENCHMARK(BM_WholeOrganModelBuild)->ArgName("threads")->Arg(1)->Arg(0)->Iterations(2)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  vesk::detectCpu();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
