// The program's takes and MIDI files as a user reaches them: an archived take picked from the
// File menu stands in the playlist under its name and plays; a MIDI file whose name is not
// UTF-8 opens and plays, from a folder and from an M3U list; the archive dialog's "Clear" menu
// opens under its own button; "Browse..." without a desktop file opener says where the files
// are. Every step is a click sent as an X input event on a desktop with a window manager, the
// organ plays into a private JACK server, and the screens are written under the build tree
// (tests/standalone/snapshots/takes_*.png). Deadlines only catch a program that hangs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_formats/juce_audio_formats.h>

#include "tests/standalone/desktop_session.h"
#include "tests/standalone/jack_recorder.h"
#include "tests/support/smf_bytes.h"

namespace vesk {
namespace program_takes_test {

using test::readText;

const std::string kArchive = ".local/share/Velmora/Sorvanta Ember/Archive";
constexpr int kItemHeight = 18;  // a menu item at zoom 1; the first one's middle lies at 12

// A chord of C major held for `seconds`, as a format-0 file at 480 ticks a quarter (120 bpm).
std::string chordFile(int seconds) {
  test::Bytes track = {0x00, 0x90, 60, 90, 0x00, 0x90, 64, 90, 0x00, 0x90, 67, 90};
  const uint32_t ticks = static_cast<uint32_t>(seconds) * 960;
  // The delta as a variable-length number.
  test::Bytes delta;
  for (uint32_t v = ticks, first = 1; first || v != 0; v >>= 7, first = 0)
    delta.insert(delta.begin(), static_cast<uint8_t>((v & 0x7F) | (first ? 0 : 0x80)));
  track.insert(track.end(), delta.begin(), delta.end());
  for (const test::Bytes& e : {test::Bytes{0x80, 60, 0}, test::Bytes{0x00, 0x80, 64, 0},
                               test::Bytes{0x00, 0x80, 67, 0}, test::Bytes{0x00, 0xFF, 0x2F, 0}})
    track.insert(track.end(), e.begin(), e.end());
  const test::Bytes file = test::smf(0, 480, {track});
  return std::string(file.begin(), file.end());
}

class TakesDesktop : public test::DesktopSession {
 protected:
  TakesDesktop() : DesktopSession("takes_") {}

  void SetUp() override { startDesktop(); }

  // The program on JACK from its first moment, with `prefs` besides, and `path` as PATH.
  void start(const std::string& prefs = "", const std::string& path = "/usr/bin:/bin") {
    test::writeJackPreferences(dir, prefs);
    startProgram({{"PATH", path}});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::waitFor([&] { return portExists(kClient + ":out_1"); }, kHang))
        << "the organ is not on JACK\n" << readText(dir / "stderr");
  }

  // The loudest sample of the organ's first output over one second of JACK's time, recorded
  // frame by frame; -1 when nothing could be recorded.
  static float loudestSecond() {
    const test::JackTake take = test::recordJackPort(kClient + ":out_1", 48000, kHang);
    if (take.samples.empty()) return -1;
    float loudest = 0;
    for (const float s : take.samples) loudest = std::max(loudest, std::abs(s));
    return loudest;
  }

  // The program's open menus (the framework shows each in a window of that name), leftmost
  // first.
  std::vector<test::WindowGeometry> menus() {
    std::vector<test::WindowGeometry> found;
    const auto ids = test::xdotool(dir, {"search", "--onlyvisible", "--name", "^menu$"});
    std::istringstream lines(ids.value_or(""));
    for (std::string id; std::getline(lines, id);)
      if (const auto g = test::windowGeometry(dir, id)) found.push_back(*g);
    std::sort(found.begin(), found.end(),
              [](const test::WindowGeometry& a, const test::WindowGeometry& b) {
                return a.x < b.x;
              });
    return found;
  }

  // Opens the menu whose title lies `titleX` pixels into the menu bar with one click; a menu
  // that does not open fails the test.
  std::optional<test::WindowGeometry> openMenu(int titleX, const std::string& name) {
    return openMenuAt(main_.x + titleX, main_.y + kMenuBarHeight / 2, name);
  }

