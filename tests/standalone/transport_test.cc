// The transport's block path driven as a device drives it: preparation, sample-exact playback
// across blocks and tempo changes, the end of a sequence and the playlist's next entry, the
// channel mapping, device and JACK MIDI, the panic button, and no allocation in a block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bas/ustream.h"
#include "eng/midifileio.h"
#include "standalone/device_manager.h"
#include "standalone/jack_audio_device.h"
#include "standalone/midi_auto_record.h"
#include "standalone/sequence_save.h"
#include "tests/standalone/fake_audio_devices.h"
#include "tests/standalone/fake_midi_inputs.h"
#include "tests/standalone/transport_rig.h"
#include "tests/support/malloc_counter.h"
#include "tests/support/smf_bytes.h"

namespace vesk {
namespace transport_test {

using test::midiEvent;
using test::notesAt;
using test::TransportTest;

// A device message stamped as a MIDI input stamps it.
juce::MidiMessage stamped(const juce::MidiMessage& m) {
  return m.withTimeStamp(juce::Time::getMillisecondCounterHiRes() * 0.001);
}

void saveSequence(const std::string& path, const MidiSequence& s) {
  ASSERT_TRUE(saveSequenceAsMidiFile(Path(path, true), s, false));
}

// Plays one block of `frames` on a buffer of `channels` channels.
void block(Transport& t, int frames, int channels = 2) {
  juce::AudioBuffer<float> buffer(channels, frames);
  buffer.clear();
  t.processBlock(buffer);
}

using TransportPath = TransportTest;

TEST_F(TransportPath, PreparesTheProcessorForWhatTheDeviceOffers) {
  struct Case {
    int block;
    double rate;
    int outputs;
    double preparedRate;
    int preparedBlock;
    int scratchFrames;
  };
  const Case cases[] = {
      {512, 48000, 2, 48000, 512, 2048},
      {4, 48000, 2, 48000, 64, 2048},
      {-1, 48000, 2, 48000, 64, 2048},
      {4096, 44100, 4, 44100, 4096, 8192},
      {256, 0, 2, 44100, 256, 2048},
      {256, std::numeric_limits<double>::quiet_NaN(), 2, 44100, 256, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.block << " rate " << c.rate);
    transport->prepare(c.block, 0, c.outputs, false, c.rate);
    EXPECT_EQ(transport->sampleRate.load(), c.preparedRate);
    EXPECT_EQ(plugin().getSampleRate(), c.preparedRate);
    EXPECT_EQ(plugin().getBlockSize(), c.preparedBlock);
    EXPECT_EQ(transport->scratch.getNumSamples(), c.scratchFrames);
    EXPECT_EQ(transport->scratch.getNumChannels(), c.outputs + 1);
    EXPECT_DOUBLE_EQ(transport->secondsPerSample, 1.0 / c.preparedRate);
  }
  transport->audioDeviceStopped();
  EXPECT_EQ(transport->scratch.getNumChannels(), 1);
  EXPECT_EQ(transport->scratch.getNumSamples(), 32);
}

// The offset of an event is the integer part of (time - position + dt) x rate, the position
// being the player's after the block; an event exactly at that position waits for the next.
TEST_F(TransportPath, PlaysAnEventAtItsSampleInsideTheBlock) {
  plugin().suspendProcessing(true);
  transport->prepare(512, 0, 2, false, 48000);
  load(notesAt({1.0}));
  transport->setPlaying(true, false);
  transport->player->seek(0.99);
  block(*transport, 512);
  ASSERT_EQ(probe.played.size(), 1u);
  EXPECT_EQ(probe.played[0].first.kind, MidiMsg::NoteOn);
  EXPECT_EQ(probe.played[0].first.number, 60);
  EXPECT_EQ(probe.played[0].first.tag, Transport::kPlaybackSource);
  EXPECT_EQ(probe.played[0].second, 480u);
  EXPECT_NEAR(transport->player->position, 0.99 + 512.0 / 48000, 1e-12);

  // An event exactly at the position reached plays on the first frame of the next block.
  probe.played.clear();
  const double reached = 0.99 + 512 * (1.0 / 48000);
  load(notesAt({reached}, 62));
  transport->player->seek(0.99);
  block(*transport, 512);
  EXPECT_TRUE(probe.played.empty());
  block(*transport, 512);
  ASSERT_EQ(probe.played.size(), 1u);
  EXPECT_EQ(probe.played[0].first.number, 62);
  EXPECT_EQ(probe.played[0].second, 0u);
}

// Events at random times, in blocks of changing sizes: each plays once, in the block holding
// its time, at the frame of the whole stream where it falls.
TEST_F(TransportPath, EveryEventLandsOnItsFrameWhateverTheBlockSizes) {
  plugin().suspendProcessing(true);
  const double rate = 44100;
  transport->prepare(256, 0, 2, false, rate);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> frameOf(0, static_cast<int>(rate * 2));
  MidiSequence s;
  std::vector<int64_t> frames;
  for (int i = 0; i < 200; ++i) frames.push_back(frameOf(random));
  std::sort(frames.begin(), frames.end());
  for (size_t i = 0; i < frames.size(); ++i)
    s.events.push_back(midiEvent((frames[i] + 0.5) / rate, {0x90, uint8_t(i % 128), 1}));
  load(s);
  transport->setPlaying(true, false);
  std::uniform_int_distribution<int> sizeOf(1, 700);
  std::vector<int64_t> got;
  int64_t start = 0;
  while (transport->playRequestedNow() && start < rate * 3) {
    const int n = sizeOf(random);
    probe.played.clear();
    block(*transport, n);
    for (const auto& p : probe.played) {
      EXPECT_LT(p.second, static_cast<uint32_t>(n));
      // The sequence leaves its keys down: the releases at its end are no events of it.
      if (p.first.kind == MidiMsg::NoteOn) got.push_back(start + p.second);
    }
    start += n;
  }
  EXPECT_EQ(got, frames);
}

// Seconds come from the file's tempo map: a tempo change halfway moves every later event.
TEST_F(TransportPath, FollowsTheTempoChangesOfAMidiFile) {
  using test::Bytes;
  // Division 480; 120 bpm, then 240 bpm from tick 960 (1 s). Notes at ticks 481 and 1441.
  const Bytes track = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // 500000 us
                       0x83, 0x61, 0x90, 60, 100,                  // tick 481
                       0x83, 0x5F, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90,  // tick 960: 250000 us
                       0x83, 0x61, 0x90, 67, 100,                  // tick 1441
                       0x00, 0xFF, 0x2F, 0x00};
  const Bytes file = test::smf(0, 480, {track});
  MemUStream stream(file.data(), file.size());
  MidiFileReader reader;
  reader.read(stream);
  ASSERT_EQ(reader.errorText(), "");
  MidiSequence s;
  ASSERT_TRUE(midiFileToSequence(s, reader));

