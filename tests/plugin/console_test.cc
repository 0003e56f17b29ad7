// The console with the program's own resources: the user-interface manager, the editor and
// its front panel, the description's lint, snapshots, and the console driving the processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>

#include "plugin/brovane_juce_gui.h"
#include "plugin/brovane_ui_manager.h"
#include "plugin/front_panel.h"
#include "plugin/options_panel.h"
#include "plugin/look_and_feel.h"
#include "plugin/midi_state_tracker.h"
#include "plugin/persistent_config.h"
#include "plugin/piano_keyboard_component.h"
#include "plugin/ui_res.h"
#include "plugin/xui.h"
#include "eng/presources.h"
#include "eng/vorgan.h"
#include "tests/plugin/processor_fixture.h"
#include "tests/standalone/x_child_tests.h"
#include "tests/support/capture.h"
#include "tests/support/snapshot.h"
#include "tests/support/no_display.h"

namespace vesk {
namespace {

constexpr int kBlock = 480;

// Headless, except in the child that the X test starts on its own server.
const bool kNoDisplay = test::pinNoDisplay(std::getenv("VESK_X_TESTS") != nullptr
                                               ? test::NamedDisplay::kKeep
                                               : test::NamedDisplay::kReplace);

// Every engine event the console sends, as another listener hears it.
class EventLog : public UIParamChangeListener {
 public:
  explicit EventLog(UIParamChangeListener* source) : UIParamChangeListener(source) {}
  void paramsChanged(const ParamGroup& g) override { groups.push_back(g); }
  void engineEventSent(const EngineEvent& e) override { events.push_back(e); }
  std::vector<EngineEvent> events;
  std::vector<ParamGroup> groups;
};

// A processor whose user interface is the real console.
class Console {
 public:
  // The small organ is for tests whose meaning does not lie in the built-in one: it builds in
  // a fraction of the time, which counts most where a death test builds it again.
  enum class Organ { kBuiltIn, kSmall };
  explicit Console(Organ organ = Organ::kBuiltIn) {
    setUIManagerFactory(&BrovaneUIManager::create);
    if (organ == Organ::kSmall) {
      processor = std::make_unique<BrovaneJucePlugin>(test::writeSmallOrgan(host.home()));
      test::ProcessorHost::prepare(*processor, 2, 48000, kBlock);
    } else {
      processor = host.make(2, 48000, kBlock);
    }
    setUIManagerFactory(&HeadlessUIManager::create);
  }
  ~Console() {
    editor.reset();
    processor.reset();
  }
  BrovaneUIManager& ui() { return *static_cast<BrovaneUIManager*>(processor->getUIManager()); }
  BrovaneJuceGUI& openEditor() {
    editor.reset(static_cast<BrovaneJuceGUI*>(processor->createEditor()));
    return *editor;
  }
  V0Component& panel() { return *editor->frontPanel(); }
  juce::PropertiesFile& prefs() { return ui().getConfig()->getPropertiesFile(); }
  static void runMessages(int ms = 30) {
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
  }
  // Runs the message loop until `done`, however late a loaded machine delivers; the bound is
  // for a message that never comes.
  template <class F>
  static bool runMessagesUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < deadline) runMessages(5);
    return done();
  }
  // Stops the organ's worker, whose every tick copies the engine's own status over the
  // console's: a test that writes the status itself keeps what it wrote.
  void holdEngineStatus() { processor->getEngine()->organ()->stopWorker(); }

  test::ProcessorHost host;
  std::unique_ptr<BrovaneJucePlugin> processor;
  std::unique_ptr<BrovaneJuceGUI> editor;
};

void writePng(const juce::Image& image, const std::string& name) {
  EXPECT_TRUE(test::writeSnapshotIn("plugin", image, name)) << name;
}

// ---- the manager ----------------------------------------------------------------------------

