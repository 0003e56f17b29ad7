// The audio processor's set-up and its messages: what prepareToPlay stores, the default MIDI
// mappings, mapped MIDI working stops and pedals, the timer's news for the user interface,
// and the off-line render bracket.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bas/ustream.h"
#include "dsp/samples_chunk.h"
#include "eng/archive.h"
#include "eng/param_io.h"
#include "eng/vorgan.h"
#include "tests/organ/tiny_organ.h"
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

// Renders blocks (each with `midi` in its first) until `done`; the bound only catches a hang.
bool renderUntil(BrovaneJucePlugin& p, juce::MidiBuffer midi, const std::function<bool()>& done,
                 int outputs = 2) {
  juce::AudioBuffer<float> buffer(outputs, kBlock);
  // A bound for a hung engine only: under a sanitizer on a loaded machine the worker that
  // publishes levels and parameters can lag by seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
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
  // The organ waits for the device's rate and block: it is built once, at the first prepare.
  EXPECT_EQ(p.getEngine()->organ()->rebuildCount(), 0u);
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
    uint64_t builds;  // of the organ, by this prepare
  } cases[] = {
      {44100, 16, 44100, 32, 1},      {48000, 20000, 48000, 16384, 1},
      {48000, -1, 48000, 16384, 0},   {1000, 512, 48000, 16384, 0},
      {1000000, 64, 48000, 16384, 0}, {48000, 512, 48000, 512, 0},
  };
  ProcessorHost host;
  BrovaneJucePlugin p(test::writeSmallOrgan(host.home()));
  const uint32_t nchunk = outputOf(p).nchunk;
  uint64_t builds = p.getEngine()->organ()->rebuildCount();
  for (const Case& c : cases) {
    ProcessorHost::prepare(p, 2, c.rate, c.block);
    // The first prepare builds the organ, once; later ones only for a new rate (the model's
    // block is the organ's own).
    const uint64_t now = p.getEngine()->organ()->rebuildCount();
    EXPECT_EQ(now - builds, c.builds) << c.rate << "/" << c.block;
    builds = now;
    const OutputParams out = outputOf(p);
    EXPECT_EQ(out.final_sample_rate, c.storedRate) << c.rate << "/" << c.block;
    EXPECT_EQ(out.hostBlockLength, c.storedBlock) << c.rate << "/" << c.block;
    EXPECT_EQ(out.nchunk, nchunk);
  }
}

// The organ is built once for each prepare that changes what it is built from, and at no
// other time: a second build re-solves every pipe from its last solution, which moves its pitch
// in the last digits, and the voice, which oscillates by itself, then plays other samples. So
// every block must equal, bit for bit, that of an organ given the same parameters once each.
TEST(Processor, PlaysTheOrganBuiltOnceForEachNewRateOrParameterBitForBit) {
  ProcessorHost host;
  Param tiny = test::tinyOrgan();
  tiny.output.final_sample_rate = 48000.0f;
  tiny.output.final_nb_channels = 2;
  DynamicMemUStream bytes;
  BinaryArchiveWriter writer(bytes);
  serializeParamFile(tiny.output, tiny.mix, tiny, writer);
  ASSERT_FALSE(writer.failed()) << writer.error();
  const std::vector<uint8_t>& b = bytes.content();
  BrovaneJucePlugin p(host.home().write("tiny.dat", std::string(b.begin(), b.end())));
  Vorgan& organ = *p.getEngine()->organ();

  EngineStatus status;
  Mutex statusMutex;
  Vorgan once(&status, &statusMutex);
  SamplesChunk chunk;
  chunk.allocate(2, kBlock);

  struct Step {
    double rate;
    float volumeDb;  // the user's volume, set before the prepare
  } steps[] = {{44100, -1.0f}, {48000, -1.0f}, {48000, -7.0f}, {44100, -7.0f}};
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.rate << " Hz, " << step.volumeDb << " dB");
    organ.stopWorker();  // the worker's own build of the edit would be one more
    {
      AllUserParams& params = ProcessorHost::ui(p).params();
      AllUserParams::EditLock lock(params, AllUserParams::kPartUser);
      params.mix().mixage_volume_db = step.volumeDb;
    }
    const uint64_t builds = organ.rebuildCount();
    std::srand(7);  // a build seeds the organ's noises from the process's generator
    ProcessorHost::prepare(p, 2, step.rate, kBlock);
    organ.stopWorker();  // nothing but the blocks below changes the engine
    ASSERT_EQ(organ.rebuildCount() - builds, 1u);
    const Param& built = p.getEngine()->organParams();
    ASSERT_EQ(built.output.final_sample_rate, static_cast<float>(step.rate));
    ASSERT_EQ(built.mix.mixage_volume_db, step.volumeDb);
    std::srand(7);
    once.setParams(built, false);
    once.resetEngine();

    EngineEvent key;
    key.type = EngineEvent::KeyDown;
    key.note = 62;
    organ.postAction(key);
    once.postAction(key);
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer none;
    float peak = 0.0f;
    for (int block = 0; block < 24; ++block) {
      p.processBlock(buffer, none);
      once.render(chunk, true);
      for (int c = 0; c < 2; ++c)
        ASSERT_EQ(std::memcmp(buffer.getReadPointer(c), chunk.channel(static_cast<uint32_t>(c)),
                              kBlock * sizeof(float)),
                  0)
            << "block " << block << ", channel " << c;
      peak = std::fmax(peak, chunk.peakAbs());
    }
    EXPECT_GT(peak, 1e-3f);
    key.type = EngineEvent::KeyUp;
    organ.postAction(key);
    once.postAction(key);
  }
}

