/*
 * Checks how the device manager opens, watches, remembers and recovers audio devices and the MIDI
 * inputs that go with them. Most tests run it on fake devices and inputs whose lists they change
 * midway, and they call the timer callbacks of the watchdog and of the recovery by hand, so each
 * step happens at a known point. A set-up goes in as XML, by applyAudioSetup or from stored
 * preferences through init; what comes out is read from the current device, the history, the
 * emitted statuses and the retry interval. The order matters: a device first counts as RUNNING at
 * a watchdog tick, and that is when its set-up is kept for recovery. The last tests use a real
 * ALSA device and count the allocations made while it plays.
 */
#include "standalone/device_manager.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bas/chrono.h"
#include "plugin/persistent_config.h"
#include "standalone/jack_binding.h"
#include "tests/standalone/fake_audio_devices.h"
#include "tests/standalone/fake_midi_inputs.h"
#include "tests/standalone/midi_recorder.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace device_manager_test {

// Registered while the program's static objects are set up, so the environment exists before the
// first test runs. GoogleTest takes ownership of it; the pointer is kept only because a call at
// namespace scope needs something to initialise.
const auto* const kJuce = ::testing::AddGlobalTestEnvironment(new test::JuceEnvironment);

using Status = AudioAndMidiDeviceManager::WatchDog::Status;
using WatchDog = AudioAndMidiDeviceManager::WatchDog;

using test::FakeAudioDevice;
using test::FakeAudioSpec;
using test::FakeAudioType;
using Block = std::vector<std::vector<float>>;

// Keeps every status the watchdog emits.
class StatusLog : public sigslot::HasSlots {
 public:
  // Appends without dropping repeats, so a test that compares the whole list also notices a status
  // emitted twice.
  void onStatus(Status s) { seen.push_back(s); }
  std::vector<Status> seen;
};

// Counts blocks and what it was told, standing in for the transport.
class CountingCallback : public juce::AudioIODeviceCallback {
 public:
  // Fills the outputs with 0.25, a value that silence cannot be mistaken for: a block read back
  // from the device tells whether it came through this callback.
  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outs, int n,
                                        int samples,
                                        const juce::AudioIODeviceCallbackContext&) override {
    ++blocks;
    for (int ch = 0; ch < n; ++ch) std::fill(outs[ch], outs[ch] + samples, 0.25f);
  }
  void audioDeviceAboutToStart(juce::AudioIODevice*) override { ++starts; }
  void audioDeviceStopped() override { ++stops; }
  int blocks = 0, starts = 0, stops = 0;
};

// A DEVICESETUP element like the ones kept in the preferences, for a device of the "Fake" type at
// 48000 Hz and 256 samples. Without `forceStereo` the attribute is left out altogether, and the
// manager must then take it as off.
std::unique_ptr<juce::XmlElement> setupFor(const juce::String& output, bool forceStereo = false) {
  auto xml = std::make_unique<juce::XmlElement>("DEVICESETUP");
  xml->setAttribute("deviceType", "Fake");
  xml->setAttribute("audioOutputDeviceName", output);
  xml->setAttribute("audioDeviceRate", 48000);
  xml->setAttribute("audioDeviceBufferSize", 256);
  if (forceStereo) xml->setAttribute("forceStereo", 1);
  return xml;
}

// A manager on fake devices "A" and "B" and fake MIDI inputs, with its statuses logged. The lists
// are shared with the manager, so a device is unplugged or plugged in by editing
// `devices_->devices` in the middle of a test.
class DeviceManagerTest : public ::testing::Test {
 protected:
  // Some tests call this a second time to get a fresh manager. They reset the old one first: the
  // assignment below would otherwise build the new manager while the old one still holds its
  // devices.
  void SetUp() override {
    devices_->devices = {"A", "B"};
    AudioAndMidiDeviceManager::Options options;
    // The lambda holds its own reference to the device list as it is now. A test that wants a new
    // list must replace `devices_` before calling SetUp again, or the manager keeps reading the
    // old one.
    options.deviceTypes = [d = devices_](juce::OwnedArray<juce::AudioIODeviceType>& types) {
      types.add(new FakeAudioType("Fake", d));
    };
    options.midiInputs = midi_->backend();
    manager_ = std::make_unique<AudioAndMidiDeviceManager>(std::move(options));
    manager_->watchDog().statusSignal.connect(&log_, &StatusLog::onStatus);
  }
  // The manager goes first, while the log it signals to and the configuration it was given still
  // exist. The configuration is null in tests that never opened it.
  void TearDown() override {
    manager_.reset();
    if (config_ != nullptr) config_->release();
  }