  // File or Window > the item `dy` pixels under the menu bar, picked with one click each.
  bool pick(int titleX, const std::string& name, int dy, const std::function<bool()>& done,
            const std::string& expected) {
    const auto menu = openMenu(titleX, name);
    return menu && pickItem(*menu, menuItem(*menu, main_.x + titleX + 30, dy, 1.0f), done,
                            expected);
  }

  // The item `index` (from 0) of the open menu `menu`, its middle.
  static juce::Point<int> item(const test::WindowGeometry& menu, int index) {
    return {menu.x + 40, menu.y + 12 + index * kItemHeight};
  }

  // The middle of the playlist's first row on the screen: the list's white ground begins
  // under the window's title bar, and its first row 10 pixels below that.
  static int firstRow(const juce::Image& s, const test::WindowGeometry& w) {
    for (int y = w.y; y < w.y + w.height; ++y) {
      bool white = true;
      for (int x = w.x + 20; white && x < w.x + 40; ++x)
        white = s.getPixelAt(x, y).getBrightness() > 0.97f;
      if (white) return y + 10;
    }
    return w.y + 40;
  }

  // How far right of the window's left edge dark text reaches in the row around `row`, for
  // telling a long file name from the built-in entry's.
  static int textReach(const juce::Image& s, const test::WindowGeometry& w, int row) {
    int reach = 0;
    for (int y = row - 5; y <= row + 5; ++y)
      for (int x = w.x; x < w.x + w.width - 10; ++x)
        if (s.getPixelAt(x, y).getBrightness() < 0.35f) reach = std::max(reach, x - w.x);
    return reach;
  }

  // Double-clicks the first row of the playlist and waits for the organ to sound on JACK.
  float playFirstRow(const test::WindowGeometry& playlist, const std::string& name) {
    float loudest = 0;
    const int row = firstRow(screen(), playlist);
    clickIn(kPlaylistTitle, playlist.x + 60, row, [] { return true; },
            "a double click plays the row", 2);
    test::waitFor([&] { return (loudest = loudestSecond()) > 0.001f; }, kHang);
    snapshot(name);
    return loudest;
  }

