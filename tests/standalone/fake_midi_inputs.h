// MIDI inputs the test lists, refuses and plays into, behind the manager's input interface.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "standalone/midi_input.h"

namespace vesk::test {

// Stands in for the MIDI inputs of a machine: the lists a test fills decide what can be opened,
// and messages the test sends go straight to the callback of a started port, on the caller's
// thread. backend() gives the code under test an interface that opens ports. Each port enters
// itself in ports_ when built and leaves it when destroyed, and that list serves both running()
// and send(). Backends and ports share ownership of this object, so it has to be held by a
// shared_ptr before backend() is called.
class FakeMidiInputs : public std::enable_shared_from_this<FakeMidiInputs> {
 public:
  class Port : public MidiInputPort {
   public:
    Port(std::shared_ptr<FakeMidiInputs> owner, int index, juce::String name,
         juce::MidiInputCallback* callback)
        : owner_(std::move(owner)), index_(index), name_(std::move(name)), callback_(callback) {
      owner_->ports_.push_back(this);
    }
    // Takes the raw pointer back out, or running() and send() would follow it after the port is
    // gone; owner_ keeps the list alive until then.
    ~Port() override {
      auto& ports = owner_->ports_;
      ports.erase(std::find(ports.begin(), ports.end(), this));
    }
    void start() override { running_ = true; }
    void stop() override { running_ = false; }
    juce::String getName() const override { return name_; }

   private:
    friend class FakeMidiInputs;
    std::shared_ptr<FakeMidiInputs> owner_;
    int index_;
    juce::String name_;
    juce::MidiInputCallback* callback_;
    bool running_ = false;
  };

  class Backend : public MidiInputBackend {
   public:
    explicit Backend(std::shared_ptr<FakeMidiInputs> inputs) : inputs_(std::move(inputs)) {}
    juce::StringArray getDevices() override { return inputs_->names; }
    std::unique_ptr<MidiInputPort> openDevice(int index, juce::MidiInputCallback* cb) override {
      if (index < 0 || index >= inputs_->names.size()) return nullptr;
      if (inputs_->refused.contains(inputs_->names[index])) return nullptr;
      // Reached only when both checks pass, so a refused or out-of-range index leaves no entry.
      inputs_->opened.push_back(index);
      return std::make_unique<Port>(inputs_, index, inputs_->names[index], cb);
    }

   private:
    std::shared_ptr<FakeMidiInputs> inputs_;
  };

  std::unique_ptr<MidiInputBackend> backend() {
    return std::make_unique<Backend>(shared_from_this());
  }

  // Names of the started inputs, in opening order.
  std::vector<std::string> running() const {
    std::vector<std::string> r;
    for (const Port* p : ports_) {
      if (p->running_) r.push_back(p->name_.toStdString());
    }
    return r;
  }

  // Plays a message into the started input at `index` of the list.
  void send(int index, const juce::MidiMessage& m) {
    // index_ is the position at opening time, so a later change to names does not redirect a port.
    // The callback runs inside this loop and must not open or close a port.
    for (Port* p : ports_) {
      if (p->index_ == index && p->running_) p->callback_->handleIncomingMidiMessage(nullptr, m);
    }
  }

  juce::StringArray names;
  juce::StringArray refused;
  std::vector<int> opened;  // indexes asked for, in order

 private:
  std::vector<Port*> ports_;
};

}  // namespace vesk::test
