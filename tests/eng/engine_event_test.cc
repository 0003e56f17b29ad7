/*
 * Tests the layout and constructors of EngineEvent and the path of events through
 * EngineEventQueue. Events enter through push, which answers 1 when it accepts one and 0 when it
 * refuses; takeForChunk takes what is queued over for a chunk, and popDue then hands it out in
 * time order up to a given frame. The tests keep to that order of calls, on one thread. A full
 * queue may refuse onsets, but releases have to get through, and much of the code checks that
 * difference.
 */
#include "eng/engine_event.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

// Fields not set here keep their defaults, among them keyboard, bit and stop at -1.
EngineEvent keyDown(int32_t note, int64_t time) {
  EngineEvent e;
  e.type = EngineEvent::KeyDown;
  e.note = note;
  e.time = time;
  return e;
}

// Drains everything due up to `last` as (note, time) pairs.
std::vector<std::pair<int32_t, int64_t>> drain(EngineEventQueue& q, int64_t last) {
  std::vector<std::pair<int32_t, int64_t>> out;
  EngineEvent e;
  while (q.popDue(last, e)) out.emplace_back(e.note, e.time);
  return out;
}

TEST(EngineEvent, RecordLayoutAndDefaults) {
  // These are fixed numbers, so a field that shifts time or on, or grows the record past 40 bytes,
  // fails here.
  EXPECT_EQ(sizeof(EngineEvent), 40u);
  EXPECT_EQ(offsetof(EngineEvent, time), 16u);
  EXPECT_EQ(offsetof(EngineEvent, on), 36u);
  const EngineEvent e;
  EXPECT_EQ(e.type, -1);
  EXPECT_EQ(e.note, -1);
  EXPECT_EQ(e.keyboard, -1);
  EXPECT_EQ(e.bit, -1);
  EXPECT_EQ(e.stop, -1);
}

TEST(EngineEvent, ProducerConstructors) {
  const EngineEvent s = EngineEvent::stopChange(2, 5, true, 17);
  EXPECT_EQ(s.type, EngineEvent::StopChange);
  EXPECT_EQ(s.keyboard, 2);
  EXPECT_EQ(s.stop, 5);
  EXPECT_EQ(s.on, 1);
  EXPECT_EQ(s.time, 17);
  EXPECT_EQ(s.channel, 0);
  EXPECT_EQ(s.bit, -1);
  // The pedals switch at 64: a value of 63 still gives on = 0, and 64 gives on = 1.
  const struct {
    int32_t value;
    uint8_t on;
  } pedals[] = {{0, 0}, {63, 0}, {64, 1}, {127, 1}};
  for (const auto& p : pedals) {
    const EngineEvent u = EngineEvent::sustain(p.value, 3);
    const EngineEvent o = EngineEvent::sostenuto(p.value, 3);
    EXPECT_EQ(u.type, EngineEvent::Sustain);
    EXPECT_EQ(o.type, EngineEvent::Sostenuto);
    EXPECT_EQ(u.on, p.on) << p.value;
    EXPECT_EQ(o.on, p.on) << p.value;
    EXPECT_EQ(u.channel, 0xffff);
    EXPECT_EQ(u.time, 3);
  }
}

// Notes 2 and 4 share time 10, and notes 1 and 3 share time 50. Each pair has to come out as it
// was pushed, so a sort that swaps equal times fails.
TEST(EngineEventQueue, OrdersByTimeThenByQueueOrder) {
  EngineEventQueue q;
  q.push(keyDown(1, 50));
  q.push(keyDown(2, 10));
  q.push(keyDown(3, 50));
  q.push(keyDown(4, 10));
  q.push(keyDown(5, 0));
  q.takeForChunk();
  EXPECT_EQ(drain(q, 1000), (std::vector<std::pair<int32_t, int64_t>>{
                                {5, 0}, {2, 10}, {4, 10}, {1, 50}, {3, 50}}));
}

TEST(EngineEventQueue, PopsOnlyEventsDueAndDiscardsLeftoversAtTheNextChunk) {
  EngineEventQueue q;
  q.push(keyDown(1, 5));
  q.push(keyDown(2, 70));
  q.push(keyDown(3, 300));
  q.takeForChunk();
  // The limit moves forward within one chunk: the event at 5 is due by 63, the one at 70 only by
  // 127.
  EXPECT_EQ(drain(q, 63), (std::vector<std::pair<int32_t, int64_t>>{{1, 5}}));
  EXPECT_EQ(drain(q, 127), (std::vector<std::pair<int32_t, int64_t>>{{2, 70}}));
  EXPECT_EQ(q.processingCount(), 1u);
  q.takeForChunk();  // the event at 300 was beyond the chunk
  EXPECT_TRUE(drain(q, 1000).empty());
}