TEST(ConsoleManager, ZoomComesFromThePreferenceClampedAndTheTableIsComplete) {
  const struct {
    int perMille;
    float zoom;
  } cases[] = {{300, 0.5f}, {5000, 4.0f}, {1275, 1.275f}, {1000, 1.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(BrovaneUIManager::zoomFromPerMille(c.perMille), c.zoom);

  Console console(Console::Organ::kSmall);
  EXPECT_EQ(BrovaneUIManager::zoomKey(), "sta-zoom");
  EXPECT_FLOAT_EQ(console.ui().getUIHierarchy()->getZoom(), 1.0f) << "missing key";
  const std::vector<ZoomLevel>& levels = console.ui().getZoomLevels();
  ASSERT_EQ(levels.size(), 10u);
  EXPECT_EQ(levels[2].width, 430);
  EXPECT_EQ(levels[2].height, 539);
  EXPECT_EQ(levels[5].width, 602);
  EXPECT_EQ(levels[9].height, 1480);
  EXPECT_EQ(levels[3].label, "normal (100%)");

  // Without an editor the zoom applies at once; stored only when asked, and then kept for
  // the next start.
  console.ui().setZoomFactor(false, 2.0f);
  EXPECT_FLOAT_EQ(console.ui().getUIHierarchy()->getZoom(), 2.0f);
  EXPECT_FLOAT_EQ(console.ui().storedZoom(), 1.0f);
  EXPECT_FALSE(console.prefs().containsKey("sta-zoom"));
  console.ui().setZoomFactor(true, 1.46f);
  EXPECT_FLOAT_EQ(console.ui().storedZoom(), 1.46f);
  EXPECT_EQ(console.prefs().getIntValue("sta-zoom"), 1460);
}

TEST(ConsoleManager, HoldsTheLookAndFeelWindowsAndKeyboardStateAndGivesTheZoomToTheLookAndFeel) {
  {
    Console console(Console::Organ::kSmall);
    ASSERT_TRUE(KvlLookAndFeel::hasInstance());
    EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(),
              static_cast<juce::LookAndFeel*>(&KvlLookAndFeel::getInstance()));
    EXPECT_NE(console.ui().getDetachableWindowManager(), nullptr);
    ASSERT_NE(console.ui().getKeyboardState(), nullptr);
    EXPECT_FALSE(console.ui().getKeyboardState()->present);
    EXPECT_FLOAT_EQ(KvlLookAndFeel::getInstance().scale, 1.0f);

    console.ui().setZoomFactor(false, 1.46f);
    EXPECT_FLOAT_EQ(KvlLookAndFeel::getInstance().scale, 1.46f) << "without an editor";
    console.openEditor();
    console.ui().setZoomFactor(false, 2.0f);
    Console::runMessagesUntil([] { return KvlLookAndFeel::getInstance().scale == 2.0f; });
    EXPECT_FLOAT_EQ(KvlLookAndFeel::getInstance().scale, 2.0f) << "through the editor";
  }
  EXPECT_FALSE(KvlLookAndFeel::hasInstance()) << "released with the manager";
}

TEST(ConsoleManager, PanicQueuesAllSoundsThenNotesThenControllersOff) {
  Console console(Console::Organ::kSmall);
  EventLog log(&console.ui());
  console.ui().getPanicSignal().emit(1);
  ASSERT_EQ(log.events.size(), 3u);
  const int32_t order[] = {EngineEvent::AllSoundOff, EngineEvent::AllNotesOff,
                           EngineEvent::AllControllersOff};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log.events[i].type, order[i]);
    EXPECT_EQ(log.events[i].channel, EngineEvent::kNoChannel);
    EXPECT_EQ(log.events[i].note, -1);
    EXPECT_EQ(log.events[i].time, EngineEvent::kPreviousTime);
  }
}

TEST(ConsoleManager, StatisticsFoldIntoOneEntryUntilTheEngineTimeMoves) {
  Console console(Console::Organ::kSmall);
  console.holdEngineStatus();
  BrovaneUIManager& ui = console.ui();
  AllUserParams& p = ui.params();
  const auto feed = [&](double time, float peak) {
    AllUserParams::EditLock lock(p, AllUserParams::kPartRuntime);
    p.status().engineTime = time;
    p.status().levels.frames = 480;
    p.status().levels.peak = peak;
    p.status().levels.minLimiterGain = 0.8f;
  };
  const StatsHistory& h = ui.getStatsHistory();
  const uint64_t start = h.position;
  ui.pollStatsHistory();
  EXPECT_EQ(h.position, start) << "no statistics, same time";
  feed(h.lastTime, 0.25f);
  ui.pollStatsHistory();
  feed(h.lastTime + 0.005, 0.5f);
  ui.pollStatsHistory();
  EXPECT_EQ(h.position, start) << "5 ms apart: one entry";
  EXPECT_EQ(h.entries[start].count, 960);
  EXPECT_FLOAT_EQ(h.entries[start].peak, 0.5f);
  EXPECT_FLOAT_EQ(h.entries[start].minGain, 0.8f);
  feed(h.lastTime + 0.02, 0.1f);
  ui.pollStatsHistory();
  EXPECT_EQ(h.position, (start + 1) % 128) << "20 ms apart: a new entry";
  EXPECT_EQ(h.entries[h.position].count, 0);
  EXPECT_FLOAT_EQ(h.entries[start].peak, 0.5f);
  for (int i = 0; i < 127; ++i) {
    feed(h.lastTime + 0.02, 0.1f);
    ui.pollStatsHistory();
  }
  EXPECT_EQ(h.position, start) << "the 129th entry reuses the first";
  EXPECT_EQ(h.entries[start].count, 0);
}

TEST(ConsoleManager, LatestMidiEventsKeepTheNewestHundred) {
  Console console(Console::Organ::kSmall);
  BrovaneUIManager& ui = console.ui();
  EventLog log(&ui);
  std::vector<int> heard;
  const auto batch = [](int first, int n) {
    std::vector<MidiEventRecord> b;
    for (int i = 0; i < n; ++i) b.push_back({MidiMsg(MidiMsg::NoteOn, 60, 1, 7, 0), double(first + i)});
    return b;
  };
  ui.appendLatestMidiEvents(batch(0, 60));
  ui.appendLatestMidiEvents(batch(60, 50));
  const auto& list = ui.getLatestMidiEvents();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().time, 10.0);
  EXPECT_EQ(list.back().time, 109.0);
  ui.appendLatestMidiEvents(batch(200, 120));
  ASSERT_EQ(list.size(), 100u) << "one batch over the cap keeps its newest hundred";
  EXPECT_EQ(list.front().time, 220.0);
  // The MIDI state heard every event of the batches.
  EXPECT_EQ(ui.getMidiStateTracker().keyMask(60), 1u);
}

