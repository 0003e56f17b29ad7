// MIDI files become timed sequences: tracks merged in time order, ticks turned into seconds
// through the tempo changes, texts collected, unplayable messages dropped; and the play cursor
// seeks through the result.

#include "standalone/midi_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bas/env.h"
#include "bas/ustream.h"
#include "eng/midifileio.h"
#include "tests/support/smf_bytes.h"

namespace vesk {
namespace {

using test::Bytes;
using test::concat;
using test::smf;

// Builds one meta event as it stands in a track: delta, FF, type, length, data. Delta and length
// are written as single bytes, so both must stay below 128; larger values would need the
// variable-length form.
Bytes meta(uint8_t type, const std::string& data, uint8_t delta = 0) {
  Bytes b(4 + data.size());
  b[0] = delta;
  b[1] = 0xFF;
  b[2] = type;
  b[3] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), b.begin() + 4);
  return b;
}

class MidiSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override { initBaseLibrary(); }

  // Reads and converts; the read must succeed.
  bool convert(const Bytes& file) {
    MemUStream s(file.data(), file.size());
    // A test may convert twice, so the reader starts afresh each time. The sequence is not reset
    // here: the conversion has to replace what the last one left.
    reader_ = MidiFileReader();
    reader_.read(s);
    // Covers the first read only. An event that breaks off is found during the conversion, which
    // then returns false and leaves its error text in the reader.
    EXPECT_EQ(reader_.errorText(), "");
    return midiFileToSequence(seq_, reader_);
  }

  // Takes the three fixed bytes of each event; messages shorter than that are filled up with
  // zeros.
  std::vector<Bytes> firstBytes() const {
    std::vector<Bytes> out;
    for (const auto& e : seq_.events) out.push_back(Bytes(e.bytes, e.bytes + 3));
    return out;
  }

  MidiFileReader reader_;
  MidiSequence seq_;
};

TEST_F(MidiSequenceTest, TempoChangeInTrackZeroTimesLaterTracks) {
  const Bytes track0 = concat(meta(3, "Organ"),
                              {0x87, 0x40, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40});  // tick 960
  const Bytes track1 = {0x8B, 0x20, 0x90, 0x3C, 0x64, 0x00, 0x80, 0x3C, 0x40};    // tick 1440
  // The delta 87 40 is 7 * 128 + 64 = 960 ticks, and 8B 20 is 11 * 128 + 32 = 1440.
  EXPECT_TRUE(convert(smf(1, 480, {track0, track1})));
  ASSERT_EQ(seq_.events.size(), 4u);
  EXPECT_EQ(seq_.name, "Organ");
  EXPECT_DOUBLE_EQ(seq_.events[0].time, 0.0);
  EXPECT_EQ(seq_.events[1].bytes[1], 0x51);
  // 960 ticks at the default 0.5 s a quarter.
  EXPECT_DOUBLE_EQ(seq_.events[1].time, 1.0);
  EXPECT_EQ(seq_.events[2].bytes[0], 0x90);
  // The remaining 480 ticks are one quarter at the new tempo of 1 s, although the change stands in
  // the other track.
  EXPECT_DOUBLE_EQ(seq_.events[2].time, 2.0);
  EXPECT_DOUBLE_EQ(seq_.events[3].time, 2.0);
}

TEST_F(MidiSequenceTest, TempoChangesMidFileInFormatZero) {
  // 96 ticks a quarter: one quarter at 0.5 s, a change to 0.25 s, two quarters, a change to
  // 1 s, one quarter.
  const Bytes track = {0x00, 0x90, 0x3C, 0x64, 0x60, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90,
                       0x81, 0x40, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42,
                       0x40, 0x60, 0x90, 0x3E, 0x64};
  EXPECT_TRUE(convert(smf(0, 96, {track})));
  std::vector<double> times;
  for (const auto& e : seq_.events) times.push_back(e.time);
  ASSERT_EQ(times.size(), 5u);
  EXPECT_DOUBLE_EQ(times[0], 0.0);
  EXPECT_DOUBLE_EQ(times[1], 0.5);
  EXPECT_DOUBLE_EQ(times[2], 1.0);
  // The second tempo change shares tick 288 with the note off, so it must not move that tick, only
  // what follows.
  EXPECT_DOUBLE_EQ(times[3], 1.0);
  EXPECT_DOUBLE_EQ(times[4], 2.0);
}

TEST_F(MidiSequenceTest, AFileOpeningWithATempoChangeAfterTickZeroUsesItsInitialTempoFirst) {
  // The first event is a tempo change at tick 96: it lies one default quarter in.
  const Bytes track = {0x60, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x60, 0x90, 0x3C, 0x64};
  EXPECT_TRUE(convert(smf(0, 96, {track})));
  ASSERT_EQ(seq_.events.size(), 2u);
  // Using the new tempo from the start would give 1.0 here and 2.0 for the note.
  EXPECT_DOUBLE_EQ(seq_.events[0].time, 0.5);
  EXPECT_DOUBLE_EQ(seq_.events[1].time, 1.5);
  // The same in format 1, tempo in track 0 and the note in track 1.
  EXPECT_TRUE(convert(smf(1, 96, {{0x60, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40},
                                  {0x81, 0x40, 0x90, 0x3C, 0x64}})));
  ASSERT_EQ(seq_.events.size(), 2u);
  EXPECT_DOUBLE_EQ(seq_.events[0].time, 0.5);
  EXPECT_DOUBLE_EQ(seq_.events[1].time, 1.5);
}

