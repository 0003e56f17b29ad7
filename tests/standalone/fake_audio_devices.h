// A fake audio device type for the device manager, transport and panel tests: it lists the
// devices, channels, rates and sizes a test sets, counts openings, and plays blocks through
// the callback only when the test asks, so nothing depends on a device thread.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>
#include <vector>

namespace vesk::test {

// What the fake type offers; a test may change it between scans and openings.
struct FakeAudioSpec {
  juce::StringArray devices{"Out A", "Out B"};  // a device not listed fails to open
  juce::StringArray channels{"Left", "Right"};
  juce::Array<double> rates{44100.0, 48000.0};
  juce::Array<int> sizes{256, 512};
  int defaultSize = 256;
  juce::StringArray refused;  // listed, but busy: opening fails
  int opens = 0;
  std::function<void()> beforeOpen;  // runs at the start of every open, when set
};

class FakeAudioDevice : public juce::AudioIODevice {
 public:
  // What a block's outputs hold before the callback writes them.
  static constexpr float kJunk = 7.0f;

  FakeAudioDevice(const juce::String& name, const juce::String& type,
                  std::shared_ptr<FakeAudioSpec> spec)
      : juce::AudioIODevice(name, type), spec_(std::move(spec)) {}
  ~FakeAudioDevice() override { close(); }

  juce::StringArray getOutputChannelNames() override { return spec_->channels; }
  juce::StringArray getInputChannelNames() override { return {}; }
  juce::Array<double> getAvailableSampleRates() override { return spec_->rates; }
  juce::Array<int> getAvailableBufferSizes() override { return spec_->sizes; }
  int getDefaultBufferSize() override { return spec_->defaultSize; }
  juce::String open(const juce::BigInteger&, const juce::BigInteger& outputs, double rate,
                    int size) override {
    if (spec_->beforeOpen) spec_->beforeOpen();
    if (!spec_->devices.contains(getName())) return "gone: " + getName();
    if (spec_->refused.contains(getName())) return "busy: " + getName();
    ++spec_->opens;
    open_ = true;
    rate_ = rate;
    size_ = size;
    outputs_ = outputs;
    return {};
  }
  void close() override {
    stop();
    open_ = false;
  }
  bool isOpen() override { return open_; }
  void start(juce::AudioIODeviceCallback* cb) override {
    if (cb != nullptr) cb->audioDeviceAboutToStart(this);
    callback_ = cb;
  }
  void stop() override {
    juce::AudioIODeviceCallback* old = callback_;
    callback_ = nullptr;
    if (old != nullptr) old->audioDeviceStopped();
  }
  bool isPlaying() override { return callback_ != nullptr; }
  juce::String getLastError() override { return {}; }
  int getCurrentBufferSizeSamples() override { return size_; }
  double getCurrentSampleRate() override { return rate_; }
  int getCurrentBitDepth() override { return 32; }
  juce::BigInteger getActiveOutputChannels() const override { return outputs_; }
  juce::BigInteger getActiveInputChannels() const override { return {}; }
  int getOutputLatencyInSamples() override { return 0; }
  int getInputLatencyInSamples() override { return 0; }

  // One block through the callback, one vector per output channel, each filled with kJunk
  // first; without a callback the junk comes back as it was.
  std::vector<std::vector<float>> play(int frames) {
    const int n = spec_->channels.size();
    std::vector<std::vector<float>> out(static_cast<size_t>(n),
                                        std::vector<float>(static_cast<size_t>(frames), kJunk));
    std::vector<float*> pointers;
    for (auto& channel : out) pointers.push_back(channel.data());
    if (callback_ != nullptr)
      callback_->audioDeviceIOCallbackWithContext(nullptr, 0, pointers.data(), n, frames, {});
    return out;
  }
  // The device stops by itself, the way a server that went away stops it.
  void stopByItself() { stop(); }

 private:
  std::shared_ptr<FakeAudioSpec> spec_;
  juce::AudioIODeviceCallback* callback_ = nullptr;
  bool open_ = false;
  double rate_ = 48000;
  int size_ = 256;
  juce::BigInteger outputs_;
};

class FakeAudioType : public juce::AudioIODeviceType {
 public:
  FakeAudioType(const juce::String& name, std::shared_ptr<FakeAudioSpec> spec,
                bool separateInputsAndOutputs = true)
      : juce::AudioIODeviceType(name), spec_(std::move(spec)),
        separate_(separateInputsAndOutputs) {}
  void scanForDevices() override {}
  juce::StringArray getDeviceNames(bool input) const override {
    return input ? juce::StringArray() : spec_->devices;
  }
  int getDefaultDeviceIndex(bool) const override { return 0; }
  int getIndexOfDevice(juce::AudioIODevice* d, bool input) const override {
    return input || d == nullptr ? -1 : spec_->devices.indexOf(d->getName());
  }
  bool hasSeparateInputsAndOutputs() const override { return separate_; }
  // A device that is listed when the framework asks, or was: opening is where it fails.
  juce::AudioIODevice* createDevice(const juce::String& out, const juce::String&) override {
    return out.isEmpty() ? nullptr : new FakeAudioDevice(out, getTypeName(), spec_);
  }

 private:
  std::shared_ptr<FakeAudioSpec> spec_;
  bool separate_;
};

}  // namespace vesk::test
