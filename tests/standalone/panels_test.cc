// The program's panels driven as a musician drives them: the playlist (rows, selection,
// deletion, drags, drops, its menu), the MIDI archive dialog over a temporary archive with an
// injected clock, the devices page over fake and ALSA test devices, and their snapshots.
#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bas/chrono.h"
#include "eng/presources.h"
#include "eng/user_folder_manager.h"
#include "plugin/brovane_ui_manager.h"
#include "plugin/look_and_feel.h"
#include "plugin/headless_ui_manager.h"
#include "plugin/options_panel.h"
#include "plugin/persistent_config.h"
#include "plugin/xui.h"
#include "standalone/custom_audio_device_selector.h"
#include "standalone/device_manager.h"
#include "standalone/devices_panel.h"
#include "standalone/midi_auto_record.h"
#include "standalone/playlist_component.h"
#include "standalone/playlist_manager.h"
#include "standalone/sequence_document.h"
#include "standalone/total_midi_recall.h"
#include "standalone/total_midi_recall_component.h"
#include "tests/standalone/archive_rig.h"
#include "tests/standalone/devices_support.h"
#include "tests/standalone/fake_audio_devices.h"
#include "tests/standalone/fake_midi_inputs.h"
#include "tests/standalone/transport_rig.h"
#include "tests/support/no_display.h"
#include "tests/support/snapshot.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A namespace-scope constant is initialised before the tests run, and so before the host, console
// and organ below, which are built on first use.
const bool kNoDisplay = test::pinNoDisplay(test::NamedDisplay::kReplace);

// The program's settings in a private HOME, shared by every test of the program.
test::ProcessorHost& host() {
  static test::ProcessorHost* instance = new test::ProcessorHost;  // kept to the process's end
  return *instance;
}

// The console's manager with no organ behind it: the dialogs and the devices page need the
// console's services, not the sound, whose model takes seconds to build.
class Console {
 public:
  // Built on first call and never deleted, so the tests that use it share one manager. Whatever a
  // test changes in it, the next one in the same process sees.
  static Console& get() {
    static Console* console = new Console;
    return *console;
  }
  BrovaneUIManager& ui() { return *ui_; }

 private:
  // The host comes first so that the settings are already in the private HOME when the manager
  // starts. The two acquire() calls have no matching release here because the console lives until
  // the process ends.
  Console() {
    host();
    test::setShellIdentity();
    UserFolderManager::acquire();
    PResources::acquire();
    ui_ = std::make_unique<BrovaneUIManager>(nullptr);
    ui_->init();
  }
  std::unique_ptr<BrovaneUIManager> ui_;
};

// One organ with the real console manager, for what needs the transport or the editor.
class Organ {
 public:
  static Organ& get() {
    static Organ* organ = new Organ;
    return *organ;
  }
  // The static_cast holds only because the constructor installs BrovaneUIManager::create before it
  // builds the plugin.
  BrovaneUIManager& ui() { return *static_cast<BrovaneUIManager*>(plugin->getUIManager()); }
  juce::PropertiesFile& prefs() { return ui().getConfig()->getPropertiesFile(); }

  std::unique_ptr<BrovaneJucePlugin> plugin;

 private:
  Organ() {
    host();
    // The factory is process-wide. It is switched to the real console manager just while this
    // plugin is built and then set to the headless one, so that plugins made later do not get a
    // console.
    setUIManagerFactory(&BrovaneUIManager::create);
    // Never prepared: the panels play nothing.
    plugin = std::make_unique<BrovaneJucePlugin>();
    setUIManagerFactory(&HeadlessUIManager::create);
  }
};

XUIElement root(UILink& link) { return XUIElement::root(link.getUIHierarchy()); }

// The component's picture, written for a person to look at.
juce::Image writePng(juce::Component& c, const std::string& name) {
  // The picture is returned as well as written, so a test can measure the very pixels a person
  // would look at. A failed write is reported but does not stop the test.
  const juce::Image image = c.createComponentSnapshot(c.getLocalBounds());
  EXPECT_TRUE(test::writeSnapshotIn("standalone", image, name)) << name;
  return image;
}

// The component on the dark ground of the window it lies in, for a snapshot.
class Ground : public juce::Component {
 public:
  // The parent takes the content's size plus the margin on each side: a 320 x 300 panel with
  // margin 8 gives a 336 x 316 picture. The content is borrowed, not owned.
  Ground(juce::Component& content, int margin) : content_(content) {
    addAndMakeVisible(content);
    setSize(content.getWidth() + 2 * margin, content.getHeight() + 2 * margin);
    content.setTopLeftPosition(margin, margin);
  }
  // The content belongs to the caller and is only detached here, so it must still exist at this
  // point. In the playlist snapshot it does, since the local Ground goes before TearDown resets
  // the panel.
  ~Ground() override { removeChildComponent(&content_); }
  void paint(juce::Graphics& g) override {
    g.fillAll(KvlLookAndFeel::getInstance().clearWindowBackground);
  }

 private:
  juce::Component& content_;
};

juce::MouseEvent mouseAt(juce::Component& c, int x, int y) {
  // The 2 near the end is the click count, which makes this a double click, and the false after it
  // says that the mouse was not dragged. The component serves as both the event's target and its
  // originator.
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(),
                          juce::Point<float>(static_cast<float>(x), static_cast<float>(y)),
                          juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c,
                          juce::Time(), juce::Point<float>(), juce::Time(), 2, false);
}

// ---- playlist -------------------------------------------------------------------------------

class PlaylistPanel : public ::testing::Test {
 protected:
  // Each test gets its own transport and panel, but the plugin and its preferences belong to the
  // shared Organ. The recent playlists are therefore removed before the panel is built, or an
  // earlier test's entries would show up in its menu. The transport's timer is stopped so that it
  // does nothing on its own while a test runs.
  void SetUp() override {
    Organ& organ = Organ::get();
    services = std::make_unique<test::RecordingServices>(dir.path() + "/transport.settings");
    transport = std::make_unique<Transport>(*organ.plugin, nullptr, *services);
    transport->stopTimer();
    organ.prefs().removeValue(PlaylistComponent::kRecentKey);
    panel = std::make_unique<PlaylistComponent>(transport.get(), &organ.ui(),
                                                root(organ.ui()).findSection("midi_playlist"));
    panel->setSize(320, 300);
  }
  // The panel holds a raw pointer to the transport, and the transport a reference to the services.
  // They go in that order, with the services left to the fixture's own destruction.
  void TearDown() override {
    panel.reset();
    transport.reset();
  }
  PlaylistManager& playlist() { return *transport->playlist; }

