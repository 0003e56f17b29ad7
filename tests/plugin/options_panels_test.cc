// The options dialog's tabs and pages: the MIDI page's rows, filter, clear mark and menus, the
// About page's texts and layout, and the tab mechanism with its remembered page.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "bas/env.h"
#include "eng/midimsg.h"
#include "plugin/about_panel.h"
#include "plugin/menu_callback.h"
#include "plugin/midi_panel.h"
#include "plugin/options_panel.h"
#include "eng/presources.h"
#include "plugin/persistent_config.h"
#include "tests/plugin/env_scope.h"
#include "tests/plugin/processor_fixture.h"
#include "tests/plugin/ui_fixtures.h"
#include "tests/support/capture.h"
#include "tests/support/snapshot.h"

namespace vesk {
namespace {

// Channels count from 0 here, while the rows and menus show them from 1. A channel of -1 belongs
// to messages that have none.
MidiEventRecord record(uint8_t kind, int32_t number, int32_t value, uint8_t bits, int8_t channel,
                       double time) {
  return {MidiMsg(kind, number, value, bits, channel), time};
}

// Each entry gives one message and the texts expected for its row. The number of value bits
// decides the scaling: a 14-bit controller is brought to the 0 .. 128 range, so 8192 x 128 / 16384
// = 64, while a 7-bit value is shown as it is. Pitch bend is shown relative to its centre, 8192,
// so a raw 0 becomes -8192. A tuning value holds the target note above a 14-bit fraction: 69 x
// 16384 + 8192 is half a semitone above note 69, or +50 cents. The "no change" value counts as
// note -1, and -1 - 69 = -70 semitones gives -7000 cents.
TEST(MidiEventRows, TextsAndColoursFollowTheKind) {
  const juce::Colour black = juce::Colours::black;
  struct Case {
    MidiEventRecord entry;
    // Subtracted from the message's time for display: a message at 2.0 with a clear time of 0.5
    // shows 1.500, padded to the width of the column.
    double clearTime;
    const char* time;
    const char* channel;
    const char* description;
    const char* value;
    juce::Colour colour;
  } cases[] = {
      {record(MidiMsg::NoteOn, 60, 100, 7, 0, 1.5), 0.0, "   1.500", "ch 1", "Note 060 On  (C3)",
       "veloc: 100", juce::Colour(0xff556b2fu)},
      {record(MidiMsg::NoteOff, 61, 64, 7, 9, 2.0), 0.5, "   1.500", "ch 10",
       "Note 061 Off (Db3)", "veloc: 64", juce::Colour(0xff8b0000u)},
      {record(MidiMsg::PitchBend, 0, 8192, 14, 0, 0.0), 0.0, "   0.000", "ch 1", "Pitch Bend",
       "value: 0", black},
      {record(MidiMsg::PitchBend, 0, 0, 14, 0, 0.0), 0.0, "   0.000", "ch 1", "Pitch Bend",
       "value: -8192", black},
      {record(MidiMsg::Controller, 7, 8192, 14, 2, 0.0), 0.0, "   0.000", "ch 3", "Controller 7",
       "value: 64", black},
      {record(MidiMsg::Controller, 7, 5, 7, 2, 0.0), 0.0, "   0.000", "ch 3", "Controller 7",
       "value:  5", black},
      // 8193 / 16384 of 128 is not whole: three decimals.
      {record(MidiMsg::Controller, 7, 8193, 14, 2, 0.0), 0.0, "   0.000", "ch 3", "Controller 7",
       "value: 64.008", black},
      {record(MidiMsg::NoteTuning, 69, 69 * 16384 + 8192, 14, -1, 3.25), 0.0, "   3.250", "",
       "Note 069 Tuning (A3)", "  +50 cents", black},
      // All bits set means "no change": counted from -1.
      {record(MidiMsg::NoteTuning, 69, 0x1FFFFF, 14, -1, 0.0), 0.0, "   0.000", "",
       "Note 069 Tuning (A3)", "-7000 cents", black},
      {record(MidiMsg::DamperPosition, 64, 64, 7, 0, 0.0), 0.0, "   0.000", "ch 1",
       "Damper 064 Pos  (E3)", "value: 64", black},
      {record(MidiMsg::AllNotesOff, 0, 0, 0, 15, 12345.0), 0.0, "12345.000", "ch 16",
       "All Notes Off", "", black},
  };
  for (const Case& c : cases) {
    // Names the message in any failure below, as the loop otherwise gives no hint of the table
    // entry.
    SCOPED_TRACE(describeMidiMsg(c.entry.msg));
    const MidiEventRowTexts t = midiEventRowTexts(c.entry, c.clearTime);
    EXPECT_EQ(t.time, c.time);
    EXPECT_EQ(t.channel, c.channel);
    EXPECT_EQ(t.description, c.description);
    EXPECT_EQ(t.value, c.value);
    EXPECT_EQ(t.descriptionColour, c.colour);
  }
  // A kind the decoder never makes shows no description instead of stopping the program.
  EXPECT_EQ(midiEventRowTexts(record(200, 0, 0, 0, 0, 0.0), 0.0).description, "");
}

// Checks that the columns join without gaps or overlaps at a fractional zoom.
TEST(MidiEventRows, ColumnsAreWholePixelsOfTheZoom) {
  const MidiEventColumns one = midiEventColumns(1.0f);
  EXPECT_EQ(std::vector<int>(one.x, one.x + 4), (std::vector<int>{5, 55, 88, 215}));
  EXPECT_EQ(std::vector<int>(one.width, one.width + 4), (std::vector<int>{50, 33, 127, 80}));
  // Halves round away from zero: 7.5 -> 8, 49.5 -> 50, 190.5 -> 191.
  const MidiEventColumns big = midiEventColumns(1.5f);
  // Each start is the previous start plus the previous rounded width: 8 + 75 = 83, 83 + 50 = 133,
  // 133 + 191 = 324. Scaling the starts separately would put the third column at 88 x 1.5 = 132,
  // one pixel inside the second.
  EXPECT_EQ(std::vector<int>(big.x, big.x + 4), (std::vector<int>{8, 83, 133, 324}));
  EXPECT_EQ(std::vector<int>(big.width, big.width + 4), (std::vector<int>{75, 50, 191, 120}));
}

TEST(MidiEventRows, FilterKeepsKindsAndHidesWhatWasCleared) {
  const std::vector<MidiEventRecord> latest = {
      record(MidiMsg::Controller, 1, 3, 7, 0, 1.0), record(MidiMsg::NoteOn, 60, 90, 7, 0, 2.0),
      record(MidiMsg::NoteOff, 60, 0, 7, 0, 3.0), record(MidiMsg::PitchBend, 0, 9000, 14, 0, 4.0)};
  // Each message has its own time, so the list of times is enough to tell which messages passed
  // and in what order.
  const auto times = [](const std::vector<MidiEventRecord>& v) {
    std::vector<double> t;
    for (const auto& e : v) t.push_back(e.time);
    return t;
  };
  EXPECT_EQ(times(filterMidiEvents(latest, ShowAllEvents, 0.0)),
            (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(times(filterMidiEvents(latest, ShowNoteOns, 0.0)), (std::vector<double>{2}));
  EXPECT_EQ(times(filterMidiEvents(latest, ShowNoteOnsAndOffs, 0.0)),
            (std::vector<double>{2, 3}));
  // The clear time lies a millionth after the note at 2.0, which hides that note and keeps the one
  // at 3.0.
  EXPECT_EQ(times(filterMidiEvents(latest, ShowAllEvents, 2.000001)),
            (std::vector<double>{3, 4}));
  // The fourth argument is a second limit, and it hides a message at exactly that time: the one at
  // 3.0 goes as well.
  EXPECT_EQ(times(filterMidiEvents(latest, ShowAllEvents, 2.000001, 3.0)),
            (std::vector<double>{4}));
}

// Item ids carry the choice. Channels use 1 to 16, with 17 for any channel, and 17 is listed
// first, so that channel n sits at index n. Transposition uses 1000 plus the semitones, 964 for
// -36 up to 1036 for 36, which makes 36 + 1 + 36 = 73 items. The offset keeps negative choices and
// "no transposition" away from 0, the result of a dismissed menu.
TEST(MidiPanelMenus, ItemsAndButtonTexts) {
  test::ensureJuceGui();
  const MenuItems channels = channelMenuItems();
  ASSERT_EQ(channels.size(), 17u);
  EXPECT_EQ(channels[0], (std::pair<int, juce::String>{17, "Any channel"}));
  EXPECT_EQ(channels[10], (std::pair<int, juce::String>{10, "Channel 10"}));
  const MenuItems transpose = transposeMenuItems();
  ASSERT_EQ(transpose.size(), 73u);
  EXPECT_EQ(transpose.front(), (std::pair<int, juce::String>{964, "-36"}));
  EXPECT_EQ(transpose[36], (std::pair<int, juce::String>{1000, "0 (do not transpose)"}));
  EXPECT_EQ(transpose.back(), (std::pair<int, juce::String>{1036, "36"}));
  const MenuItems list = latestEventsMenuItems();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3], (std::pair<int, juce::String>{4, "Clear list"}));

  // Values outside 0 .. 15 on either side, here -1 and 16, read as any channel.
  const std::map<int32_t, const char*> channelTexts = {
      {-1, "Any"}, {0, "1"}, {9, "10"}, {15, "16"}, {16, "Any"}};
  for (const auto& [channel, text] : channelTexts) EXPECT_EQ(channelButtonText(channel), text);
  EXPECT_EQ(transposeButtonText(-5), "-5");
  EXPECT_EQ(transposeButtonText(0), "0");
  EXPECT_EQ(transposeButtonText(12), "12");
}

// The results are turned back into stored values: channel 10 is kept as 9, id 17 as -1, and 964 as
// 964 - 1000 = -36.
TEST(MidiPanelMenus, ResultsAreStoredInTheMappingsUnderAnEditLock) {
  AllUserParams params;
  // Takes the lock for the read and drops it on return. Holding it longer would get in the way of
  // the edit that follows and of the lock count checked at the end.
  const auto stored = [&] {
    AllUserParams::Lock lock(params, AllUserParams::kPartMappings);
    return std::make_pair(params.mappings().channel(), params.mappings().transposition());
  };
  const uint32_t before = params.changeCounter();
  applyChannelMenuResult(params, 10);
  EXPECT_EQ(stored().first, 9);
  applyChannelMenuResult(params, 17);
  EXPECT_EQ(stored().first, -1);
  applyChannelMenuResult(params, 1);
  EXPECT_EQ(stored().first, 0);
  applyTransposeMenuResult(params, 964);
  EXPECT_EQ(stored().second, -36);
  applyTransposeMenuResult(params, 1000);
  EXPECT_EQ(stored().second, 0);
  // Five results were applied, and each raised the counter by one. The reads in between took the
  // same lock without counting as changes. The unsigned difference stays right even if the counter
  // wraps.
  EXPECT_EQ(params.changeCounter() - before, 5u);
  // No edit may leave its lock held.
  EXPECT_EQ(params.lockCount(AllUserParams::kPartMappings), 0u);
}

class Recorder : public juce::Component {
 public:
  void take(int result) { results.push_back(result); }
  std::vector<int> results;
};

// The callback is called by hand, as JUCE would when a menu closes. Result 0 means dismissed and
// is dropped, 7 is passed on, and once the panel is gone a result goes nowhere.
TEST(MenuCallbacks, DismissedMenusAndDeletedPanelsAreIgnored) {
  test::ensureJuceGui();
  auto panel = std::make_unique<Recorder>();
  MenuCallback::Callback0<juce::Component, Recorder> callback(panel.get(), &Recorder::take);
  callback.modalStateFinished(0);
  callback.modalStateFinished(7);
  EXPECT_EQ(panel->results, std::vector<int>{7});
  panel.reset();
  callback.modalStateFinished(8);  // must not reach the deleted panel
}

// The Japanese notice repeats the English lines and then adds one. A language without its own
// notice, here "de", gets as many lines as English.
TEST(AboutTexts, TheJapaneseNoticeHasOneMoreLine) {
  initBaseLibrary();
  const juce::StringArray en = juce::StringArray::fromLines(legalNotice("en"));
  const juce::StringArray ja = juce::StringArray::fromLines(legalNotice("ja"));
  EXPECT_GE(en.size(), 3);
  EXPECT_EQ(ja.size(), en.size() + 1);
  for (int i = 0; i < en.size(); ++i) EXPECT_EQ(ja[i], en[i]);
  EXPECT_EQ(juce::StringArray::fromLines(legalNotice("de")).size(), en.size());
}

TEST(AboutTexts, CaptionsEndTenPixelsBeforeTheirValue) {
  test::ensureJuceGui();
  juce::Component parent;
  juce::Label value;
  parent.addAndMakeVisible(value);
  // The value needs its parent and its bounds before the caption is made, because the caption
  // takes both from it.
  value.setBounds(120, 40, 200, 30);
  const juce::Colour background(0xffd8d0c0u);
  auto caption = addCaptionLabel(value, "Version", 2.0f, background);
  EXPECT_EQ(caption->getParentComponent(), &parent);
  // The caption fills the space from the parent's left edge to 10 pixels before the value, 120 -
  // 10 = 110, with the same top and height.
  EXPECT_EQ(caption->getBounds(), juce::Rectangle<int>(0, 40, 110, 30));
  // 13 units at zoom 2. The 10-pixel gap above is not scaled with it.
  EXPECT_FLOAT_EQ(caption->getFont().getHeight(), 26.0f);
  EXPECT_FALSE(caption->getFont().isBold());
  EXPECT_EQ(caption->findColour(juce::Label::textColourId), background.darker(1.2f));
  EXPECT_EQ(caption->getJustificationType(), juce::Justification::centredRight);
}

TEST(AboutTexts, TheLicencePageIsFixedHighAndTheShippedTextFitsOnIt) {
  test::ensureJuceGui();
  // Reads the text from the source tree, so an edit to it is checked for fit on the page.
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/resources/container/licence_sorvanta_ember.html");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // A file that cannot be opened also gives an empty text, and the checks after this would then
  // pass without testing anything.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('<'), std::string::npos) << "the page is drawn as plain text";

  SorvantaEmberLicence view(text);
  // The page takes the view's width less the scroll bar, while its height does not depend on the
  // view's 300.
  view.setBounds(0, 0, 400, 300);
  juce::Component* page = view.getViewedComponent();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->getBounds(),
            juce::Rectangle<int>(0, 0, 400 - view.getLookAndFeel().getDefaultScrollbarWidth(),
                                 LicenceText::kPageHeight));
  // Laid out as the page draws it: from x 10, first baseline at 20, 480 pixels wide.
  juce::GlyphArrangement layout;
  layout.addJustifiedText(juce::Font(), juce::String::fromUTF8(text.c_str()), 10, 20, 480,
                          juce::Justification::left);
  // The arguments ask for the box around the whole text, with whitespace counted, so blank lines
  // at the end need room too.
  EXPECT_LT(layout.getBoundingBox(0, -1, true).getBottom(), LicenceText::kPageHeight);
  // Its lines are short enough that none breaks in the middle.
  for (const juce::String& line : juce::StringArray::fromLines(juce::String::fromUTF8(text.c_str())))
    EXPECT_LE(juce::Font().getStringWidthFloat(line), 480.0f) << line;
}

// Stands in for the desktop's link opener: a script called xdg-open in a private directory records
// its arguments, so no real browser is started.
class FakeBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vesk_about_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream script(dir_ + "/xdg-open");
    // The script writes to args.tmp and renames it when done. The test waits for args to appear
    // and so cannot read a half-written file.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << dir_ << "/args.tmp\"\nmv \"" << dir_
           << "/args.tmp\" \"" << dir_ << "/args\"\n";
    // Closed before it is made executable, so the whole script is on disk by the time it can run.
    script.close();
    chmod((dir_ + "/xdg-open").c_str(), 0755);
  }
  void TearDown() override {
    // rmdir needs an empty directory. Files that were not made are passed over, since the result
    // of unlink is not looked at.
    for (const char* f : {"/xdg-open", "/args", "/args.tmp"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }
  // What the fake handler was given, running the message loop (a click arrives as a message)
  // until the handler has run; the bound is for one that never runs.
  std::string launched() const {
    struct stat st;
    // At most 500 turns of about 10 milliseconds, roughly five seconds. If the file never appears,
    // the stream below fails to open and the result is an empty string, which fails the comparison
    // in the test.
    for (int i = 0; i < 500 && stat((dir_ + "/args").c_str(), &st) != 0; ++i)
      juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    std::ifstream in(dir_ + "/args");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(FakeBrowser, TheSupportLinkShowsAndLaunchesTheAddress) {
  test::ensureJuceGui();
  test::EnvScope env;
  // The private directory comes first so that the fake is found before an installed xdg-open. The
  // rest of the path is kept because the script itself needs mv.
  env.set("PATH", dir_ + ":" + getenvOr("PATH", "/bin"));
  SupportLink link("https://sorvanta.example/bug_report");
  EXPECT_EQ(link.getButtonText(), "https://sorvanta.example/bug_report");
  // JUCE delivers this click through the message queue, so nothing has been launched when the call
  // returns.
  link.triggerClick();
  // One line means that the handler got the address as a single argument.
  EXPECT_EQ(launched(), "https://sorvanta.example/bug_report\n");
}

// Tabs "One" and "Two" whose pages count how many of them exist; other names have no page.
class CountingTabs : public KvlPreferencesPanel {
 public:
  struct Page : juce::Component {
    // Counts through a reference to the panel's own counter, so a test can see whether a replaced
    // page was really deleted.
    Page(const juce::String& name, int& alive) : juce::Component(name), alive(alive) { ++alive; }
    ~Page() override { --alive; }
    int& alive;
  };
  // Notes each name asked for, including those it has no page for. The caller takes over the new
  // page, and null means that no page is shown.
  juce::Component* createPanelForTab(const juce::String& name) override {
    created.add(name);
    return name == "One" || name == "Two" ? new Page(name, alive) : nullptr;
  }
  using KvlPreferencesPanel::setTabSize;
  juce::StringArray created;
  int alive = 0;
};

juce::Image tabPicture() { return test::solidImage(40, 30, juce::Colour(0xff406080u)); }

// The first addTab selects its tab and so makes its page. The second adds a button and no page,
// which the list of created names shows.
TEST(PreferenceTabs, TheFirstTabIsShownAndEachPageIsMadeOnlyWhenSelected) {
  test::ensureJuceGui();
  auto tabs = std::make_unique<CountingTabs>();
  tabs->setSize(300, 400);
  tabs->addTab("One", tabPicture());
  tabs->addTab("Two", tabPicture());
  EXPECT_EQ(tabs->created, juce::StringArray("One"));
  EXPECT_EQ(tabs->currentTabName(), "One");
  ASSERT_EQ(tabs->tabButtons().size(), 2u);
  EXPECT_TRUE(tabs->tabButtons()[0]->getToggleState());
  // The page lies behind the buttons and below the line.
  EXPECT_EQ(tabs->getIndexOfChildComponent(tabs->currentPage()), 0);
  // The page starts 5 pixels below the 70-pixel buttons and takes the rest of the height: 400 - 75
  // = 325.
  EXPECT_EQ(tabs->currentPage()->getBounds(), juce::Rectangle<int>(0, 75, 300, 325));
  EXPECT_EQ(tabs->tabButtons()[1]->getBounds(), juce::Rectangle<int>(70, 0, 70, 70));

  tabs->selectTab("One");  // already shown: nothing is rebuilt
  EXPECT_EQ(tabs->created.size(), 1);
  tabs->selectTab("Two");
  EXPECT_EQ(tabs->alive, 1);  // the old page went
  EXPECT_EQ(tabs->currentPage()->getName(), "Two");
  EXPECT_TRUE(tabs->tabButtons()[1]->getToggleState());
  EXPECT_FALSE(tabs->tabButtons()[0]->getToggleState());

  // Buttons and page are laid out again at once: the page now starts at 105 + 5 = 110 and is 290
  // high.
  tabs->setTabSize(120, 105);
  EXPECT_EQ(tabs->tabButtons()[1]->getBounds(), juce::Rectangle<int>(120, 0, 120, 105));
  EXPECT_EQ(tabs->currentPage()->getBounds(), juce::Rectangle<int>(0, 110, 300, 290));
  // The subtraction would give 50 - 110 = -60.
  tabs->setSize(300, 50);  // never a negative height
  EXPECT_EQ(tabs->currentPage()->getHeight(), 0);

}

// An unknown name is still kept as the current one, the old page is deleted and the lit button
// stays as it was. So the lit button and the current name can disagree until the next click.
TEST(PreferenceTabs, AnUnknownNameShowsNoPageUntilATabIsClicked) {
  test::ensureJuceGui();
  CountingTabs tabs;
  tabs.setSize(300, 400);
  tabs.addTab("One", tabPicture());
  tabs.addTab("Two", tabPicture());
  tabs.selectTab("Bogus");
  EXPECT_EQ(tabs.currentTabName(), "Bogus");
  EXPECT_EQ(tabs.currentPage(), nullptr);
  EXPECT_EQ(tabs.alive, 0);
  EXPECT_TRUE(tabs.tabButtons()[0]->getToggleState());
  // A click on the tab that is still lit shows its page.
  tabs.buttonClicked(tabs.tabButtons()[0].get());
  ASSERT_NE(tabs.currentPage(), nullptr);
  EXPECT_EQ(tabs.currentPage()->getName(), "One");
  // A click takes the lit tab, whichever button reports it.
  tabs.tabButtons()[1]->setToggleState(true, juce::dontSendNotification);
  tabs.buttonClicked(tabs.tabButtons()[0].get());
  EXPECT_EQ(tabs.currentPage()->getName(), "Two");
  tabs.selectTab("None");
  EXPECT_EQ(tabs.currentPage(), nullptr);
  EXPECT_EQ(tabs.alive, 0);
}


// ---------------------------------------------------------------------------------------------
// The pages as the console builds them, through a real user-interface manager over the
// program's own description and artwork.

class OptionsPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensureJuceGui(); }

  // The order matters: identity, look and feel and shared resources are in place before the
  // manager is made and initialised.
  void SetUp() override {
    // The names the About page shows are the program's, set as its shell sets them.
    test::setShellIdentity();
    // The console's look and feel derives from this one.
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel_);
    PResources::acquire();
    manager_ = std::make_unique<BrovaneUIManager>(nullptr);
    manager_->init();
  }
  void TearDown() override {
    // The reverse of SetUp: the manager goes while the resources and the look and feel it was
    // started with still exist.
    manager_.reset();
    PResources::release();
    // The look and feel is a member of the fixture and dies with it. Passing null returns JUCE to
    // its built-in default, so no pointer to the dead object stays behind.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
  }

  // The tests write last_options_tab here before opening a panel, since the panel chooses its
  // first page from it.
  juce::PropertiesFile& prefs() { return manager_->getConfig()->getPropertiesFile(); }
  // The caller owns the panel. Destroying it is how these tests close the dialog, and that is also
  // when the current tab is stored.
  std::unique_ptr<KvlOptionsPanel> openPanel() {
    return std::unique_ptr<KvlOptionsPanel>(
        static_cast<KvlOptionsPanel*>(createOptionsPanel(manager_.get())));
  }

  // A private home and the program's own resources.
  test::ProcessorHost host_;
  juce::LookAndFeel_V3 lookAndFeel_;
  std::unique_ptr<BrovaneUIManager> manager_;
};