  // Null when no device is open, which is how the tests tell that an attempt to open one failed.
  FakeAudioDevice* device() {
    return dynamic_cast<FakeAudioDevice*>(manager_->audioDeviceManager().getCurrentAudioDevice());
  }
  // Opens the configuration on first use. `config_` is null until then, so a test must call this
  // before it passes `*config_` to init or saveState.
  juce::PropertiesFile& prefs() {
    if (config_ == nullptr) config_ = openPersistentConfig(dir_ / "test.prefs", true);
    return config_->getPropertiesFile();
  }
  // The output names of the history in its own order, most recent first.
  std::vector<std::string> historyOutputs() {
    std::vector<std::string> names;
    for (const auto& xml : manager_->setupHistory()) {
      names.push_back(xml->getStringAttribute("audioOutputDeviceName").toStdString());
    }
    return names;
  }

  test::TempDir dir_;
  std::shared_ptr<FakeAudioSpec> devices_ = std::make_shared<FakeAudioSpec>();
  std::shared_ptr<test::FakeMidiInputs> midi_ = std::make_shared<test::FakeMidiInputs>();
  std::unique_ptr<AudioAndMidiDeviceManager> manager_;
  StatusLog log_;
  PersistentConfig* config_ = nullptr;
};

TEST_F(DeviceManagerTest, TheWatchDogFollowsTheCallbacksAndRecoversFromAStall) {
  // applyAudioSetup returns an error text; the empty string means that the device opened.
  ASSERT_EQ(manager_->applyAudioSetup(setupFor("A").get()), "");
  ASSERT_NE(device(), nullptr);
  EXPECT_EQ(log_.seen, std::vector<Status>{WatchDog::STARTED});

  WatchDog& dog = manager_->watchDog();
  dog.timerCallback();  // the start counts as movement: one whole period of grace
  EXPECT_EQ(dog.status(), WatchDog::RUNNING);
  dog.timerCallback();  // no callbacks since
  EXPECT_EQ(dog.status(), WatchDog::NON_RESPONSIVE);
  // Still no callbacks: the status stays NON_RESPONSIVE and must not be emitted again.
  dog.timerCallback();
  device()->play(16);
  dog.timerCallback();  // callbacks again
  EXPECT_EQ(dog.status(), WatchDog::RUNNING);
  // One block, then two ticks: the first sees movement and leaves RUNNING as it is, the second
  // sees none since the first and changes to NON_RESPONSIVE.
  device()->play(16);
  dog.timerCallback();
  dog.timerCallback();
  EXPECT_EQ(dog.status(), WatchDog::NON_RESPONSIVE);
  // Six ticks have passed but only four changed the status: the third repeated NON_RESPONSIVE and
  // the fifth repeated RUNNING. With STARTED from the opening that makes five entries.
  const std::vector<Status> expected = {WatchDog::STARTED, WatchDog::RUNNING,
                                        WatchDog::NON_RESPONSIVE, WatchDog::RUNNING,
                                        WatchDog::NON_RESPONSIVE};
  EXPECT_EQ(log_.seen, expected) << "each change once";

  manager_->closeDevices();
  EXPECT_EQ(dog.status(), WatchDog::STOPPED);
  dog.timerCallback();
  EXPECT_EQ(dog.status(), WatchDog::STOPPED) << "a stopped device is not judged";
}

TEST_F(DeviceManagerTest, TheCallbackIsSwappedAndWithoutOneTheOutputIsSilent) {
  ASSERT_EQ(manager_->applyAudioSetup(setupFor("A").get()), "");
  CountingCallback transport;
  test::MidiRecorder sink;
  manager_->setAudioCallback(&transport, &sink);
  EXPECT_EQ(transport.starts, 1) << "the running device starts the new callback";
  // Two output channels of four samples, each at the callback's 0.25.
  EXPECT_EQ(device()->play(4), Block(2, std::vector<float>(4, 0.25f)));
  EXPECT_EQ(transport.blocks, 1);

  midi_->names = {"Keyboard"};
  manager_->applyAudioSetup(setupFor("A").get());  // opens the MIDI inputs too
  midi_->send(0, juce::MidiMessage(0x90, 60, 1, 0.0));
  EXPECT_EQ(sink.events().size(), 1u);

  manager_->setAudioCallback(nullptr, nullptr);
  // A lower bound, not an exact count: the set-up was applied again in between, which may have
  // stopped the transport as well.
  EXPECT_GE(transport.stops, 1);
  EXPECT_EQ(device()->play(4), Block(2, std::vector<float>(4, 0.0f)));
  midi_->send(0, juce::MidiMessage(0x90, 62, 1, 0.0));
  EXPECT_EQ(sink.events().size(), 1u) << "MIDI without a sink is dropped";
  // No watchdog tick is made in this test, so STARTED is still the status from the opening;
  // STOPPED here would mean that swapping the callback had closed the device.
  EXPECT_EQ(manager_->watchDog().status(), WatchDog::STARTED) << "the device keeps running";
}