  plugin().suspendProcessing(true);
  const double rate = 44100;
  transport->prepare(256, 0, 2, false, rate);
  load(s);
  transport->setPlaying(true, false);
  std::vector<int64_t> got;
  for (int64_t start = 0; transport->playRequestedNow() && start < rate * 2; start += 256) {
    probe.played.clear();
    block(*transport, 256);
    for (const auto& p : probe.played)
      if (p.first.kind == MidiMsg::NoteOn) got.push_back(start + p.second);
  }
  const double first = 481 * 500000e-6 / 480;                     // 0.50104 s
  const double second = 1.0 + (1441 - 960) * 250000e-6 / 480;    // 1.25052 s
  EXPECT_EQ(got, (std::vector<int64_t>{int64_t(first * rate), int64_t(second * rate)}));
}

TEST_F(TransportPath, PlaysSystemExclusiveButNeitherMutedNorMetaEvents) {
  plugin().suspendProcessing(true);
  transport->prepare(256, 0, 2, false, 48000);
  MidiSequence s;
  s.events.push_back(midiEvent(0.001, {0x90, 60, 100}));
  s.events.back().muted = 1;
  s.events.push_back(midiEvent(0.001, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}));
  s.events.push_back(midiEvent(0.002, {0xFF, 0x7F, 0x04, 0x99, 0x24, 0x76, 0x85}));
  s.events.push_back(midiEvent(0.002, {0xF0, 0x7F, 0x7F, 0x06, 0x02, 0xF7}));  // MMC play
  s.events.push_back(midiEvent(0.003, {0x90, 64, 100}));
  load(s);
  transport->setPlaying(true, false);
  block(*transport, 256);
  ASSERT_EQ(probe.played.size(), 2u);
  EXPECT_EQ(probe.played[0].first.kind, MidiMsg::Mmc);
  EXPECT_EQ(probe.played[1].first.kind, MidiMsg::NoteOn);
  EXPECT_EQ(probe.played[1].first.number, 64);
}