// Writes a component as drawn on screen under the build tree, for a person to look at.
void snapshot(juce::Component& component, const char* name) {
  EXPECT_TRUE(test::writeSnapshotIn(
      "plugin", component.createComponentSnapshot(component.getLocalBounds(), true), name))
      << name;
}

// Nothing is stored yet in this fresh home, so the panel falls back to About, although MIDI is the
// first tab.
TEST_F(OptionsPages, AFirstOpeningEndsOnAboutAndClosingStoresIt) {
  auto panel = openPanel();
  EXPECT_EQ(panel->getBounds(), juce::Rectangle<int>(0, 0, 540, 600));
  EXPECT_EQ(panel->currentTabName(), "About");
  EXPECT_NE(dynamic_cast<AboutPanel*>(panel->currentPage()), nullptr);
  ASSERT_EQ(panel->tabButtons().size(), 2u);  // no standalone window: no device page
  EXPECT_EQ(panel->tabButtons()[0]->getName(), "MIDI");
  EXPECT_EQ(panel->tabButtons()[1]->getBounds(), juce::Rectangle<int>(80, 0, 80, 70));
  EXPECT_TRUE(panel->tabButtons()[1]->getToggleState());
  EXPECT_TRUE(panel->isOpaque());
  EXPECT_TRUE(static_cast<bool>(panel->getProperties()["IsBalloonContainer"]));
  snapshot(*panel, "options_about.png");
  panel.reset();
  EXPECT_EQ(prefs().getValue("last_options_tab"), "About");
}