TEST(EngineEventQueue, PreviousTimeMarkerTakesTheTimeOfTheEventBefore) {
  EngineEventQueue q;
  q.push(keyDown(1, EngineEvent::kPreviousTime));  // first of the chunk: 0
  q.push(keyDown(2, 30));
  q.push(keyDown(3, EngineEvent::kPreviousTime));  // 30
  q.takeForChunk();
  EXPECT_EQ(drain(q, 100), (std::vector<std::pair<int32_t, int64_t>>{{1, 0}, {2, 30}, {3, 30}}));
}

TEST(EngineEventQueue, FullQueueRefusesOnsetsAndCountsThem) {
  EngineEventQueue q;
  // Times rise with i, so the front time 0 and back time 511 checked below show that the refused
  // events displaced nothing.
  for (int i = 0; i < 512; ++i) EXPECT_EQ(q.push(keyDown(i % 128, i)), 1);
  EXPECT_EQ(q.push(keyDown(0, 0)), 0);  // the 513th
  // Switching a stop on is refused like a key onset.
  EXPECT_EQ(q.push(EngineEvent::stopChange(0, 1, true, 0)), 0);
  EXPECT_EQ(q.droppedCount(), 2u);
  q.takeForChunk();
  const auto got = drain(q, 1 << 20);
  ASSERT_EQ(got.size(), 512u);
  EXPECT_EQ(got.front().second, 0);
  EXPECT_EQ(got.back().second, 511);
}

// Every event taken over `chunks` chunks of 256 frames, in the order applied.
std::vector<EngineEvent> applyChunks(EngineEventQueue& q, int chunks) {
  std::vector<EngineEvent> out;
  EngineEvent e;
  for (int c = 0; c < chunks; ++c) {
    // The events made by event() have time 100, inside the 256 frames, so popping up to 255, the
    // last frame, reaches them in the chunk that takes them.
    q.takeForChunk(256);
    while (q.popDue(255, e)) out.push_back(e);
  }
  return out;
}

EngineEvent event(int32_t type, int32_t channel, int32_t note, uint8_t on = 0) {
  EngineEvent e;
  e.type = type;
  e.channel = channel;
  e.note = note;
  e.on = on;
  e.time = 100;
  return e;
}

TEST(EngineEventQueue, ReleasesPastAFullQueueAreCarriedAndNeverOvertaken) {
  EngineEventQueue q;
  // A key pressed on every channel and note, far more than the queue holds; each is
  // released, with pedals and panic among them.
  int32_t pressed[16][128] = {};
  for (int32_t ch = 0; ch < 16; ++ch) {
    for (int32_t n = 0; n < 128; ++n) {
      // A refused press leaves its count at 0. Its release is pushed all the same and has to be
      // accepted.
      if (q.push(event(EngineEvent::KeyDown, ch, n)) == 1) ++pressed[ch][n];
      EXPECT_EQ(q.push(event(EngineEvent::KeyUp, ch, n)), 1) << ch << " " << n;
      if (n == 64) {
        EXPECT_EQ(q.push(EngineEvent::sustain(0, 7)), 1);
        EXPECT_EQ(q.push(EngineEvent::sostenuto(0, 7)), 1);
        EXPECT_EQ(q.push(event(EngineEvent::AllNotesOff, 0, -1)), 1);
        EXPECT_EQ(q.push(event(EngineEvent::AllControllersOff, 0, -1)), 1);
      }
    }
  }
  EXPECT_GT(q.droppedCount(), 0u);
  EXPECT_GT(q.carriedCount(), 0u);
  // Once a release waits, an onset would overtake it: refused.
  EXPECT_EQ(q.push(event(EngineEvent::KeyDown, 0, 0)), 0);

  // Counts the presses applied for each key and turns to -1 at its release. An accepted press
  // gives 0, 1, -1 and a refused one 0, -1. A second release finds -1 instead of the pressed count
  // and fails; a press applied after its release lifts -1 to 0, which the final loop catches.
  int32_t state[16][128] = {};
  int sustainOffs = 0, allOffs = 0;
  for (const EngineEvent& e : applyChunks(q, 8)) {
    if (e.type == EngineEvent::KeyDown) ++state[e.channel][e.note];
    if (e.type == EngineEvent::KeyUp) {
      ASSERT_EQ(state[e.channel][e.note], pressed[e.channel][e.note]) << "released before pressed";
      state[e.channel][e.note] = -1;
    }
    sustainOffs += e.type == EngineEvent::Sustain && e.on == 0;
    allOffs += e.type == EngineEvent::AllNotesOff;
  }
  for (int32_t ch = 0; ch < 16; ++ch)
    for (int32_t n = 0; n < 128; ++n) EXPECT_EQ(state[ch][n], -1) << ch << " " << n;
  // Sixteen of each were pushed, one per channel, but one is enough here, so repeated ones may be
  // merged.
  EXPECT_GE(sustainOffs, 1);
  EXPECT_GE(allOffs, 1);
  EXPECT_EQ(q.processingCount(), 0u);
  // With the carried releases applied the queue takes onsets again.
  EXPECT_EQ(q.push(event(EngineEvent::KeyDown, 0, 0)), 1);
}

