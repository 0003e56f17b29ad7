// The Standard MIDI File codec: the writer byte for byte, the reader's error texts and its
// tempo bookkeeping, and the helpers both share. Files are small byte arrays built here.

#include "eng/midifileio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bas/env.h"
#include "bas/ustream.h"
#include "tests/eng/expect_fatal.h"
#include "tests/support/capture.h"
#include "tests/support/smf_bytes.h"

namespace vesk {
namespace {

using test::addTrack;
using test::Bytes;
using test::concat;
using test::smf;

// Feeds hand-built bytes to the reader and timed messages to the writer, then compares the results
// byte for byte, tick for tick or text for text. On the reading side a file goes through a
// MemUStream into read(), which keeps the track bytes, tempo map and error text that
// readNextEvent, nextTrack and secondsPerTick then work from. On the writing side addEvent appends
// to trackBytes and advances lastTime, and write() wraps the bytes into a complete file. Some
// tests join both halves by reading back what was written. Cases that print complaints run in a
// child process, so their output can be compared exactly.
Bytes header(uint32_t format, uint32_t tracks, uint32_t division, uint32_t length = 6) {
  return test::smfHeader(format, tracks, division, length);
}

// One event as a player would see it. The tick length is sampled right after the event was read,
// so a tempo event in a format 0 file already carries the new tempo, not the old one.
struct Timed {
  uint64_t tick;
  Bytes bytes;
  double secondsPerTick;
};

class MidiFileTest : public ::testing::Test {
 protected:
  void SetUp() override { initBaseLibrary(); }

  // Reads `file` into reader_; returns the error text of the read.
  std::string read(const Bytes& file) {
    // The stream ends with this function, while drain() runs later: events come from the bytes the
    // reader has copied into its tracks.
    MemUStream s(file.data(), file.size());
    reader_.read(s);
    return reader_.errorText();
  }

  // Every event of one track, as the reader hands them out.
  std::vector<Timed> drain(uint32_t track, bool raw = false) {
    std::vector<Timed> events;
    Bytes out;
    // An empty message ends the loop both at the end of a track and at a parse error. A test that
    // must tell the two apart has to look at errorText() afterwards.
    for (;;) {
      const uint64_t tick = reader_.readNextEvent(out, track, raw);
      if (out.empty()) break;
      // The tick length is asked for after the read because it depends on how far the track has
      // advanced.
      events.push_back({tick, out, reader_.secondsPerTick(track)});
    }
    return events;
  }