// The stored name is compared with its case, so "midi" is as unknown as a page that does not
// exist. Each time the first button is lit without a page, and one click on it shows MIDI, which
// replaces the bad name when the panel closes.
TEST_F(OptionsPages, TheStoredPageOpensAndAnUnknownOneShowsNothingUntilClicked) {
  prefs().setValue("last_options_tab", "MIDI");
  auto panel = openPanel();
  EXPECT_EQ(panel->currentTabName(), "MIDI");
  EXPECT_NE(dynamic_cast<MidiPanel*>(panel->currentPage()), nullptr);
  EXPECT_TRUE(panel->tabButtons()[0]->getToggleState());
  panel.reset();

  // "Devices" without a standalone window is such a name, as is hand-edited text.
  for (const char* stored : {"Devices", "midi"}) {
    prefs().setValue("last_options_tab", stored);
    panel = openPanel();
    EXPECT_EQ(panel->currentTabName(), stored);
    EXPECT_EQ(panel->currentPage(), nullptr);
    EXPECT_TRUE(panel->tabButtons()[0]->getToggleState());
    panel->buttonClicked(panel->tabButtons()[0].get());
    EXPECT_NE(dynamic_cast<MidiPanel*>(panel->currentPage()), nullptr);
    panel.reset();
    // The loop's next round overwrites this value again before it opens a panel.
    EXPECT_EQ(prefs().getValue("last_options_tab"), "MIDI");
  }
}

