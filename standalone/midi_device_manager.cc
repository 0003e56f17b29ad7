/*
 * Keeps a list of entries in step with the backend's inputs and opens the wanted ones. The timer
 * compares the current names with the last scan; on a difference rescanDeviceList updates the
 * entries, applyInputStates opens or closes ports, and listeners are told. Messages arrive on
 * input threads and share just the sink pointer with the rest, under the mutex.
 */
#include "standalone/midi_device_manager.h"

#include "bas/error.h"

namespace vesk {

MidiDeviceManager::MidiDeviceManager(std::unique_ptr<MidiInputBackend> backend)
    : backend_(std::move(backend)) {}

MidiDeviceManager::~MidiDeviceManager() {
  stopTimer();
  // Detached before the ports close, so a message arriving meanwhile is dropped.
  setMidiSink(nullptr);
  closeAllInputs();
}

void MidiDeviceManager::handleIncomingMidiMessage(juce::MidiInput* source,
                                                  const juce::MidiMessage& message) {
  if (message.getRawDataSize() > 0 && message.getRawData()[0] == 0xFE) return;
  MutexLock lock(mutex_);
  // Called with the lock held: once setMidiSink returns, the old sink gets no further message.
  if (midiSink_ != nullptr) midiSink_->handleIncomingMidiMessage(source, message);
}

void MidiDeviceManager::setMidiSink(juce::MidiInputCallback* sink) {
  MutexLock lock(mutex_);
  midiSink_ = sink;
}

juce::StringArray MidiDeviceManager::displayNames(const juce::StringArray& devices) {
  juce::StringArray names;
  for (int i = 0; i < devices.size(); ++i) {
    int occurrence = 1;
    // Counts equal names up to this one: Keys, Pad, Keys becomes Keys, Pad, Keys (2).
    for (int j = 0; j < i; ++j) occurrence += devices[j] == devices[i] ? 1 : 0;
    names.add(occurrence < 2 ? devices[i] : devices[i] + " (" + juce::String(occurrence) + ")");
  }
  return names;
}

void MidiDeviceManager::rescanDeviceList() {
  lastDevices_ = backend_->getDevices();
  const juce::StringArray names = displayNames(lastDevices_);
  for (const juce::String& name : names) {
    bool known = false;
    for (const Entry& e : entries_) known = known || e.name == name;
    if (!known) entries_.push_back({name, -1, nullptr});
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Positions shift as inputs come and go, so kept entries get a fresh index while their open
    // ports stay open.
    it->index = names.indexOf(it->name);
    if (it->index < 0) {
      if (it->input) it->input->stop();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void MidiDeviceManager::applyInputStates() {
  for (Entry& e : entries_) {
    const bool wanted = listenAll || enabledNames.contains(e.name);
    if (!wanted) {
      if (e.input) {
        e.input->stop();
        e.input.reset();
      }
      continue;
    }
    if (e.input) continue;
    if (e.index < 0) internalError("standalone/midi_device_manager", 243);
    // A failed open leaves the entry without a port, and the next applyInputStates tries again.
    e.input = backend_->openDevice(e.index, this);
    if (e.input) e.input->start();
  }
}

void MidiDeviceManager::closeAllInputs() {
  for (Entry& e : entries_) {
    if (!e.input) continue;
    e.input->stop();
    e.input.reset();
  }
}

void MidiDeviceManager::updateDevices() {
  if (backend_->getDevices() == lastDevices_) return;
  rescanDeviceList();
  applyInputStates();
  sendChangeMessage();
}

void MidiDeviceManager::addTimerUser() {
  if (timerUsers_++ == 0) startTimer(kRescanMilliseconds);
}

void MidiDeviceManager::removeTimerUser() {
  if (timerUsers_ > 0 && --timerUsers_ == 0) stopTimer();
}

}  // namespace vesk
