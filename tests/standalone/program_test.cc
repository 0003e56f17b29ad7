// The program: its command line (run as a subprocess), the main window with its menus, the
// notice shown while no audio device runs and the screen-saver keeper (in a child on an X
// server of the test's own), and a start and a clean stop of the real program under Xvfb.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "plugin/brovane_juce_gui.h"
#include "plugin/brovane_ui_manager.h"
#include "plugin/detachable_window_manager.h"
#include "plugin/front_panel.h"
#include "plugin/gui_utils.h"
#include "plugin/notifications.h"
#include "plugin/options_panel.h"
#include "plugin/persistent_config.h"
#include "plugin/xui.h"
#include "standalone/device_manager.h"
#include "standalone/devices_panel.h"
#include "standalone/export_dialog.h"
#include "standalone/playlist_component.h"
#include "standalone/program_services.h"
#include "standalone/standalone_app.h"
#include "standalone/standalone_gui.h"
#include "standalone/total_midi_recall.h"
#include "standalone/total_midi_recall_component.h"
#include "standalone/transport.h"
#include "tests/plugin/processor_fixture.h"
#include "tests/standalone/fake_midi_inputs.h"
#include "tests/standalone/program_runner.h"
#include "tests/standalone/x_child_tests.h"
#include "tests/standalone/xvfb_server.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

using Status = AudioAndMidiDeviceManager::WatchDog::Status;
using test::Env;

