/*
 * Connects the audio framework to the organ engine: it queues incoming MIDI, renders the organ
 * into storage prepared in advance and copies the result to the host's buffer. Changes to rate,
 * block or channels follow one pattern, both for playing and for an export: stop the organ's
 * worker, store the output settings, prepare storage, apply the parameters, start the worker. A
 * timer carries engine changes, histories and MIDI events to the user-interface manager. The
 * constructor builds engine before interface, and the destructor takes them down in reverse.
 */
#include "plugin/brovane_juce_plugin.h"

#include <algorithm>
#include <cstring>

#include "bas/env.h"
#include "bas/error.h"
#include "eng/midimappings.h"
#include "eng/mtconvolver.h"
#include "eng/organ_engine.h"
#include "eng/presources.h"
#include "eng/runtime_context.h"
#include "eng/user_folder_manager.h"
#include "eng/vorgan.h"

namespace vesk {

namespace {

constexpr const char* kProductName = "Sorvanta Ember";
constexpr const char* kHomePage = "https://sorvanta.example";
// Limits, in frames, for the block size told to the engine and for the storage slices.
// kOfflineBlock lies between them, so clampBlock leaves it as it is.
constexpr int kSmallestBlock = 32;
constexpr int kLargestBlock = 16384;
constexpr int kOfflineBlock = 4096;

void setUpProgramIdentity() {
  setProductNames("Velmora", kProductName, "");
  setVersionInfo("1.0.0", "1.0", "20171215", "", "");
  setWebAddresses(kHomePage, (std::string(kHomePage) + "/bug_report").c_str());
  // The wrapper kind has to be set before a plugin object is constructed.
  if (isWrapperKindUnset()) internalError("plugin/brovane_juce_plugin.cc", 326);
}

// A negative size is a huge one.
int clampBlock(int frames) {
  if (frames < 0) return kLargestBlock;
  // A size of 0 or 16 gives 32, and 20000 gives 16384. Larger host blocks still work, because
  // processBlock cuts them into slices.
  return std::clamp(frames, kSmallestBlock, kLargestBlock);
}

// Both limits are exclusive, and a NaN fails both comparisons. The test uses the float that would
// be stored.
bool acceptedRate(double sampleRate) {
  const float rate = static_cast<float>(sampleRate);
  return rate > 1000.0f && rate < 1000000.0f;
}

// Writes the device's rate, block size and channels into part 1 of the engine's set and into
// the organ block; the caller holds no lock of part 1 or holds it itself.
void storeOutput(PlugEngine& engine, double sampleRate, int blockFrames, uint32_t channels) {
  AllUserParams& params = engine.params();
  AllUserParams::EditLock lock(params, AllUserParams::kPartUser);
  OutputParams& out = params.output();
  // A rejected rate leaves the earlier rate and block length in place as a pair; the channel count
  // is stored either way.
  if (acceptedRate(sampleRate)) {
    out.final_sample_rate = static_cast<float>(sampleRate);
    out.hostBlockLength = blockFrames;
  }
  out.final_nb_channels = channels;
  // Copied from the stored values, not the arguments, so both sets agree even after a rejected
  // rate.
  OutputParams& organ = engine.organParams().output;
  organ.final_sample_rate = out.final_sample_rate;
  organ.hostBlockLength = out.hostBlockLength;
  organ.final_nb_channels = out.final_nb_channels;
}

void installDefaultMappings(AllUserParams& params) {
  struct Default {
    MidiMsg source;
    MidiMappingTarget target;
  };
  // Controllers 64 and 66 are MIDI's sustain and sostenuto pedals.
  const Default defaults[] = {
      {MidiMsg(MidiMsg::NoteOn, 40, 64, 7, -1), MidiMappingTarget::toggleStop(0, 1)},
      {MidiMsg(MidiMsg::Controller, 64, 0, 7, -1), MidiMappingTarget::sustainPedal()},
      {MidiMsg(MidiMsg::Controller, 66, 0, 7, -1), MidiMappingTarget::sostenutoPedal()},
  };
  // Held across both loops and the sort, so another holder of this lock never meets a half-filled
  // table.
  AllUserParams::EditLock lock(params, AllUserParams::kPartMappings);
  MidiMappings& mappings = params.mappings();
  for (const Default& d : defaults) {
    MidiMapping m;
    m.source = d.source;
    m.target = d.target;
    mappings.setMapping(m, true);
  }
  // Every stop of the built-in organ has a controller of its own on channel 16, which plays
  // no keyboard: a value of 64 or more (a stop tab pressed) toggles the stop, a lower one (its
  // release) is let through and does nothing. Undefined controllers, so no other use of the
  // channel collides with them.
  struct StopSwitch {
    uint32_t row, stop;
  };
  // The position in this table decides the controller: {0, 0} gets 102, {1, 0} gets 108 and {2, 4}
  // gets 115. Reordering the rows would move stops to other controllers.
  const StopSwitch stops[] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 0},
                              {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}};
  static_assert(sizeof stops / sizeof stops[0] == BrovaneJucePlugin::kStopControllers);
  int32_t controller = BrovaneJucePlugin::kFirstStopController;
  for (const StopSwitch& s : stops) {
    MidiMapping m;
    m.source = MidiMsg(MidiMsg::Controller, controller++, 0, 7,
                       BrovaneJucePlugin::kStopControllerChannel);
    m.min = 64;
    m.max = 127;
    m.target = MidiMappingTarget::toggleStop(s.row, s.stop);
    mappings.setMapping(m, true);
  }
  mappings.sort();
}

}  // namespace

