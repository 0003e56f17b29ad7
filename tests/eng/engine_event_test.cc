#include "eng/engine_event.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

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

TEST(EngineEventQueue, FullQueueDropsFurtherEventsSilently) {
  EngineEventQueue q;
  for (int i = 0; i < 512; ++i) EXPECT_EQ(q.push(keyDown(i % 128, i)), 1);
  EXPECT_EQ(q.push(keyDown(0, 0)), 0);  // the 513th
  q.takeForChunk();
  const auto got = drain(q, 1 << 20);
  ASSERT_EQ(got.size(), 512u);
  EXPECT_EQ(got.front().second, 0);
  EXPECT_EQ(got.back().second, 511);
}

TEST(EngineEventQueue, ResetDropsPendingEventsAndQueuesAResetAtTimeZero) {
  EngineEventQueue q;
  q.push(keyDown(1, 20));
  q.push(keyDown(2, 40));
  q.pushReset();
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
  EXPECT_FALSE(q.popDue(1000, e));
}

TEST(EngineEventQueue, TakingAndPoppingDoNotAllocate) {
  EngineEventQueue q;
  for (int i = 0; i < 512; ++i) q.push(keyDown(1, 511 - i));  // worst case for the sort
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

}  // namespace
}  // namespace vesk
