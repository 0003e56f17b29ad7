// Cost of the flue-pipe voices at 48 kHz: held pipes of one rank rendered block by block in
// steady mode and in glide mode (after a rebuilt model took them over), open and stopped, one
// alone and several stepped together as the organ steps them; each case reports the cost per
// voice and sample and how many such voices one core keeps in real time.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bas/cpu_fpu.h"
#include "eng/pipe_generator.h"
#include "tests/eng/voice_fixture.h"

namespace {

using namespace vesk;

enum Ending { kOpen = 0, kStopped = 1, kChimney = 2 };

// Held pipes of one rank of the test organ, past their attack: `count` keys spread over it.
struct HeldPipes {
  std::vector<std::unique_ptr<PipeGenerator>> generators;
  std::vector<PipeGenerator*> list;
  std::vector<FlueSynthesis*> voices;
  std::vector<double> scratch;  // the block inputs, shared as the organ shares them

  HeldPipes(int rank, int count, double revoice = 0.0) {
    for (int i = 0; i < count; ++i) {
      ModeledPipe p = test::testPipe(static_cast<uint32_t>(rank), static_cast<uint32_t>(i % 13));
      p.W *= 1.0 + revoice;
      for (double& f : p.modeFreq) f *= 1.0 + 0.06 * revoice;
      auto g = std::make_unique<PipeGenerator>();
      g->init(p);
      g->noteOn(0);
      list.push_back(g.get());
      generators.push_back(std::move(g));
    }
    voices.resize(list.size());
    scratch.assign(PipeGenerator::scratchSize(list[0]->voice.blockSize), 0.0);
    for (int b = 0; b < 60; ++b) render();
  }
  void render() {
    PipeGenerator::renderEach(list.data(), voices.data(), static_cast<uint32_t>(list.size()),
                              list[0]->model.outputFrames(), scratch.data(), scratch.size());
  }
  // Each pipe taken over by its twin in `other`, which then glides.
  void handTo(HeldPipes& other) {
    for (size_t i = 0; i < list.size(); ++i) other.list[i]->takeOverState(*list[i]);
  }
};

void report(benchmark::State& state, const PipeGenerator& g, size_t voices) {
  const double blockSeconds = g.model.outputFrames() / g.model.outputRate();
  const double voiceBlocks = static_cast<double>(state.iterations()) * voices;
  state.counters["voices_per_core"] =
      benchmark::Counter(blockSeconds * voiceBlocks, benchmark::Counter::kIsRate);
  state.counters["ns_per_voice_sample"] =
      benchmark::Counter(voiceBlocks * g.model.outputFrames(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["modes"] = g.voice.modeCount;
}

void BM_SteadyVoices(benchmark::State& state) {
  HeldPipes held(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    held.render();
    benchmark::DoNotOptimize(held.list[0]->voice.output.samples.data());
  }
  report(state, *held.list[0], held.list.size());
}

void BM_GlidingVoices(benchmark::State& state) {
  const int rank = static_cast<int>(state.range(0)), count = static_cast<int>(state.range(1));
  auto a = std::make_unique<HeldPipes>(rank, count);
  auto b = std::make_unique<HeldPipes>(rank, count, 0.05);
  a->handTo(*b);
  for (auto _ : state) {
    if (b->list[0]->voice.glideCountdown < 1) {
      // Every measured block glides: hand the pipes back and forth between the two models.
      state.PauseTiming();
      b->handTo(*a);
      std::swap(a, b);
      state.ResumeTiming();
    }
    b->render();
    benchmark::DoNotOptimize(b->list[0]->voice.output.samples.data());
  }
  report(state, *b->list[0], b->list.size());
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"ending", "voices"});
  for (int ending : {kOpen, kStopped, kChimney})
    for (int voices : {1, 8}) b->Args({ending, voices});
}
BENCHMARK(BM_SteadyVoices)->Apply(shapes);
BENCHMARK(BM_GlidingVoices)->Apply(shapes);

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
