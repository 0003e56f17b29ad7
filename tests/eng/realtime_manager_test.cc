/*
 * Checks how RealTimeOrganEngine cuts rendering into sub-blocks, puts queued events on their
 * frames, adopts rebuilt settings and refuses bad layouts. The engine runs on standin::Parts,
 * where one sounding pipe gives 1 on channel 0 and 2 on channel 1, so expected output is a plain
 * step. Most tests use Rig: it rebuilds an engine from organParams and kOrgan, then a test pushes
 * events timed in frames of the next chunk and calls chunk, which runs process. A rebuilt payload
 * comes into force in the next process call, and a partly delivered sub-block carries over, so
 * call order matters.
 */
#include "eng/realtime_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/eng/expect_fatal.h"
#include "tests/eng/standins/organ_standins.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace realtime_manager_test {

using Engine = RealTimeOrganEngine<standin::Parts>;

// One keyboard of 8 keys from MIDI note 60 with two stops, on input channel 0.
Param organParams(uint32_t nchunk = 64, uint32_t channels = 2) {
  Param p;
  Param::Model kb;
  kb.name = "Great";
  for (int n = 60; n < 68; ++n) kb.notes.push_back(float(n));
  kb.extent = 8;
  kb.ranks.resize(2);
  kb.stops = {{"Principal", {0}}, {"Flute", {1}}};
  p.organ.keyboards = {kb};
  p.output.final_sample_rate = 48000.0f;
  p.limiterOrder = 2;
  p.output.nchunk = nchunk;
  p.output.final_nb_channels = channels;
  p.output.keyb_of_channel[0] = 0;
  p.output.all_coupler_switch = {{}};
  // One entry for the one keyboard, with no stop drawn: a test must push a stopChange before any
  // key can sound.
  p.output.all_stop_switch = {{}};
  // Unity gain and a disabled limiter leave the levels 1 and 2 untouched, which lets the tests
  // compare samples for equality.
  p.mix.mixage_volume_db = 0.0f;
  p.mix.limiter.enabled = 0;
  p.mix.reverb.ref.id = "room";
  return p;
}

// The model's shape only: 8 keys, 2 ranks.
ModeledOrgan shapedOrgan() {
  ModeledOrgan o;
  // These counts mirror organParams (kb.extent of 8, two entries in kb.ranks), so change both
  // together.
  o.keyCount = {8};
  o.pipes.setShape({2}, {8});
  return o;
}
const ModeledOrgan kOrgan = shapedOrgan();

EngineEvent key(int32_t type, int32_t note, int64_t time) {
  EngineEvent e;
  e.type = type;
  e.note = note;
  e.time = time;
  return e;
}

// Owns an engine together with the parameters it was built from. To change a setting, a test edits
// params, calls rebuild again and renders a chunk, if only of zero frames, to bring it into force.
struct Rig {
  Engine engine;
  Param params;
  explicit Rig(uint32_t nchunk = 64, uint32_t channels = 2)
      : params(organParams(nchunk, channels)) {
    engine.rebuild(params, kOrgan);
  }
  // Renders one output chunk and returns it.
  SamplesChunk chunk(uint32_t frames, uint32_t channels = 2) {
    SamplesChunk out;
    out.allocate(channels, frames);
    for (uint32_t c = 0; c < channels; ++c)
      for (uint32_t i = 0; i < frames; ++i) out.channel(c)[i] = -7.0f;  // must be overwritten
    engine.process(out, true);
    return out;
  }
  // Shows the payload in force since the last process call; after a rebuild, run chunk first or
  // the old one is read.
  const Engine::Data& data() { return *engine.current<Engine::Data>(); }
  // Counts rendered sub-blocks, not chunks: a chunk served wholly from left-over frames adds
  // nothing.
  int renders() { return engine.soundRecording().processCalls; }
};

// Copies the samples out, so the result outlives a temporary chunk such as rig.chunk(64).
std::vector<float> channel(const SamplesChunk& c, uint32_t ch) {
  return std::vector<float>(c.channel(ch), c.channel(ch) + c.frames);
}

// A step from `before` to `after` at frame `at`.
std::vector<float> step(uint32_t frames, uint32_t at, float before, float after) {
  // With `at` 0 the whole vector holds `after`; with `at` equal to `frames` or more it holds
  // `before` throughout.
  std::vector<float> v(frames, before);
  for (uint32_t i = at; i < frames; ++i) v[i] = after;
  return v;
}

