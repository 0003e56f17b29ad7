// One user's desktop for the tests that run the program as a user meets it: an X server whose
// screen is read back, a window manager and a JACK server, each the test's own, the program
// started on them, and the screen read once it has settled, kept as PNG under the build tree
// (tests/standalone/snapshots/<prefix><name>.png).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include "tests/standalone/jack_server.h"
#include "tests/standalone/program_runner.h"
#include "tests/standalone/x_session.h"
#include "tests/standalone/xvfb_server.h"
#include "tests/support/no_display.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {

// Whether the program's archive dialog shows over the console at `console` (the console's area
// under the menu bar): its white text box lies above the console's middle, where the console
// itself is dark, whatever the dimming around it is doing.
inline bool archiveDialogShown(const juce::Image& screen, const juce::Rectangle<int>& console) {
  const juce::Rectangle<int> textBox(console.getCentreX() - 150, console.getCentreY() - 110, 300,
                                     50);
  int light = 0;
  for (int y = textBox.getY(); y < textBox.getBottom(); ++y)
    for (int x = textBox.getX(); x < textBox.getRight(); ++x)
      if (screen.getPixelAt(x, y).getBrightness() > 0.9f) ++light;
  return light * 2 > textBox.getWidth() * textBox.getHeight();
}

// The window that has the keyboard, as the window manager gave it, or "" without one.
inline std::string focusedWindow(const TempDir& dir) {
  const auto id = xdotool(dir, {"getwindowfocus"});
  return id ? id->substr(0, id->find('\n')) : std::string();
}

// Points at (x, y) in `window`, coming in from outside it, and waits until the window manager
// has given that window the keyboard, as it does to the window the pointer enters. The program
// learns of its focus from the manager's events: a click it reads before them finds its window
// focused yet itself not the foreground program (or, while the keyboard moves between two of
// its windows, none of them focused), and a menu the click opens closes again at once, as if
// another program had taken the keyboard. A user's click comes after the manager has answered
// the pointer; the test's does too.
inline bool pointInto(const TempDir& dir, const WindowGeometry& window, int x, int y,
                      double hang) {
  const auto focused = [&] { return focusedWindow(dir) == window.id; };
  if (!focused()) {
    // A point clear of the window and its frame, for the pointer to come in from.
    const juce::Rectangle<int> frame =
        juce::Rectangle<int>(window.x, window.y, window.width, window.height).expanded(8);
    juce::Point<int> outside(2, 2);
    for (const juce::Point<int> p : {juce::Point<int>(2, 2), juce::Point<int>(frame.getX() - 2, y),
                                     juce::Point<int>(x, frame.getY() - 2),
                                     juce::Point<int>(x, frame.getBottom() + 2)})
      if (p.x >= 0 && p.y >= 0 && !frame.contains(p)) {
        outside = p;
        break;
      }
    if (!pointTo(dir, outside.x, outside.y)) return false;
  }
  return pointTo(dir, x, y) && waitFor(focused, hang);
}

class DesktopSession : public ::testing::Test {
 protected:
  inline static const std::string kClient = "Sorvanta Ember10";
  inline static const std::string kMainTitle = "Sorvanta Ember";
  inline static const std::string kOptionsTitle = "Sorvanta Ember v1.0.0 Options";
  inline static const std::string kPlaylistTitle = "MIDI Playlist";
  inline static const std::string kExportTitle = "Export audio";
  static constexpr int kMenuBarHeight = 24;  // at the zoom of a first start
  static constexpr double kHang = 90;        // seconds: only a program that hangs takes this long

  // `snapshotPrefix` begins the name of every screen the test writes.
  explicit DesktopSession(std::string snapshotPrefix) : prefix_(std::move(snapshotPrefix)) {}

  // The JACK server, then the X server with a screen of `screen` (width x height x depth), then
  // the window manager, settled before anything else starts.
  void startDesktop(const std::string& screen = "1280x1024x24") {
    std::filesystem::create_directory(frameBuffer_);
    jack_.emplace(2, 256, false, dir / "jackd.log");
    ASSERT_TRUE(jack_->running()) << "jackd did not start: " << readText(dir / "jackd.log");
    x_.emplace(frameBuffer_, screen);
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not start";
    // xdotool and the program find the display here.
    setenv("DISPLAY", x_->display().c_str(), 1);
    // As on a user's desktop, the window manager has settled and its protocols' atoms exist
    // before the program starts. The framework looks those atoms up without making them: a
    // program that came first would give its windows no close protocol, and the manager's
    // close would then kill it, unsaved.
    ASSERT_TRUE(x_->internWindowManagerAtoms());
    wm_.emplace(x_->display());
    ASSERT_TRUE(waitFor([&] { return !wm_->running() || x_->hasWindowManager(); }, kHang));
    ASSERT_TRUE(wm_->running()) << "the window manager did not start";
  }

