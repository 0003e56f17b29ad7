// The instrument as a host runs it: the audio processor rendering a held C-major chord from
// MIDI buffers, beside the organ facade rendering the same chord from events posted directly,
// both with their model worker, on one core. The ratio is what the processor's MIDI route,
// parameter merge and block copies cost on top of the organ.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bas/env.h"
#include "bench/one_core.h"
#include "dsp/samples_chunk.h"
#include "eng/param_file.h"
#include "eng/runtime_context.h"
#include "eng/vorgan.h"
#include "plugin/brovane_juce_plugin.h"
#include "plugin/embedded_resources.h"

namespace {

using namespace vesk;
using bench::OneCore;
using bench::processCpuSeconds;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
const int kChord[] = {60, 64, 67};

// The processor prepared for a stereo device, the chord held.
struct ProcessorSide {
  BrovaneJucePlugin processor;
  juce::AudioBuffer<float> buffer{2, kBlock};
  juce::MidiBuffer midi;

  ProcessorSide() {
    processor.setPlayConfigDetails(0, 2, kRate, kBlock);
    processor.prepareToPlay(kRate, kBlock);
    processor.processBlock(buffer, midi);  // serves the reset of prepareToPlay
    for (int i = 0; i < 3; ++i)
      midi.addEvent(juce::MidiMessage::noteOn(1, kChord[i], juce::uint8(100)), i < 2 ? 0 : 100);
    processor.processBlock(buffer, midi);
    midi.clear();
  }
  void render(int blocks) {
    for (int b = 0; b < blocks; ++b) {
      processor.processBlock(buffer, midi);
      benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
  }
};

// The organ facade with the same parameters, the chord posted as engine events.
struct OrganSide {
  EngineStatus status;
  Mutex statusMutex;
  Vorgan organ{&status, &statusMutex};
  SamplesChunk chunk;

  OrganSide() {
    Param p;
    std::string error;
    if (!readParamFile(VESK_PARAM_DAT, p, error)) {
      std::fprintf(stderr, "bench_processor: %s\n", error.c_str());
      std::exit(1);
    }
    p.output.final_sample_rate = static_cast<float>(kRate);
    p.output.final_nb_channels = 2;
    organ.setParams(p, false);
    organ.startWorker();
    organ.resetEngine();
    chunk.allocate(2, kBlock);
    organ.render(chunk, true);
    for (int note : kChord) {
      EngineEvent e;
      e.type = EngineEvent::KeyDown;
      e.channel = 0;
      e.note = note;
      e.value = 100.0f / 128.0f;
      organ.postAction(e);
    }
  }
  void render(int blocks) {
    for (int b = 0; b < blocks; ++b) {
      organ.render(chunk, true);
      benchmark::DoNotOptimize(chunk.samples.data());
    }
  }
};

template <class Side>
double cpuFor(Side& side, int blocks) {
  const double c0 = processCpuSeconds();
  side.render(blocks);
  return processCpuSeconds() - c0;
}

void BM_ProcessorBesideOrgan(benchmark::State& state) {
  char home[] = "/tmp/vesk-bench-XXXXXX";
  if (mkdtemp(home) != nullptr) setenv("HOME", home, 1);
  initBaseLibrary();
  if (isWrapperKindUnset()) setWrapperKind(kWrapperStandalone);
  useEmbeddedResources();
  juce::ScopedJuceInitialiser_GUI juce;

  auto processor = std::make_unique<ProcessorSide>();
  auto organ = std::make_unique<OrganSide>();
  OneCore pinned;
  const int blocks = static_cast<int>(10.0 * kRate / kBlock);
  cpuFor(*processor, blocks / 10);  // past the attacks
  cpuFor(*organ, blocks / 10);
  double processorCpu = 0.0, organCpu = 0.0, audio = 0.0;
  for (auto _ : state) {
    // Alternating halves, so that drift of the machine's load falls on both sides alike.
    processorCpu += cpuFor(*processor, blocks / 2);
    organCpu += cpuFor(*organ, blocks / 2);
    organCpu += cpuFor(*organ, blocks / 2);
    processorCpu += cpuFor(*processor, blocks / 2);
    audio += 2 * (blocks / 2) * kBlock / kRate;
  }
  state.counters["processor_cpu_per_audio_s"] = processorCpu / audio;
  state.counters["vorgan_cpu_per_audio_s"] = organCpu / audio;
  state.counters["ratio"] = processorCpu / organCpu;
  std::printf("processor %.4f s, Vorgan %.4f s of CPU per second of audio; ratio %.3f\n",
              processorCpu / audio, organCpu / audio, processorCpu / organCpu);
}
BENCHMARK(BM_ProcessorBesideOrgan)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
