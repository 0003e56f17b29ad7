// The small MIDI output interface: a list of output names and outputs opened by position,
// each sending a message at once to the port it is connected to. The ALSA sequencer
// implements it; tests play the sequencer.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace vesk {

class MidiOutputPort {
 public:
  virtual ~MidiOutputPort() = default;
  // Sends without waiting for a queue; safe from any thread. A message that cannot be sent
  // is dropped.
  virtual void sendMessageNow(const juce::MidiMessage& message) = 0;
  virtual juce::String getName() const = 0;
};

class MidiOutputBackend {
 public:
  virtual ~MidiOutputBackend() = default;
  // The names of the outputs, in the order openDevice counts them.
  virtual juce::StringArray getDevices() = 0;
  // The output at `index`, or null when there is none or it cannot be connected.
  virtual std::unique_ptr<MidiOutputPort> openDevice(int index) = 0;
};

}  // namespace vesk