  void TearDown() override {
    if (program_ > 0 && stillRunning(program_)) stopWithSigint(program_);
    wm_.reset();
    x_.reset();
    jack_.reset();
    pinNoDisplay(NamedDisplay::kReplace);
  }

  // The program on a home of this test, with nothing stored unless the home holds it, and
  // `extra` over its environment; returns once its console shows (main_), or fails the test
  // with what it said. `hang` bounds the wait.
  void startProgram(const Env& extra = {}, double hang = kHang) {
    Env env{{"HOME", dir.path()},
            {"DISPLAY", x_->display()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"SKIP_LIBJACK", std::nullopt},
            {"JACK_NO_START_SERVER", "1"}};
    for (const auto& [name, value] : extra) env[name] = value;
    program_ = startSorvanta(dir, env);
    ASSERT_GT(program_, 0);
    ASSERT_TRUE(waitFor(
        [&] { return !stillRunning(program_) || findWindow(dir, kMainTitle); }, hang))
        << readText(dir / "stderr");
    ASSERT_TRUE(stillRunning(program_)) << readText(dir / "stderr");
    ASSERT_TRUE(placeOf(kMainTitle, main_));
  }

  // SIGINT, as a terminal's user stops the program: its exit status (see stopWithSignal).
  int stopProgram() {
    const int status = stopWithSigint(program_);
    program_ = -1;
    return status;
  }

  bool portExists(const std::string& port) {
    runQuietly({"jack_lsp"}, dir / "ports");
    return readText(dir / "ports").find(port) != std::string::npos;
  }

  juce::Image screen() const { return screenOf(frameBuffer_ + "/Xvfb_screen0"); }