TEST_F(TransportPath, StopsAtTheEndWithoutANextEntryAndWithoutEngineEvents) {
  plugin().suspendProcessing(true);
  transport->prepare(512, 0, 2, false, 48000);
  load(notesAt({0.005}));
  transport->setPlaying(true, false);
  EXPECT_EQ(services->take(), "9:0");
  int blocks = 0;
  while (transport->playRequestedNow() && blocks < 100) {
    block(*transport, 512);
    ++blocks;
  }
  EXPECT_FALSE(transport->playRequestedNow());
  // 0.055 s of events take 6 blocks of 10.7 ms; the 7th finds nothing left.
  EXPECT_EQ(blocks, 7);
  EXPECT_FALSE(transport->player->playing);
  EXPECT_EQ(transport->player->position, 0.0);
  EXPECT_EQ(services->take(), "");
}

// A playlist of two files; in real time the first plays on 3 s past its last event, then the
// timer loads the second, which plays from its start. Off line the playback simply ends.
class TransportPlaylist : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    first = host().home() / "first.mid";
    second = host().home() / "second.mid";
    saveSequence(first, notesAt({0.01}, 60));
    saveSequence(second, notesAt({0.01}, 72));
    transport->playlist->load({juce::String(first), juce::String(second)}, true, 0);
    transport->playlist->notifyChanged();
    services->take();
  }
  std::string first, second;
};

TEST_F(TransportPlaylist, MovesToTheNextEntryThreeSecondsAfterTheLastEvent) {
  plugin().suspendProcessing(true);
  transport->prepare(4096, 0, 2, false, 48000);
  ASSERT_TRUE(transport->hasNext);
  transport->setPlaying(true, false);
  double seconds = 0;
  while (!transport->advanceRequested && seconds < 10) {
    block(*transport, 4096);
    seconds += 4096 / 48000.0;
  }
  ASSERT_TRUE(transport->advanceRequested);
  EXPECT_GT(transport->player->position, 0.06 + Transport::kAdvanceDelay);
  EXPECT_LT(transport->player->position, 0.06 + Transport::kAdvanceDelay + 0.2);
  EXPECT_TRUE(transport->playRequestedNow());
  services->take();
  transport->timerCallback();
  EXPECT_FALSE(transport->advanceRequested);
  EXPECT_EQ(transport->playlist->currentIndex, 1u);
  EXPECT_FALSE(transport->hasNext);
  EXPECT_EQ(transport->player->position, 0.0);
  probe.played.clear();
  block(*transport, 4096);
  ASSERT_FALSE(probe.played.empty());
  EXPECT_EQ(probe.played[0].first.number, 72);
}

TEST_F(TransportPlaylist, EndsOffLineWithoutWaitingForTheNextEntry) {
  plugin().suspendProcessing(true);
  transport->prepare(4096, 0, 2, true, 48000);
  transport->setPlaying(true, false);
  block(*transport, 4096);
  block(*transport, 4096);
  EXPECT_FALSE(transport->playRequestedNow());
  EXPECT_FALSE(transport->advanceRequested);
}

// The list shortened between the audio thread's request and the timer: the playback ends
// instead of the program.
TEST_F(TransportPlaylist, AnEntryRemovedWhileTheAdvanceIsPendingEndsThePlayback) {
  transport->setPlaying(true, false);
  transport->advanceRequested = true;
  transport->playlist->setEntries({transport->playlist->entries[0]});
  transport->timerCallback();
  EXPECT_FALSE(transport->advanceRequested);
  EXPECT_FALSE(transport->playRequestedNow());

  transport->setPlaying(true, false);
  transport->advanceRequested = true;
  transport->playlist->notifyChanged();
  EXPECT_FALSE(transport->advanceRequested);
}

