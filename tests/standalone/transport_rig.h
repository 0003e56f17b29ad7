// What the transport and export tests share: one organ processor for the whole program (it
// takes long to build), a private HOME, user-interface services that record what the
// transport sends, small sequences and a probe on the messages the transport plays.
#pragma once

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eng/engine_event.h"
#include "eng/midimsg.h"
#include "plugin/brovane_juce_plugin.h"
#include "standalone/midi_sequence.h"
#include "standalone/playlist_manager.h"
#include "standalone/sequence_document.h"
#include "standalone/transport.h"
#include "standalone/transport_services.h"
#include "tests/plugin/processor_fixture.h"

namespace vesk::test {

class RecordingServices : public TransportServices {
 public:
  explicit RecordingServices(const std::string& file)
      : properties_(juce::File(file), options()) {}
  juce::PropertiesFile& getConfig() override { return properties_; }
  void sendEngineEvent(const EngineEvent& e) override {
    if (e.type == EngineEvent::AllSoundOff)
      events.push_back(e.value != 0.0f ? "9:1" : "9:0");
    else
      events.push_back(std::to_string(e.type));
    last = e;
    if (organ != nullptr) organ->sendKeyboardAction(e);
  }
  sigslot::Signal1<int32_t>& panicSignal() override { return panic; }
  void showWarning(const juce::String& text) override { warnings.push_back(text); }

  // "8", "9:1", "9:0", "10", joined with spaces.
  std::string take() {
    std::string s;
    for (const std::string& e : events) s += (s.empty() ? "" : " ") + e;
    events.clear();
    return s;
  }

  std::vector<std::string> events;
  EngineEvent last;
  BrovaneJucePlugin* organ = nullptr;  // also receives the events when set
  std::vector<juce::String> warnings;
  sigslot::Signal1<int32_t> panic;

 private:
  static juce::PropertiesFile::Options options() {
    juce::PropertiesFile::Options o;
    o.millisecondsBeforeSaving = -1;
    return o;
  }
  juce::PropertiesFile properties_;
};

// Every message the transport plays, with its offset in the block.
struct PlaybackProbe : public sigslot::HasSlots {
  void onMessage(const MidiMsg& m, uint32_t offset) { played.emplace_back(m, offset); }
  std::vector<std::pair<MidiMsg, uint32_t>> played;
};

inline MidiSequence::Event midiEvent(double time, std::vector<uint8_t> bytes) {
  return MidiSequence::Event(time, bytes);
}

// Note `note` on at each time, off 0.05 s later.
inline MidiSequence notesAt(const std::vector<double>& times, int note = 60) {
  MidiSequence s;
  for (double t : times) {
    s.events.push_back(midiEvent(t, {0x90, static_cast<uint8_t>(note), 100}));
    s.events.push_back(midiEvent(t + 0.05, {0x80, static_cast<uint8_t>(note), 0}));
  }
  std::stable_sort(s.events.begin(), s.events.end(),
                   [](const MidiSequence::Event& a, const MidiSequence::Event& b) {
                     return a.time < b.time;
                   });
  return s;
}

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new ProcessorHost;
    plugin_ = new BrovaneJucePlugin;
  }
  static void TearDownTestSuite() {
    delete plugin_;
    delete host_;
    plugin_ = nullptr;
    host_ = nullptr;
  }
  void SetUp() override {
    plugin_->suspendProcessing(false);
    plugin_->setNonRealtime(false);
    services = std::make_unique<RecordingServices>(host_->home() / "transport.settings");
    services->organ = plugin_;
    transport = std::make_unique<Transport>(*plugin_, nullptr, *services);
    transport->stopTimer();  // the tests run the timer's work themselves
    transport->playbackParser.messages.connect(&probe, &PlaybackProbe::onMessage);
  }
  void TearDown() override {
    transport.reset();
    services.reset();
    plugin_->suspendProcessing(false);
    plugin_->setNonRealtime(false);
  }

  // The document (and so the transport) holds `s`; the events this caused are dropped.
  void load(const MidiSequence& s) {
    transport->document->setSequence(s);
    transport->document->commit(true);
    services->take();
  }

  BrovaneJucePlugin& plugin() { return *plugin_; }
  const ProcessorHost& host() { return *host_; }

  static ProcessorHost* host_;
  static BrovaneJucePlugin* plugin_;
  std::unique_ptr<RecordingServices> services;
  std::unique_ptr<Transport> transport;
  PlaybackProbe probe;
};

inline ProcessorHost* TransportTest::host_ = nullptr;
inline BrovaneJucePlugin* TransportTest::plugin_ = nullptr;

}  // namespace vesk::test