TEST_F(MidiSequenceTest, TimeCodeFilesHaveFixedTicks) {
  // The division E7 28 means 25 frames a second with 40 ticks each, so a tick lasts 1 ms. The
  // tempo event is there to show that it changes nothing.
  EXPECT_TRUE(convert(smf(1, 0xE728, {{0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40},
                                      {0x83, 0x60, 0x90, 0x3C, 0x64}})));
  ASSERT_EQ(seq_.events.size(), 2u);
  EXPECT_DOUBLE_EQ(seq_.events[1].time, 0.48);  // 480 ticks of 1 ms
}

TEST_F(MidiSequenceTest, EventsAtOneTickComeInTrackOrder) {
  EXPECT_TRUE(convert(smf(1, 96, {{0x10, 0x90, 0x30, 0x64}, {0x10, 0x90, 0x31, 0x64},
                                  {0x10, 0x90, 0x32, 0x64, 0x00, 0x90, 0x33, 0x64}})));
  std::vector<int> notes;
  for (const auto& e : seq_.events) notes.push_back(e.bytes[1]);
  // All four notes lie on tick 16. Tracks are taken in order, and the second note of the last
  // track follows with a delta of 0.
  EXPECT_EQ(notes, (std::vector<int>{0x30, 0x31, 0x32, 0x33}));
}

TEST_F(MidiSequenceTest, TextsAreCollectedAsTheirTypesSay) {
  Bytes track;
  for (const Bytes& e : {meta(2, "A\tB  "), meta(3, ""), meta(3, "First\tName"), meta(3, "Second"),
                         meta(1, "x"), meta(1, "y"), Bytes{0x00, 0x90, 0x3C, 0x64}})
    track = concat(track, e);
  EXPECT_TRUE(convert(smf(0, 96, {track})));
  EXPECT_EQ(seq_.notice, "A B");
  EXPECT_EQ(seq_.name, "First\tName");
  EXPECT_EQ(seq_.text, "x\ny");
  // Every well-formed meta event is kept, the ones longer than three bytes with their bytes.
  ASSERT_EQ(seq_.events.size(), 7u);
  // An empty meta event fits into the three fixed bytes. Longer ones keep their original bytes,
  // untouched by the cleaning of the notice.
  EXPECT_FALSE(seq_.events[1].hasLongBytes());  // FF 03 00
  EXPECT_EQ(seq_.events[0].longBytes, (Bytes{0xFF, 0x02, 0x05, 'A', '\t', 'B', ' ', ' '}));
}

