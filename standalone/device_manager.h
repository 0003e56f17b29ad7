// The program's one owner of its audio and MIDI devices: the framework's device manager with
// our device types, the MIDI inputs, a watchdog that reports whether the device keeps calling
// back, the recovery of a lost device, and the set-ups kept in the preferences.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "bas/sigslot.h"
#include "standalone/midi_device_manager.h"

namespace vesk {

class PersistentConfig;

// The framework's manager offering the program's device types.
class VeskAudioDeviceManager : public juce::AudioDeviceManager {
 public:
  using TypeFactory = std::function<void(juce::OwnedArray<juce::AudioIODeviceType>&)>;
  // Without a factory: the ALSA type.
  explicit VeskAudioDeviceManager(TypeFactory factory = {});
  void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override;

 private:
  TypeFactory factory_;
};

class AudioAndMidiDeviceManager : public sigslot::HasSlots {
 public:
  struct Options {
    VeskAudioDeviceManager::TypeFactory deviceTypes;  // empty: the program's own
    std::unique_ptr<MidiInputBackend> midiInputs;     // null: the ALSA sequencer
  };

  class WatchDog : public juce::AudioIODeviceCallback, public juce::Timer {
   public:
    enum Status { STOPPED = 0, STARTED = 1, RUNNING = 2, NON_RESPONSIVE = 3 };
    static constexpr int kPeriodMilliseconds = 1000;

    WatchDog();
    ~WatchDog() override;

    void audioDeviceIOCallbackWithContext(
        const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
        int numSamples, const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void timerCallback() override;

    Status status() const { return status_; }
    sigslot::Signal1<Status> statusSignal;

   private:
    friend class AudioAndMidiDeviceManager;
    void setStatus(Status s);

    juce::AudioIODeviceCallback* client_ = nullptr;
    std::atomic<int32_t> callbackCount_{0};
    int32_t lastCount_ = 0;
    Status status_ = STOPPED;
  };

  class AutoRecover : public sigslot::HasSlots, public juce::Timer {
   public:
    static constexpr int kRetryMilliseconds = 1000;
    // The longest pause between attempts, reached after a run of slow ones.
    static constexpr int kLongestRetryMilliseconds = 30000;

    explicit AutoRecover(AudioAndMidiDeviceManager& owner) : owner_(owner) {}
    ~AutoRecover() override { stopTimer(); }

    void onWatchDogStatus(WatchDog::Status status);
    bool currentDeviceMissing();
    // False when the attempt was slow: trying again a second later would stall the program.
    bool tryReopen();
    // Tries `setup` again every second from now on, until a device starts.
    void retry(std::unique_ptr<juce::XmlElement> setup) {
      savedSetup_ = std::move(setup);
      startTimer(kRetryMilliseconds);
    }
    void timerCallback() override;

    const juce::XmlElement* savedSetup() const { return savedSetup_.get(); }

   private:
    friend class AudioAndMidiDeviceManager;
    AudioAndMidiDeviceManager& owner_;
    std::unique_ptr<juce::XmlElement> savedSetup_;
  };

  AudioAndMidiDeviceManager();
  explicit AudioAndMidiDeviceManager(Options options);
  ~AudioAndMidiDeviceManager() override;

  void init(PersistentConfig& config, bool reset);
  void saveState(PersistentConfig& config);
  void setAudioCallback(juce::AudioIODeviceCallback* callback, juce::MidiInputCallback* midiSink);
  // The framework's error text, empty on success. Null re-opens the last set-up.
  juce::String applyAudioSetup(const juce::XmlElement* setup);
  void closeDevices();
  // Called on the message thread after each open and close of the devices here, which may hold
  // that thread for seconds (a JACK server still starting, a loaded machine).
  void setAfterDevicesChanged(std::function<void()> callback) {
    afterDevicesChanged_ = std::move(callback);
  }
  void rememberCurrentSetup();
  void restoreMidiSetup(const juce::XmlElement* element);

  juce::AudioDeviceManager& audioDeviceManager() { return *audioDeviceManager_; }
  MidiDeviceManager& midiDeviceManager() { return *midiDeviceManager_; }
  bool forceStereo() const { return forceStereo_; }
  WatchDog& watchDog() { return watchDog_; }
  AutoRecover& autoRecover() { return autoRecover_; }
  const std::vector<std::unique_ptr<juce::XmlElement>>& setupHistory() const {
    return setupHistory_;
  }

  static constexpr int kMaxSavedMidiNames = 20;

 private:
  void onWatchDogStatus(WatchDog::Status status);
  // The framework's initialise with a stored set-up: no inputs, two outputs, no fall-back.
  juce::String openSetup(const juce::XmlElement& setup);

  std::unique_ptr<VeskAudioDeviceManager> audioDeviceManager_;
  std::unique_ptr<MidiDeviceManager> midiDeviceManager_;
  std::vector<std::unique_ptr<juce::XmlElement>> setupHistory_;
  bool forceStereo_ = false;
  WatchDog watchDog_;
  AutoRecover autoRecover_;
  std::function<void()> afterDevicesChanged_;
};

}  // namespace vesk
