/*
 * Tests EngineStatusExchange, which passes status records between a writer and a reader, and the
 * reset and resizing of EngineStatus. A read hands the writer a record shaped like the reader's
 * status; the writer fills it between beginPublish and endPublish, and a later read merges it.
 * Levels accumulate over chunks, while keys, stops and time show the last one. Most exchange tests
 * therefore start with a read, since a writer without a record publishes nothing.
 */
#include "eng/engine_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eng/modeled_organ.h"
#include "eng/param.h"
#include "tests/eng/expect_fatal.h"
#include "tests/support/malloc_counter.h"

namespace vesk {
namespace {

// One chunk of the writer: levels, one key's state, the stop bits.
bool publish(EngineStatusExchange& x, float peak, float minGain, bool keyDown, double time = 0) {
  EngineStatusRecord* r = x.beginPublish();
  // Without a record there is nothing to give back, so endPublish is skipped as well.
  if (r == nullptr) return false;
  // The second channel gets half the peak, so mixing it up with the first or with the overall peak
  // shows.
  const float channelPeak[4] = {peak, peak / 2, 0, 0};
  r->addLevels(64, peak, channelPeak, minGain);
  r->engineTime = time;
  // The record can be without keyboards or keys, as its shape follows the reader's status. Only
  // the top bit changes and the other bits stay; it is cleared explicitly because the record may
  // still hold it from an earlier chunk.
  if (!r->keys.empty() && !r->keys[0].empty())
    r->keys[0][0] = keyDown ? r->keys[0][0] | 0x80000000u : r->keys[0][0] & ~0x80000000u;
  if (!r->stops.empty() && !r->stops[0].empty()) r->stops[0][0] = keyDown;
  r->soundingPipes = keyDown ? 3 : 0;
  x.endPublish();
  return true;
}

EngineStatus shapedStatus(size_t keyboards, size_t keys, size_t stops) {
  EngineStatus s;
  s.keys.assign(keyboards, std::vector<uint32_t>(keys, 0u));
  s.stops.assign(keyboards, std::vector<bool>(stops, false));
  return s;
}

TEST(EngineStatusExchange, WriterPublishesNothingBeforeTheFirstRead) {
  EngineStatusExchange x;
  EXPECT_FALSE(publish(x, 1.0f, 1.0f, false));
}

TEST(EngineStatusExchange, LateReaderSeesFiveChunksAccumulated) {
  EngineStatusExchange x;
  EngineStatus out = shapedStatus(1, 4, 2);
  x.read(out);  // hands the writer its first record
  const float peaks[] = {0.2f, 0.9f, 0.4f, 0.1f, 0.3f};
  const float gains[] = {1.0f, 0.8f, 0.5f, 0.9f, 1.0f};
  // The highest peak comes at i = 1 and the lowest gain at i = 2, so keeping just the first or
  // last chunk's levels would fail. The key is down at i = 0, 2 and 4.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(publish(x, peaks[i], gains[i], i % 2 == 0, float(i)));
  x.read(out);
  EXPECT_EQ(out.levels.frames, 5 * 64);
  EXPECT_FLOAT_EQ(out.levels.peak, 0.9f);
  EXPECT_FLOAT_EQ(out.levels.channelPeak[1], 0.45f);
  EXPECT_FLOAT_EQ(out.levels.minLimiterGain, 0.5f);
  EXPECT_FLOAT_EQ(out.engineTime, 4.0);
  EXPECT_EQ(out.keys[0][0], EngineStatus::kKeyActiveNow);  // the last chunk had it down
  EXPECT_TRUE(out.stops[0][0]);
  EXPECT_EQ(out.soundingPipes, 3);
}

TEST(EngineStatusExchange, EngineTimeKeepsItsMillisecondsAfterAMonth) {
  EngineStatusExchange x;
  EngineStatus out = shapedStatus(1, 4, 2);
  x.read(out);
  // Near 2592000 seconds neighbouring float values are 0.25 apart, so the 4 ms would vanish if the
  // time passed through a float anywhere.
  const double month = 30 * 86400.0;
  ASSERT_TRUE(publish(x, 0.1f, 1.0f, false, month + 0.004));
  x.read(out);
  EXPECT_DOUBLE_EQ(out.engineTime, month + 0.004);
}

TEST(EngineStatusExchange, ReaderOnlyAccumulatesLevels) {
  EngineStatusExchange x;
  EngineStatus out = shapedStatus(1, 1, 1);
  x.read(out);
  publish(x, 0.5f, 0.7f, true);
  x.read(out);
  publish(x, 0.3f, 0.9f, true);
  x.read(out);
  // Reading does not clear the reader's totals: 64 + 64 frames, the larger of 0.5 and 0.3, the
  // smaller of 0.7 and 0.9.
  EXPECT_EQ(out.levels.frames, 128);
  EXPECT_FLOAT_EQ(out.levels.peak, 0.5f);
  EXPECT_FLOAT_EQ(out.levels.minLimiterGain, 0.7f);
}

TEST(EngineStatusExchange, ReadingTwiceWithoutAChunkMergesNothingAndKeepsRecords) {
  EngineStatusExchange x;
  EngineStatus out = shapedStatus(1, 1, 1);
  x.read(out);
  publish(x, 0.5f, 1.0f, true);
  x.read(out);
  // An idle read that kept or lost a record would change this count.
  const size_t freeAfterFirst = x.freeCount();
  EngineStatus before = out;
  x.read(out);
  EXPECT_EQ(out.levels.frames, before.levels.frames);
  EXPECT_EQ(out.keys, before.keys);
  EXPECT_EQ(x.freeCount(), freeAfterFirst);  // the unused handed record came back
}

TEST(EngineStatusExchange, KeyWordsKeepOwnerBitsAndShowOnlyTheLastChunk) {
  EngineStatusExchange x;
  EngineStatus out = shapedStatus(1, 2, 1);
  out.keys[0][0] = 0xC0000000u | 0x1234u;  // owner bits and stale low bits
  out.keys[0][1] = 0x40000000u | EngineStatus::kKeyActiveNow;
  x.read(out);
  publish(x, 0.1f, 1.0f, true);   // key 0 pressed ...
  publish(x, 0.1f, 1.0f, false);  // ... and released within the interval
  x.read(out);
  // The top two bits survive the merge. The bits below them come from the last chunk, where both
  // keys are up, so 0x1234 and the stale kKeyActiveNow disappear.
  EXPECT_EQ(out.keys[0][0], 0xC0000000u);
  EXPECT_EQ(out.keys[0][1], 0x40000000u);
}

TEST(EngineStatusExchange, RecordsOfAnOldShapeAreNotMerged) {
  EngineStatusExchange x;
  EngineStatus out = shapedStatus(1, 2, 1);
  x.read(out);  // the writer now holds a one-keyboard record
  out = shapedStatus(2, 2, 3);  // a new organ with two keyboards
  // The old record has its key down and its stop on, so the zeros below can only mean that the
  // merge skipped them.
  publish(x, 0.1f, 1.0f, true);
  x.read(out);
  EXPECT_EQ(out.keys[0][0], 0u);  // shapes differ: keys and stops skipped
  EXPECT_FALSE(out.stops[0][0]);
  EXPECT_EQ(out.levels.frames, 64);  // levels still count
  publish(x, 0.1f, 1.0f, true);  // now into a record shaped for two keyboards
  x.read(out);
  EXPECT_EQ(out.keys[0][0], EngineStatus::kKeyActiveNow);
  EXPECT_TRUE(out.stops[0][0]);
}

TEST(EngineStatusExchange, WriterDoesNotAllocate) {
  EngineStatusExchange x;
  EngineStatus out = shapedStatus(3, 61, 20);
  // This read provides the record before counting starts, so the writer has only to fill it.
  x.read(out);
  test::MallocCounter counter;
  publish(x, 0.5f, 1.0f, true);
  publish(x, 0.5f, 1.0f, false);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(counter.frees(), 0u);
}

TEST(EngineStatusExchange, TeardownWithARecordOutIsAnInternalError) {
  // The exchange is destroyed at the end of the body, while the writer still holds the record. The
  // body runs in a child process, which has to exit with status 1 and print this location.
  test::expectInternalError([] {
    EngineStatusExchange x;
    EngineStatus out;
    x.read(out);
    x.beginPublish();  // never given back
  }, "eng/engine_status.cc:183");
}

TEST(EngineStatus, ResetKeepsTheLevelRecord) {
  // Each field gets a value other than its reset value, as a field left untouched would otherwise
  // pass.
  EngineStatus s = shapedStatus(2, 3, 4);
  s.noteToKey[60] = 5;
  s.soundingPipes = 7;
  s.levels.frames = 99;
  s.load.frames = 5;
  s.channels = 2;
  s.engineTime = 3.0;
  s.reset();
  EXPECT_TRUE(s.keys.empty());
  EXPECT_TRUE(s.stops.empty());
  EXPECT_EQ(s.noteToKey, std::vector<int32_t>(128, -1));
  EXPECT_EQ(s.soundingPipes, 0);
  EXPECT_EQ(s.load.frames, 0);
  EXPECT_EQ(s.channels, 0);
  EXPECT_EQ(s.engineTime, 0.0);
  EXPECT_EQ(s.levels.frames, 99);
}

TEST(EngineStatus, ResizeForOrganShapesKeysStopsAndNoteTable) {
  EngineStatus s;
  // The status starts out wrong in both directions: one keyboard with one key has to grow, and the
  // note table of 200 entries has to shrink to 128.
  s.keys = {{0x80000000u}};
  s.noteToKey[0] = 9;
  s.noteToKey.resize(200, 9);
  Param p;
  p.organ.keyboards.resize(2);
  // A note, truncated, is the index at which its key number is stored. 200 lies outside the 128
  // entries, so key 3 has no place in the table.
  p.organ.keyboards[0].notes = {36.0f, 37.9f, 38.0f, 200.0f};
  p.organ.keyboards[0].stops.resize(3);
  p.organ.keyboards[1].stops.resize(1);
  p.output.final_nb_channels = 2;
  ModeledOrgan o;
  // The key words follow these counts and not the notes: the second keyboard lists no notes and
  // still gets two words.
  o.keyCount = {4, 2};
  EngineStatus::resizeForOrgan(s, p, o);
  ASSERT_EQ(s.keys.size(), 2u);
  EXPECT_EQ(s.keys[0], (std::vector<uint32_t>{0x80000000u, 0, 0, 0}));  // existing words kept
  EXPECT_EQ(s.keys[1].size(), 2u);
  EXPECT_EQ(s.stops[0].size(), 3u);
  EXPECT_EQ(s.stops[1].size(), 1u);
  EXPECT_EQ(s.noteToKey.size(), 128u);
  EXPECT_EQ(s.noteToKey[36], 0);
  EXPECT_EQ(s.noteToKey[37], 1);  // 37.9 truncates
  EXPECT_EQ(s.noteToKey[38], 2);
  EXPECT_EQ(s.noteToKey[0], 9);   // entries already present keep their values
  EXPECT_EQ(s.channels, 2);
}

}  // namespace
}  // namespace vesk
