// Cost of the flue-pipe voices at 48 kHz: one held pipe rendered block by block in steady mode
// and in glide mode (after a rebuilt model took it over), open and stopped; each case reports
// how many such voices one core keeps in real time.

#include <benchmark/benchmark.h>

#include <memory>

#include "bas/cpu_fpu.h"
#include "eng/pipe_generator.h"
#include "tests/eng/voice_fixture.h"

namespace {

using namespace vesk;

enum Ending { kOpen = 0, kStopped = 1, kChimney = 2 };

// A held pipe in the middle of the test organ, past its attack.
std::unique_ptr<PipeGenerator> heldPipe(int rank) {
  auto g = std::make_unique<PipeGenerator>();
  g->init(test::testPipe(static_cast<uint32_t>(rank), 6));
  SamplesChunk chunk;
  chunk.allocate(2, g->model.nchunk);
  g->noteOn(0);
  for (int b = 0; b < 60; ++b) g->render(chunk);
  return g;
}

void report(benchmark::State& state, const PipeGenerator& g) {
  const double blockSeconds = g.model.nchunk / g.model.sampleRate;
  state.counters["voices_per_core"] = benchmark::Counter(
      blockSeconds * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * g.model.nchunk,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["modes"] = g.voice.modeCount;
}

void BM_SteadyVoice(benchmark::State& state) {
  auto g = heldPipe(static_cast<int>(state.range(0)));
  SamplesChunk chunk;
  chunk.allocate(2, g->model.nchunk);
  for (auto _ : state) {
    g->render(chunk);
    benchmark::DoNotOptimize(chunk.samples.data());
  }
  report(state, *g);
}

void BM_GlidingVoice(benchmark::State& state) {
  const int rank = static_cast<int>(state.range(0));
  auto a = heldPipe(rank);
  auto b = std::make_unique<PipeGenerator>();
  ModeledPipe moved = test::testPipe(static_cast<uint32_t>(rank), 6);
  moved.W *= 1.05;
  for (double& f : moved.modeFreq) f *= 1.003;
  b->init(moved);
  b->takeOverState(*a);
  SamplesChunk chunk;
  chunk.allocate(2, b->model.nchunk);
  for (auto _ : state) {
    if (b->voice.glideCountdown < 1) {
      // Every measured block glides: hand the pipe back and forth between the two models.
      state.PauseTiming();
      a->takeOverState(*b);
      std::swap(a, b);
      state.ResumeTiming();
    }
    b->render(chunk);
    benchmark::DoNotOptimize(chunk.samples.data());
  }
  report(state, *b);
}

BENCHMARK(BM_SteadyVoice)->ArgName("ending")->Arg(kOpen)->Arg(kStopped)->Arg(kChimney);
BENCHMARK(BM_GlidingVoice)->ArgName("ending")->Arg(kOpen)->Arg(kStopped)->Arg(kChimney);

}  // namespace

// The program detects the processor's vector features at start-up; so does the benchmark, so
// the voices run the code path they run in the instrument.
int main(int argc, char** argv) {
  vesk::detectCpu();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
