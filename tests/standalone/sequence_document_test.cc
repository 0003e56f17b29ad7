// The sequence document: what a commit stores and tells, the ring of ten states, truncation,
// loading files (the drums rule, failures, defects), titles of archived takes by calendar day,
// and links between events of one key.

#include "standalone/sequence_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/eng/expect_fatal.h"
#include "tests/standalone/archive_rig.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::ArchiveTest;
using test::event;
using test::localTime;
using test::notes;

// Keeps the two flags of each changed signal in order of arrival, so a test can check all its
// commits at once, including those that report no change.
class ChangeLog : public sigslot::HasSlots {
 public:
  explicit ChangeLog(SequenceDocument& d) { d.changed.connect(this, &ChangeLog::onChanged); }
  void onChanged(bool content, bool stop) { calls.emplace_back(content, stop); }
  std::vector<std::pair<bool, bool>> calls;
};

// Every event sets the same controller on the same channel, one second apart, so the events form a
// single chain of links. The count alone tells one sequence from another.
MidiSequence sequenceOf(int events) {
  MidiSequence s;
  for (int i = 0; i < events; ++i) s.events.push_back(event(i, {0xB0, 7, 100}));
  return s;
}

TEST(SequenceDocument, ACommitStoresOnlyWhatChangedAndSaysWhetherTheContentDid) {
  SequenceDocument doc(nullptr);
  ChangeLog log(doc);
  doc.setSequence(notes(3));
  doc.commit(false);  // told, not stored
  EXPECT_TRUE(doc.undo->empty());
  // The ring is still empty after the unstored commit, so this one reports changed content a
  // second time for the same notes.
  doc.commit(true);
  EXPECT_EQ(doc.undo->top, 1u);
  doc.commit(true);  // the same again
  EXPECT_EQ(doc.undo->top, 1u);

  // Muting is not content.
  doc.sequence.events[0].muted = 1;
  doc.commit(true);
  EXPECT_EQ(doc.undo->top, 1u);

  // Another name for the same content is a new state, but not a change to play.
  doc.setPath(Path("/songs/a.mid", true));
  doc.commit(true);
  EXPECT_EQ(doc.undo->top, 2u);
  // States are counted from 0: current is the index of the state in use, top is one past the
  // newest.
  EXPECT_EQ(doc.undo->current, 1u);

  // Content: times, bytes, long bytes and texts.
  doc.sequence.events[1].time += 1e-9;
  doc.commit(true);
  doc.sequence.events.back().longBytes = {0xFF, 0x7F, 0x01, 0x00};
  doc.commit(true);
  doc.sequence.text = "x";
  doc.commit(true);
  EXPECT_EQ(doc.undo->top, 5u);

  // One pair for each commit, and none for setSequence or setPath: the unstored commit, the first
  // stored one, the repeat, the muting, the new path, then time, long bytes and text.
  const std::vector<std::pair<bool, bool>> expected = {
      {true, true},  {true, true},  {false, false}, {false, false},
      {false, false}, {true, true}, {true, true},   {true, true}};
  EXPECT_EQ(log.calls, expected);
}

TEST(SequenceDocument, TheRingKeepsTheTenNewestStates) {
  SequenceDocument doc(nullptr);
  for (int i = 0; i < 12; ++i) {
    doc.setSequence(sequenceOf(i + 1));
    doc.commit(true);
  }
  // Twelve commits make states 0 to 11. With ten kept, the oldest is 12 - 10 = 2.
  EXPECT_EQ(doc.undo->first, 2u);
  EXPECT_EQ(doc.undo->current, 11u);
  EXPECT_EQ(doc.undo->top, 12u);
  for (uint64_t k = 2; k < 12; ++k)
    EXPECT_EQ(doc.undo->slot(k).sequence.events.size(), k + 1) << "state " << k;

  // A restored state brings its links back.
  doc.undo->restoreState(doc.undo->slot(3));
  EXPECT_EQ(doc.sequence.events.size(), 4u);
  ASSERT_EQ(doc.links.size(), 4u);
  // Links hold event indices, so event 1 of the restored four lies between 0 and 2.
  EXPECT_EQ(doc.links[1].previous, 0);
  EXPECT_EQ(doc.links[1].next, 2);

  doc.clearUndoHistory();
  EXPECT_TRUE(doc.undo->empty());
  // Clearing restarts the numbering, and with nothing left to compare against, the unchanged
  // content is stored again as state 0.
  doc.commit(true);
  EXPECT_EQ(doc.undo->top, 1u);
  EXPECT_EQ(doc.undo->current, 0u);
}