TEST_F(DeviceManagerTest, TheHistoryKeepsOneEntryPerDeviceMostRecentFirst) {
  manager_->applyAudioSetup(setupFor("A").get());
  manager_->rememberCurrentSetup();
  // B is remembered with forceStereo on. Going back to A must turn the live setting off while B's
  // entry keeps its own value, which the check on entry 1 of the history shows.
  manager_->applyAudioSetup(setupFor("B", true).get());
  EXPECT_TRUE(manager_->forceStereo());
  manager_->rememberCurrentSetup();
  manager_->applyAudioSetup(setupFor("A").get());
  EXPECT_FALSE(manager_->forceStereo());
  manager_->rememberCurrentSetup();
  // Three set-ups were remembered, A, B and A again: the second A moves its entry to the front
  // instead of adding a third.
  EXPECT_EQ(historyOutputs(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(manager_->setupHistory()[1]->getIntAttribute("forceStereo"), 1);

  // Another rate for A replaces A's entry.
  auto slower = setupFor("A");
  slower->setAttribute("audioDeviceRate", 44100);
  ASSERT_EQ(manager_->applyAudioSetup(slower.get()), "");
  manager_->rememberCurrentSetup();
  EXPECT_EQ(historyOutputs(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(manager_->setupHistory()[0]->getIntAttribute("audioDeviceRate"), 44100);

  // The device reaching RUNNING also remembers it.
  manager_->applyAudioSetup(setupFor("B").get());
  // The first tick after a start gives RUNNING. There is no call to rememberCurrentSetup here, so
  // B can have reached the front only through that change of status.
  manager_->watchDog().timerCallback();
  EXPECT_EQ(historyOutputs(), (std::vector<std::string>{"B", "A"}));

  // A null set-up re-opens the head of the history.
  manager_->closeDevices();
  EXPECT_EQ(device(), nullptr);
  EXPECT_EQ(manager_->applyAudioSetup(nullptr), "");
  ASSERT_NE(device(), nullptr);
  EXPECT_EQ(device()->getName(), "B");
}

TEST_F(DeviceManagerTest, AStateWithoutAnOutputIsNeverRemembered) {
  manager_->rememberCurrentSetup();  // nothing chosen yet
  EXPECT_TRUE(manager_->setupHistory().empty());
  auto setup = setupFor("A");
  // The rest of the set-up is filled in, so it is the empty output name alone that must keep it
  // out of the history.
  setup->setAttribute("audioOutputDeviceName", "");
  manager_->applyAudioSetup(setup.get());
  manager_->rememberCurrentSetup();
  EXPECT_TRUE(manager_->setupHistory().empty());
}

// No audio set-up is stored here, only a MIDI one. That MIDI choice must be passed over, even with
// listen-all on and its keyboard present, while the timer that rescans the inputs runs all the
// same.
TEST_F(DeviceManagerTest, AFirstStartOpensNothingAndListensToNoMidi) {
  juce::XmlElement midi("midi-setup");
  midi.setAttribute("listen-all", 1);
  midi.createNewChildElement("device")->setAttribute("name", "Keyboard");
  prefs().setValue("midi-setup", &midi);
  midi_->names = {"Keyboard"};
  manager_->init(*config_, false);
  EXPECT_EQ(device(), nullptr);
  EXPECT_FALSE(manager_->midiDeviceManager().listenAll);
  EXPECT_TRUE(manager_->midiDeviceManager().enabledNames.isEmpty());
  EXPECT_TRUE(midi_->running().empty());
  EXPECT_FALSE(manager_->autoRecover().isTimerRunning());
  EXPECT_TRUE(manager_->midiDeviceManager().isRescanTimerRunning());
}

TEST_F(DeviceManagerTest, SavedSetupsComeBackThreeAtMostAndTheMidiChoiceWithThem) {
  const char* keys[] = {"audio-setup", "audio-setup-prev", "audio-setup-prev2",
                        "audio-setup-prev3"};
  const char* outputs[] = {"B", "A", "C", "D"};
  // Four set-ups are stored, one more than come back: D, under the last key, must be dropped. The
  // plain "audio-setup" key holds the head of the history, so B is the device opened.
  for (int i = 0; i < 4; ++i) prefs().setValue(keys[i], setupFor(outputs[i]).get());
  juce::XmlElement midi("midi-setup");
  midi.setAttribute("listen-all", 0);
  // The empty name and the second "Pads" must disappear on loading, leaving Pads and Keyboard in
  // the order stored.
  for (const char* name : {"Pads", "", "Pads", "Keyboard"}) {
    midi.createNewChildElement("device")->setAttribute("name", name);
  }
  prefs().setValue("midi-setup", &midi);
  midi_->names = {"Keyboard", "Pads", "Other"};

  manager_->init(*config_, false);
  EXPECT_EQ(historyOutputs(), (std::vector<std::string>{"B", "A", "C"}));
  ASSERT_NE(device(), nullptr);
  EXPECT_EQ(device()->getName(), "B");
  EXPECT_EQ(manager_->midiDeviceManager().enabledNames.joinIntoString("|"), "Pads|Keyboard");
  // "Other" is present but was not chosen, and with listen-all at 0 it stays closed.
  EXPECT_EQ(midi_->running(), (std::vector<std::string>{"Keyboard", "Pads"}));

  // Without "midi-setup" listen-all keeps its default.
  manager_.reset();
  // A new manager on the same preferences, since the fixture keeps `config_`. The audio set-ups
  // are still stored, so this is not a first start, where listen-all would be turned off.
  SetUp();
  prefs().removeValue("midi-setup");
  manager_->init(*config_, false);
  EXPECT_TRUE(manager_->midiDeviceManager().listenAll);
}

TEST_F(DeviceManagerTest, SaveWritesTheHistoryAndTwentyMidiNames) {
  manager_->applyAudioSetup(setupFor("A").get());
  manager_->rememberCurrentSetup();
  // B is applied but not remembered by hand. Finding it at the head below shows that saving takes
  // in the set-up in use, with A moved down to the previous one.
  manager_->applyAudioSetup(setupFor("B").get());
  MidiDeviceManager& midi = manager_->midiDeviceManager();
  midi.listenAll = false;
  // Five names more than are saved: the first twenty, "In 0" to "In 19", are kept in order and the
  // rest are left out.
  for (int i = 0; i < 25; ++i) midi.enabledNames.add("In " + juce::String(i));
  // Called only to open the configuration, which the next line dereferences.
  prefs();
  manager_->saveState(*config_);

  auto head = prefs().getXmlValue("audio-setup");
  auto prev = prefs().getXmlValue("audio-setup-prev");
  ASSERT_TRUE(head && prev);
  EXPECT_EQ(head->getStringAttribute("audioOutputDeviceName"), "B");
  EXPECT_EQ(prev->getStringAttribute("audioOutputDeviceName"), "A");
  // setupFor left the attribute out, yet the saved set-up spells it out as 0.
  EXPECT_EQ(head->getStringAttribute("forceStereo"), "0");
  EXPECT_FALSE(prefs().containsKey("audio-setup-prev2"));
  auto saved = prefs().getXmlValue("midi-setup");
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->getIntAttribute("listen-all", -1), 0);
  ASSERT_EQ(saved->getNumChildElements(), 20);
  EXPECT_EQ(saved->getChildElement(0)->getStringAttribute("name"), "In 0");
  EXPECT_EQ(saved->getChildElement(19)->getStringAttribute("name"), "In 19");
}

TEST_F(DeviceManagerTest, ALostDeviceIsReopenedWhenItComesBack) {
  ASSERT_EQ(manager_->applyAudioSetup(setupFor("A").get()), "");
  manager_->watchDog().timerCallback();  // RUNNING: the set-up is kept for recovery
  AudioAndMidiDeviceManager::AutoRecover& recover = manager_->autoRecover();
  ASSERT_NE(recover.savedSetup(), nullptr);

  // The list changes before the device stops, because recovery depends on whether the device is
  // missing at the moment it stops; one that is still listed is not retried.
  devices_->devices = {"B"};
  device()->stopByItself();
  EXPECT_EQ(manager_->watchDog().status(), WatchDog::STOPPED);
  EXPECT_TRUE(recover.isTimerRunning()) << "stopped with the device missing";

  recover.timerCallback();  // still gone: keeps trying
  EXPECT_TRUE(recover.isTimerRunning());
  EXPECT_EQ(device(), nullptr);

  devices_->devices = {"A", "B"};
  recover.timerCallback();
  ASSERT_NE(device(), nullptr);
  EXPECT_EQ(device()->getName(), "A");
  EXPECT_EQ(manager_->watchDog().status(), WatchDog::STARTED);
  EXPECT_FALSE(recover.isTimerRunning());
}

// Busy-waits for `seconds` of the calling thread's own processing.
void work(double seconds) {
  // The processor time of the calling thread only. It stands still while the thread sleeps or
  // waits for a processor, so work(0.04) costs 0.04 s of computing however long that takes by the
  // wall clock.
  const auto used = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  };
  const double start = used();
  // Volatile, so that the compiler cannot remove a loop whose result nobody reads.
  volatile double sink = 0;
  while (used() - start < seconds)
    for (int i = 0; i < 1000; ++i) sink = sink + 1.0;
}

// Runs `body` on this thread while `others` threads spin on the same processor, so that the
// body spends most of its time waiting for that processor.
void withProcessorShared(int others, const std::function<void()>& body) {
  // The thread's own set of processors, put back at the end so that later tests are not left
  // pinned to one.
  cpu_set_t before;
  CPU_ZERO(&before);
  pthread_getaffinity_np(pthread_self(), sizeof before, &before);
  // Takes the lowest processor this thread may run on; processor 0 may be outside its set.
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &before)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  std::atomic<bool> done{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < others; ++i)
    spinners.emplace_back([&] {
      // Each spinner pins itself to the same processor; on another one it would not compete with
      // the body.
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      volatile double sink = 0;
      while (!done.load())
        for (int k = 0; k < 1000; ++k) sink = sink + 1.0;
    });
  body();
  // Must be set before the joins, since the spinners loop until they see it.
  done = true;
  for (std::thread& t : spinners) t.join();
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}

// A failed attempt is judged by how long it holds the message thread, working or waiting for a
// device that does not answer, not by how busy the machine is: time spent waiting for a
// processor does not count. A slow attempt puts the next one further off, never off for good.
TEST_F(DeviceManagerTest, ASlowAttemptPutsTheNextFurtherOffAndAQuickOneBringsItBack) {
  using namespace std::chrono;
  initClocks();  // the attempt's stopwatch counts the system's clock ticks, as in the program
  constexpr int kRetry = AudioAndMidiDeviceManager::AutoRecover::kRetryMilliseconds;
  // `others`: threads spinning on the attempt's processor for the whole attempt, started before
  // it and ended after it, so that their start and end are not the attempt's.
  const struct {
    // `attempt` names the case in failure messages, `open` is what the device does while it is
    // being opened, and `nextAfter` is the timer interval expected after one failed attempt. In
    // the second case three spinners leave the attempt about a quarter of the processor, so 0.04 s
    // of work takes about 0.16 s by the clock. That is as long as the 0.15 s case, which counts as
    // slow, yet this one must still count as quick.
    const char* attempt;
    std::function<void()> open;
    int others;
    int nextAfter;
  } cases[] = {
      {"quick", [] {}, 0, kRetry},
      {"working 0.04 s, kept from its processor by three others", [] { work(0.04); }, 3, kRetry},
      {"working 0.15 s", [] { work(0.15); }, 0, 2 * kRetry},
      {"waiting 0.3 s for a server that does not answer",
       [] { std::this_thread::sleep_for(milliseconds(300)); }, 0, 2 * kRetry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    // Each case starts from a fresh manager and a fresh device list, so that neither a lengthened
    // interval nor the refusals and delay of the case before carry over.
    manager_.reset();
    devices_ = std::make_shared<FakeAudioSpec>();
    log_.seen.clear();
    SetUp();
    ASSERT_EQ(manager_->applyAudioSetup(setupFor("A").get()), "");
    manager_->watchDog().timerCallback();  // RUNNING: the set-up is kept for recovery
    devices_->devices = {"B"};
    device()->stopByItself();
    AudioAndMidiDeviceManager::AutoRecover& recover = manager_->autoRecover();
    ASSERT_TRUE(recover.isTimerRunning());
    // Back, but busy: the attempt opens it and fails.
    devices_->devices = {"A", "B"};
    // Listed again but refusing to open: the attempt gets as far as opening the device, where the
    // delay is spent, and then fails.
    devices_->refused = {"A"};
    devices_->beforeOpen = c.open;
    if (c.others > 0)
      withProcessorShared(c.others, [&] { recover.timerCallback(); });
    else
      recover.timerCallback();
    EXPECT_EQ(device(), nullptr);
    EXPECT_TRUE(recover.isTimerRunning());
    EXPECT_EQ(recover.getTimerInterval(), c.nextAfter);
  }
}

TEST_F(DeviceManagerTest, SlowAttemptsBackOffToABoundAndADeviceThatOpensSlowlyEndsTheRecovery) {
  using AutoRecover = AudioAndMidiDeviceManager::AutoRecover;
  initClocks();
  ASSERT_EQ(manager_->applyAudioSetup(setupFor("A").get()), "");
  manager_->watchDog().timerCallback();
  devices_->devices = {"B"};
  device()->stopByItself();
  AutoRecover& recover = manager_->autoRecover();
  devices_->devices = {"A", "B"};
  devices_->refused = {"A"};
  devices_->beforeOpen = [] { work(0.15); };
  std::vector<int> pauses;
  // Each slow failure doubles the pause: 2000, 4000, 8000, 16000, then the bound. The last two
  // rounds show that the pause stays there and does not grow further.
  for (int i = 0; i < 7; ++i) {
    recover.timerCallback();
    pauses.push_back(recover.getTimerInterval());
  }
  EXPECT_EQ(pauses,
            (std::vector<int>{2000, 4000, 8000, 16000, AutoRecover::kLongestRetryMilliseconds,
                              AutoRecover::kLongestRetryMilliseconds,
                              AutoRecover::kLongestRetryMilliseconds}));
  // Still refused, but quickly: a single quick failure brings the pause straight back to the
  // shortest, not down step by step.
  devices_->beforeOpen = nullptr;
  recover.timerCallback();
  EXPECT_EQ(recover.getTimerInterval(), AutoRecover::kRetryMilliseconds);
  EXPECT_EQ(device(), nullptr);

  // Free again, and slow to open: it plays, and nothing tries it again.
  devices_->refused.clear();
  // As slow as the attempts that were put off, but this one succeeds. Slowness only spaces out
  // failures; it must not make a device that opened count as failed.
  devices_->beforeOpen = [] { work(0.15); };
  recover.timerCallback();
  ASSERT_NE(device(), nullptr);
  EXPECT_EQ(device()->getName(), "A");
  EXPECT_FALSE(recover.isTimerRunning());
}

// The counterpart of the lost device: A stops but stays in the list, so nothing starts the
// recovery timer.
TEST_F(DeviceManagerTest, AStoppedDeviceThatIsStillThereIsNotRetried) {
  ASSERT_EQ(manager_->applyAudioSetup(setupFor("A").get()), "");
  manager_->watchDog().timerCallback();
  device()->stopByItself();
  EXPECT_FALSE(manager_->autoRecover().isTimerRunning());
}

// The panic button closes the devices and opens them again at once; a device still busy at
// that moment (the JACK library closing the client just closed, on a loaded machine) is tried
// again until it plays, as a lost one is.
TEST_F(DeviceManagerTest, ADeviceBusyWhenTheDevicesAreOpenedAgainIsTriedUntilItPlays) {
  ASSERT_EQ(manager_->applyAudioSetup(setupFor("A").get()), "");
  manager_->watchDog().timerCallback();
  manager_->closeDevices();
  devices_->refused = {"A"};
  // A null set-up asks for the head of the history, which is A since it reached RUNNING. The
  // refusal comes back as an error text, and the recovery has to start from that, as no running
  // device stops here.
  EXPECT_NE(manager_->applyAudioSetup(nullptr), "");
  EXPECT_EQ(device(), nullptr);
  AudioAndMidiDeviceManager::AutoRecover& recover = manager_->autoRecover();
  ASSERT_TRUE(recover.isTimerRunning()) << "a refused re-open is given up";

  recover.timerCallback();  // still busy
  EXPECT_EQ(device(), nullptr);
  EXPECT_TRUE(recover.isTimerRunning());

  devices_->refused.clear();
  recover.timerCallback();
  ASSERT_NE(device(), nullptr);
  EXPECT_EQ(device()->getName(), "A");
  EXPECT_TRUE(device()->isPlaying());
  EXPECT_FALSE(recover.isTimerRunning());
}

TEST_F(DeviceManagerTest, ASavedDeviceAbsentAtStartIsOpenedWhenItAppears) {
  // C is not among the fake devices yet. It has never run either, so the set-up kept for recovery
  // must come from the preferences and not from a change to RUNNING.
  prefs().setValue("audio-setup", setupFor("C").get());
  manager_->init(*config_, false);
  EXPECT_EQ(device(), nullptr) << "older set-ups are not tried";
  AudioAndMidiDeviceManager::AutoRecover& recover = manager_->autoRecover();
  ASSERT_NE(recover.savedSetup(), nullptr);
  EXPECT_TRUE(recover.isTimerRunning());

  devices_->devices.add("C");
  recover.timerCallback();
  ASSERT_NE(device(), nullptr);
  EXPECT_EQ(device()->getName(), "C");
  EXPECT_FALSE(recover.isTimerRunning());
}

// A recovery attempt closes every MIDI input and opens them again only when the saved device
// opens; a device that then starts by another road plays with the inputs the user chose.
TEST_F(DeviceManagerTest, TheChosenMidiInputsAreOpenWheneverADeviceRuns) {
  midi_->names = {"Keyboard", "Pads"};
  prefs().setValue("audio-setup", setupFor("C").get());
  juce::XmlElement midiSetup("midi-setup");
  midiSetup.setAttribute("listen-all", 0);
  midiSetup.createNewChildElement("device")->setAttribute("name", "Keyboard");
  prefs().setValue("midi-setup", &midiSetup);
  manager_->init(*config_, false);
  test::MidiRecorder sink;
  CountingCallback transport;
  manager_->setAudioCallback(&transport, &sink);
  ASSERT_EQ(device(), nullptr);
  AudioAndMidiDeviceManager::AutoRecover& recover = manager_->autoRecover();
  recover.timerCallback();  // C is still missing
  ASSERT_EQ(device(), nullptr);

  EXPECT_TRUE(midi_->running().empty()) << "a failed attempt closes the inputs";

  // The user picks another output in the devices page.
  juce::AudioDeviceManager::AudioDeviceSetup setup =
      manager_->audioDeviceManager().getAudioDeviceSetup();
  setup.outputDeviceName = "A";
  // Goes straight to JUCE's device manager, past applyAudioSetup, as a choice in the devices page
  // does. The inputs must therefore be opened because a device started, not because of the call
  // that started it.
  ASSERT_EQ(manager_->audioDeviceManager().setAudioDeviceSetup(setup, true), "");
  ASSERT_NE(device(), nullptr);
  EXPECT_EQ(midi_->running(), std::vector<std::string>{"Keyboard"});
  midi_->send(0, juce::MidiMessage(0x90, 60, 1, 0.0));
  EXPECT_EQ(sink.events().size(), 1u) << "the keyboard is heard";
  // The callback and the sink are locals that end with the test, before TearDown destroys the
  // manager, so they are detached while they still exist.
  manager_->setAudioCallback(nullptr, nullptr);
}

}  // namespace device_manager_test
}  // namespace vesk

