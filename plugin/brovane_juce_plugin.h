// The instrument as the framework sees it: an audio processor that takes a block of MIDI
// events and returns a block of organ sound. It owns the engine and the user-interface
// manager, and its 50 ms timer carries the engine's news to the user interface.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bas/sigslot.h"
#include "dsp/samples_chunk.h"
#include "eng/all_user_params.h"
#include "eng/engine_event.h"
#include "eng/midimsg.h"
#include "eng/plugengine.h"
#include "plugin/ui_manager.h"

namespace vesk {

class BrovaneJucePlugin : public juce::AudioProcessor,
                          public juce::Timer,
                          public sigslot::HasSlots {
 public:
  // The built-in engine parameters ("param.dat" of the resource container), with the
  // default MIDI mappings. The organ is built by the first prepareToPlay (or off-line
  // render), once, for the device's rate and block.
  BrovaneJucePlugin();
  // Who chose the parameter file decides what its failure means.
  enum class ParamFileSource {
    kNamedByUser,  // a file named on the command line: failing to read it stops the program
    kDefault,      // the default file of the configuration folder: a warning, then built-in
  };

  // The engine parameters of a file the user keeps; no default mappings. The organ is built
  // by the first prepareToPlay. A file that cannot be read is reported naming it.
  explicit BrovaneJucePlugin(const std::string& paramFile,
                             ParamFileSource source = ParamFileSource::kNamedByUser);
  ~BrovaneJucePlugin() override;

  const juce::String getName() const override;
  void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
  void releaseResources() override {}
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
  using juce::AudioProcessor::processBlock;
  double getTailLengthSeconds() const override { return 0.0; }
  bool acceptsMidi() const override { return true; }
  bool producesMidi() const override { return false; }
  bool supportsMPE() const override { return false; }
  bool isMidiEffect() const override { return false; }
  juce::AudioProcessorEditor* createEditor() override;
  bool hasEditor() const override { return true; }
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override;
  void changeProgramName(int, const juce::String&) override {}
  void getStateInformation(juce::MemoryBlock&) override {}
  void setStateInformation(const void*, int) override {}
  bool isBusesLayoutSupported(const BusesLayout&) const override { return true; }
  bool canAddBus(bool) const override { return false; }
  bool canRemoveBus(bool) const override { return false; }

  void timerCallback() override;

  // Around an export, on the message thread and in non-real-time mode: the engine is rebuilt
  // for the export's channels and rate; the returned set restores the user's afterwards.
  std::unique_ptr<AllUserParams> beginOfflineRender(int channels, int unused, float sampleRate);
  void endOfflineRender(std::unique_ptr<AllUserParams> saved);

  // Queues an engine event (on-screen keyboard, stop knobs); dropped while the organ is not
  // running.
  void sendKeyboardAction(const EngineEvent& event);
  // Feeds one decoded message into the MIDI route from any thread but the audio thread.
  void sendMidiMessage(const MidiMsg& msg, uint32_t time);

  IUIManager* getUIManager() { return uiManager_.get(); }
  PlugEngine* getEngine() { return engine_.get(); }

  // The engine's output channel count for a device with this many outputs: the engine builds
  // for 0, 2 or 4 channels only, and a device with 1 or 3 takes its stereo pair.
  static uint32_t engineChannelsFor(int deviceOutputs);

  // With the built-in organ, its 14 stops in keyboard order (the Great's six, the Pedal's
  // three, the Positive's five) answer controllers 102 to 115 on MIDI channel 16.
  static constexpr int8_t kStopControllerChannel = 15;
  static constexpr int32_t kFirstStopController = 102;
  static constexpr int32_t kStopControllers = 14;

 private:
  struct BuiltIn {};
  BrovaneJucePlugin(BuiltIn, const std::string* paramFile, ParamFileSource source);

  void onOrganUpdated() {}
  // Block storage for slices of at most `frames`, off the audio thread.
  void prepareBlockStorage(int channels, int frames);

  std::unique_ptr<PlugEngine> engine_;
  std::unique_ptr<IUIManager> uiManager_;
  SamplesChunk blockStorage_;
  SamplesChunk blockView_;
  uint32_t sliceFrames_ = 0;
  uint32_t storageChannels_ = 0;
};

}  // namespace vesk
