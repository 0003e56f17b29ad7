// The archive of takes: file and folder names, the meta event, which takes qualify, the recent
// list as files come and go, the month folders watched, the purge at the end, and what a
// failing disk does to a take.

#include "standalone/total_midi_recall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bas/error.h"
#include "bas/ustream.h"
#include "eng/midifileio.h"
#include "standalone/sequence_save.h"
#include "tests/eng/expect_fatal.h"
#include "tests/standalone/archive_rig.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::ArchiveTest;
using test::localTime;
using test::notes;

// A sequence whose last event lies at `last` seconds, with `count` sounding notes before it.
MidiSequence endingAt(int count, double last) {
  MidiSequence s = notes(count, 0.1);
  s.events.push_back(test::event(last, {0xB0, 7, 100}));
  return s;
}

std::vector<std::string> namesIn(const std::string& folder) {
  return test::folderEntries(folder);
}

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST_F(ArchiveTest, ATakeIsNamedByItsLocalStartNotesAndRoundedSeconds) {
  struct Case {
    double start;
    int notes;
    double last;
    const char* file;
  };
  const Case cases[] = {
      {localTime(2018, 3, 4, 17, 5), 212, 95.0,
       "2018/03/2018-03-04 1705 (Sunday) 212 notes, 95 seconds.mid"},
      {localTime(2018, 3, 5, 9, 1), 6, 17.5, "2018/03/2018-03-05 0901 (Monday) 6 notes, 18 seconds.mid"},
      {localTime(2018, 3, 6, 9, 1), 6, 17.49,
       "2018/03/2018-03-06 0901 (Tuesday) 6 notes, 17 seconds.mid"},
      // Ends in January, filed under the year and month it started.
      {localTime(2017, 12, 31, 23, 59, 59), 7, 30.0,
       "2017/12/2017-12-31 2359 (Sunday) 7 notes, 30 seconds.mid"},
      // A clock set before 2017 dates the take 1 January 2017, 01:00 UTC.
      {1000.0, 8, 2.0, "2017/01/2017-01-01 0100 (Sunday) 8 notes, 2 seconds.mid"},
  };
  TotalMidiRecall& archive = makeArchive();
  for (const Case& c : cases) {
    holdTake(endingAt(c.notes, c.last), c.start, MidiAutoRecord::Automatic);
    const Path written = archive.saveTake();
    EXPECT_EQ(written.str(), archivePath(c.file));
    EXPECT_TRUE(fs::is_regular_file(archivePath(c.file))) << c.file;
  }
}

TEST_F(ArchiveTest, TheMetaEventCarriesSignatureKindAndStartInNineteenBytes) {
  TotalMidiRecall& archive = makeArchive();
  const double start = localTime(2018, 3, 4, 17, 5);
  holdTake(notes(1), start, MidiAutoRecord::Manual);
  const Path written = archive.saveTake();
  const std::string file = test::readFile(written.str());

  DynamicMemUStream expected;
  const uint8_t head[] = {0xFF, 0x7F, 0x10, 0x99, 0x24, 0x76, 0x85, 1, 0, 0, 0};
  expected.writeBytes(head, sizeof head);
  expected.writeValue(start);
  ASSERT_EQ(expected.content().size(), 19u);
  // At time 0, right after the track name.
  EXPECT_NE(file.find(std::string("\x00", 1) + bytesOf(expected.content())), std::string::npos);
  const size_t title = file.find("\xFF\x03");
  ASSERT_NE(title, std::string::npos);
  EXPECT_LT(title, file.find("\xFF\x7F\x10"));
}

TEST_F(ArchiveTest, OnlyTakesOfSixNotesOrManualTakesAreWritten) {
  struct Case {
    int notes;
    uint32_t state;
    bool written;
  };
  const Case cases[] = {
      {5, MidiAutoRecord::Automatic, false},
      {6, MidiAutoRecord::Automatic, true},
      {1, MidiAutoRecord::Manual, true},
      {0, MidiAutoRecord::Manual, false},  // no events at all
  };
  TotalMidiRecall& archive = makeArchive();
  double start = localTime(2018, 3, 1, 10, 0);
  for (const Case& c : cases) {
    holdTake(notes(c.notes), start += 120, c.state);
    EXPECT_EQ(!archive.saveTake().isEmpty(), c.written) << c.notes << " notes, state " << c.state;
  }
  // A take whose velocities are all 0 sounds nothing.
  MidiSequence silent;
  for (int i = 0; i < 8; ++i) silent.events.push_back(test::event(i, {0x90, 60, 0}));
  holdTake(silent, start += 120, MidiAutoRecord::Automatic);
  EXPECT_TRUE(archive.saveTake().isEmpty());
}