  MidiFileReader reader_;
};

// ---------------------------------------------------------------------------------------------
// Writer

TEST_F(MidiFileTest, WriterProducesTheWorkedExampleByteForByte) {
  // At 960 ticks a quarter and 0.5 s a quarter, the time 0.5 becomes 960 ticks, or 7 * 128 + 64,
  // written as 87 40. The second message of each pair repeats its predecessor's status and so
  // drops that byte. write() adds the end-of-track event itself, and the track length 0x13 counts
  // those four bytes too: 15 + 4 = 19.
  MidiFileWriter w;
  w.addEvent({0x90, 0x3C, 0x64}, 0.0);
  w.addEvent({0x90, 0x40, 0x64}, 0.0);
  EXPECT_DOUBLE_EQ(w.addEvent({0x80, 0x3C, 0x40}, 0.5), 0.5);
  w.addEvent({0x80, 0x40, 0x40}, 0.5);
  DynamicMemUStream out;
  w.write(out);
  const Bytes expected = {0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
                          0x01, 0x03, 0xC0, 0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x13,
                          0x00, 0x90, 0x3C, 0x64, 0x00, 0x40, 0x64, 0x87, 0x40, 0x80, 0x3C,
                          0x40, 0x00, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(out.content(), expected);
  EXPECT_FALSE(out.hasError());
}

TEST_F(MidiFileTest, VariableLengthNumbersUseSevenBitGroups) {
  // The rows sit on the edges where another byte becomes necessary: 0x7F is the last one-byte
  // value, 0x3FFF the last two-byte value and 0x200000 the first of four bytes. 0xFFFFFFFE is the
  // largest value that can be read back, since readVarLen returns 0xFFFFFFFF for failure.
  const struct {
    uint32_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {0x7F, {0x7F}},
      {0x80, {0x81, 0x00}},
      {960, {0x87, 0x40}},
      {0x3FFF, {0xFF, 0x7F}},
      {0x200000, {0x81, 0x80, 0x80, 0x00}},
      {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
      {0xFFFFFFFE, {0x8F, 0xFF, 0xFF, 0xFF, 0x7E}},
  };
  for (const auto& c : cases) {
    MidiFileWriter w;
    EXPECT_EQ(w.writeVarLen(c.value, 0), static_cast<int>(c.bytes.size())) << c.value;
    EXPECT_EQ(w.trackBytes, c.bytes) << c.value;
    const uint8_t* p = w.trackBytes.data();
    // The limit of 10 exceeds the longest encoding of five bytes, so the read has to stop at the
    // byte whose top bit is clear. The pointer check below proves that it consumed exactly the
    // written bytes.
    EXPECT_EQ(readVarLen(p, 10), c.value);
    EXPECT_EQ(p, w.trackBytes.data() + w.trackBytes.size());
  }
}

TEST_F(MidiFileTest, WriterLeavesOutWhatAFileMustNotCarry) {
  MidiFileWriter w;
  // End of track is dropped because write() appends its own; a second one inside the data would
  // end the track early. Timing clock and active sensing belong to a live connection, and 0xFF
  // starts a meta event in a file, so system real-time bytes do not fit in a track.
  EXPECT_DOUBLE_EQ(w.addEvent({0xFF, 0x2F, 0x00}, 1.25), 1.25);
  EXPECT_DOUBLE_EQ(w.addEvent({0xF8}, 2.5), 2.5);
  EXPECT_DOUBLE_EQ(w.addEvent({0xFE}, 3.0), 3.0);
  EXPECT_TRUE(w.trackBytes.empty());
  // A dropped message must not move lastTime. The next delta is counted from there, and the time
  // skipped would vanish from the file.
  EXPECT_EQ(w.lastTime, 0.0);
}

TEST_F(MidiFileTest, WriterWritesASysexWithoutItsEndAndWarns) {
  // The warning goes to stderr, so the writer runs in a child whose output is captured. Exit
  // status 3 reports wrong bytes, which the parent could not see otherwise.
  const test::ChildResult r = test::runInChild([] {
    MidiFileWriter w;
    w.addEvent({0xF0, 0x7E, 0x7F, 0x09, 0x01}, 0.0);
    // The length byte 04 counts the bytes after F0. The missing F7 is reported but not added, so
    // the message stays as it was given.
    const Bytes expected = {0x00, 0xF0, 0x04, 0x7E, 0x7F, 0x09, 0x01};
    if (w.trackBytes != expected) std::exit(3);
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  EXPECT_EQ(r.err, "missing sysex end marke (0xf7)\n");
}

TEST_F(MidiFileTest, WriterComplainsAboutMisshapenMessagesAndLeavesThemOut) {
  // Each complaint gives the first three bytes, with 00 for those not there, then the size
  // midiEventSize expects and the size received. FF 01 05 announces five data bytes, so 3 + 5 = 8
  // is expected where only 5 arrived; 10001 stands for a length field that did not end.
  const struct {
    Bytes message;
    std::string complaint;
  } cases[] = {
      {{0xF7, 0x01, 0x02}, "ca colle pas: len(f7 01 02) = 0 != 3\n"},
      {{0xFF, 0x01, 0x05, 'a', 'b'}, "ca colle pas: len(ff 01 05) = 8 != 5\n"},
      {{0xFF, 0x01}, "ca colle pas: len(ff 01 00) = 10001 != 2\n"},
      {{0x90, 0x3C}, "ca colle pas: len(90 3c 00) = 3 != 2\n"},
      {{0xC0, 0x05, 0x06}, "ca colle pas: len(c0 05 06) = 2 != 3\n"},
      {{0xF2, 0x01, 0x02}, "ca colle pas: len(f2 01 02) = -1 != 3\n"},
      {{0x3C, 0x64}, "ca colle pas: len(3c 64 00) = -1 != 2\n"},
  };
  for (const auto& c : cases) {
    const Bytes message = c.message;
    const test::ChildResult r = test::runInChild([message] {
      MidiFileWriter w;
      // A valid note first sets up a running status and a known lastTime, the two pieces of state
      // a rejected message could spoil.
      w.addEvent({0x90, 0x3C, 0x64}, 0.0);
      const Bytes before = w.trackBytes;
      w.addEvent(message, 1.0);
      // The rejected message came with time 1.0, so a lastTime other than 0 would show that the
      // time was taken over before the message was checked.
      if (w.trackBytes != before || w.lastTime != 0.0) std::exit(3);
      // Running status still holds for the next channel message.
      w.addEvent({0x90, 0x3E, 0x64}, 0.0);
      // Three bytes are the delta and two data bytes. A fourth would mean that the rejected
      // message had cleared the running status.
      if (w.trackBytes.size() != before.size() + 3) std::exit(4);
    });
    EXPECT_TRUE(r.exited && r.exitStatus == 0) << c.complaint << r.err;
    EXPECT_EQ(r.err, c.complaint);
  }
}

TEST_F(MidiFileTest, WriterGivesAnEarlierTimeAZeroDeltaAndQuantisesLastTime) {
  MidiFileWriter w;
  w.addEvent({0x90, 0x3C, 0x64}, 1.0);
  const double t = w.lastTime;
  // One second is 1920 ticks, written as 8F 00 because 15 * 128 = 1920. lastTime is rebuilt from
  // whole ticks, not copied from the argument, so later deltas start from what the file really
  // says.
  EXPECT_DOUBLE_EQ(t, 1920 * (500000e-6 / 960));
  // A delta cannot be negative, so an event dated before its predecessor lands on the same tick,
  // and lastTime stays where it was.
  w.addEvent({0x80, 0x3C, 0x40}, 0.25);
  EXPECT_EQ(w.lastTime, t);
  const Bytes expected = {0x8F, 0x00, 0x90, 0x3C, 0x64, 0x00, 0x80, 0x3C, 0x40};
  EXPECT_EQ(w.trackBytes, expected);
  // A time a third of a tick late rounds to the same tick.
  w.addEvent({0x90, 0x3C, 0x64}, t + (500000e-6 / 960) / 3);
  // The first event takes five bytes and the second four, so index 9 is the delta of the third.
  EXPECT_EQ(w.trackBytes[9], 0x00);
}

TEST_F(MidiFileTest, WriterBreaksRunningStatusAfterMetaAndSysex) {
  // The status 90 is written again after the meta event and again after the sysex, though the
  // channel message is of the same kind. 91 is a new status and is written once; the last note
  // then needs only its delta and data bytes. The reader is more lenient and carries running
  // status across meta events.
  MidiFileWriter w;
  w.addEvent({0x90, 0x3C, 0x64}, 0.0);
  w.addEvent({0xFF, 0x01, 0x00}, 0.0);
  w.addEvent({0x90, 0x3E, 0x64}, 0.0);
  w.addEvent({0xF0, 0x01, 0xF7}, 0.0);
  w.addEvent({0x90, 0x40, 0x64}, 0.0);
  w.addEvent({0x91, 0x40, 0x64}, 0.0);
  w.addEvent({0x91, 0x41, 0x64}, 0.0);
  const Bytes expected = {0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x90,
                          0x3E, 0x64, 0x00, 0xF0, 0x02, 0x01, 0xF7, 0x00, 0x90, 0x40,
                          0x64, 0x00, 0x91, 0x40, 0x64, 0x00, 0x41, 0x64};
  EXPECT_EQ(w.trackBytes, expected);
}

TEST_F(MidiFileTest, WriterSplitsSilencesBeyondTheTickLimit) {
  MidiFileWriter w;
  const double tick = 500000e-6 / 960;
  w.addEvent({0x90, 0x3C, 0x64}, 0.0);
  // 15 hours: about 1.04e8 ticks, one split.
  const double later = 15 * 3600.0;
  // The gap is 54000 s * 1920 = 103680000 ticks. An empty text event takes the first 99999999 and
  // the note off the remaining 3680001, so the sum is exact and the split adds no rounding error.
  w.addEvent({0x80, 0x3C, 0x40}, later);
  EXPECT_NEAR(w.lastTime, later, tick / 2);
  DynamicMemUStream out;
  w.write(out);
  MemUStream in(out.content().data(), out.content().size());
  reader_.read(in);
  ASSERT_EQ(reader_.errorText(), "");
  const std::vector<Timed> events = drain(0);
  // The four events are the note on, the filler, the note off and the end of track that write()
  // adds.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].bytes, (Bytes{0xFF, 0x01, 0x00}));
  EXPECT_EQ(events[1].tick, 99999999u);
  EXPECT_EQ(events[2].bytes, (Bytes{0x80, 0x3C, 0x40}));
  EXPECT_NEAR(events[2].tick * tick, later, tick / 2);
}

TEST_F(MidiFileTest, WriterRefusesAnEmptyMessageAndAbsurdTimes) {
  // An empty message has no status byte to judge it by, and an infinite time has no tick. The
  // second call passes a well-formed note, so that the time alone can be the cause.
  test::expectInternalError([] { MidiFileWriter().addEvent({}, 0.0); }, "eng/midifileio:437");
  test::expectInternalError([] { MidiFileWriter().addEvent({0x90, 1, 1}, INFINITY); },
                            "eng/midifileio:452");
}

// ---------------------------------------------------------------------------------------------
// Helpers

TEST_F(MidiFileTest, EventSizeFollowsTheFirstByte) {
  // A negative size marks a byte that cannot start a message in a file, and 0 marks a sysex, whose
  // size does not follow from its first byte. A meta event counts its two leading bytes, its
  // length field and its data: FF 03 81 00 gives 2 + 2 + 128 = 132.
  const struct {
    Bytes bytes;
    int size;
  } cases[] = {
      {{0x00}, -1},          {{0x7F}, -1},          {{0x80}, 3},
      {{0xBF}, 3},           {{0xC0}, 2},           {{0xDF}, 2},
      {{0xE0}, 3},           {{0xEF}, 3},           {{0xF0}, 0},
      {{0xF7}, 0},           {{0xF1}, -1},          {{0xF6}, -1},
      {{0xF8}, 1},           {{0xFE}, 1},           {{0xFF, 0x2F, 0x00}, 3},
      {{0xFF, 0x03, 0x81, 0x00}, 132},  // two-byte length of 128
  };
  for (const auto& c : cases) {
    EXPECT_EQ(midiEventSize(c.bytes.data(), c.bytes.size()), c.size) << int(c.bytes[0]);
    // The form without a size cannot know where the array ends. A meta row may be passed to it
    // only when its length field is there to be read.
    if (c.bytes.size() >= 3 || c.bytes[0] != 0xFF) {
      EXPECT_EQ(midiEventSize(c.bytes.data()), c.size);
    }
  }
  // A length field that does not end within the scan limit, or within the bytes there.
  Bytes endless(10010, 0x80);
  endless[0] = 0xFF;
  EXPECT_EQ(midiEventSize(endless.data()), 10001);
  EXPECT_EQ(midiEventSize(endless.data(), 5), 10001);
  const Bytes shortMeta = {0xFF, 0x01};
  EXPECT_EQ(midiEventSize(shortMeta.data(), shortMeta.size()), 10001);
  // With no bytes at all the answer is -1, not 10001: the first byte may not be looked at,
  // although it is FF here. A null pointer is an internal error instead.
  EXPECT_EQ(midiEventSize(shortMeta.data(), 0), -1);
  test::expectInternalError([] { midiEventSize(nullptr); }, "eng/midifileio:362");
}

TEST_F(MidiFileTest, ReadVarLenStopsAtItsLimit) {
  // The first three bytes encode 1 << 14, or 0x4000; the fourth belongs to whatever follows and
  // must stay unread.
  const Bytes b = {0x81, 0x80, 0x00, 0x7F};
  const uint8_t* p = b.data();
  EXPECT_EQ(readVarLen(p, 0), 0xFFFFFFFFu);
  EXPECT_EQ(p, b.data());
  EXPECT_EQ(readVarLen(p, 2), 0xFFFFFFFFu);
  // A failed read may leave the pointer anywhere within its limit, so it is set back before the
  // next try.
  p = b.data();
  EXPECT_EQ(readVarLen(p, 3), 0x4000u);
  EXPECT_EQ(p, b.data() + 3);
}

// ---------------------------------------------------------------------------------------------
// Reader

TEST_F(MidiFileTest, ReaderErrorTexts) {
  const Bytes note = {0x00, 0x90, 0x3C, 0x64};
  // The header promises two tracks but the second chunk has a foreign id. The reader does not skip
  // it to look for a later track; it reports track 2, counting from one.
  Bytes vendor = header(1, 2, 96);
  addTrack(vendor, note);
  vendor.insert(vendor.end(), {'X', 'Y', 'Z', 'W', 0, 0, 0, 1, 0});
  // A chunk that is present but has length 0 gets a different text from a chunk that is missing or
  // cut.
  Bytes emptyTrack = header(0, 1, 96);
  addTrack(emptyTrack, {});
  const Bytes partialId = {'M', 'T', 'h'};
  // The rows follow the reader through the file, from the id to the track data. "format: 0" comes
  // from a header that ends before the field, since 0 itself is a valid format. A time code's high
  // byte is a negative frame rate: E6 is -26, a rate that is not supported, while E8 is -24, which
  // is, and fails on its 0 ticks. The damaged conductor track already fails in read(), because
  // format 1 walks it for tempos.
  const struct {
    const char* what;
    Bytes file;
    std::string error;
  } cases[] = {
      {"nothing", {}, "Could not read from midi file"},
      {"a partial id", partialId, "Not a midi file!"},
      {"another chunk first", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96},
       "Not a midi file!"},
      {"header length 8", header(0, 1, 96, 8), "Not a midi file!"},
      {"header cut after its length", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6},
       "Invalid midi file format: 0"},
      {"format 3", header(3, 1, 96), "Invalid midi file format: 3"},
      {"no track count", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1},
       "Could not read number of tracks"},
      {"0 tracks", header(1, 0, 96), "This file is empty!"},
      {"no division", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 1},
       "Could not read divisions"},
      {"division 0", smf(0, 0, {note}), "Invalid midi file division: 0"},
      {"time code of 26 frames", smf(0, 0xE628, {note}), "Invalid midi file time code: 0xE628"},
      {"time code of 0 ticks a frame", smf(0, 0xE800, {note}),
       "Invalid midi file time code: 0xE800"},
      {"no track chunk", header(0, 1, 96), "Error reading track 1"},
      {"vendor chunk second", vendor, "Error reading track 2"},
      {"zero-length track", emptyTrack, "Error while reading track 1"},
      {"damaged conductor track", smf(1, 96, {{0x00, 0xF4}, note}),
       "Parse error in midi file. L227\n"},
      {"track length cut", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T',
                                 'r', 'k', 0, 0},
       "Error reading track 1"},
  };
  for (const auto& c : cases) {
    // Each row gets its own reader, so no error text or track can carry over from the row before.
    MidiFileReader r;
    MemUStream s(c.file.data(), c.file.size());
    r.read(s);
    EXPECT_EQ(r.errorText(), c.error) << c.what;
  }
  // A stream that already failed.
  MemUStream failed(note.data(), note.size());
  // These bytes would otherwise give "Not a midi file!", so the text shows that the stream's state
  // is checked before its contents.
  failed.setError("boom");
  MidiFileReader r;
  r.read(failed);
  EXPECT_EQ(r.errorText(), "Invalid input stream");
}

TEST_F(MidiFileTest, ParseErrorsOfEventsKeepWhatCameBefore) {
  const Bytes good = {0x00, 0x90, 0x3C, 0x64};
  // The code in the error text tells which check failed: 198 the delta, 217 and 222 a meta or
  // sysex length, 227 the status, 237 a missing running status, 244 data past the end, 251 a tempo
  // of the wrong size. A delta of 0xFFFFFFFF is complete in its five bytes but equals readVarLen's
  // failure value, so it counts as one that never ends.
  const struct {
    const char* what;
    Bytes tail;
    int code;
  } cases[] = {
      {"delta runs off the end", {0x81, 0x80}, 198},
      {"delta of 0xFFFFFFFF", {0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 1, 1}, 198},
      {"meta length runs off", {0x00, 0xFF, 0x01, 0x85}, 217},
      {"meta without type", {0x00, 0xFF}, 217},
      {"sysex length runs off", {0x00, 0xF0, 0x83}, 222},
      {"undefined status", {0x00, 0xF4, 0x00}, 227},
      {"real-time status", {0x00, 0xF8}, 227},
      {"data bytes without a status", {0x00, 0xF0, 0x01, 0xF7, 0x00, 0x3C, 0x64}, 237},
      {"message past the end", {0x00, 0x90, 0x3C}, 244},
      {"meta data past the end", {0x00, 0xFF, 0x01, 0x05, 'a'}, 244},
      {"sysex data past the end", {0x00, 0xF0, 0x05, 0x01, 0x02}, 244},
      {"running status past the end", {0x00}, 244},
      {"short tempo", {0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}, 251},
  };
  for (const auto& c : cases) {
    // The good note comes before the damage and must still be delivered. It also leaves 90 as
    // running status, which is why a lone delta after it fails with 244 and not 237.
    Bytes track = good;
    track.insert(track.end(), c.tail.begin(), c.tail.end());
    MidiFileReader r;
    const Bytes file = smf(0, 96, {track});
    MemUStream s(file.data(), file.size());
    r.read(s);
    // read() does not walk the events of a format 0 file, so the damage shows up when they are
    // fetched.
    ASSERT_EQ(r.errorText(), "") << c.what;
    std::vector<Bytes> events;
    Bytes out;
    for (r.readNextEvent(out, 0, false); !out.empty(); r.readNextEvent(out, 0, false))
      events.push_back(out);
    ASSERT_FALSE(events.empty()) << c.what;
    EXPECT_EQ(events[0], (Bytes{0x90, 0x3C, 0x64})) << c.what;
    const std::string error = "Parse error in midi file. L" + std::to_string(c.code) + "\n";
    EXPECT_EQ(r.errorText(), error) << c.what;
    // The damaged track is exhausted, without a second complaint.
    EXPECT_EQ(r.readNextEvent(out, 0, false), 0u);
    EXPECT_TRUE(out.empty()) << c.what;
    EXPECT_EQ(r.errorText(), error) << c.what;
  }
}

TEST_F(MidiFileTest, ATrackLongerThanTheFileKeepsTheBytesThereWithoutAllocatingTheClaim) {
  Bytes file = header(0, 1, 96);
  // The chunk claims 4294967295 bytes and only eight follow.
  file.insert(file.end(), {'M', 'T', 'r', 'k', 0xFF, 0xFF, 0xFF, 0xFF});
  file.insert(file.end(), {0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x40});
  EXPECT_EQ(read(file), "");
  ASSERT_EQ(reader_.tracks.size(), 1u);
  EXPECT_EQ(reader_.tracks[0].data.size(), 8u);
  // The buffer has to grow with the bytes that actually arrive. Reserving the claimed size first
  // would let a tiny file demand 4 GB.
  EXPECT_LT(reader_.tracks[0].data.capacity(), 1u << 17);
  const std::vector<Timed> events = drain(0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].tick, 96u);
}