TEST(EngineEventQueue, EventsWithoutEffectTakeNoRoom) {
  EngineEventQueue q;
  for (int i = 0; i < 5000; ++i) {
    // push answers 1 although the event takes no place, so 0 remains the sign of a refusal.
    EXPECT_EQ(q.push(event(i % 2 ? -1 : EngineEvent::KeyPressure, 0, 60)), 1);
    EXPECT_EQ(q.push(event(EngineEvent::KeyUp, 0xfffe, 60)), 1);  // no such channel
  }
  for (int i = 0; i < 512; ++i) EXPECT_EQ(q.push(keyDown(i % 128, i)), 1);
  EXPECT_EQ(q.droppedCount(), 0u);
  q.takeForChunk();
  EXPECT_EQ(q.processingCount(), 512u);
}

TEST(EngineEventQueue, EventsNoSubBlockReachedApplyLateInTheNextChunk) {
  EngineEventQueue q;
  q.push(event(EngineEvent::KeyDown, 0, 60));     // time 100
  q.push(event(EngineEvent::KeyUp, 0, 61));       // time 100
  EngineEvent beyond = event(EngineEvent::KeyDown, 0, 62);
  beyond.time = 300;
  q.push(beyond);
  EngineEvent releaseBeyond = event(EngineEvent::KeyUp, 0, 63);
  releaseBeyond.time = 400;
  q.push(releaseBeyond);
  // Takes the four events without moving their times. Each later call names 128 frames and moves
  // what is left over back by that much.
  q.takeForChunk(0);
  // A chunk of 128 frames inside a sub-block that started earlier: nothing is popped.
  q.takeForChunk(128);
  q.push(keyDown(64, 0));
  q.takeForChunk(128);
  // Time 100 becomes -28 and then -156 over the two calls. The release at 400 lies beyond its
  // chunk, so it counts as being on the last frame, 127, and becomes -1 and then -129. Negative
  // times are due at 0 and come out before the new onset.
  std::vector<std::pair<int32_t, int64_t>> got = drain(q, 0);
  // The onset beyond its chunk is discarded; the release beyond it is kept.
  EXPECT_EQ(got, (std::vector<std::pair<int32_t, int64_t>>{
                     {60, 100 - 256}, {61, 100 - 256}, {63, -129}, {64, 0}}));
}

TEST(EngineEventQueue, ResetDropsPendingEventsAndQueuesAResetAtTimeZero) {
  EngineEventQueue q;
  q.push(keyDown(1, 20));
  q.push(keyDown(2, 40));
  q.pushReset();
  // The event before this one is now the reset, so the marker resolves to 0 and not to the 40 of a
  // dropped event.
  q.push(keyDown(3, EngineEvent::kPreviousTime));
  q.takeForChunk();
  EngineEvent e;
  ASSERT_TRUE(q.popDue(0, e));
  EXPECT_EQ(e.type, EngineEvent::Reset);
  EXPECT_EQ(e.channel, 0);
  EXPECT_EQ(e.note, -1);
  EXPECT_EQ(e.time, 0);
  ASSERT_TRUE(q.popDue(0, e));
  EXPECT_EQ(e.note, 3);
  // Nothing is left up to 1000, so the events at 20 and 40 are gone.
  EXPECT_FALSE(q.popDue(1000, e));
}

TEST(EngineEventQueue, TakingAndPoppingDoNotAllocate) {
  EngineEventQueue q;
  for (int i = 0; i < 512; ++i) q.push(keyDown(1, 511 - i));  // worst case for the sort
  // Counting starts after the pushes, so only taking and popping are measured.
  test::MallocCounter counter;
  q.takeForChunk();
  EngineEvent e;
  int n = 0;
  while (q.popDue(1 << 20, e)) ++n;
  q.takeForChunk();
  EXPECT_EQ(n, 512);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

TEST(EngineEventQueue, CarryingReleasesAllocatesNothing) {
  EngineEventQueue q;
  // Counting starts before the pushes, so accepting and carrying the releases is measured too.
  test::MallocCounter counter;
  for (int i = 0; i < 512; ++i) q.push(keyDown(i % 128, 5));
  // These releases have time 100, beyond the 64-frame chunks, and still have to come out. The
  // onsets at 5 lie inside a chunk, so they are not discarded.
  for (int32_t i = 0; i < 2048; ++i) q.push(event(EngineEvent::KeyUp, i / 128, i % 128));
  q.push(EngineEvent::sustain(0, 9));
  EngineEvent e;
  int n = 0;
  for (int c = 0; c < 6; ++c) {
    q.takeForChunk(64);  // chunks shorter than the sub-block: nothing due in between
    if (c % 2 == 1)
      while (q.popDue(63, e)) ++n;
  }
  EXPECT_EQ(n, 512 + 2048 + 1);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

}  // namespace
}  // namespace vesk