TEST_F(TransportPath, DeviceMidiBeforeTheFirstPreparationIsDroppedAndAfterwardsPlayed) {
  plugin().suspendProcessing(true);
  transport->handleIncomingMidiMessage(nullptr, stamped(juce::MidiMessage::noteOn(1, 60, 0.5f)));
  transport->prepare(256, 0, 2, false, 48000);
  block(*transport, 256);
  EXPECT_EQ(transport->blockMidi.getNumEvents(), 0);
  transport->handleIncomingMidiMessage(nullptr, stamped(juce::MidiMessage::noteOn(1, 61, 0.5f)));
  block(*transport, 256);
  ASSERT_EQ(transport->blockMidi.getNumEvents(), 1);
  EXPECT_EQ((*transport->blockMidi.begin()).getMessage().getNoteNumber(), 61);
}

TEST_F(TransportPath, AppendsJackMidiAndFollowsTheFreewheelState) {
  plugin().suspendProcessing(true);
  transport->prepare(256, 0, 2, false, 48000);
  jackMidiInput.clear();
  jackMidiInput.addEvent(juce::MidiMessage::noteOn(1, 65, 0.5f), 17);
  jackFreewheel = 1;
  block(*transport, 256);
  EXPECT_TRUE(plugin().isNonRealtime());
  ASSERT_EQ(transport->blockMidi.getNumEvents(), 1);
  EXPECT_EQ((*transport->blockMidi.begin()).samplePosition, 17);
  jackFreewheel = 0;
  block(*transport, 256);
  EXPECT_FALSE(plugin().isNonRealtime());
  jackMidiInput.clear();
  jackFreewheel = -1;
}

// A device that stops while keys and a pedal are down (a JACK server that went takes the
// releases with it): the take gets them, at the time the device stopped, and nothing more when
// the keys were released already.
TEST_F(TransportPath, ADeviceThatStopsWithKeysDownLeavesThemReleasedInTheTake) {
  plugin().suspendProcessing(true);
  transport->prepare(256, 0, 2, false, 48000);
  jackMidiInput.clear();
  jackMidiInput.addEvent(juce::MidiMessage::noteOn(1, 60, 0.5f), 0);
  jackMidiInput.addEvent(juce::MidiMessage::noteOn(3, 67, 0.5f), 10);
  jackMidiInput.addEvent(juce::MidiMessage::noteOn(1, 64, 0.5f), 20);
  jackMidiInput.addEvent(juce::MidiMessage::controllerEvent(1, 64, 127), 30);
  block(*transport, 256);
  jackMidiInput.clear();
  jackMidiInput.addEvent(juce::MidiMessage::noteOff(1, 64), 5);
  block(*transport, 256);
  jackMidiInput.clear();
  block(*transport, 256);
  transport->audioDeviceStopped();
  MidiAutoRecord& rec = *transport->recorder;
  rec.update();
  std::vector<std::string> take;
  for (const MidiSequence::Event& e : rec.take.events) {
    char text[32];
    std::snprintf(text, sizeof(text), "%02x %d %d @%.4f", e.bytes[0], e.bytes[1], e.bytes[2],
                  e.time);
    take.push_back(text);
  }
  const double stoppedAt = 3 * 256 / 48000.0;
  char off60[32], off67[32], pedal[32];
  std::snprintf(off60, sizeof(off60), "80 60 0 @%.4f", stoppedAt);
  std::snprintf(off67, sizeof(off67), "82 67 0 @%.4f", stoppedAt);
  std::snprintf(pedal, sizeof(pedal), "b0 64 0 @%.4f", stoppedAt);
  ASSERT_GE(take.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(take.end() - 3, take.end()),
            (std::vector<std::string>{off60, pedal, off67}));
  EXPECT_EQ(rec.keysDown, 0);
  EXPECT_FALSE(rec.sustain);

  // Started and stopped again with nothing held: nothing is added.
  const size_t events = rec.take.events.size();
  transport->prepare(256, 0, 2, false, 48000);
  block(*transport, 256);
  transport->audioDeviceStopped();
  rec.update();
  EXPECT_EQ(rec.take.events.size(), events);
}

