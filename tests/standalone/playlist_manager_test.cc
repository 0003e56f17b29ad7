// The playlist: M3U files as people write them, M3U files as we write them, replacing and
// inserting entries, moving on, failed loads that must leave the list and the document alone,
// and the archived takes the list keeps from the purge.

#include "standalone/playlist_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "standalone/sequence_document.h"
#include "tests/eng/expect_fatal.h"
#include "tests/standalone/archive_rig.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::notes;

class PlaylistTest : public test::ArchiveTest {
 protected:
  std::string midi(const std::string& relative, int count = 3) {
    const std::string path = home_ / relative;
    test::saveFile(path, notes(count));
    return path;
  }
  static std::vector<std::string> texts(const std::vector<Path>& list) {
    std::vector<std::string> out;
    for (const Path& p : list) out.push_back(p.str());
    return out;
  }
  static juce::StringArray args(const std::vector<std::string>& paths) {
    juce::StringArray a;
    for (const std::string& p : paths) a.add(juce::String::fromUTF8(p.c_str()));
    return a;
  }
};

TEST_F(PlaylistTest, AnM3uFromOutsideLoadsWhatIsPlayableAndReportsTheRest) {
  const std::string a = midi("lists/songs/a.mid");
  const std::string b = midi("abs/b.MID");
  const std::string c = midi("lists/folder/c.mid");
  midi("lists/folder/deeper/d.mid");
  test::writeFile(home_ / "lists/folder/notes.txt", "");
  const std::string odd = midi("lists/caf\xe9.mid");  // a Latin-1 name, not UTF-8
  const std::string longLine(100000, 'z');
  const std::string body = "#EXTM3U\n#EXTINF:123,Somebody - A\nsongs/a.mid\n\n  " + b +
                           "  \nfolder\nmissing.mid\ncaf\xe9.mid\n" + longLine + "\nsongs/a.mid";
  for (const char* eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
    std::string text = body;
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) {
      if (eol[0] != '\r') break;
      text.replace(at, 1, "\r\n");
    }
    test::writeFile(home_ / "lists/set.m3u", text);
    const test::ChildResult r = test::runInChild([&] {
      std::vector<Path> list;
      PlaylistManager::readM3u(list, Path(home_ / "lists/set.m3u", true));
      for (const Path& p : list) std::printf("%s\n", p.str().c_str());
    });
    EXPECT_EQ(r.out, a + "\n" + b + "\n" + c + "\n" + odd + "\n" + a + "\n");
    EXPECT_NE(r.err.find("nothing to play at \"missing.mid\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing to play at \"" + std::string(200, 'z') + "\""),
              std::string::npos);
    EXPECT_LT(r.err.size(), 2000u);
  }
  // Something that is no playlist gets a few lines of report, not one per line.
  std::string noise(3000, '\n');
  for (int i = 0; i < 25; ++i) noise += std::string(1, static_cast<char>(1 + i)) + "junk\n";
  test::writeFile(home_ / "noise.m3u", noise);
  const test::ChildResult junk = test::runInChild([&] {
    std::vector<Path> list;
    PlaylistManager::readM3u(list, Path(home_ / "noise.m3u", true));
    std::printf("%zu", list.size());
  });
  EXPECT_EQ(junk.out, "0");
  size_t reported = 0;
  for (size_t at = 0; (at = junk.err.find("nothing to play at", at)) != std::string::npos; ++at)
    ++reported;
  EXPECT_EQ(reported, 10u);
  EXPECT_NE(junk.err.find("noise.m3u: 15 more lines with nothing to play"), std::string::npos);
  // A list that cannot be opened adds nothing.
  std::vector<Path> none;
  const test::ChildResult r = test::runInChild(
      [&] { PlaylistManager::readM3u(none, Path(home_ / "nowhere.m3u", true)); });
  EXPECT_NE(r.err.find("nowhere.m3u"), std::string::npos);
}

TEST_F(PlaylistTest, WrittenListsAreRelativeToTheirFolderWithoutHeader) {
  PlaylistManager playlist(nullptr);
  const std::string lists = home_ / "lists/";
  playlist.setEntries({Path(lists + "a.mid", true), Path(home_ / "other/b.mid", true),
                       Path(std::string(PlaylistManager::kBuiltinName) + "/take", true), Path()});
  fs::create_directories(lists);
  EXPECT_TRUE(playlist.writeM3u(Path(lists + "set.m3u", true)));
  EXPECT_EQ(test::readFile(lists + "set.m3u"), "a.mid\n" + home_ / "other/b.mid\n");

  EXPECT_FALSE(playlist.writeM3u(Path(lists + "list.txt", true)));
  EXPECT_FALSE(fs::exists(lists + "list.txt"));
  EXPECT_FALSE(playlist.writeM3u(Path(lists + "folder.m3u", false)));
  // A list that cannot be written leaves the old one whole.
  EXPECT_FALSE(playlist.writeM3u(Path(home_ / "none/set.m3u", true)));
  fs::create_directories(lists + "taken.m3u");
  EXPECT_FALSE(playlist.writeM3u(Path(lists + "taken.m3u", true)));
  EXPECT_EQ(test::folderEntries(lists), (std::vector<std::string>{"set.m3u", "taken.m3u"}));

  // What was written reads back as the same files.
  test::saveFile(lists + "a.mid", notes(1));
  test::saveFile(home_ / "other/b.mid", notes(1));
  std::vector<Path> back;
  PlaylistManager::readM3u(back, Path(lists + "set.m3u", true));
  EXPECT_EQ(texts(back), (std::vector<std::string>{lists + "a.mid", home_ / "other/b.mid"}));
}