TEST(RealTimeOrganEngine, SubBlocksSplitAcrossChunksAndEventsLandOnTheirFrame) {
  Rig rig;
  rig.engine.pushEvent(EngineEvent::stopChange(0, 0, true, 0));
  // A full sub-block of 64 is rendered for these 32 frames, and the other 32 wait for the next
  // chunk.
  EXPECT_EQ(channel(rig.chunk(32), 0), std::vector<float>(32, 0.0f));
  EXPECT_EQ(rig.renders(), 1);
  EXPECT_EQ(rig.data().position, 32u);

  // Position 32 of 64: 32 frames come from the previous sub-block, then sub-blocks start at
  // 32, 96, 160 and 224, and 32 frames are left over.
  rig.engine.pushEvent(key(EngineEvent::KeyDown, 60, 100));
  // Frame 100 lies 4 frames into the sub-block that starts at 96. The last one covers 224 to 287,
  // of which 32 frames are delivered, hence position 32 again.
  const SamplesChunk a = rig.chunk(256);
  EXPECT_EQ(rig.renders(), 5);
  EXPECT_EQ(rig.data().position, 32u);
  EXPECT_EQ(channel(a, 0), step(256, 100, 0.0f, 1.0f));
  EXPECT_EQ(channel(a, 1), step(256, 100, 0.0f, 2.0f));

  // A time inside frames already rendered applies at the start of the next sub-block.
  rig.engine.pushEvent(key(EngineEvent::KeyUp, 60, 10));
  EXPECT_EQ(channel(rig.chunk(256), 0), step(256, 32, 1.0f, 0.0f));

  // An event beyond the chunk is discarded when the next chunk starts.
  rig.engine.pushEvent(key(EngineEvent::KeyDown, 61, 300));
  EXPECT_EQ(channel(rig.chunk(256), 0), std::vector<float>(256, 0.0f));
  // The second silent chunk shows that the late key was dropped, not postponed: a postponed one
  // would sound by now.
  EXPECT_EQ(channel(rig.chunk(256), 0), std::vector<float>(256, 0.0f));
}

TEST(RealTimeOrganEngine, EqualTimesApplyInQueueOrder) {
  Rig rig;
  rig.engine.pushEvent(EngineEvent::stopChange(0, 0, true, 5));
  rig.engine.pushEvent(key(EngineEvent::KeyDown, 62, 5));  // after the stop: sounds
  rig.engine.pushEvent(key(EngineEvent::KeyDown, 63, 20));
  rig.engine.pushEvent(key(EngineEvent::KeyUp, 63, 20));   // pressed and released at once
  // Key 63 would raise the level to 2 from frame 20 if its release were applied before its press
  // or lost.
  std::vector<float> want = step(64, 5, 0.0f, 1.0f);
  EXPECT_EQ(channel(rig.chunk(64), 0), want);
}

TEST(RealTimeOrganEngine, OutputChannelsRepeatTheEngineChannels) {
  // Whole groups of engine channels are repeated and an incomplete group after the first stays
  // silent: 2 into 4 gives 1, 2, 1, 2, but 2 into 3 gives 1, 2, 0. With fewer outputs than engine
  // channels, the first ones are kept.
  const struct {
    uint32_t engine, out;
    std::vector<float> levels;  // per output channel
  } cases[] = {
      {2, 1, {1}}, {2, 2, {1, 2}}, {2, 3, {1, 2, 0}}, {2, 4, {1, 2, 1, 2}},
      {4, 2, {1, 2}}, {4, 4, {1, 2, 3, 4}}, {0, 2, {0, 0}},
  };
  for (const auto& k : cases) {
    Rig rig(64, k.engine);
    rig.engine.pushEvent(EngineEvent::stopChange(0, 1, true, 0));
    rig.engine.pushEvent(key(EngineEvent::KeyDown, 60, 0));
    // 100 frames span two sub-blocks (64 + 36), so the channel mapping is checked across a
    // boundary as well.
    const SamplesChunk out = rig.chunk(100, k.out);
    for (uint32_t c = 0; c < k.out; ++c)
      EXPECT_EQ(channel(out, c), std::vector<float>(100, k.levels[c]))
          << k.engine << " engine channels, output channel " << c << " of " << k.out;
  }
}