// The program in a child with these environment changes (no value: unset).
test::ChildResult runSorvanta(const std::vector<std::string>& args, const Env& env) {
  return test::runInChild([&] {
    test::applyEnv(env);
    std::vector<char*> argv{const_cast<char*>(test::sorvantaPath().c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(test::sorvantaPath().c_str(), argv.data());
    _exit(127);
  });
}

// ---- command line -----------------------------------------------------------------------------

const char* const kVersionText =
    "Sorvanta Ember version 1.0.0/20171215 -- https://sorvanta.example\n"
    "Copyright (c) 2017 Velmora. Free software under the GNU GPL version 3.\n";
const std::string kHelpText = std::string(kVersionText) +
                              "Options from command-line:\n"
                              " --help            : show this help, and quit\n"
                              " --version         : show current version number and date, and "
                              "quit\n";
// A display number no X server on this machine holds (without DISPLAY the framework would try
// ":0", which may be anyone's).
std::string unusedDisplay() {
  for (int n = 4000 + static_cast<int>(getpid() % 1000);; ++n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (access(socket.c_str(), F_OK) != 0 && access(lock.c_str(), F_OK) != 0)
      return ":" + std::to_string(n);
  }
}

std::string missing(const std::string& option) {
  return "Warning: argument for option " + option + " is missing.\n";
}
std::string noEffect(const std::string& option) {
  return "Warning: this command-line options had no effect: " + option + "\n";
}

TEST(ProgramCommandLine, OptionsGiveTheirTextsAndExitCodes) {
  const std::string display = unusedDisplay();
  const std::string noDisplay =
      "Sorvanta Ember: no display to show the window on (DISPLAY is " + display + ").\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit;
  } cases[] = {
      {{"--help"}, kHelpText, "", 0},
      {{"--version", "--help"}, kHelpText, "", 0},
      {{"--version"}, kVersionText, "", 0},
      {{"--quiet", "--version", "--param"}, kVersionText, "", 0},
      // Past these the program needs a display: the command line is read, then it stops.
      {{"--param"}, "", missing("--param") + noDisplay, 1},
      {{"--param", "--quiet"}, "", missing("--param") + noDisplay, 1},
      {{"--param=organ.txt"}, "", noEffect("--param=organ.txt") + noDisplay, 1},
      {{"--max-duration", "30"}, "", noEffect("--max-duration") + noDisplay, 1},
      {{"--bogus", "file.mid", "--", "--later"}, "", noEffect("--bogus") + noDisplay, 1},
      {{"--quiet", "--check-malloc", "take.mid"}, "", noDisplay, 1},
      {{"--jack-uuid", "--jack-session", "/tmp"},
       "", missing("--jack-uuid") + noDisplay, 1},
      {{"--jack-uuid", "42", "--jack-session"}, "", missing("--jack-session") + noDisplay, 1},
  };
  for (const auto& c : cases) {
    test::TempDir home;
    const test::ChildResult r = runSorvanta(
        c.args, {{"HOME", home.path()}, {"DISPLAY", display}, {"SKIP_LIBJACK", "1"},
                 {"XDG_CONFIG_HOME", std::nullopt}});
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_TRUE(r.exited) << joined;
    EXPECT_EQ(r.exitStatus, c.exit) << joined;
    EXPECT_EQ(r.out, c.out) << joined;
    // A framework built for debugging (the sanitizer build) announces its version first.
    std::string err = r.err;
    if (err.rfind("JUCE v", 0) == 0) err.erase(0, err.find('\n') + 1);
    EXPECT_EQ(err, c.err) << joined;
    // Nothing of ours was written: no preferences, no archive. (The desktop's settings
    // library, asked for the display scale, may leave its cache.)
    for (const std::string& entry : test::folderEntries(home.path()))
      EXPECT_EQ(entry, ".cache") << joined;
  }
}

// ---- the notice's text --------------------------------------------------------------------------

TEST(NoAudioDeviceNotice, SaysWhatIsMissingAndShowsNamesAsText) {
  const struct {
    const char* type;
    const char* name;
    int types;
    const char* html;
  } cases[] = {
      {"", "", 2,
       "You have <b>no audio device</b> currently selected.<br/> Before using Sorvanta Ember, "
       "you first need to choose which audio device (sound card) you want to use, and plug "
       "your MIDI keyboard if you have one."},
      {"JACK", "Auto-connect ON", 2, "<p align='center'><b>JACK has stopped working.</b></p>"},
      {"ALSA", "USB Audio", 1,
       "<b>The device <i>USB Audio</i> is not available or has stopped working.</b>"},
      {"ALSA", "USB Audio", 2,
       "<b>The ALSA device <i>USB Audio</i> is not available or has stopped working.</b>"},
      {"ALSA", "<a href='file:///bin/sh'>card</a> & co", 2,
       "<b>The ALSA device <i>&lt;a href=&#039;file:///bin/sh&#039;&gt;card&lt;/a&gt; &amp; "
       "co</i> is not available or has stopped working.</b>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NoAudioDeviceNotification::message(c.type, c.name, c.types).toStdString(), c.html)
        << c.name;
}

// ---- the screen saver ---------------------------------------------------------------------------

TEST(ScreenSaverKeeper, SuspendsWhilePlayedAndLetsGoAfterSeventySecondsIdle) {
  std::vector<bool> calls;
  ScreenSaverPrevent keeper([&](bool on) { calls.push_back(on); });
  // A note every 60 s (six ticks): suspended once, never let go.
  for (int minute = 0; minute < 5; ++minute) {
    keeper.noteActivity();
    for (int tick = 0; tick < 6; ++tick) keeper.timerCallback();
  }
  EXPECT_EQ(calls, std::vector<bool>{false});
  EXPECT_TRUE(keeper.suspended);
  // 70 s after the last note: back on at the seventh idle tick.
  keeper.noteActivity();
  keeper.timerCallback();
  for (int tick = 1; tick <= 6; ++tick) keeper.timerCallback();
  EXPECT_EQ(calls, std::vector<bool>{false});
  keeper.timerCallback();
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  EXPECT_FALSE(keeper.suspended);
  // Disabled: activity is not taken.
  keeper.enabled = false;
  keeper.noteActivity();
  EXPECT_FALSE(keeper.activitySeen);
}

// ---- the window, in a child on an X server of its own ------------------------------------------

// The window as the program builds it, on a fake device list with no device.
class ProgramWindow {
 public:
  ProgramWindow() {
    setUIManagerFactory(&BrovaneUIManager::create);
    processor = host.make(2, 48000, 256);
    setUIManagerFactory(nullptr);
    ui = dynamic_cast<BrovaneUIManager*>(processor->getUIManager());
    AudioAndMidiDeviceManager::Options options;
    options.deviceTypes = [](juce::OwnedArray<juce::AudioIODeviceType>&) {};
    options.midiInputs = midi->backend();
    devices = std::make_unique<AudioAndMidiDeviceManager>(std::move(options));
    config = PersistentConfig::acquire(nullptr);
    services = std::make_unique<ProgramServices>(*config, ui);
    transport = std::make_unique<Transport>(*processor, devices.get(), *services);
    window = std::make_unique<StandaloneGUI>("Sorvanta Ember", processor.get(), devices.get(),
                                             transport.get(), services.get());
    window->centreWithSize(window->getWidth(), window->getHeight());
    window->setVisible(true);
  }
  ~ProgramWindow() {
    window.reset();
    transport.reset();
    services.reset();
    processor.reset();
    devices.reset();
    config->release();
  }
  juce::PropertiesFile& prefs() { return config->getPropertiesFile(); }
  juce::Component* notice() {
    return window->editor()->namedComponents().find(StandaloneGUI::kNoAudioDevice);
  }
  static void run(int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }
  // Runs the message loop until `done`, however late a loaded machine or the X server
  // delivers; the bound is for something that never comes.
  template <class F>
  static bool runUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < deadline) run(5);
    return done();
  }

  test::ProcessorHost host;
  std::shared_ptr<test::FakeMidiInputs> midi = std::make_shared<test::FakeMidiInputs>();
  std::unique_ptr<BrovaneJucePlugin> processor;
  BrovaneUIManager* ui = nullptr;
  std::unique_ptr<AudioAndMidiDeviceManager> devices;
  PersistentConfig* config = nullptr;
  std::unique_ptr<ProgramServices> services;
  std::unique_ptr<Transport> transport;
  std::unique_ptr<StandaloneGUI> window;
};

bool underX() { return std::getenv("VESK_X_TESTS") != nullptr; }

// The page the options window shows on the screen, or "(closed)": the window itself, not the
// request that asked for it.
juce::String shownOptionsPage(BrovaneJuceGUI& editor) {
  auto* panel = dynamic_cast<KvlOptionsPanel*>(editor.optionsPanel());
  if (panel == nullptr || !panel->isShowing()) return "(closed)";
  return panel->currentTabName();
}

TEST(ProgramWindowX, ShowsTheNoDeviceNoticeAtOnceAndFollowsTheDeviceAtTheSecondTick) {
  if (!underX()) GTEST_SKIP() << "run by ProgramOnX.WindowTests";
  ProgramWindow w;
  w.window->stopTimer();  // the test ticks
  // Shown during construction, before the window was first on the screen.
  juce::Component* holder = w.notice();
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(holder->getNumChildComponents(), 1);
  auto* notice = dynamic_cast<NoAudioDeviceNotification*>(holder->getChildComponent(0));
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->getWidth(), 400);
  EXPECT_EQ(notice->getBounds().getCentre(), holder->getLocalBounds().getCentre());
  EXPECT_TRUE(notice->text().getText().contains("no audio device"));
  EXPECT_EQ(notice->button().getButtonText(), NoAudioDeviceNotification::kButtonText);
  EXPECT_GT(notice->button().getY(), notice->text().getY());
  EXPECT_EQ(w.window->getContentComponent(), w.window->content());
  EXPECT_EQ(w.window->content()->getBounds().getWidth(), w.window->editor()->getWidth());

  w.run(400);  // the dim fades in
  test::writeSnapshot(w.window->createComponentSnapshot(w.window->getLocalBounds()),
           "program_no_audio_device.png");

  // The button asks for the options on "Devices".
  notice->button().triggerClick();
  w.runUntil([&] { return shownOptionsPage(*w.window->editor()) == "Devices"; });
  EXPECT_EQ(shownOptionsPage(*w.window->editor()), "Devices");
  EXPECT_NE(w.notice(), nullptr) << "stays until the device runs";

  // Running: acted on at the second tick only.
  w.window->onWatchDogStatus(AudioAndMidiDeviceManager::WatchDog::RUNNING);
  w.window->timerCallback();
  EXPECT_NE(w.notice(), nullptr);
  w.window->timerCallback();
  EXPECT_EQ(w.notice(), nullptr);
  // Stopped and running again within one tick: nothing shown.
  w.window->onWatchDogStatus(AudioAndMidiDeviceManager::WatchDog::STOPPED);
  w.window->timerCallback();
  w.window->onWatchDogStatus(AudioAndMidiDeviceManager::WatchDog::RUNNING);
  for (int i = 0; i < 3; ++i) w.window->timerCallback();
  EXPECT_EQ(w.notice(), nullptr);
  // Stalled: shown again.
  w.window->onWatchDogStatus(AudioAndMidiDeviceManager::WatchDog::NON_RESPONSIVE);
  w.window->timerCallback();
  w.window->timerCallback();
  EXPECT_NE(w.notice(), nullptr);
}