TEST(ConsoleManager, EditorIsOneAtATimeAndBalloonsFindTheOutermostContainer) {
  Console console(Console::Organ::kSmall);
  BrovaneJuceGUI& editor = console.openEditor();
  EXPECT_EQ(editor.getWidth(), 472);
  EXPECT_EQ(editor.getHeight(), 592);
  EXPECT_DEATH(console.processor->createEditor(), "plugin/brovane_ui_manager.*168");

  juce::Component outer, inner, leaf, loose;
  outer.getProperties().set("IsBalloonContainer", true);
  inner.getProperties().set("IsBalloonContainer", true);
  outer.addChildComponent(inner);
  inner.addChildComponent(leaf);
  EXPECT_EQ(console.ui().findBalloonContainer(&leaf), &outer);
  EXPECT_EQ(console.ui().findBalloonContainer(&loose), &editor);
  EXPECT_EQ(console.ui().findBalloonContainer(console.panel().volumeSlider()), &console.panel())
      << "the front panel holds its sliders' balloons";
  console.editor.reset();
  EXPECT_EQ(console.ui().getEditor(), nullptr);
  EXPECT_DEATH(console.ui().findBalloonContainer(&loose), "plugin/brovane_ui_manager.*439");
}

TEST(ConsoleManager, ShortcutAndSettingsButtonReachTheEditorAsMessages) {
  Console console(Console::Organ::kSmall);
  // Without an editor the request is dropped.
  console.ui().showOptionsDialog(0, "About");
  BrovaneJuceGUI& editor = console.openEditor();
  const juce::KeyPress about('a', juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier, 0);
  EXPECT_TRUE(console.ui().keyPressed(about, &editor));
  Console::runMessagesUntil([&] { return editor.lastOptionsAction() != -1; });
  EXPECT_EQ(editor.lastOptionsAction(), 0);
  EXPECT_EQ(editor.lastOptionsTab(), "About");
  EXPECT_FALSE(console.ui().keyPressed(juce::KeyPress('b'), &editor));

  console.panel().buttonClicked(console.panel().settingsButton());
  Console::runMessagesUntil([&] { return editor.lastOptionsAction() != 0; });
  EXPECT_EQ(editor.lastOptionsAction(), 2) << "the settings button toggles";
  EXPECT_EQ(editor.lastOptionsTab(), "");
}

// Every request to the options window, with the window open or not: what is open afterwards,
// on which page. Escape in the window closes it; the page shown is stored when it closes.
// Without a display the options window cannot open: the requests change nothing.
TEST(ConsoleManager, OptionsRequestsWithoutADisplayOpenNothing) {
  Console console(Console::Organ::kSmall);
  BrovaneJuceGUI& editor = console.openEditor();
  for (const int action : {0, 2, 3}) {
    console.ui().showOptionsDialog(action, "About");
    Console::runMessagesUntil([&] { return editor.lastOptionsAction() == action; });
    EXPECT_EQ(editor.optionsPanel(), nullptr);
  }
}

// The window's requests on a real X server, run in a child that sees the test's own server so
// the other tests of the program stay headless.
TEST(ConsoleOnX, OptionsWindowUnderXvfb) {
  test::runXTestsInChild("ConsoleX.*", "1 test");
}