TEST_F(MidiFileTest, ATrackCountBeyondTheFileStopsAtTheFirstMissingTrack) {
  Bytes file = header(1, 65535, 96);
  addTrack(file, {0x00, 0x90, 0x3C, 0x64});
  EXPECT_EQ(read(file), "Error reading track 2");
  // The entry for the track that failed is already in the list, so the size is 2 after the error,
  // and the track read before it keeps its data.
  EXPECT_EQ(reader_.tracks.size(), 2u);
  EXPECT_EQ(reader_.tracks[0].data.size(), 4u);
}

TEST_F(MidiFileTest, FormatZeroReadsOnlyItsFirstTrack) {
  Bytes file = header(0, 3, 96);
  addTrack(file, {0x00, 0x90, 0x3C, 0x64});
  file.insert(file.end(), {'j', 'u', 'n', 'k'});  // never looked at
  EXPECT_EQ(read(file), "");
  EXPECT_EQ(reader_.tracks.size(), 1u);
  EXPECT_EQ(reader_.nextTrack(), 0);
}

TEST_F(MidiFileTest, FormatTwoAlwaysAnswersTheFirstTrack) {
  // Track 1 starts at tick 0 and track 0 at tick 16, so a merge by time would answer 1.
  EXPECT_EQ(read(smf(2, 96, {{0x10, 0x90, 0x3C, 0x64}, {0x00, 0x90, 0x3E, 0x64}})), "");
  EXPECT_EQ(reader_.nextTrack(), 0);
  drain(0);
  // The answer stays 0 even when the track is used up. A loop that waits for a negative track
  // number would not end on a format 2 file; it has to stop at the empty message.
  EXPECT_EQ(reader_.nextTrack(), 0);
}