TEST(SequenceDocument, AnInconsistentRingIsABrokenInvariant) {
  test::expectInternalError(
      [] {
        SequenceDocument doc(nullptr);
        doc.commit(true);
        // After one commit only state 0 exists and top is 1, so 5 points outside the ring's range.
        doc.undo->current = 5;
        doc.commit(true);
      },
      "standalone/sequence_document.cc:23");
}

TEST(SequenceDocument, TruncationEndsWithAllSoundOffAtTheCut) {
  struct Case {
    double at;
    size_t kept;  // events of the 31 (one a second, 0 to 30 s) before the added one
    bool changed;
  };
  // An event exactly at the cut stays: at 10 s the events 0 to 10 remain, 11 of them, and the
  // added one makes 12. At 30 and 40 s nothing lies beyond the cut, so nothing is added; at -1
  // everything goes and the added event stands alone.
  const Case cases[] = {{10.0, 11, true}, {40.0, 31, false}, {-1.0, 0, true}, {30.0, 31, false}};
  for (const Case& c : cases) {
    SequenceDocument doc(nullptr);
    doc.setSequence(sequenceOf(31));
    doc.truncateAt(c.at);
    const MidiSequence::Event& last = doc.sequence.events.back();
    ASSERT_EQ(doc.sequence.events.size(), c.kept + (c.changed ? 1 : 0)) << c.at;
    EXPECT_EQ(doc.links.size(), doc.sequence.events.size());
    if (!c.changed) continue;
    EXPECT_EQ(last.time, c.at);
    EXPECT_EQ(std::vector<uint8_t>(last.bytes, last.bytes + 3), (std::vector<uint8_t>{0xB0, 0x78, 0}));
    EXPECT_FALSE(last.hasLongBytes());
  }
}