  std::string archiveFolderNow() const {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char folder[32];
    std::snprintf(folder, sizeof folder, "%04d/%02d", t.tm_year + 1900, t.tm_mon + 1);
    return dir / (kArchive + "/" + folder);
  }
};

// File > Load an archived take > the take: it stands in the playlist under its file name, and
// a double click there plays it.
TEST_F(TakesDesktop, AnArchivedTakeLoadedFromTheMenuShowsByNameAndPlays) {
  const std::string folder = archiveFolderNow();
  std::filesystem::create_directories(folder);
  const std::string name = "2017-05-02 1059 (Tuesday) 3 notes, 30 seconds.mid";
  test::writeFile(folder + "/" + name, chordFile(30));
  start();
  if (HasFatalFailure()) return;
  EXPECT_LT(loudestSecond(), 0.001f) << "the organ sounds before anything plays";

  // The File menu, then its second item, pointed at, opens the takes beside it; its first take
  // is picked. The archive is read every 2 s: until then the item is greyed and opens nothing,
  // and the menu is closed and opened again later, each time by one click that must open it.
  ASSERT_TRUE(test::waitFor(
      [&] {
        const auto file = openMenu(22, "File");
        if (!file) return true;  // the failure is told
        settled();
        const juce::Point<int> takes = item(*file, 1);
        if (test::pointTo(dir, takes.x, takes.y) &&
            test::waitFor([&] { return menus().size() > 1; }, 5))
          return true;
        test::keys(dir, {"Escape"});
        test::waitFor([&] { return menus().empty(); }, kHang);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return false;
      },
      2 * kHang))
      << "the archived takes did not open" << whatWasSeen("failed_takes_menu");
  if (HasFailure()) return;
  snapshot("01_takes_menu");
  const std::vector<test::WindowGeometry> open = menus();
  ASSERT_TRUE(pickItem(open.back(), item(open.back(), 0), [&] { return shown(kPlaylistTitle); },
                       "the take loads into the playlist"));
  test::WindowGeometry playlist = *test::findWindow(dir, kPlaylistTitle);
  const juce::Image loaded = snapshot("02_take_in_playlist");
  // The take's 50-character file name reaches far further than "Builtin MIDI Sequence".
  EXPECT_GT(textReach(loaded, playlist, firstRow(loaded, playlist)), 230)
      << "the playlist's first row does not hold the take's name";

  EXPECT_GT(playFirstRow(playlist, "03_take_playing"), 0.001f)
      << "the loaded take did not play\n" << readText(dir / "stderr");
  EXPECT_EQ(readText(dir / "stderr").find("Internal Error"), std::string::npos)
      << readText(dir / "stderr");
}

// A file whose name holds bytes that are not UTF-8 (Latin-1 here) loads with its folder at
// start and plays; an M3U naming it by those bytes does the same at the next start.
TEST_F(TakesDesktop, AFileNamedInLatin1PlaysFromAFolderAndFromAnM3u) {
  const std::string folder = dir / "music";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/caf\xe9 au lait.mid";
  test::writeFile(file, chordFile(30));
  test::writeFile(folder + "/list.m3u", "caf\xe9 au lait.mid\n");

  for (const std::string& opened : {folder, folder + "/list.m3u"}) {
    SCOPED_TRACE(opened);
    start("  <VALUE name=\"DefaultMidi\" val=\"" + opened + "\"/>\n");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pick(129, "Window", 201, [&] { return shown(kPlaylistTitle); },
                     "Window > MIDI playlist opens the playlist"));
    const test::WindowGeometry playlist = *test::findWindow(dir, kPlaylistTitle);
    const bool fromFolder = opened == folder;
    EXPECT_GT(playFirstRow(playlist, fromFolder ? "04_latin1_from_folder" : "05_latin1_from_m3u"),
              0.001f)
        << "the file did not play\n" << readText(dir / "stderr");
    EXPECT_EQ(readText(dir / "stderr").find("Could not read the MIDI file"), std::string::npos)
        << readText(dir / "stderr");
    EXPECT_EQ(test::stopWithSigint(program_), 0) << readText(dir / "stderr");
    program_ = -1;
  }
}

// The export form names what it renders: after the playlist's second entry failed to load,
// the piece still open (with the entry that did not load), and that piece is what is written.
TEST_F(TakesDesktop, TheExportFormNamesThePieceItRendersAndAFailedEntryIsNeverExported) {
  const std::string folder = dir / "music";
  std::filesystem::create_directories(folder);
  test::writeFile(folder + "/a hymn.mid", chordFile(2));
  test::writeFile(folder + "/b broken.mid", "RIFF, not MIDI at all");
  std::filesystem::create_directories(dir / "out");
  test::writeFile(folder + "/list.m3u", "a hymn.mid\nb broken.mid\n");
  start("  <VALUE name=\"DefaultMidi\" val=\"" + folder + "/list.m3u\"/>\n");
  if (HasFatalFailure()) return;

  // Window > MIDI playlist, then a click on the broken entry, which does not load.
  ASSERT_TRUE(pick(129, "Window", 201, [&] { return shown(kPlaylistTitle); },
                   "Window > MIDI playlist opens the playlist"));
  const test::WindowGeometry playlist = *test::findWindow(dir, kPlaylistTitle);
  const int second = firstRow(screen(), playlist) + 16;
  const juce::Image before = screen();
  const juce::Rectangle<int> row(playlist.x + 10, second - 6, 200, 12);
  ASSERT_TRUE(clickIn(kPlaylistTitle, playlist.x + 60, second,
                      [&] { return test::changedShare(screen(), before, row) > 0.05; },
                      "the second row is selected"));
  snapshot("09_broken_entry_selected");

  // File > Export audio: the form names the piece still open.
  ASSERT_TRUE(pick(22, "File", 93, [&] { return shown(kExportTitle); },
                   "File > Export audio opens the export form"));
  const test::WindowGeometry form = *test::findWindow(dir, kExportTitle);
  snapshot("10_export_form_names_the_piece");

  // The target: the folder, typed into its box; then Export.
  ASSERT_TRUE(clickIn(kExportTitle, form.x + 200, form.y + 235, [] { return true; },
                      "the target's box is clicked"));
  ASSERT_TRUE(test::keys(dir, {"ctrl+a", "BackSpace"}));
  ASSERT_TRUE(test::xdotool(dir, {"type", "--delay", "30", dir / "out"}).has_value());
  const std::string written = dir / "out/a hymn.wav";
  ASSERT_TRUE(clickIn(kExportTitle, form.x + 286, form.y + form.height - 30,
                      [&] { return std::filesystem::exists(written) || !shown(kExportTitle); },
                      "Export begins the export"));
  ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(written); }, 600))
      << "nothing was exported" << (snapshot("failed_export"), "") << readText(dir / "stderr");
  EXPECT_FALSE(std::filesystem::exists(dir / "out/b broken.wav"));
  juce::WavAudioFormat wav;
  std::unique_ptr<juce::AudioFormatReader> reader(
      wav.createReaderFor(new juce::FileInputStream(juce::File(written)), true));
  ASSERT_NE(reader, nullptr);
  // The two-second chord and its fading, not an empty or a stuck sequence.
  const double seconds = double(reader->lengthInSamples) / reader->sampleRate;
  EXPECT_GT(seconds, 2.0);
  EXPECT_LT(seconds, 2.0 + 30.0);
  snapshot("11_exported");
  EXPECT_EQ(test::stopWithSigint(program_), 0) << readText(dir / "stderr");
  program_ = -1;
}