TEST_F(MidiFileTest, RunningStatusSurvivesMetaEventsButNotSysex) {
  EXPECT_EQ(read(smf(0, 96, {{0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x01, 0x01, 'x', 0x10, 0x3E,
                              0x64, 0x00, 0xC1, 0x05, 0x00, 0x06}})),
            "");
  const std::vector<Timed> events = drain(0);
  ASSERT_EQ(events.size(), 5u);
  // The file holds only 3E 64 here; the reader puts the status back, so callers get complete
  // messages. The text event in between did not clear it.
  EXPECT_EQ(events[2].bytes, (Bytes{0x90, 0x3E, 0x64}));
  EXPECT_EQ(events[2].tick, 16u);
  EXPECT_EQ(events[4].bytes, (Bytes{0xC1, 0x06}));
  EXPECT_EQ(read(smf(0, 96, {{0x00, 0x90, 0x3C, 0x64, 0x00, 0xF0, 0x01, 0xF7, 0x00, 0x3E,
                              0x64}})),
            "");
  drain(0);
  // After the sysex the byte 3E has no status to belong to, which ends the track with an error
  // instead of a guessed note.
  EXPECT_EQ(reader_.errorText(), "Parse error in midi file. L237\n");
}

TEST_F(MidiFileTest, DeltasMayTakeMoreThanFourBytes) {
  // Five groups give 1 << 28, one more than the four-byte maximum of 0x0FFFFFFF that the file
  // standard allows.
  EXPECT_EQ(read(smf(0, 96, {{0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 0x3C, 0x64}})), "");
  const std::vector<Timed> events = drain(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tick, 1u << 28);
}