namespace vesk {
namespace device_manager_test {

// Counts the allocations of ten whole device cycles, from inside the audio thread.
class AllocationProbe : public juce::AudioIODeviceCallback {
 public:
  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outs, int n,
                                        int samples,
                                        const juce::AudioIODeviceCallbackContext&) override {
    for (int ch = 0; ch < n; ++ch) std::fill(outs[ch], outs[ch] + samples, 0.1f);
    const int block = blocks.load();
    // The first five blocks pass uncounted, so that allocations made while the stream starts do
    // not matter. Counting runs from inside block 5 to inside block 15, which takes in what the
    // device does between callbacks as well as the callbacks themselves.
    if (block == 5) counter_.emplace();
    if (block == 15) {
      // Read before the counter is destroyed. Storing it also ends the test's wait.
      allocations.store(static_cast<int64_t>(counter_->count()));
      counter_.reset();
    }
    blocks.store(block + 1);
  }
  void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
  void audioDeviceStopped() override {}
  std::atomic<int> blocks{0};
  // -1 until the measurement is complete, so that a result of 0 can be told from no result yet.
  std::atomic<int64_t> allocations{-1};

 private:
  // Created and destroyed within the callback, so it lives on the thread whose allocations are in
  // question.
  std::optional<test::MallocCounter> counter_;
};

// Runs the manager on its own device types with a private ALSA configuration; the MIDI inputs are
// still fake. The managers are locals of the tests, so they are gone before TearDown releases the
// configuration they were given.
class DeviceManagerAlsaTest : public ::testing::Test {
 protected:
  // Stores the set-up as if an earlier run had saved it, so that init opens the device without a
  // call to applyAudioSetup.
  void SetUp() override {
    config_ = openPersistentConfig(home_.path("test.prefs"), true);
    auto setup = std::make_unique<juce::XmlElement>("DEVICESETUP");
    setup->setAttribute("deviceType", "ALSA");
    setup->setAttribute("audioOutputDeviceName", "Default ALSA Output");
    setup->setAttribute("audioDeviceRate", 48000);
    setup->setAttribute("audioDeviceBufferSize", 256);
    config_->getPropertiesFile().setValue("audio-setup", setup.get());
  }
  void TearDown() override { config_->release(); }