// The zoom the screen cannot hold (here 1280 x 1024, where the console at 175 % with its bar
// is 1064 pixels high) is shown at the largest that fits; the choice is what is stored and
// ticked, and its item says the limit.
TEST(ProgramWindowX, AZoomTooLargeForTheScreenShowsAtTheLimitAndStaysTheChoice) {
  if (!underX()) GTEST_SKIP() << "run by ProgramOnX.WindowTests";
  ProgramWindow w;
  StandaloneGUI& win = *w.window;
  EXPECT_FLOAT_EQ(w.ui->getZoomLimit(), 1.46f);
  // The options window is open on the MIDI page meanwhile.
  w.ui->showOptionsDialog(0, "MIDI");
  ASSERT_TRUE(w.runUntil([&] { return win.editor()->optionsPanel() != nullptr; }));
  win.menuItemSelected(StandaloneGUI::kZoomBase + 8, 2);  // huge (200%)
  ASSERT_TRUE(w.runUntil([&] { return win.editor()->getWidth() == 689; }))
      << win.editor()->getWidth();
  // It follows, on its page.
  ASSERT_TRUE(w.runUntil([&] {
    juce::Component* options = win.editor()->optionsPanel();
    return options != nullptr && options->getWidth() == 788 && options->getHeight() == 876;
  }));
  auto* options = dynamic_cast<KvlOptionsPanel*>(win.editor()->optionsPanel());
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->currentTabName(), "MIDI");
  EXPECT_TRUE(juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea.contains(
      options->getTopLevelComponent()->getScreenBounds()));
  EXPECT_FLOAT_EQ(w.ui->getUIHierarchy()->getZoom(), 1.46f);
  EXPECT_FLOAT_EQ(w.ui->storedZoom(), 2.0f);
  EXPECT_EQ(w.prefs().getIntValue(BrovaneUIManager::zoomKey()), 2000);
  const juce::Rectangle<int> area =
      juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
  EXPECT_TRUE(area.contains(win.getScreenBounds())) << win.getScreenBounds().toString();
  EXPECT_EQ(win.getMenuBarComponent()->getHeight(), 36) << "the bar grows with its texts";

  std::map<int, std::pair<std::string, bool>> items;
  const juce::PopupMenu menu = win.getMenuForIndex(2, {});
  for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    items[it.getItem().itemID] = {it.getItem().text.toStdString(), it.getItem().isTicked};
  const std::pair<std::string, bool> expected[] = {
      {"Zoom normal (100%)", false},
      {"Zoom large (150%)", false},
      {"Zoom very large (175%), limited to large (150%) on this screen", false},
      {"Zoom huge (200%), limited to large (150%) on this screen", true},
      {"Zoom giant (250%), limited to large (150%) on this screen", false},
  };
  const int item[] = {3, 6, 7, 8, 9};
  for (size_t i = 0; i < std::size(item); ++i)
    EXPECT_EQ(items[StandaloneGUI::kZoomBase + item[i]], expected[i]) << item[i];

  // A screen that takes it brings the choice back.
  w.ui->setZoomLimit(BrovaneUIManager::kMaxZoom);
  EXPECT_TRUE(w.runUntil([&] { return win.editor()->getWidth() == 944; }))
      << win.editor()->getWidth();
  EXPECT_FLOAT_EQ(w.ui->getUIHierarchy()->getZoom(), 2.0f);
}