  // A small MIDI file named `name` in `folder` (made first).
  std::string midiFile(const std::string& folder, const std::string& name) {
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    saveSequenceAsMidiFile(Path(path, true), test::notesAt({0.0, 0.5}), false);
    return path;
  }
  // Five files as the list, the first current.
  std::vector<std::string> fiveEntries() {
    std::vector<std::string> paths;
    std::vector<Path> entries;
    for (int i = 0; i < 5; ++i) {
      paths.push_back(midiFile(dir.path() + "/five", "e" + std::to_string(i) + ".mid"));
      entries.emplace_back(paths.back(), true);
    }
    // The list is set directly on the manager rather than through the panel, so notifyChanged()
    // has to follow before the tests read the rows.
    playlist().setEntries(entries);
    playlist().setCurrentIndex(0);
    playlist().notifyChanged();
    return paths;
  }
  std::vector<std::string> names() {
    std::vector<std::string> v;
    // Only real rows are read. rowText() also answers for rows past the end, with the drop hint,
    // which must not get into the comparison.
    for (int i = 0; i < panel->getNumRows(); ++i) v.push_back(panel->rowText(i).toStdString());
    return v;
  }
  // A point of the panel over the top quarter of a row.
  juce::Point<int> overRow(int row) {
    juce::ListBox& list = panel->listBox();
    // getRowPosition() is relative to the list box, and adding the list's own position turns it
    // into panel coordinates, which the drop methods take. Two pixels into a 16-pixel row is well
    // inside its upper half, so the tests expect the drop to land before that row.
    const juce::Rectangle<int> r = list.getRowPosition(row, true);
    return list.getPosition() + juce::Point<int>(10, r.getY() + 2);
  }

  test::TempDir dir;
  std::unique_ptr<test::RecordingServices> services;
  std::unique_ptr<Transport> transport;
  std::unique_ptr<PlaylistComponent> panel;
};

TEST_F(PlaylistPanel, ShowsEntriesByNameTheBuiltinSequenceAndTheDropHintOnEmptyRows) {
  EXPECT_EQ(names(), std::vector<std::string>{"Builtin MIDI Sequence"});
  EXPECT_EQ(panel->rowText(3), "Drag & drop MIDI files here");
  EXPECT_EQ(panel->listBox().getRowHeight(), 16);
  EXPECT_EQ(panel->menuButton().getButtonText(), "Playlist");
  // Layout: 6-pixel margins, the button under the list, the hint right of it.
  EXPECT_EQ(panel->listBox().getBounds(), juce::Rectangle<int>(6, 6, 308, 256));
  EXPECT_EQ(panel->menuButton().getPosition(), juce::Point<int>(6, 268));
  EXPECT_EQ(panel->hint().getX(), panel->menuButton().getRight() + 12);

  fiveEntries();
  EXPECT_EQ(names(), (std::vector<std::string>{"e0.mid", "e1.mid", "e2.mid", "e3.mid", "e4.mid"}));
  EXPECT_TRUE(panel->listBox().isRowSelected(0));
}

TEST_F(PlaylistPanel, SelectingLoadsDoubleClickPlaysAndRowsPastTheEndAreIgnored) {
  fiveEntries();
  // Selecting a row is enough to make it current and load its file, but it must not start
  // playback. Only the double click below does that.
  panel->listBox().selectRow(2);
  EXPECT_EQ(playlist().currentIndex, 2u);
  EXPECT_EQ(transport->document->path, playlist().entries[2]);
  EXPECT_FALSE(transport->playRequestedNow());

  // Row 7 is past the five entries. Both the current index and the play state have to stay as the
  // selection left them.
  panel->listBoxItemDoubleClicked(7, mouseAt(panel->listBox(), 5, 5));
  EXPECT_EQ(playlist().currentIndex, 2u);
  EXPECT_FALSE(transport->playRequestedNow());

  panel->listBoxItemDoubleClicked(3, mouseAt(panel->listBox(), 5, 5));
  EXPECT_EQ(playlist().currentIndex, 3u);
  EXPECT_TRUE(transport->playRequestedNow());
  // The double click asked for playback on the plugin all these tests share, so it is ended before
  // the fixture goes.
  transport->stop();
}

TEST_F(PlaylistPanel, DeleteKeepsTheOthersAndDeletingAllLeavesTheBuiltinSequence) {
  fiveEntries();
  panel->listBox().selectRow(1);
  // The last false is deselectOthersFirst: row 3 joins row 1 in the selection instead of replacing
  // it. The other tests that select two rows do the same.
  panel->listBox().selectRow(3, false, false);
  panel->deleteKeyPressed(3);
  EXPECT_EQ(names(), (std::vector<std::string>{"e0.mid", "e2.mid", "e4.mid"}));
  // With e1 and e3 gone, index 1 is e2, the entry that moved up into the first deleted place.
  EXPECT_EQ(playlist().currentIndex, 1u);

  // This selects all three remaining rows. An emptied playlist falls back to the single builtin
  // row with index 0, so there is still a current entry.
  panel->listBox().selectRangeOfRows(0, 2);
  panel->deleteKeyPressed(2);
  EXPECT_EQ(names(), std::vector<std::string>{"Builtin MIDI Sequence"});
  EXPECT_EQ(playlist().currentIndex, 0u);
}