  std::unique_ptr<AudioAndMidiDeviceManager> makeManager() {
    AudioAndMidiDeviceManager::Options options;
    options.midiInputs = midi_->backend();  // the program's own device types
    return std::make_unique<AudioAndMidiDeviceManager>(std::move(options));
  }

  test::AlsaHome home_;
  std::shared_ptr<test::FakeMidiInputs> midi_ = std::make_shared<test::FakeMidiInputs>();
  PersistentConfig* config_ = nullptr;
};

TEST_F(DeviceManagerAlsaTest, TheSavedAlsaDeviceRunsWithoutAllocatingOnItsThread) {
  // Makes the default output a null device that discards what it is given, with a plug in front to
  // convert formats and rates; the test needs no sound hardware. It is written before the manager
  // is made, so that the devices are looked up in this configuration.
  home_.writeConfig("pcm.null { type null }\npcm.!default { type plug; slave.pcm \"null\" }\n");
  auto manager = makeManager();
  manager->init(*config_, false);
  juce::AudioIODevice* device = manager->audioDeviceManager().getCurrentAudioDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->getTypeName(), "ALSA");
  EXPECT_EQ(device->getCurrentSampleRate(), 48000);
  EXPECT_EQ(device->getCurrentBufferSizeSamples(), 256);
  // Our ALSA type first, then JACK when its library opens (no server needs to run).
  const auto& types = manager->audioDeviceManager().getAvailableDeviceTypes();
  ASSERT_EQ(types.size(), jackLibraryPresent ? 2 : 1);
  EXPECT_EQ(types[0]->getTypeName(), "ALSA");
  if (jackLibraryPresent) {
    EXPECT_EQ(types[1]->getTypeName(), "JACK");
  }