TEST(ConsoleX, OptionsWindowOpensClosesTogglesAndSwitchesAsAsked) {
  if (std::getenv("VESK_X_TESTS") == nullptr) GTEST_SKIP() << "run by OptionsWindowUnderXvfb";
  Console console(Console::Organ::kSmall);
  BrovaneJuceGUI& editor = console.openEditor();
  const auto request = [&](int action, const juce::String& tab) {
    const int before = editor.optionsRequests();
    console.ui().showOptionsDialog(action, tab);
    Console::runMessagesUntil([&] { return editor.optionsRequests() == before + 1; });
    editor.handleMessage(juce::Message());  // anything else is ignored
  };
  const auto page = [&]() -> juce::String {
    auto* panel = dynamic_cast<KvlOptionsPanel*>(editor.optionsPanel());
    return panel != nullptr ? panel->currentTabName() : juce::String("(closed)");
  };
  struct Case {
    bool openBefore;
    int action;
    const char* tab;
    const char* after;
  };
  const Case cases[] = {
      {false, 0, "MIDI", "MIDI"},      {true, 0, "About", "About"},
      {false, 1, "MIDI", "(closed)"},  {true, 1, "", "(closed)"},
      {false, 2, "About", "About"},    {true, 2, "", "(closed)"},
      {false, 3, "MIDI", "(closed)"},  {true, 3, "MIDI", "MIDI"},
  };
  for (const Case& c : cases) {
    if (c.openBefore) request(0, "About");
    EXPECT_EQ(page(), c.openBefore ? "About" : "(closed)");
    request(c.action, c.tab);
    EXPECT_EQ(page(), c.after) << "open " << c.openBefore << ", action " << c.action;
    request(1, "");
    EXPECT_EQ(page(), "(closed)");
  }

  request(0, "MIDI");
  ASSERT_NE(editor.optionsPanel(), nullptr);
  EXPECT_EQ(editor.optionsPanel()->getName(), BrovaneJuceGUI::optionsWindowTitle());
  EXPECT_EQ(BrovaneJuceGUI::optionsWindowTitle(), "Sorvanta Ember v1.0.0 Options");
  const int before = editor.optionsRequests();
  EXPECT_TRUE(editor.optionsPanel()->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
  Console::runMessagesUntil([&] { return editor.optionsRequests() == before + 1; });
  EXPECT_EQ(page(), "(closed)");
  EXPECT_EQ(console.prefs().getValue("last_options_tab"), "MIDI");

  // The console goes with its options window open: the window and its panel go with it, and
  // the page shown is kept.
  request(0, "About");
  juce::Component::SafePointer<juce::Component> panel(editor.optionsPanel());
  ASSERT_NE(panel, nullptr);
  console.editor.reset();
  EXPECT_EQ(panel, nullptr);
  EXPECT_EQ(console.prefs().getValue("last_options_tab"), "About");
}

// ---- the front panel ------------------------------------------------------------------------

TEST(FrontPanel, SlidersEditTheParametersAndFollowChangesMadeElsewhere) {
  Console console;
  console.openEditor();
  V0Component& panel = console.panel();
  EventLog log(&console.ui());
  AllUserParams& p = console.ui().params();
  EXPECT_EQ(panel.volumeSlider()->minimum, -50.0);
  EXPECT_EQ(panel.volumeSlider()->maximum, 12.0);
  EXPECT_EQ(panel.volumeSlider()->valueFormat, "%2.0f dB");
  EXPECT_EQ(panel.mixSlider()->valueFormat, "%2.0f %%");

  panel.volumeSlider()->setSliderValue(true, -9.0);
  {
    AllUserParams::Lock lock(p, AllUserParams::kPartUser);
    EXPECT_EQ(p.mix().mixage_volume_db, -9.0f);
  }
  ASSERT_FALSE(log.groups.empty());
  EXPECT_TRUE(log.groups.back().test(12));

  {
    AllUserParams::EditLock lock(p, AllUserParams::kPartUser);
    p.mix().mixage_volume_db = 12.5f;  // beyond the slider's range: shown as it is
    p.mix().mixage_reverb_pc = 33.0f;
  }
  ParamGroup both;
  both.clear();
  both.set(11, 1);
  both.set(12, 1);
  console.ui().onEngineParamsChanged(both);
  EXPECT_EQ(panel.volumeSlider()->getSliderValue(), 12.5);
  EXPECT_EQ(panel.mixSlider()->getSliderValue(), 33.0);
}

TEST(FrontPanel, SliderPositionsAreSavedAndRestoredThroughThePreferences) {
  Console console;
  console.openEditor();
  console.panel().volumeSlider()->setSliderValue(true, -20.0);
  console.panel().mixSlider()->setSliderValue(true, 70.0);
  console.editor.reset();
  std::unique_ptr<juce::XmlElement> xml = console.prefs().getXmlValue("v0_state");
  ASSERT_TRUE(xml);
  EXPECT_EQ(xml->getTagName(), "v0_state");
  EXPECT_EQ(xml->getDoubleAttribute("slider_volume"), -20.0);
  EXPECT_EQ(xml->getDoubleAttribute("slider_reverb"), 70.0);

  {
    AllUserParams::EditLock lock(console.ui().params(), AllUserParams::kPartUser);
    console.ui().params().mix().mixage_volume_db = 3.0f;
  }
  console.openEditor();
  EXPECT_EQ(console.panel().volumeSlider()->getSliderValue(), -20.0);
  {
    AllUserParams::Lock lock(console.ui().params(), AllUserParams::kPartUser);
    EXPECT_EQ(console.ui().params().mix().mixage_volume_db, -20.0f);
    EXPECT_EQ(console.ui().params().mix().mixage_reverb_pc, 70.0f);
  }

  // Missing attributes take 0 dB and 50 %; values a hand edit broke stay within the sliders.
  const struct {
    const char* xml;
    double volume, reverb;
  } cases[] = {{"<v0_state/>", 0.0, 50.0},
               {"<v0_state slider_volume=\"nan\" slider_reverb=\"1e9\"/>", 0.0, 100.0},
               {"<v0_state slider_volume=\"-1e9\" slider_reverb=\"-3\"/>", -50.0, 0.0}};
  for (const auto& c : cases) {
    console.editor.reset();
    console.prefs().setValue("v0_state", juce::parseXML(c.xml).get());
    console.openEditor();
    EXPECT_EQ(console.panel().volumeSlider()->getSliderValue(), c.volume) << c.xml;
    EXPECT_EQ(console.panel().mixSlider()->getSliderValue(), c.reverb) << c.xml;
    AllUserParams::Lock lock(console.ui().params(), AllUserParams::kPartUser);
    EXPECT_EQ(console.ui().params().mix().mixage_volume_db, static_cast<float>(c.volume));
  }
}

TEST(FrontPanel, StopKnobTurnsFrameByFrameAndFollowsTheEngine) {
  Console console;
  console.holdEngineStatus();
  console.openEditor();
  StopKnobButton& knob = *console.panel().stopKnob();
  EventLog log(&console.ui());
  ASSERT_EQ(knob.onState(), 7u);
  ASSERT_EQ(knob.getState(), 0);

  knob.buttonClicked(&knob);
  EXPECT_EQ(knob.targetState(), 7u);
  EXPECT_EQ(knob.getState(), 1) << "one frame at once, the rest on the clock";
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].type, EngineEvent::StopChange);
  EXPECT_EQ(log.events[0].keyboard, 0);
  EXPECT_EQ(log.events[0].stop, 1);
  EXPECT_EQ(log.events[0].on, 1);
  knob.tick();
  knob.tick();
  EXPECT_EQ(knob.getState(), 3);
  knob.buttonClicked(&knob);  // reversed while turning
  EXPECT_EQ(knob.targetState(), 0u);
  EXPECT_EQ(log.events.back().on, 0);
  for (int i = 0; i < 10; ++i) knob.tick();
  EXPECT_EQ(knob.getState(), 0);
  EXPECT_FALSE(knob.AnimationTimer::isAnimating());

  // The engine's stop bits drive knob and lamp; a one-stop organ leaves both alone.
  AllUserParams& p = console.ui().params();
  const auto status = [&](std::vector<bool> stops) {
    AllUserParams::EditLock lock(p, AllUserParams::kPartRuntime);
    p.status().stops = {std::move(stops)};
    ++p.status().changeCount;
  };
  status({true});
  knob.timerCallback();
  console.panel().timerCallback();
  EXPECT_EQ(knob.targetState(), 0u);
  EXPECT_FALSE(console.panel().stopLamp()->isVisible());
  const size_t sent = log.events.size();
  status({false, true});
  knob.timerCallback();
  console.panel().timerCallback();
  EXPECT_EQ(knob.targetState(), 7u);
  EXPECT_TRUE(console.panel().stopLamp()->isVisible());
  EXPECT_EQ(log.events.size(), sent) << "following the engine sends nothing";
}