// A device block with a thousand MIDI messages waiting, JACK MIDI, and a playback playing
// notes into the organ allocates nothing, and neither does queuing the device MIDI.
TEST_F(TransportPath, ADeviceBlockAllocatesNothing) {
  transport->prepare(256, 0, 2, false, 48000);
  std::vector<double> times;
  for (int i = 0; i < 40; ++i) times.push_back(0.0005 * i);
  load(notesAt(times));
  transport->setPlaying(true, false);
  std::vector<float> left(256), right(256);
  float* outs[] = {left.data(), right.data()};
  transport->audioDeviceIOCallback(nullptr, 0, outs, 2, 256);  // serves prepareToPlay's reset

  // The JACK device fills its buffer on the same thread; the probe keeps what is played.
  jackMidiInput.addEvent(juce::MidiMessage::noteOn(1, 65, 0.5f), 3);
  probe.played.reserve(1000);
  uint64_t allocations = 0;
  {
    test::MallocCounter counter;
    for (int i = 0; i < 900; ++i)
      transport->handleIncomingMidiMessage(
          nullptr, stamped(juce::MidiMessage::controllerEvent(1, 1, i % 128)));
    for (int b = 0; b < 8; ++b) transport->audioDeviceIOCallback(nullptr, 0, outs, 2, 256);
    allocations = counter.count() + counter.frees();
  }
  jackMidiInput.clear();
  EXPECT_EQ(allocations, 0u);
  EXPECT_GE(transport->player->nextIndex, 40u);
}

// A device of eight outputs whose blocks the test plays by hand.
std::shared_ptr<test::FakeAudioSpec> eightOutputs() {
  auto spec = std::make_shared<test::FakeAudioSpec>();
  spec->devices = {"eight"};
  spec->channels = {"1", "2", "3", "4", "5", "6", "7", "8"};
  spec->rates = {48000.0};
  spec->sizes = {256};
  return spec;
}

class TransportDevices : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    AudioAndMidiDeviceManager::Options options;
    options.deviceTypes = [l = log](juce::OwnedArray<juce::AudioIODeviceType>& types) {
      types.add(new test::FakeAudioType("Eight", l));
    };
    options.midiInputs = midi->backend();
    devices = std::make_unique<AudioAndMidiDeviceManager>(std::move(options));
    transport.reset();
    transport = std::make_unique<Transport>(plugin(), devices.get(), *services);
    transport->stopTimer();
    transport->connectToDevices(true);
  }
  void TearDown() override {
    transport->connectToDevices(false);
    devices->closeDevices();
    TransportTest::TearDown();
    devices.reset();
  }
  test::FakeAudioDevice* open(bool forceStereo) {
    juce::XmlElement setup("DEVICESETUP");
    setup.setAttribute("deviceType", "Eight");
    setup.setAttribute("audioOutputDeviceName", "eight");
    setup.setAttribute("audioDeviceRate", 48000);
    setup.setAttribute("audioDeviceBufferSize", 256);
    setup.setAttribute("audioDeviceOutChans", "11111111");
    if (forceStereo) setup.setAttribute("forceStereo", 1);
    EXPECT_EQ(devices->applyAudioSetup(&setup), "");
    return static_cast<test::FakeAudioDevice*>(
        devices->audioDeviceManager().getCurrentAudioDevice());
  }

  std::shared_ptr<test::FakeAudioSpec> log = eightOutputs();
  std::shared_ptr<test::FakeMidiInputs> midi = std::make_shared<test::FakeMidiInputs>();
  std::unique_ptr<AudioAndMidiDeviceManager> devices;
};

TEST_F(TransportDevices, MapsTheOrganOntoEightOutputs) {
  for (bool forceStereo : {false, true}) {
    SCOPED_TRACE(forceStereo ? "force stereo" : "four channels");
    test::FakeAudioDevice* device = open(forceStereo);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(plugin().getTotalNumOutputChannels(), forceStereo ? 2 : 4);
    // A chord from a device, so both sides of the organ sound.
    for (int note : {48, 60, 64, 67})
      transport->handleIncomingMidiMessage(nullptr,
                                           stamped(juce::MidiMessage::noteOn(1, note, 0.8f)));
    std::vector<std::vector<float>> out;
    for (int b = 0; b < 40; ++b) out = device->play(256);
    const int organ = forceStereo ? 2 : 4;
    const std::vector<float> junk(256, test::FakeAudioDevice::kJunk);
    for (int c = 0; c < organ; ++c) EXPECT_NE(out[c], junk);
    EXPECT_GT(*std::max_element(out[0].begin(), out[0].end()), 0.0f);
    for (int c = organ; c < 8; ++c) {
      SCOPED_TRACE(c);
      if (forceStereo)
        EXPECT_EQ(out[static_cast<size_t>(c)], out[static_cast<size_t>(c & 1)]);
      else
        EXPECT_EQ(out[static_cast<size_t>(c)], junk);
    }
    for (int note : {48, 60, 64, 67})
      transport->handleIncomingMidiMessage(nullptr, stamped(juce::MidiMessage::noteOff(1, note)));
    device->play(256);
  }
}

