// The MIDI inputs of the program: one entry per input by display name, opened when the user
// listens to all inputs or has enabled that name, followed as inputs come and go, and every
// message but Active Sensing handed to one sink (the transport) under a lock.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>
#include <vector>

#include "bas/mutex.h"
#include "bas/noncopyable.h"
#include "standalone/midi_input.h"

namespace vesk {

class MidiDeviceManager : public juce::MidiInputCallback,
                          public juce::ChangeBroadcaster,
                          private NonCopyable,
                          private juce::Timer {
 public:
  struct Entry {
    juce::String name;
    int index = -1;  // position in the current input list
    std::unique_ptr<MidiInputPort> input;
  };

  static constexpr int kRescanMilliseconds = 500;

  explicit MidiDeviceManager(std::unique_ptr<MidiInputBackend> backend);
  ~MidiDeviceManager() override;

  // On an input's thread.
  void handleIncomingMidiMessage(juce::MidiInput* source,
                                 const juce::MidiMessage& message) override;

  // The rescan timer's work: rescans and applies when the input list changed.
  void updateDevices();
  void rescanDeviceList();
  void applyInputStates();
  // Closes and deletes every input; the entries stay.
  void closeAllInputs();

  void setMidiSink(juce::MidiInputCallback* sink);

  // A user of the rescan timer; it runs while there is at least one.
  void addTimerUser();
  void removeTimerUser();
  bool isRescanTimerRunning() const { return isTimerRunning(); }

  bool listenAll = true;
  // Display names to open when not listening to all, most recent first.
  juce::StringArray enabledNames;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  void timerCallback() override { updateDevices(); }
  static juce::StringArray displayNames(const juce::StringArray& devices);

  std::unique_ptr<MidiInputBackend> backend_;
  std::vector<Entry> entries_;
  juce::MidiInputCallback* midiSink_ = nullptr;
  Mutex mutex_;
  int timerUsers_ = 0;
  juce::StringArray lastDevices_;
};

}  // namespace vesk