TEST_F(PlaylistPanel, DraggingRowsReordersThemAndAStaleDragMovesNothing) {
  fiveEntries();
  panel->listBox().selectRow(1);
  panel->listBox().selectRow(3, false, false);
  using Details = juce::DragAndDropTarget::SourceDetails;
  // A drag from elsewhere, or with another description, is not a reordering.
  juce::Component stranger;
  // Source and description must both match. The first drop has the right description but a foreign
  // source, the second the right source but another description, and neither may change the order.
  panel->itemDropped(Details("drag_playlist", &stranger, overRow(4)));
  panel->itemDropped(Details("other", &panel->listBox(), overRow(4)));
  EXPECT_EQ(names(), (std::vector<std::string>{"e0.mid", "e1.mid", "e2.mid", "e3.mid", "e4.mid"}));

  // The target row counts positions before the move. Taking out e1 and e3 leaves e0, e2, e4, and
  // the pair goes in ahead of e4, the row under the mouse. The pair keeps its own order, and its
  // first entry, now at index 2, is current and selected.
  panel->itemDropped(Details("drag_playlist", &panel->listBox(), overRow(4)));
  EXPECT_EQ(names(), (std::vector<std::string>{"e0.mid", "e2.mid", "e1.mid", "e3.mid", "e4.mid"}));
  EXPECT_EQ(playlist().currentIndex, 2u);
  EXPECT_TRUE(panel->listBox().isRowSelected(2));

  // The moved rows are taken from the selection at the time of the drop. With nothing selected, a
  // drop with valid source and description has nothing to move.
  panel->listBox().deselectAllRows();
  panel->itemDropped(Details("drag_playlist", &panel->listBox(), overRow(0)));
  EXPECT_EQ(names(), (std::vector<std::string>{"e0.mid", "e2.mid", "e1.mid", "e3.mid", "e4.mid"}));
}

TEST_F(PlaylistPanel, DroppedFilesGoInAtTheRowAndAFolderReplacesTheListAndIsRemembered) {
  fiveEntries();
  const std::string a = midiFile(dir.path() + "/drop", "a.mid");
  const std::string b = midiFile(dir.path() + "/drop", "b.mid");
  const juce::Point<int> at = overRow(2);
  // The files go in ahead of row 2, in the order given. Loose files do not count as a playlist, so
  // the recent playlists, cleared in SetUp, must still be absent afterwards.
  panel->filesDropped({a, b}, at.x, at.y);
  EXPECT_EQ(names(), (std::vector<std::string>{"e0.mid", "e1.mid", "a.mid", "b.mid", "e2.mid",
                                               "e3.mid", "e4.mid"}));
  EXPECT_FALSE(Organ::get().prefs().containsKey(PlaylistComponent::kRecentKey));
  // MIDI files opened here are offered again among the main window's recent files.
  juce::RecentlyOpenedFilesList recent;
  recent.restoreFromString(Organ::get().prefs().getValue(kRecentMidiKey));
  ASSERT_EQ(recent.getNumFiles(), 2);
  // JUCE's recent list puts the newest addition first, yet the files are expected in the order
  // they were dropped, a ahead of b.
  EXPECT_EQ(recent.getFile(0).getFullPathName(), juce::String(a));
  EXPECT_EQ(recent.getFile(1).getFullPathName(), juce::String(b));

  const std::string folder = dir.path() + "/folder";
  midiFile(folder, "x.mid");
  midiFile(folder, "y.mid");
  panel->filesDropped({folder}, 5, 5);
  // Two rows, not nine: the folder's files take the place of the seven entries instead of joining
  // them.
  EXPECT_EQ(panel->getNumRows(), 2);
  EXPECT_EQ(panel->recentPlaylists()[0], juce::String(folder));
}

TEST_F(PlaylistPanel, MenuSavesAsM3uClearsAndListsRecentPlaylists) {
  fiveEntries();
  // The name is given without an extension and ".m3u" is added. Entries are written relative to
  // the playlist's own folder, so e0.mid in the subfolder "five" becomes "five/e0.mid".
  panel->savePlaylistAs(juce::File(dir.path() + "/list"));
  const std::string written = dir.path() + "/list.m3u";
  ASSERT_TRUE(fs::exists(written));
  EXPECT_EQ(test::readFile(written), "five/e0.mid\nfive/e1.mid\nfive/e2.mid\nfive/e3.mid\nfive/e4.mid\n");
  EXPECT_EQ(panel->recentPlaylists()[0], juce::String(written));

  // A target that cannot be written is not remembered as the playlist's file.
  panel->savePlaylistAs(juce::File(dir.path() + "/missing/folder/other"));
  EXPECT_EQ(panel->recentPlaylists().size(), 1);
  EXPECT_EQ(playlist().source, Path(written, true));

  juce::PopupMenu menu = panel->createMenu();
  std::vector<int> ids;
  for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) ids.push_back(it.getItem().itemID);
  // Id 3 clears the list, 5 is the first recent playlist and 4 forgets the recent ones, as the
  // calls below show. The second 0 is the separator between the recent entries and their clearing
  // item.
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 0, 5, 0, 4}));  // header and separator are 0

  panel->onMenuResult(3);
  EXPECT_EQ(names(), std::vector<std::string>{"Builtin MIDI Sequence"});
  panel->onMenuResult(5);  // the recent playlist comes back
  EXPECT_EQ(panel->getNumRows(), 5);
  panel->onMenuResult(4);
  EXPECT_FALSE(Organ::get().prefs().containsKey(PlaylistComponent::kRecentKey));
  // Without recent playlists their header, entries and clearing item all disappear, which leaves
  // the first three commands.
  EXPECT_EQ(panel->createMenu().getNumItems(), 3);
}

// The darkest and the lightest luminance of an area of a picture, and its most common colour.
struct AreaReading {
  // The start values are the opposite extremes, so the first pixel replaces them. An area wholly
  // outside the picture leaves them as they are, with a default colour as ground.
  float darkest = 1.0f, lightest = 0.0f;
  juce::Colour ground;
};
AreaReading readArea(const juce::Image& image, juce::Rectangle<int> area) {
  AreaReading r;
  std::map<uint32_t, int> counts;
  area = area.getIntersection(image.getBounds());
  for (int y = area.getY(); y < area.getBottom(); ++y)
    for (int x = area.getX(); x < area.getRight(); ++x) {
      const juce::Colour c = image.getPixelAt(x, y);
      r.darkest = std::min(r.darkest, c.getPerceivedBrightness());
      r.lightest = std::max(r.lightest, c.getPerceivedBrightness());
      // Counting exact colours finds the background: it is one flat colour, while the smoothed
      // edges of letters spread over many shades. On a tie the lower ARGB value wins, because the
      // map is ordered and the comparison below is strict.
      ++counts[c.getARGB()];
    }
  int most = 0;
  for (const auto& [argb, n] : counts)
    if (n > most) {
      most = n;
      r.ground = juce::Colour(argb);
    }
  return r;
}