TEST(FrontPanel, PanicButtonEmitsThePanicSignal) {
  Console console;
  console.openEditor();
  EventLog log(&console.ui());
  console.panel().buttonClicked(console.panel().panicButton());
  EXPECT_EQ(log.events.size(), 3u);
}

// ---- the on-screen keyboard on the console -------------------------------------------------

// A mouse event on the front panel's keyboard, `y` pixels down the key of `note`.
juce::MouseEvent keyboardMouse(PianoKeyboardComponent& keyboard, int note, int y, int ms) {
  const auto& k = keyboard.key(note);
  const juce::Point<float> p(static_cast<float>(keyboard.margin() + k.x - keyboard.scroll() + 3),
                             static_cast<float>(y));
  const juce::Time when = juce::Time(5000000) + juce::RelativeTime::milliseconds(ms);
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), p,
                          juce::ModifierKeys::leftButtonModifier, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                          &keyboard, &keyboard, when, p, when, 1, false);
}

// The organ plays notes 36..96 as its keys 0..60.
void setOrganKeys(AllUserParams& p, std::vector<int> active) {
  AllUserParams::EditLock lock(p, AllUserParams::kPartRuntime);
  EngineStatus& s = p.status();
  s.keys.assign(1, std::vector<uint32_t>(61, 0));
  for (int n = 0; n < 128; ++n) s.noteToKey[static_cast<size_t>(n)] = n >= 36 && n <= 96 ? n - 36 : -1;
  for (int n : active) s.keys[0][static_cast<size_t>(n - 36)] |= EngineStatus::kKeyActiveNow;
  ++s.changeCount;
}