// After a zoom change the window comes inside the screen even when its old place comes back
// after the move, as a window manager's late answer to the resize brings it; once it has
// settled there, a move of the user's own is left alone.
TEST(ProgramWindowX, AZoomChangeKeepsTheWindowOnScreenThoughItsOldPlaceComesBackLate) {
  if (!underX()) GTEST_SKIP() << "run by ProgramOnX.WindowTests";
  ProgramWindow w;
  StandaloneGUI& win = *w.window;
  win.stopTimer();  // the test ticks
  const juce::Rectangle<int> area =
      juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
  // Whole on the screen at 100 %, past its bottom at 150 %.
  const juce::Point<int> low(404, 204);
  win.setTopLeftPosition(low);
  ASSERT_TRUE(w.runUntil([&] { return win.getScreenPosition() == low; }));
  ASSERT_TRUE(area.contains(win.getScreenBounds()));
  const int width = win.getWidth();
  win.menuItemSelected(StandaloneGUI::kZoomBase + 6, 2);  // large (150%)
  ASSERT_TRUE(w.runUntil([&] { return win.getWidth() > width; }));
  ASSERT_FALSE(area.contains(win.getScreenBounds().withPosition(low)))
      << "the window no longer outgrows the screen from its old place";
  EXPECT_TRUE(area.contains(win.getScreenBounds())) << win.getScreenBounds().toString();

  // The answer to the resize, at the old place, comes after the move.
  win.setTopLeftPosition(low);
  for (int tick = 0; tick < KeepOnScreenRequest::kSettledTicks; ++tick) {
    w.run(10);
    win.timerCallback();
  }
  EXPECT_TRUE(area.contains(win.getScreenBounds())) << win.getScreenBounds().toString();

  // Settled: the user may put it where it hangs past the edge.
  win.setTopLeftPosition(low);
  for (int tick = 0; tick < 2 * KeepOnScreenRequest::kSettledTicks; ++tick) {
    w.run(10);
    win.timerCallback();
  }
  EXPECT_EQ(win.getScreenPosition(), low);
}

// The request moves the window until it is seen inside at enough ticks, counts only the
// ticks' looks, takes a window larger than the area as inside where it is as far in as it can
// be, and gives up on a window that never comes inside.
TEST(KeepOnScreen, MovesUntilSettledAndGivesUpOnAWindowThatNeverComes) {
  const juce::Rectangle<int> area(0, 0, 1000, 800);
  KeepOnScreenRequest request;
  EXPECT_FALSE(request.look({0, 700, 100, 200}, area, true)) << "nothing asked";

  request.start();
  EXPECT_EQ(request.look({10, 700, 100, 200}, area, false),
            juce::Rectangle<int>(10, 600, 100, 200));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(request.look({10, 600, 100, 200}, area, false));
  EXPECT_TRUE(request.pending()) << "only ticks settle it";
  for (int i = 1; i < KeepOnScreenRequest::kSettledTicks; ++i)
    EXPECT_FALSE(request.look({10, 600, 100, 200}, area, true));
  // Back outside before it settled: moved again, and the count starts anew.
  EXPECT_TRUE(request.look({10, 700, 100, 200}, area, true));
  for (int i = 1; i < KeepOnScreenRequest::kSettledTicks; ++i)
    EXPECT_FALSE(request.look({10, 600, 100, 200}, area, true));
  EXPECT_TRUE(request.pending());
  EXPECT_FALSE(request.look({10, 600, 100, 200}, area, true));
  EXPECT_FALSE(request.pending());
  EXPECT_FALSE(request.look({10, 700, 100, 200}, area, true)) << "the user's own move";

  // Taller than the area: at its top is as far in as it goes.
  request.start();
  EXPECT_EQ(request.look({10, 50, 100, 900}, area, false),
            juce::Rectangle<int>(10, 0, 100, 900));
  for (int i = 0; i < KeepOnScreenRequest::kSettledTicks; ++i)
    EXPECT_FALSE(request.look({10, 0, 100, 900}, area, true));
  EXPECT_FALSE(request.pending());

  // A window manager that never moves it.
  request.start();
  int moves = 0;
  while (request.look({10, 700, 100, 200}, area, true) && moves < 1000) ++moves;
  EXPECT_EQ(moves, KeepOnScreenRequest::kMaxMoves);
  EXPECT_FALSE(request.pending());
}