// Negative counts as none; 1, 2 or 3 outputs give 2 channels, and 4 or more give 4.
uint32_t BrovaneJucePlugin::engineChannelsFor(int deviceOutputs) {
  if (deviceOutputs <= 0) return 0;
  return deviceOutputs < 4 ? 2 : 4;
}

BrovaneJucePlugin::BrovaneJucePlugin()
    : BrovaneJucePlugin(BuiltIn{}, nullptr, ParamFileSource::kNamedByUser) {}

BrovaneJucePlugin::BrovaneJucePlugin(const std::string& paramFile, ParamFileSource source)
    : BrovaneJucePlugin(BuiltIn{}, &paramFile, source) {}

// Both public constructors end here. A null paramFile means the built-in parameters with the
// default mappings.
BrovaneJucePlugin::BrovaneJucePlugin(BuiltIn, const std::string* paramFile,
                                     ParamFileSource source)
    : juce::AudioProcessor(
          BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
  setUpProgramIdentity();
  UserFolderManager::acquire();
  PResources::acquire();
  engine_ = std::make_unique<PlugEngine>();
  engine_->init();
  if (paramFile != nullptr) {
    std::string error;
    if (!engine_->readParamFile(*paramFile, error)) {
      if (source == ParamFileSource::kNamedByUser)
        fatalError("prmf", "Cannot read the engine parameters: %s", error.c_str());
      warning("prmf", "failed to read %s; the built-in parameters are used", error.c_str());
      // From here on a failed default file counts as no file, so the steps below take the built-in
      // route.
      paramFile = nullptr;
    }
  }
  if (paramFile == nullptr) {
    engine_->readBuiltinParams();
    installDefaultMappings(engine_->params());
  }
  // The factory receives this object, so the engine must already exist and hold its parameters.
  uiManager_ = uiManagerFactory()(*this);
  uiManager_->init();
  engine_->sync()->linkUserInterface(&uiManager_->params());
  engine_->organUpdated.connect(this, &BrovaneJucePlugin::onOrganUpdated);
  if (paramFile == nullptr) setUpProgramIdentity();
  // Started last, because timerCallback uses both the engine and the interface manager.
  startTimer(50);
}

BrovaneJucePlugin::~BrovaneJucePlugin() {
  // No tick may arrive while the members below are being taken down. The worker stops next, before
  // the engine it belongs to is deleted.
  stopTimer();
  if (engine_->isInitialised()) engine_->organ()->stopWorker();
  uiManager_.reset();
  engine_.reset();
  PResources::release();
  UserFolderManager::release();
}

const juce::String BrovaneJucePlugin::getName() const { return kProductName; }

const juce::String BrovaneJucePlugin::getProgramName(int) { return kProductName; }

juce::AudioProcessorEditor* BrovaneJucePlugin::createEditor() {
  return uiManager_->createEditor();
}

void BrovaneJucePlugin::prepareBlockStorage(int channels, int frames) {
  // At least 4 channels, the most the engine is built for, so 2 outputs and a block of 512 give 4
  // x 512. A count above 0 also tells processBlock that storage exists.
  storageChannels_ = static_cast<uint32_t>(std::max(channels, 4));
  sliceFrames_ = static_cast<uint32_t>(clampBlock(frames));
  blockStorage_.allocate(storageChannels_, sliceFrames_);
}

void BrovaneJucePlugin::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) {
  const int outputs = getTotalNumOutputChannels();
  const uint32_t channels = engineChannelsFor(std::min(outputs, 4));
  if (!engine_->isInitialised()) internalError("eng/plugengine.cc", 170);
  engine_->setOutputChannels(static_cast<int32_t>(channels));
  Vorgan& organ = *engine_->organ();
  // The worker must not run while the settings and the organ change underneath it.
  organ.stopWorker();
  storeOutput(*engine_, sampleRate, clampBlock(maximumExpectedSamplesPerBlock), channels);
  // At 48000 Hz this is about 0.0000208; a rate of 0 or less gives 0 instead of a division by
  // zero.
  engine_->setSecondsPerSample(sampleRate > 0.0 ? 1.0f / static_cast<float>(sampleRate) : 0.0);
  prepareBlockStorage(outputs, maximumExpectedSamplesPerBlock);
  // Works from the rate, block and channels stored above, so it has to follow storeOutput.
  engine_->applyParams(true);
  engine_->dispatcher()->syncMappings();
  organ.startWorker();
  organ.resetEngine();
}

