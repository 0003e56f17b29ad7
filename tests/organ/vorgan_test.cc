#include "eng/vorgan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "bas/chrono.h"
#include "dsp/samples_chunk.h"
#include "eng/all_user_params.h"
#include "eng/mididispatcher.h"
#include "eng/midimsg.h"
#include "eng/modeled_organ.h"
#include "eng/organ_engine.h"
#include "eng/param_file.h"
#include "tests/organ/tiny_organ.h"
#include "tests/eng/organ_fixture.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

using test::tinyOrgan;

struct Rig {
  EngineStatus status;
  Mutex statusMutex;
  Vorgan organ{&status, &statusMutex};

  template <class F>
  auto withStatus(F f) {
    MutexLock lock(statusMutex);
    return f(status);
  }
  // The bound is for a hung worker only: under the thread checker on a loaded machine one
  // build of the tiny organ has taken over 20 s.
  bool waitFor(uint64_t rebuilds, double seconds = 120.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (organ.rebuildCount() < rebuilds) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Peak of `blocks` chunks of 256 frames, with a key of channel 0 held from the first.
  float playPeak(bool realtime, int note = 60, int blocks = 40) {
    SamplesChunk c;
    c.allocate(2, 256);
    EngineEvent e;
    e.type = EngineEvent::KeyDown;
    e.note = note;
    organ.postAction(e);
    float peak = 0.0f;
    for (int b = 0; b < blocks; ++b) {
      organ.render(c, realtime);
      peak = std::fmax(peak, c.peakAbs());
    }
    e.type = EngineEvent::KeyUp;
    organ.postAction(e);
    return peak;
  }
};

TEST(Vorgan, WorkerBuildsTheDefaultParametersWhenNothingElseCame) {
  Rig rig;
  EXPECT_EQ(rig.withStatus([](EngineStatus& s) { return s.modelReady; }), 0);
  rig.organ.startWorker();
  EXPECT_TRUE(rig.organ.isWorkerRunning());
  ASSERT_TRUE(rig.waitFor(1));
  EXPECT_EQ(rig.withStatus([](EngineStatus& s) { return s.modelReady; }), 1);
  // The defaults configure no output: the organ is silent rather than stopped.
  SamplesChunk c;
  c.allocate(2, 64);
  c.channel(0)[3] = 1.0f;
  rig.organ.render(c, true);
  EXPECT_EQ(c.peakAbs(), 0.0f);
  rig.organ.stopWorker();
  EXPECT_FALSE(rig.organ.isWorkerRunning());
  EXPECT_EQ(rig.organ.rebuildCount(), 1u);
}

TEST(Vorgan, SynchronousParametersAreBuiltBeforeTheCallReturns) {
  Rig rig;
  rig.organ.setParams(tinyOrgan(), false);
  EXPECT_EQ(rig.organ.rebuildCount(), 1u);
  rig.withStatus([](EngineStatus& s) {
    EXPECT_EQ(s.modelPending, 0);
    EXPECT_EQ(s.modelReady, 1);
    ASSERT_EQ(s.keys.size(), 1u);
    EXPECT_EQ(s.keys[0].size(), 6u);
  });
  EXPECT_EQ(rig.organ.model().keyCount.at(0), 6u);
  EXPECT_GT(rig.playPeak(true), 1e-3f);
  EXPECT_NEAR(rig.organ.engineTime(), 40 * 256 / 44100.0, 1e-6);
}

TEST(Vorgan, AsynchronousParametersAreBuiltByTheWorker) {
  Rig rig;
  rig.organ.startWorker();
  ASSERT_TRUE(rig.waitFor(1));  // the defaults
  rig.organ.setParams(tinyOrgan(), true);
  ASSERT_TRUE(rig.waitFor(2));
  rig.withStatus([](EngineStatus& s) {
    EXPECT_EQ(s.modelPending, 0);
    EXPECT_EQ(s.modelReady, 1);
  });
  EXPECT_EQ(rig.organ.model().keyCount.at(0), 6u);
  EXPECT_GT(rig.playPeak(true), 1e-3f);
  rig.organ.stopWorker();
}

TEST(Vorgan, RequestsBeforeABuildCoalesceIntoOneBuildOfTheLast) {
  const Param quiet = tinyOrgan(-40.0f), loud = tinyOrgan(-1.0f);
  {
    // Through the worker: both requests wait for its start.
    Rig rig;
    rig.organ.setParams(quiet, true);
    rig.organ.setParams(loud, true);
    EXPECT_EQ(rig.withStatus([](EngineStatus& s) { return s.modelPending; }), 1);
    rig.organ.startWorker();
    ASSERT_TRUE(rig.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rig.organ.stopWorker();
    EXPECT_EQ(rig.organ.rebuildCount(), 1u);
    EXPECT_EQ(rig.withStatus([](EngineStatus& s) { return s.modelPending; }), 0);
    EXPECT_GT(rig.playPeak(true), 0.02f);
  }
  {
    // Off line: the worker leaves building to the render call.
    Rig rig;
    rig.organ.startWorker();
    ASSERT_TRUE(rig.waitFor(1));
    SamplesChunk c;
    c.allocate(2, 256);
    rig.organ.render(c, false);
    rig.organ.setParams(quiet, true);
    rig.organ.setParams(loud, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.organ.rebuildCount(), 1u);
    rig.organ.render(c, false);
    EXPECT_EQ(rig.organ.rebuildCount(), 2u);
    EXPECT_GT(rig.playPeak(false), 0.02f);
    rig.organ.stopWorker();
  }
}

class TickCounter : public sigslot::HasSlots {
 public:
  void onTick() {
    uint64_t ns = 0;
    monotonicNanoseconds(ns);
    times.push_back(static_cast<double>(ns) * 1e-9);
    count.fetch_add(1);
  }
  // times is the worker's until it is joined; count may be polled meanwhile.
  std::vector<double> times;
  std::atomic<size_t> count{0};
};

// The worker started over a tiny organ, its ticks counted by `ticks`.
void startCountingTicks(Rig& rig, TickCounter& ticks) {
  rig.organ.setParams(tinyOrgan(), false);
  rig.organ.tickListeners.connect(&ticks, &TickCounter::onTick);
  rig.organ.startWorker();
}

TEST(Vorgan, TicksComeAtMostSeventyTimesASecondEvenWithNothingPending) {
  Rig rig;
  TickCounter ticks;
  startCountingTicks(rig, ticks);
  // Twenty ticks, about 0.3 s when the worker keeps its pace, however late it runs.
  while (ticks.count.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rig.organ.stopWorker();
  // The slot runs a little after the worker read its clock, so single intervals jitter; their
  // mean cannot, and a tick per wait (14 ms) would pull it below the limit.
  const size_t n = ticks.times.size();
  ASSERT_GE(n, 5u);
  EXPECT_GT((ticks.times[n - 1] - ticks.times[0]) / static_cast<double>(n - 1),
            Vorgan::kTickSeconds - 0.0002);
  EXPECT_EQ(rig.organ.rebuildCount(), 1u);
}

// While no block is rendered (no device runs) the worker ticks at the idle pace, so a waiting
// program costs next to no processor; blocks bring the normal pace back.
TEST(Vorgan, WithoutBlocksTheWorkerTicksAtTheIdlePaceAndBlocksBringTheNormalPaceBack) {
  Rig rig;
  TickCounter ticks;
  startCountingTicks(rig, ticks);
  while (ticks.count.load() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // An audio thread: a block every 3 ms from here on.
  std::atomic<bool> playing{true};
  const size_t idleTicks = ticks.count.load();
  std::thread audio([&] {
    SamplesChunk c;
    c.allocate(2, 256);
    while (playing.load()) {
      rig.organ.render(c, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  while (ticks.count.load() < idleTicks + 25)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  playing.store(false);
  audio.join();
  rig.organ.stopWorker();
  const std::vector<double>& t = ticks.times;
  // Idle: the ticks after the first two (which keep the normal pace after a start) are at
  // least one idle wait apart; a loaded machine only makes them further apart.
  const double idleMean = (t[idleTicks - 1] - t[2]) / static_cast<double>(idleTicks - 3);
  EXPECT_GT(idleMean, Vorgan::kIdleWaitMs * 1e-3 - 0.002);
  // Playing: the last twenty ticks come at the normal pace, far below the idle wait.
  const size_t n = t.size();
  const double playingMean = (t[n - 1] - t[n - 21]) / 20.0;
  EXPECT_LT(playingMean, Vorgan::kIdleWaitMs * 1e-3 * 0.6);
  EXPECT_GT(playingMean, Vorgan::kTickSeconds - 0.0002);
}

TEST(Vorgan, StopStatesComeFromTheEngineAndUnknownRowsAreOff) {
  Rig rig;
  Param p = tinyOrgan();
  p.output.all_stop_switch = {{false}};
  rig.organ.setParams(p, false);
  SamplesChunk c;
  c.allocate(2, 256);
  rig.organ.postAction(EngineEvent::stopChange(0, 0, true, 0));
  rig.organ.render(c, true);
  EXPECT_FALSE(rig.organ.isStopOn(0, 0));  // not reported yet
  TickCounter ticks;
  rig.organ.tickListeners.connect(&ticks, &TickCounter::onTick);
  rig.organ.startWorker();
  // The reader shapes the records it hands back, so the state shows from the chunks
  // rendered after its first tick, and is read by a tick begun after such a chunk: the
  // second one counted from it, since the first may have read before it.
  while (ticks.count.load() < 1) {
    rig.organ.render(c, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  rig.organ.render(c, true);
  const size_t rendered = ticks.count.load();
  while (ticks.count.load() < rendered + 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rig.organ.stopWorker();
  EXPECT_TRUE(rig.organ.isStopOn(0, 0));
  const struct {
    unsigned row, stop;
  } unknown[] = {{0, 1}, {1, 0}, {7, 7}, {~0u, 0}};
  for (const auto& u : unknown) EXPECT_FALSE(rig.organ.isStopOn(u.row, u.stop)) << u.row;
}

TEST(Vorgan, PostActionReportsAFullQueue) {
  Rig rig;
  rig.organ.setParams(tinyOrgan(), false);
  EngineEvent e;
  e.type = EngineEvent::KeyDown;
  e.note = 61;
  int32_t accepted = 0;
  for (size_t i = 0; i < EngineEventQueue::kCapacity; ++i) accepted += rig.organ.postAction(e);
  EXPECT_EQ(accepted, static_cast<int32_t>(EngineEventQueue::kCapacity));
  EXPECT_EQ(rig.organ.postAction(e), 0);
  // A reset empties the queue before queueing itself.
  EXPECT_EQ(rig.organ.resetEngine(), 1);
  EXPECT_EQ(rig.organ.postAction(e), 1);
}

// The organ as the MIDI dispatcher drives it, and the parser's route into the dispatcher.
struct MidiLink : IOrganFacade, sigslot::HasSlots {
  Vorgan* organ = nullptr;
  MidiDispatcher* dispatcher = nullptr;
  int32_t postAction(const EngineEvent& e) override { return organ->postAction(e); }
  bool isStopOn(uint32_t row, uint32_t stop) override { return organ->isStopOn(row, stop); }
  void onMessage(const MidiMsg& m, uint32_t t) { dispatcher->dispatch(m, t); }
};

TEST(Vorgan, MidiFloodAroundNotesLeavesNoKeyHeld) {
  const test::ChildResult r = test::runInChild([] {
    Rig rig;
    rig.organ.setParams(tinyOrgan(), false);
    AllUserParams params;
    MidiLink link;
    MidiDispatcher dispatcher(&link, &params);
    MidiParser parser;
    link.organ = &rig.organ;
    link.dispatcher = &dispatcher;
    parser.messages.connect(&link, &MidiLink::onMessage);
    dispatcher.flush();  // this thread plays the audio thread

    auto send = [&](uint8_t a, uint8_t b, uint8_t c, uint32_t t) {
      const uint8_t bytes[3] = {a, b, c};
      parser.parse(bytes, 3, t);
    };
    // One block: every key pressed and released again and again, each note among hundreds of
    // controllers, pressure messages and sustain pedal changes.
    SamplesChunk chunk;
    chunk.allocate(2, 256);
    for (int round = 0; round < 50; ++round) {
      for (uint8_t note = 60; note <= 65; ++note) {
        const uint32_t t = static_cast<uint32_t>(round * 4 + (note - 60) / 2);
        rig.organ.postAction(EngineEvent::sustain(127, t));
        send(0x90, note, 100, t);
        for (uint8_t k = 0; k < 40; ++k) {
          send(0xB0, 1, k, t);
          send(0xD0, k, 0, t);
          send(0xA0, note, k, t);
        }
        send(0x80, note, 0, t + 1);
        rig.organ.postAction(EngineEvent::sustain(0, t + 1));
      }
    }
    dispatcher.flush();
    for (int b = 0; b < 8; ++b) rig.organ.render(chunk, false);

    const auto& keys = rig.organ.engine().keyboardAction();
    ASSERT_EQ(keys.keyCount(0), 6u);
    for (uint32_t p = 0; p < 6; ++p) EXPECT_FALSE(keys.isKeyActive(0, p)) << p;
    EXPECT_GT(rig.organ.engine().droppedEvents(), 0u);
    EXPECT_GT(rig.organ.engine().carriedReleases(), 0u);
    std::fflush(stdout);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Failure"), std::string::npos) << r.out;
  // Reported once, however long the flood.
  const std::string report = "More events than the organ takes in one block";
  const size_t at = r.err.find(report);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(report, at + 1), std::string::npos) << r.err;
}

// The panic button sends all sounds off, all notes off and all controllers off. Each is taken
// here alone and then in the button's order, over keys held every way: by the sostenuto pedal
// (60), by the sustain pedal (62) and by a finger (64). A key pressed and let go afterwards
// (65) shows whether the sustain pedal is still down.
TEST(Vorgan, PanicEventsReleaseWhatTheyNameAndTogetherLeaveSilenceAndThePedalsUp) {
  struct Case {
    const char* name;
    std::vector<int32_t> events;
    bool sostenutoKeyHeld, sustainedKeyHeld, fingerKeyHeld, sustainStillDown;
  };
  const Case cases[] = {
      {"all sounds off", {EngineEvent::AllSoundOff}, false, false, false, false},
      // The finger's key is let go into the sustain pedal, which is still down.
      {"all notes off", {EngineEvent::AllNotesOff}, true, true, true, true},
      {"all controllers off", {EngineEvent::AllControllersOff}, false, false, true, false},
      {"the panic button",
       {EngineEvent::AllSoundOff, EngineEvent::AllNotesOff, EngineEvent::AllControllersOff},
       false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Param organ = tinyOrgan();
    organ.organ.ambientNoisePos.clear();  // silence is then exactly zero
    rig.organ.setParams(organ, false);
    SamplesChunk chunk;
    chunk.allocate(2, 256);
    const auto post = [&](int32_t type, int32_t note) {
      EngineEvent e;
      e.type = type;
      e.note = note;
      rig.organ.postAction(e);
    };
    const auto render = [&](int blocks) {
      float peak = 0.0f;
      for (int b = 0; b < blocks; ++b) {
        rig.organ.render(chunk, false);
        peak = std::fmax(peak, chunk.peakAbs());
      }
      return peak;
    };
    const auto held = [&](int note) {
      return rig.organ.engine().keyboardAction().isKeyActive(0, static_cast<uint32_t>(note - 60));
    };
    post(EngineEvent::KeyDown, 60);
    rig.organ.postAction(EngineEvent::sostenuto(127, 0));
    post(EngineEvent::KeyUp, 60);
    rig.organ.postAction(EngineEvent::sustain(127, 0));
    post(EngineEvent::KeyDown, 62);
    post(EngineEvent::KeyUp, 62);
    post(EngineEvent::KeyDown, 64);
    ASSERT_GT(render(20), 1e-3f) << "the held keys sound";
    ASSERT_TRUE(held(60) && held(62) && held(64));

    for (int32_t type : c.events) post(type, -1);
    render(1);  // the block the events land in
    EXPECT_EQ(held(60), c.sostenutoKeyHeld);
    EXPECT_EQ(held(62), c.sustainedKeyHeld);
    EXPECT_EQ(held(64), c.fingerKeyHeld);
    if (c.events.front() == EngineEvent::AllSoundOff) {
      // Cut, not released: a released pipe takes some twenty blocks to die away.
      EXPECT_LT(render(4), 1e-6f) << "silent at once";
    }
    const float later = render(200);  // a second
    if (c.sostenutoKeyHeld || c.sustainedKeyHeld || c.fingerKeyHeld)
      EXPECT_GT(later, 1e-3f) << "the keys still held sound on";
    else
      EXPECT_LT(later, 1e-6f) << "silent";

    post(EngineEvent::KeyDown, 65);
    render(2);
    post(EngineEvent::KeyUp, 65);
    render(1);
    EXPECT_EQ(held(65), c.sustainStillDown);
  }
}

TEST(Vorgan, RebuildsWhileTheAudioThreadPlaysKeepTheSoundFinite) {
  Rig rig;
  rig.organ.setParams(tinyOrgan(), false);
  rig.organ.startWorker();
  std::atomic<bool> done{false};
  std::thread audio([&] {
    SamplesChunk c;
    c.allocate(2, 128);
    EngineEvent e;
    e.type = EngineEvent::KeyDown;
    int n = 0;
    while (!done.load()) {
      e.note = 60 + (n % 6);
      e.type = (n++ % 2) ? EngineEvent::KeyUp : EngineEvent::KeyDown;
      rig.organ.postAction(e);
      rig.organ.render(c, true);
      for (uint32_t ch = 0; ch < 2; ++ch)
        for (uint32_t i = 0; i < 128; ++i) ASSERT_TRUE(std::isfinite(c.channel(ch)[i]));
    }
  });
  for (int i = 0; i < 6; ++i) {
    rig.organ.setParams(tinyOrgan(-1.0f - static_cast<float>(i)), true);
    ASSERT_TRUE(rig.waitFor(2 + i));
  }
  done.store(true);
  audio.join();
  rig.organ.stopWorker();
}

}  // namespace
}  // namespace vesk