// The archive dialog: "Clear" opens its menu under itself, and "Browse..." on a desktop without
// a file opener tells where the archive is.
TEST_F(TakesDesktop, TheArchiveDialogsClearMenuOpensUnderItsButtonAndBrowseSaysWhereFilesAre) {
  // A PATH where no desktop opener is found, whatever the machine has installed.
  std::filesystem::create_directories(dir / "bin");
  start("", dir / "bin");
  if (HasFatalFailure()) return;
  const juce::Rectangle<int> console(main_.x, main_.y + kMenuBarHeight, main_.width,
                                     main_.height - kMenuBarHeight);
  // File > MIDI archive.
  const auto archiveShown = [&] { return test::archiveDialogShown(screen(), console); };
  ASSERT_TRUE(pick(22, "File", 66, archiveShown, "File > MIDI archive opens the archive dialog"));
  snapshot("06_archive");

  // The dialog's buttons: the retention box and "Browse..." right of their labels, "Clear" at
  // the lower left; its menu must open just under it, not under the retention box.
  const juce::Point<int> clear(console.getCentreX() - 136, console.getCentreY() + 133);
  const juce::Point<int> retention(console.getCentreX() + 136, console.getCentreY() + 32);
  const juce::Point<int> browse(console.getCentreX() + 136, console.getCentreY() + 72);
  ASSERT_TRUE(clickIn(kMainTitle, clear.x, clear.y, [&] { return !menus().empty(); },
                      "Clear opens its menu"));
  snapshot("07_clear_menu");
  const test::WindowGeometry menu = menus().front();
  EXPECT_GT(menu.y, retention.y + 20) << "the menu opens under the retention box";
  EXPECT_GE(menu.y, clear.y) << "the menu opens over its button";
  EXPECT_LE(menu.y, clear.y + 30) << "the menu opens far below its button";
  EXPECT_LE(std::abs(menu.x - (clear.x - 56)), 20) << "the menu opens beside its button";
  test::keys(dir, {"Escape"});
  ASSERT_TRUE(test::waitFor([&] { return menus().empty(); }, kHang));

  // Browse... with no desktop opener on PATH: a message names the archive folder.
  const std::string message = "MIDI Archiver";
  ASSERT_TRUE(clickIn(kMainTitle, browse.x, browse.y, [&] { return shown(message); },
                      "Browse... says where the archive is"));
  snapshot("08_browse_without_opener");
  EXPECT_EQ(test::stopWithSigint(program_), 0) << readText(dir / "stderr");
  program_ = -1;
}

}  // namespace program_takes_test
}  // namespace vesk