TEST_F(TransportDevices, PanicReopensOrClosesTheDevices) {
  ASSERT_NE(open(false), nullptr);
  const int opens = log->opens;
  services->panic.emit(0);  // short press: closed and opened again
  EXPECT_EQ(log->opens, opens + 1);
  ASSERT_NE(devices->audioDeviceManager().getCurrentAudioDevice(), nullptr);
  EXPECT_TRUE(devices->audioDeviceManager().getCurrentAudioDevice()->isPlaying());

  services->panic.emit(1);  // long press while playing: closed, and they stay closed
  EXPECT_EQ(log->opens, opens + 1);
  EXPECT_EQ(devices->audioDeviceManager().getCurrentAudioDevice(), nullptr);

  services->panic.emit(1);  // long press with nothing playing: opened again
  EXPECT_EQ(log->opens, opens + 2);
  EXPECT_NE(devices->audioDeviceManager().getCurrentAudioDevice(), nullptr);
}

TEST_F(TransportDevices, AnOffLineRenderDetachesThenReattachesTheDevices) {
  ASSERT_NE(open(false), nullptr);
  std::unique_ptr<AllUserParams> saved = transport->beginBounce(44100, 2, false);
  EXPECT_EQ(plugin().getSampleRate(), 44100.0);
  EXPECT_EQ(plugin().getTotalNumOutputChannels(), 2);
  transport->endBounce(std::move(saved));
  // Attached again: the running device prepared the transport for itself.
  EXPECT_EQ(plugin().getSampleRate(), 48000.0);
  EXPECT_EQ(plugin().getTotalNumOutputChannels(), 4);
  EXPECT_FALSE(plugin().isNonRealtime());
}

// The timer hands what the devices played over to the take and moves the playlist on: it
// sleeps while no block can run (no device, no export) and wakes as soon as one can.
TEST_F(TransportDevices, TheTimerSleepsWhileNoBlockCanRunAndWakesWithTheDevice) {
  transport->startTimer(Transport::kTimerMilliseconds);
  transport->timerCallback();
  EXPECT_FALSE(transport->isTimerRunning()) << "no device";

  test::FakeAudioDevice* device = open(false);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(transport->isTimerRunning()) << "the device started";
  for (int tick = 0; tick < 3; ++tick) transport->timerCallback();
  EXPECT_TRUE(transport->isTimerRunning()) << "ticks without a block while the device runs";
  transport->handleIncomingMidiMessage(nullptr, stamped(juce::MidiMessage::noteOn(1, 60, 0.8f)));
  device->play(256);
  devices->closeDevices();
  transport->timerCallback();
  EXPECT_TRUE(transport->isTimerRunning()) << "the first tick after the last block";
  const std::vector<MidiSequence::Event>& take = transport->recorder->take.events;
  ASSERT_EQ(take.size(), 2u) << "the key played and its release when the device stopped";
  EXPECT_EQ(take[0].bytes[0], 0x90);
  EXPECT_EQ(take[1].bytes[0], 0x80);
  transport->timerCallback();
  EXPECT_FALSE(transport->isTimerRunning()) << "the device stopped";

  std::unique_ptr<AllUserParams> saved = transport->beginBounce(44100, 2, false);
  EXPECT_TRUE(transport->isTimerRunning()) << "an export renders without a device";
  for (int tick = 0; tick < 3; ++tick) transport->timerCallback();
  EXPECT_TRUE(transport->isTimerRunning()) << "an export between its blocks";
  transport->endBounce(std::move(saved));
  transport->timerCallback();
  EXPECT_FALSE(transport->isTimerRunning()) << "the export ended with no device";
}