TEST(SequenceDocument, LinksJoinEventsOfOneKeyAndIgnoreDamagedDataBytes) {
  SequenceDocument doc(nullptr);
  MidiSequence s;
  s.events = {event(0, {0x90, 60, 100}), event(1, {0xB1, 64, 127}), event(2, {0x80, 60, 0}),
              event(3, {0x91, 60, 100}), event(4, {0xB1, 64, 0}),   event(5, {0xC0, 3}),
              // Data bytes with the top bit set, as a damaged file gives them.
              event(6, {0x9F, 0xFF, 0x40}), event(7, {0xBF, 0xFF, 0x40}),
              event(8, {0x9F, 0xFF, 0x00})};
  doc.setSequence(s);
  // Each pair is previous and next, with -1 for none. Note-on 0 and note-off 2 point at each
  // other, as do the two events of controller 64, at 1 and 4. Event 3 has key 60 on another
  // channel and joins nothing. Events 6 and 8 agree in status and key byte, but that key byte is
  // over 127, so they stay apart.
  const std::vector<std::pair<int, int>> expected = {
      {-1, 2}, {-1, 4}, {0, -1}, {-1, -1}, {1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
  ASSERT_EQ(doc.links.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(doc.links[i].previous, expected[i].first) << i;
    EXPECT_EQ(doc.links[i].next, expected[i].second) << i;
  }
}

class SequenceDocumentFiles : public ArchiveTest {
 protected:
  std::string file(const std::string& name, const MidiSequence& s) {
    const std::string path = home_ / name;
    test::saveFile(path, s);
    return path;
  }
};

TEST_F(SequenceDocumentFiles, DrumsBesideOtherPartsAreMutedAndDrumsAlonePlay) {
  MidiSequence both;
  both.events = {event(0, {0x90, 60, 100}), event(0, {0x99, 36, 100}), event(0.5, {0xB9, 7, 90}),
                 event(1, {0x80, 60, 0}), event(1, {0x89, 36, 0})};
  MidiSequence drums;
  drums.events = {event(0, {0x99, 36, 100}), event(1, {0x89, 36, 0})};
  SequenceDocument doc(nullptr);
  juce::String message;
  ASSERT_EQ(doc.loadMidiFile(file("both.mid", both), message),
            SequenceDocument::LoadResult::Loaded);
  EXPECT_TRUE(message.isEmpty());
  ASSERT_EQ(doc.sequence.events.size(), 5u);
  // The low half of the status byte is the channel, and 9 is the drum channel. The controller
  // event 0xB9 is muted along with the drum notes, the two events of channel 0 are not.
  for (const MidiSequence::Event& e : doc.sequence.events)
    EXPECT_EQ(e.muted != 0, (e.bytes[0] & 0x0F) == 9) << int(e.bytes[0]);

  ASSERT_EQ(doc.loadMidiFile(file("drums.mid", drums), message),
            SequenceDocument::LoadResult::Loaded);
  for (const MidiSequence::Event& e : doc.sequence.events) EXPECT_EQ(e.muted, 0);
  EXPECT_EQ(doc.path.str(), home_ / "drums.mid");
}

TEST_F(SequenceDocumentFiles, AFailedLoadLeavesTheDocumentAndADefectiveOneLoads) {
  SequenceDocument doc(nullptr);
  juce::String message;
  const std::string good = file("good.mid", notes(4));
  ASSERT_EQ(doc.loadMidiFile(good, message), SequenceDocument::LoadResult::Loaded);
  doc.commit(true);
  const size_t events = doc.sequence.events.size();

  const std::string invalid = home_.write("invalid.mid", "MThd\0\0\0\x08 not a header");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case failures[] = {
      {home_ / "missing.mid", "Could not read the MIDI file " + home_ / "missing.mid"},
      {invalid, "The MIDI file " + invalid + " is invalid"},
  };
  for (const Case& c : failures) {
    message = "";
    EXPECT_EQ(doc.loadMidiFile(c.path, message), SequenceDocument::LoadResult::Failed);
    EXPECT_EQ(message.toStdString(), c.message);
    EXPECT_EQ(doc.path.str(), good);
    EXPECT_EQ(doc.sequence.events.size(), events);
  }

  // Cut inside its last event: what came before is loaded, with a warning.
  std::string bytes = test::readFile(file("cut.mid", notes(4)));
  // An end-of-track event with a one-byte delta time takes four bytes, so dropping six also cuts
  // into the event before it.
  bytes.resize(bytes.size() - 6);
  const std::string cut = home_.write("cut.mid", bytes);
  message = "";
  EXPECT_EQ(doc.loadMidiFile(cut, message), SequenceDocument::LoadResult::LoadedWithDefects);
  EXPECT_EQ(message.toStdString(), "Warning, the MIDI file contains errors, or is truncated.");
  EXPECT_EQ(doc.path.str(), cut);
  EXPECT_GE(doc.sequence.events.size(), 6u);
}

TEST_F(SequenceDocumentFiles, OtherFilesAreTitledByNameAndDescribedByTheirTexts) {
  SequenceDocument doc(nullptr);
  doc.setPath(Path());
  EXPECT_EQ(doc.title, "(unnamed)");
  EXPECT_EQ(doc.description, "(unnamed)");

  doc.sequence.notice = "(c) someone";
  doc.sequence.text = std::string(600, 'x');
  // setPath builds title and description from the texts the sequence holds at that moment, so they
  // are set first. The 600 characters of text are cut to 511.
  doc.setPath(Path("/songs/Toccata.mid", true));
  EXPECT_EQ(doc.title, "Toccata.mid");
  EXPECT_EQ(doc.description, "Toccata.mid\n(c) someone\n" + juce::String(std::string(511, 'x')));

  doc.sequence = MidiSequence();
  doc.setPath(Path("/songs/Fugue.mid", true));
  EXPECT_EQ(doc.description, "Fugue.mid");
}

TEST_F(SequenceDocumentFiles, ArchivedTakesAreTitledByCalendarDay) {
  struct Case {
    const char* zone;
    const char* name;
    double now;
    const char* title;
  };
  const char* utc = "UTC0";
  const char* paris = "CET-1CEST,M3.5.0,M10.5.0/3";
  const char* take = "2017-12-15 1432 (Friday) 12 notes, 30 seconds.mid";
  // Days are counted by calendar date, not by elapsed hours: 14:32 is already yesterday at 00:01,
  // under ten hours later, and 27 October 23:30 gets a full date on 29 October 00:30, though only
  // 26 hours have passed. Hours after 12 lose 12, so 14 becomes 02 and 23 becomes 11, while 00 and
  // 12 stay.
  const Case cases[] = {
      {utc, take, localTime(2017, 12, 15, 23, 59), "(today at 02:32pm)"},
      {utc, take, localTime(2017, 12, 16, 0, 1), "(yesterday at 02:32pm)"},
      {utc, take, localTime(2017, 12, 20), "(2017/12/15 at 02:32pm)"},
      {utc, "2017-12-15 0005 (Friday) 1 notes, 3 seconds.mid", localTime(2018, 1, 1),
       "(2017/12/15 at 00:05am)"},
      {utc, "2017-12-15 1201 (Friday) 1 notes, 3 seconds.mid", localTime(2018, 1, 1),
       "(2017/12/15 at 12:01pm)"},
      // The day after a 23-hour day and the day after a 25-hour day.
      {paris, "2018-03-24 2330 (Saturday) 9 notes, 9 seconds.mid", 0, "(yesterday at 11:30pm)"},
      {paris, "2018-03-25 0030 (Sunday) 9 notes, 9 seconds.mid", 0, "(today at 00:30am)"},
      {paris, "2018-10-28 2330 (Sunday) 9 notes, 9 seconds.mid", 1, "(yesterday at 11:30pm)"},
      {paris, "2018-10-27 2330 (Saturday) 9 notes, 9 seconds.mid", 1, "(2018/10/27 at 11:30pm)"},
  };
  for (const Case& c : cases) {
    setTimeZone(c.zone);
    // The table is filled before the loop sets a zone, so the Paris cases carry 0 or 1 as markers
    // and get their moment here, after setTimeZone.
    if (c.now == 0) now_ = localTime(2018, 3, 25, 23, 0);
    else if (c.now == 1) now_ = localTime(2018, 10, 29, 0, 30);
    else now_ = c.now;
    TotalMidiRecall& archive = makeArchive();
    SequenceDocument doc(&archive);
    // Every case uses the folder 2017/12, even for names dated 2018, so the day in the title comes
    // from the file name.
    const Path path(archive.archiveFolder(2017, 12), c.name, true);
    doc.setPath(path);
    EXPECT_EQ(doc.title.toStdString(), c.title) << c.name;
    EXPECT_EQ(doc.description.toStdString(), "Recorded sequence, stored in\n" + path.str());
    archive_.reset();
  }
  // The same name outside the archive is an ordinary file.
  TotalMidiRecall& archive = makeArchive();
  SequenceDocument doc(&archive);
  doc.setPath(Path(home_ / take, true));
  EXPECT_EQ(doc.title.toStdString(), take);
}

}  // namespace
}  // namespace vesk
