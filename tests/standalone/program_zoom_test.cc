// The program at the zooms it offers, on desktops of two sizes with a window manager: the
// console, its menu bar and every page of the options window lie inside the screen, and the
// farthest control of each is clicked as a user clicks it (X input events). Each zoom's
// screen is written as PNG under the build tree (tests/standalone/snapshots/zoom_*.png).
// Deadlines only catch a program that hangs; nothing is judged by how long a step took.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/standalone/desktop_session.h"

namespace vesk {
namespace program_zoom_test {

using test::readText;

// A start builds the organ, which an instrumented build on a loaded machine takes minutes for.
constexpr double kStartHang = 400;

// The console, the options window and their controls, in the units of the interface
// description (zoom 1).
constexpr int kConsoleWidth = 472, kConsoleHeight = 592;
constexpr int kOptionsWidth = 540, kOptionsHeight = 600;
constexpr int kOptionsTitleBar = 20;  // the options window's own title bar
constexpr int kTabWidth = 80, kTabHeight = 70, kPageTop = 75;

// A zoom of the Window menu: its place among the menu's items and its factor.
struct Zoom {
  int item;
  float factor;
  const char* name;
};
constexpr Zoom k100{3, 1.0f, "100"}, k125{5, 1.275f, "125"}, k150{6, 1.46f, "150"},
    k200{8, 2.0f, "200"}, k250{9, 2.5f, "250"};

int at(int units, float zoom) { return static_cast<int>(static_cast<float>(units) * zoom); }
// The menu bar's height at a zoom: it grows with its texts.
int barHeight(float zoom) { return std::max(24, static_cast<int>(std::ceil(24.0f * zoom))); }

// One user's desktop of a given size: X server, window manager and a JACK server, each the
// test's own, and the program's preferences of an earlier run on that JACK server.
class ZoomDesktop : public test::DesktopSession {
 protected:
  ZoomDesktop() : DesktopSession("zoom_") {}

  void startDesktop(int width, int height, const std::string& storedPrefs = "") {
    screenWidth_ = width;
    screenHeight_ = height;
    DesktopSession::startDesktop(std::to_string(width) + "x" + std::to_string(height) + "x24");
    if (HasFatalFailure()) return;
    test::writeJackPreferences(dir, storedPrefs);
  }

  void start() { startProgram({}, kStartHang); }

  int stop() { return stopProgram(); }

  // The window lies whole on the screen.
  void expectOnScreen(const test::WindowGeometry& w, const std::string& what) {
    EXPECT_GE(w.x, 0) << what;
    EXPECT_GE(w.y, 0) << what;
    EXPECT_LE(w.x + w.width, screenWidth_) << what;
    EXPECT_LE(w.y + w.height, screenHeight_) << what;
  }

  // Picks the Window menu's zoom `z` with the mouse, one click on the title and one on the item
  // under it.
  void pickZoom(const Zoom& z, float shownZoom) {
    const auto main = window(kMainTitle);
    ASSERT_TRUE(main.has_value());
    // "Window" is the third title; titles grow with the zoom shown.
    const auto menu = openMenuAt(main->x + at(129, shownZoom), main->y + barHeight(shownZoom) / 2,
                                 "Window");
    ASSERT_TRUE(menu.has_value());
    // Ten zoom items of one height, a separator of half of it and the playlist's item, between
    // edges of a few pixels.
    const float item = static_cast<float>(menu->height - 4) / 11.5f;
    const juce::Point<int> pick(
        menu->x + menu->width / 3,
        menu->y + 2 + static_cast<int>((static_cast<float>(z.item) + 0.5f) * item));
    ASSERT_TRUE(pickItem(*menu, pick, [&] { return !menuShown(); },
                         "the zoom " + std::string(z.name) + " % is picked"));
  }

