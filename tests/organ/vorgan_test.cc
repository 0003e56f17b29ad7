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
#include "eng/modeled_organ.h"
#include "eng/organ_engine.h"
#include "eng/param_file.h"
#include "tests/organ/tiny_organ.h"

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
  bool waitFor(uint64_t rebuilds, double seconds = 20.0) {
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

TEST(Vorgan, TicksComeAtMostSeventyTimesASecondEvenWithNothingPending) {
  Rig rig;
  rig.organ.setParams(tinyOrgan(), false);
  TickCounter ticks;
  rig.organ.tickListeners.connect(&ticks, &TickCounter::onTick);
  rig.organ.startWorker();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rig.organ.stopWorker();
  // The slot runs a little after the worker read its clock, so single intervals jitter; their
  // mean cannot, and a tick per wait (14 ms) would pull it below the limit.
  const size_t n = ticks.times.size();
  ASSERT_GE(n, 5u);
  EXPECT_GT((ticks.times[n - 1] - ticks.times[0]) / static_cast<double>(n - 1),
            Vorgan::kTickSeconds - 0.0002);
  EXPECT_EQ(rig.organ.rebuildCount(), 1u);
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
  // rendered after its first tick.
  while (ticks.count.load() < 3) {
    rig.organ.render(c, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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
