// The device manager on a private JACK server that goes away and comes back under its name:
// the lost device is retried until a new client joins the server again, and it plays with
// the MIDI inputs the user chose.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "standalone/device_manager.h"
#include "standalone/jack_audio_device.h"
#include "tests/standalone/fake_midi_inputs.h"
#include "tests/standalone/jack_server.h"

namespace vesk {
namespace jack_recovery_test {

using WatchDog = AudioAndMidiDeviceManager::WatchDog;

// Counts the blocks it is given, on whatever thread.
class BlockCounter : public juce::AudioIODeviceCallback {
 public:
  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outs, int n,
                                        int samples,
                                        const juce::AudioIODeviceCallbackContext&) override {
    for (int ch = 0; ch < n; ++ch)
      if (outs[ch] != nullptr) std::fill(outs[ch], outs[ch] + samples, 0.0f);
    blocks.fetch_add(1);
  }
  void audioDeviceAboutToStart(juce::AudioIODevice*) override { starts.fetch_add(1); }
  void audioDeviceStopped() override { stops.fetch_add(1); }
  std::atomic<int> blocks{0}, starts{0}, stops{0};
};

// Counts the MIDI messages that reach it.
class MidiCounter : public juce::MidiInputCallback {
 public:
  void handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage&) override {
    count.fetch_add(1);
  }
  std::atomic<int> count{0};
};

template <typename F>
bool pumpUntil(F done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
  }
  return true;
}

TEST(JackRecovery, AServerThatComesBackIsJoinedAgainWithTheChosenMidiInputs) {
  juce::ScopedJuceInitialiser_GUI framework;
  test::JackServer server;
  ASSERT_TRUE(server.running());
  auto midi = std::make_shared<test::FakeMidiInputs>();
  midi->names = {"Keyboard"};
  AudioAndMidiDeviceManager::Options options;
  options.deviceTypes = [](juce::OwnedArray<juce::AudioIODeviceType>& types) {
    types.add(createJackAudioIODeviceType());
  };
  options.midiInputs = midi->backend();
  // Declared before the manager, which points at them until it is destroyed.
  BlockCounter transport;
  MidiCounter sink;
  auto manager = std::make_unique<AudioAndMidiDeviceManager>(std::move(options));
  manager->setAudioCallback(&transport, &sink);

  juce::XmlElement setup("DEVICESETUP");
  setup.setAttribute("deviceType", "JACK");
  setup.setAttribute("audioOutputDeviceName", "Auto-connect OFF");
  ASSERT_EQ(manager->applyAudioSetup(&setup), "");
  ASSERT_TRUE(test::waitFor([&] { return transport.blocks.load() > 10; }));
  manager->watchDog().timerCallback();  // RUNNING: kept for recovery
  AudioAndMidiDeviceManager::AutoRecover& recover = manager->autoRecover();
  ASSERT_NE(recover.savedSetup(), nullptr);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    server.kill9();
    ASSERT_TRUE(pumpUntil([&] { return manager->watchDog().status() == WatchDog::STOPPED; }, 30));
    EXPECT_TRUE(recover.isTimerRunning()) << "the device is lost with its server";
    // Attempts while the server is away fail and go on; each closes the MIDI inputs.
    for (int attempt = 0; attempt < 3; ++attempt) {
      recover.timerCallback();
      auto* device = manager->audioDeviceManager().getCurrentAudioDevice();
      EXPECT_TRUE(device == nullptr || !device->isOpen());
    }
    EXPECT_TRUE(midi->running().empty());

    ASSERT_TRUE(server.restart());
    const int before = transport.blocks.load();
    // The recovery timer goes on by itself, on the message thread.
    ASSERT_TRUE(pumpUntil([&] { return transport.blocks.load() > before + 10; }, 60))
        << "the server is not joined again";
    auto* device = manager->audioDeviceManager().getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getName(), "Auto-connect OFF");
    EXPECT_FALSE(recover.isTimerRunning());
    EXPECT_EQ(midi->running(), std::vector<std::string>{"Keyboard"});
    const int heard = sink.count.load();
    midi->send(0, juce::MidiMessage(0x90, 60, 1, 0.0));
    EXPECT_EQ(sink.count.load(), heard + 1);
    manager->watchDog().timerCallback();
    EXPECT_EQ(manager->watchDog().status(), WatchDog::RUNNING);
  }
  manager->setAudioCallback(nullptr, nullptr);
  manager.reset();
  EXPECT_EQ(JackAudioIODevice::closesInProgress(), 0);
}

}  // namespace jack_recovery_test
}  // namespace vesk