TEST(RealTimeOrganEngine, GainChangeRampsOverItsLength) {
  // The length grows by 80 steps per dB, whatever the direction: 6 dB takes 480 and 600 dB takes
  // 48000. A change of 650 dB would need 52000 at that pace but stays at 48000, and no change
  // needs no ramp.
  const struct {
    float fromDb, toDb;
    int32_t steps;
  } cases[] = {{0, 6, 480},         {0, -6, 480},     {300, -300, 48000},
               {300, -350, 48000}, {-20, -26, 480}, {3, 3, 0}};
  for (const auto& k : cases) {
    Rig rig;
    rig.params.mix.mixage_volume_db = k.fromDb;
    rig.engine.rebuild(rig.params, kOrgan);
    // Brings fromDb into force and uses up the whole sub-block, so that the next payload ramps
    // away from this gain.
    rig.chunk(64);
    rig.params.mix.mixage_volume_db = k.toDb;
    rig.engine.rebuild(rig.params, kOrgan);
    rig.chunk(0);  // adopts without rendering
    const ExpVaryingScalar& ramp = rig.data().gainRamp;
    EXPECT_EQ(ramp.steps, k.steps) << k.fromDb << " -> " << k.toDb;
    // Nothing has been rendered since the adoption, so the ramp still stands at its starting gain.
    // The tolerance is relative because the gains reach 1e15.
    EXPECT_NEAR(ramp.value, std::pow(10.0f, k.fromDb / 20.0f), 1e-4f * ramp.value);
  }
}

TEST(RealTimeOrganEngine, GainRampShapesTheRenderedSignal) {
  Rig rig;
  rig.engine.pushEvent(EngineEvent::stopChange(0, 0, true, 0));
  rig.engine.pushEvent(key(EngineEvent::KeyDown, 60, 0));
  EXPECT_EQ(channel(rig.chunk(64), 0), std::vector<float>(64, 1.0f));
  rig.params.mix.mixage_volume_db = 6.0f;
  rig.engine.rebuild(rig.params, kOrgan);
  std::vector<float> heard;
  // Nine chunks give 576 frames: the 480 of the ramp and 96 at the final gain.
  for (int i = 0; i < 9; ++i) {
    const auto c = channel(rig.chunk(64), 0);
    heard.insert(heard.end(), c.begin(), c.end());
  }
  // The constant is ln(10) / 20, so this equals 10^(6/20), about 1.995.
  const float target = std::exp(6.0f * 0.115129255f);
  // The gain is multiplied by the same factor at each frame, so it is even in dB: frame 0 still
  // has gain 1, and frame 240 has the square root of the target, about 1.41.
  const double factor = std::pow(double(target), 1.0 / 480.0);
  for (size_t i = 0; i < 480; i += 37)
    EXPECT_NEAR(heard[i], std::pow(factor, double(i)), 1e-4) << i;
  for (size_t i = 1; i < 480; ++i) ASSERT_GT(heard[i], heard[i - 1]) << i;
  for (size_t i = 480; i < heard.size(); ++i) ASSERT_NEAR(heard[i], target, 1e-5f) << i;
}

TEST(RealTimeOrganEngine, NewPayloadKeepsThePartlyDeliveredSubBlockOnlyWhenShapesMatch) {
  Rig rig;
  rig.engine.pushEvent(EngineEvent::stopChange(0, 0, true, 0));
  // Frame 40 is rendered with the first sub-block but lies beyond the 32 frames delivered first,
  // so the step must show up after the rebuild, at 40 - 32 = 8.
  rig.engine.pushEvent(key(EngineEvent::KeyDown, 60, 40));
  rig.chunk(32);
  rig.engine.rebuild(rig.params, kOrgan);
  const SamplesChunk same = rig.chunk(32);
  EXPECT_EQ(rig.renders(), 1);
  EXPECT_EQ(channel(same, 0), step(32, 8, 0.0f, 1.0f));  // the rest of the first sub-block

  rig.params.output.nchunk = 128;
  rig.engine.rebuild(rig.params, kOrgan);
  // The old position of 64 would leave 64 frames in a block of 128 and need no render. The second
  // render shows that it was not carried over.
  rig.chunk(16);
  EXPECT_EQ(rig.renders(), 2);  // rendered at once
  EXPECT_EQ(rig.data().position, 16u);
}