// The largest zoom at which every window fits, whichever of them is the larger.
TEST(ZoomFit, TakesTheLargestLevelAtWhichEveryWindowFits) {
  std::vector<ZoomLevel> levels;
  for (float z : {0.5f, 1.0f, 1.5f, 2.0f}) levels.push_back({z, 0, 0, ""});
  // Two windows: 100 x 200 and 300 x 50 units, plus 10 pixels of frame around each.
  const auto sizes = [](float z) {
    return std::vector<juce::Point<int>>{{int(100 * z) + 10, int(200 * z) + 10},
                                         {int(300 * z) + 10, int(50 * z) + 10}};
  };
  const struct {
    int width, height;
    float zoom;
  } cases[] = {
      {1000, 1000, 2.0f},  // everything fits
      {610, 410, 2.0f},    // to the pixel
      {609, 410, 1.5f},    // the wide window is a pixel too wide
      {610, 409, 1.5f},    // the tall one a pixel too tall
      {460, 1000, 1.5f},
      {459, 1000, 1.0f},
      {10, 10, 0.5f},      // nothing fits: the smallest
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(largestFittingZoom(levels, {c.width, c.height}, sizes), c.zoom)
        << c.width << "x" << c.height;
}

TEST(ProgramWindowX, MenusCarryTheirItemsAndDoWhatTheySay) {
  if (!underX()) GTEST_SKIP() << "run by ProgramOnX.WindowTests";
  ProgramWindow w;
  StandaloneGUI& win = *w.window;
  EXPECT_EQ(win.getMenuBarNames(), juce::StringArray({"File", "Edit", "Window", "Help"}));
  EXPECT_NE(win.getMenuBarComponent(), nullptr);

  const auto ids = [&](int menu) {
    std::vector<int> found;
    const juce::PopupMenu items = win.getMenuForIndex(menu, {});
    for (juce::PopupMenu::MenuItemIterator it(items, true); it.next();)
      if (it.getItem().itemID != 0) found.push_back(it.getItem().itemID);
    return found;
  };
  const std::vector<int> file = ids(0);
  for (int id : {StandaloneGUI::kOpenRecentTakes, StandaloneGUI::kArchivePanel,
                 StandaloneGUI::kExportAudio, StandaloneGUI::kDeleteArchive})
    EXPECT_NE(std::find(file.begin(), file.end(), id), file.end()) << id;
  // Edit offers nothing: one greyed line, so that the menu opens at all.
  EXPECT_EQ(ids(1), std::vector<int>{StandaloneGUI::kDoNothingCommand});
  const juce::PopupMenu edit = win.getMenuForIndex(1, {});
  for (juce::PopupMenu::MenuItemIterator it(edit); it.next();) EXPECT_FALSE(it.getItem().isEnabled);
  const std::vector<int> window = ids(2);
  ASSERT_EQ(window.size(), w.ui->getZoomLevels().size() + 1);
  EXPECT_EQ(window.front(), StandaloneGUI::kZoomBase);
  EXPECT_EQ(window.back(), StandaloneGUI::kPlaylistPanel);
  EXPECT_EQ(ids(3), std::vector<int>{StandaloneGUI::kAbout});

  // Zoom: applied and stored under the key the console reads at start.
  const float zoom = w.ui->storedZoom();
  win.menuItemSelected(StandaloneGUI::kZoomBase + 5, 2);
  w.runUntil([&] { return w.ui->storedZoom() != zoom; });
  EXPECT_FLOAT_EQ(w.ui->storedZoom(), w.ui->getZoomLevels()[5].zoom);
  EXPECT_EQ(w.prefs().getIntValue(BrovaneUIManager::zoomKey()),
            static_cast<int>(std::lround(w.ui->getZoomLevels()[5].zoom * 1000)));
  EXPECT_EQ(win.content()->getWidth(), win.editor()->getWidth()) << "the window follows";
  // A zoom item under another menu does nothing.
  win.menuItemSelected(StandaloneGUI::kZoomBase + 3, 0);
  w.run(50);
  EXPECT_FLOAT_EQ(w.ui->storedZoom(), w.ui->getZoomLevels()[5].zoom);

  win.menuItemSelected(StandaloneGUI::kAbout, 3);
  w.runUntil([&] { return shownOptionsPage(*win.editor()) == "About"; });
  EXPECT_EQ(shownOptionsPage(*win.editor()), "About");

  // Opening MIDI files: a file that fails is remembered as the last one, not as recent.
  test::TempDir dir;
  const std::string bad = dir.write("broken.mid", "not a MIDI file");
  win.openMidiFiles({bad}, true, true);
  EXPECT_EQ(w.prefs().getValue("last_midi_file").toStdString(), bad);
  EXPECT_FALSE(w.prefs().containsKey("RecentMidi"));
  const std::string good = dir.write(
      "good.mid", std::string("MThd\0\0\0\6\0\0\0\1\1\xe0MTrk\0\0\0\4\0\xff\x2f\0", 26));
  win.openMidiFiles({good}, true, true);
  EXPECT_EQ(w.prefs().getValue("last_midi_file").toStdString(), good);
  EXPECT_EQ(win.getRecentMidiFiles().getNumFiles(), 1);
  EXPECT_EQ(win.getRecentMidiFiles().getFile(0).getFullPathName().toStdString(), good);
  win.menuItemSelected(StandaloneGUI::kClearRecentMidi, 0);
  EXPECT_FALSE(w.prefs().containsKey("RecentMidi"));

  // Deleting the archive asks first; "Keep" keeps it.
  int asked = 0;
  win.confirmDeleteArchive = [&] {
    ++asked;
    return false;
  };
  const int changes = w.transport->archive->changeCount;
  win.menuItemSelected(StandaloneGUI::kDeleteArchive, 0);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(w.transport->archive->changeCount, changes);
  win.confirmDeleteArchive = [] { return true; };
  win.menuItemSelected(StandaloneGUI::kDeleteArchive, 0);
  EXPECT_EQ(w.transport->archive->changeCount, changes + 1);
  EXPECT_TRUE(w.transport->archive->recent.empty());

  // The export dialog: its form reads and stores the export's preference keys, and its request reaches
  // the window's message queue.
  win.menuItemSelected(StandaloneGUI::kExportAudio, 0);
  w.run(200);
  ExportDialog form(w.prefs(), [](std::unique_ptr<DoBounceMessage>) {});
  EXPECT_FALSE(form.submit()) << "no target";
  EXPECT_FALSE(w.prefs().containsKey("wav_export_fmt")) << "nothing stored without a target";
  std::unique_ptr<DoBounceMessage> sent;
  ExportDialog submitting(w.prefs(), [&](std::unique_ptr<DoBounceMessage> m) { sent = std::move(m); });
  submitting.format.setSelectedItemIndex(1);
  submitting.rate.setSelectedItemIndex(1);
  submitting.depth.setSelectedItemIndex(1);
  submitting.target.setText(juce::String(dir / "out.flac"));
  ASSERT_TRUE(submitting.submit());
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->format, DoBounceMessage::kFlac);
  EXPECT_EQ(sent->sampleRate, 48000);
  EXPECT_EQ(sent->bitsPerSample, 24);
  EXPECT_EQ(w.prefs().getIntValue("wav_export_fmt"), 2);
  EXPECT_EQ(w.prefs().getValue("RecentWav").toStdString(), dir / "out.flac");
  // Stored choices come back in a new form.
  ExportDialog again(w.prefs(), {});
  EXPECT_EQ(again.rate.getSelectedItemIndex(), 1);
  EXPECT_EQ(again.target.getText().toStdString(), dir / "out.flac");
  submitting.setColours(w.ui->getUIHierarchy()->getColour("clear_window_background"),
                        w.ui->getUIHierarchy()->getColour("menu_fg"));
  submitting.setBounds(0, 0, 460, 300);
  test::writeSnapshot(submitting.createComponentSnapshot(submitting.getLocalBounds()),
           "program_export_dialog.png");
}

