// What every test of the audio processor needs: a private home folder, the framework's message
// manager, the program's run-time context and the resource container linked into the shell,
// and a host's way of feeding MIDI and collecting the audio of whole blocks.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bas/env.h"
#include "bas/ustream.h"
#include "eng/archive.h"
#include "eng/param_io.h"
#include "eng/runtime_context.h"
#include "plugin/brovane_juce_plugin.h"
#include "plugin/embedded_resources.h"
#include "plugin/headless_ui_manager.h"
#include "tests/organ/tiny_organ.h"
#include "tests/plugin/env_scope.h"
#include "tests/support/frequency.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {

class ProcessorHost {
 public:
  ProcessorHost() {
    initBaseLibrary();
    env_.set("HOME", home_.path());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    env_.set("XDG_DATA_HOME", std::nullopt);
    if (isWrapperKindUnset()) setWrapperKind(kWrapperStandalone);
    useEmbeddedResources();
  }

  // A processor prepared as a host prepares it for `outputs` channels.
  std::unique_ptr<BrovaneJucePlugin> make(int outputs, double rate, int block) {
    auto p = std::make_unique<BrovaneJucePlugin>();
    prepare(*p, outputs, rate, block);
    return p;
  }
  static void prepare(BrovaneJucePlugin& p, int outputs, double rate, int block) {
    p.setPlayConfigDetails(0, outputs, rate, block);
    p.prepareToPlay(rate, block);
  }
  static HeadlessUIManager& ui(BrovaneJucePlugin& p) {
    return *static_cast<HeadlessUIManager*>(p.getUIManager());
  }

  const TempDir& home() const { return home_; }

 private:
  TempDir home_;
  EnvScope env_;
  juce::ScopedJuceInitialiser_GUI juce_;
};

// A small dry organ (one rank of 24 pipes on the first MIDI channel, its stop drawn and its
// keys coupled to the pipes), so that the instrumented build renders many blocks in the
// test's few seconds and the notes sound. Tests whose meaning does not lie in the built-in
// organ use it too: it builds in a fraction of the time.
inline std::string writeSmallOrgan(const TempDir& dir) {
  Param p = tinyOrgan();
  ParamModel& great = p.organ.keyboards.at(0);
  great.notes.clear();
  for (int note = 50; note < 74; ++note) great.notes.push_back(static_cast<float>(note));
  great.couplers.at(0).midiMin = 50;
  great.couplers.at(0).midiMax = 73;
  p.output.final_sample_rate = 48000.0f;
  p.output.final_nb_channels = 2;
  p.mix.reverb.enabled = 0;
  p.mix.reverb.ref.id = "church1";
  return dir.write("small.dat", binaryParamFile(p));
}

// One MIDI event at an absolute frame of the render.
struct TimedMidi {
  int64_t frame;
  juce::MidiMessage message;
};

// The events of [start, start + frames) into `out`, at their offsets inside the block.
inline void eventsOfBlock(const std::vector<TimedMidi>& events, int64_t start, int frames,
                          juce::MidiBuffer& out) {
  out.clear();
  for (const TimedMidi& e : events)
    if (e.frame >= start && e.frame < start + frames)
      out.addEvent(e.message, static_cast<int>(e.frame - start));
}

// Strongest frequency within half a semitone of `guess` in signal[from, from + count).
inline double measureFrequency(const std::vector<float>& signal, size_t from, size_t count,
                               double rate, double guess) {
  return ::test::measureFrequency(signal.data() + from, count, rate, guess);
}

// Mean power over [from, from + count) of one channel, in dB of full scale.
inline double levelDb(const std::vector<float>& signal, size_t from, size_t count) {
  double sum = 0;
  for (size_t i = from; i < from + count; ++i) sum += double(signal[i]) * signal[i];
  return 10 * std::log10(std::max(sum / std::max<double>(count, 1), 1e-30));
}

}  // namespace vesk::test