TEST(RealTimeOrganEngine, ResetClearsAtOnceAndResetsTheRestAtTheNextChunk) {
  Rig rig;
  rig.engine.pushEvent(EngineEvent::stopChange(0, 0, true, 0));
  rig.engine.pushEvent(key(EngineEvent::KeyDown, 60, 0));
  rig.chunk(64);
  EXPECT_EQ(rig.engine.pipeGenerators().soundingPipes().size(), 1u);
  rig.engine.pushReset();
  // The reset takes effect within this chunk for keys and pipes, while the recording stage and the
  // reverb wait for the next one; resetRequested carries that over.
  EXPECT_EQ(channel(rig.chunk(64), 0), std::vector<float>(64, 0.0f));
  EXPECT_TRUE(rig.engine.pipeGenerators().soundingPipes().empty());
  EXPECT_FALSE(rig.engine.keyboardAction().isKeyActive(0, 0));
  EXPECT_EQ(rig.engine.soundRecording().resetCalls, 0);
  EXPECT_EQ(rig.data().resetRequested, 1);
  rig.chunk(64);
  EXPECT_EQ(rig.engine.soundRecording().resetCalls, 1);
  EXPECT_EQ(rig.engine.reverb().clearRequests, 1);
  EXPECT_EQ(rig.data().resetRequested, 0);
  EXPECT_TRUE(rig.engine.keyboardAction().isStopOn(0, 0));  // stops survive a reset
}

TEST(RealTimeOrganEngine, KeysPressedAfterAResetInItsChunkKeepSounding) {
  Rig rig;
  rig.engine.pushEvent(EngineEvent::stopChange(0, 0, true, 0));
  rig.chunk(64);
  rig.engine.pushReset();
  // Queued behind the reset, so it is applied after the keys are cleared. The second half of the
  // reset, one chunk later, must not clear them again.
  rig.engine.pushEvent(key(EngineEvent::KeyDown, 60, 10));
  rig.chunk(64);
  ASSERT_EQ(rig.engine.pipeGenerators().soundingPipes().size(), 1u);
  rig.chunk(64);  // the rest of the reset happens here and leaves the key alone
  EXPECT_EQ(rig.engine.pipeGenerators().soundingPipes().size(), 1u);
  EXPECT_TRUE(rig.engine.keyboardAction().isKeyActive(0, 0));
  EXPECT_EQ(channel(rig.chunk(64), 0), std::vector<float>(64, 1.0f));
}

TEST(RealTimeOrganEngine, EventTypesWithoutEffectChangeNothing) {
  Rig rig;
  rig.engine.pushEvent(EngineEvent::stopChange(0, 0, true, 0));
  rig.engine.pushEvent(key(EngineEvent::KeyDown, 60, 0));
  // These carry the note and a time of the sounding key, so a type mistaken for a release would
  // silence the output from frame 3.
  for (int32_t type : {-1, 6, 7, 12, 1000}) rig.engine.pushEvent(key(type, 60, 3));
  EXPECT_EQ(channel(rig.chunk(64), 0), std::vector<float>(64, 1.0f));
  EXPECT_EQ(rig.engine.keyboardAction().clearAllCalls, 0);
}

TEST(RealTimeOrganEngine, PedalsAndPanicReleaseHeldKeys) {
  Rig rig;
  rig.engine.pushEvent(EngineEvent::stopChange(0, 0, true, 0));
  rig.engine.pushEvent(EngineEvent::sustain(127, 0));
  rig.engine.pushEvent(key(EngineEvent::KeyDown, 60, 0));
  rig.engine.pushEvent(key(EngineEvent::KeyUp, 60, 10));       // held by the pedal
  rig.engine.pushEvent(EngineEvent::sustain(0, 20));           // released here
  EXPECT_EQ(channel(rig.chunk(64), 0), step(64, 20, 1.0f, 0.0f));
  // Times count from the start of the new chunk, and the pedal is up again, so only the panic
  // event at frame 30 ends this key.
  rig.engine.pushEvent(key(EngineEvent::KeyDown, 61, 0));
  rig.engine.pushEvent(key(EngineEvent::AllNotesOff, -1, 30));
  EXPECT_EQ(channel(rig.chunk(64), 0), step(64, 30, 1.0f, 0.0f));
}

