// A MIDI callback that keeps what it receives, for tests whose messages come from other
// threads.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/standalone/devices_support.h"

namespace vesk::test {

class MidiRecorder : public juce::MidiInputCallback {
 public:
  void handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage& m) override {
    const std::lock_guard<std::mutex> l(mutex_);
    events_.push_back(hex(m.getRawData(), m.getRawDataSize()));
    times_.push_back(m.getTimeStamp());
  }
  void handlePartialSysexMessage(juce::MidiInput*, const juce::uint8* data, int size,
                                 double) override {
    const std::lock_guard<std::mutex> l(mutex_);
    events_.push_back("partial " + hex(data, size));
  }

  // "90 3C 64" per message, "partial F0 01" per piece of unfinished system exclusive.
  std::vector<std::string> events() const {
    const std::lock_guard<std::mutex> l(mutex_);
    return events_;
  }
  std::vector<double> times() const {
    const std::lock_guard<std::mutex> l(mutex_);
    return times_;
  }
  bool waitForEvents(size_t n) {
    return waitFor([&] { return events().size() >= n; });
  }

  static std::string hex(const juce::uint8* data, int size) {
    std::string s;
    char b[4];
    for (int i = 0; i < size; ++i) {
      snprintf(b, sizeof b, "%02X", data[i]);
      if (!s.empty()) s += ' ';
      s += b;
    }
    return s;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<double> times_;
};

}  // namespace vesk::test
