// The audio thread records every block while the message thread updates: below the caps no
// message is lost, none is duplicated, their order holds, and the audio side never allocates.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "standalone/midi_auto_record.h"
#include "tests/standalone/recorder_rig.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

TEST(MidiAutoRecordThreads, AudioThreadRecordsEveryBlockWhileTheMessageThreadUpdates) {
  constexpr int kMessages = 60000;
  constexpr int kPerBlock = 5;
  // Below the room of the hand-over vectors the audio thread must not allocate; a real audio
  // thread keeps running while the message thread lags, so lagging here means silent blocks.
  constexpr size_t kBacklog = 600;
  MidiAutoRecord rec;
  rec.startTake(MidiAutoRecord::Manual);  // never ends by itself: every message stays in it

  std::atomic<bool> produced{false};
  uint64_t allocations = 0;
  std::thread audio([&] {
    // The messages of one block, in storage prepared before counting starts.
    uint8_t bytes[kPerBlock + 1][3] = {};
    test::BlockMessage block[kPerBlock + 1];
    test::MallocCounter counter;
    int next = 0;
    while (next < kMessages) {
      size_t n = 0;
      for (int i = 0; i < kPerBlock && next < kMessages; ++i, ++next, ++n) {
        bytes[n][0] = 0x90;
        bytes[n][1] = static_cast<uint8_t>(next % 128);
        bytes[n][2] = static_cast<uint8_t>(1 + (next / 128) % 127);
        block[n] = {bytes[n], 3, static_cast<int>(n * 50)};
      }
      bytes[n][0] = 0xF8;  // a clock tick, never recorded
      block[n] = {bytes[n], 1, 0};
      ++n;
      rec.recordBlock(test::BlockMidi{block, n}, 256, 1.0 / 48000);
      while (rec.incoming.size() > kBacklog) {
        std::this_thread::yield();
        rec.recordBlock(test::BlockMidi{}, 256, 1.0 / 48000);
      }
    }
    // Hand the last messages over before saying so.
    while (!rec.incoming.empty()) {
      std::this_thread::yield();
      rec.recordBlock(test::BlockMidi{}, 256, 1.0 / 48000);
    }
    allocations = counter.count() + counter.frees();
    produced.store(true, std::memory_order_release);
  });

  for (;;) {
    const bool done = produced.load(std::memory_order_acquire);
    rec.update();
    if (done) break;
    std::this_thread::yield();
  }
  audio.join();

  EXPECT_EQ(allocations, 0u);
  ASSERT_EQ(rec.take.events.size(), static_cast<size_t>(kMessages));
  int outOfOrder = 0;
  double previous = 0;
  for (int i = 0; i < kMessages; ++i) {
    const MidiSequence::Event& e = rec.take.events[i];
    if (e.bytes[0] != 0x90 || e.bytes[1] != i % 128 || e.bytes[2] != 1 + (i / 128) % 127 ||
        e.time < previous)
      ++outOfOrder;
    previous = e.time;
  }
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_TRUE(rec.pending.empty());
  EXPECT_EQ(rec.state, MidiAutoRecord::Manual);
}

}  // namespace
}  // namespace vesk
