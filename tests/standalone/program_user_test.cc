// The program as a user meets it: a fresh home, a desktop with a window manager, a JACK server
// (the dummy driver) and nothing chosen yet. Every step is a click or a key sent as an X input
// event, and every step's screen is written as PNG under the build tree
// (tests/standalone/snapshots/user_*.png). Deadlines only catch a program that hangs; nothing
// is judged by how long a step took.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/standalone/desktop_session.h"
#include "tests/standalone/jack_recorder.h"
#include "tests/standalone/jack_midi_sender.h"

namespace vesk {
namespace program_user_test {

using test::readText;

// The console below its menu bar, at the zoom of a first start.
constexpr int kConsoleWidth = 472;
constexpr int kConsoleHeight = 592;

constexpr size_t kRate = 48000;         // the test's JACK server's sample rate
constexpr double kSilenceFloor = 1e-4;  // RMS; silent whatever the level before

double rms(const std::vector<float>& s) {
  double sum = 0;
  for (const float v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

float loudest(const std::vector<float>& s) {
  float peak = 0;
  for (const float v : s) peak = std::max(peak, std::abs(v));
  return peak;
}

// Whether `take` falls silent for good: from one of its 10 ms blocks on, every block to its
// end, a second or more, has an RMS of `silent` or less. How long the fall took, in frames
// from the last block at most 6 dB under the `held` level to the silence; nullopt without one.
std::optional<size_t> silenceAfter(const std::vector<float>& take, double held, double silent,
                                    size_t rate) {
  const size_t block = rate / 100;
  const size_t blocks = take.size() / block;
  const auto level = [&](size_t i) {
    return rms(std::vector<float>(take.begin() + std::ptrdiff_t(i * block),
                                  take.begin() + std::ptrdiff_t((i + 1) * block)));
  };
  size_t first = blocks;
  while (first > 0 && level(first - 1) <= silent) --first;
  if ((blocks - first) * block < rate) return std::nullopt;
  size_t loud = first;
  while (loud > 0 && level(loud - 1) < held / 2) --loud;
  return (first - loud) * block;
}

// One user's desktop: X server, window manager and JACK server, each the test's own.
class Desktop : public test::DesktopSession {
 protected:
  Desktop() : DesktopSession("user_") {}

  void SetUp() override { startDesktop(); }

  void start(const test::Env& extra = {}) { startProgram(extra); }

  juce::Rectangle<int> console() const {
    return {main_.x, main_.y + kMenuBarHeight, kConsoleWidth, kConsoleHeight};
  }

  // The notice over the console: its button sits 24 pixels above its lower edge, and the
  // notice is centred on the console. The button's centre, or nullopt without a notice.
  std::optional<juce::Point<int>> noticeButton(const juce::Image& s) const {
    const juce::Rectangle<int> c = console();
    const int column = c.getCentreX() - 190;  // inside the notice, left of its text
    const juce::Colour ground = s.getPixelAt(column, c.getCentreY());
    int bottom = -1;
    for (int y = c.getCentreY(); y < c.getBottom(); ++y)
      if (s.getPixelAt(column, y) != ground) {
        bottom = y;
        break;
      }
    // A notice is at least 80 pixels high; without one the column is the console's own.
    if (bottom < 0 || bottom - c.getCentreY() < 40 || ground.getBrightness() > 0.5f) return std::nullopt;
    return juce::Point<int>(c.getCentreX(), bottom - 30);
  }

  // Opens a menu of the console's menu bar with one click on its title; a menu that does not
  // open fails the test. The menu's window, or nullopt.
  std::optional<test::WindowGeometry> openMenu(int titleX, const std::string& name) {
    return openMenuAt(main_.x + titleX, main_.y + kMenuBarHeight / 2, name);
  }

  // Picks with the mouse the item `dy` pixels under the menu bar at zoom 1 (the menus' items
  // grow with the console's `zoom`: 1.46 where 150 % is limited to what this screen holds),
  // once, and waits until `done` holds.
  void pick(int titleX, int dy, float zoom, const std::function<bool()>& done) {
    // A console moved by a zoom picked before.
    if (const auto w = test::findWindow(dir, kMainTitle)) main_ = *w;
    const std::string name = "menu at " + std::to_string(titleX);
    const auto menu = openMenu(titleX, name);
    ASSERT_TRUE(menu.has_value());
    const juce::Point<int> at = menuItem(*menu, main_.x + titleX + 30, dy, zoom);
    ASSERT_TRUE(pickItem(*menu, at, done,
                         "the item " + std::to_string(dy) + " pixels under the " + name +
                             " does its work"));
  }

  // One click at (x, y) on the console, then waits until `done` holds; a click that did
  // nothing fails with `expected`.
  bool clickOnce(int x, int y, const std::function<bool()>& done, const std::string& expected) {
    return clickIn(kMainTitle, x, y, done, expected);
  }

  // On failure the screen is kept, to show what the user would have seen.
  bool waitShown(const std::string& title) {
    if (test::waitFor([&] { return shown(title); }, kHang)) return true;
    snapshot("failed_to_show_" + juce::File::createLegalFileName(title).toStdString());
    return false;
  }
  bool waitGone(const std::string& title) {
    if (test::waitFor([&] { return !shown(title); }, kHang)) return true;
    snapshot("failed_to_close_" + juce::File::createLegalFileName(title).toStdString());
    return false;
  }
  // Escape in the window of `title`. The window manager gives the keyboard to the window the
  // pointer enters, so the pointer leaves for the bare desktop and comes back over it, as a
  // user's hand does.
  void escapeIn(const std::string& title) {
    const auto w = test::findWindow(dir, title);
    ASSERT_TRUE(w.has_value()) << title;
    ASSERT_TRUE(test::pointTo(dir, 2, 2));
    ASSERT_TRUE(test::pointTo(dir, w->x + w->width / 2, w->y + w->height / 2));
    ASSERT_TRUE(test::keys(dir, {"Escape"}));
  }

  // The program's exit status after the user closed its window through the window manager
  // (ctrl+alt+Escape on the focused window asks it to close, as its close button does).
  // The key waits until the console has the keyboard: on a busy machine the raise may reach the
  // window manager after the pointer, which then gave the keyboard to the window in front, and
  // the key closed that one instead.
  int closeMainWindow() {
    const auto focused = [&] {
      const auto id = test::xdotool(dir, {"getwindowfocus"});
      return id && id->substr(0, id->find('\n')) == main_.id;
    };
    const bool ready = test::waitFor(
        [&] {
          test::xdotool(dir, {"windowraise", main_.id});
          test::pointTo(dir, 2, 2);
          test::pointTo(dir, main_.x + 300, main_.y + kMenuBarHeight / 2);
          return test::waitFor(focused, 5);
        },
        kHang);
    if (!ready) snapshot("failed_to_focus_the_console");
    test::keys(dir, {"ctrl+alt+Escape"});
    int status = 0;
    if (!test::waitFor([&] { return waitpid(program_, &status, WNOHANG) == program_; }, kHang)) {
      const int stopped = test::stopWithSigint(program_);
      program_ = -1;
      return 1000 + stopped;
    }
    program_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

};

// A first start, all the way to a note played and a clean quit.
TEST_F(Desktop, FirstStartChoosesTheJackDeviceAndPlaysThenEveryPanelOpensAndTheQuitSaves) {
  start();
  if (HasFatalFailure()) return;

  // 1. Nothing chosen yet: the notice over the console offers the device selection.
  std::optional<juce::Point<int>> button;
  ASSERT_TRUE(test::waitFor([&] { return (button = noticeButton(screen())).has_value(); }, kHang))
      << "no notice on the console";
  snapshot("01_first_start");

  // 2. Its button opens the options window on the devices page.
  ASSERT_TRUE(clickOnce(button->x, button->y, [&] { return shown(kOptionsTitle); },
                        "the notice's button opens the options window"));
  test::WindowGeometry options;
  ASSERT_TRUE(placeOf(kOptionsTitle, options));
  snapshot("02_devices_page");

  // 3. The device type JACK: the organ's client and its ports appear on the server.
  const juce::Rectangle<int> list(options.x + 190, options.y + 210, 200, 40);
  const juce::Image closed = screen();
  ASSERT_TRUE(clickIn(kOptionsTitle, options.x + 290, options.y + 193,  // "Audio device type"
                      [&] { return test::changedShare(screen(), closed, list) > 0.2; },
                      "the list of device types opens"));
  ASSERT_TRUE(test::keys(dir, {"Down", "Return"}));  // ALSA, then JACK
  ASSERT_TRUE(test::waitFor(
      [&] { return portExists(kClient + ":midi_in") && portExists(kClient + ":out_1"); },
      kHang))
      << readText(dir / "ports") << readText(dir / "stderr");
  snapshot("03_jack_chosen");

  // 4. Two notes sent to its MIDI input, and held, come out of its outputs.
  const std::string out = kClient + ":out_1";
  // The organ may still be building when its ports show: until it sounds the keys are
  // pressed again, as a player would.
  {
    test::JackMidiSender player(kClient + ":midi_in");
    ASSERT_TRUE(player.ready()) << "no MIDI could be sent to the organ";
    float peak = 0;
    EXPECT_TRUE(test::waitFor(
        [&] {
          if (!player.send({{0x90, 69, 100}, {0x90, 76, 100}})) return false;
          peak = loudest(test::recordJackPort(out, kRate / 4, kHang).samples);
          return peak > 0.001f;
        },
        kHang))
        << "the organ did not sound: " << peak << readText(dir / "stderr");
  }

  // 5. Escape closes the options window; the notice has gone with the device running.
  escapeIn(kOptionsTitle);
  ASSERT_TRUE(waitGone(kOptionsTitle));
  ASSERT_TRUE(test::waitFor([&] { return !noticeButton(screen()).has_value(); }, kHang));
  snapshot("04_console_playing");
  // The notes are still held: the console's "STOP ALL" silences them. The program reopens its
  // device for it, so the recording follows the output port when it comes back; what counts
  // is what the recording holds after the click, whenever the program got to it.
  test::JackRecording stopped(120 * kRate);
  ASSERT_TRUE(stopped.connect(out));
  ASSERT_TRUE(test::waitFor([&] { return stopped.frames() >= kRate / 2; }, kHang));
  const size_t clicked = stopped.frames();
  const double held = rms(stopped.samples(0, clicked));
  ASSERT_GT(held, 0.001) << "the held notes did not sound before the click";
  const double silent = std::max(held / 100, kSilenceFloor);  // 40 dB under the notes
  ASSERT_TRUE(clickOnce(console().getX() + 378, console().getY() + 156, [] { return true; },
                        "STOP ALL is clicked"));
  std::optional<size_t> fall;
  test::waitFor(
      [&] {
        if (!stopped.connected() && portExists(out)) stopped.connect(out);
        fall = silenceAfter(stopped.samples(clicked, stopped.frames()), held, silent, kRate);
        return fall.has_value() || stopped.full();
      },
      kHang);
  ASSERT_TRUE(fall.has_value())
      << "the notes sounded on after STOP ALL (held at " << held << " RMS, "
      << rms(stopped.samples(stopped.frames() - kRate / 2, stopped.frames()))
      << " in the last half second recorded; " << stopped.frames() - clicked
      << " frames recorded after the click, which a missing output port ends: "
      << out << (portExists(out) ? " is there)" : " is gone)")
      << whatWasSeen("stop_all_kept_sounding");
  // Once the output begins to fall it is silent within a release, not a slow fade.
  EXPECT_LE(*fall, kRate / 4) << "STOP ALL faded the notes out over " << double(*fall) / kRate
                              << " s";
  snapshot("04b_stopped");
  // STOP ALL opened the devices again: a key played now sounds, however long the library took
  // to let the closed client go. Each try sends from a new client, connected to the input
  // that is there now.
  {
    float peak = 0;
    EXPECT_TRUE(test::waitFor(
        [&] {
          test::JackMidiSender player(kClient + ":midi_in");
          if (!player.send({{0x90, 72, 100}})) return false;
          peak = loudest(test::recordJackPort(out, kRate / 4, kHang).samples);
          return peak > 0.001f;
        },
        kHang))
        << "the organ did not play again after STOP ALL: " << peak
        << whatWasSeen("silent_after_stop_all");
    test::JackMidiSender(kClient + ":midi_in").send({{0x80, 72, 0}});
  }

  // 6. Every panel from the menus, opened and closed again.
  pick(129, 201, 1.0f, [&] { return shown(kPlaylistTitle); });  // Window > MIDI playlist
  if (HasFatalFailure()) return;
  test::WindowGeometry playlist;
  ASSERT_TRUE(placeOf(kPlaylistTitle, playlist));
  EXPECT_FALSE(playlist.x < main_.x + main_.width && main_.x < playlist.x + playlist.width)
      << "the playlist covers the console\n" << windowsShown()
      << (snapshot("playlist_over_console"), "");
  snapshot("05_playlist");
  pick(129, 201, 1.0f, [&] { return !shown(kPlaylistTitle); });
  if (HasFatalFailure()) return;

  snapshot("05b_before_archive");
  // The archive dialog is centred on the console.
  const auto archiveShown = [&] { return test::archiveDialogShown(screen(), console()); };
  ASSERT_FALSE(archiveShown());
  pick(22, 66, 1.0f, archiveShown);  // File > MIDI archive
  if (HasFatalFailure()) return;
  snapshot("06_archive");
  // Its "Close" button.
  ASSERT_TRUE(clickOnce(console().getCentreX() + 136, console().getCentreY() + 133,
                        [&] { return !archiveShown(); }, "the archive dialog's Close closes it"));

  pick(22, 93, 1.0f, [&] { return shown(kExportTitle); });  // File > Export audio
  if (HasFatalFailure()) return;
  snapshot("07_export");
  escapeIn(kExportTitle);
  ASSERT_TRUE(waitGone(kExportTitle));

  pick(191, 12, 1.0f, [&] { return shown(kOptionsTitle); });  // Help > About
  if (HasFatalFailure()) return;
  snapshot("08_about");
  escapeIn(kOptionsTitle);
  ASSERT_TRUE(waitGone(kOptionsTitle));

  // The gear on the console opens the options too.
  ASSERT_TRUE(clickOnce(main_.x + 436, main_.y + kMenuBarHeight + 38,
                        [&] { return shown(kOptionsTitle); }, "the gear opens the options window"));
  snapshot("09_gear");
  escapeIn(kOptionsTitle);
  ASSERT_TRUE(waitGone(kOptionsTitle));

  // 7. The quit: the window closed, exit 0, the preferences written with the choice made.
  EXPECT_EQ(closeMainWindow(), 0) << readText(dir / "stderr");
  EXPECT_EQ(readText(dir / "stderr").find("Internal Error"), std::string::npos)
      << readText(dir / "stderr");
  const std::string saved = prefs();
  EXPECT_NE(saved.find("deviceType=\"JACK\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("last_options_tab"), std::string::npos) << saved;

  // 8. The next start reads the choice back: the organ is on JACK at once, without a notice.
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test::waitFor([&] { return portExists(kClient + ":out_1"); }, kHang))
      << readText(dir / "stderr");
  // The notice follows the device at the window's second tick: on a loaded machine the
  // window may show before the device's first blocks, so the notice may come and go.
  EXPECT_TRUE(test::waitFor([&] { return !noticeButton(screen()).has_value(); }, kHang))
      << "the notice stayed with the device running";
  snapshot("10_second_start");
  EXPECT_EQ(test::stopWithSigint(program_), 0) << readText(dir / "stderr");
  program_ = -1;
}

// Every panel up at once when the window is closed: the program still ends cleanly and keeps
// what the session changed.
TEST_F(Desktop, ClosingTheWindowWithEveryPanelShownExitsCleanlyAndSaves) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test::waitFor([&] { return noticeButton(screen()).has_value(); }, kHang));
  // The items are picked with the mouse: a new window may hold the keyboard.
  pick(129, 201, 1.0f, [&] { return shown(kPlaylistTitle); });  // Window > MIDI playlist
  if (HasFatalFailure()) return;
  // The zoom (stored at once) changes while the playlist is shown: it follows.
  const auto mainWidth = [&] {
    const auto w = test::findWindow(dir, kMainTitle);
    return w ? w->width : 0;
  };
  pick(129, 11 + 6 * 18, 1.0f, [&] { return mainWidth() > kConsoleWidth; });  // Zoom large (150%)
  if (HasFatalFailure()) return;
  ASSERT_TRUE(placeOf(kMainTitle, main_));
  ASSERT_TRUE(test::waitFor(
      [&] {
        const auto p = test::findWindow(dir, kPlaylistTitle);
        return p && p->height > 600;
      },
      kHang))
      << "the playlist kept its size at 150 %" << (snapshot("failed_playlist_at_150"), "");
  // The console at 150 % leaves no room beside it on this screen: the playlist keeps to the
  // screen, on the roomier side.
  test::WindowGeometry large;
  ASSERT_TRUE(placeOf(kPlaylistTitle, large));
  EXPECT_GE(large.x, 0);
  EXPECT_LE(large.x + large.width, screen().getWidth());
  EXPECT_LE(large.x + large.width, main_.x + main_.width / 2) << "the playlist lies over the console";
  // And back to 100 % (the menu bar's titles grow with the zoom; "Window" still lies under
  // its place at 100 %).
  pick(129, 11 + 3 * 18, 1.46f, [&] { return mainWidth() == kConsoleWidth; });  // Zoom normal
  if (HasFatalFailure()) return;
  ASSERT_TRUE(placeOf(kMainTitle, main_));
  ASSERT_TRUE(test::waitFor(
      [&] {
        const auto p = test::findWindow(dir, kPlaylistTitle);
        return p && p->height < 500;
      },
      kHang))
      << "the playlist kept its size at 100 %" << (snapshot("failed_playlist_at_100"), "");

  const juce::Image before = screen();
  const juce::Rectangle<int> middle =
      juce::Rectangle<int>(300, 300).withCentre({main_.x + main_.width / 2,
                                                 main_.y + (kMenuBarHeight + main_.height) / 2});
  pick(22, 66, 1.0f, [&] { return test::changedShare(screen(), before, middle) > 0.5; });
  if (HasFatalFailure()) return;  // File > MIDI archive
  pick(22, 93, 1.0f, [&] { return shown(kExportTitle); });  // File > Export audio
  if (HasFatalFailure()) return;
  pick(191, 12, 1.0f, [&] { return shown(kOptionsTitle); });  // Help > About, its only item
  if (HasFatalFailure()) return;
  snapshot("11_every_panel");

  EXPECT_EQ(closeMainWindow(), 0) << readText(dir / "stderr");
  EXPECT_EQ(readText(dir / "stderr").find("Internal Error"), std::string::npos)
      << readText(dir / "stderr");
  const std::string saved = prefs();
  EXPECT_NE(saved.find("sta-zoom\" val=\"1000\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("last_options_tab\" val=\"About\""), std::string::npos) << saved;
}

// The Prestant's lamp, lit while the stop is drawn, at whatever zoom the console shows: the
// middle of the lamp glows amber.
bool prestantLampLit(const juce::Image& s, const test::WindowGeometry& w) {
  const double z = double(w.width) / kConsoleWidth;
  const int bar = w.height - int(std::lround(kConsoleHeight * z));
  const juce::Point<int> middle(w.x + int(std::lround(180 * z)), w.y + bar + int(std::lround(167 * z)));
  const int r = std::max(2, int(std::lround(3 * z)));
  int amber = 0, all = 0;
  for (int y = middle.y - r; y <= middle.y + r; ++y)
    for (int x = middle.x - r; x <= middle.x + r; ++x, ++all) {
      const juce::Colour c = s.getPixelAt(x, y);
      if (c.getHue() > 0.06f && c.getHue() < 0.16f && c.getSaturation() > 0.25f &&
          c.getBrightness() > 0.6f)
        ++amber;
    }
  return amber * 2 > all;
}

// Each of the four menus opens at one click on its title, three times over, after a menu was
// closed with Escape and after an item was picked; a closed menu leaves the console as it was
// before, and an item picked over the stop knob does what it says and nothing to the stop.
TEST_F(Desktop, EveryMenuOpensAtOneClickAndAnItemOverTheStopKnobOnlyDoesWhatItSays) {
  // The organ on JACK from the start: no notice lies over the console.
  test::writeJackPreferences(dir);
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test::waitFor([&] { return portExists(kClient + ":out_1"); }, kHang))
      << readText(dir / "stderr");
  ASSERT_TRUE(test::waitFor([&] { return !noticeButton(screen()).has_value(); }, kHang));
  // The organ starts with its stop drawn.
  ASSERT_TRUE(test::waitFor([&] { return prestantLampLit(screen(), main_); }, kHang))
      << whatWasSeen("lamp_not_lit");
  struct Title {
    const char* name;
    int x;
  };
  const Title titles[] = {{"File", 22}, {"Edit", 70}, {"Window", 129}, {"Help", 191}};

  // Opens the menu of `title` with one click and closes it with Escape; the console under the
  // menu shows again as it was.
  const auto openAndClose = [&](const Title& title, int round) {
    // The screen as the last step left it, settled, with the console where it shows on it: a
    // zoom just picked may still move the console, and a screen read across the move would
    // not be the console that the closed menu uncovers. The pointer rests on the title first,
    // where it is when the menu has closed: a control it left lit would differ.
    juce::Image before;
    ASSERT_TRUE(test::waitFor(
        [&] {
          const auto was = test::findWindow(dir, kMainTitle);
          if (!was || !test::pointTo(dir, was->x + title.x, was->y + kMenuBarHeight / 2))
            return false;
          before = settled();
          const auto now = test::findWindow(dir, kMainTitle);
          if (!was || !now || was->x != now->x || was->y != now->y) return false;
          main_ = *now;
          return true;
        },
        kHang))
        << "the console kept moving" << whatWasSeen("console_moving");
    const auto menu = openMenu(title.x, title.name);
    ASSERT_TRUE(menu.has_value()) << "round " << round;
    if (round == 1) snapshot(std::string("20_menu_") + title.name);
    ASSERT_TRUE(test::keys(dir, {"Escape"}));
    ASSERT_TRUE(test::waitFor([&] { return !menuShown(); }, kHang))
        << "Escape left the " << title.name << " menu open" << whatWasSeen("menu_kept");
    // Compared with the console where it is now: a window manager may move it meanwhile.
    const juce::Rectangle<int> area(menu->x, menu->y, menu->width, menu->height);
    const juce::Image under = before.getClippedImage(area);
    const test::WindowGeometry was = main_;
    ASSERT_TRUE(test::waitFor(
        [&] {
          const auto now = test::findWindow(dir, kMainTitle);
          if (!now) return false;
          const juce::Image shot = screen().getClippedImage(
              area.translated(now->x - was.x, now->y - was.y));
          return test::changedShare(shot, under, under.getBounds()) < 0.01;
        },
        kHang))
        << "the closed " << title.name << " menu stayed on screen"
        << whatWasSeen(std::string("stale_") + title.name);
  };

  // A menu used once, then every menu three times, with an item picked between the rounds.
  openAndClose(titles[0], 0);
  if (HasFatalFailure()) return;
  for (int round = 1; round <= 3; ++round) {
    for (const Title& title : titles) {
      openAndClose(title, round);
      if (HasFatalFailure()) return;
    }
    if (round != 1) continue;

    // Window > "Zoom large (150%)" lies over the stop knob.
    const int dy = 11 + 6 * 18;
    const juce::Rectangle<int> knob(48, 104, 120, 120);  // on the console at zoom 1
    ASSERT_TRUE(knob.contains(129 + 30, dy)) << "the item no longer lies over the knob";
    const auto mainWidth = [&] {
      const auto w = test::findWindow(dir, kMainTitle);
      return w ? w->width : 0;
    };
    pick(129, dy, 1.0f, [&] { return mainWidth() > kConsoleWidth; });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(placeOf(kMainTitle, main_));
    EXPECT_TRUE(test::waitFor([&] { return prestantLampLit(screen(), main_); }, kHang))
        << "the click on the menu item retired the stop under it" << whatWasSeen("stop_retired");
    snapshot("21_zoom_over_the_knob");
    // Back to 100 %; "Window" still lies under its place at 100 %.
    pick(129, 11 + 3 * 18, 1.46f, [&] { return mainWidth() == kConsoleWidth; });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(placeOf(kMainTitle, main_));
    EXPECT_TRUE(prestantLampLit(settled(), main_)) << whatWasSeen("stop_retired_at_100");
  }

  // Help > About: the options window opens over the console, and the menu it was picked from
  // does not stay drawn over it.
  const auto help = openMenu(191, "Help");
  ASSERT_TRUE(help.has_value());
  const juce::Image withMenu = settled();
  const juce::Point<int> about(main_.x + 191 + 30, main_.y + kMenuBarHeight + 12);
  ASSERT_TRUE(test::pointTo(dir, about.x, about.y));
  ASSERT_TRUE(test::waitFor(
      [&] { return test::changedShare(screen(), withMenu, {about.x - 20, about.y - 3, 100, 6}) > 0.3; },
      kHang))
      << whatWasSeen("about_not_lit");
  const juce::Image lit = screen();
  ASSERT_TRUE(test::click(dir, about.x, about.y));
  test::WindowGeometry options;
  ASSERT_TRUE(placeOf(kOptionsTitle, options));
  const juce::Rectangle<int> covered =
      juce::Rectangle<int>(help->x, help->y, help->width, help->height)
          .getIntersection({options.x, options.y, options.width, options.height});
  ASSERT_FALSE(covered.isEmpty()) << "the options window no longer lies where the menu was";
  EXPECT_TRUE(test::waitFor([&] { return test::changedShare(screen(), lit, covered) > 0.5; }, kHang))
      << "the Help menu stayed drawn over the About page" << whatWasSeen("stale_help_over_about");
  snapshot("22_about_after_help");
  escapeIn(kOptionsTitle);
  ASSERT_TRUE(waitGone(kOptionsTitle));

  EXPECT_EQ(test::stopWithSigint(program_), 0) << readText(dir / "stderr");
  program_ = -1;
}

// The shortcut for About works from the first moment, with nothing chosen yet.
TEST_F(Desktop, CtrlShiftAOnAFreshStartOpensTheOptionsWindow) {
  start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test::waitFor([&] { return noticeButton(screen()).has_value(); }, kHang));
  ASSERT_TRUE(test::pointTo(dir, console().getCentreX(), console().getY() + 40));
  ASSERT_TRUE(test::keys(dir, {"ctrl+shift+a"}));
  ASSERT_TRUE(waitShown(kOptionsTitle)) << readText(dir / "stderr");
  snapshot("12_shortcut");
  EXPECT_EQ(test::stopWithSigint(program_), 0) << readText(dir / "stderr");
  program_ = -1;
  EXPECT_NE(prefs().find("last_options_tab\" val=\"About\""), std::string::npos) << prefs();
}

// Warnings raised while the program starts (here by an image effect it does not know) lie in
// front of its window, where the user sees them, not behind it.
TEST_F(Desktop, StartUpWarningsOpenInFrontOfTheWindow) {
  start({{"KVL_IMG_EFFECT", "no_such_effect"}});
  if (HasFatalFailure()) return;
  const std::string warning = "Sorvanta Ember v.1.0.0 warning";
  ASSERT_TRUE(waitShown(warning));
  std::optional<std::string> under;
  ASSERT_TRUE(test::waitFor(
      [&] {
        test::pointTo(dir, main_.x + main_.width / 2, main_.y + main_.height / 2);
        const auto where = test::xdotool(dir, {"getmouselocation", "--shell"});
        const size_t at = where ? where->find("WINDOW=") : std::string::npos;
        if (at == std::string::npos) return false;
        under = test::xdotool(dir, {"getwindowname", where->substr(at + 7, where->find('\n', at) - at - 7)});
        return under && under->rfind(warning, 0) == 0;
      },
      kHang))
      << "under the pointer: " << under.value_or("nothing");
  snapshot("13_start_warnings");
  EXPECT_EQ(test::stopWithSigint(program_), 0) << readText(dir / "stderr");
  program_ = -1;
}

// A window manager moves the frame it put around the console without telling the console (as
// it does when it puts its border around a new window, or answers a move the program asked for
// early in its start): the program learns of the move all the same, and a menu opens under its
// title, not where the console was.
TEST_F(Desktop, AMenuOpensUnderItsTitleAfterTheWindowManagerMovedTheFrameUnannounced) {
  start();
  if (HasFatalFailure()) return;
  // The frame is the console's parent once the window manager has taken it.
  std::string frame;
  ASSERT_TRUE(test::waitFor(
      [&] {
        const std::string tree = dir / "tree";
        if (test::runQuietly({"xwininfo", "-children", "-id", main_.id}, tree) != 0) return false;
        const std::string text = readText(tree);
        const auto field = [&](const std::string& name) {
          const size_t at = text.find(name);
          if (at == std::string::npos) return std::string();
          const size_t from = at + name.size();
          return text.substr(from, text.find(' ', from) - from);
        };
        frame = field("Parent window id: ");
        return !frame.empty() && frame != field("Root window id: ");
      },
      kHang))
      << whatWasSeen("no_frame");
  ASSERT_TRUE(placeOf(kMainTitle, main_));
  // What the console is told about its place, as the window manager's and its own events say.
  const std::string told = dir / "told";
  // (xev writes each event at once only when told to by stdbuf.)
  test::EndsOnExit watch(test::spawnProgram(
      {"stdbuf", "-oL", "xev", "-id", main_.id, "-event", "structure", "-event", "property"}, told));
  // It listens once it sees a property of the test's own change on the window.
  ASSERT_TRUE(test::waitFor(
      [&] {
        test::runQuietly({"xprop", "-id", main_.id, "-f", "VESK_TEST_MARK", "8s", "-set",
                          "VESK_TEST_MARK", "1"});
        return readText(told).find("PropertyNotify") != std::string::npos;
      },
      kHang))
      << "xev did not listen";

  // The frame straight to another place, as the window manager moves it: the console itself
  // keeps its place in the frame and gets no event of its own.
  const int x = 150, y = 90;
  ASSERT_TRUE(test::xdotool(dir, {"windowmove", frame, std::to_string(x), std::to_string(y)}));
  ASSERT_TRUE(test::waitFor(
      [&] {
        const auto w = test::findWindow(dir, kMainTitle);
        return w && w->x != main_.x && w->y != main_.y && (main_ = *w, true);
      },
      kHang))
      << whatWasSeen("frame_not_moved");
  // The program tells itself where it is now, as the window manager should have.
  const std::string place = "(" + std::to_string(main_.x) + "," + std::to_string(main_.y) + ")";
  EXPECT_TRUE(test::waitFor(
      [&] {
        const std::string events = readText(told);
        const size_t at = events.find("synthetic YES");
        return at != std::string::npos && events.find(place, at) != std::string::npos;
      },
      kHang))
      << "the console was not told that it is at " << place << ":\n" << readText(told);

  const auto menu = openMenu(22, "File");
  ASSERT_TRUE(menu.has_value());
  // Under "File", at the console's left edge below the bar (a pixel of the frame either way).
  EXPECT_TRUE(std::abs(menu->x - main_.x) <= 2 && std::abs(menu->y - (main_.y + kMenuBarHeight)) <= 2)
      << "the File menu opened at " << menu->x << "," << menu->y << ", its title is at "
      << main_.x << "," << main_.y << whatWasSeen("menu_away");
  ASSERT_TRUE(test::keys(dir, {"Escape"}));
  EXPECT_EQ(test::stopWithSigint(program_), 0) << readText(dir / "stderr");
  program_ = -1;
}

// The console left alone for a while, then painted again (its menu bar, as a menu opens and
// closes), stays where it was: the framework, when it paints after a pause, asks for the
// window's place again less the frame, and the window manager here takes that for the
// window's own place.
TEST_F(Desktop, TheConsoleStaysInPlaceWhenItPaintsAfterAPause) {
  start();
  if (HasFatalFailure()) return;
  // The place is read after the first pause, when the first paints of the start (the first of
  // which asks for the place again) are over.
  test::WindowGeometry before;
  for (int pause = 0; pause < 3; ++pause) {
    // Nothing on the console changes for longer than the framework keeps its buffer (3 s).
    ASSERT_TRUE(test::pointTo(dir, 2, 2));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    if (pause == 1) {
      ASSERT_TRUE(placeOf(kMainTitle, before));
    }
    const auto menu = openMenu(22, "File");
    ASSERT_TRUE(menu.has_value());
    ASSERT_TRUE(test::keys(dir, {"Escape"}));
    ASSERT_TRUE(test::waitFor([&] { return !menuShown(); }, kHang));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(placeOf(kMainTitle, main_));
  EXPECT_TRUE(main_.x == before.x && main_.y == before.y)
      << "the console moved from " << before.x << "," << before.y << " to " << main_.x << ","
      << main_.y << whatWasSeen("console_crept");
  EXPECT_EQ(test::stopWithSigint(program_), 0) << readText(dir / "stderr");
  program_ = -1;
}

// A device that comes while a menu is open: the program starts before its JACK server, which
// then holds the program's next open of it for seconds, as a loaded machine may (stopped here
// as soon as it takes clients). The message thread waits as long, past the time after which
// the framework drops a window's buffer; the menu stays open and the console in place.
TEST_F(Desktop, AMenuStaysOpenAndTheConsoleInPlaceWhenAJackServerThatComesLateHoldsTheOpen) {
  const std::string server = test::uniqueJackServerName();
  test::writeJackPreferences(dir);
  start({{"JACK_DEFAULT_SERVER", server}});
  if (HasFatalFailure()) return;
  // The start's paints (the notice fading in over the console) are over first: they keep the
  // console's buffer in use.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto menu = openMenu(22, "File");
  ASSERT_TRUE(menu.has_value());
  test::WindowGeometry before;
  ASSERT_TRUE(placeOf(kMainTitle, before));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::string log = dir / "late_jackd.log";
  const pid_t jackd = test::spawnServer({"jackd", "-n", server, "--no-realtime", "-d", "dummy",
                                         "-r", "48000", "-p", "256", "-P", "2", "-C", "0"},
                                        log);
  ASSERT_GT(jackd, 0);
  // Nothing between its stop and its release below can end the test.
  test::EndsOnExit serverEnd(jackd);
  // Its socket, then its driver's client: it takes clients. The program tries it once a second,
  // so its next try comes after the stop.
  const std::string uid = std::to_string(getuid());
  const std::string socket = "/dev/shm/jack_" + server + "_" + uid + "_0";
  const std::string driver = "/dev/shm/jack_sem." + uid + "_" + server + "_system";
  ASSERT_TRUE(test::waitFor(
      [&] { return std::filesystem::exists(socket) && std::filesystem::exists(driver); }, kHang))
      << readText(log);
  kill(jackd, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  kill(jackd, SIGCONT);
  ASSERT_TRUE(test::waitFor(
      [&] {
        test::runQuietly({"jack_lsp", "-s", server}, dir / "late_ports");
        return readText(dir / "late_ports").find(kClient + ":out_1") != std::string::npos;
      },
      kHang))
      << "the program never opened the server\n" << readText(dir / "stderr");
  // The console paints again within a second of the open: a window the framework moves then,
  // and a menu that closes with it, have done so by now.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(menuShown()) << "the File menu closed when the device came"
                           << whatWasSeen("menu_closed_by_device");
  ASSERT_TRUE(placeOf(kMainTitle, main_));
  EXPECT_TRUE(main_.x == before.x && main_.y == before.y)
      << "the console moved from " << before.x << "," << before.y << " to " << main_.x << ","
      << main_.y;
  ASSERT_TRUE(test::keys(dir, {"Escape"}));
  EXPECT_EQ(test::stopWithSigint(program_), 0) << readText(dir / "stderr");
  program_ = -1;
}

}  // namespace program_user_test
}  // namespace vesk