// Spaces are trimmed at the end only, so a control character in front leaves a leading space.
// Bytes above 7F must survive, or UTF-8 text would be damaged; a comparison on signed characters
// would take them for controls.
TEST_F(MidiSequenceTest, CleanMetaTextReplacesControlsAndTrimsTheEnd) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"A\tB  ", "A B"},
      {"\x01lead", " lead"},
      {"   ", ""},
      {"", ""},
      {"caf\xc3\xa9\n", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that a call which leaves the output alone for empty input is noticed.
    std::string out = "old";
    cleanMetaText(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST_F(MidiSequenceTest, SysexIsKeptInWireFormOnlyWhenWellFormed) {
  // The length 81 48 is 128 + 72 = 200 and counts the 199 data bytes and the closing F7, but not
  // the leading F0.
  Bytes big = {0x00, 0xF0, 0x81, 0x48};  // 200 bytes
  for (int i = 0; i < 199; ++i) big.push_back(static_cast<uint8_t>(i & 0x7F));
  big.push_back(0xF7);
  const Bytes track = concat(concat(Bytes{0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7,
                                          0x00, 0xF0, 0x04, 0x7E, 0x7F, 0x09, 0x01},
                                    big),
                             Bytes{0x00, 0xF7, 0x02, 0x01, 0x02, 0x00, 0x90, 0x3C, 0x64});
  EXPECT_TRUE(convert(smf(0, 96, {track})));
  // Dropped are the second message, whose four bytes do not end in F7, and the F7 escape. The two
  // complete messages and the note remain.
  ASSERT_EQ(seq_.events.size(), 3u);
  // The long form leaves out the length byte of the file, as a device expects it, while the three
  // fixed bytes still show the start of the file's form, length 05 included.
  EXPECT_EQ(seq_.events[0].longBytes, (Bytes{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
  EXPECT_EQ(Bytes(seq_.events[0].bytes, seq_.events[0].bytes + 3), (Bytes{0xF0, 0x05, 0x7E}));
  // F0 and the 200 bytes counted by the length.
  ASSERT_EQ(seq_.events[1].longBytes.size(), 201u);
  EXPECT_EQ(seq_.events[1].longBytes.front(), 0xF0);
  EXPECT_EQ(seq_.events[1].longBytes.back(), 0xF7);
  EXPECT_EQ(seq_.events[2].bytes[0], 0x90);
}

TEST_F(MidiSequenceTest, TrailingMetaEventsDoNotLengthenTheSequence) {
  const Bytes track = concat(Bytes{0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x40},
                             concat(meta(3, "late", 0x60), Bytes{0x00, 0xFF, 0x2F, 0x00}));
  EXPECT_TRUE(convert(smf(0, 96, {track})));
  // The name at tick 192 and the end of track come after the last note and are cut off, so the
  // length is that of the note off at tick 96.
  ASSERT_EQ(seq_.events.size(), 2u);
  SequencePlayer player;
  player.sequence = &seq_;
  EXPECT_EQ(player.getLength().events, 2u);
  EXPECT_DOUBLE_EQ(player.getLength().seconds, 0.5);
}

TEST_F(MidiSequenceTest, AFileThatBreaksOffConvertsUpToTheBreak) {
  Bytes file = smf(0, 96, {{0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x40, 0x60, 0x90, 0x3E}});
  // The last note on lacks its velocity. The events before it are kept, and the false result tells
  // the caller that the sequence is incomplete.
  EXPECT_FALSE(convert(file));
  EXPECT_EQ(reader_.errorText(), "Parse error in midi file. L244\n");
  ASSERT_EQ(seq_.events.size(), 2u);
  EXPECT_DOUBLE_EQ(seq_.events[1].time, 0.5);
  // A track cut short by the end of the file: the read keeps the bytes that are there.
  file = smf(0, 96, {{0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x40, 0x60, 0x90, 0x3E, 0x64}});
  // The track's length now promises three bytes more than the file holds.
  file.resize(file.size() - 3);
  EXPECT_FALSE(convert(file));
  EXPECT_EQ(seq_.events.size(), 2u);
}

TEST_F(MidiSequenceTest, EscapeMessagesAreDroppedAndChannelMessagesKept) {
  // An F7 escape message is dropped; channel messages keep their two or three bytes.
  const Bytes track = {0x00, 0xF7, 0x01, 0x05, 0x00, 0xC0, 0x05, 0x00, 0xE0, 0x00, 0x40};
  EXPECT_TRUE(convert(smf(0, 96, {track})));
  // A program change has one data byte, so its third byte is zero.
  EXPECT_EQ(firstBytes(), (std::vector<Bytes>{{0xC0, 0x05, 0x00}, {0xE0, 0x00, 0x40}}));
}

TEST_F(MidiSequenceTest, CopiesAreDeep) {
  MidiSequence a;
  a.events.emplace_back(0.0, Bytes{0xFF, 0x7F, 0x02, 0x01, 0x02});
  MidiSequence b = a;
  // Writing to the copy must not reach the original's long bytes.
  b.events[0].longBytes[3] = 0x55;
  EXPECT_EQ(a.events[0].longBytes[3], 0x01);
  EXPECT_EQ(Bytes(a.events[0].bytes, a.events[0].bytes + 3), (Bytes{0xFF, 0x7F, 0x02}));
  a.clear();
  EXPECT_TRUE(a.events.empty());
  EXPECT_EQ(b.events.size(), 1u);
  // A message of a single byte is accepted as well, and the missing bytes read as zero.
  const MidiSequence::Event shortOne(1.0, Bytes{0xC0});
  EXPECT_FALSE(shortOne.hasLongBytes());
  EXPECT_EQ(Bytes(shortOne.bytes, shortOne.bytes + 3), (Bytes{0xC0, 0, 0}));
}

TEST_F(MidiSequenceTest, SeekFindsTheFirstEventStrictlyAfterTheTime) {
  MidiSequence s;
  for (double t : {1.0, 2.0, 2.0, 3.0, 4.0}) s.events.emplace_back(t, Bytes{0x90, 60, 100});
  SequencePlayer p;
  p.sequence = &s;
  // A time at or before the first event gives index 0, so an event at the very start is still to
  // be played. Later on, events at exactly the sought time are passed over: 2.0 skips both events
  // there and gives 3. From the last event's time on, the index is the number of events, 5.
  const struct {
    double time;
    uint64_t index;
  } cases[] = {
      {0.0, 0}, {1.0, 0}, {1.5, 1}, {2.0, 3}, {2.5, 3}, {3.0, 4}, {3.99, 4}, {4.0, 5}, {9.0, 5},
  };
  for (const auto& c : cases) {
    // A value that no case expects, so an index left unset shows up.
    p.nextIndex = 77;
    EXPECT_EQ(p.seek(c.time), c.time);
    EXPECT_EQ(p.position, c.time);
    EXPECT_EQ(p.nextIndex, c.index) << c.time;
  }
  // Without events the index stays as it was.
  MidiSequence empty;
  p.sequence = &empty;
  p.nextIndex = 3;
  p.seek(1.0);
  EXPECT_EQ(p.nextIndex, 3u);
  EXPECT_EQ(p.getLength().events, 0u);
  EXPECT_EQ(p.getLength().seconds, 0.0);
}

}  // namespace
}  // namespace vesk
