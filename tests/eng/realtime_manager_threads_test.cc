// The whole engine under its three kinds of threads: a builder rebuilding and reading the
// status, the audio thread rendering, and a producer posting events. Under ThreadSanitizer
// this shows the engine shares nothing but its exchange words and the queue's mutex.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "eng/realtime_manager.h"
#include "tests/eng/standins/organ_standins.h"

namespace vesk {
namespace realtime_manager_threads_test {

using Engine = RealTimeOrganEngine<standin::Parts>;

TEST(RealTimeOrganEngine, RebuildsEventsAndStatusWhileRendering) {
  Param p;
  Param::Model kb;
  for (int n = 36; n < 97; ++n) kb.notes.push_back(float(n));
  kb.stops = {{"a", {0}}, {"b", {1}}, {"c", {2}}};
  kb.ranks.resize(3);
  p.organ.keyboards = {kb};
  p.output.final_sample_rate = 48000.0f;
  p.limiterOrder = 2;
  p.output.nchunk = 64;
  p.output.final_nb_channels = 2;
  p.output.keyb_of_channel[0] = 0;
  p.output.all_coupler_switch = {{}};
  p.output.all_stop_switch = {{}};
  p.mix.reverb.ref.id = "room";
  p.mix.limiter.enabled = 1;
  p.mix.limiter.threshold_db = -1.0f;
  p.mix.limiter.gain_db = -10.0f;
  ModeledOrgan organ;
  organ.keyCount = {61};
  organ.pipes.setShape({3}, {61});

  Engine engine;
  engine.rebuild(p, organ);
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    SamplesChunk out;
    out.allocate(2, 200);
    while (!stop.load(std::memory_order_relaxed)) engine.process(out, true);
  });
  std::thread producer([&] {
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      EngineEvent e;
      e.type = i % 2 == 0 ? EngineEvent::KeyDown : EngineEvent::KeyUp;
      e.note = 36 + (i / 2) % 61;
      e.time = i % 200;
      engine.pushEvent(e);
      if (i % 50 == 0) engine.pushEvent(EngineEvent::stopChange(0, (i / 50) % 3, i % 100 == 0, 0));
      if (i % 997 == 0) engine.pushReset();
      std::this_thread::yield();
    }
  });
  EngineStatus status;
  EngineStatus::resizeForOrgan(status, p, organ);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    p.mix.mixage_volume_db = float(i % 7) - 3.0f;
    p.output.nchunk = i % 5 == 0 ? 128 : 64;
    engine.rebuild(p, organ);
    for (int r = 0; r < 3; ++r) {
      engine.readStatus(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // On a loaded machine the audio thread may not have run since the last rebuild: it gets
  // the time it needs (the bound only catches a hang).
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine.readStatus(status);
  } while ((status.levels.frames <= 0 || status.engineTime <= 0.0) &&
           std::chrono::steady_clock::now() < bound);
  stop = true;
  audio.join();
  producer.join();
  engine.readStatus(status);
  EXPECT_GT(status.levels.frames, 0);
  EXPECT_GT(status.engineTime, 0.0);
}

}  // namespace realtime_manager_threads_test
}  // namespace vesk