// The picture shows every entry's name in its row, the selected entry (the current one) on the
// highlight in full black and the others in grey, and the drop hint nowhere while it has rows.
TEST_F(PlaylistPanel, SnapshotShowsTheEntriesAndTheCurrentOneStandsOut) {
  fiveEntries();
  panel->listBox().selectRow(1);
  Ground ground(*panel, 8);
  const juce::Image shot = writePng(ground, "playlist_panel.png");
  juce::ListBox& list = panel->listBox();
  const auto row = [&](int r) {
    // Row positions are relative to the list. getLocalArea() converts them to the ground
    // component's coordinates, which are also the picture's pixels, so the margin and the panel's
    // layout are accounted for.
    return readArea(shot, ground.getLocalArea(&list, list.getRowPosition(r, true)));
  };
  const AreaReading current = row(1);
  for (int r : {0, 2, 3, 4}) {
    SCOPED_TRACE(r);
    const AreaReading other = row(r);
    // In a row without text the darkest pixel would be about as bright as the ground. A gap of
    // more than 0.2 can only come from something drawn on it.
    EXPECT_LT(other.darkest, other.ground.getPerceivedBrightness() - 0.2f) << "a name is drawn";
    EXPECT_NE(other.ground, current.ground) << "only the current row is highlighted";
    EXPECT_LT(current.darkest + 0.1f, other.darkest) << "the current name is the darker";
  }
  EXPECT_LT(current.darkest, 0.1f);
  // Row 6 is past the five entries. Any lettering there, such as the drop hint, would pull the
  // darkest pixel more than 0.05 below the ground.
  const AreaReading below = row(6);
  EXPECT_GT(below.darkest, below.ground.getPerceivedBrightness() - 0.05f) << "nothing below";
}

// ---- MIDI archive ---------------------------------------------------------------------------

TEST(ArchivePanelTexts, RetentionIsTheNearestChoiceAndSizesAreWholeKilobytesRoundedUp) {
  // Twenty days is nearer to a month of 31 days (11 away) than to a week (13 away), and a minute
  // falls to the shortest choice. The tie case is 55800 seconds, exactly 52200 from both 3600 and
  // 108000.
  const struct {
    double seconds;
    const char* label;
  } cases[] = {{7 * 86400.0, "One week"},  {20 * 86400.0, "One month"}, {60, "One hour"},
               {(3600 + 108000) / 2.0, "One hour"},  // a tie goes to the shorter
               {1e12, "A billion years"}};
  const auto choices = TotalMidiRecallComponent::retentionChoices();
  ASSERT_EQ(choices.size(), 7u);
  for (const auto& c : cases)
    EXPECT_EQ(choices[TotalMidiRecallComponent::nearestChoice(c.seconds)].label, c.label)
        << c.seconds;
  EXPECT_EQ(TotalMidiRecallComponent::countText(3, 2048), "3 files are currently archived (2 kB)");
  // A kilobyte is 1024 bytes here, so 2048 is exactly 2 and a single further byte already shows as
  // 3.
  EXPECT_EQ(TotalMidiRecallComponent::countText(3, 2049), "3 files are currently archived (3 kB)");
  EXPECT_EQ(TotalMidiRecallComponent::countText(0, 0), "No MIDI files are currently archived");
}

// The archive runs on the fixture's clock: it asks the lambda for the time, which returns `now`.
// Takes are real files whose modification times are set relative to that clock. A test writes its
// takes, calls rescan() and then open().
class ArchivePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    Console::get();
    // The zone must be set, and tzset() called, before localTime() turns the calendar date into
    // seconds. Otherwise `now`, and with it the midnight that the clearing test depends on, would
    // shift with the machine's zone.
    env.set("TZ", "UTC0");
    tzset();
    prefs = std::make_unique<test::HeadlessPreferences>(dir.path() + "/prefs.xml");
    now = test::localTime(2018, 3, 4, 0, 30);
    // The lambda captures the fixture and reads `now` at each call, so the archive follows the
    // member rather than a copy made here.
    archive = std::make_unique<TotalMidiRecall>(*prefs, recorder, [this] { return now; });
    archive->stopTimer();
    // The root belongs to the archive and is not made by this fixture, so files of an earlier test
    // could still be in it. It is emptied here and again in TearDown, because the tests compare
    // exact file counts.
    fs::remove_all(archive->root().str());
  }
  // The panel goes first because it holds a raw pointer to the archive. The root has to be asked
  // for while the archive still exists. Unsetting TZ takes effect for the C library only with the
  // tzset() that follows.
  void TearDown() override {
    panel.reset();
    if (archive) fs::remove_all(archive->root().str());
    archive.reset();
    env.set("TZ", std::nullopt);
    tzset();
  }
  // Kept apart from SetUp so that a test can first set the retention or place its takes, and the
  // panel then opens on that state.
  void open() {
    panel = std::make_unique<TotalMidiRecallComponent>(
        archive.get(), &Console::get().ui(),
        root(Console::get().ui()).findSection("main").findSection("midi_archives"));
  }
  // An archived take written `age` seconds before now.
  std::string take(double age, int minute) {
    // The date and hour in the name come from the age, while the minute is the caller's, which
    // keeps names distinct. take(3600, 0) is written at 23:30 on 3 March but named "2018-03-03
    // 2300 (Sunday) 4 notes, 2 seconds.mid", in the folder /2018/03/. Weekday, note count and
    // length are fixed text.
    const double t = now - age;
    std::tm tm{};
    timeToTm(static_cast<int64_t>(t), tm, true);
    char name[128];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d %02d%02d (Sunday) 4 notes, 2 seconds.mid",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, minute);
    char folder[32];
    std::snprintf(folder, sizeof folder, "/%04d/%02d/", tm.tm_year + 1900, tm.tm_mon + 1);
    const std::string path = archive->root().str(true) + folder + name;
    test::saveFile(path, test::notes(4));
    // Saving stamps the file with the real time, far from the injected clock. The modification
    // time is therefore set to the take's pretended age.
    test::setModificationTime(path, t);
    return path;
  }

  test::TempDir dir;
  test::EnvScope env;
  // The archive is built from the preferences, the recorder and the clock value. They are declared
  // ahead of it and so are destroyed after it.
  std::unique_ptr<test::HeadlessPreferences> prefs;
  MidiAutoRecord recorder;
  double now = 0;
  std::unique_ptr<TotalMidiRecall> archive;
  std::unique_ptr<TotalMidiRecallComponent> panel;
};