TEST_F(ArchiveTest, AFinishedTakeIsReadBackIntoTheRecentList) {
  TotalMidiRecall& archive = makeArchive();
  EXPECT_TRUE(archive.recent.empty());
  const int changes = archive.changeCount;
  const double start = localTime(2018, 3, 4, 17, 5);
  holdTake(endingAt(7, 12.0), start, MidiAutoRecord::Manual);
  archive.onTakeStarted();
  EXPECT_EQ(archive.current.number, 1);
  EXPECT_TRUE(archive.current.unmarked);
  archive.onTakeFinished();
  EXPECT_EQ(archive.current.number, 0);
  EXPECT_GT(archive.changeCount, changes);

  ASSERT_EQ(archive.recent.size(), 1u);
  const TotalMidiRecall::Entry& e = archive.recent[0];
  EXPECT_EQ(e.path, archive.lastSaved);
  EXPECT_EQ(e.number, 1);
  EXPECT_EQ(archive.nextNumber, 2);
  EXPECT_EQ(e.start, start);
  EXPECT_EQ(e.notes, 7);
  EXPECT_TRUE(e.manual);
  EXPECT_FALSE(e.unmarked);
  EXPECT_NEAR(e.duration, 12.0, 1e-3);
}

TEST_F(ArchiveTest, FilesOfOtherOriginsEnterWithTheirModificationTime) {
  TotalMidiRecall& archive = makeArchive();
  const std::string folder = archivePath("2018/03/");
  // An uppercase extension without the meta event: manual, dated by its modification time.
  MidiSequence s = notes(3);
  test::saveFile(folder + "copied.MID", s);
  test::setModificationTime(folder + "copied.MID", now_ - 60);
  // A meta event dated in the future is not believed.
  MidiSequence future = notes(2);
  DynamicMemUStream meta;
  const uint8_t head[] = {0xFF, 0x7F, 0x10, 0x99, 0x24, 0x76, 0x85, 0, 0, 0, 0};
  meta.writeBytes(head, sizeof head);
  meta.writeValue(now_ + 3600);
  future.events.insert(future.events.begin(), MidiSequence::Event(0, meta.content()));
  test::saveFile(folder + "future.mid", future);
  test::setModificationTime(folder + "future.mid", now_ - 120);
  // Neither a MIDI file nor one of the right extension.
  test::writeFile(folder + "broken.mid", "MThd but not really");
  test::writeFile(folder + "notes.txt", "");
  // Older than the 14 days of the list.
  test::saveFile(folder + "old.mid", s);
  test::setModificationTime(folder + "old.mid", now_ - 15 * 86400);

  archive.rescan();
  ASSERT_EQ(archive.recent.size(), 2u);
  EXPECT_EQ(archive.recent[0].path.componentFromEnd(0), "copied.MID");
  EXPECT_EQ(archive.recent[0].start, now_ - 60);
  EXPECT_TRUE(archive.recent[0].manual);
  EXPECT_TRUE(archive.recent[0].unmarked);
  EXPECT_EQ(archive.recent[0].notes, 3);
  EXPECT_EQ(archive.recent[1].path.componentFromEnd(0), "future.mid");
  EXPECT_EQ(archive.recent[1].start, now_ - 120);
  EXPECT_TRUE(archive.recent[1].unmarked);
}

TEST_F(ArchiveTest, TheListFollowsFilesThatVanishOrAppear) {
  TotalMidiRecall& archive = makeArchive();
  holdTake(notes(6), now_ - 600, MidiAutoRecord::Automatic);
  const Path first = archive.saveTake();
  holdTake(notes(7), now_ - 300, MidiAutoRecord::Automatic);
  const Path second = archive.saveTake();
  ASSERT_EQ(archive.recent.size(), 2u);
  EXPECT_EQ(archive.recent[0].path, second);

  fs::remove(first.str());
  const int changes = archive.changeCount;
  archive.timerCallback();
  ASSERT_EQ(archive.recent.size(), 1u);
  EXPECT_EQ(archive.recent[0].path, second);
  EXPECT_EQ(archive.changeCount, changes + 1);

  // A take copied back in gets a new number; an unchanged folder changes nothing.
  test::saveFile(first.str(), notes(6));
  test::setModificationTime(first.str(), now_ - 900);
  archive.rescan();
  ASSERT_EQ(archive.recent.size(), 2u);
  EXPECT_EQ(archive.recent[1].number, 3);
  const int settled = archive.changeCount;
  archive.rescan();
  EXPECT_EQ(archive.changeCount, settled);

  // A file that becomes unreadable leaves the list.
  test::writeFile(second.str(), "garbage");
  test::setModificationTime(second.str(), now_);
  archive.rescan();
  ASSERT_EQ(archive.recent.size(), 1u);
  EXPECT_EQ(archive.recent[0].path, first);
}