// Runs on the audio thread. MIDI goes through the parser and the dispatcher first, then the organ
// renders slice by slice. Storage is not allocated here.
void BrovaneJucePlugin::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
  PlugEngine& engine = *engine_;
  if (!engine.isInitialised()) internalError("eng/plugengine.cc", 204);
  // Every event is parsed, and so queued in the organ, before the block renders.
  MidiParser& parser = *engine.parser();
  for (const juce::MidiMessageMetadata event : midi) {
    if (event.numBytes <= 0) continue;
    // A negative position is taken as the start of the block.
    const auto position = static_cast<uint32_t>(std::max(event.samplePosition, 0));
    parser.parse(event.data, static_cast<uint32_t>(event.numBytes), position);
  }
  engine.dispatcher()->flush();

  const int channels = buffer.getNumChannels();
  const int frames = buffer.getNumSamples();
  if (storageChannels_ == 0) {
    buffer.clear();  // not prepared: nothing to render into
    return;
  }
  // The organ renders into storage prepared off this thread; a block larger than prepared is
  // rendered in slices, which the engine's event times follow.
  const uint32_t chunkChannels = std::min(static_cast<uint32_t>(channels), storageChannels_);
  Vorgan& organ = *engine.organ();
  // A live block never waits for the reverb's background; an off-line one does, so that
  // every block of a bounce is exact.
  if (MTConvolver* convolver = organ.engine().reverb().convolver())
    convolver->setWaitForLateTail(isNonRealtime());
  for (int start = 0; start < frames;) {
    // With 512 frames prepared, a buffer of 1200 is rendered as 512, 512 and 176. sliceFrames_ is
    // at least 32 once prepared, so the loop advances.
    const uint32_t n = std::min(sliceFrames_, static_cast<uint32_t>(frames - start));
    // The view points into blockStorage_ and is reused for the next slice, so the samples must be
    // copied out before then.
    blockView_.wrap(chunkChannels, n, blockStorage_.samples.base);
    organ.render(blockView_, true);
    for (int c = 0; c < channels; ++c) {
      // Buffer channels beyond the storage repeat from the first: with 4 stored and 6 wanted,
      // channels 4 and 5 take 0 and 1.
      const float* source = blockView_.channel(static_cast<uint32_t>(c) % chunkChannels);
      buffer.copyFrom(c, start, source, static_cast<int>(n));
    }
    start += static_cast<int>(n);
  }
}

// Runs on the message thread every 50 ms. The histories are polled on each tick, while parameter
// changes and MIDI events are passed on only when there are some.
void BrovaneJucePlugin::timerCallback() {
  if (!engine_) return;
  const FlipFlap::Masks& masks = engine_->flipFlap().consume();
  engine_->organ()->engine().waveformHistory().collect();
  const std::vector<RtBlackboard::Entry>& midi = engine_->blackboard()->swap();
  uiManager_->pollLevelHistory();
  uiManager_->pollStatsHistory();
  if (masks.toUI.test(ParamGroup::kAllButStatus)) uiManager_->onEngineParamsChanged(masks.toUI);
  if (!midi.empty()) uiManager_->appendLatestMidiEvents(midi);
}

// Returns a copy of the full parameter set, taken before the export's settings overwrite it. The
// caller hands it back to endOfflineRender.
std::unique_ptr<AllUserParams> BrovaneJucePlugin::beginOfflineRender(int channels, int,
                                                                     float sampleRate) {
  if (!isNonRealtime()) internalError("plugin/brovane_juce_plugin.cc", 265);
  Vorgan& organ = *engine_->organ();
  organ.stopWorker();
  AllUserParams& params = engine_->params();
  auto saved = std::make_unique<AllUserParams>();
  AllUserParams::copyParts(*saved, params, AllUserParams::kAllParts);
  {
    // Covers storing and applying, so no edit from elsewhere slips in between. storeOutput locks
    // one part again inside this lock, which its contract allows for the same holder.
    AllUserParams::EditLock all(params, AllUserParams::kAllParts);
    const uint32_t engineChannels = engineChannelsFor(std::min(channels, 4));
    storeOutput(*engine_, sampleRate, kOfflineBlock, engineChannels);
    prepareBlockStorage(channels, kOfflineBlock);
    engine_->applyParams(true);
    organ.startWorker();
  }
  return saved;
}

void BrovaneJucePlugin::endOfflineRender(std::unique_ptr<AllUserParams> saved) {
  Vorgan& organ = *engine_->organ();
  organ.stopWorker();
  // Without a saved set the export's parameters stay, but they are still applied and the worker is
  // started again.
  if (saved) {
    AllUserParams::copyParts(engine_->params(), *saved, AllUserParams::kAllParts);
  }
  engine_->applyParams(true);
  organ.startWorker();
}

void BrovaneJucePlugin::sendKeyboardAction(const EngineEvent& event) {
  Vorgan* organ = engine_->organ();
  if (organ == nullptr) internalError("eng/plugengine.cc", 281);
  organ->postAction(event);
}

// The message is already decoded, so it bypasses the parser; one that filterMidi turns down goes
// no further.
void BrovaneJucePlugin::sendMidiMessage(const MidiMsg& msg, uint32_t time) {
  if (engine_->filterMidi(msg, time)) engine_->dispatcher()->dispatch(msg, time);
}

}  // namespace vesk
