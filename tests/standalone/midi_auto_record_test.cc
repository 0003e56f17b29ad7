// The recorder's takes: automatic ones that start on the first message after a silence and end
// after 5 s (15 s while keys or the pedal are held), manual ones, and what is never recorded.

#include "standalone/midi_auto_record.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

#include "tests/standalone/recorder_rig.h"

namespace vesk {
namespace {

using Bytes = std::vector<uint8_t>;
using test::RecorderRig;

const Bytes kNoteOn = {0x90, 60, 100};
const Bytes kNoteOff = {0x80, 60, 64};

Bytes noteOn(int note) { return {0x90, static_cast<uint8_t>(note), 100}; }
Bytes noteOff(int note) { return {0x80, static_cast<uint8_t>(note), 64}; }

TEST(MidiAutoRecord, StartsEmptyWithRoomForAThousandEvents) {
  MidiAutoRecord r;
  EXPECT_EQ(r.state, MidiAutoRecord::Idle);
  EXPECT_GE(r.incoming.capacity(), 1000u);
  EXPECT_GE(r.handover.capacity(), 1000u);
  EXPECT_EQ(r.elapsed(), 0.0);
  // An update with nothing to collect has to leave the reserved room in place, as otherwise the
  // next messages would have to allocate.
  r.update();
  EXPECT_GE(r.handover.capacity(), 1000u);
}

TEST(MidiAutoRecord, NeverRecordsRealTimeOrLongMessages) {
  RecorderRig rig;
  // Two rules are tried here: real-time status bytes are dropped whatever their length, and the
  // last message has an ordinary note-on status but four bytes, so its length alone keeps it out.
  rig.block({{0xF8}, {0xFE}, {0xFF}, {0xF0, 0x7E, 0x7F, 0xF7}, {0x90, 60, 100, 0}});
  rig.wait(0.1);
  EXPECT_EQ(rig.rec.state, MidiAutoRecord::Idle);
  EXPECT_EQ(rig.started, 0);
  // Short system messages up to 0xF7 are recorded.
  rig.block({{0xF6}, kNoteOn});
  rig.wait(0.1);
  ASSERT_EQ(rig.rec.take.events.size(), 2u);
  EXPECT_EQ(rig.rec.take.events[0].bytes[0], 0xF6);
  EXPECT_FALSE(rig.rec.take.events[0].hasLongBytes());
}

TEST(MidiAutoRecord, AFirstNoteAtTwelveAndAHalfSecondsStartsATakeAtZero) {
  RecorderRig rig;
  rig.wait(12.5);
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  rig.block({kNoteOn}, {0});
  rig.block({kNoteOff}, {240});  // 15 ms later
  rig.wait(0.1);
  EXPECT_EQ(rig.rec.state, MidiAutoRecord::Automatic);
  EXPECT_EQ(rig.started, 1);
  EXPECT_NEAR(rig.rec.takeStart, 12.5, 1e-9);
  // Wall time comes in whole seconds and may tick on between the two readings, so only a lower
  // bound can be checked.
  EXPECT_GE(rig.rec.takeStartWall, before);
  ASSERT_EQ(rig.rec.take.events.size(), 2u);
  EXPECT_EQ(rig.rec.take.events[0].time, 0.0);
  // The second block begins 10 ms after the first, and frame 240 at 48000 Hz adds 5 ms: 0.010 +
  // 0.005 = 0.015 s, counted from the take's first message and not from the recorder's clock.
  EXPECT_NEAR(rig.rec.take.events[1].time, 0.015, 1e-9);
  EXPECT_NEAR(rig.rec.elapsed(), rig.rec.viewClock - 12.5, 1e-9);
}

TEST(MidiAutoRecord, SilenceEndsAnAutomaticTakeAfterItsLimit) {
  const struct {
    const char* what;
    std::vector<Bytes> play;       // at the start
    double holdSeconds;            // silence before `release` (nothing when empty)
    std::vector<Bytes> release;
    double endsAfter;              // seconds of silence after the last message
  } cases[] = {
      {"no key held", {kNoteOn, kNoteOff}, 0, {}, 5.0},
      {"chord held 10 s", {noteOn(60), noteOn(64), noteOn(67)}, 10.0,
       {noteOff(60), noteOff(64), noteOff(67)}, 5.0},
      {"pedal held", {kNoteOn, kNoteOff, {0xB0, 64, 127}}, 0, {}, 15.0},
      {"pedal released", {kNoteOn, {0xB0, 64, 127}, kNoteOff, {0xB0, 64, 0}}, 0, {}, 5.0},
      {"all notes off", {noteOn(60), noteOn(62), noteOn(64), {0xB0, 123, 0}}, 0, {}, 5.0},
  };
  // Each case gets a fresh rig, so clocks, held keys and counts start from zero.
  for (const auto& c : cases) {
    RecorderRig rig;
    rig.block(c.play);
    if (!c.release.empty()) {
      // The chord's 10 s are longer than the 5 s limit but shorter than the 15 s one, so a take
      // still open here shows that held keys chose the longer limit.
      rig.wait(c.holdSeconds);
      EXPECT_EQ(rig.finished, 0) << c.what << ": ended while keys were held";
      rig.block(c.release);
    }
    // The two waits bracket the limit: with 5.0 s the take must still run at about 4.9 s and be
    // over at about 5.1 s.
    rig.wait(c.endsAfter - 0.1);
    EXPECT_EQ(rig.rec.state, MidiAutoRecord::Automatic) << c.what;
    EXPECT_EQ(rig.finished, 0) << c.what;
    rig.wait(0.2);
    EXPECT_EQ(rig.rec.state, MidiAutoRecord::Idle) << c.what;
    EXPECT_EQ(rig.finished, 1) << c.what;
    ASSERT_EQ(rig.finishedStates.size(), 1u);
    EXPECT_EQ(rig.finishedStates[0], MidiAutoRecord::Automatic) << c.what;
    EXPECT_EQ(rig.finishedTakes[0].events.size(), c.play.size() + c.release.size()) << c.what;
    // The events stay until the next take starts, which then begins afresh.
    EXPECT_FALSE(rig.rec.take.events.empty());
    // Further silence must not report the same take a second time.
    rig.wait(3.0);
    EXPECT_EQ(rig.finished, 1) << c.what;
    rig.block({kNoteOn});
    rig.wait(0.1);
    EXPECT_EQ(rig.started, 2);
    EXPECT_EQ(rig.rec.take.events.size(), 1u);
    EXPECT_EQ(rig.rec.take.events[0].time, 0.0);
  }
}

TEST(MidiAutoRecord, KeyStateFollowsNotesAndControllers) {
  RecorderRig rig;
  rig.block({noteOn(60), noteOn(62), noteOn(64), {0x90, 64, 0}, noteOff(70), {0x90, 200, 1}});
  rig.wait(0.1);
  // Three keys go down and the note-on with velocity 0 releases 64, which leaves 2. Releasing 70,
  // which was never down, must not lower the count, and note 200 lies outside the 128 keys and
  // must not raise it.
  EXPECT_EQ(rig.rec.keysDown, 2);
  EXPECT_TRUE(rig.rec.keyDown[60]);
  EXPECT_FALSE(rig.rec.keyDown[64]);
  // The pedal is sent on a different channel from the notes, with 64, the lowest value that MIDI
  // reads as down.
  rig.block({{0xB3, 64, 64}});
  rig.wait(0.1);
  EXPECT_TRUE(rig.rec.sustain);
  // Controller 123 must clear the keys and the pedal together; a leftover of either would keep the
  // long silence limit in force.
  rig.block({noteOn(65), {0xB0, 123, 0}});
  rig.wait(0.1);
  EXPECT_EQ(rig.rec.keysDown, 0);
  EXPECT_FALSE(rig.rec.sustain);
  EXPECT_FALSE(rig.rec.keyDown[60]);
  EXPECT_NEAR(rig.rec.lastNoteOnTime, 0.22, 1e-9);  // the 23rd block
}

TEST(MidiAutoRecord, ATakeOfControlChangesOnlyEndsUnannounced) {
  RecorderRig rig;
  // The last message is a note-on with velocity 0, which counts as a release, so the take holds no
  // played note. It starts like any other, but at the 5 s limit its events are discarded and no
  // finish is reported.
  rig.block({{0xB0, 7, 100}, {0xC0, 3}, {0x90, 60, 0}});
  rig.wait(5.2);
  EXPECT_EQ(rig.started, 1);
  EXPECT_EQ(rig.finished, 0);
  EXPECT_EQ(rig.rec.state, MidiAutoRecord::Idle);
  EXPECT_TRUE(rig.rec.take.events.empty());
}

TEST(MidiAutoRecord, MessagesBeyondTheLimitOfOneIntervalAreLostAndNothingElse) {
  RecorderRig rig;
  std::vector<Bytes> flood;
  for (int i = 0; i < 10050; ++i) flood.push_back(noteOn(i % 128));
  rig.block(flood);
  rig.block({{0xB0, 1, 1}});
  rig.wait(0.1);
  // Of the 10050 messages the first 10000 are kept and 50 are lost; the control change of the
  // following block still gets in, at index 10000.
  ASSERT_EQ(rig.rec.take.events.size(), 10001u);
  EXPECT_EQ(rig.rec.take.events[9999].bytes[1], 9999 % 128);
  EXPECT_EQ(rig.rec.take.events[10000].bytes[0], 0xB0);
}

TEST(MidiAutoRecord, ABusyHandOverDelaysTheMessagesByOneBlock) {
  RecorderRig rig;
  rig.rec.mutex.lock();
  // The test holds the lock on another thread's behalf: try-lock fails as it would there.
  std::thread audio([&] { rig.rec.recordBlock(test::BlockMidi{}, 480, 1.0 / 48000); });
  // Joining before the next block starts keeps the calls of recordBlock in sequence, as on a
  // single audio thread.
  audio.join();
  const uint8_t on[] = {0x90, 60, 100};
  test::BlockMessage m{on, 3, 0};
  std::thread audio2([&] { rig.rec.recordBlock(test::BlockMidi{&m, 1}, 480, 1.0 / 48000); });
  audio2.join();
  // With the lock taken, the block keeps its message in incoming and leaves the published clock
  // alone; neither is lost, only late.
  EXPECT_EQ(rig.rec.incoming.size(), 1u);
  EXPECT_TRUE(rig.rec.handover.empty());
  EXPECT_EQ(rig.rec.publishedClock, 0.0);
  rig.rec.mutex.unlock();
  rig.rec.recordBlock(test::BlockMidi{}, 480, 1.0 / 48000);
  EXPECT_TRUE(rig.rec.incoming.empty());
  EXPECT_EQ(rig.rec.handover.size(), 1u);
  rig.rec.update();
  ASSERT_EQ(rig.rec.take.events.size(), 1u);
  // The message keeps the time of the second block, in which it was played, although the third
  // handed it over. The view clock has caught up with all three blocks of 10 ms.
  EXPECT_NEAR(rig.rec.takeStart, 0.01, 1e-12);
  EXPECT_NEAR(rig.rec.viewClock, 0.03, 1e-12);
}

TEST(MidiAutoRecord, MessagesOfABlockAreOrderedStablyByTime) {
  RecorderRig rig;
  rig.block({noteOn(1), noteOn(2), noteOn(3), noteOn(4)}, {100, 0, 100, 0});
  rig.wait(0.1);
  std::vector<int> notes;
  for (const auto& e : rig.rec.take.events) notes.push_back(e.bytes[1]);
  // Notes 2 and 4 sit at frame 0, notes 1 and 3 at frame 100. Equal times keep their order of
  // arrival; without that, a release and a new press of one key at the same frame could change
  // places.
  EXPECT_EQ(notes, (std::vector<int>{2, 4, 1, 3}));
}

TEST(MidiAutoRecord, AManualTakeDropsARunningAutomaticOneAndNeverEndsByItself) {
  RecorderRig rig;
  rig.block({kNoteOn, kNoteOff});
  rig.wait(1.0);
  ASSERT_EQ(rig.rec.state, MidiAutoRecord::Automatic);
  rig.rec.startTake(MidiAutoRecord::Manual);
  EXPECT_EQ(rig.rec.state, MidiAutoRecord::Manual);
  EXPECT_EQ(rig.started, 2);
  EXPECT_EQ(rig.finished, 0);
  EXPECT_TRUE(rig.rec.take.events.empty());
  // A manual take starts at the moment of the call and not at its first message, which is why the
  // control change below lands at about 1.0 s instead of 0.
  EXPECT_EQ(rig.rec.takeStart, rig.rec.viewClock);
  const double start = rig.rec.takeStart;
  rig.wait(1.0);
  rig.block({{0xB0, 7, 90}});  // one control change is a take when manual
  // Thirty seconds exceed both silence limits, 5 s and 15 s, so neither may apply to a manual
  // take.
  rig.wait(30.0);
  EXPECT_EQ(rig.rec.state, MidiAutoRecord::Manual);
  ASSERT_EQ(rig.rec.take.events.size(), 1u);
  EXPECT_NEAR(rig.rec.take.events[0].time, 1.0, 0.02);
  EXPECT_NEAR(rig.rec.elapsed(), rig.rec.viewClock - start, 1e-9);
  rig.rec.endTake();
  EXPECT_EQ(rig.finished, 1);
  EXPECT_EQ(rig.finishedStates[0], MidiAutoRecord::Manual);
  EXPECT_EQ(rig.rec.state, MidiAutoRecord::Idle);
  EXPECT_EQ(rig.rec.take.events.size(), 1u);
  rig.rec.endTake();  // idle: nothing
  EXPECT_EQ(rig.finished, 1);
}

TEST(MidiAutoRecord, PausedTimeIsLeftOutOfTheTake) {
  RecorderRig rig;
  rig.rec.startTake(MidiAutoRecord::Manual);
  rig.block({kNoteOn});
  rig.wait(1.0);
  rig.rec.paused = true;
  rig.block({noteOn(62)});  // played while paused: not in the take
  rig.wait(2.0);
  rig.rec.paused = false;
  rig.block({kNoteOff});
  rig.wait(0.1);
  ASSERT_EQ(rig.rec.take.events.size(), 2u);
  EXPECT_NEAR(rig.rec.pausedTime, 2.0, 0.05);
  // About 3.02 s pass before the release is played, of which about 2.01 s are paused, leaving
  // roughly 1.01 s. Without the subtraction the event would sit near 3 s.
  EXPECT_NEAR(rig.rec.take.events[1].time, 1.02, 0.05);
  // The paused note still counts as held.
  EXPECT_TRUE(rig.rec.keyDown[62]);
  EXPECT_NEAR(rig.rec.elapsed(), rig.rec.viewClock - rig.rec.takeStart - rig.rec.pausedTime,
              1e-9);
}

}  // namespace
}  // namespace vesk