TEST_F(ArchiveTest, MoreThanSixtyRecentTakesAreCutToTheTwentyNewest) {
  for (int count : {60, 61}) {
    SCOPED_TRACE(count);
    TotalMidiRecall& archive = makeArchive();
    const std::string folder = archivePath("2018/03/");
    fs::remove_all(folder);
    const std::string bytes = [this] {
      const std::string one = home_ / "one-take.mid";
      MidiSequence s = notes(1);
      saveSequenceAsMidiFile(Path(one, true), s, false);
      const std::string b = test::readFile(one);
      fs::remove(one);
      return b;
    }();
    for (int i = 0; i < count; ++i) {
      const std::string name = folder + "take " + std::to_string(i) + ".mid";
      test::writeFile(name, bytes);
      test::setModificationTime(name, now_ - 1000 + i);
    }
    archive.rescan();
    const size_t kept = count > 60 ? 20 : 60;
    ASSERT_EQ(archive.recent.size(), kept);
    EXPECT_EQ(archive.recent.front().path.componentFromEnd(0),
              "take " + std::to_string(count - 1) + ".mid");
    EXPECT_EQ(archive.recent.back().path.componentFromEnd(0),
              "take " + std::to_string(count - static_cast<int>(kept)) + ".mid");
  }
}

TEST_F(ArchiveTest, TheWalkerWatchesThisMonthAndThePreviousOne) {
  struct Case {
    double now;
    std::vector<const char*> existing;
    std::vector<const char*> watched;
  };
  const Case cases[] = {
      {localTime(2018, 2, 28, 23, 59), {"2018/02", "2018/01"}, {"2018/02/", "2018/01/"}},
      // A new month's folder is watched once it exists.
      {localTime(2018, 3, 1, 0, 0), {}, {"2018/02/"}},
      {localTime(2018, 3, 1, 0, 1), {"2018/03"}, {"2018/03/", "2018/02/"}},
      // January looks back to December of the year before.
      {localTime(2019, 1, 1, 0, 0), {"2019/01", "2018/12"}, {"2019/01/", "2018/12/"}},
  };
  TotalMidiRecall& archive = makeArchive();
  for (const Case& c : cases) {
    for (const char* f : c.existing) fs::create_directories(archivePath(f));
    now_ = c.now;
    archive.rescan();
    std::vector<std::string> watched;
    for (const Path& p : archive.watchedFolders) watched.push_back(p.str());
    std::vector<std::string> expected;
    for (const char* f : c.watched) expected.push_back(archivePath(f));
    EXPECT_EQ(watched, expected);
  }
  // A take saved in the new month is listed at once.
  holdTake(notes(6), now_, MidiAutoRecord::Automatic);
  archive.saveTake();
  ASSERT_EQ(archive.recent.size(), 1u);
}

TEST_F(ArchiveTest, NamesFollowLocalTimeAcrossDaylightSavingChanges) {
  setTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
  TotalMidiRecall& archive = makeArchive();
  // The clocks go from 02:00 CET to 03:00 CEST on 25 March 2018 (01:00 UTC).
  const double change = 1521939600;
  holdTake(notes(6), change - 1, MidiAutoRecord::Automatic);
  EXPECT_EQ(archive.saveTake().componentFromEnd(0),
            "2018-03-25 0159 (Sunday) 6 notes, 6 seconds.mid");
  holdTake(notes(7), change, MidiAutoRecord::Automatic);
  EXPECT_EQ(archive.saveTake().componentFromEnd(0),
            "2018-03-25 0300 (Sunday) 7 notes, 7 seconds.mid");
  // Back from 03:00 CEST to 02:00 CET on 28 October 2018 (01:00 UTC): a local hour twice.
  const double back = 1540688400;
  holdTake(notes(8), back - 1800, MidiAutoRecord::Automatic);
  EXPECT_EQ(archive.saveTake().componentFromEnd(0),
            "2018-10-28 0230 (Sunday) 8 notes, 8 seconds.mid");
  holdTake(notes(9), back + 1800, MidiAutoRecord::Automatic);
  EXPECT_EQ(archive.saveTake().componentFromEnd(0),
            "2018-10-28 0230 (Sunday) 9 notes, 9 seconds.mid");
}

