#include "eng/waveform_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/eng/expect_fatal.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace waveform_history_test {

constexpr int32_t kKey = WaveformHistory::kProcKey;
constexpr uint64_t kLength = 4096;

struct Listener : sigslot::HasSlots {
  int calls = 0;
  void onUpdated() { ++calls; }
};

struct Rig {
  RtUpdatableManager m;
  WaveformHistory h{&m, kLength};
  SamplesChunk chunk;
  float next = 1.0f;  // running sample value, so order and losses show

  Rig() {
    chunk.allocate(2, 4096);
    rebuild(2, 48000);
  }
  void rebuild(uint32_t channels, uint32_t rate) {
    m.beginUpdate();
    h.addStream(kKey, channels, rate);
    h.publish();
    m.commitUpdate();
    adopt();
    m.reclaimFreed();
  }
  void adopt() {
    m.enterRealTimeThread();
    if (m.acquireForBlock()) h.rtUpdate();
    m.releaseIndex();
    m.leaveRealTimeThread();
  }
  // A block counting up on channel 0 and down on channel 1; `level` 0 gives silence.
  void push(uint32_t frames, float level = 1.0f) {
    chunk.frames = frames;
    for (uint32_t i = 0; i < frames; ++i, next += 1.0f) {
      chunk.channel(0)[i] = level * next;
      chunk.channel(1)[i] = -level * next;
    }
    h.push(kKey, chunk);
  }
  WaveformHistory::StreamBuffer& stream() { return *h.stream(kKey); }
};

TEST(WaveformHistory, CollectedBlocksFillTheRingInOrderAndWrap) {
  Rig rig;
  Listener listener;
  rig.h.updated.connect(&listener, &Listener::onUpdated);
  for (int b = 0; b < 3; ++b) rig.push(64);
  rig.h.collect();
  auto& s = rig.stream();
  EXPECT_EQ(s.writePosition, 192u);
  EXPECT_EQ(s.filled, 192u);
  for (uint32_t i = 0; i < 192; ++i) {
    ASSERT_EQ(s.history.channel(0)[i], float(i + 1));
    ASSERT_EQ(s.history.channel(1)[i], -float(i + 1));
  }
  EXPECT_EQ(rig.h.updateCount(), 1);
  EXPECT_EQ(listener.calls, 1);

  // 4000 more frames wrap the 4096-frame ring.
  for (int b = 0; b < 62; ++b) rig.push(64);
  rig.push(32);
  rig.h.collect();
  EXPECT_EQ(s.totalWritten, 192u + 62 * 64 + 32);
  EXPECT_EQ(s.filled, kLength);
  EXPECT_EQ(s.writePosition, (192u + 62 * 64 + 32) % kLength);
  const uint64_t last = s.writePosition == 0 ? kLength - 1 : s.writePosition - 1;
  EXPECT_EQ(s.history.channel(0)[last], float(s.totalWritten));
  EXPECT_EQ(s.history.channel(0)[s.writePosition], float(s.totalWritten - kLength + 1));
  rig.h.collect();  // nothing new: no update counted, the signal still fires
  EXPECT_EQ(rig.h.updateCount(), 2);
  EXPECT_EQ(listener.calls, 3);
}

TEST(WaveformHistory, BlockPushedWhileTheReaderHoldsTheBufferWaitsInOrder) {
  Rig rig;
  auto& s = rig.stream();
  std::atomic<int> phase{0};
  std::thread reader([&] {
    s.mutex.lock();
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    s.mutex.unlock();
    phase = 3;
  });
  while (phase.load() != 1) std::this_thread::yield();
  rig.push(64);  // the mutex is busy: kept pending
  EXPECT_EQ(s.pending.frames, 64u);
  phase = 2;
  while (phase.load() != 3) std::this_thread::yield();
  reader.join();
  rig.push(64);
  rig.h.collect();
  EXPECT_EQ(s.totalWritten, 128u);
  for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(s.history.channel(0)[i], float(i + 1));
}

TEST(WaveformHistory, FramesBeyondTheHandOverChunkAreDropped) {
  Rig rig;
  for (int b = 0; b < 600; ++b) rig.push(64);
  rig.h.collect();
  EXPECT_EQ(rig.stream().totalWritten, WaveformHistory::kChunkFrames);
  // Oversized blocks are dropped whole; the ring's oldest frames are the first pushed.
  EXPECT_EQ(rig.stream().history.channel(0)[0], float(32768 - 4096 + 1));
}

