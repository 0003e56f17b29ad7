// Standard MIDI Files checked against an independent implementation: files made by csvmidi from
// hand-written CSV are read by our reader and by midicsv, event for event and note time for note
// time; and files our writer makes read back through midicsv exactly as written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bas/env.h"
#include "bas/path.h"
#include "bas/ustream.h"
#include "eng/midifileio.h"
#include "standalone/midi_sequence.h"
#include "standalone/sequence_save.h"
#include "tests/standalone/midicsv_peer.h"
#include "tests/standalone/tool_runner.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

using test::Bytes;
using test::csvLine;
using test::parseMidicsv;
using test::PeerReading;
using test::peerNoteTimes;

class MidiFilesPeerTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so missing tools show up as one
  // clear failure and not as many misleading ones.
  void SetUp() override {
    initBaseLibrary();
    ASSERT_TRUE(test::haveProgram("midicsv") && test::haveProgram("csvmidi"))
        << "midicsv and csvmidi are needed (scripts/install-deps installs them)";
    ASSERT_TRUE(dir_.ok());
  }

  // Goes through files because csvmidi is a separate program. The file names are the same for
  // every call, so a later call overwrites an earlier one. A failing exit status is reported, but
  // the test carries on with whatever was written.
  Bytes csvToMidi(const std::string& csv) {
    const std::string in = dir_.file("in.csv"), out = dir_.file("in.mid");
    test::writeFile(in, csv);
    EXPECT_EQ(test::runProgram({"csvmidi", in, out}), 0);
    const std::string bytes = test::readFile(out);
    return Bytes(bytes.begin(), bytes.end());
  }

  // Also leaves the raw text in last_csv_, for tests that compare midicsv's output word for word
  // and not in parsed form.
  PeerReading midiToPeer(const Bytes& file) {
    const std::string mid = dir_.file("peer.mid"), csv = dir_.file("peer.csv");
    test::writeFile(mid, std::string(file.begin(), file.end()));
    EXPECT_EQ(test::runProgram({"midicsv", mid}, csv), 0);
    last_csv_ = test::readFile(csv);
    return parseMidicsv(last_csv_);
  }

  // Reads `file` with our reader and checks every event of every track against midicsv, then
  // the seconds of every note against the peer's ticks and tempos.
  void expectSameReading(const Bytes& file, const char* what) {
    SCOPED_TRACE(what);
    const PeerReading peer = midiToPeer(file);
    MidiFileReader reader;
    MemUStream s(file.data(), file.size());
    reader.read(s);
    ASSERT_EQ(reader.errorText(), "");
    EXPECT_EQ(int(reader.format), peer.format);
    EXPECT_EQ(int(reader.division), peer.division);
    std::vector<std::string> ours;
    Bytes m;
    // Reads track after track, as midicsv prints them, and not merged by time. An empty message
    // marks the end of a track. Our track numbers start at 0 and midicsv's at 1, hence the added
    // one.
    for (uint32_t t = 0; t < reader.tracks.size(); ++t) {
      for (;;) {
        const uint64_t tick = reader.readNextEvent(m, t, true);
        if (m.empty()) break;
        ours.push_back(csvLine(static_cast<int>(t) + 1, tick, m));
      }
    }
    // Checked a second time because events are decoded only while they are read, so a broken event
    // cannot show up in the first check.
    ASSERT_EQ(reader.errorText(), "");
    EXPECT_EQ(ours, peer.lines);

    // The loop above has run the first reader to the end of its tracks, so the conversion gets a
    // fresh one.
    MidiFileReader again;
    MemUStream s2(file.data(), file.size());
    again.read(s2);
    MidiSequence seq;
    EXPECT_TRUE(midiFileToSequence(seq, again));
    std::vector<std::pair<double, std::string>> ourNotes;
    for (const auto& e : seq.events) {
      // The mask keeps the upper three bits, which lets 8x and 9x through, note off and note on,
      // and nothing else: B0 for example gives A0.
      if ((e.bytes[0] & 0xE0) != 0x80) continue;
      // Only the message part of our line: from the type name on.
      const std::string line = csvLine(0, 0, Bytes(e.bytes, e.bytes + 3));
      // With track 0 and tick 0 the line starts with "0, 0, ", which is six characters.
      ourNotes.push_back({e.time, line.substr(6)});
    }
    // Orders by time and then by text, so notes at the same moment compare equal whatever order
    // the merge gave them.
    std::sort(ourNotes.begin(), ourNotes.end());
    const auto peerNotes = peerNoteTimes(peer);
    ASSERT_EQ(ourNotes.size(), peerNotes.size());
    // Two empty lists would agree as well; this makes sure notes were really compared.
    EXPECT_GT(ourNotes.size(), 0u);
    for (size_t i = 0; i < ourNotes.size(); ++i) {
      EXPECT_EQ(ourNotes[i].second, peerNotes[i].second) << i;
      // Both sides add up their seconds separately, so the last digits may differ by rounding.
      EXPECT_NEAR(ourNotes[i].first, peerNotes[i].first, 1e-9) << i;
    }
  }

  test::TempFolder dir_;
  std::string last_csv_;
};

