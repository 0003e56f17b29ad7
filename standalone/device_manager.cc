#include "standalone/device_manager.h"

#include <algorithm>
#include <cstdio>

#include "bas/chrono.h"
#include "plugin/outside_xml.h"
#include "plugin/persistent_config.h"
#include "standalone/alsa_audio_device.h"
#include "standalone/alsa_midi_input.h"
#include "standalone/jack_audio_device.h"

namespace vesk {

namespace {

// A recovery attempt is slow, and the next one waits longer, when it holds the message thread
// longer than this, working or waiting for a device or server that does not answer: the user
// waits that long either way. Time spent waiting for a processor is not counted, so a busy
// machine does not make every attempt slow.
constexpr double kSlowAttemptSeconds = 0.1;

// Seconds the calling thread has spent waiting for a processor since it started, as the
// system counts them; 0 where it does not say.
double secondsWaitingForAProcessor() {
#if defined(__linux__)
  FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
  if (file == nullptr) return 0.0;
  unsigned long long running = 0, waiting = 0;
  const int read = std::fscanf(file, "%llu %llu", &running, &waiting);
  std::fclose(file);
  return read == 2 ? static_cast<double>(waiting) * 1e-9 : 0.0;
#else
  return 0.0;
#endif
}

juce::String setupKey(size_t i) {
  if (i == 0) return "audio-setup";
  if (i == 1) return "audio-setup-prev";
  return "audio-setup-prev" + juce::String(static_cast<int>(i));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

VeskAudioDeviceManager::VeskAudioDeviceManager(TypeFactory factory)
    : factory_(std::move(factory)) {}

void VeskAudioDeviceManager::createAudioDeviceTypes(
    juce::OwnedArray<juce::AudioIODeviceType>& types) {
  // Our ALSA type stands in for the framework's, which is not built.
  if (factory_) {
    factory_(types);
    return;
  }
  types.add(createAlsaDeviceType());
  // JACK last, and only when its library could be opened.
  if (juce::AudioIODeviceType* jack = createJackAudioIODeviceType()) types.add(jack);
}

// ---------------------------------------------------------------------------------------------

AudioAndMidiDeviceManager::WatchDog::WatchDog() { startTimer(kPeriodMilliseconds); }

AudioAndMidiDeviceManager::WatchDog::~WatchDog() {
  statusSignal.disconnectAll();
  stopTimer();
}

void AudioAndMidiDeviceManager::WatchDog::audioDeviceIOCallbackWithContext(
    const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
    int numSamples, const juce::AudioIODeviceCallbackContext& context) {
  callbackCount_.fetch_add(1);
  if (client_ != nullptr) {
    client_->audioDeviceIOCallbackWithContext(inputs, numInputs, outputs, numOutputs, numSamples,
                                              context);
    return;
  }
  for (int ch = 0; ch < numOutputs; ++ch) {
    if (outputs[ch] != nullptr) juce::FloatVectorOperations::clear(outputs[ch], numSamples);
  }
}

void AudioAndMidiDeviceManager::WatchDog::audioDeviceAboutToStart(juce::AudioIODevice* device) {
  if (client_ != nullptr) client_->audioDeviceAboutToStart(device);
  setStatus(STARTED);
  // The next tick sees the count move: a starting device gets one whole period.
  callbackCount_.store(lastCount_ + 1);
}

void AudioAndMidiDeviceManager::WatchDog::audioDeviceStopped() {
  if (client_ != nullptr) client_->audioDeviceStopped();
  setStatus(STOPPED);
}

void AudioAndMidiDeviceManager::WatchDog::timerCallback() {
  if (status_ == STOPPED) return;
  const int32_t count = callbackCount_.load();
  if (count == lastCount_) {
    if (status_ != NON_RESPONSIVE) setStatus(NON_RESPONSIVE);
  } else {
    // A stalled device that calls back again is running again.
    setStatus(RUNNING);
  }
  lastCount_ = count;
}

void AudioAndMidiDeviceManager::WatchDog::setStatus(Status s) {
  if (status_ == s) return;
  status_ = s;
  statusSignal.emit(s);
}

// ---------------------------------------------------------------------------------------------

void AudioAndMidiDeviceManager::AutoRecover::onWatchDogStatus(WatchDog::Status status) {
  juce::AudioDeviceManager& adm = owner_.audioDeviceManager();
  switch (status) {
    case WatchDog::NON_RESPONSIVE:
      return;
    case WatchDog::STOPPED:
      if (currentDeviceMissing()) {
        // The device went away: try it again until it is back.
        startTimer(kRetryMilliseconds);
        return;
      }
      if (adm.getCurrentAudioDevice() == nullptr) savedSetup_.reset();
      stopTimer();
      return;
    case WatchDog::RUNNING:
      savedSetup_ = adm.createStateXml();
      stopTimer();
      return;
    case WatchDog::STARTED:
      stopTimer();
      return;
  }
}

bool AudioAndMidiDeviceManager::AutoRecover::currentDeviceMissing() {
  juce::AudioDeviceManager& adm = owner_.audioDeviceManager();
  juce::AudioIODevice* device = adm.getCurrentAudioDevice();
  if (device == nullptr) return false;
  // Both JACK devices are always listed; the one whose server went is gone all the same, and
  // only a new client can join the server when it is back.
  if (auto* jack = dynamic_cast<JackAudioIODevice*>(device)) return jack->lostServer();
  for (juce::AudioIODeviceType* type : adm.getAvailableDeviceTypes()) {
    if (type->getTypeName() == device->getTypeName()) {
      return !type->getDeviceNames(false).contains(device->getName());
    }
  }
  return false;
}

bool AudioAndMidiDeviceManager::AutoRecover::tryReopen() {
  if (savedSetup_ == nullptr) return true;
  const juce::XmlElement setup(*savedSetup_);
  juce::AudioDeviceManager& adm = owner_.audioDeviceManager();
  if (setup.getStringAttribute("deviceType") == "ALSA") {
    for (juce::AudioIODeviceType* type : adm.getAvailableDeviceTypes()) {
      if (type->getTypeName() != "ALSA") continue;
      if (auto* alsa = dynamic_cast<ALSAAudioIODeviceType*>(type)) alsa->forgetScan();
      type->scanForDevices();
    }
  }
  TickChrono chrono;
  chrono.start();
  const double waitedBefore = secondsWaitingForAProcessor();
  owner_.rememberCurrentSetup();
  adm.closeAudioDevice();
  owner_.midiDeviceManager().closeAllInputs();
  if (owner_.openSetup(setup).isEmpty()) {
    owner_.midiDeviceManager().rescanDeviceList();
    owner_.midiDeviceManager().applyInputStates();
  }
  const double held = chrono.stopSeconds() - (secondsWaitingForAProcessor() - waitedBefore);
  return held <= kSlowAttemptSeconds;
}

void AudioAndMidiDeviceManager::AutoRecover::timerCallback() {
  const bool quick = tryReopen();
  // A device that started meanwhile has ended the recovery.
  if (!isTimerRunning()) return;
  // A slow attempt a second later would keep the message thread from the user, but giving up
  // for good would leave a device that comes back unused (one attempt is slow now and then on
  // a busy machine): each slow attempt doubles the pause before the next, up to a bound; a
  // quick one brings it back to a second.
  const int period =
      quick ? kRetryMilliseconds : std::min(2 * getTimerInterval(), kLongestRetryMilliseconds);
  if (period != getTimerInterval()) startTimer(period);
}

// ---------------------------------------------------------------------------------------------

AudioAndMidiDeviceManager::AudioAndMidiDeviceManager() : AudioAndMidiDeviceManager(Options{}) {}

AudioAndMidiDeviceManager::AudioAndMidiDeviceManager(Options options) : autoRecover_(*this) {
  audioDeviceManager_ = std::make_unique<VeskAudioDeviceManager>(std::move(options.deviceTypes));
  midiDeviceManager_ = std::make_unique<MidiDeviceManager>(
      options.midiInputs ? std::move(options.midiInputs) : createAlsaMidiInputBackend());
  audioDeviceManager_->addAudioCallback(&watchDog_);
  watchDog_.statusSignal.connect(&autoRecover_, &AutoRecover::onWatchDogStatus);
  watchDog_.statusSignal.connect(this, &AudioAndMidiDeviceManager::onWatchDogStatus);
}

AudioAndMidiDeviceManager::~AudioAndMidiDeviceManager() {
  audioDeviceManager_->removeAudioCallback(&watchDog_);
  // The device's last stop reaches no listener that is going away.
  watchDog_.statusSignal.disconnectAll();
  audioDeviceManager_.reset();
  midiDeviceManager_.reset();
  autoRecover_.savedSetup_.reset();
  autoRecover_.stopTimer();
}

void AudioAndMidiDeviceManager::onWatchDogStatus(WatchDog::Status status) {
  if (status == WatchDog::RUNNING) rememberCurrentSetup();
  // A recovery attempt that failed closed every MIDI input; a device that starts by any road
  // (the user's choice in the devices page among them) plays with the inputs the user chose.
  if (status == WatchDog::STARTED && midiDeviceManager_ != nullptr) {
    midiDeviceManager_->rescanDeviceList();
    midiDeviceManager_->applyInputStates();
  }
}

void AudioAndMidiDeviceManager::rememberCurrentSetup() {
  if (audioDeviceManager_ == nullptr) return;
  std::unique_ptr<juce::XmlElement> state = audioDeviceManager_->createStateXml();
  if (state == nullptr) return;
  state->setAttribute("forceStereo", forceStereo_ ? 1 : 0);
  const juce::String output = state->getStringAttribute("audioOutputDeviceName");
  if (output.isEmpty()) return;
  const juce::String type = state->getStringAttribute("deviceType");
  for (auto it = setupHistory_.begin(); it != setupHistory_.end(); ++it) {
    if ((*it)->getStringAttribute("deviceType") == type &&
        (*it)->getStringAttribute("audioOutputDeviceName") == output) {
      setupHistory_.erase(it);
      break;
    }
  }
  setupHistory_.insert(setupHistory_.begin(), std::move(state));
}

void AudioAndMidiDeviceManager::setAudioCallback(juce::AudioIODeviceCallback* callback,
                                                 juce::MidiInputCallback* midiSink) {
  midiDeviceManager_->setMidiSink(midiSink);
  audioDeviceManager_->removeAudioCallback(&watchDog_);
  watchDog_.client_ = callback;
  audioDeviceManager_->addAudioCallback(&watchDog_);
}

juce::String AudioAndMidiDeviceManager::openSetup(const juce::XmlElement& setup) {
  forceStereo_ = setup.getBoolAttribute("forceStereo", false);
  const juce::String result = audioDeviceManager_->initialise(0, 2, &setup, false, {}, nullptr);
  if (afterDevicesChanged_) afterDevicesChanged_();
  return result;
}

juce::String AudioAndMidiDeviceManager::applyAudioSetup(const juce::XmlElement* setup) {
  juce::String result;
  forceStereo_ = false;
  if (setup == nullptr && !setupHistory_.empty()) setup = setupHistory_.front().get();
  if (setup != nullptr && audioDeviceManager_ != nullptr) {
    // A copy: the history may change while the framework opens the device.
    const juce::XmlElement copy(*setup);
    result = openSetup(copy);
    // A device that is there but busy a moment (a JACK library still closing the client the
    // panic button closed, on a loaded machine) would otherwise leave the organ silent until
    // its user chose a device again: it is tried again as a device that went away is.
    if (audioDeviceManager_->getCurrentAudioDevice() == nullptr)
      autoRecover_.retry(std::make_unique<juce::XmlElement>(copy));
  }
  if (result.isEmpty()) {
    midiDeviceManager_->rescanDeviceList();
    midiDeviceManager_->applyInputStates();
  }
  return result;
}

void AudioAndMidiDeviceManager::closeDevices() {
  rememberCurrentSetup();
  audioDeviceManager_->closeAudioDevice();
  midiDeviceManager_->closeAllInputs();
  if (afterDevicesChanged_) afterDevicesChanged_();
}

void AudioAndMidiDeviceManager::init(PersistentConfig& config, bool reset) {
  juce::PropertiesFile& props = config.getPropertiesFile();
  setupHistory_.clear();
  for (size_t i = 0; i < 3; ++i) {
    if (auto xml = storedXmlValue(props, setupKey(i))) setupHistory_.push_back(std::move(xml));
  }
  std::unique_ptr<juce::XmlElement> midi = storedXmlValue(props, "midi-setup");
  std::unique_ptr<juce::XmlElement> opened;
  if (reset || setupHistory_.empty()) {
    midi = std::make_unique<juce::XmlElement>("midi-setup");
    midi->setAttribute("listen-all", 0);
    forceStereo_ = false;
  } else {
    opened = std::make_unique<juce::XmlElement>(*setupHistory_.front());
    forceStereo_ = false;
    if (audioDeviceManager_ != nullptr) openSetup(*opened);
  }
  restoreMidiSetup(midi.get());
  // The saved device may come back (a USB interface plugged in late).
  if (opened != nullptr && audioDeviceManager_->getCurrentAudioDevice() == nullptr)
    autoRecover_.retry(std::move(opened));
}

void AudioAndMidiDeviceManager::restoreMidiSetup(const juce::XmlElement* element) {
  MidiDeviceManager& midi = *midiDeviceManager_;
  if (element != nullptr && element->hasTagName("midi-setup")) {
    midi.enabledNames.clear();
    midi.listenAll = element->getBoolAttribute("listen-all", midi.listenAll);
    for (auto* device : element->getChildWithTagNameIterator("device")) {
      const juce::String name = device->getStringAttribute("name");
      if (name.isNotEmpty()) midi.enabledNames.addIfNotAlreadyThere(name);
    }
  }
  midi.rescanDeviceList();
  midi.applyInputStates();
  midi.sendChangeMessage();
  midi.addTimerUser();
}

void AudioAndMidiDeviceManager::saveState(PersistentConfig& config) {
  juce::PropertiesFile& props = config.getPropertiesFile();
  rememberCurrentSetup();
  for (size_t i = 0; i < setupHistory_.size(); ++i) {
    props.setValue(setupKey(i), setupHistory_[i].get());
  }
  if (midiDeviceManager_ == nullptr) return;
  MidiDeviceManager& midi = *midiDeviceManager_;
  while (midi.enabledNames.size() > kMaxSavedMidiNames)
    midi.enabledNames.remove(kMaxSavedMidiNames);
  juce::XmlElement element("midi-setup");
  element.setAttribute("listen-all", midi.listenAll ? 1 : 0);
  for (const juce::String& name : midi.enabledNames) {
    element.createNewChildElement("device")->setAttribute("name", name);
  }
  props.setValue("midi-setup", &element);
}

}  // namespace vesk