TEST_F(ArchivePanel, ShowsStateRetentionAndCountOfAnEmptyArchive) {
  archive->maxSeconds = 7 * 86400;
  open();
  EXPECT_EQ(panel->enableButton().getButtonText(), "Disable");
  EXPECT_EQ(panel->statusLabel().getText(), "Automatic recording is enabled");
  EXPECT_EQ(panel->retentionButton().getButtonText(), "One week");
  EXPECT_EQ(panel->countLabel().getText(), "No MIDI files are currently archived");
  EXPECT_EQ(panel->browseButton().getButtonText(), "Browse...");
  // Labels sit left of their buttons, 10 pixels in.
  EXPECT_EQ(panel->statusLabel().getX(), 10);
  EXPECT_EQ(panel->statusLabel().getRight(), panel->enableButton().getX() - 10);

  // Result 4 of the retention menu is passed in directly. A month is stored as 31 days: 31 x 86400
  // = 2678400 seconds.
  panel->showRetentionMenu(4);
  EXPECT_EQ(archive->maxSeconds, 2678400);
  EXPECT_EQ(panel->retentionButton().getButtonText(), "One month");
}

TEST_F(ArchivePanel, SwitchingRecordingOffEmptiesTheRecentTakesAndOnReadsThemBack) {
  take(3600, 0);
  take(20 * 86400, 1);  // older than the recent window
  archive->rescan();
  ASSERT_EQ(archive->recent.size(), 1u);
  open();
  // Both files count as archived, although only the hour-old one is among the recent takes. The
  // count comes from the files, the recent list from a window of time.
  EXPECT_EQ(panel->fileCount(), 2);
  panel->buttonClicked(&panel->enableButton());
  EXPECT_FALSE(archive->enabled);
  // Switching off empties only the list in memory. The files stay, which is how switching on again
  // can bring the one recent take back.
  EXPECT_TRUE(archive->recent.empty());
  EXPECT_EQ(panel->statusLabel().getText(), "Automatic recording is disabled !");
  EXPECT_EQ(panel->statusLabel().findColour(juce::Label::textColourId), juce::Colour(0xffc00000u));
  EXPECT_EQ(panel->enableButton().getButtonText(), "Enable");
  panel->buttonClicked(&panel->enableButton());
  EXPECT_EQ(archive->recent.size(), 1u);
}

TEST_F(ArchivePanel, ClearingByAgeKeepsWhatIsYoungerAndForeignFiles) {
  // 00:30: "yesterday or older" keeps only the last half hour.
  const std::string fresh = take(20 * 60, 10);
  const std::string lastNight = take(40 * 60, 50);
  const std::string old = take(3 * 86400, 0);
  // This file lies in the archive's own folder and is a day old, so its age alone would condemn
  // it. It must survive because its name does not follow the pattern of the takes, yet it is
  // included in the file count.
  const std::string foreign = archive->root().str(true) + "/2018/03/my notes.mid";
  test::saveFile(foreign, test::notes(1));
  test::setModificationTime(foreign, now - 86400);
  archive->rescan();
  open();
  EXPECT_EQ(panel->fileCount(), 4);
  panel->showClearMenu(7);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(lastNight));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(panel->fileCount(), 2);

  // The most recent entry goes with its file, so the list offers no deleted take.
  archive->rescan();
  ASSERT_FALSE(archive->recent.empty());
  const Path newest = archive->recent.front().path;
  const int32_t changes = archive->changeCount;
  // Result 1 removes the most recent take. A higher changeCount tells others that the list has
  // changed, and the one file left is the foreign one.
  panel->showClearMenu(1);
  EXPECT_FALSE(newest.exists());
  for (const auto& e : archive->recent) EXPECT_NE(e.path, newest);
  EXPECT_GT(archive->changeCount, changes);
  EXPECT_EQ(panel->fileCount(), 1);
}

