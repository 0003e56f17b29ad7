// Shared pieces of the device tests: a private HOME with its own ALSA configuration, a wait
// for what device threads do, and a callback that plays a sine for a given number of blocks.
#pragma once

#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/plugin/env_scope.h"
#include "tests/support/juce_environment.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {

// A HOME of its own and an ALSA configuration that holds only what the test writes (the
// system's configuration would add whatever plugins are installed); ALSA reads it at the
// next device scan.
class AlsaHome {
 public:
  AlsaHome() {
    env_.set("HOME", dir_.path());
    env_.set("ALSA_CONFIG_PATH", dir_ / "asound.conf");
    env_.set("KVL_ALSA_PERIODS", std::nullopt);
    env_.set("KVL_ALSA_SAFE", std::nullopt);
  }
  // Replaced, not rewritten in place: ALSA notices a changed configuration by its file's
  // identity and time, and a rewrite within the same second keeps both.
  void writeConfig(const std::string& text) {
    std::filesystem::rename(dir_.write("asound.conf.new", text), dir_ / "asound.conf");
  }
  std::string path(const std::string& name) const { return dir_ / name; }
  EnvScope& env() { return env_; }

 private:
  TempDir dir_;
  EnvScope env_;
};

// Waits for a condition the device threads make true; the limit only guards against a hang.
template <class Pred>
bool waitFor(Pred pred, int seconds = 120) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Plays `blocks` blocks of a sine on every output, then holds the device thread in its
// callback until released, so nothing more than silence follows the tone.
class SineCallback : public juce::AudioIODeviceCallback {
 public:
  SineCallback(double frequency, int blocks) : frequency_(frequency), blocks_(blocks) {}

  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                        int numOutputs, int numSamples,
                                        const juce::AudioIODeviceCallbackContext&) override {
    const int n = calls.load();
    for (int i = 0; i < numSamples; ++i) {
      const float v = n < blocks_ ? static_cast<float>(0.5 * std::sin(phase_)) : 0.0f;
      if (n < blocks_) phase_ += 2.0 * M_PI * frequency_ / rate_;
      for (int ch = 0; ch < numOutputs; ++ch) outputs[ch][i] = v;
    }
    calls.store(n + 1);
    if (n + 1 == blocks_) {
      while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
    rate_ = device->getCurrentSampleRate();
    started.store(true);
  }
  void audioDeviceStopped() override { stopped.store(true); }

  std::atomic<int> calls{0};
  std::atomic<bool> released{false};
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

 private:
  double frequency_;
  int blocks_;
  double rate_ = 48000;
  double phase_ = 0;
};

}  // namespace vesk::test