TEST(Processor, BuiltInParametersInstallThePedalsNoteFortyAndAControllerPerStop) {
  ProcessorHost host;
  BrovaneJucePlugin p;
  AllUserParams& params = p.getEngine()->params();
  AllUserParams::Lock lock(params, AllUserParams::kPartMappings);
  const MidiMappings& m = params.mappings();
  ASSERT_EQ(m.size(), 17u);
  EXPECT_EQ(m.at(0).source, MidiMsg(MidiMsg::Controller, 64, 0, 7, -1));
  EXPECT_EQ(m.at(0).target.toText(), "{SustainPedal|0}");
  EXPECT_EQ(m.at(1).source, MidiMsg(MidiMsg::Controller, 66, 0, 7, -1));
  EXPECT_EQ(m.at(1).target.toText(), "{SostenutoPedal|0}");
  // The stops in keyboard order: the Great's six, the Pedal's three, the Positive's five.
  const char* const targets[] = {
      "{ToggleStop|12|0|0}", "{ToggleStop|12|0|1}", "{ToggleStop|12|0|2}",
      "{ToggleStop|12|0|3}", "{ToggleStop|12|0|4}", "{ToggleStop|12|0|5}",
      "{ToggleStop|12|1|0}", "{ToggleStop|12|1|1}", "{ToggleStop|12|1|2}",
      "{ToggleStop|12|2|0}", "{ToggleStop|12|2|1}", "{ToggleStop|12|2|2}",
      "{ToggleStop|12|2|3}", "{ToggleStop|12|2|4}"};
  for (uint32_t i = 0; i < 14; ++i) {
    SCOPED_TRACE(targets[i]);
    const MidiMapping& stop = m.at(2 + i);
    EXPECT_EQ(stop.source.kind, MidiMsg::Controller);
    EXPECT_EQ(stop.source.number, 102 + static_cast<int32_t>(i));
    EXPECT_EQ(stop.source.channel, 15);
    EXPECT_EQ(stop.min, 64);
    EXPECT_EQ(stop.max, 127);
    EXPECT_EQ(stop.target.toText(), targets[i]);
  }
  EXPECT_EQ(m.at(16).source, MidiMsg(MidiMsg::NoteOn, 40, 64, 7, -1));
  EXPECT_EQ(m.at(16).target.toText(), "{ToggleStop|12|0|1}");
  EXPECT_FALSE(m.at(16).hasRange());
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
  EXPECT_FALSE(p.getEngine()->organParams().organ.keyboards.empty());
  AllUserParams& params = p.getEngine()->params();
  AllUserParams::Lock lock(params, AllUserParams::kPartMappings);
  EXPECT_EQ(params.mappings().size(), 17u);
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

// An organist draws and retires every stop while playing, from a controller per stop on
// channel 16: each stop drawn alone sounds a held key of its keyboard, and retired it leaves
// that key silent but for the room's tail. A release (a value under 64) changes nothing.
TEST(Processor, EveryStopIsDrawnAndRetiredByItsControllerAndHeard) {
  ProcessorHost host;
  auto p = host.make(2, 48000, kBlock);
  Vorgan& organ = *p->getEngine()->organ();
  juce::MidiBuffer none;
  ASSERT_TRUE(renderUntil(*p, none, [&] { return organ.isStopOn(0, 1); }));
  struct Stop {
    uint32_t row, stop;
    int channel;  // the MIDI channel (1-16) that plays its keyboard
    bool drawnAtStart;
  };
  const Stop stops[BrovaneJucePlugin::kStopControllers] = {
      {0, 0, 1, true},  {0, 1, 1, true},  {0, 2, 1, false}, {0, 3, 1, false}, {0, 4, 1, false},
      {0, 5, 1, false}, {1, 0, 2, true},  {1, 1, 2, false}, {1, 2, 2, false}, {2, 0, 3, true},
      {2, 1, 3, false}, {2, 2, 3, false}, {2, 3, 3, false}, {2, 4, 3, false}};
  auto controller = [](int i, int value) {
    juce::MidiBuffer b;
    b.addEvent(juce::MidiMessage::controllerEvent(
                   BrovaneJucePlugin::kStopControllerChannel + 1,
                   BrovaneJucePlugin::kFirstStopController + i, value),
               5);
    return b;
  };
  const int second = 48000 / kBlock;
  // Every stop the organ starts with is retired first, by its controller; its release does not
  // draw it again.
  for (int i = 0; i < BrovaneJucePlugin::kStopControllers; ++i) {
    const Stop& s = stops[i];
    SCOPED_TRACE(testing::Message() << "controller " << 102 + i);
    ASSERT_EQ(organ.isStopOn(s.row, s.stop), s.drawnAtStart);
    if (!s.drawnAtStart) continue;
    ASSERT_TRUE(renderUntil(*p, controller(i, 127), [&] { return !organ.isStopOn(s.row, s.stop); }));
    renderBlocks(*p, controller(i, 0), second / 10);
    EXPECT_FALSE(organ.isStopOn(s.row, s.stop));
  }
  renderBlocks(*p, none, 4 * second);  // the room dies away
  for (int i = 0; i < BrovaneJucePlugin::kStopControllers; ++i) {
    const Stop& s = stops[i];
    SCOPED_TRACE(testing::Message() << "controller " << 102 + i);
    juce::MidiBuffer key;
    key.addEvent(juce::MidiMessage::noteOn(s.channel, 48, juce::uint8(100)), 0);
    std::vector<float> left;
    renderBlocks(*p, key, second / 4, &left);
    const double silent = test::levelDb(left, left.size() - 4800, 4800);
    ASSERT_TRUE(renderUntil(*p, controller(i, 127), [&] { return organ.isStopOn(s.row, s.stop); }));
    renderBlocks(*p, controller(i, 0), second / 10);
    EXPECT_TRUE(organ.isStopOn(s.row, s.stop));
    left.clear();
    renderBlocks(*p, none, second / 2, &left);
    const double drawn = test::levelDb(left, left.size() - 4800, 4800);
    ASSERT_TRUE(renderUntil(*p, controller(i, 100), [&] { return !organ.isStopOn(s.row, s.stop); }));
    left.clear();
    renderBlocks(*p, none, second, &left);
    const double retired = test::levelDb(left, left.size() - 4800, 4800);
    EXPECT_GT(drawn, silent + 40.0);
    EXPECT_LT(retired, drawn - 25.0);
    juce::MidiBuffer up;
    up.addEvent(juce::MidiMessage::noteOff(s.channel, 48), 0);
    renderBlocks(*p, up, 3 * second / 2);
  }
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
  auto p = std::make_unique<BrovaneJucePlugin>(test::writeSmallOrgan(host.home()));
  ProcessorHost::prepare(*p, 2, 48000, kBlock);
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
  auto p = std::make_unique<BrovaneJucePlugin>(test::writeSmallOrgan(host.home()));
  ProcessorHost::prepare(*p, 2, 48000, kBlock);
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
