// Cost of the pipe model: one pipe built from scratch and rebuilt unchanged (ms per pipe), and
// the whole test organ built and rebuilt on one thread and on every core.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <thread>

#include "bas/env.h"
#include "eng/modeled_organ.h"
#include "eng/param.h"
#include "tests/eng/organ_fixture.h"

namespace {

using namespace vesk;

// Two ranks of 61 pipes: an open 8' and a stopped 16'.
const Param& organParam() {
  // Built on the first call and shared by every later one, so all four benchmarks work on the same
  // parameters.
  static const Param p =
      test::testOrgan({test::testRank(0, "Principal"), test::testRank(1, "Bourdon")});
  return p;
}

// Wall time spent inside the measured loop bodies.
struct WallClock {
  double ms = 0;
  struct Lap {
    explicit Lap(WallClock& c) : clock(c), start(std::chrono::steady_clock::now()) {}
    // The lap ends when its scope does, adding its time to the running total, so ms is the sum
    // over all iterations.
    ~Lap() {
      clock.ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start).count();
    }
    WallClock& clock;
    std::chrono::steady_clock::time_point start;
  };
  // Zero work gives 0 instead of a division by zero.
  double msPer(double n) const { return n > 0 ? ms / n : 0.0; }
};

// Member order matters: the sink is constructed before the redirect that refers to it and
// destroyed after it.
struct Quiet {
  std::ostringstream sink;
  PipeDiagnosticsRedirect redirect{sink};
};

void BM_PipeFirstBuild(benchmark::State& state) {
  Quiet quiet;
  TuningTable tuning;
  tuning.compute(organParam());
  const uint32_t k = static_cast<uint32_t>(state.range(0));
  WallClock clock;
  for (auto _ : state) {
    // Declared before the pipe, so it is destroyed after it: the measured time covers
    // construction, build and destruction.
    WallClock::Lap lap(clock);
    ModeledPipe p;
    p.build(organParam(), tuning, 0, 0, k, k, true);
    // Makes the compiler treat the pipe's memory as observed, so it cannot drop the stores of the
    // build.
    benchmark::ClobberMemory();
  }
  state.counters["ms_per_pipe"] = clock.msPer(double(state.iterations()));
}
// First, middle and last key of the 61 in the rank.
BENCHMARK(BM_PipeFirstBuild)->Arg(0)->Arg(24)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_PipeRebuild(benchmark::State& state) {
  Quiet quiet;
  TuningTable tuning;
  tuning.compute(organParam());
  const uint32_t k = static_cast<uint32_t>(state.range(0));
  ModeledPipe p;
  // This first build stays off the clock; the loop then repeats it with identical arguments on the
  // same object.
  p.build(organParam(), tuning, 0, 0, k, k, true);
  WallClock clock;
  for (auto _ : state) {
    WallClock::Lap lap(clock);
    p.build(organParam(), tuning, 0, 0, k, k, true);
    benchmark::ClobberMemory();
  }
  state.counters["ms_per_pipe"] = clock.msPer(double(state.iterations()));
}
BENCHMARK(BM_PipeRebuild)->Arg(0)->Arg(24)->Arg(60)->Unit(benchmark::kMillisecond);

// Argument 0 = one thread per core.
void BM_OrganFirstBuild(benchmark::State& state) {
  Quiet quiet;
  const unsigned threads = static_cast<unsigned>(state.range(0));
  // Kept outside the loop because each organ dies with its iteration, while the count is still
  // needed for the counters.
  size_t pipes = 0;
  WallClock clock;
  for (auto _ : state) {
    WallClock::Lap lap(clock);
    ModeledOrgan organ;
    organ.compute(organParam(), threads);
    pipes = organ.pipes.elements.size();
  }
  state.counters["pipes"] = double(pipes);
  // Divides by pipes built over the whole run: 5 iterations of 122 pipes divide the total by 610.
  state.counters["ms_per_pipe"] = clock.msPer(double(state.iterations()) * pipes);
  // Only the report turns 0 into the core count; compute() itself is passed the 0.
  state.counters["threads"] = threads ? threads : std::thread::hardware_concurrency();
}
// Real time, because CPU time of the main thread would leave out work done on other threads.
BENCHMARK(BM_OrganFirstBuild)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrganRebuild(benchmark::State& state) {
  Quiet quiet;
  const unsigned threads = static_cast<unsigned>(state.range(0));
  ModeledOrgan organ;
  // Untimed first build, so that the laps below see only rebuilds of an organ that already exists.
  organ.compute(organParam(), threads);
  WallClock clock;
  for (auto _ : state) {
    WallClock::Lap lap(clock);
    organ.compute(organParam(), threads);
  }
  state.counters["pipes"] = double(organ.pipes.elements.size());
  state.counters["ms_per_pipe"] =
      clock.msPer(double(state.iterations()) * organ.pipes.elements.size());
  state.counters["threads"] = threads ? threads : std::thread::hardware_concurrency();
}
BENCHMARK(BM_OrganRebuild)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  vesk::initBaseLibrary();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
