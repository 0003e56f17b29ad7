/*
 * Checks how connected MIDI inputs become named entries, which of them are opened, and what is
 * passed on to a sink. Each test changes the lists of a fake set of inputs, then drives the
 * manager with a rescan followed by applying the input states, or with the single update that the
 * timer makes. The results are read from two sides: the manager's entries give the display names,
 * and the fake tells which inputs are really running.
 */
#include "standalone/midi_device_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/standalone/fake_midi_inputs.h"
#include "tests/standalone/midi_recorder.h"

namespace vesk {
namespace midi_device_manager_test {

// The call has to run before main starts the tests, so it initialises a namespace-scope constant.
// Googletest takes ownership of the environment.
const auto* const kJuce = ::testing::AddGlobalTestEnvironment(new test::JuceEnvironment);

class MidiDeviceManagerTest : public ::testing::Test {
 protected:
  // Built on first use, so a test can fill the fake inputs before the manager is given their
  // backend.
  MidiDeviceManager& manager() {
    if (!manager_) manager_ = std::make_unique<MidiDeviceManager>(inputs_->backend());
    return *manager_;
  }
  std::vector<std::string> entryNames() {
    std::vector<std::string> names;
    for (const auto& e : manager().entries()) names.push_back(e.name.toStdString());
    return names;
  }

  // Declared before the manager so that it is destroyed after it: the manager may still close
  // inputs while it goes.
  std::shared_ptr<test::FakeMidiInputs> inputs_ = std::make_shared<test::FakeMidiInputs>();
  std::unique_ptr<MidiDeviceManager> manager_;
};

TEST_F(MidiDeviceManagerTest, RepeatedNamesGetNumberedEntriesAndListenAllOpensThem) {
  manager().rescanDeviceList();
  manager().applyInputStates();
  EXPECT_TRUE(manager().entries().empty());

  // Plugged in: the next timer tick opens them all.
  inputs_->names = {"Keyboard", "Pads", "Keyboard", "Keyboard"};
  manager().updateDevices();
  EXPECT_EQ(entryNames(),
            (std::vector<std::string>{"Keyboard", "Pads", "Keyboard (2)", "Keyboard (3)"}));
  // The fake reports plain device names; the numbers exist only in the manager's entries.
  EXPECT_EQ(inputs_->running(),
            (std::vector<std::string>{"Keyboard", "Pads", "Keyboard", "Keyboard"}));
  // The address difference is the position in the list, which index has to match.
  for (const auto& e : manager().entries()) EXPECT_EQ(e.index, &e - &manager().entries()[0]);
}

TEST_F(MidiDeviceManagerTest, OnlyEnabledNamesOpenWhenNotListeningToAll) {
  inputs_->names = {"Keyboard", "Keyboard", "Pads"};
  manager().listenAll = false;
  manager().enabledNames = {"Keyboard (2)", "Piano"};
  manager().rescanDeviceList();
  manager().applyInputStates();
  ASSERT_EQ(inputs_->opened.size(), 1u);
  // Opened inputs are recorded by their position in the device list. Piano is enabled but not
  // connected, so it adds nothing yet.
  EXPECT_EQ(inputs_->opened[0], 1) << "the second Keyboard, by its display name";

  // The enabled Piano is plugged in: the timer's update opens it; Pads stay closed.
  inputs_->names.add("Piano");
  manager().updateDevices();
  // Position 3 is the new Piano. The Keyboard at 1 appears once, so the update did not open it a
  // second time.
  EXPECT_EQ(inputs_->opened, (std::vector<int>{1, 3}));
  EXPECT_EQ(inputs_->running(), (std::vector<std::string>{"Keyboard", "Piano"}));

  // Turning a name off closes its input.
  manager().enabledNames = {"Piano"};
  manager().applyInputStates();
  EXPECT_EQ(inputs_->running(), std::vector<std::string>{"Piano"});
}

TEST_F(MidiDeviceManagerTest, AnInputThatLeavesLosesItsEntryAndAFailedOpenWaitsForAChange) {
  inputs_->names = {"Keyboard", "Pads"};
  inputs_->refused = {"Pads"};
  manager().rescanDeviceList();
  manager().applyInputStates();
  EXPECT_EQ(inputs_->running(), std::vector<std::string>{"Keyboard"});

  inputs_->refused.clear();
  manager().updateDevices();  // same list: nothing is tried again
  EXPECT_EQ(inputs_->running(), std::vector<std::string>{"Keyboard"});

  // Removing Keyboard changes the list, and that change is what gets Pads tried again, now at
  // position 0.
  inputs_->names = {"Pads"};
  manager().updateDevices();
  EXPECT_EQ(entryNames(), std::vector<std::string>{"Pads"});
  EXPECT_EQ(inputs_->running(), std::vector<std::string>{"Pads"});
  EXPECT_EQ(manager().entries()[0].index, 0);
}

TEST_F(MidiDeviceManagerTest, TheSinkGetsEverythingButActiveSensingWithItsTime) {
  test::MidiRecorder sink;
  const juce::uint8 sysex[] = {0xF0, 0x7D, 0x01, 0xF7};
  const juce::MidiMessage messages[] = {
      juce::MidiMessage(0x90, 60, 100, 1.25),
      juce::MidiMessage(0xFE, 2.0),
      juce::MidiMessage(sysex, 4, 3.5),
      juce::MidiMessage(0xF8, 4.0),
  };
  // Without a sink messages are dropped quietly.
  for (const auto& m : messages) manager().handleIncomingMidiMessage(nullptr, m);
  manager().setMidiSink(&sink);
  for (const auto& m : messages) manager().handleIncomingMidiMessage(nullptr, m);
  EXPECT_EQ(sink.events(), (std::vector<std::string>{"90 3C 64", "F0 7D 01 F7", "F8"}));
  // The time 2.0 of the dropped FE message is missing too, so times and events still pair up.
  EXPECT_EQ(sink.times(), (std::vector<double>{1.25, 3.5, 4.0}));
  manager().setMidiSink(nullptr);
  manager().handleIncomingMidiMessage(nullptr, messages[0]);
  EXPECT_EQ(sink.events().size(), 3u);
}

TEST_F(MidiDeviceManagerTest, MessagesFromAnOpenInputReachTheSink) {
  inputs_->names = {"Keyboard"};
  test::MidiRecorder sink;
  manager().setMidiSink(&sink);
  manager().rescanDeviceList();
  manager().applyInputStates();
  inputs_->send(0, juce::MidiMessage(0x80, 60, 0, 0.5));
  EXPECT_EQ(sink.events(), std::vector<std::string>{"80 3C 00"});
  manager().closeAllInputs();
  EXPECT_TRUE(inputs_->running().empty());
  EXPECT_EQ(entryNames(), std::vector<std::string>{"Keyboard"}) << "entries stay";
}

// Users are counted: after two additions the first removal must leave the timer running.
TEST_F(MidiDeviceManagerTest, TheRescanTimerRunsWhileItHasUsers) {
  EXPECT_FALSE(manager().isRescanTimerRunning());
  manager().addTimerUser();
  manager().addTimerUser();
  EXPECT_TRUE(manager().isRescanTimerRunning());
  manager().removeTimerUser();
  EXPECT_TRUE(manager().isRescanTimerRunning());
  manager().removeTimerUser();
  EXPECT_FALSE(manager().isRescanTimerRunning());
}

}  // namespace midi_device_manager_test
}  // namespace vesk