TEST_F(MidiFileTest, FormatZeroTempoChangesTakeEffectAtTheirEvent) {
  // 96 ticks a quarter: default 0.5 s a quarter, then 0.25 s.
  EXPECT_EQ(read(smf(0, 96, {{0x00, 0x90, 0x3C, 0x64, 0x60, 0xFF, 0x51, 0x03, 0x03, 0xD0,
                              0x90, 0x60, 0x80, 0x3C, 0x40}})),
            "");
  const std::vector<Timed> events = drain(0);
  ASSERT_EQ(events.size(), 3u);
  // The tempo bytes 03 D0 90 are 250000 microseconds a quarter. The note before them keeps the
  // default, and the tempo event itself already reports the new value.
  EXPECT_DOUBLE_EQ(events[0].secondsPerTick, 0.5 / 96);
  EXPECT_DOUBLE_EQ(events[1].secondsPerTick, 0.25 / 96);
  EXPECT_DOUBLE_EQ(events[2].secondsPerTick, 0.25 / 96);
  EXPECT_EQ(events[2].tick, 192u);
}

TEST_F(MidiFileTest, FormatOneTempoMapComesFromTheFirstTrackThatHasOne) {
  const Bytes tempoAt0 = {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40};   // 1 s a quarter
  const Bytes tempoAt96 = {0x60, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};  // 0.5 s
  const Bytes name = {0x00, 0xFF, 0x03, 0x01, 'n'};
  const Bytes notes = {0x00, 0x90, 0x3C, 0x64, 0x81, 0x40, 0x80, 0x3C, 0x40};
  // Track 0: tempo at 0 replaces the default, a change at 96.
  EXPECT_EQ(read(smf(1, 96, {concat(tempoAt0, tempoAt96), notes})), "");
  // Two entries, not three: a tempo at tick 0 overwrites the default entry instead of being added
  // after it.
  ASSERT_EQ(reader_.tempoMap.size(), 2u);
  EXPECT_EQ(reader_.tempoMap[0].tick, 0u);
  EXPECT_DOUBLE_EQ(reader_.tempoMap[0].secondsPerTick, 1.0 / 96);
  EXPECT_EQ(reader_.tempoMap[1].tick, 96u);
  EXPECT_DOUBLE_EQ(reader_.tempoMap[1].secondsPerTick, 0.5 / 96);
  // The walk rewound the track to the first entry.
  EXPECT_EQ(reader_.tracks[0].position, 0u);
  EXPECT_DOUBLE_EQ(reader_.secondsPerTick(0), 1.0 / 96);
  const std::vector<Timed> played = drain(1);
  ASSERT_EQ(played.size(), 2u);
  EXPECT_DOUBLE_EQ(played[0].secondsPerTick, 1.0 / 96);
  EXPECT_DOUBLE_EQ(played[1].secondsPerTick, 0.5 / 96);  // tick 192, after the change

  // Track 0 without tempo: track 1's count.
  MidiFileReader fromSecond;
  {
    const Bytes f = smf(1, 96, {name, concat(tempoAt96, notes)});
    MemUStream s(f.data(), f.size());
    fromSecond.read(s);
  }
  // The first tempo comes at tick 96, so the default stays as the entry for tick 0 and the change
  // is added behind it.
  ASSERT_EQ(fromSecond.tempoMap.size(), 2u);
  EXPECT_EQ(fromSecond.tempoMap[1].tick, 96u);

  // Tempo only in track 2: ignored.
  MidiFileReader fromThird;
  {
    const Bytes f = smf(1, 96, {name, notes, concat(tempoAt0, tempoAt96)});
    MemUStream s(f.data(), f.size());
    fromThird.read(s);
  }
  // The search covers the first two tracks. Had track 2 counted, the map would hold two entries
  // and start at 1 s a quarter.
  ASSERT_EQ(fromThird.tempoMap.size(), 1u);
  EXPECT_DOUBLE_EQ(fromThird.tempoMap[0].secondsPerTick, 0.5 / 96);
}