TEST(WaveformHistory, RebuildKeepsOrReplacesTheStream) {
  Rig rig;
  rig.push(64);
  rig.h.collect();
  WaveformHistory::StreamBuffer* first = rig.h.stream(kKey);
  rig.rebuild(2, 48000);
  EXPECT_EQ(rig.h.stream(kKey), first);
  EXPECT_EQ(first->totalWritten, 64u);

  rig.rebuild(2, 44100);
  WaveformHistory::StreamBuffer* second = rig.h.stream(kKey);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->totalWritten, 0u);
  EXPECT_EQ(second->sampleRate, 44100u);
  // The old buffer waits until the audio thread has adopted a list published after it left.
  EXPECT_EQ(rig.h.retiredCount(), 1u);
  rig.rebuild(4, 44100);
  EXPECT_EQ(rig.h.retiredCount(), 2u);
  // A new ring is silent on every channel.
  const SamplesChunk& ring = rig.h.stream(kKey)->history;
  ASSERT_EQ(ring.channels, 4u);
  EXPECT_GE(ring.stride, kLength);
  for (uint32_t c = 0; c < 4; ++c)
    for (uint64_t i = 0; i < kLength; ++i) ASSERT_EQ(ring.channel(c)[i], 0.0f) << c << ":" << i;
  rig.rebuild(4, 44100);  // nothing new to publish; the audio thread is past `first`
  EXPECT_EQ(rig.h.retiredCount(), 1u);
  rig.push(64);                         // a 2-channel block no longer fits the stream
  rig.h.collect();
  EXPECT_EQ(rig.h.stream(kKey)->totalWritten, 0u);
}

TEST(WaveformHistory, SilenceAccumulatesAndAutoFreezeHoldsTheRing) {
  Rig rig;
  for (int i = 0; i < 100; ++i) {
    rig.push(48, 0.0f);
    rig.h.collect();
    ASSERT_NEAR(rig.h.silenceSeconds(), 0.001 * (i + 1), 1e-5);
  }
  rig.push(48);
  rig.h.collect();
  EXPECT_EQ(rig.h.silenceSeconds(), 0.0f);

  rig.h.setAutoFreeze(true);
  auto& s = rig.stream();
  rig.push(3200, 0.0f);  // 0.067 s of silence is still written
  rig.h.collect();
  const uint64_t written = s.totalWritten;
  rig.push(64, 0.0f);
  rig.h.collect();
  EXPECT_EQ(s.totalWritten, written);
  rig.push(64);
  rig.h.collect();
  EXPECT_EQ(s.totalWritten, written + 64);
  EXPECT_EQ(rig.h.silenceSeconds(), 0.0f);
}

TEST(WaveformHistory, PushingDoesNotAllocate) {
  Rig rig;
  test::MallocCounter counter;
  for (int b = 0; b < 100; ++b) rig.h.push(kKey, rig.chunk);
  rig.h.push(123, rig.chunk);  // unknown key: ignored
  EXPECT_EQ(counter.count(), 0u);
}

TEST(WaveformHistory, PushBeforeAnyListIsAnInternalError) {
  test::expectInternalError(
      [] {
        RtUpdatableManager m;
        WaveformHistory h(&m, kLength);
        SamplesChunk c;
        c.allocate(2, 8);
        h.push(kKey, c);
      },
      "eng/rtupdatable.h:201");
}

// The audio thread pushes and adopts new lists while the message thread collects and the
// engine replaces the stream: the collected frames keep their order.
TEST(WaveformHistory, AudioReaderAndRebuildsRunTogether) {
  RtUpdatableManager m;
  WaveformHistory h(&m, kLength);
  m.beginUpdate();
  h.addStream(kKey, 2, 48000);
  h.publish();
  m.commitUpdate();
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    SamplesChunk c;
    c.allocate(2, 32);
    // One value per block: a float counts blocks exactly far beyond what the test reaches.
    float v = 1.0f;
    // As the engine does, nothing is pushed before a list was adopted: a commit that takes
    // back an update the audio thread has not seen yet leaves its first blocks without one.
    bool adopted = false;
    while (!stop.load()) {
      m.enterRealTimeThread();
      if (m.acquireForBlock()) {
        h.rtUpdate();
        adopted = true;
      }
      for (uint32_t i = 0; i < 32; ++i) c.channel(0)[i] = c.channel(1)[i] = v;
      v += 1.0f;
      if (adopted) h.push(kKey, c);
      m.releaseIndex();
      m.leaveRealTimeThread();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::atomic<bool> bad{false};
  std::thread reader([&] {
    while (!stop.load()) {
      h.collect();
      MutexLock lock(h.tableMutex());
      auto* s = h.stream(kKey);
      const uint64_t n = std::min<uint64_t>(s->filled, s->historyLength);
      for (uint64_t i = 1; i < n; ++i) {
        const uint64_t a = (s->writePosition + s->historyLength - n + i - 1) % s->historyLength;
        const uint64_t b = (a + 1) % s->historyLength;
        if (!(s->history.channel(0)[b] >= s->history.channel(0)[a])) bad = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < 20; ++i) {
    m.beginUpdate();
    h.addStream(kKey, 2, i % 2 ? 44100 : 48000);
    h.publish();
    m.commitUpdate();
    m.reclaimFreed();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  audio.join();
  reader.join();
  m.reclaimFreed();
  EXPECT_FALSE(bad.load());
}

}  // namespace waveform_history_test
}  // namespace vesk