  // The console shows at `zoom`: its window has the console's size under a bar of its height.
  bool consoleAt(float zoom) {
    const auto main = window(kMainTitle);
    return main && std::abs(main->width - at(kConsoleWidth, zoom)) <= 1 &&
           std::abs(main->height - barHeight(zoom) - at(kConsoleHeight, zoom)) <= 1;
  }

  // Every row of the menu bar's texts lies inside the bar, clear of its edges, and the texts
  // are as tall as the zoom makes them.
  void expectMenuBarTextsWhole(const juce::Image& s, const test::WindowGeometry& main,
                               float zoom, const std::string& what) {
    const int bar = barHeight(zoom);
    const juce::Colour ground = s.getPixelAt(main.x + main.width - 3, main.y + bar / 2);
    int first = -1, last = -1;
    for (int y = 0; y < bar; ++y)
      for (int x = main.x; x < main.x + at(240, zoom); ++x) {
        const juce::Colour c = s.getPixelAt(x, main.y + y);
        if (std::abs(c.getBrightness() - ground.getBrightness()) > 0.3f) {
          if (first < 0) first = y;
          last = y;
          break;
        }
      }
    ASSERT_GE(first, 0) << what << ": no text on the menu bar";
    EXPECT_GT(first, 0) << what << ": the texts run over the bar's top";
    EXPECT_LT(last, bar - 1) << what << ": the texts run over the bar's bottom";
    // "File", "Window", "Help": capitals about 10 of the 14 pixels of the bar's font.
    EXPECT_GE(last - first + 1, at(9, zoom)) << what << ": the texts are cut down";
  }