TEST_F(MidiFileTest, TimeCodeDivisionsGiveFixedTicksAndIgnoreTempo) {
  // The track opens with a tempo of 1 s a quarter, which must change nothing, and then has a note
  // 40 ticks later.
  const Bytes track = {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x28, 0x90, 0x3C, 0x64};
  // The high byte is the negative frame rate and the low byte the ticks in a frame: E7 is -25 and
  // 28 is 40, so a second has 1000 ticks. E3 is -29 and stands for 29.97 frames.
  const struct {
    uint32_t division;
    double secondsPerTick;
  } cases[] = {
      {0xE728, 1.0 / 1000},        // 25 frames of 40 ticks
      {0xE850, 1.0 / (24 * 80)},   // 24 frames of 80
      {0xE304, 1.0 / (29.97 * 4)}, // 29.97 frames of 4
      {0xE201, 1.0 / 30},          // 30 frames of 1
  };
  for (const auto& c : cases) {
    // Format 0 applies a tempo at its event and format 1 through the map built in read(), so each
    // path has to ignore it separately.
    for (uint32_t format : {0u, 1u}) {
      MidiFileReader r;
      const Bytes f = smf(format, c.division, {track});
      MemUStream s(f.data(), f.size());
      r.read(s);
      ASSERT_EQ(r.errorText(), "") << c.division;
      EXPECT_TRUE(r.smpte);
      EXPECT_EQ(r.tempoMap.size(), 1u);
      Bytes out;
      r.readNextEvent(out, 0, false);
      EXPECT_EQ(r.readNextEvent(out, 0, false), 40u);
      EXPECT_DOUBLE_EQ(r.secondsPerTick(0), c.secondsPerTick) << c.division;
    }
  }
}