TEST_F(ArchivePanel, EscapeAndCloseHideThePanel) {
  open();
  panel->setVisible(true);
  // The return value says whether the key was used. Escape is consumed, while the plain letter
  // below has to be passed on.
  EXPECT_TRUE(panel->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
  EXPECT_FALSE(panel->isVisible());
  panel->setVisible(true);
  panel->buttonClicked(&panel->closeButton());
  EXPECT_FALSE(panel->isVisible());
  EXPECT_FALSE(panel->keyPressed(juce::KeyPress('a')));
}

// The panel is dark: its title and status texts are drawn light on it, and its status counts
// the two takes.
TEST_F(ArchivePanel, SnapshotShowsTheCountInLightTextOnTheDarkPanel) {
  take(3600, 0);
  take(7200, 1);
  archive->rescan();
  open();
  const juce::Image shot = writePng(*panel, "archive_panel.png");
  EXPECT_EQ(panel->fileCount(), 2);
  EXPECT_TRUE(panel->countLabel().getText().contains("2")) << panel->countLabel().getText();
  for (juce::Label* label : {&panel->statusLabel(), &panel->countLabel()}) {
    SCOPED_TRACE(label->getText());
    // The panel has no window in this test, and isShowing() needs one. The label's own visible
    // flag is accepted instead.
    ASSERT_TRUE(label->isShowing() || label->isVisible());
    // The label's bounds are converted to panel coordinates, which match the picture because the
    // panel itself was drawn, without a ground around it.
    const AreaReading r = readArea(shot, panel->getLocalArea(label, label->getLocalBounds()));
    EXPECT_LT(r.ground.getPerceivedBrightness(), 0.35f) << "a dark ground";
    EXPECT_GT(r.lightest, r.ground.getPerceivedBrightness() + 0.4f) << "light text on it";
  }
}

// ---- devices --------------------------------------------------------------------------------

using test::FakeAudioSpec;
using test::FakeAudioType;

// The fake device types share one spec with the fixture, so a test can change it after
// makeDevices(), for instance to refuse a device or plug one in. The usual order is makeDevices(),
// openDevice(), then the selector or page under test.
class DevicesPage : public ::testing::Test {
 protected:
  void SetUp() override { Console::get(); }
  // A device manager offering the named fake types, with `inputs` as MIDI inputs.
  void makeDevices(std::vector<std::pair<juce::String, bool>> types,
                   juce::StringArray inputs = {}) {
    midi = std::make_shared<test::FakeMidiInputs>();
    midi->names = inputs;
    AudioAndMidiDeviceManager::Options options;
    // The list of types is captured by value because the manager calls this later, when the types
    // are first asked for, after the argument is gone. The OwnedArray takes over each type created
    // here.
    options.deviceTypes = [this, types](juce::OwnedArray<juce::AudioIODeviceType>& list) {
      for (const auto& [name, separate] : types) list.add(new FakeAudioType(name, spec, separate));
    };
    options.midiInputs = midi->backend();
    devices = std::make_unique<AudioAndMidiDeviceManager>(std::move(options));
    // While every input is listened to, the rows show as ticked and disabled. The tests start with
    // this off so that single ticks can be seen.
    devices->midiDeviceManager().listenAll = false;
  }
  juce::AudioDeviceManager& am() { return devices->audioDeviceManager(); }
  void openDevice(const juce::String& type, const juce::String& name) {
    am().getAvailableDeviceTypes();  // the framework makes its types on first asking
    am().setCurrentAudioDeviceType(type, true);
    juce::AudioDeviceManager::AudioDeviceSetup setup = am().getAudioDeviceSetup();
    setup.outputDeviceName = name;
    setup.sampleRate = 48000;
    setup.useDefaultOutputChannels = true;
    // JUCE returns an empty string on success and an error text otherwise. A failing ASSERT here
    // leaves only this helper, and the calling test carries on.
    ASSERT_EQ(am().setAudioDeviceSetup(setup, true), "");
    ASSERT_NE(am().getCurrentAudioDevice(), nullptr);
  }
  // The page was built on *devices and has to go before it. The fake spec and inputs are still
  // alive while the manager shuts down.
  void TearDown() override {
    page.reset();
    devices.reset();
  }

  std::shared_ptr<FakeAudioSpec> spec = std::make_shared<FakeAudioSpec>();
  std::shared_ptr<test::FakeMidiInputs> midi;
  std::unique_ptr<AudioAndMidiDeviceManager> devices;
  std::unique_ptr<DevicesSelectorPanelViewport> page;
};

TEST(DeviceSelectorLists, BufferSizesAreThinnedToTheStepAndChannelsPairedByName) {
  juce::Array<int> sixteens;
  for (int s = 16; s <= 8192; s += 16) sixteens.add(s);
  const auto sizesOf = [](const std::vector<std::pair<int, juce::String>>& items) {
    std::vector<int> v;
    for (const auto& i : items) v.push_back(i.first);
    return v;
  };
  int step = 64;
  // Of the 512 sizes offered, only multiples of 64 are kept and the list is cut after 33: 33 x 64
  // = 2112. Item 7 is 8 x 64 = 512, and 512 / 48000 is 10.7 ms.
  auto items = CustomAudioDeviceSettingsPanel::bufferSizeItems(sixteens, 512, 48000, step);
  ASSERT_EQ(items.size(), 33u);
  EXPECT_EQ(items.front().first, 64);
  EXPECT_EQ(items.back().first, 2112);
  EXPECT_EQ(items[7].second, "512 samples (10.7 ms)");
  // The current size is listed in its place even off the step or past the cut.
  std::vector<int> with = sizesOf(
      CustomAudioDeviceSettingsPanel::bufferSizeItems(sixteens, 80, 48000, step));
  // 80 is not a multiple of 64 but is the current size, so it goes in between 64 and 128. 4096 is
  // a multiple past the cut at 2112 and is added at the end.
  EXPECT_EQ(std::vector<int>(with.begin(), with.begin() + 3), (std::vector<int>{64, 80, 128}));
  with = sizesOf(CustomAudioDeviceSettingsPanel::bufferSizeItems(sixteens, 4096, 48000, step));
  EXPECT_EQ(with.back(), 4096);
  // No multiples of the step (or just one): every size, up to 33; a rate of 0 reads as 48 kHz.
  const juce::Array<int> odd{100, 200, 300};
  EXPECT_EQ(sizesOf(CustomAudioDeviceSettingsPanel::bufferSizeItems(odd, 100, 0, step)),
            (std::vector<int>{100, 200, 300}));
  EXPECT_EQ(CustomAudioDeviceSettingsPanel::bufferSizeItems(odd, 100, 0, step)[0].second,
            "100 samples (2.1 ms)");
  // The step is passed by reference and can be changed: a step of 0 comes back as 64.
  step = 0;
  CustomAudioDeviceSettingsPanel::bufferSizeItems(odd, 100, 0, step);
  EXPECT_EQ(step, 64);

  // An odd last channel still makes a row, with nothing after the plus sign. When both names of a
  // pair start alike, ignoring case, the shared part is written once, so "Out 1" and "out 2"
  // become "Out 1 + 2".
  EXPECT_EQ(CustomAudioDeviceSettingsPanel::stereoPairNames({"A", "B", "C"}),
            juce::StringArray({"A + B", "C + "}));
  EXPECT_EQ(CustomAudioDeviceSettingsPanel::stereoPairNames({"Out 1", "out 2"}),
            juce::StringArray({"Out 1 + 2"}));
}

TEST_F(DevicesPage, OneTypeHasNoTypeBoxAndTheChannelPairsFollowTheSetup) {
  spec->channels = {"A", "B", "C"};
  makeDevices({{"Fake", true}});
  openDevice("Fake", "Out B");
  CustomAudioDeviceSelectorComponent selector(am(), 0, 0, 1, 4, 1.0f, 64);
  selector.setSize(500, 400);
  EXPECT_EQ(selector.deviceTypeBox(), nullptr);
  CustomAudioDeviceSettingsPanel* panel = selector.settingsPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->getY(), 15);
  EXPECT_EQ(panel->outputDeviceLabel()->getText(), "Output:");
  EXPECT_EQ(panel->outputDeviceBox()->getText(), "Out B");
  EXPECT_TRUE(panel->testButton()->isEnabled());
  ASSERT_NE(panel->outputChannelList(), nullptr);
  EXPECT_EQ(panel->outputChannelList()->items(), juce::StringArray({"A + B", "C + "}));
  EXPECT_EQ(panel->sampleRateBox()->getText(), "48000 Hz");
  EXPECT_EQ(panel->bufferSizeBox()->getNumItems(), 2);

  // The second pair joins the first (two pairs at most), then the first goes.
  auto& list = *panel->outputChannelList();
  EXPECT_TRUE(list.isRowActive(0));
  list.flipRow(1);
  EXPECT_TRUE(list.isRowActive(0) && list.isRowActive(1));
  list.flipRow(0);
  EXPECT_FALSE(list.isRowActive(0));
  EXPECT_TRUE(list.isRowActive(1));
  // Each pair owns two bits: the first pair bits 0 and 1, the second bits 2 and 3. Both bits of
  // the second pair are set, although this device has three channels.
  EXPECT_EQ(am().getAudioDeviceSetup().outputChannels.toInteger(), 0b1100);

  // A device that fails to open is reported; the boxes then show what really runs.
  spec->refused.add("Out A");
  // Capturing must begin before the selection. The notification is synchronous, so the failed
  // opening and its message both happen inside setSelectedId().
  testing::internal::CaptureStderr();
  panel->outputDeviceBox()->setSelectedId(1, juce::sendNotificationSync);
  EXPECT_EQ(panel->lastError(), "busy: Out A");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error when trying to open audio device!"),
            std::string::npos);
  // JUCE's change broadcasts are normally delivered later by the message loop. The tests deliver
  // them by hand, so the boxes are up to date before they are read.
  am().dispatchPendingMessages();
  // After the refusal either nothing runs, shown as id -1, or the earlier device does. Ids count
  // from 1, so "Out B" is 2.
  EXPECT_EQ(panel->outputDeviceBox()->getSelectedId(),
            am().getCurrentAudioDevice() == nullptr ? -1 : 2);
  openDevice("Fake", "Out B");
  am().dispatchPendingMessages();
  EXPECT_EQ(panel->outputDeviceBox()->getText(), "Out B");

  // Choosing "<< none >>" closes the device: no rate or size boxes are left.
  panel->outputDeviceBox()->setSelectedId(-1, juce::sendNotificationSync);
  am().dispatchPendingMessages();
  EXPECT_EQ(am().getCurrentAudioDevice(), nullptr);
  EXPECT_EQ(panel->sampleRateBox(), nullptr);
  EXPECT_FALSE(panel->testButton()->isEnabled());
}