// The ticks are chosen around the tempo changes. At 480 ticks a quarter, tick 480 lies at 0.6 s,
// tick 720 at 0.6 + 0.2 = 0.8 s and tick 1440 at 0.6 + 0.8 = 1.4 s. Some notes end by a note on
// with velocity 0 and others by a note off, and note 74 gets an end without a start. The wait of
// 198000 ticks before the last note ends needs a delta time of three bytes.
const char* const kFormatZero = R"(0, 0, Header, 0, 1, 480
1, 0, Start_track
1, 0, Title_t, "Format zero"
1, 0, Time_signature, 3, 2, 24, 8
1, 0, Tempo, 600000
1, 0, Program_c, 0, 19
1, 0, Note_on_c, 0, 60, 90
1, 0, Note_on_c, 0, 64, 90
1, 240, Note_on_c, 0, 60, 0
1, 240, Note_on_c, 0, 64, 0
1, 480, Tempo, 400000
1, 480, Control_c, 0, 64, 127
1, 480, Note_on_c, 0, 67, 100
1, 720, System_exclusive, 6, 126, 127, 9, 1, 0, 247
1, 720, Note_on_c, 0, 67, 0
1, 960, Pitch_bend_c, 1, 9000
1, 960, Channel_aftertouch_c, 1, 40
1, 1000, Poly_aftertouch_c, 1, 60, 30
1, 1440, Tempo, 1000000
1, 1440, Note_on_c, 1, 72, 80
1, 1920, Note_off_c, 1, 72, 64
1, 1920, Text_t, "hi"
1, 1920, Note_off_c, 1, 74, 0
1, 2000, Tempo, 450000
1, 2000, Note_on_c, 1, 76, 70
1, 200000, Note_on_c, 1, 76, 0
1, 200010, End_track
0, 0, End_of_file
)";

// Only the first track has tempos, so the notes of the other two are timed right only if the tempo
// map applies across tracks. At 96 ticks a quarter, tick 96 lies at 0.5 s, tick 288 at 0.5 + 2 *
// 0.25 = 1.0 s and tick 300 at 1.09375 s. Several notes fall on the very ticks where the tempo
// changes.
const char* const kFormatOne = R"(0, 0, Header, 1, 3, 96
1, 0, Start_track
1, 0, Title_t, "Conductor"
1, 0, Tempo, 500000
1, 96, Tempo, 250000
1, 288, Tempo, 750000
1, 400, End_track
2, 0, Start_track
2, 0, Note_on_c, 0, 48, 100
2, 96, Note_on_c, 0, 48, 0
2, 96, Note_on_c, 0, 50, 100
2, 200, Note_off_c, 0, 50, 0
2, 300, Note_on_c, 0, 52, 100
2, 390, Note_on_c, 0, 52, 0
2, 400, End_track
3, 0, Start_track
3, 0, Note_on_c, 9, 36, 120
3, 96, Note_on_c, 9, 38, 120
3, 288, Note_on_c, 9, 36, 120
3, 289, Note_off_c, 9, 36, 0
3, 300, System_exclusive, 3, 1, 2, 247
3, 301, Note_off_c, 9, 38, 0
3, 400, End_track
0, 0, End_of_file
)";

TEST_F(MidiFilesPeerTest, FormatZeroWithRunningStatusSysexAndTempoChanges) {
  const Bytes file = csvToMidi(kFormatZero);
  // csvmidi compresses repeated statuses: the file really uses running status.
  const Bytes twoOnsInARow = {0x00, 0x90, 0x3C, 0x5A, 0x00, 0x40, 0x5A};
  // The bytes are note 60 with its status 90, then a delta of 0 and note 64 without a status.
  EXPECT_NE(std::search(file.begin(), file.end(), twoOnsInARow.begin(), twoOnsInARow.end()),
            file.end());
  expectSameReading(file, "format 0");
}