  // The console and every page of the options window at `zoom`, each checked on the screen
  // and its farthest control clicked.
  void checkEverything(float zoom, const std::string& name) {
    ASSERT_TRUE(test::waitFor([&] { return consoleAt(zoom); }, kHang))
        << name << ": the console does not show at " << zoom << "\n"
        << (snapshot("failed_" + name), "");
    const auto main = window(kMainTitle);
    ASSERT_TRUE(main.has_value());
    const juce::Image s = snapshot(name + "_console");
    expectOnScreen(*main, name + ": the console");
    expectMenuBarTextsWhole(s, *main, zoom, name);
    const int top = main->y + barHeight(zoom);

    // The console's lowest right control, the keyboard's last key: it goes down under the
    // pointer.
    const juce::Point<int> key(main->x + at(448, zoom), top + at(560, zoom));
    const juce::Rectangle<int> keyArea(key.x - at(4, zoom), key.y - at(30, zoom), at(8, zoom),
                                       at(40, zoom));
    const juce::Image up = settled();
    ASSERT_TRUE(test::pointInto(dir, *main, key.x, key.y, kHang));
    ASSERT_TRUE(test::xdotool(dir, {"mousedown", "1"}).has_value());
    EXPECT_TRUE(test::waitFor([&] { return test::changedShare(screen(), up, keyArea) > 0.3; },
                              kHang))
        << name << ": the last key did not go down" << (snapshot("failed_key_" + name), "");
    ASSERT_TRUE(test::xdotool(dir, {"mouseup", "1"}).has_value());

    // The gear, top right on the console, opens the options window.
    ASSERT_TRUE(clickIn(kMainTitle, main->x + at(436, zoom), top + at(38, zoom),
                        [&] { return window(kOptionsTitle).has_value(); },
                        name + ": the gear opens the options window"));
    std::optional<test::WindowGeometry> options;
    ASSERT_TRUE(test::waitFor(
        [&] {
          options = window(kOptionsTitle);
          return options && std::abs(options->width - 2 - at(kOptionsWidth, zoom)) <= 1 &&
                 std::abs(options->height - kOptionsTitleBar - 2 - at(kOptionsHeight, zoom)) <= 1;
        },
        kHang))
        << name << ": the options window does not follow the zoom: "
        << (options ? std::to_string(options->width) + "x" + std::to_string(options->height)
                    : "none")
        << (snapshot("failed_options_" + name), "");
    expectOnScreen(*options, name + ": the options window");
    const int left = options->x + 1, pageTop = options->y + 1 + kOptionsTitleBar;
    const auto tab = [&](int i) {
      return juce::Point<int>(left + at(kTabWidth * i + kTabWidth / 2, zoom),
                              pageTop + at(kTabHeight / 2, zoom));
    };
    const auto inPage = [&](int x, int y) {
      return juce::Point<int>(left + at(x, zoom), pageTop + at(kPageTop + y, zoom));
    };

    // Devices: the lowest control, the list of buffer sizes at the page's foot, opens.
    // MIDI: "Notes Transposition" opens its menu.
    // About: the licence's scroll bar at the foot, right, scrolls the licence.
    struct Page {
      const char* name;
      int tab;
      std::function<juce::Point<int>()> farthest;
      juce::Rectangle<int> changes;  // what a click there changes, in page units
    };
    const Page pages[] = {
        {"devices", 0, [&] { return devicesFoot(*options, zoom); }, {}},
        {"midi", 1, [&] { return inPage(300 + 45, 465 + 13); }, {}},
        {"about", 2, [&] { return inPage(16 + 508 - 4, 222 + 260 - 8); }, {16, 222, 508, 260}},
    };
    for (const Page& page : pages) {
      const std::string what = name + " " + page.name;
      const juce::Image before = settled();
      const juce::Point<int> t = tab(page.tab);
      const juce::Rectangle<int> pageArea(left, pageTop + at(kPageTop, zoom),
                                          at(kOptionsWidth, zoom),
                                          at(kOptionsHeight - kPageTop, zoom));
      ASSERT_TRUE(clickIn(
          kOptionsTitle, t.x, t.y,
          [&] { return test::changedShare(screen(), before, pageArea) > 0.02; },
          what + ": its tab shows its page"));
      const juce::Image shown = snapshot(name + "_" + page.name);
      const juce::Point<int> far = page.farthest();
      ASSERT_GE(far.x, 0) << what;
      EXPECT_LT(far.x, screenWidth_) << what;
      EXPECT_LT(far.y, screenHeight_) << what;
      if (page.changes.isEmpty()) {
        // Its menu opens, and Escape closes it again.
        EXPECT_TRUE(clickIn(kOptionsTitle, far.x, far.y, [&] { return menuShown(); },
                            what + ": the farthest control opens its menu"));
        snapshot(name + "_" + page.name + "_far");
        // The keyboard goes to the window under the pointer: Escape pressed before the menu
        // had it would close the options window instead. A menu gone by now closed by itself.
        const auto menu = window("menu");
        ASSERT_TRUE(menu.has_value()) << what << ": the menu closed again by itself"
                                      << whatWasSeen("menu_gone_" + name + "_" + page.name);
        ASSERT_TRUE(test::pointTo(dir, menu->x + menu->width / 2, menu->y + menu->height / 2));
        test::keys(dir, {"Escape"});
        EXPECT_TRUE(test::waitFor([&] { return !menuShown(); }, kHang)) << what;
        ASSERT_TRUE(window(kOptionsTitle).has_value())
            << what << ": Escape in its menu closed the options window"
            << whatWasSeen("failed_escape_" + name + "_" + page.name);
      } else {
        const juce::Rectangle<int> area(left + at(page.changes.getX(), zoom),
                                        pageTop + at(kPageTop + page.changes.getY(), zoom),
                                        at(page.changes.getWidth(), zoom),
                                        at(page.changes.getHeight(), zoom));
        EXPECT_TRUE(clickIn(kOptionsTitle, far.x, far.y,
                            [&] { return test::changedShare(screen(), shown, area) > 0.02; },
                            what + ": the farthest control scrolls the licence"));
        snapshot(name + "_" + page.name + "_far");
      }
    }
    // Escape closes the options window; the pointer enters it first, as the manager gives the
    // keyboard to the window under it.
    ASSERT_TRUE(test::pointTo(dir, 2, 2));
    ASSERT_TRUE(test::pointTo(dir, options->x + options->width / 2, options->y + 10));
    ASSERT_TRUE(test::keys(dir, {"Escape"}));
    ASSERT_TRUE(test::waitFor([&] { return !window(kOptionsTitle).has_value(); }, kHang))
        << name << ": the options window stayed" << (snapshot("failed_close_" + name), "");
  }