TEST(ProgramWindowX, MenuItemsOpenThePlaylistAndArchivePanelsAndTheDevicesPage) {
  if (!underX()) GTEST_SKIP() << "run by ProgramOnX.WindowTests";
  ProgramWindow w;
  StandaloneGUI& win = *w.window;
  DetachableWindowManager& windows = *w.ui->getDetachableWindowManager();
  const auto playlist = [&]() -> PlaylistComponent* {
    DetachableWindowManager::PanelEntry* entry = windows.findByName(StandaloneGUI::kPlaylistName);
    return entry != nullptr ? dynamic_cast<PlaylistComponent*>(entry->panel.getComponent())
                            : nullptr;
  };
  // Window > playlist toggles the panel; showing it twice keeps the one panel.
  win.menuItemSelected(StandaloneGUI::kPlaylistPanel, 2);
  PlaylistComponent* shown = playlist();
  ASSERT_NE(shown, nullptr);
  win.showPlaylistPanel(0);
  EXPECT_EQ(playlist(), shown);
  win.menuItemSelected(StandaloneGUI::kPlaylistPanel, 2);
  EXPECT_EQ(playlist(), nullptr);

  // File > archive panel: the dialog over the editor, closed by its button.
  win.menuItemSelected(StandaloneGUI::kArchivePanel, 0);
  juce::Component* holder = win.editor()->namedComponents().find("midi_archives");
  ASSERT_NE(holder, nullptr);
  auto* archive = dynamic_cast<TotalMidiRecallComponent*>(holder->getChildComponent(0));
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->getBounds().getCentre(), win.editor()->getLocalBounds().getCentre());
  archive->buttonClicked(&archive->closeButton());
  ProgramWindow::runUntil(
      [&] { return win.editor()->namedComponents().find("midi_archives") == nullptr; });
  EXPECT_EQ(win.editor()->namedComponents().find("midi_archives"), nullptr);

  // The options dialog's "Devices" page is the window's devices panel.
  std::unique_ptr<juce::Component> dialog(createOptionsPanel(w.ui));
  auto* options = dynamic_cast<KvlOptionsPanel*>(dialog.get());
  ASSERT_NE(options, nullptr);
  options->selectTab("Devices");
  EXPECT_NE(dynamic_cast<DevicesSelectorPanelViewport*>(options->currentPage()), nullptr);
}