TEST_F(DevicesPage, TheJackTypeHasADeviceBoxWithoutChannelsAndZoomScalesTheRows) {
  makeDevices({{"ALSA", true}, {"JACK", false}});
  // The spec is filled in after makeDevices() but before openDevice(), which is the first to ask
  // for the types.
  spec->devices = {"Auto-connect ON", "Auto-connect OFF"};
  spec->sizes = {1024};
  spec->defaultSize = 1024;
  openDevice("JACK", "Auto-connect ON");
  CustomAudioDeviceSelectorComponent selector(am(), 0, 0, 1, 4, 1.5f, 64);
  selector.setSize(600, 500);
  ASSERT_NE(selector.deviceTypeBox(), nullptr);
  EXPECT_EQ(selector.deviceTypeBox()->getText(), "JACK");
  CustomAudioDeviceSettingsPanel* panel = selector.settingsPanel();
  EXPECT_EQ(panel->getY(), 22 + 36 + 27);  // 15 S + 24 S + 3 (6 S), each truncated
  EXPECT_EQ(panel->outputDeviceLabel()->getText(), "Device:");
  // The two devices and the "<< none >>" entry make three.
  EXPECT_EQ(panel->outputDeviceBox()->getNumItems(), 3);
  EXPECT_EQ(panel->outputDeviceBox()->getHeight(), 36);
  EXPECT_EQ(panel->outputChannelList(), nullptr);
  EXPECT_EQ(panel->bufferSizeBox()->getNumItems(), 1);
  EXPECT_EQ(panel->bufferSizeBox()->getText(), "1024 samples (21.3 ms)");

  // Choosing ALSA in the type box rebuilds the panel for it (closed first: the framework
  // waits a while after closing a device when it changes the type).
  am().closeAudioDevice();
  selector.deviceTypeBox()->setSelectedId(1, juce::sendNotificationSync);
  EXPECT_EQ(am().getCurrentAudioDeviceType(), "ALSA");
  // The panel is fetched from the selector again because the change of type replaced it. The
  // `panel` pointer from above must not be used from here on.
  EXPECT_EQ(selector.settingsPanel()->outputDeviceLabel()->getText(), "Output:");
}

TEST_F(DevicesPage, MidiInputsTickAndTheListGrowsToItsCap) {
  makeDevices({{"Fake", true}}, {"Keys"});
  page.reset(createDevicesPanel(&Console::get().ui(), *devices));
  page->setSize(540, 400);
  auto& panel = *dynamic_cast<DevicesSelectorPanel*>(page->getViewedComponent());
  MidiInputSelector& inputs = panel.midiSelector();
  EXPECT_TRUE(devices->midiDeviceManager().isRescanTimerRunning());
  // Row 0 stands for listening to all inputs, and the inputs follow from row 1, so one input makes
  // two rows.
  EXPECT_EQ(inputs.getNumRows(), 2);
  EXPECT_EQ(inputs.getHeight(), 82);  // 2 + 20 x (2 + 2)
  EXPECT_EQ(inputs.getX(), static_cast<int>(0.35f * panel.getWidth()));
  EXPECT_EQ(panel.audioSelector().getY(), 82 + 8);
  EXPECT_EQ(panel.getHeight(), panel.audioSelector().getBottom());

  // Off, listening to all dims and ticks every opened input.
  EXPECT_FALSE(inputs.isRowTicked(1));
  inputs.toggleRow(1);
  EXPECT_TRUE(inputs.isRowTicked(1));
  EXPECT_EQ(devices->midiDeviceManager().enabledNames, juce::StringArray({"Keys"}));
  inputs.toggleRow(1);
  EXPECT_FALSE(inputs.isRowTicked(1));
  EXPECT_TRUE(devices->midiDeviceManager().enabledNames.isEmpty());
  // Toggling row 0 turns on listening to all. Row 1 then shows as ticked although enabledNames is
  // empty, and it is disabled because its own tick has no effect meanwhile.
  inputs.toggleRow(0);
  EXPECT_TRUE(devices->midiDeviceManager().listenAll);
  EXPECT_TRUE(inputs.isRowTicked(1));
  EXPECT_FALSE(inputs.isRowEnabled(1));
  inputs.toggleRow(9);  // past the last input: nothing

  midi->names = {"K1", "K2", "K3", "K4", "K5", "K6", "K7", "K8", "K9", "K10"};
  devices->midiDeviceManager().rescanDeviceList();
  // The callbacks are called directly in place of the message loop: the selector takes in the new
  // inputs, then the panel lays itself out again. Eleven rows would need 2 + 20 x 13 = 262 pixels,
  // so the height stops at its cap of 100.
  inputs.changeListenerCallback(nullptr);
  panel.timerCallback();
  EXPECT_EQ(inputs.getHeight(), 100);

  page.reset();
  // The rescan timer runs only as long as the page exists, so closing the page must stop it.
  EXPECT_FALSE(devices->midiDeviceManager().isRescanTimerRunning());
}