TEST(RealTimeOrganEngine, StatusCarriesLevelsKeysAndTime) {
  Rig rig;
  EngineStatus status;
  EngineStatus::resizeForOrgan(status, rig.params, kOrgan);
  rig.engine.readStatus(status);
  rig.engine.pushEvent(EngineEvent::stopChange(0, 1, true, 0));
  rig.engine.pushEvent(key(EngineEvent::KeyDown, 62, 0));
  // Needs 7.5 sub-blocks, so eight are rendered. The levels therefore cover 512 frames, whereas
  // engine time (480 / 48000 = 0.01 s), load and waveform history count the 480 delivered.
  rig.chunk(480);
  rig.chunk(0);  // changes no time or load
  rig.engine.readStatus(status);
  // Keys are indexed from the keyboard's first note: 62 - 60 = 2.
  EXPECT_EQ(status.keys[0][2], EngineStatus::kKeyActiveNow);
  EXPECT_TRUE(status.stops[0][1]);
  EXPECT_EQ(status.soundingPipes, 1);
  EXPECT_EQ(status.levels.frames, 512);  // eight sub-blocks rendered
  EXPECT_FLOAT_EQ(status.levels.peak, 2.0f);
  EXPECT_FLOAT_EQ(status.levels.channelPeak[0], 1.0f);
  EXPECT_FLOAT_EQ(status.levels.minLimiterGain, 1.0f);
  EXPECT_NEAR(status.engineTime, 0.01, 1e-7);
  EXPECT_NEAR(rig.engine.engineTime(), 0.01, 1e-12);
  EXPECT_EQ(status.load.frames, 480);
  EXPECT_TRUE(status.realtime);
  EXPECT_EQ(rig.engine.waveformHistory().lastKey, 0x70726f63u);
  EXPECT_EQ(rig.engine.waveformHistory().pushedFrames, 480u);
}

TEST(RealTimeOrganEngine, RebuildHandsTheReverbItsMixAndTheLimiterItsSettings) {
  Rig rig;
  rig.params.mix.mixage_reverb_pc = 50.0f;
  rig.params.mix.limiter.enabled = 1;
  rig.params.mix.limiter.sharpness = 1.0f;
  rig.params.mix.limiter.gain_db = -3.0f;
  rig.params.mix.limiter.threshold_db = -10.0f;
  rig.params.limiterGain = 4.0f;
  rig.engine.rebuild(rig.params, kOrgan);
  // Adopts the payload without rendering, so the reverb request and limiter settings below are the
  // new ones.
  rig.chunk(0);
  const auto& rq = rig.engine.reverb().current<standin::SimpleReverb::Data>()->request;
  const float g = std::exp(6.0f * 0.115129255f);
  // With g about 1.995 this gives about 1.045, the dry gain; the wet gain is g times that, about
  // 2.085.
  const float l = (1 + 3 * g) / (1 + g) / std::sqrt(1 + g * g);
  EXPECT_NEAR(rq.wetGain, g * l, 1e-5f);
  EXPECT_NEAR(rq.dryGain, l, 1e-5f);
  EXPECT_FLOAT_EQ(rq.rv_duration, 2.0f);
  EXPECT_EQ(rq.id, "room");
  EXPECT_EQ(rq.externalImpulse, nullptr);
  EXPECT_TRUE(rq.threaded);
  EXPECT_EQ(rq.blockSize, 64u);
  const PeakLimiter::Settings& s = rig.engine.peakLimiter().settings();
  EXPECT_EQ(s.enabled, 1);
  EXPECT_FLOAT_EQ(s.shelfFrequency, 2000.0f);
  EXPECT_FLOAT_EQ(s.shelfGainDb, 4.0f);
  EXPECT_FLOAT_EQ(s.thresholdDb, -10.0f);
  EXPECT_FLOAT_EQ(s.gainDb, -3.0f);
  // The wet column is compared only for pc of 0 or below, so its zeros in the last two rows mean
  // nothing.
  const struct {
    float pc, wet, duration;
  } mixes[] = {{0, 0, 2}, {-5, 0, 2}, {90, 0, 5}, {100, 0, 10}};
  for (const auto& m : mixes) {
    const auto r = RealTimeEngineCore::reverbMix(m.pc);
    EXPECT_FLOAT_EQ(r.duration, m.duration) << m.pc;
    if (m.pc <= 0) {
      EXPECT_EQ(r.wet, 0.0f);
    }
  }
}