TEST(ProgramWindowX, ContentKeepsTheFrontPanelStillAndTheWindowAtTheEditorsSize) {
  if (!underX()) GTEST_SKIP() << "run by ProgramOnX.WindowTests";
  ProgramWindow w;
  StandaloneGUI& win = *w.window;
  w.run(100);
  const juce::Point<int> before = win.getScreenPosition();
  // The front panel moves 120 pixels right inside the editor (a panel attached on its left):
  // the window moves 120 pixels left, so the panel stays where it was on the screen.
  V0Component& panel = *win.editor()->frontPanel();
  const juce::Point<int> home = panel.getPosition();
  const juce::Point<int> onScreen = panel.getScreenPosition();
  panel.setTopLeftPosition(home.translated(120, 0));
  win.content()->layout();
  w.run(200);  // what the X server sends back settles too
  w.runUntil([&] { return win.getScreenPosition().x == before.x - 120; });
  EXPECT_EQ(win.getScreenPosition().x, before.x - 120);
  EXPECT_EQ(panel.getScreenPosition(), onScreen);
  panel.setTopLeftPosition(home);
  win.content()->layout();
  w.run(200);
  w.runUntil([&] { return win.getScreenPosition() == before; });
  EXPECT_EQ(win.getScreenPosition(), before);

  // The editor grows: the content and the window follow.
  const int width = win.getWidth();
  win.editor()->setSize(win.editor()->getWidth() + 30, win.editor()->getHeight());
  w.run(100);
  w.runUntil([&] { return win.getWidth() == width + 30; });
  EXPECT_EQ(win.content()->getWidth(), win.editor()->getWidth());
  EXPECT_EQ(win.getWidth(), width + 30);
}

TEST(ProgramOnX, WindowTests) {
  test::runXTestsInChild("ProgramWindowX.*", "6 tests");
}

// ---- the notification box, on an X server of its own ---------------------------------------

// A press and release of the first mouse button at a point of the screen, through the X
// server's test extension: the program sees it as a user's click.
bool clickOnScreen(juce::Point<int> at) {
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  void* xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr || xtst == nullptr) return false;
  using OpenDisplay = void* (*)(const char*);
  using CloseDisplay = int (*)(void*);
  using Flush = int (*)(void*);
  using Motion = int (*)(void*, int, int, int, unsigned long);
  using Button = int (*)(void*, unsigned, int, unsigned long);
  auto openDisplay = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
  auto closeDisplay = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
  auto flush = reinterpret_cast<Flush>(dlsym(x11, "XFlush"));
  auto motion = reinterpret_cast<Motion>(dlsym(xtst, "XTestFakeMotionEvent"));
  auto button = reinterpret_cast<Button>(dlsym(xtst, "XTestFakeButtonEvent"));
  if (!openDisplay || !closeDisplay || !flush || !motion || !button) return false;
  void* display = openDisplay(nullptr);
  if (display == nullptr) return false;
  const bool sent = motion(display, 0, at.x, at.y, 0) != 0 && button(display, 1, 1, 0) != 0 &&
                    button(display, 1, 0, 0) != 0;
  flush(display);
  closeDisplay(display);
  return sent;
}

JuceNotificationComponent* notificationBox(juce::Component& editor) {
  for (juce::Component* c : editor.getChildren())
    if (auto* box = dynamic_cast<JuceNotificationComponent*>(c)) return box;
  return nullptr;
}

