// The small MIDI input interface the MIDI device manager works through: a list of input
// names and inputs opened by position, whose messages go to a framework MIDI callback (with
// no framework input as their source). The ALSA sequencer reader implements it; tests fake it.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace vesk {

class MidiInputPort {
 public:
  virtual ~MidiInputPort() = default;
  // Messages reach the callback only between start and stop.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual juce::String getName() const = 0;
};

class MidiInputBackend {
 public:
  virtual ~MidiInputBackend() = default;
  // The names of the inputs, in the order openDevice counts them.
  virtual juce::StringArray getDevices() = 0;
  // The input at `index`, or null when there is none or it cannot be opened.
  virtual std::unique_ptr<MidiInputPort> openDevice(int index,
                                                    juce::MidiInputCallback* callback) = 0;
};

}  // namespace vesk