  // The devices page's lowest control: the buffer-size list, the last of the audio
  // selector's boxes. It is found on the screen as the page's lowest box whose left edge is
  // the one the device-type box has.
  juce::Point<int> devicesFoot(const test::WindowGeometry& options, float zoom) {
    const juce::Image s = settled();
    const int x = options.x + 1 + at(300, zoom);
    const juce::Colour ground = s.getPixelAt(options.x + 3, options.y + options.height - 3);
    int lowest = -1;
    for (int y = options.y + options.height - 3; y > options.y + at(kPageTop, zoom); --y)
      if (std::abs(s.getPixelAt(x, y).getBrightness() - ground.getBrightness()) > 0.15f) {
        lowest = y;
        break;
      }
    return {x, lowest - at(8, zoom)};
  }

  int screenWidth_ = 0, screenHeight_ = 0;
};

// Each zoom offered, picked from the Window menu in one run on a 1600 x 1000 screen: what the
// screen cannot hold (the console at 175 % is 1036 pixels high) is shown at 150 %, the
// largest that fits, and the choice itself is what the next start reads.
TEST_F(ZoomDesktop, EveryZoomOnALargeScreenShowsTheWholeConsoleAndOptionsAndPicksAreStored) {
  startDesktop(1600, 1000);
  if (HasFatalFailure()) return;
  start();
  if (HasFatalFailure()) return;
  struct Step {
    Zoom picked;
    float shown;
  };
  // Back to 100 % last: the windows shrink again after they have grown.
  const Step steps[] = {{k150, 1.46f}, {k200, 1.46f}, {k250, 1.46f}, {k100, 1.0f}};
  ASSERT_TRUE(test::waitFor([&] { return consoleAt(1.0f); }, kHang));
  float shown = 1.0f;
  for (const Step& step : steps) {
    pickZoom(step.picked, shown);
    if (HasFatalFailure()) return;
    checkEverything(step.shown, "1600_" + std::string(step.picked.name));
    if (HasFatalFailure()) return;
    shown = step.shown;
  }
  pickZoom(k250, shown);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test::waitFor([&] { return consoleAt(1.46f); }, kHang));
  EXPECT_EQ(stop(), 0) << readText(dir / "stderr");
  EXPECT_NE(prefs().find("sta-zoom\" val=\"2500\""), std::string::npos)
      << "the choice, not the limit, is stored\n" << prefs();
  EXPECT_EQ(readText(dir / "stderr").find("Internal Error"), std::string::npos)
      << readText(dir / "stderr");
}

// 150 % chosen on a larger screen, then a start on a 1280 x 800 one: the console comes up at
// 125 %, the largest this screen holds, with every control in reach, and the choice stays
// stored for a larger screen.
TEST_F(ZoomDesktop, AStoredZoomTooLargeForTheScreenStartsAtTheLargestThatFitsAndStaysStored) {
  startDesktop(1280, 800, "  <VALUE name=\"sta-zoom\" val=\"1460\"/>\n");
  if (HasFatalFailure()) return;
  start();
  if (HasFatalFailure()) return;
  checkEverything(k125.factor, "1280_150");
  if (HasFatalFailure()) return;
  EXPECT_EQ(stop(), 0) << readText(dir / "stderr");
  EXPECT_NE(prefs().find("sta-zoom\" val=\"1460\""), std::string::npos) << prefs();
}

}  // namespace program_zoom_test
}  // namespace vesk