TEST_F(OptionsPages, ShowTabSwitchesOnlyOptionsPanelsToANewName) {
  auto panel = openPanel();
  // Kept to compare by address: an equal pointer afterwards means that the page was left alone and
  // not replaced.
  juce::Component* about = panel->currentPage();
  KvlOptionsPanel::showTab(panel.get(), "About");
  EXPECT_EQ(panel->currentPage(), about);
  // An empty name asks for no particular tab and changes nothing.
  KvlOptionsPanel::showTab(panel.get(), "");
  EXPECT_EQ(panel->currentPage(), about);
  juce::Component other;
  // A component of another class and a null pointer are both accepted and ignored, so callers need
  // not know what kind of window they hold.
  KvlOptionsPanel::showTab(&other, "MIDI");
  KvlOptionsPanel::showTab(nullptr, "MIDI");
  EXPECT_EQ(panel->currentPage(), about);
  KvlOptionsPanel::showTab(panel.get(), "MIDI");
  EXPECT_NE(dynamic_cast<MidiPanel*>(panel->currentPage()), nullptr);
  // Escape closes the window; other keys are left to others.
  EXPECT_TRUE(panel->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
  EXPECT_FALSE(panel->keyPressed(juce::KeyPress('a')));
}

// The tab size is 80 x 70 units, so zoom 1.5 gives 120 x 105, and the panel grows from 540 x 600
// to 810 x 900. The page starts at 105 + 5 = 110: the 5-pixel gap is not scaled.
TEST_F(OptionsPages, TabsAndPageFollowTheZoom) {
  manager_->setZoomFactor(false, 1.5f);
  auto panel = openPanel();
  EXPECT_EQ(panel->tabWidth(), 120);
  EXPECT_EQ(panel->tabHeight(), 105);
  EXPECT_EQ(panel->getBounds(), juce::Rectangle<int>(0, 0, 810, 900));
  EXPECT_EQ(panel->currentPage()->getY(), 110);
}

std::vector<MidiEventRecord> notes(int count, double start) {
  std::vector<MidiEventRecord> v;
  for (int i = 0; i < count; ++i) {
    // Note numbers run from 40 to 79 and repeat, while times rise by a hundredth, so a message is
    // identified by its time.
    v.push_back(record(MidiMsg::NoteOn, 40 + i % 40, 100, 7, 0, start + i * 0.01));
  }
  return v;
}

TEST_F(OptionsPages, TheEventsListFollowsTheManagersLatestMessages) {
  prefs().setValue("last_options_tab", "MIDI");
  auto panel = openPanel();
  auto& list = dynamic_cast<MidiPanel*>(panel->currentPage())->eventsList();
  EXPECT_TRUE(list.entries().empty());
  // An empty list still has one row, which holds the hint. The row count is therefore not the
  // number of messages.
  EXPECT_EQ(list.getNumRows(), 1);  // the hint
  EXPECT_EQ(list.listBox().getRowHeight(), 15);

  manager_->appendLatestMidiEvents(notes(150, 1.0));
  ASSERT_EQ(list.entries().size(), 100u);
  // The newest 100 of the 150 are kept. The first one left has index 50, and 1.0 + 50 x 0.01 =
  // 1.5.
  EXPECT_DOUBLE_EQ(list.entries().front().time, 1.5);
  EXPECT_EQ(list.getNumRows(), 100);

  // Clear with only note-ons shown: the controllers go too and do not come back.
  manager_->appendLatestMidiEvents({record(MidiMsg::Controller, 7, 100, 7, 0, 3.0),
                                    record(MidiMsg::NoteOn, 60, 90, 7, 0, 3.5),
                                    record(MidiMsg::Controller, 7, 90, 7, 0, 4.0)});
  // Results 1 and 2 pick the filter and 4 clears. With note-ons alone the last row is the one at
  // 3.5, although a controller came in later at 4.0.
  list.menuResult(2);
  EXPECT_EQ(list.filter(), ShowNoteOns);
  EXPECT_EQ(list.entries().back().time, 3.5);
  // The mark is set a millionth after the last message shown. By itself it would let the
  // controller at 4.0 through when all kinds are shown again, so that message needs a second
  // limit, such as the fourth argument of filterMidiEvents.
  list.menuResult(4);
  EXPECT_DOUBLE_EQ(list.clearTime(), 3.500001);
  EXPECT_TRUE(list.entries().empty());
  list.menuResult(1);
  EXPECT_TRUE(list.entries().empty());
  manager_->appendLatestMidiEvents({record(MidiMsg::PitchBend, 0, 8192, 14, 0, 5.5)});
  ASSERT_EQ(list.entries().size(), 1u);
  // Times now count from the mark: 5.5 - 3.500001 = 1.999999, which three decimals show as 2.000.
  EXPECT_EQ(midiEventRowTexts(list.entries()[0], list.clearTime()).time, "   2.000");

  // Clearing an empty list changes nothing.
  list.menuResult(2);
  // There is no last message to take a time from, so the old mark stays.
  list.menuResult(4);
  EXPECT_DOUBLE_EQ(list.clearTime(), 3.500001);
}

// Counts what the other listeners hear.
struct GroupListener : UILink {
  explicit GroupListener(UILink* link) : UILink(link) {}
  // Counts each notice whatever group it is for, so a second notice for a single menu choice would
  // show up in the totals.
  void paramsChanged(const ParamGroup&) override { ++changes; }
  int changes = 0;
};

TEST_F(OptionsPages, MenuChoicesSetTheMappingsAndTellEveryone) {
  prefs().setValue("last_options_tab", "MIDI");
  auto panel = openPanel();
  auto* midi = dynamic_cast<MidiPanel*>(panel->currentPage());
  ASSERT_NE(midi, nullptr);
  GroupListener other(manager_.get());
  EXPECT_EQ(midi->channelButton().getButtonText(), "Any");
  EXPECT_EQ(midi->transposeButton().getButtonText(), "0");
  EXPECT_EQ(midi->channelLabel().getText(), "Notes Channel");
  // The label ends exactly where its button begins.
  EXPECT_EQ(midi->channelLabel().getRight(), midi->channelButton().getX());
  EXPECT_FLOAT_EQ(midi->channelButton().font().getHeight(), 13.0f);

  midi->channelMenuResult(10);
  EXPECT_EQ(midi->channelButton().getButtonText(), "10");
  EXPECT_EQ(other.changes, 1);
  midi->channelMenuResult(17);
  EXPECT_EQ(midi->channelButton().getButtonText(), "Any");
  // 993 - 1000 = -7.
  midi->transposeMenuResult(993);
  EXPECT_EQ(midi->transposeButton().getButtonText(), "-7");
  {
    AllUserParams& params = manager_->getUIParams();
    // The braces end the lock before the menu callbacks below are tried.
    AllUserParams::Lock lock(params, AllUserParams::kPartMappings);
    EXPECT_EQ(params.mappings().channel(), -1);
    EXPECT_EQ(params.mappings().transposition(), -7);
  }
  // One notice for each of the three choices: channel 10, any channel and -7.
  EXPECT_EQ(other.changes, 3);

  // A dismissed menu, or one ending after the page went, does nothing.
  MenuCallback::Callback0<juce::Component, MidiPanel> dismissed(midi, &MidiPanel::channelMenuResult);
  dismissed.modalStateFinished(0);
  EXPECT_EQ(other.changes, 3);
  // Made while the MIDI page still exists. Switching to About deletes that page, and the late
  // result 5 must then neither reach it nor change the channel.
  MenuCallback::Callback0<juce::Component, MidiPanel> late(midi, &MidiPanel::channelMenuResult);
  KvlOptionsPanel::showTab(panel.get(), "About");
  late.modalStateFinished(5);
  EXPECT_EQ(other.changes, 3);
}

TEST_F(OptionsPages, PagesLookRightAtBothZooms) {
  // Sent before the panel opens, so the page has to fetch what the manager already holds. The four
  // kinds cover both description colours and the plain rows.
  manager_->appendLatestMidiEvents({record(MidiMsg::NoteOn, 60, 100, 7, 0, 0.25),
                                    record(MidiMsg::Controller, 64, 127, 7, 0, 0.5),
                                    record(MidiMsg::NoteOff, 60, 0, 7, 0, 1.0),
                                    record(MidiMsg::PitchBend, 0, 10000, 14, 0, 1.25)});
  prefs().setValue("last_options_tab", "MIDI");
  auto panel = openPanel();
  snapshot(*panel, "options_midi.png");
  // Closing stores "MIDI" as the last tab, so "About" has to be written after this line or it
  // would be overwritten.
  panel.reset();

  // Set while no panel is open, so the next one is built at the new zoom from the start.
  manager_->setZoomFactor(false, 2.0f);
  prefs().setValue("last_options_tab", "About");
  panel = openPanel();
  auto* aboutPage = dynamic_cast<AboutPanel*>(panel->currentPage());
  ASSERT_NE(aboutPage, nullptr);
  auto& version = aboutPage->versionSubPanel();
  EXPECT_TRUE(version.product().getFont().isBold());
  // 15 units at zoom 2.
  EXPECT_FLOAT_EQ(version.product().getFont().getHeight(), 30.0f);
  EXPECT_EQ(version.product().getText(), juce::String(productNameWithVariant() + ", 64-bit"));
  EXPECT_EQ(version.version().getText(), "1.0.0/20171215");
  for (juce::Label* caption : {&version.productCaption(), &version.versionCaption(),
                               &version.pathCaption()}) {
    EXPECT_EQ(caption->getParentComponent(), &version);
  }
  // The captions keep their 10-pixel distance at zoom 2 as well.
  EXPECT_EQ(version.productCaption().getRight(), version.product().getX() - 10);
  EXPECT_EQ(version.pathCaption().getRight(), version.path().getX() - 10);
  EXPECT_EQ(aboutPage->supportLink().getButtonText(), juce::String(bugReportAddress()));
  snapshot(*panel, "options_about_x2.png");
}

}  // namespace
}  // namespace vesk
