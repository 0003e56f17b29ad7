// A callback for the JACK device tests: plays a sine on the first two outputs, counts blocks,
// keeps the MIDI of each block with its position in the stream, and notes how and when it
// was stopped; it can count what the process thread allocates.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "standalone/jack_audio_device.h"
#include "tests/support/malloc_counter.h"

namespace vesk::test {

class JackTestCallback : public juce::AudioIODeviceCallback {
 public:
  struct Event {
    int64_t position;  // frames since the start
    uint8_t status, data1, data2;
  };

  std::atomic<int64_t> blocks{0};
  std::atomic<bool> started{false}, stopped{false}, calledAfterStop{false};
  std::atomic<bool> stoppedOnMessageThread{false};
  std::atomic<bool> sawMissingChannel{false};
  double frequency = 440.0;
  float level = 0.5f;
  // When above 0: what the process thread allocates and frees from the first block until this many MIDI
  // events have arrived, the device's own work on each block included.
  int allocationWindowEvents = 0;
  std::atomic<int64_t> allocations{-1};

  ~JackTestCallback() override {
    // A window still open counts on the process thread; it is not ours to close here.
    (void)window_.release();
  }

  int eventCount() const { return events_.load(); }
  const Event& event(int i) const { return log_[static_cast<size_t>(i)]; }

  void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
    rate_ = device->getCurrentSampleRate();
    stopped = false;
    started = true;
  }

  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                        int outputCount, int frames,
                                        const juce::AudioIODeviceCallbackContext&) override {
    if (stopped.load()) calledAfterStop = true;
    if (allocationWindowEvents > 0 && window_ == nullptr && allocations.load() < 0)
      window_ = std::make_unique<MallocCounter>();
    for (const auto meta : jackMidiInput) {
      const int n = events_.load();
      if (n >= static_cast<int>(log_.size()) || meta.numBytes < 1) continue;
      const uint8_t* b = meta.data;
      log_[static_cast<size_t>(n)] = {position_ + meta.samplePosition, b[0],
                                      meta.numBytes > 1 ? b[1] : uint8_t(0),
                                      meta.numBytes > 2 ? b[2] : uint8_t(0)};
      events_.store(n + 1);
    }
    for (int c = 0; c < outputCount; ++c)
      if (outputs[c] == nullptr) sawMissingChannel = true;
    const double step = 2.0 * M_PI * frequency / (rate_ > 0 ? rate_ : 48000.0);
    for (int i = 0; i < frames; ++i) {
      const float s = level * static_cast<float>(std::sin(phase_));
      phase_ = std::fmod(phase_ + step, 2.0 * M_PI);
      for (int c = 0; c < outputCount; ++c)
        if (outputs[c] != nullptr) outputs[c][i] = c < 2 ? s : 0.0f;
    }
    position_ += frames;
    blocks.fetch_add(1);
    if (window_ != nullptr && events_.load() >= allocationWindowEvents) {
      allocations = static_cast<int64_t>(window_->count() + window_->frees());
      window_.reset();
    }
  }

  void audioDeviceStopped() override {
    stoppedOnMessageThread = juce::MessageManager::existsAndIsCurrentThread();
    stopped = true;
  }

 private:
  double rate_ = 48000.0;
  double phase_ = 0.0;
  int64_t position_ = 0;
  std::unique_ptr<MallocCounter> window_;
  std::array<Event, 512> log_{};
  std::atomic<int> events_{0};
};

}  // namespace vesk::test