TEST_F(ArchiveTest, ThePurgeAtTheEndKeepsThePlaylistsTakesAndForeignFiles) {
  prefs_->getConfig().setValue("midiArchiveMaxSeconds", 3600);
  TotalMidiRecall& archive = makeArchive();
  EXPECT_EQ(archive.maxSeconds, 3600);
  auto take = [&](const char* relative, double age) {
    const std::string path = archivePath(relative);
    test::saveFile(path, notes(1));
    test::setModificationTime(path, now_ - age);
    return path;
  };
  const std::string young = take("2018/03/2018-03-04 1730 (Sunday) 6 notes, 9 seconds.mid", 1800);
  const std::string old = take("2018/03/2018-03-04 1500 (Sunday) 6 notes, 9 seconds.mid", 10800);
  const std::string kept = take("2018/02/2018-02-01 1500 (Thursday) 6 notes, 9 seconds.mid", 1e6);
  const std::string foreign = take("2018/02/my own tune.mid", 1e6);
  const std::string alone = take("2017/11/2017-11-01 1500 (Wednesday) 6 notes, 9 seconds.mid", 1e7);
  const std::string odd = take("02017/11/2017-11-02 1500 (Thursday) 6 notes, 9 seconds.mid", 1e7);
  const std::string badMonth = take("2017/13/2017-11-03 1500 (Friday) 6 notes, 9 seconds.mid", 1e7);
  archive.setProtectedTakes({Path(kept, true)});

  // A minimum age this large never deletes.
  archive.deleteArchivedFiles(false, TotalMidiRecall::kNoAgeLimit, TotalMidiRecall::kNoAgeLimit);
  for (const std::string& f : {young, old, kept, alone}) EXPECT_TRUE(fs::exists(f)) << f;

  archive_.reset();
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_FALSE(fs::exists(alone));
  EXPECT_FALSE(fs::exists(archivePath("2017/11")));
  EXPECT_TRUE(fs::exists(archivePath("2017/13")));  // not a month: never walked
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_TRUE(fs::exists(badMonth));

  // The settings were written on the way out.
  EXPECT_EQ(prefs_->getConfig().getValue("midiArchiveMaxSeconds"), "3600.0");
  EXPECT_EQ(prefs_->getConfig().getValue("midiArchiveEnabled"), "1");
}

TEST_F(ArchiveTest, EmptiedFoldersGoAndAWholePurgeLeavesOnlyTheRoot) {
  // The files are dated by the real clock; the purge runs a day later.
  now_ = static_cast<double>(std::time(nullptr)) + 86400;
  TotalMidiRecall& archive = makeArchive();
  holdTake(notes(6), localTime(2016, 5, 1), MidiAutoRecord::Automatic);
  archive.saveTake();
  holdTake(notes(6), localTime(2018, 1, 1), MidiAutoRecord::Automatic);
  archive.saveTake();
  archive.deleteArchivedFiles(true, 0, TotalMidiRecall::kNoAgeLimit);
  EXPECT_EQ(namesIn(archivePath("")), std::vector<std::string>{});
}

TEST_F(ArchiveTest, AtTheEndOnlyATakeStillRunningIsSaved) {
  TotalMidiRecall& archive = makeArchive();
  // A finished manual take, then deleted by the user: it stays deleted.
  holdTake(notes(7), now_ - 60, MidiAutoRecord::Manual);
  archive.onTakeFinished();
  const Path finished = archive.lastSaved;
  recorder_.state = MidiAutoRecord::Idle;
  fs::remove(finished.str());
  archive_.reset();
  EXPECT_FALSE(fs::exists(finished.str()));

  // A manual take still running is written at the end, marked manual.
  TotalMidiRecall& again = makeArchive();
  holdTake(notes(2), now_ - 30, MidiAutoRecord::Manual);
  again.onTakeStarted();
  archive_.reset();
  TotalMidiRecall& reader = makeArchive();
  ASSERT_EQ(reader.recent.size(), 1u);
  EXPECT_TRUE(reader.recent[0].manual);
  EXPECT_EQ(reader.recent[0].notes, 2);
}