TEST_F(MidiFileTest, NextTrackPicksTheEarliestEventAndTheLowerTrackOnTies) {
  EXPECT_EQ(read(smf(1, 96, {{0x10, 0x90, 0x3C, 0x64}, {0x10, 0x90, 0x3E, 0x64},
                             {0x05, 0x90, 0x40, 0x64, 0x81, 0x80}})),
            "");
  Bytes out;
  std::vector<int> order;
  // nextTrack() only looks ahead; readNextEvent() must follow each time, or the same track would
  // be answered again.
  for (int track; (track = reader_.nextTrack()) >= 0;) {
    order.push_back(track);
    reader_.readNextEvent(out, static_cast<uint32_t>(track), false);
  }
  // Track 2's last delta never ends: no candidate, and it is never read.
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(reader_.errorText(), "");
  // A track number outside the file is not an error: it gives tick 0, an empty message and a tick
  // length of 0.
  EXPECT_EQ(reader_.readNextEvent(out, 7, false), 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(reader_.secondsPerTick(7), 0.0);
}

TEST_F(MidiFileTest, ManyTracksMergeInTickOrderWithTiesToTheLowerTrack) {
  uint32_t seed = 777;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after a short cycle, so they are shifted out. With a
    // fixed seed, every run builds the same file.
    return seed >> 8;
  };
  struct Event {
    uint64_t tick;
    int track;
    int index;
  };
  std::vector<Event> expected;
  std::vector<Bytes> tracks(37);
  for (int t = 0; t < 37; ++t) {
    uint64_t tick = 0;
    for (int i = 0; i < 20 + t % 5; ++i) {
      const uint32_t delta = next() % 4 == 0 ? 0 : next() % 40;  // many ties
      tick += delta;
      Bytes& b = tracks[t];
      if (delta >= 0x80) b.push_back(static_cast<uint8_t>(0x80 | (delta >> 7)));
      // The note is the track number and the velocity is the index plus one, so each event can be
      // recognised after the merge.
      b.insert(b.end(), {static_cast<uint8_t>(delta & 0x7F), 0x90,
                         static_cast<uint8_t>(t), static_cast<uint8_t>(i + 1)});
      expected.push_back({tick, t, i});
    }
  }
  // Events of one track on the same tick compare equal. The stable sort then keeps them in the
  // order they were added, which is their order in the track.
  std::stable_sort(expected.begin(), expected.end(), [](const Event& a, const Event& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
  });
  EXPECT_EQ(read(smf(1, 96, tracks)), "");
  Bytes out;
  size_t i = 0;
  for (int track; (track = reader_.nextTrack()) >= 0; ++i) {
    const uint64_t tick = reader_.readNextEvent(out, static_cast<uint32_t>(track), false);
    // Checked before expected is indexed, in case the reader hands out more events than were
    // built.
    ASSERT_LT(i, expected.size());
    EXPECT_EQ(track, expected[i].track) << i;
    EXPECT_EQ(tick, expected[i].tick) << i;
    EXPECT_EQ(out[2], expected[i].index + 1) << i;
  }
  // The loop alone would accept a merge that ends early; the count shows that no event is missing.
  EXPECT_EQ(i, expected.size());
}

