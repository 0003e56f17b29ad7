// The program's own ALSA audio back end: a device type that lists the PCM devices of the ALSA
// configuration, and devices whose thread reads the capture stream, calls the audio callback
// and writes the playback stream, raised to round-robin real-time scheduling.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

// A new "ALSA" type listing every PCM device of the configuration.
juce::AudioIODeviceType* createAlsaDeviceType();

// One entry of the configuration's device hints.
struct AlsaHint {
  std::string id;
  std::string description;
  std::string ioid;  // "Input", "Output" or empty for both
};

struct AlsaDeviceLists {
  juce::StringArray inputNames, outputNames, inputIds, outputIds;
};

// Asked for "default" and "pulse" when no hint lists them: appends the id under the given names
// to the directions it can be opened in.
using AlsaDeviceTester =
    std::function<void(AlsaDeviceLists&, const juce::String& id, const juce::String& outputName,
                       const juce::String& inputName)>;

// The device lists built from the hints: skipped ids, shown names, directions, "default" then
// "pulse" first, and repeated names numbered.
AlsaDeviceLists buildAlsaDeviceLists(const std::vector<AlsaHint>& hints,
                                     const AlsaDeviceTester& test);

// The number of buffer periods: 3, or KVL_ALSA_PERIODS when it holds 2 to 32 (said on stderr);
// any other value is warned about and gives 3.
unsigned alsaPeriodCount();

class ALSAThread;

class ALSAAudioIODevice : public juce::AudioIODevice {
 public:
  ALSAAudioIODevice(const juce::String& deviceName, const juce::String& typeName,
                    const juce::String& inputId, const juce::String& outputId);
  ~ALSAAudioIODevice() override;

  juce::StringArray getOutputChannelNames() override;
  juce::StringArray getInputChannelNames() override;
  juce::Array<double> getAvailableSampleRates() override;
  juce::Array<int> getAvailableBufferSizes() override;
  int getDefaultBufferSize() override { return 512; }

  juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                    double sampleRate, int bufferSizeSamples) override;
  void close() override;
  bool isOpen() override { return isOpen_; }
  void start(juce::AudioIODeviceCallback* callback) override;
  void stop() override;
  bool isPlaying() override;
  juce::String getLastError() override;

  int getCurrentBufferSizeSamples() override;
  double getCurrentSampleRate() override;
  int getCurrentBitDepth() override;
  juce::BigInteger getActiveOutputChannels() const override;
  juce::BigInteger getActiveInputChannels() const override;
  int getOutputLatencyInSamples() override;
  int getInputLatencyInSamples() override;
  int getXRunCount() const noexcept override;

  const juce::String& inputId() const { return inputId_; }
  const juce::String& outputId() const { return outputId_; }

  // Called inside every transfer, with the transfer flag set; lets a test hold the thread
  // in a transfer the way a stalled driver does.
  static std::atomic<void (*)()> transferHookForTests;

 private:
  juce::String inputId_, outputId_;
  bool isOpen_ = false;
  bool isStarted_ = false;
  std::unique_ptr<ALSAThread> thread_;
};

class ALSAAudioIODeviceType : public juce::AudioIODeviceType {
 public:
  // `onlySoundCards` lists the cards' hardware devices instead of the configuration's PCMs.
  explicit ALSAAudioIODeviceType(const juce::String& typeName, bool onlySoundCards = false);
  ~ALSAAudioIODeviceType() override;

  void scanForDevices() override;
  juce::StringArray getDeviceNames(bool wantInputNames) const override;
  int getDefaultDeviceIndex(bool forInput) const override;
  int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override;
  bool hasSeparateInputsAndOutputs() const override { return true; }
  juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                    const juce::String& inputDeviceName) override;

  // Lists again at the next scan (the recovery of a lost device asks for it).
  void forgetScan() { hasScanned_ = false; }

 private:
  void listSoundCards();

  AlsaDeviceLists lists_;
  bool hasScanned_ = false;
  bool onlySoundCards_;
};

}  // namespace vesk
