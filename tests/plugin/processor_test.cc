// The audio processor's set-up and its messages: what prepareToPlay stores, the default MIDI
// mappings, mapped MIDI working stops and pedals, the timer's news for the user interface,
// and the off-line render bracket.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eng/vorgan.h"
#include "tests/plugin/processor_fixture.h"

namespace vesk {
namespace {

using test::ProcessorHost;

constexpr int kBlock = 256;

OutputParams outputOf(BrovaneJucePlugin& p) {
  AllUserParams& params = p.getEngine()->params();
  AllUserParams::Lock lock(params, AllUserParams::kPartUser);
  return params.output();
}

// Renders blocks (each with `midi` in its first) until `done` or two seconds of wall time.
bool renderUntil(BrovaneJucePlugin& p, juce::MidiBuffer midi, const std::function<bool()>& done,
                 int outputs = 2) {
  juce::AudioBuffer<float> buffer(outputs, kBlock);
  // A bound for a hung engine only: under a sanitizer on a loaded machine the worker that
  // publishes levels and parameters can lag by seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    p.processBlock(buffer, midi);
    midi.clear();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void renderBlocks(BrovaneJucePlugin& p, juce::MidiBuffer midi, int blocks,
                  std::vector<float>* left = nullptr) {
  juce::AudioBuffer<float> buffer(2, kBlock);
  for (int i = 0; i < blocks; ++i) {
    p.processBlock(buffer, midi);
    midi.clear();
    if (left) left->insert(left->end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
  }
}

TEST(Processor, AnswersTheFrameworkAsAnInstrument) {
  ProcessorHost host;
  BrovaneJucePlugin p;
  EXPECT_EQ(p.getName(), "Sorvanta Ember");
  EXPECT_EQ(p.getProgramName(3), "Sorvanta Ember");
  EXPECT_EQ(p.getNumPrograms(), 1);
  EXPECT_EQ(p.getCurrentProgram(), 0);
  EXPECT_TRUE(p.acceptsMidi());
  EXPECT_FALSE(p.producesMidi());
  EXPECT_FALSE(p.isMidiEffect());
  EXPECT_EQ(p.getTailLengthSeconds(), 0.0);
  EXPECT_TRUE(p.hasEditor());
  EXPECT_EQ(productHomepage(), "https://sorvanta.example");
  EXPECT_EQ(bugReportAddress(), "https://sorvanta.example/bug_report");
  // With the built-in parameters the organ is built before the constructor returns.
  EXPECT_GE(p.getEngine()->organ()->rebuildCount(), 1u);
}

TEST(Processor, DeviceOutputsGiveTheEngineZeroTwoOrFourChannels) {
  const int outputs[] = {0, 1, 2, 3, 4, 6};
  const uint32_t engine[] = {0, 2, 2, 2, 4, 4};
  ProcessorHost host;
  BrovaneJucePlugin p(test::writeSmallOrgan(host.home()));
  for (size_t i = 0; i < std::size(outputs); ++i) {
    ProcessorHost::prepare(p, outputs[i], 48000, kBlock);
    EXPECT_EQ(p.getTotalNumOutputChannels(), outputs[i]);
    EXPECT_EQ(outputOf(p).final_nb_channels, engine[i]) << outputs[i] << " outputs";
    EXPECT_EQ(p.getEngine()->outputChannels(), static_cast<int32_t>(engine[i]));
  }
}

TEST(Processor, PrepareStoresAcceptedRatesAndClampedBlockSizes) {
  struct Case {
    double rate;
    int block;
    float storedRate;
    int storedBlock;
  } cases[] = {
      {44100, 16, 44100, 32},      {48000, 20000, 48000, 16384}, {48000, -1, 48000, 16384},
      {1000, 512, 48000, 16384},   {1000000, 64, 48000, 16384},  {48000, 512, 48000, 512},
  };
  ProcessorHost host;
  BrovaneJucePlugin p(test::writeSmallOrgan(host.home()));
  const uint32_t nchunk = outputOf(p).nchunk;
  for (const Case& c : cases) {
    ProcessorHost::prepare(p, 2, c.rate, c.block);
    const OutputParams out = outputOf(p);
    EXPECT_EQ(out.final_sample_rate, c.storedRate) << c.rate << "/" << c.block;
    EXPECT_EQ(out.hostBlockLength, c.storedBlock) << c.rate << "/" << c.block;
    EXPECT_EQ(out.nchunk, nchunk);
  }
}

TEST(Processor, BuiltInParametersInstallTheThreeDefaultMappings) {
  ProcessorHost host;
  BrovaneJucePlugin p;
  AllUserParams& params = p.getEngine()->params();
  AllUserParams::Lock lock(params, AllUserParams::kPartMappings);
  const MidiMappings& m = params.mappings();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(0).source, MidiMsg(MidiMsg::Controller, 64, 0, 7, -1));
  EXPECT_EQ(m.at(0).target.toText(), "{SustainPedal|0}");
  EXPECT_EQ(m.at(1).source, MidiMsg(MidiMsg::Controller, 66, 0, 7, -1));
  EXPECT_EQ(m.at(1).target.toText(), "{SostenutoPedal|0}");
  EXPECT_EQ(m.at(2).source, MidiMsg(MidiMsg::NoteOn, 40, 64, 7, -1));
  EXPECT_EQ(m.at(2).target.toText(), "{ToggleStop|12|0|1}");
  EXPECT_FALSE(m.at(2).hasRange());
}

TEST(Processor, AParameterFileInstallsNoMappingsAndBuildsAtPrepare) {
  ProcessorHost host;
  const std::string file = std::string(VESK_SOURCE_DIR) + "/resources/organ/param.txt";
  BrovaneJucePlugin p(file);
  EXPECT_EQ(p.getEngine()->organ()->rebuildCount(), 0u);
  {
    AllUserParams& params = p.getEngine()->params();
    AllUserParams::Lock lock(params, AllUserParams::kPartMappings);
    EXPECT_EQ(params.mappings().size(), 0u);
  }
  // The file asks for the device's own rate and channels: prepare builds the organ anyway.
  ProcessorHost::prepare(p, 2, 48000, 256);
  EXPECT_GE(p.getEngine()->organ()->rebuildCount(), 1u);
  std::vector<float> left;
  juce::MidiBuffer none;
  renderBlocks(p, none, 1);
  juce::MidiBuffer chord;
  chord.addEvent(juce::MidiMessage::noteOn(1, 60, juce::uint8(100)), 0);
  renderBlocks(p, chord, 200, &left);
  EXPECT_GT(test::levelDb(left, left.size() - 9600, 9600), -40.0);
}

TEST(Processor, AnUnreadableParameterFileStopsTheProgramNamingIt) {
  ProcessorHost host;
  const std::string missing = host.home() / "no-such-param.txt";
  EXPECT_EXIT(BrovaneJucePlugin p(missing), ::testing::ExitedWithCode(1), "no-such-param.txt");
  const std::string broken = host.home().write("broken.txt", "{ userconfig = { _version_ = ");
  EXPECT_EXIT(BrovaneJucePlugin p(broken), ::testing::ExitedWithCode(1), "broken.txt");
}

TEST(Processor, AnUnreadableDefaultParameterFileFallsBackToTheBuiltInOrgan) {
  ProcessorHost host;
  const std::string broken = host.home().write("param.txt", "{ userconfig = ");
  testing::internal::CaptureStderr();
  BrovaneJucePlugin p(broken, BrovaneJucePlugin::ParamFileSource::kDefault);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("failed to read " + broken), std::string::npos) << err;
  EXPECT_GE(p.getEngine()->organ()->rebuildCount(), 1u);
  AllUserParams& params = p.getEngine()->params();
  AllUserParams::Lock lock(params, AllUserParams::kPartMappings);
  EXPECT_EQ(params.mappings().size(), 3u);
}

TEST(Processor, MappedNoteToggleStopsAndTwoInOneBlockSeeTheSameState) {
  ProcessorHost host;
  auto p = host.make(2, 48000, kBlock);
  Vorgan& organ = *p->getEngine()->organ();
  juce::MidiBuffer none;
  // The stop states arrive with the worker's first reading of the engine's status.
  ASSERT_TRUE(renderUntil(*p, none, [&] { return organ.isStopOn(0, 1); }))
      << "Prestant is drawn in the built-in organ";

  juce::MidiBuffer note40;
  note40.addEvent(juce::MidiMessage::noteOn(3, 40, juce::uint8(90)), 10);  // any channel
  EXPECT_TRUE(renderUntil(*p, note40, [&] { return !organ.isStopOn(0, 1); }));
  EXPECT_TRUE(renderUntil(*p, note40, [&] { return organ.isStopOn(0, 1); }));

  // Both read the state the worker last reported, so both switch the stop off.
  juce::MidiBuffer twice;
  twice.addEvent(juce::MidiMessage::noteOn(1, 40, juce::uint8(90)), 10);
  twice.addEvent(juce::MidiMessage::noteOn(1, 40, juce::uint8(90)), 20);
  EXPECT_TRUE(renderUntil(*p, twice, [&] { return !organ.isStopOn(0, 1); }));
  renderBlocks(*p, none, 20);
  EXPECT_FALSE(organ.isStopOn(0, 1));

  // The same through the message thread's route.
  p->sendMidiMessage(MidiMsg(MidiMsg::NoteOn, 40, 100, 7, 0), 0);
  EXPECT_TRUE(renderUntil(*p, none, [&] { return organ.isStopOn(0, 1); }));
}

TEST(Processor, SustainPedalHoldsAReleasedNoteUntilItIsLifted) {
  ProcessorHost host;
  auto p = host.make(2, 48000, kBlock);
  juce::MidiBuffer none;
  renderBlocks(*p, none, 1);
  const int second = 48000 / kBlock;
  auto tailDb = [&](bool pedal) {
    juce::MidiBuffer on, off;
    if (pedal) on.addEvent(juce::MidiMessage::controllerEvent(1, 64, 127), 0);
    on.addEvent(juce::MidiMessage::noteOn(1, 67, juce::uint8(100)), 1);
    off.addEvent(juce::MidiMessage::noteOff(1, 67), 0);
    renderBlocks(*p, on, second / 2);
    std::vector<float> left;
    renderBlocks(*p, off, second, &left);
    const double level = test::levelDb(left, left.size() - 4800, 4800);
    juce::MidiBuffer lift;
    lift.addEvent(juce::MidiMessage::controllerEvent(1, 64, 0), 0);
    renderBlocks(*p, lift, 4 * second);  // the room dies away
    return level;
  };
  const double free = tailDb(false);
  const double held = tailDb(true);
  EXPECT_GT(held, free + 20.0) << "held " << held << " dB, free " << free << " dB";
  const double after = tailDb(false);
  EXPECT_LT(after, held - 20.0) << "the lifted pedal no longer holds";
}

TEST(Processor, TimerReportsDispatchedMidiWithEngineTimesAndUserInterfaceChanges) {
  ProcessorHost host;
  auto p = host.make(2, 48000, kBlock);
  HeadlessUIManager& ui = ProcessorHost::ui(*p);
  juce::MidiBuffer none;
  renderBlocks(*p, none, 10);
  p->timerCallback();
  ui.latestEvents.clear();
  juce::MidiBuffer two;
  two.addEvent(juce::MidiMessage::noteOn(1, 60, juce::uint8(100)), 0);
  two.addEvent(juce::MidiMessage::noteOff(1, 60), 100);
  renderBlocks(*p, two, 1);
  p->timerCallback();
  ASSERT_EQ(ui.latestEvents.size(), 2u);
  EXPECT_EQ(ui.latestEvents[0].msg.kind, MidiMsg::NoteOn);
  EXPECT_EQ(ui.latestEvents[1].msg.kind, MidiMsg::NoteOff);
  EXPECT_NEAR(ui.latestEvents[0].time, 10.0 * kBlock / 48000, 1e-6);
  EXPECT_NEAR(ui.latestEvents[1].time, (10.0 * kBlock + 100) / 48000, 1e-6);

  // A change made in the user interface's set reaches the engine's at a worker tick, and
  // the timer then names the group (the engine's status alone is not news).
  Vorgan& organ = *p->getEngine()->organ();
  const uint64_t rebuilds = organ.rebuildCount();
  {
    AllUserParams::EditLock lock(ui.params(), AllUserParams::kPartUser);
    ui.params().mix().mixage_volume_db = -12.0f;
  }
  const bool reached = renderUntil(*p, none, [&] {
    AllUserParams& e = p->getEngine()->params();
    AllUserParams::Lock lock(e, AllUserParams::kPartUser);
    return e.mix().mixage_volume_db == -12.0f;
  });
  EXPECT_TRUE(reached);
  // The tick that merged the change hands its news to the timer after the merge, however
  // late the worker runs; the rebuild it asks for (the only one: the processor was prepared
  // synchronously) starts only once that tick is over.
  EXPECT_TRUE(renderUntil(*p, none, [&] { return organ.rebuildCount() > rebuilds; }));
  ui.changedMasks.clear();
  p->timerCallback();
  bool named = false;
  for (const ParamGroup& m : ui.changedMasks) named = named || m[12] != 0;
  EXPECT_TRUE(named);
  // The engine's levels reach the console's history.
  EXPECT_TRUE(renderUntil(*p, none, [&] {
    p->timerCallback();
    return ui.levels.frames > 0 && ui.load.frames > 0;
  }));
}

TEST(Processor, OfflineRenderUsesTheExportSettingsAndRestoresTheUsers) {
  ProcessorHost host;
  auto p = host.make(2, 48000, kBlock);
  EXPECT_DEATH(p->beginOfflineRender(2, 0, 44100.0f), "plugin/brovane_juce_plugin.cc.*265");
  p->setNonRealtime(true);
  std::unique_ptr<AllUserParams> saved = p->beginOfflineRender(1, 0, 44100.0f);
  ASSERT_TRUE(saved);
  OutputParams out = outputOf(*p);
  EXPECT_EQ(out.final_sample_rate, 44100.0f);
  EXPECT_EQ(out.hostBlockLength, 4096);
  EXPECT_EQ(out.final_nb_channels, 2u);
  std::vector<float> left;
  juce::MidiBuffer none;
  renderBlocks(*p, none, 4, &left);
  p->endOfflineRender(std::move(saved));
  p->setNonRealtime(false);
  out = outputOf(*p);
  EXPECT_EQ(out.final_sample_rate, 48000.0f);
  EXPECT_EQ(out.hostBlockLength, kBlock);
}

}  // namespace
}  // namespace vesk