TEST_F(DevicesPage, TheRescannerBroadcastsWhenOutputDevicesComeOrGo) {
  makeDevices({{"Fake", true}});
  openDevice("Fake", "Out A");
  struct Counter : juce::ChangeListener {
    void changeListenerCallback(juce::ChangeBroadcaster*) override { ++count; }
    int count = 0;
  } counter;
  am().addChangeListener(&counter);
  DevicesSelectorPanel::AutoRescanDeviceList rescanner(am());
  const auto tick = [&] {
    // The rescanner's broadcast is only queued by its timer callback. Delivering it at once lets
    // the counter show what each tick caused.
    rescanner.timerCallback();
    am().dispatchPendingMessages();
  };
  tick();  // the first look remembers
  tick();
  EXPECT_EQ(counter.count, 0);
  spec->devices.add("USB Interface");
  tick();
  EXPECT_EQ(counter.count, 1);
  // The counter is a local object while the manager belongs to the fixture. Left registered, it
  // would be a dangling listener when the manager next broadcasts.
  am().removeChangeListener(&counter);
}

TEST_F(DevicesPage, TheOptionsDialogShowsThePageUnderDevices) {
  makeDevices({{"Fake", true}});
  // The factory is process-wide and captures this fixture, so it has to be cleared before the
  // fixture goes. Without a factory the dialog has no Devices page, and its first tab is "MIDI",
  // as the end of the test checks.
  setDevicesPageFactory([this](UILink& link) { return createDevicesPanel(&link, *devices); });
  std::unique_ptr<juce::Component> dialog(createOptionsPanel(&Console::get().ui()));
  auto* options = dynamic_cast<KvlOptionsPanel*>(dialog.get());
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->tabButtons().front()->getName(), "Devices");
  options->selectTab("Devices");
  EXPECT_NE(dynamic_cast<DevicesSelectorPanelViewport*>(options->currentPage()), nullptr);
  dialog.reset();
  setDevicesPageFactory({});
  dialog.reset(createOptionsPanel(&Console::get().ui()));
  EXPECT_EQ(dynamic_cast<KvlOptionsPanel*>(dialog.get())->tabButtons().front()->getName(), "MIDI");
}

// The page as the options dialog shows it, listing the devices of a test ALSA configuration.
TEST(DevicesPageSnapshot, ListsTheDevicesOfATestAlsaConfiguration) {
  Console::get();
  test::AlsaHome home;
  // The null type accepts audio and discards it, so these devices open without a sound card. The
  // hint with "show on" is what puts studio and phones among the listed names, under their
  // descriptions.
  home.writeConfig(
      "pcm.null { type null }\n"
      "pcm.!default { type plug; slave.pcm \"null\" }\n"
      "pcm.studio { type null; hint { show on; description \"Studio monitors\" } }\n"
      "pcm.phones { type null; hint { show on; description \"Headphones\" } }\n");
  auto midi = std::make_shared<test::FakeMidiInputs>();
  midi->names = {"Great manual", "Swell manual", "Pedalboard"};
  AudioAndMidiDeviceManager::Options options;
  options.midiInputs = midi->backend();
  AudioAndMidiDeviceManager devices(std::move(options));
  devices.midiDeviceManager().listenAll = false;
  devices.midiDeviceManager().enabledNames = {"Great manual", "Pedalboard"};
  juce::AudioDeviceManager& am = devices.audioDeviceManager();
  am.getAvailableDeviceTypes();
  am.setCurrentAudioDeviceType("ALSA", true);
  juce::AudioIODeviceType* alsa = am.getCurrentDeviceTypeObject();
  ASSERT_NE(alsa, nullptr);
  // JUCE requires a scan before the names are asked for. The false below asks for outputs rather
  // than inputs.
  alsa->scanForDevices();
  const juce::StringArray names = alsa->getDeviceNames(false);
  EXPECT_TRUE(names.contains("Studio monitors")) << names.joinIntoString(", ");
  juce::AudioDeviceManager::AudioDeviceSetup setup = am.getAudioDeviceSetup();
  setup.outputDeviceName = "Studio monitors";
  setup.sampleRate = 48000;
  setup.bufferSize = 512;
  EXPECT_EQ(am.setAudioDeviceSetup(setup, true), "");

  std::unique_ptr<juce::Component> dialog;
  setDevicesPageFactory([&devices](UILink& link) { return createDevicesPanel(&link, devices); });
  dialog.reset(createOptionsPanel(&Console::get().ui()));
  auto* options2 = dynamic_cast<KvlOptionsPanel*>(dialog.get());
  options2->selectTab("Devices");
  auto* page = dynamic_cast<DevicesSelectorPanelViewport*>(options2->currentPage());
  ASSERT_NE(page, nullptr);
  auto* panel = dynamic_cast<DevicesSelectorPanel*>(page->getViewedComponent());
  // No message loop runs the panel's timer here, so it is called once by hand to bring the layout
  // up to date before the picture is taken.
  panel->timerCallback();
  auto* settings = panel->audioSelector().settingsPanel();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->outputDeviceBox()->getText(), "Studio monitors");
  // Three inputs plus the row for listening to all.
  EXPECT_EQ(panel->midiSelector().getNumRows(), 4);
  writePng(*dialog, "devices_panel.png");
  // The dialog's page uses the local device manager, and the factory holds a reference to it. The
  // dialog is destroyed and the factory cleared while the manager still exists, and then the
  // device is closed.
  dialog.reset();
  setDevicesPageFactory({});
  am.closeAudioDevice();
}

}  // namespace
}  // namespace vesk