TEST_F(PlaylistTest, DroppedFilesAreInsertedAndFoldersOrListsReplace) {
  PlaylistManager playlist(nullptr);
  const std::string one = midi("one.mid"), two = midi("two.mid"), three = midi("three.mid");
  const std::string x = midi("x.mid"), y = midi("y.mid");
  playlist.load(args({one, two, three}), true, -1);
  playlist.setCurrentIndex(2);
  playlist.loadCurrent();

  EXPECT_EQ(playlist.load(args({x, home_ / "ignored.txt", y}), false, 1), "");
  EXPECT_EQ(texts(playlist.entries), (std::vector<std::string>{one, x, y, two, three}));
  EXPECT_EQ(playlist.currentIndex, 2u);
  // Appending at the end.
  playlist.load(args({x}), false, -1);
  EXPECT_EQ(playlist.entries.back().str(), x);

  // A folder replaces the list and its first file is loaded.
  const std::string f = midi("set/f.mid", 7);
  playlist.load(args({home_ / "set"}), false, 0);
  EXPECT_EQ(texts(playlist.entries), (std::vector<std::string>{f}));
  EXPECT_EQ(playlist.currentIndex, 0u);
  EXPECT_EQ(playlist.document->path.str(), f);
  EXPECT_EQ(playlist.source.str(), home_ / "set/");

  // Nothing loadable changes nothing.
  playlist.load(args({home_ / "missing.mid"}), true, -1);
  EXPECT_EQ(texts(playlist.entries), (std::vector<std::string>{f}));

  // A list holding only the built-in entry gives way without being asked to.
  playlist.setEntries({Path(std::string(PlaylistManager::kBuiltinName) + "/take", true)});
  playlist.setCurrentIndex(0);
  playlist.load(args({one}), false, 0);
  EXPECT_EQ(texts(playlist.entries), (std::vector<std::string>{one}));
}

TEST_F(PlaylistTest, NextMovesOnUntilTheLastEntry) {
  PlaylistManager playlist(nullptr);
  const std::string one = midi("one.mid", 1), two = midi("two.mid", 2);
  playlist.load(args({one, two}), true, -1);
  int changes = 0;
  struct Counter : sigslot::HasSlots {
    int* n;
    void onChanged() { ++*n; }
  } counter;
  counter.n = &changes;
  playlist.changed.connect(&counter, &Counter::onChanged);
  EXPECT_TRUE(playlist.next());
  EXPECT_EQ(playlist.currentIndex, 1u);
  EXPECT_EQ(playlist.document->path.str(), two);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(playlist.next());
  EXPECT_EQ(playlist.currentIndex, 1u);
  EXPECT_EQ(changes, 1);
}

TEST_F(PlaylistTest, AFailedLoadLeavesListAndDocumentAsTheyWere) {
  PlaylistManager playlist(nullptr);
  const std::string good = midi("good.mid", 4);
  const std::string bad = home_.write("bad.mid", "RIFF, not MIDI at all");
  std::string cutBytes = test::readFile(midi("cut.mid", 4));
  cutBytes.resize(cutBytes.size() - 6);
  const std::string cut = home_.write("cut.mid", cutBytes);

  EXPECT_EQ(playlist.load(args({good, bad, cut}), true, -1), "");
  const size_t events = playlist.document->sequence.events.size();
  ASSERT_GT(events, 0u);
  playlist.setCurrentIndex(1);
  EXPECT_EQ(playlist.loadCurrent().toStdString(), "The MIDI file " + bad + " is invalid");
  EXPECT_EQ(texts(playlist.entries), (std::vector<std::string>{good, bad, cut}));
  EXPECT_EQ(playlist.document->path.str(), good);
  EXPECT_EQ(playlist.document->sequence.events.size(), events);

  // A file that broke off keeps what it holds.
  EXPECT_TRUE(playlist.next());
  EXPECT_EQ(texts(playlist.entries), (std::vector<std::string>{good, bad, cut}));
  EXPECT_EQ(playlist.document->path.str(), cut);
  EXPECT_GE(playlist.document->sequence.events.size(), 6u);
}

