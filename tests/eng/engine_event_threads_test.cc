// Three producers post at once while the audio thread takes chunks: nothing is lost or
// duplicated below the capacity, and each producer's events keep their order.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "eng/engine_event.h"

namespace vesk {
namespace {

TEST(EngineEventQueue, ThreeProducersPostWhileTheAudioThreadTakesChunks) {
  constexpr int kPerProducer = 3000;
  EngineEventQueue q;
  std::atomic<int> producing{3};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        EngineEvent e;
        e.type = EngineEvent::KeyDown;
        e.channel = p;
        e.note = i;
        e.time = EngineEvent::kPreviousTime;
        // Retry on a full queue so the count below is exact.
        while (q.push(e) == 0) std::this_thread::yield();
      }
      --producing;
    });
  }
  std::vector<int> next(3, 0);
  int outOfOrder = 0, total = 0;
  for (;;) {
    const bool done = producing.load() == 0;
    q.takeForChunk();
    EngineEvent e;
    while (q.popDue(INT64_MAX, e)) {
      if (e.note != next[e.channel]) ++outOfOrder;
      next[e.channel] = e.note + 1;
      ++total;
    }
    if (done) break;
    std::this_thread::yield();
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, 3 * kPerProducer);
  EXPECT_EQ(outOfOrder, 0);
}

}  // namespace
}  // namespace vesk