TEST(ProgramNotificationX, MessagesShowInTheEditorAsTypedAndAClickDismissesThem) {
  if (!underX()) GTEST_SKIP() << "run by ProgramOnX.NotificationTests";
  ProgramWindow w;
  w.window->stopTimer();  // the test ticks
  // A device runs, so the no-device notice is gone and the console is what the user sees.
  w.window->onWatchDogStatus(AudioAndMidiDeviceManager::WatchDog::RUNNING);
  w.window->timerCallback();
  w.window->timerCallback();
  ASSERT_EQ(w.notice(), nullptr);
  juce::Component& editor = *w.window->editor();
  JuceNotificationComponent* box = notificationBox(editor);
  ASSERT_NE(box, nullptr) << "the program puts the box into the editor";
  EXPECT_FALSE(box->isVisible()) << "empty";

  NotificationMessage first;
  first.text = "MIDI input \"Keyboard <2> & Pedals\" was disconnected; the organ's other "
               "inputs play on.";
  first.displaySeconds = 0;  // until dismissed
  NotificationMessage second;
  second.text = "Take saved: 2026-12-15 (Tuesday) 212 notes, 95 seconds.mid";
  second.displaySeconds = 0;
  ASSERT_TRUE(w.ui->postNotification(first));
  ASSERT_TRUE(w.ui->postNotification(second));
  ASSERT_TRUE(w.runUntil([&] { return box->itemCount() == 2; })) << "the queue's tick shows them";

  // On top of the console, whole inside it, where the program placed it.
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(editor.getChildren().getLast(), box);
  EXPECT_TRUE(editor.getLocalBounds().contains(box->getBounds())) << box->getBounds().toString();
  EXPECT_EQ(box->getWidth(), 404);
  // Each message is the small HTML view's text: markup in it shows as typed.
  const JuceNotificationItemComponent& item = *box->item(0);
  juce::StringArray words;
  for (const PicoHtmlComponent::Word& word : item.view().words()) words.add(word.text);
  EXPECT_EQ(words.joinIntoString(" "), juce::String(first.text));
  EXPECT_TRUE(item.view().links().empty());
  EXPECT_EQ(item.getWidth(), 400);
  EXPECT_EQ(item.getHeight(), item.view().getHeight());
  EXPECT_GT(box->item(1)->getY(), item.getBottom());
  // As a child of the editor the box has no button: a click anywhere on it dismisses it.
  EXPECT_FALSE(box->dismissButton().isVisible());
  EXPECT_EQ(box->dismissButton().getButtonText(), "Dismiss");
  EXPECT_EQ(box->dismissButton().getBounds().getWidth(), 40);
  test::writeSnapshot(w.window->createComponentSnapshot(w.window->getLocalBounds()),
                      "program_notifications.png");

  ASSERT_TRUE(w.runUntil([&] { return w.window->isShowing() && editor.isShowing(); }));
  // A click the server delivers before it has mapped the window reaches nothing; the user
  // would click again.
  const juce::Point<int> onText = item.getScreenBounds().getCentre();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (box->isVisible() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(clickOnScreen(onText));
    const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (box->isVisible() && std::chrono::steady_clock::now() < wait) w.run(5);
  }
  EXPECT_FALSE(box->isVisible()) << "a click on the text dismisses";
  EXPECT_EQ(box->itemCount(), 0u);
  // The box stays in place for the next message.
  NotificationMessage third;
  third.text = "The audio device stopped.";
  ASSERT_TRUE(w.ui->postNotification(third));
  EXPECT_TRUE(w.runUntil([&] { return box->isVisible() && box->itemCount() == 1; }));
}

TEST(ProgramOnX, NotificationTests) {
  test::runXTestsInChild("ProgramNotificationX.*", "1 test");
}

// ---- the real program: start and a clean stop ---------------------------------------------------

TEST(ProgramOnX, StartsWithoutAudioDeviceAndQuitsCleanlyOnSigint) {
  test::XvfbServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(server.internWindowManagerAtoms());
  test::TempDir home;
  // An ALSA configuration with nothing in it: no device to open.
  home.write(".asoundrc", "\n");
  const pid_t pid = test::startDeviceless(home, server.display());
  ASSERT_GT(pid, 0);
  // Up once its window shows: the devices are tried and the quit handler installed by then.
  EXPECT_TRUE(test::waitWhileRunning(pid, [&] { return server.showsWindow("Sorvanta Ember"); }))
      << test::readText(home / "stderr");
  // No alert comes up beside it (a missing image of the window's own buttons brought two,
  // a message or two after the window showed).
  bool alert = false;
  for (int i = 0; i < 20 && !alert; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    alert = server.showsWindow("Resource not found");
  }
  EXPECT_FALSE(alert);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended early: " << test::readText(home / "stderr");
  EXPECT_EQ(test::stopWithSigint(pid), 0) << test::readText(home / "stderr");

  const std::string err = test::readText(home / "stderr");
  EXPECT_EQ(err.find("Internal Error"), std::string::npos) << err;
  const std::string prefs = test::readText(home / ".config/Velmora/Sorvanta Ember10.prefs");
  EXPECT_NE(prefs.find("ColouredKeys"), std::string::npos) << prefs;
}

}  // namespace
}  // namespace vesk