TEST(FrontPanelKeyboard, MousePlayReachesTheManagersEventPathInOrder) {
  Console console;
  console.holdEngineStatus();
  console.openEditor();
  ASSERT_NE(console.panel().keyboard(), nullptr);
  PianoKeyboardComponent& keyboard = *console.panel().keyboard();
  EXPECT_EQ(keyboard.getBounds(), console.panel().keyboardArea());
  EXPECT_TRUE(console.ui().getKeyboardState()->present);
  setOrganKeys(console.ui().params(), {});
  keyboard.tick();
  EventLog log(&console.ui());

  keyboard.mouseDown(keyboardMouse(keyboard, 60, 80, 0));
  keyboard.mouseDrag(keyboardMouse(keyboard, 62, 80, 100));
  keyboard.mouseUp(keyboardMouse(keyboard, 62, 80, 300));
  for (int i = 0; i < 10; ++i) keyboard.tick();
  std::vector<std::pair<int32_t, int32_t>> got;
  for (const EngineEvent& e : log.events) got.emplace_back(e.type, e.note);
  const std::vector<std::pair<int32_t, int32_t>> want = {{EngineEvent::KeyDown, 60},
                                                         {EngineEvent::KeyUp, 60},
                                                         {EngineEvent::KeyDown, 62},
                                                         {EngineEvent::KeyUp, 62}};
  EXPECT_EQ(got, want);

  // A key still held when the panel goes is released through the manager.
  log.events.clear();
  keyboard.mouseDown(keyboardMouse(keyboard, 64, 80, 1000));
  console.editor.reset();
  got.clear();
  for (const EngineEvent& e : log.events) got.emplace_back(e.type, e.note);
  const std::vector<std::pair<int32_t, int32_t>> closing = {{EngineEvent::KeyDown, 64},
                                                            {EngineEvent::KeyUp, 64}};
  EXPECT_EQ(got, closing);
  EXPECT_FALSE(console.ui().getKeyboardState()->present);
}

TEST(FrontPanelKeyboard, HeldMidiNotesLightKeysColouredByThePreference) {
  Console console;
  console.holdEngineStatus();
  console.openEditor();
  PianoKeyboardComponent& keyboard = *console.panel().keyboard();
  console.ui().appendLatestMidiEvents(
      std::vector<MidiEventRecord>{{MidiMsg(MidiMsg::NoteOn, 67, 100, 7, 0), 0.0}});
  ASSERT_NE(console.ui().getMidiStateTracker().keyMask(67), 0);
  setOrganKeys(console.ui().params(), {});
  keyboard.tick();
  EXPECT_TRUE(keyboard.key(67).lit);
  EXPECT_FALSE(keyboard.key(65).lit);
  keyboard.updateKeyLooks();
  const int colouredLit = keyboard.key(67).colour;

  console.prefs().setValue("ColouredKeys", false);
  keyboard.tick();
  keyboard.updateKeyLooks();
  EXPECT_TRUE(keyboard.key(67).lit);
  EXPECT_NE(keyboard.key(67).colour, colouredLit) << "the preference is read from the console's";
}

// ---- the description and its artwork -------------------------------------------------------

// What the code of the console and its neighbours asks of the description.
const char* const kSections[] = {"v0_panel", "prestant_display", "keyboard", "vumeter",
                                 "vumeter_bar", "vumeter_clip",
                                 "options", "midi_options_panel", "latest_midi_events",
                                 "about_options_panel", "version_sub_panel", "product",
                                 "version", "path", "copyright", "license_sub_panel", "support",
                                 "unsorted_stuff", "midi_playlist", "main", "midi_archives",
                                 "description"};
const char* const kButtons[] = {"bt_panic", "bt_prestant", "bt_settings", "btn_scroll_left",
                                "btn_scroll_right", "channels_filter", "transpose", "bt_menu",
                                "archive_enable_bt", "archive_duration_bt", "archive_browse_bt",
                                "archive_clear_bt", "close_bt"};
const char* const kSliders[] = {"volume_slider", "mix_slider"};
const char* const kKeyboardImages[] = {"keys", "keys_reversed", "keys_black", "keys_bmask",
                                       "keys_wmask"};
const char* const kColours[] = {"clear_window_background", "basic_widgets_tint", "menu_bg",
                                "menu_fg", "menu_hl_bg", "menu_hl_fg"};

// The file at both resolutions: the ",x2" twin draws the large zooms sharp.
bool imageExists(const juce::String& name) {
  int one = 1, two = 2;
  const juce::Image a = UIRes::loadImageFile(name, "default", one);
  const juce::Image b = UIRes::loadImageFile(name, "default", two);
  return a.isValid() && b.isValid() && one == 1 && two == 2 && b.getWidth() == 2 * a.getWidth();
}