// The organ's sound whatever way a playback stops: the built-in organ renders every block,
// and a second after the stop only the room's tail is left, even when the sequence ends with
// keys down, as a file cut off mid-piece does.
class TransportSound : public TransportTest {
 protected:
  // A new transport for each case, on the organ of the whole suite.
  void start() {
    TransportTest::TearDown();
    TransportTest::SetUp();
    transport->prepare(kFrames, 0, 2, false, kRate);
  }

  // `seconds` of the organ's left channel, with the transport's timer every 40 ms; stops
  // early once `until` holds after a block.
  std::vector<float> render(double seconds, const std::function<bool()>& until = {}) {
    std::vector<float> out;
    juce::AudioBuffer<float> buffer(2, kFrames);
    double sinceTimer = 0;
    for (double t = 0; t < seconds; t += kFrames / kRate) {
      buffer.clear();
      transport->processBlock(buffer);
      out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kFrames);
      if ((sinceTimer += kFrames / kRate) >= Transport::kTimerMilliseconds / 1000.0) {
        sinceTimer = 0;
        transport->timerCallback();
      }
      if (until && until()) break;
    }
    return out;
  }

  static constexpr int kFrames = 512;
  static constexpr double kRate = 48000;
};

TEST_F(TransportSound, NothingTheSequencePressedSoundsASecondAfterThePlaybackStops) {
  // A piece cut off in a chord: three note-ons without their note-offs, and after them a
  // note of another part.
  MidiSequence cut = notesAt({0.0, 0.1}, 55);
  for (uint8_t key : {60, 64, 67}) cut.events.push_back(midiEvent(0.3, {0x90, key, 100}));
  cut.events.push_back(midiEvent(1.0, {0x90, 52, 100}));
  cut.events.push_back(midiEvent(1.05, {0x80, 52, 0}));
  const std::string piece = host().home() / "cut.mid";
  const std::string invalid = host().home() / "invalid.mid";
  const std::string late = host().home() / "late.mid";
  saveSequence(piece, cut);
  std::ofstream(invalid) << "this is not a MIDI file";
  saveSequence(late, notesAt({30.0}, 62));

  enum class Stop { Ends, EndsAfterAFailedLoad, Replaced, Stopped, Rewound };
  struct Case {
    const char* name;
    Stop how;
  };
  const Case cases[] = {
      {"the sequence ends", Stop::Ends},
      // The invalid file joins the list and fails to load when its turn comes: the first
      // file plays again, and ends.
      {"it ends after another file failed to load", Stop::EndsAfterAFailedLoad},
      {"another sequence replaces it", Stop::Replaced},
      {"the playback is stopped", Stop::Stopped},
      {"it is sent back to its start", Stop::Rewound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    const size_t window = size_t(0.3 * kRate);
    transport->playlist->load({juce::String(piece)}, true, 0);
    transport->playlist->notifyChanged();
    transport->setPlaying(true, false);
    // Into the chord, until it speaks fully.
    const std::vector<float> chord = render(0.8);
    const double sounding = test::levelDb(chord, chord.size() - window, window);
    ASSERT_GT(sounding, -40.0) << "the chord is silent";

    const auto ended = [&] { return !transport->playRequestedNow(); };
    switch (c.how) {
      case Stop::Ends: render(60, ended); break;
      case Stop::EndsAfterAFailedLoad:
        // As the playlist's "Load" does with a file the user picked.
        transport->playlist->load({juce::String(invalid)}, false, -1);
        transport->playlist->notifyChanged();
        transport->stop();
        render(60, ended);
        break;
      case Stop::Replaced:
        transport->playlist->load({juce::String(late)}, true, 0);
        transport->playlist->notifyChanged();
        break;
      case Stop::Stopped: transport->setPlaying(false, false); break;
      case Stop::Rewound:
        // Played again from its start, then stopped before the chord comes back.
        transport->stop();
        render(0.2);
        transport->setPlaying(false, false);
        break;
    }
    if (c.how == Stop::Ends || c.how == Stop::EndsAfterAFailedLoad) {
      ASSERT_FALSE(transport->playRequestedNow()) << "the playback did not end";
    }
    const std::vector<float> after = render(1.3);
    // What is left a second later is the room's tail, far under the chord.
    EXPECT_LT(test::levelDb(after, size_t(kRate), window), sounding - 30.0);
  }
}

}  // namespace transport_test
}  // namespace vesk
