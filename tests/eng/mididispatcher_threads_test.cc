// The dispatcher's thread design under load: an audio thread dispatching device MIDI and
// flushing once per block, an on-screen keyboard thread dispatching through the queue, and a
// worker rebuilding the mapping table, all at once. VESK_DISPATCH_SECONDS sets the duration
// (default 3 s; the long form runs 10 s under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "eng/all_user_params.h"
#include "eng/mididispatcher.h"
#include "tests/eng/recording_organ.h"

namespace vesk {
namespace {

constexpr uint32_t kMaxIds = 1u << 22;

// Counts the events posted for each message id (the message's time); audio thread only.
class CountingOrgan : public IOrganFacade {
 public:
  CountingOrgan() : seen(kMaxIds, 0) {}
  int32_t postAction(const EngineEvent& e) override {
    const uint32_t id = static_cast<uint32_t>(e.time);
    if (id < kMaxIds && seen[id] < 255) ++seen[id];
    if (id % 2 == 1) keyboardProcessed.fetch_add(1, std::memory_order_release);
    return 1;
  }
  bool isStopOn(uint32_t, uint32_t) override { return false; }

  std::vector<uint8_t> seen;
  std::atomic<uint32_t> keyboardProcessed{0};
};

TEST(MidiDispatcherThreads, KeyboardAndRebuildsAgainstAudioLoseAndDoubleNothing) {
  CountingOrgan organ;
  AllUserParams params;
  MidiDispatcher dispatcher(&organ, &params);
  dispatcher.registerAction(new test::TestPedalAction(&organ, true));
  dispatcher.syncMappings();

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> deviceSent{0};
  std::atomic<uint32_t> keyboardSent{0};
  std::atomic<uint32_t> rebuilds{0};

  std::thread audio([&] {
    uint32_t id = 2;  // even ids
    while (!stop.load(std::memory_order_acquire) && id + 8 < kMaxIds) {
      dispatcher.dispatch(MidiMsg(MidiMsg::NoteOn, id % 128, 64, 7, 0), id);
      id += 2;
      dispatcher.dispatch(MidiMsg(MidiMsg::Controller, 64, 127, 7, 0), id);
      id += 2;
      dispatcher.dispatch(MidiMsg(MidiMsg::NoteOff, id % 128, 0, 7, 0), id);
      id += 2;
      dispatcher.flush();
      deviceSent.store(id, std::memory_order_release);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::thread keyboard([&] {
    uint32_t id = 1;  // odd ids
    uint32_t sent = 0;
    while (!stop.load(std::memory_order_acquire) && id + 2 < kMaxIds) {
      // Keep well inside the queue's capacity: the test is about races, not overflow.
      if (sent - organ.keyboardProcessed.load(std::memory_order_acquire) > 256) {
        std::this_thread::yield();
        continue;
      }
      dispatcher.dispatch(MidiMsg(sent % 2 == 0 ? MidiMsg::NoteOn : MidiMsg::NoteOff,
                                  static_cast<int32_t>(id % 128), 100, 7, 1),
                          id);
      id += 2;
      ++sent;
      keyboardSent.store(sent, std::memory_order_release);
    }
  });
  std::thread worker([&] {
    uint32_t i = 0;
    while (!stop.load(std::memory_order_acquire)) {
      {
        AllUserParams::EditLock edit(params, AllUserParams::kPartMappings);
        MidiMappings& m = params.mappings();
        m = MidiMappings();
        m.setName("set " + std::to_string(i));
        if (i % 2 == 0) {
          MidiMapping sustain;
          sustain.source = MidiMsg(MidiMsg::Controller, 64, 0, 7, -1);
          sustain.target = MidiMappingTarget::sustainPedal();
          m.setMapping(sustain, true);
        }
        m.sort();
      }
      dispatcher.syncMappings();
      rebuilds.fetch_add(1, std::memory_order_relaxed);
      ++i;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  // At least the set duration, and then until every thread has done enough rounds to have
  // met the others often: a slow machine (two cores under ThreadSanitizer) runs longer rather
  // than checking less. The cap only keeps a stalled thread from hanging the suite.
  const char* seconds = std::getenv("VESK_DISPATCH_SECONDS");
  const auto start = std::chrono::steady_clock::now();
  const auto least = std::chrono::duration<double>(seconds != nullptr ? std::atof(seconds) : 3.0);
  const auto cap = std::chrono::seconds(240);
  auto enough = [&] {
    return keyboardSent.load() > 1000 && deviceSent.load() > 1000 && rebuilds.load() > 100;
  };
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if ((elapsed >= least && enough()) || elapsed >= cap) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop.store(true, std::memory_order_release);
  keyboard.join();
  worker.join();
  audio.join();
  // The keyboard's last messages are still queued: one more block takes them.
  dispatcher.flush();

  const uint32_t lastDevice = deviceSent.load();
  const uint32_t keyboardCount = keyboardSent.load();
  uint32_t lostDevice = 0;
  uint32_t doubled = 0;
  uint32_t lostKeyboard = 0;
  for (uint32_t id = 1; id < kMaxIds; ++id) {
    const uint8_t n = organ.seen[id];
    if (n > 1) ++doubled;
    if (id % 2 == 1) {
      if (id < 2 * keyboardCount && n == 0) ++lostKeyboard;
      if (id >= 2 * keyboardCount && n != 0) ++doubled;  // never sent
    } else if (id >= 2 && id < lastDevice && n == 0) {
      ++lostDevice;
    }
  }
  EXPECT_GT(keyboardCount, 1000u);
  EXPECT_GT(lastDevice, 1000u);
  EXPECT_GT(rebuilds.load(), 100u);
  EXPECT_EQ(doubled, 0u);
  EXPECT_EQ(lostKeyboard, 0u);
  // A rebuild keeps the message the audio thread holds back: nothing goes missing.
  EXPECT_EQ(lostDevice, 0u);
}

}  // namespace
}  // namespace vesk