TEST(ConsoleDescription, EverythingTheCodeAsksForExistsAndNothingElse) {
  Console console;
  UIHierarchy& h = *console.ui().getUIHierarchy();
  const XUIElement panel = XUIElement::root(&h).findSection("v0_panel");
  EXPECT_EQ(panel.getBounds(), juce::Rectangle<int>(0, 0, 472, 592));
  const XUIElement meter = panel.findSection("vumeter");
  const XUIElement keyboard = panel.findSection("keyboard");
  for (const char* name : {"prestant_display", "keyboard", "vumeter"})
    EXPECT_FALSE(panel.findSection(name).isEmpty()) << name;
  for (const char* layer : {"foreground", "limiter"})
    EXPECT_TRUE(meter.findSection("vumeter_bar").getLayer(layer, "", "", true).image.isValid());
  EXPECT_TRUE(meter.findSection("vumeter_clip").getLayer("foreground", "", "", true).image.isValid());
  for (const char* name : kKeyboardImages)
    EXPECT_TRUE(keyboard.getImage(name, {}, true).image.isValid()) << name;
  for (const char* name : {"btn_scroll_left", "btn_scroll_right"})
    EXPECT_EQ(keyboard.findButton(name).getAttribute("naked"), "1");
  EXPECT_EQ(panel.findButton("bt_prestant").stateCount(), 8);
  for (const char* name : kSliders) EXPECT_FALSE(panel.findSlider(name).isEmpty());

  // Every element with a name is one the code looks up.
  std::set<juce::String> known;
  for (const char* n : kSections) known.insert(n);
  for (const char* n : kButtons) known.insert(n);
  for (const char* n : kSliders) known.insert(n);
  std::vector<const juce::XmlElement*> todo{&h.description()};
  while (!todo.empty()) {
    const juce::XmlElement* e = todo.back();
    todo.pop_back();
    for (const juce::XmlElement* c : e->getChildIterator()) {
      todo.push_back(c);
      if (c->getTagName() == "image" || c->getTagName() == "state") continue;
      const juce::String id = c->getStringAttribute("id", c->getStringAttribute("name"));
      if (id.isNotEmpty()) {
        EXPECT_TRUE(known.count(id)) << "unused element " << id;
      }
      // Every image file it names is in the container.
      const juce::String src = c->getStringAttribute("img-src");
      if (src.isNotEmpty()) {
        EXPECT_TRUE(imageExists(src)) << src;
      }
    }
  }

  for (const char* name : kColours) {
    const juce::Colour c = h.getColour(name);
    EXPECT_NE(c, juce::Colour(0xff0000ffu)) << name;
  }
  // The program's icon, the detached panels' title-bar buttons and the licence page are in
  // the container too: a missing button image shows an alert at every start.
  for (const char* image : {"svt_icon_small.png", "bt_close_black.png", "bt_minimise_black.png",
                            "bt_attach_black.png"})
    EXPECT_TRUE(imageExists(image)) << image;
  EXPECT_TRUE(PResources::get().has("licence_sorvanta_ember.html"));
}

// ---- snapshots ------------------------------------------------------------------------------

// The engine's output statistics as the processor's timer hands them over, one entry per
// 20 ms of engine time.
void feedLevels(BrovaneUIManager& ui, float peak, float minGain) {
  AllUserParams& p = ui.params();
  {
    AllUserParams::EditLock lock(p, AllUserParams::kPartRuntime);
    p.status().engineTime += 0.02;
    p.status().levels.frames = 960;
    p.status().levels.peak = peak;
    p.status().levels.minLimiterGain = minGain;
  }
  ui.pollStatsHistory();
}

void drawStop(BrovaneUIManager& ui) {
  AllUserParams& u = ui.params();
  AllUserParams::EditLock lock(u, AllUserParams::kPartRuntime);
  u.status().stops = {{false, true}};
  ++u.status().changeCount;
}

// Shows a signal at -6 dB with 1.5 dB of limiting, the stop drawn and a chord held.
void bringToLife(BrovaneUIManager& ui, V0Component& panel) {
  panel.volumeSlider()->setSliderValue(true, -6.0);
  panel.mixSlider()->setSliderValue(true, 35.0);
  setOrganKeys(ui.params(), {48, 52, 55, 58});
  drawStop(ui);
  panel.stopKnob()->timerCallback();
  panel.timerCallback();
  for (int i = 0; i < 40; ++i) {
    feedLevels(ui, 0.5f, 0.84f);
    panel.meter()->tick();
    panel.stopKnob()->tick();
    panel.keyboard()->tick();
  }
}

TEST(ConsoleSnapshots, FrontPanelAtZoomOneAndTwoWithTheMeter) {
  Console console;
  console.holdEngineStatus();
  BrovaneJuceGUI& editor = console.openEditor();
  bringToLife(console.ui(), console.panel());
  VUMeterBar& bar = *console.panel().meter()->bar();
  EXPECT_NEAR(bar.ballistics.levelPosition, std::cbrt(0.5f) * (bar.getWidth() - 1), 0.01);
  EXPECT_EQ(console.panel().stopKnob()->getState(), 7);
  EXPECT_TRUE(console.panel().stopLamp()->isVisible());
  const juce::Image one = editor.createComponentSnapshot(editor.getLocalBounds());
  EXPECT_EQ(one.getWidth(), 472);
  writePng(one, "console_zoom1.png");

  // A new zoom rebuilds the panel at its size, keeping the sliders.
  console.ui().setZoomFactor(false, 2.0f);
  Console::runMessagesUntil([&] { return editor.getWidth() != 472; });
  EXPECT_EQ(editor.getWidth(), 944);
  EXPECT_EQ(editor.getHeight(), 1184);
  EXPECT_EQ(console.panel().volumeSlider()->getSliderValue(), -6.0);
  bringToLife(console.ui(), console.panel());
  writePng(editor.createComponentSnapshot(editor.getLocalBounds()), "console_zoom2.png");
  // The notification box is snapshotted where the program shows it, on a display (the
  // program's window tests).
}

