// The audio thread publishes while a reader merges at its own pace: no frame is lost or
// counted twice, and neither side waits.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "eng/engine_status.h"

namespace vesk {
namespace {

TEST(EngineStatusExchange, ConcurrentWriterAndReaderLoseNoFrames) {
  EngineStatusExchange x;
  EngineStatus out;
  out.keys.assign(2, std::vector<uint32_t>(61, 0u));
  out.stops.assign(2, std::vector<bool>(12, false));
  x.read(out);
  std::atomic<bool> stop{false};
  uint64_t written = 0, pending = 0;
  // Keeps unpublished chunks like the engine does, and retries them at the next chunk.
  auto chunk = [&](uint32_t frames) {
    pending += frames;
    EngineStatusRecord* r = x.beginPublish();
    if (r == nullptr) return;
    const float cp[4] = {0.5f, 0.5f, 0, 0};
    r->addLevels(static_cast<uint32_t>(pending), 0.5f, cp, 0.9f);
    for (auto& k : r->keys) k[3] ^= 0x80000000u;
    x.endPublish();
    pending = 0;
  };
  // A bounded amount of audio, so the frame counts stay in range however the two threads are
  // scheduled.
  std::thread writer([&] {
    for (uint32_t i = 0; i < 1000000; ++i) {
      chunk(64 + i % 64);
      written += 64 + i % 64;
    }
    stop = true;
  });
  for (int i = 0; !stop.load(); ++i) {
    x.read(out);
    if (i % 7 == 0) std::this_thread::yield();
  }
  writer.join();
  for (int i = 0; i < 4 && pending != 0; ++i) {
    x.read(out);
    chunk(0);
  }
  x.read(out);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(static_cast<uint64_t>(out.levels.frames), written);
}

}  // namespace
}  // namespace vesk