  AllocationProbe probe;
  manager->setAudioCallback(&probe, nullptr);
  // Waits for the audio thread to reach block 15, since nothing here drives the blocks by hand.
  ASSERT_TRUE(test::waitFor([&] { return probe.allocations.load() >= 0; }));
  EXPECT_EQ(probe.allocations.load(), 0);
  manager->watchDog().timerCallback();
  EXPECT_EQ(manager->watchDog().status(), AudioAndMidiDeviceManager::WatchDog::RUNNING);
  // The probe is declared after the manager and so is destroyed before it; the running device must
  // let go of it first.
  manager->setAudioCallback(nullptr, nullptr);
}

TEST_F(DeviceManagerAlsaTest, AnEmptyAlsaConfigurationOpensNothingAndWaitsForTheDevice) {
  // A configuration that defines no device, not even a default one, so the saved output cannot be
  // opened.
  home_.writeConfig("\n");
  auto manager = makeManager();
  manager->init(*config_, false);
  EXPECT_EQ(manager->audioDeviceManager().getCurrentAudioDevice(), nullptr);
  EXPECT_TRUE(manager->autoRecover().isTimerRunning());
  EXPECT_EQ(manager->watchDog().status(), AudioAndMidiDeviceManager::WatchDog::STOPPED);
  EXPECT_TRUE(manager->autoRecover().tryReopen()) << "a quick failed attempt: keep trying";
  EXPECT_EQ(manager->audioDeviceManager().getCurrentAudioDevice(), nullptr);
}

}  // namespace device_manager_test
}  // namespace vesk
