// Synthesis time of every built-in room (two channels, its default settings): ms per synthesis,
// and how many seconds of impulse it makes per second of work.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "eng/archive.h"
#include "rev/reverb_impulse_synth.h"
#include "rev/reverb_param_io.h"

namespace {

using namespace vesk;

const std::vector<ReverbDefinition>& rooms() {
  // The file is read once, on the first call; main makes that call before registering anything, so
  // no measurement includes it.
  static const std::vector<ReverbDefinition> defs = [] {
    std::vector<ReverbDefinition> d;
    std::ifstream in(VESK_REVERB_BLOCK_TEXT);
    TextArchiveReader ar(static_cast<std::istream&>(in));
    readReverbBlockText(d, ar);
    // A failed read discards the rooms already parsed, and main then stops with an error.
    if (ar.failed()) d.clear();
    return d;
  }();
  return defs;
}

void synthesiseRoom(benchmark::State& state, size_t index) {
  const ReverbDefinition& def = rooms()[index];
  const ReverbSynthParams p = ReverbSynthParams::fromDefinition(def, def.sources[0], 2);
  std::vector<SimdVector> out;
  double impulseSeconds = 0;
  for (auto _ : state) {
    synthesizeReverbImpulses(p, out);
    // Length of one channel only: 96000 samples at a rate of 48000 add 2 s, however many channels
    // there are.
    impulseSeconds += static_cast<double>(out[0].size()) / def.synthRate;
  }
  state.counters["impulse_s_per_s"] =
      benchmark::Counter(impulseSeconds, benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (rooms().empty()) {
    std::fprintf(stderr, "bench_reverb_synth: cannot read %s\n", VESK_REVERB_BLOCK_TEXT);
    return 1;
  }
  for (size_t i = 0; i < rooms().size(); ++i) {
    // The index still counts skipped definitions, as synthesiseRoom looks it up in the full list.
    if (rooms()[i].kind != 1) continue;
    // The lambda copies i because it runs only after this loop has ended.
    benchmark::RegisterBenchmark(("synthesise/" + rooms()[i].id).c_str(),
                                 [i](benchmark::State& s) { synthesiseRoom(s, i); })
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