TEST_F(MidiFileTest, WrittenFilesReadBackWithinHalfATick) {
  // Deterministic pseudo-random channel messages.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  MidiFileWriter w;
  std::vector<std::pair<double, Bytes>> written;
  double t = 0;
  for (int i = 0; i < 2000; ++i) {
    t += (next() % 1000) / 997.0;
    const uint8_t status = static_cast<uint8_t>(0x80 + (next() % 7) * 0x10 + next() % 16);
    Bytes m = {status, static_cast<uint8_t>(next() % 128)};
    // Only the status byte exists so far, and it decides the size: the Cn and Dn messages have one
    // data byte, the others two.
    if (midiEventSize(m.data(), 1) == 3) m.push_back(static_cast<uint8_t>(next() % 128));
    w.addEvent(m, t);
    written.emplace_back(t, m);
  }
  DynamicMemUStream out;
  w.write(out);
  EXPECT_EQ(read(out.content()), "");
  const std::vector<Timed> events = drain(0);
  ASSERT_EQ(events.size(), written.size() + 1);  // plus the end of track
  const double tick = 0.5 / 960;
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(events[i].bytes, written[i].second) << i;
    // Each time may be off by half a tick but the errors do not add up over 2000 events, because
    // the writer measures each delta from its quantised lastTime. The extra 1e-9 allows for
    // floating-point noise.
    EXPECT_NEAR(events[i].tick * tick, written[i].first, tick / 2 + 1e-9) << i;
  }
  EXPECT_EQ(events.back().bytes, (Bytes{0xFF, 0x2F, 0x00}));
}

}  // namespace
}  // namespace vesk