// A file is opened by the bytes of its name, whatever they are: from a folder, from an M3U
// file we wrote and read back, and as the entry the list holds. Only the text shown is made
// valid UTF-8: C0 80 decodes as the end of the text, and the framework copied the bytes past
// it into a buffer sized for the text before it.
TEST_F(PlaylistTest, NamesThatAreNoUtf8OpenByTheirBytesAndShowWithBadBytesBlanked) {
  struct Case {
    const char* name;
    const char* shown;
  };
  const Case cases[] = {
      {"caf\xe9 du matin.mid", "caf  du matin.mid"},  // Latin-1
      {"take\xc0\x80 played at dawn, a long name.mid", "take   played at dawn, a long name.mid"},
      {"\xff\xfe.mid", "  .mid"},
  };
  int set = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string relative = "set" + std::to_string(++set);
    const std::string folder = home_ / relative;
    const std::string good = midi(relative + "/good.mid", 4);
    const std::string odd = midi(relative + "/" + c.name, 6);

    // From the folder: both files are listed by their own names, and the odd one loads.
    PlaylistManager playlist(nullptr);
    EXPECT_EQ(playlist.load(args({folder}), true, -1), "");
    std::vector<std::string> listed = texts(playlist.entries);
    std::vector<std::string> expected{good, odd};
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    playlist.setEntries({Path(good, true), Path(odd, true)});
    playlist.setCurrentIndex(1);
    EXPECT_EQ(playlist.loadCurrent(), "");
    EXPECT_EQ(playlist.document->path.str(), odd);
    EXPECT_EQ(playlist.document->sequence.events.size(), notes(6).events.size());
    EXPECT_EQ(texts(playlist.entries), (std::vector<std::string>{good, odd}));
    EXPECT_EQ(playlist.document->title.toStdString(), c.shown);

    // Through an M3U file written and read again: the same bytes, and it loads.
    const std::string m3u = folder + "/list.m3u";
    ASSERT_TRUE(playlist.writeM3u(Path(m3u, true)));
    EXPECT_EQ(test::readFile(m3u), "good.mid\n" + std::string(c.name) + "\n");
    PlaylistManager again(nullptr);
    EXPECT_EQ(again.load(args({m3u}), true, -1), "");
    EXPECT_EQ(texts(again.entries), (std::vector<std::string>{good, odd}));
    EXPECT_TRUE(again.next());
    EXPECT_EQ(again.document->path.str(), odd);
    EXPECT_FALSE(again.document->sequence.events.empty());

    // One that does not load is reported by its name made text, whole.
    test::writeFile(odd, "RIFF, not MIDI at all");
    again.setCurrentIndex(0);
    EXPECT_EQ(again.loadCurrent(), "");
    again.setCurrentIndex(1);
    const std::string message = again.loadCurrent().toStdString();
    EXPECT_NE(message.find(std::string("/") + c.shown + " is invalid"), std::string::npos)
        << message;
    EXPECT_EQ(again.document->path.str(), good);
  }
}

TEST_F(PlaylistTest, TheCurrentEntryFollowsTheDocument) {
  PlaylistManager playlist(nullptr);
  const std::string one = midi("one.mid"), two = midi("two.mid");
  playlist.load(args({one, two}), true, -1);
  playlist.document->setPath(Path(home_ / "elsewhere.mid", true));
  playlist.document->commit(true);
  EXPECT_EQ(texts(playlist.entries), (std::vector<std::string>{home_ / "elsewhere.mid", two}));
}

TEST_F(PlaylistTest, ArchivedTakesInTheListSurviveThePurge) {
  TotalMidiRecall& archive = makeArchive();
  PlaylistManager playlist(&archive);
  holdTake(notes(6), now_ - 2 * 31536000.0, MidiAutoRecord::Automatic);
  const Path listed = archive.saveTake();
  holdTake(notes(7), now_ - 2 * 31536000.0 + 60, MidiAutoRecord::Automatic);
  const Path other = archive.saveTake();
  recorder_.state = MidiAutoRecord::Idle;
  for (const Path& p : {listed, other}) test::setModificationTime(p.str(), now_ - 2 * 31536000.0);
  const std::string foreign = midi("mine.mid");
  playlist.load(args({listed.str(), foreign}), true, -1);
  playlist.notifyChanged();
  EXPECT_EQ(texts(archive.protectedTakes), (std::vector<std::string>{listed.str()}));
  archive_.reset();
  EXPECT_TRUE(fs::exists(listed.str()));
  EXPECT_FALSE(fs::exists(other.str()));
}

TEST_F(PlaylistTest, IndexesOutsideTheListAreBrokenInvariants) {
  struct Case {
    std::function<void(PlaylistManager&)> body;
    const char* where;
  };
  const Case cases[] = {
      {[](PlaylistManager& p) { p.entryAt(1); }, "standalone/playlist_manager.cc:42"},
      {[](PlaylistManager& p) { p.setEntries({}); }, "standalone/playlist_manager.cc:48"},
      {[](PlaylistManager& p) { p.setCurrentIndex(1); }, "standalone/playlist_manager.cc:88"},
      {[this](PlaylistManager& p) { p.load(args({midi("a.mid")}), false, 2); },
       "standalone/playlist_manager.cc:45"},
  };
  for (const Case& c : cases) {
    test::expectInternalError(
        [&] {
          PlaylistManager playlist(nullptr);
          c.body(playlist);
        },
        c.where);
  }
}

}  // namespace
}  // namespace vesk
