// The building thread publishes updates at random moments while an audio thread adopts them.
// Run under ThreadSanitizer this proves the exchange race-free; the counters prove that no
// payload is freed on the audio thread and that every payload is freed in the end.
// VESK_HANDOVER_SECONDS sets the duration (default 3 s).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "bas/threads.h"
#include "eng/rtupdatable.h"

namespace vesk {
namespace {

std::atomic<int64_t> livePayloads{0};
std::atomic<int64_t> freedOnAudioThread{0};
std::atomic<bool> audioThreadKnown{false};
ThreadId audioThread;

struct Data : RtUpdatable::Payload {
  explicit Data(uint64_t s) : serial(s), table(64, static_cast<float>(s)) { ++livePayloads; }
  ~Data() override {
    if (audioThreadKnown.load() && pthread_equal(audioThread, currentThreadId()))
      ++freedOnAudioThread;
    --livePayloads;
  }
  uint64_t serial;
  std::vector<float> table;  // read by the audio thread: a freed payload would show up here
};

struct Part : RtUpdatable {
  explicit Part(RtUpdatableManager* m) : RtUpdatable(m) {}
};

double durationSeconds() {
  const char* s = std::getenv("VESK_HANDOVER_SECONDS");
  const double d = s ? std::atof(s) : 3.0;
  return d > 0 ? d : 3.0;
}

TEST(HandOverStress, RandomCommitsWhileAudioThreadAdopts) {
  constexpr int kParts = 5;
  uint64_t commits = 0, blocksWithUpdate = 0, staleAdoptions = 0, badReads = 0;
  {
    RtUpdatableManager manager;
    std::vector<std::unique_ptr<Part>> parts;
    for (int i = 0; i < kParts; ++i) parts.push_back(std::make_unique<Part>(&manager));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> adopted{0};  // blocksWithUpdate as the committing thread sees it
    std::thread audio([&] {
      audioThread = currentThreadId();
      audioThreadKnown = true;
      std::vector<uint64_t> lastSerial(kParts, 0);
      std::minstd_rand rng(7);
      while (!stop.load(std::memory_order_relaxed)) {
        manager.enterRealTimeThread();
        if (manager.acquireForBlock()) {
          ++blocksWithUpdate;
          adopted.fetch_add(1, std::memory_order_relaxed);
          for (auto& p : parts) p->adoptNewPayload(RtUpdatable::kAdoptReplace);
        }
        manager.releaseIndex();
        for (int i = 0; i < kParts; ++i) {
          const Data* d = parts[i]->current<Data>();
          if (d == nullptr) continue;
          if (d->serial < lastSerial[i]) ++staleAdoptions;
          lastSerial[i] = d->serial;
          for (float v : d->table)
            if (v != static_cast<float>(d->serial)) ++badReads;
        }
        manager.leaveRealTimeThread();
        if (rng() % 4 == 0) std::this_thread::yield();
      }
    });

    std::minstd_rand rng(42);
    uint64_t serial = 0;
    // At least the set duration, and then until both threads have done enough to have met
    // often: a loaded machine runs longer rather than checking less. The cap only catches a
    // stalled thread.
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(durationSeconds());
    const auto cap = start + std::chrono::seconds(240);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if ((now >= end && commits > 100 && adopted.load(std::memory_order_relaxed) > 10) ||
          now >= cap)
        break;
      manager.beginUpdate();
      for (auto& p : parts)
        if (rng() % 3 != 0) p->setPayload(new Data(++serial));
      manager.commitUpdate();
      ++commits;
      switch (rng() % 4) {
        case 0: break;  // commit again at once: exercises the fold of an unconsumed update
        case 1: std::this_thread::yield(); break;
        default: std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
      }
    }
    stop = true;
    audio.join();
    EXPECT_GT(livePayloads.load(), 0);
  }
  EXPECT_GT(commits, 100u);
  EXPECT_GT(blocksWithUpdate, 10u);
  EXPECT_EQ(staleAdoptions, 0u);
  EXPECT_EQ(badReads, 0u);
  EXPECT_EQ(freedOnAudioThread.load(), 0);
  EXPECT_EQ(livePayloads.load(), 0);
}

}  // namespace
}  // namespace vesk