TEST_F(MidiFilesPeerTest, RunningStatusAcrossMetaEvents) {
  // csvmidi restates the status after a meta event; files of other makers need not, so drop
  // the restated byte and let midicsv confirm the file still means the same.
  Bytes file = csvToMidi(kFormatZero);
  // The text event "hi", a delta of 0 and the status 81 of the note off for note 74. The note off
  // before the text had the same status, so a reader that keeps it across the meta event can do
  // without this byte.
  const Bytes afterText = {0xFF, 0x01, 0x02, 'h', 'i', 0x00, 0x81};
  auto at = std::search(file.begin(), file.end(), afterText.begin(), afterText.end());
  ASSERT_NE(at, file.end());
  // The last byte of the pattern is the status 81.
  file.erase(at + afterText.size() - 1);
  // The header chunk takes 14 bytes and the track's name four more, so the track length is at
  // bytes 18 to 21, highest byte first. It has to shrink by the one byte removed, or the track
  // would claim to run past the end of the file.
  const uint32_t length = (uint32_t{file[18]} << 24 | uint32_t{file[19]} << 16 |
                           uint32_t{file[20]} << 8 | file[21]) - 1;
  for (int i = 0; i < 4; ++i) file[18 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  midiToPeer(file);
  // Shows that the edited file is still valid to the peer before our reader is measured against
  // it.
  EXPECT_NE(last_csv_.find("1, 1920, Note_off_c, 1, 74, 0"), std::string::npos) << last_csv_;
  expectSameReading(file, "format 0, running status after a text event");
}

TEST_F(MidiFilesPeerTest, FormatOneMergesTracksThroughTheConductorsTempo) {
  expectSameReading(csvToMidi(kFormatOne), "format 1");
}

TEST_F(MidiFilesPeerTest, ManyTracks) {
  std::ostringstream csv;
  constexpr int kTracks = 64;
  csv << "0, 0, Header, 1, " << kTracks << ", 240\n";
  csv << "1, 0, Start_track\n1, 0, Tempo, 480000\n1, 500, Tempo, 520000\n1, 600, End_track\n";
  for (int t = 2; t <= kTracks; ++t) {
    csv << t << ", 0, Start_track\n";
    for (int k = 0; k < 6; ++k) {
      // The remainder makes later notes jump back: in track 64 the fifth starts at tick 900 and
      // the sixth at 1013 - 997 = 16. Starts in a track stay at least 113 ticks apart, so notes of
      // 10 ticks never overlap, and the last possible end, 1006, lies before End_track at 1200.
      const int tick = (t * 7 + k * 113) % 997;
      // The velocity 1 + k tells the six notes of a track apart, as they share one pitch.
      csv << t << ", " << tick << ", Note_on_c, " << t % 16 << ", " << 30 + t << ", " << 1 + k
          << "\n";
      csv << t << ", " << tick + 10 << ", Note_on_c, " << t % 16 << ", " << 30 + t << ", 0\n";
    }
    csv << t << ", 1200, End_track\n";
  }
  csv << "0, 0, End_of_file\n";
  // The tracks' events must be in tick order for csvmidi: sort each track's lines.
  std::istringstream in(csv.str());
  std::map<int, std::vector<std::pair<int, std::string>>> tracks;
  std::string header, line;
  std::getline(in, header);
  std::vector<std::string> tail;
  while (std::getline(in, line)) {
    int t = 0, tick = 0;
    std::sscanf(line.c_str(), "%d, %d", &t, &tick);
    // The header has been taken off already, so the only line of track 0 left is End_of_file,
    // which must come last.
    if (t == 0) {
      tail.push_back(line);
      continue;
    }
    // The key -1 puts Start_track ahead of every event, including those at tick 0.
    const bool start = line.find("Start_track") != std::string::npos;
    tracks[t].push_back({start ? -1 : tick, line});
  }
  std::string sorted = header + "\n";
  for (auto& [t, lines] : tracks) {
    // Only ticks are compared; the stable sort leaves lines of the same tick in the order they
    // were generated.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& l : lines) sorted += l.second + "\n";
  }
  for (const auto& l : tail) sorted += l + "\n";
  expectSameReading(csvToMidi(sorted), "64 tracks");
}

TEST_F(MidiFilesPeerTest, OurWriterReadsBackThroughMidicsvAsWritten) {
  MidiFileWriter w;
  // The writer's output has 960 ticks a quarter and, with no tempo event, a quarter lasts 0.5 s.
  // Multiples of this value land on exact ticks.
  const double tick = 0.5 / 960;
  w.addEvent({0x90, 0x3C, 0x64}, 0.0);
  w.addEvent({0x90, 0x40, 0x64}, 0.0);
  w.addEvent({0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08}, 0.0);
  w.addEvent({0x80, 0x3C, 0x40}, 0.5);
  w.addEvent({0x80, 0x40, 0x40}, 0.5);
  w.addEvent({0xC0, 0x05}, 0.5);
  w.addEvent({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, 1000 * tick);
  // The data bytes carry seven bits each, low part first: 00 40 is 64 * 128 = 8192, the centre,
  // and 7F 7F is 16383, the top.
  w.addEvent({0xE0, 0x00, 0x40}, 1001 * tick);
  w.addEvent({0xE0, 0x7F, 0x7F}, 1001 * tick);
  w.addEvent({0xFF, 0x7F, 0x03, 0x01, 0x02, 0x03}, 2.0);
  // An hour is 3600 * 1920 = 6912000 ticks. The delta from tick 3840 is too large for three bytes
  // and needs the longest form, four.
  w.addEvent({0xB0, 0x07, 0x64}, 3600.0);
  DynamicMemUStream out;
  w.write(out);
  const PeerReading peer = midiToPeer(out.content());
  // Events of one tick keep the order in which they were added. The end of track was not added
  // above: the writer supplies it at the tick of the last event.
  const std::string expected = R"(0, 0, Header, 0, 1, 960
1, 0, Start_track
1, 0, Note_on_c, 0, 60, 100
1, 0, Note_on_c, 0, 64, 100
1, 0, Time_signature, 4, 2, 24, 8
1, 960, Note_off_c, 0, 60, 64
1, 960, Note_off_c, 0, 64, 64
1, 960, Program_c, 0, 5
1, 1000, System_exclusive, 5, 126, 127, 9, 1, 247
1, 1001, Pitch_bend_c, 0, 8192
1, 1001, Pitch_bend_c, 0, 16383
1, 3840, Sequencer_specific, 3, 1, 2, 3
1, 6912000, Control_c, 0, 7, 100
1, 6912000, End_track
0, 0, End_of_file
)";
  EXPECT_EQ(last_csv_, expected);
  expectSameReading(out.content(), "our writer");
}

TEST_F(MidiFilesPeerTest, ASavedSequenceOpensWithTheProductTitle) {
  // The identity is set in the child, so the title is known there and comes back through its
  // standard output, while the saved file is left in the shared folder.
  const test::ChildResult r = test::runInChild([this] {
    test::setShellIdentity();
    MidiSequence seq;
    seq.events.emplace_back(0.0, Bytes{0x90, 60, 100});
    seq.events.emplace_back(0.25, Bytes{0xFF, 0x01, 0x04, 't', 'e', 'x', 't'});  // left out
    seq.events.emplace_back(0.25, Bytes{0xF0, 0x01, 0x02, 0xF7});                // left out
    seq.events.emplace_back(0.5, Bytes{0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
    seq.events.emplace_back(0.5, Bytes{0xFF, 0x59, 0x02, 0x01, 0x00});
    // Neither the clock message nor the end of track below is copied: the expected text has no
    // line at 0.75 s and just one End_track.
    seq.events.emplace_back(0.75, Bytes{0xF8});
    seq.events.emplace_back(1.0, Bytes{0x80, 60, 64});
    seq.events.emplace_back(1.0, Bytes{0xFF, 0x2F, 0x00});
    saveSequenceAsMidiFile(Path(dir_.file("take.mid"), true), seq, true);
    // An unwritable place loses the file quietly.
    saveSequenceAsMidiFile(Path(dir_.file("missing/take.mid"), true), seq, true);
    std::printf("%s", productTitle().c_str());
  });
  ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  // This is what checks that the save into the missing folder stays quiet.
  EXPECT_EQ(r.err, "");
  const std::string title = r.out;
  ASSERT_FALSE(title.empty());
  const std::string file = test::readFile(dir_.file("take.mid"));
  midiToPeer(Bytes(file.begin(), file.end()));
  // The title comes first, at tick 0, and the times turn into ticks at 1920 a second: 0.5 s is 960
  // and 1.0 s is 1920.
  const std::string expected = "0, 0, Header, 0, 1, 960\n1, 0, Start_track\n1, 0, Title_t, \"" +
                               title +
                               "\"\n1, 0, Note_on_c, 0, 60, 100\n1, 960, Tempo, 500000\n"
                               "1, 960, Key_signature, 1, \"major\"\n"
                               "1, 1920, Note_off_c, 0, 60, 64\n1, 1920, End_track\n"
                               "0, 0, End_of_file\n";
  EXPECT_EQ(last_csv_, expected);
}

}  // namespace
}  // namespace vesk