TEST(RealTimeOrganEngine, RecordingSetupFollowsTheMicrophones) {
  Param p = organParams();
  p.mix.mics.resize(2);
  p.mix.mics[0].pos = {2.0f, 3.0f, 4.0f};
  p.mix.mics[0].level = {0.5f, 0.25f, 9.0f};
  p.mix.mics[1].pos = {-2.0f};
  p.mix.mics[1].level = {0.7f};
  p.organ.ambientNoisePos = {{1, 2, 3}};
  const standin::RecordingSetup r = Engine::makeRecordingSetup(p, kOrgan);
  ASSERT_EQ(r.microphones.size(), 2u);
  // The x coordinate changes sign and the order is kept: this is mics[0], at x = 2, as its z and
  // gains show.
  EXPECT_EQ(r.microphones[0].x, -2.0f);
  EXPECT_EQ(r.microphones[0].z, 4.0f);
  // One gain is kept per engine channel: the third level is dropped here, and the missing second
  // one of the other microphone becomes 0.
  EXPECT_EQ(r.microphones[0].gains, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(r.microphones[1].x, 2.0f);
  EXPECT_EQ(r.microphones[1].gains, (std::vector<float>{0.7f, 0.0f}));
  EXPECT_FLOAT_EQ(r.speedOfSound, 340.42883f);
  ASSERT_EQ(r.noiseSources.size(), 1u);
  EXPECT_EQ(r.noiseSources[0].level, p.organ.ambientNoiseLevel);
}

TEST(RealTimeOrganEngine, RenderingAllocatesNothing) {
  Rig rig;
  SamplesChunk out;
  out.allocate(2, 256);
  // Lets the first payload be adopted outside the counted part, so that what is counted includes
  // replacing one payload by another.
  rig.engine.process(out, true);
  rig.params.mix.mixage_volume_db = -3.0f;
  rig.params.mix.limiter.enabled = 1;
  rig.params.mix.limiter.sharpness = 1.0f;
  rig.params.mix.limiter.gain_db = -3.0f;
  rig.params.mix.limiter.threshold_db = -1.0f;
  rig.engine.rebuild(rig.params, kOrgan);  // adopted inside the counted call
  rig.engine.pushEvent(EngineEvent::stopChange(0, 0, true, 0));
  rig.engine.pushEvent(EngineEvent::stopChange(0, 1, true, 0));
  for (int n = 60; n < 68; ++n) rig.engine.pushEvent(key(EngineEvent::KeyDown, n, n));
  rig.engine.pushEvent(EngineEvent::sustain(100, 90));
  rig.engine.pushEvent(key(EngineEvent::AllNotesOff, -1, 200));
  test::MallocCounter counter;
  rig.engine.process(out, true);
  rig.engine.pushReset();
  rig.engine.process(out, true);
  // The deferred part of the reset runs only here, so this third call must be counted too.
  rig.engine.process(out, true);
  EXPECT_EQ(counter.count(), 0u);
  // A payload replaced during process must not be freed there either.
  EXPECT_EQ(counter.frees(), 0u);
}

TEST(RealTimeOrganEngine, BadLayoutsStopWithTheirLocation) {
  // The number appended to this prefix is the position of the failing check in that source, so
  // moving code there means updating it here.
  const std::string f = "eng/realtime_manager.cc:";
  test::expectInternalError([] {
    Engine e;
    Param p = organParams();
    p.output.keyb_of_channel.resize(15);
    e.rebuild(p, kOrgan);
  }, f + "358");
  test::expectInternalError([] {
    Engine e;
    Param p = organParams();
    p.output.all_stop_switch.clear();
    e.rebuild(p, kOrgan);
  }, f + "362");
  // The engine takes 0, 2 or 4 channels in the tests above; odd counts and the unset value are
  // refused.
  for (uint32_t channels : {1u, 3u, 5u, OutputParams::kUnset}) {
    test::expectInternalError([channels] {
      Engine e;
      e.rebuild(organParams(64, channels), kOrgan);
    }, f + "380");
  }
  test::expectInternalError([] {
    Engine e;
    Param p = organParams();
    p.mix.mics.resize(1);
    p.mix.mics[0].mictype = 1;
    e.rebuild(p, kOrgan);
  }, f + "389");
  test::expectInternalError([] {
    Engine e;
    Param p = organParams();
    p.organ.ambientNoiseEq = {100.0f, 3.0f, 1.0f};
    e.rebuild(p, kOrgan);
  }, "./dsp/parametric_equalizer.h:207");
}

TEST(RealTimeOrganEngine, ProcessBeforeAnyRebuildIsSilent) {
  // Built without Rig, whose constructor would already rebuild. The 3.0 written below shows that
  // process clears the buffer and does not merely leave it alone.
  Engine e;
  SamplesChunk out;
  out.allocate(2, 64);
  out.channel(0)[5] = 3.0f;
  e.process(out, true);
  EXPECT_EQ(channel(out, 0), std::vector<float>(64, 0.0f));
}

}  // namespace realtime_manager_test
}  // namespace vesk