// ---- the console driving the processor ----------------------------------------------------

// A held note on the organ, rendered at the device's pace so that the engine's worker
// publishes levels and parameters as it does in the program; the processor's timer and the
// meter's clock run as the message thread would run them.
class PlayingConsole {
 public:
  PlayingConsole() {
    console.openEditor();
    // The reverb's tail waits for its background, as off line: on a loaded machine a live
    // tail block can come late and play the head alone, which would move the levels measured.
    console.processor->setNonRealtime(true);
    juce::MidiBuffer note;
    block(note);
    note.addEvent(juce::MidiMessage::noteOn(1, 60, juce::uint8(100)), 0);
    block(note);
  }

  // Plays on for `seconds`; returns both channels, interleaved.
  std::vector<float> play(double seconds) {
    std::vector<float> out;
    juce::MidiBuffer none;
    const int blocks = static_cast<int>(seconds * 100.0);  // 10 ms blocks
    for (int i = 0; i < blocks; ++i) {
      const juce::AudioBuffer<float>& b = block(none);
      for (int f = 0; f < kBlock; ++f) {
        out.push_back(b.getSample(0, f));
        out.push_back(b.getSample(1, f));
      }
    }
    return out;
  }

  // What the bar shows once it has come to rest, as a linear level.
  double meterLevel() {
    VUMeterBar& bar = *console.panel().meter()->bar();
    for (int i = 0; i < 200; ++i) console.panel().meter()->tick();
    return std::pow(bar.ballistics.levelPosition / (bar.getWidth() - 1), 3.0);
  }

  float engineVolume() {
    AllUserParams& e = console.processor->getEngine()->params();
    AllUserParams::Lock lock(e, AllUserParams::kPartUser);
    return e.mix().mixage_volume_db;
  }

  Vorgan& organ() { return *console.processor->getEngine()->organ(); }

  Console console;

 private:
  const juce::AudioBuffer<float>& block(juce::MidiBuffer& midi) {
    console.processor->processBlock(buffer_, midi);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (++blocks_ % 5 == 0) {
      awaitEngineTime();
      console.processor->timerCallback();
    }
    if (blocks_ % 4 == 0) console.panel().meter()->tick();
    return buffer_;
  }

  // A timer period spans several of the worker's ticks, but a worker held back by a loaded
  // machine can miss one: each poll waits until the time the worker hands the console has
  // moved past the last poll's. A console that never gets the engine's time waits out the
  // bound once, and the statistics check below catches it.
  void awaitEngineTime() {
    if (timeStalled_) return;
    AllUserParams& u = console.ui().params();
    const double last = console.ui().getStatsHistory().lastTime;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        AllUserParams::Lock lock(u, AllUserParams::kPartRuntime);
        if (std::fabs(u.status().engineTime - last) > 0.01) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    timeStalled_ = true;
  }

  juce::AudioBuffer<float> buffer_{2, kBlock};
  int blocks_ = 0;
  bool timeStalled_ = false;
};

double peakDb(const std::vector<float>& v) {
  float peak = 0.0f;
  for (float x : v) peak = std::max(peak, std::fabs(x));
  return 20.0 * std::log10(std::max(peak, 1e-9f));
}

TEST(ConsoleSound, VolumeSliderMovesTheLevelByItsDbInOneRebuildAndTheMeterReadsThePeak) {
  PlayingConsole c;
  BrovaneXUISlider& volume = *c.console.panel().volumeSlider();
  c.play(0.6);  // the attack
  const StatsHistory& history = c.console.ui().getStatsHistory();
  const uint64_t before = history.position;
  const std::vector<float> loud = c.play(0.4);
  // Eight polls while the engine's time moves each start an entry; a console that missed the
  // engine's time would fold them all into one.
  EXPECT_EQ((history.position + StatsHistory::kEntries - before) % StatsHistory::kEntries, 8u);
  const double loudDb = test::levelDb(loud, 0, loud.size());
  ASSERT_GT(loudDb, -50.0) << "the note sounds";
  EXPECT_NEAR(20.0 * std::log10(c.meterLevel()), peakDb(loud), 1.0) << "loud";

  const double start = volume.getSliderValue();
  const uint64_t rebuilds = c.organ().rebuildCount();
  volume.setSliderValue(true, start - 12.0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (c.organ().rebuildCount() == rebuilds && std::chrono::steady_clock::now() < deadline)
    c.play(0.05);
  c.play(0.3);  // the gain's ramp
  const std::vector<float> quiet = c.play(0.4);
  EXPECT_EQ(c.organ().rebuildCount(), rebuilds + 1);
  EXPECT_EQ(c.engineVolume(), static_cast<float>(start - 12.0));
  EXPECT_NEAR(test::levelDb(quiet, 0, quiet.size()) - loudDb, -12.0, 0.5);
  // A meter holding an older, louder peak would read 12 dB high here.
  EXPECT_NEAR(20.0 * std::log10(c.meterLevel()), peakDb(quiet), 1.0) << "quiet";
}

}  // namespace
}  // namespace vesk