  // The window manager and the program draw asynchronously: the screen is read once it
  // stopped changing, as a user's eye would settle on it.
  juce::Image settled() const {
    juce::Image last = screen();
    waitFor(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          const juce::Image now = screen();
          const bool still = now.isValid() && last.isValid() &&
                             changedShare(now, last, now.getBounds()) < 0.001;
          last = now;
          return still;
        },
        10);
    return last;
  }

  // Writes the settled screen as <prefix><name>.png and gives it back.
  juce::Image snapshot(const std::string& name) const {
    const juce::Image shown = settled();
    writeSnapshot(shown, prefix_ + name + ".png");
    return shown;
  }

  std::optional<WindowGeometry> window(const std::string& title) {
    return findWindow(dir, title);
  }
  bool shown(const std::string& title) { return window(title).has_value(); }
  // A menu of the program is open: the framework shows each in a window of that name.
  bool menuShown() { return shown("menu"); }

  // Every visible window with its title and place, to tell what a failed step left on screen.
  std::string windowsShown() {
    std::string listing;
    const auto ids = xdotool(dir, {"search", "--onlyvisible", "--name", "."});
    std::istringstream lines(ids.value_or(""));
    for (std::string id; std::getline(lines, id);) {
      const auto name = xdotool(dir, {"getwindowname", id});
      const auto place = xdotool(dir, {"getwindowgeometry", id});
      listing += "  window " + id + " \"" + (name ? name->substr(0, name->find('\n')) : "?") +
                 "\" " + (place ? *place : "?\n");
    }
    return listing;
  }

  // Where the window of `title` is, once it shows; a window that does not show fails the
  // test with what the screen holds instead.
  bool placeOf(const std::string& title, WindowGeometry& place) {
    std::optional<WindowGeometry> found;
    if (waitFor([&] { return (found = window(title)).has_value(); }, kHang)) {
      place = *found;
      return true;
    }
    ADD_FAILURE() << "no window \"" << title << "\" shows\n" << windowsShown();
    return false;
  }

  // What a failed step left: the screen (written as <prefix><name>.png), the windows shown and
  // the program's standard error.
  std::string whatWasSeen(const std::string& name) {
    snapshot(name);
    return "\n  screen: tests/standalone/snapshots/" + prefix_ + name + ".png\n" +
           windowsShown() + "  stderr: " + readText(dir / "stderr");
  }

  // One click at (x, y) in the window of `title` (`clicks` 2 for a double click), made once the
  // window manager has given that window the keyboard (see pointInto), then waits until `done`
  // holds. A click that did nothing fails the test with `expected` and what the screen showed.
  bool clickIn(const std::string& title, int x, int y, const std::function<bool()>& done,
               const std::string& expected, int clicks = 1) {
    const std::string step = slug(expected);
    const auto target = window(title);
    if (!target) {
      ADD_FAILURE() << "no window \"" << title << "\" to click in, for: " << expected
                    << whatWasSeen("no_window_" + step);
      return false;
    }
    if (!pointInto(dir, *target, x, y, kHang)) {
      ADD_FAILURE() << "the window manager did not give \"" << title
                    << "\" the keyboard with the pointer at " << x << "," << y
                    << " in it, for: " << expected << whatWasSeen("unfocused_" + step);
      return false;
    }
    if (!xdotool(dir, {"click", "--repeat", std::to_string(clicks), "--delay", "80", "1"})) {
      ADD_FAILURE() << "xdotool could not click, for: " << expected;
      return false;
    }
    if (waitFor(done, kHang)) return true;
    ADD_FAILURE() << "one click at " << x << "," << y << " in \"" << title
                  << "\" did nothing; expected: " << expected << whatWasSeen("failed_" + step);
    return false;
  }

  // Opens a menu of the console's menu bar with one click at (x, y) on its title, as a
  // musician does; a menu that does not open fails the test. The menu's window, or nullopt.
  std::optional<WindowGeometry> openMenuAt(int x, int y, const std::string& name) {
    // A menu picked just before is on its way out: a click now would land on it.
    if (!waitFor([&] { return !menuShown(); }, kHang)) {
      ADD_FAILURE() << "a menu stayed open before the " << name << " menu"
                    << whatWasSeen("menu_stayed");
      return std::nullopt;
    }
    if (!clickIn(kMainTitle, x, y, [&] { return menuShown(); }, "the " + name + " menu opens"))
      return std::nullopt;
    return window("menu");
  }

  // Picks the item at `at` of the open menu `menu` with one click, then waits until `done`
  // holds. The pointer goes there first and the item lights up; a menu takes no click in its
  // first quarter second, which the settled screen is well past.
  bool pickItem(const WindowGeometry& menu, juce::Point<int> at, const std::function<bool()>& done,
                const std::string& expected) {
    const std::string step = slug(expected);
    const juce::Image unlit = settled();
    const juce::Rectangle<int> row(menu.x + 4, at.y - 2, menu.width - 8, 4);
    if (!pointTo(dir, at.x, at.y) ||
        !waitFor([&] { return changedShare(screen(), unlit, row) > 0.2; }, kHang)) {
      ADD_FAILURE() << "the menu's item at " << at.x << "," << at.y
                    << " did not light up under the pointer, for: " << expected
                    << whatWasSeen("unlit_" + step);
      return false;
    }
    if (!xdotool(dir, {"click", "1"})) {
      ADD_FAILURE() << "xdotool could not click, for: " << expected;
      return false;
    }
    if (waitFor(done, kHang)) return true;
    ADD_FAILURE() << "one click on the menu's item at " << at.x << "," << at.y
                  << " did nothing; expected: " << expected << whatWasSeen("failed_" + step);
    return false;
  }

  // The middle of the item `dy` pixels under the menu bar at zoom 1 of the open menu `menu`,
  // at the menu's `zoom`, `x` moved inside the menu. The menu's own place is the truth: the bar
  // grows with the zoom and the console may still be moving, so an item found from the
  // console's place may lie on an item's edge or on its neighbour.
  static juce::Point<int> menuItem(const WindowGeometry& menu, int x, int dy, float zoom) {
    // The menu's top lies on the bar's lower edge, a pixel above the bar's measure at zoom 1.
    return {std::clamp(x, menu.x + 8, menu.x + menu.width - 8),
            menu.y + static_cast<int>(std::lround(static_cast<float>(dy - 1) * zoom))};
  }

  std::string prefs() const { return readText(dir / ".config/Velmora/Sorvanta Ember10.prefs"); }

  TempDir dir;
  pid_t program_ = -1;
  WindowGeometry main_;  // the console's window, where it was last looked for

 private:
  // A file name's part for a step described in words.
  static std::string slug(const std::string& words) {
    std::string name;
    for (const char c : words)
      name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name.substr(0, 60);
  }

  std::string prefix_;
  std::string frameBuffer_ = dir / "fb";
  std::optional<JackServer> jack_;
  std::optional<XvfbServer> x_;
  std::optional<WindowManager> wm_;
};

}  // namespace vesk::test