TEST_F(ArchiveTest, ATakeThatCannotBeWrittenIsReportedAndKeptInMemory) {
  TotalMidiRecall& archive = makeArchive();
  const MidiSequence take = notes(9);
  const double start = localTime(2018, 3, 4, 17, 5);
  struct Case {
    const char* what;
    std::function<void()> block;
  };
  const std::string target = archivePath("2018/03/2018-03-04 1705 (Sunday) 9 notes, 9 seconds.mid");
  const Case cases[] = {
      // The year folder's place is taken by a file: no month folder can be made.
      {"folder", [&] { test::writeFile(archivePath("2018"), "x"); }},
      // The take's own name is taken by a folder: the file cannot be put in its place.
      {"file", [&] {
         fs::remove(archivePath("2018"));
         fs::create_directories(target);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.block();
    holdTake(take, start, MidiAutoRecord::Automatic);
    archive.onTakeStarted();
    const int number = archive.current.number;
    const test::ChildResult r = test::runInChild([&] {
      archive.onTakeFinished();
      std::printf("%d %d %d", archive.current.number, archive.lastSaved.isEmpty() ? 1 : 0,
                  archive.lastSaveError.empty() ? 0 : 1);
    });
    EXPECT_EQ(r.out, std::to_string(number) + " 1 1");
    EXPECT_NE(r.err.find("The take could not be archived, it is kept in memory"),
              std::string::npos)
        << r.err;
    // Nothing half-written is left beside the target.
    for (const std::string& name : namesIn(archivePath("2018/03")))
      EXPECT_EQ(name, "2018-03-04 1705 (Sunday) 9 notes, 9 seconds.mid");
  }
  EXPECT_EQ(recorder_.take.events.size(), take.events.size());
  recorder_.state = MidiAutoRecord::Idle;
}

TEST_F(ArchiveTest, SettingsComeFromThePreferences) {
  prefs_->getConfig().setValue("midiArchiveEnabled", 0);
  TotalMidiRecall& archive = makeArchive();
  EXPECT_FALSE(archive.enabled);
  // Switched off, a finished take stays the current one, only in memory.
  holdTake(notes(8), now_, MidiAutoRecord::Automatic);
  archive.onTakeStarted();
  archive.onTakeFinished();
  EXPECT_EQ(archive.current.number, 1);
  EXPECT_FALSE(fs::exists(archivePath("2018")));

  archive.setEnabled(true);
  holdTake(notes(8), now_, MidiAutoRecord::Automatic);
  archive.onTakeFinished();
  EXPECT_EQ(archive.recent.size(), 1u);
  archive.setEnabled(false);
  EXPECT_TRUE(archive.recent.empty());
  archive_.reset();
  EXPECT_EQ(prefs_->getConfig().getValue("midiArchiveEnabled"), "0");

  // A retention of 0 or less would purge every take: the default is used instead.
  prefs_->getConfig().setValue("midiArchiveMaxSeconds", "-5");
  const test::ChildResult r = test::runInChild([&] {
    TotalMidiRecall& damaged = makeArchive();
    std::printf("%.0f", damaged.maxSeconds);
  });
  EXPECT_EQ(r.out, "31536000");
  EXPECT_NE(r.err.find("midiArchiveMaxSeconds = \"-5\""), std::string::npos) << r.err;
}

TEST_F(ArchiveTest, AFinishedTakeWithTheRecorderIdleIsABrokenInvariant) {
  TotalMidiRecall& archive = makeArchive();
  test::expectInternalError([&] { archive.onTakeFinished(); },
                            "standalone/total_midi_recall.cc:406");
}

TEST(ArchiveNames, ThePatternRecognisesTakeNamesOnly) {
  struct Case {
    const char* path;
    bool take;
  };
  const Case cases[] = {
      {"/x/2017-05-02 1059 (Tuesday) 22 notes, 18 seconds.mid", true},
      {"2018-03-04 1705 (Sunday) 212 notes, 95 seconds.MID", true},
      {"/x/2017-05-02 1059 (Tuesday) 22 notes, 18 seconds.mid.txt", false},
      {"/x/2017-05-02 1059 (Tues day) 22 notes, 18 seconds.mid", false},
      {"/x/2017-05-02 1059 (Tuesday) 22 notes.mid", false},
      {"/x/my tune.mid", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TotalMidiRecall::isArchiveName(Path(c.path, true)), c.take) << c.path;
}

}  // namespace
}  // namespace vesk
