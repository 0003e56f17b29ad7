/*
 * Holds the main window and the pieces around it: the content that takes its size from the
 * console, the notice about a missing audio device, the menus and the panels. Much of the work is
 * driven by a timer of 100 ms, which follows the screen, refits the zoom, pulls the window back on
 * screen and opens or closes the notice. A zoom change travels from the console through the
 * content's layout to followZoom, which resizes the menu bar and rebuilds what lies beside or over
 * the console. Menu ids carry an index or take number on top of a base, and the selection handler
 * reads it back.
 */
#include "standalone/standalone_gui.h"

#include <cmath>

#include "bas/error.h"
#include "bas/i18n.h"
#include "bas/string_utils.h"
#include "plugin/brovane_juce_gui.h"
#include "plugin/brovane_juce_plugin.h"
#include "plugin/detachable_window_manager.h"
#include "plugin/front_panel.h"
#include "plugin/gui_utils.h"
#include "plugin/look_and_feel.h"
#include "plugin/notifications.h"
#include "plugin/options_panel.h"
#include "plugin/persistent_config.h"
#include "plugin/ui_res.h"
#include "plugin/ui_theme.h"
#include "plugin/xui.h"
#include "standalone/bounce_task.h"
#include "standalone/export_dialog.h"
#include "standalone/export_settings.h"
#include "standalone/midi_auto_record.h"
#include "standalone/playlist_component.h"
#include "standalone/playlist_manager.h"
#include "standalone/total_midi_recall.h"
#include "standalone/transport.h"
#include "standalone/transport_services.h"
#include "standalone/x_window_place.h"

namespace vesk {

namespace {

using Status = AudioAndMidiDeviceManager::WatchDog::Status;

constexpr const char* kLastMidiFileKey = "last_midi_file";
constexpr const char* kArchivePanelName = "midi_archives";
// The archive's "no upper age bound".
constexpr double kNoAgeBound = 1576800000;

// Rounds to the nearest pixel, halves away from zero: 14 at zoom 1.25 is 17.5 and gives 18.
int scaled(float value, float zoom) { return static_cast<int>(std::lround(value * zoom)); }

// A link without a hierarchy counts as unzoomed.
float uiZoom(const UILink& link) {
  UIHierarchy* hierarchy = link.getUIHierarchy();
  return hierarchy != nullptr ? hierarchy->getZoom() : 1.0f;
}

juce::String escaped(const juce::String& text) {
  return juceStringFromUtf8(escapeHtml(text.toStdString()).c_str());
}

}  // namespace

juce::String juceStringFromUtf8(const char* text) {
  return text != nullptr ? juce::String::fromUTF8(text) : juce::String();
}

// The levels may come in any order, and every size must fit the room at a level for it to count.
// With levels 0.75, 1 and 1.5, a room of 1000 by 700 and one window of 472 by 592, 1.5 needs 708
// by 888 and fails, so 1 is returned. When none fits the smallest level is returned, here 0.75,
// and an empty list gives 0.
float largestFittingZoom(const std::vector<ZoomLevel>& levels, juce::Point<int> room,
                         const std::function<std::vector<juce::Point<int>>(float)>& sizesAt) {
  float best = 0.0f, smallest = 0.0f;
  for (const ZoomLevel& level : levels) {
    if (smallest == 0.0f || level.zoom < smallest) smallest = level.zoom;
    bool fits = true;
    for (const juce::Point<int>& size : sizesAt(level.zoom))
      fits = fits && size.x <= room.x && size.y <= room.y;
    if (fits && level.zoom > best) best = level.zoom;
  }
  return best > 0.0f ? best : smallest;
}

// Below zoom 1 the height stays at 24, and above it any fraction is rounded up: 1.1 gives 26.4 and
// so 27.
int menuBarHeightAt(float zoom) {
  // The bar's font is 14 pixels at zoom 1 (the look and feel's): 24 leaves it its margins.
  return std::max(24, static_cast<int>(std::ceil(24.0f * zoom)));
}

// ---------------------------------------------------------------------------------------------

ScreenSaverPrevent::ScreenSaverPrevent(std::function<void(bool)> setEnabled)
    : setScreenSaverEnabled_(std::move(setEnabled)) {
  // The switch can be passed in by the caller; an empty one falls back to the desktop's.
  if (!setScreenSaverEnabled_)
    setScreenSaverEnabled_ = [](bool on) { juce::Desktop::setScreenSaverEnabled(on); };
}

// Each tick uses up the activity mark, so the screen saver stays off only while noteActivity is
// called again and again. One marked tick turns it off and restarts the idle count; more than
// kIdleTicks unmarked ticks in a row turn it on again.
void ScreenSaverPrevent::timerCallback() {
  if (activitySeen) {
    if (!suspended) {
      setScreenSaverEnabled_(false);
      suspended = true;
    }
    idleTicks = 0;
    activitySeen = false;
    return;
  }
  ++idleTicks;
  // The suspended flag keeps this from switching on a screen saver that was not switched off here,
  // and from doing so on every idle tick.
  if (idleTicks > kIdleTicks && suspended) {
    setScreenSaverEnabled_(true);
    suspended = false;
  }
}

// ---------------------------------------------------------------------------------------------

StandaloneContent::StandaloneContent(UILink* ui, StandaloneGUI* window)
    : UILink(ui), window_(window) {}

// The size runs from the inside out: the editor decides its own, the content takes it over, and
// the window fits itself to the content. Without an editor the remembered bounds and panel
// position are cleared.
void StandaloneContent::layout() {
  if (editor_ == nullptr) {
    editorBounds_ = {};
    panelPosition_ = {};
    return;
  }
  editor_->setTopLeftPosition(0, 0);
  editorBounds_ = editor_->getBounds();
  setSize(editorBounds_.getWidth(), editorBounds_.getHeight());

  juce::Point<int> panel;
  if (auto* gui = dynamic_cast<BrovaneJuceGUI*>(editor_))
    if (gui->frontPanel() != nullptr) panel = editor_->getLocalPoint(gui->frontPanel(), panel);
  // When the front panel shifts inside the editor, the window moves the opposite way, so the panel
  // stays where it was on the screen. If the panel goes from x 0 to x 200, the window moves 200
  // pixels left. Before the window is on the desktop there is no place to keep and the move is
  // skipped.
  if (panel != panelPosition_) {
    juce::Component* top = getTopLevelComponent();
    if (top != nullptr && top != this && top->isOnDesktop())
      top->setTopLeftPosition(top->getScreenPosition() + panelPosition_ - panel);
  }
  if (DetachableWindowManager* windows = getDetachableWindowManager())
    windows->setMainComponent(nullptr);
  // Stored before followZoom, which can resize the window and so run this method again; the nested
  // run must find no difference, or the window would be moved twice.
  panelPosition_ = panel;
  // A new zoom reaches the console first; the panels beside it follow.
  if (window_ != nullptr) window_->followZoom();
}

// The editor changing its own size is what starts a new layout. Setting its position to the corner
// it already has changes nothing, so this does not repeat itself.
void StandaloneContent::childBoundsChanged(juce::Component* child) {
  if (child != nullptr && child == editor_) layout();
}

// ---------------------------------------------------------------------------------------------

NoAudioDeviceNotification::NoAudioDeviceNotification(UILink* ui,
                                                     AudioAndMidiDeviceManager* devices)
    : UILink(ui), text_(std::make_unique<PicoHtmlComponent>()), deviceManager_(devices) {
  // Built from the top down: the width is fixed at 400 scaled pixels, the text is fitted to that
  // width, and the button and total height follow from where the text ends. The zoom is read once,
  // so a zoom change needs a new notice, which followZoom makes.
  const float z = uiZoom(*this);
  const int w = scaled(400, z);
  const float margin = static_cast<float>(scaled(20, z));
  // The height of 1 stands in until fitHeight has measured the text at this width.
  text_->setBounds(0, 0, w, 1);
  text_->setMargins(margin, margin, margin, margin);
  text_->setJustification(64);
  text_->setDefaultFont(juce::Font(static_cast<float>(scaled(14, z))));
  text_->setURLHandler(&noLinks_);
  if (UIHierarchy* hierarchy = getUIHierarchy())
    text_->setDefaultColour(hierarchy->getColour("menu_fg"));
  addAndMakeVisible(*text_);

  button_ = std::make_unique<ZTextButton>(kButtonText);
  button_->addListener(this);
  addAndMakeVisible(*button_);

  juce::String type, name;
  if (deviceManager_ != nullptr) {
    // Without a saved setup both names stay empty, and the message then asks the user to choose a
    // device.
    if (const juce::XmlElement* setup = deviceManager_->autoRecover().savedSetup()) {
      type = setup->getStringAttribute("deviceType");
      name = setup->getStringAttribute("audioOutputDeviceName");
    }
  }
  const int types = deviceManager_ != nullptr
                        ? deviceManager_->audioDeviceManager().getAvailableDeviceTypes().size()
                        : 0;
  const juce::String html = message(type, name, types);
  if (text_->getText() != html) text_->setText(html);
  text_->fitHeight();

  const int b = scaled(24, z);
  button_->changeWidthToFitText(b);
  const int textBottom = text_->getBottom();
  // Places the button directly under the text: at zoom 1, text ending at 120 puts the button's
  // centre at 132.
  button_->setCentrePosition(w / 2, textBottom + b / 2);
  setSize(w, textBottom + button_->getHeight() + 24);
}

NoAudioDeviceNotification::~NoAudioDeviceNotification() { button_->removeListener(this); }

// The cases are tested in order. An empty name means that no device was chosen, whatever the type.
// JACK gets a sentence without a device name. Otherwise the device is named, and its type is added
// when at least two types exist, since with one it would tell the user nothing.
juce::String NoAudioDeviceNotification::message(const juce::String& type, const juce::String& name,
                                                int typeCount) {
  if (name.isEmpty())
    return tr("You have <b>no audio device</b> currently selected.<br/> Before using "
              "%{PRODUCT_NAME}, you first need to choose which audio device (sound card) you "
              "want to use, and plug your MIDI keyboard if you have one.")
        .replace("%{PRODUCT_NAME}", "Sorvanta Ember");
  if (type == "JACK")
    return "<p align='center'><b>" + tr("JACK has stopped working.") + "</b></p>";
  const juce::String sentence =
      typeCount < 2
          ? tr("The device %{DEVICE_NAME} is not available or has stopped working.")
          : tr("The %{DEVICE_TYPE} device %{DEVICE_NAME} is not available or has stopped "
               "working.");
  // Names come from the system's device lists and the preferences: shown as text, never markup.
  return "<b>" +
         sentence.replace("%{DEVICE_TYPE}", escaped(type))
             .replace("%{DEVICE_NAME}", "<i>" + escaped(name) + "</i>") +
         "</b>";
}

void NoAudioDeviceNotification::paint(juce::Graphics& g) {
  if (KvlLookAndFeel::hasInstance())
    KvlLookAndFeel::getInstance().drawDialogFrame(g, getLocalBounds());
}

void NoAudioDeviceNotification::buttonClicked(juce::Button* button) {
  if (button == button_.get()) showOptionsDialog(0, "Devices");
}

// ---------------------------------------------------------------------------------------------

StandaloneGUI::StandaloneGUI(const juce::String& title, BrovaneJucePlugin* processor,
                             AudioAndMidiDeviceManager* devices, Transport* transport,
                             TransportServices* services)
    : juce::DocumentWindow(title, juce::Colours::black,
                           juce::DocumentWindow::minimiseButton |
                               juce::DocumentWindow::closeButton,
                           false),
      processor_(processor),
      deviceManager_(devices),
      transport_(transport),
      services_(services) {
  // Null when the processor has some other UI manager, hence the checks throughout this class.
  uiManager_ = dynamic_cast<BrovaneUIManager*>(processor_->getUIManager());
  // This acquisition is matched by the release in the destructor.
  config_ = PersistentConfig::acquire(nullptr);

  setUsingNativeTitleBar(true);
  setResizable(false, false);
  // The console is built at once at a zoom the screen takes.
  fitZoomToScreen();

  editor_.reset(dynamic_cast<BrovaneJuceGUI*>(processor_->createEditor()));
  if (uiManager_ != nullptr) uiManager_->setStandaloneGUI(this);

  if (uiManager_ != nullptr && uiManager_->getCommandManager() != nullptr) {
    juce::ApplicationCommandManager* commands = uiManager_->getCommandManager();
    commands->registerAllCommandsForTarget(this);
    commands->registerAllCommandsForTarget(juce::JUCEApplication::getInstance());
  }
  if (uiManager_ != nullptr && uiManager_->getKeyListener() != nullptr)
    addKeyListener(uiManager_->getKeyListener());

  content_ = std::make_unique<StandaloneContent>(uiManager_, this);
  if (editor_ != nullptr) {
    content_->setEditor(editor_.get());
    content_->addAndMakeVisible(*editor_);
    // Gives the content its size before the window is fitted to it below.
    content_->layout();
  }
  // The bar is set before the content, so its height is counted when the window takes the
  // content's size.
  setMenuBar(this, menuBarHeightAt(uiManager_ != nullptr ? uiZoom(*uiManager_) : 1.0f));
  // The window does not own the content; content_ does, and the destructor detaches it before
  // deleting it.
  setContentNonOwned(content_.get(), true);

  // The base class was told not to do this itself, so the native window is created with title bar
  // style, menu and content already in place.
  addToDesktop();
  if (UIRes::hasInstance()) {
    UITheme theme;
    theme.path = "default";
    const juce::Image icon =
        UIRes::getInstance().getImage("svt_icon_small.png", theme, {}, 1.0f, 1.0f, true);
    if (icon.isValid()) setIcon(icon);
  }

  if (deviceManager_ == nullptr) internalError("standalone/standalone_gui.cc", 255);
  // Opening a device may hold the message thread past the three seconds after which the
  // framework drops the windows' buffers; the framework paints the pixel asked for here before
  // it would drop them, so that no window moves and no open menu closes when a device comes.
  deviceManager_->setAfterDevicesChanged(&keepWindowBuffers);
  // The present status is read and marked due at once, so a device that already stopped before the
  // window existed gets its notice from the call below, without waiting for a signal.
  deviceStatus_ = deviceManager_->watchDog().status();
  statusPending_ = 1;
  deviceManager_->watchDog().statusSignal.connect(this, &StandaloneGUI::onWatchDogStatus);
  updateNoAudioNotification();

  // Gives true when the user picks Delete. It is held as a replaceable function, and with an empty
  // one menuItemSelected deletes without asking.
  confirmDeleteArchive = [] {
    return juce::AlertWindow::showOkCancelBox(
        juce::MessageBoxIconType::WarningIcon, "Delete the MIDI archive",
        "Every archived take that is not in the playlist will be deleted for good.", "Delete",
        "Keep", nullptr, nullptr);
  };

  // The zoom the window was built at; followZoom compares against it and reacts to a difference.
  if (uiManager_ != nullptr) zoom_ = uiZoom(*uiManager_);
  screenSaver_ = std::make_unique<ScreenSaverPrevent>();
  screenSaver_->startTimer(ScreenSaverPrevent::kTickMilliseconds);
  startTimer(100);
}

// Undone in order of dependence. The timer stops first because its callback uses most members. The
// menu bar and the export dialog call back into this object, so they go while it is whole. The
// content is detached from the window before the editor and the content are deleted.
StandaloneGUI::~StandaloneGUI() {
  stopTimer();
  if (deviceManager_ != nullptr) deviceManager_->setAfterDevicesChanged(nullptr);
  setMenuBar(nullptr);
  exportDialog_.reset();
  clearContentComponent();
  if (uiManager_ != nullptr) uiManager_->setStandaloneGUI(nullptr);
  editor_.reset();
  content_.reset();
  screenSaver_.reset();
  if (config_ != nullptr) config_->release();
}

void StandaloneGUI::resized() {
  juce::DocumentWindow::resized();
  // The content does not exist yet while the constructor sets up the title bar and fits the zoom.
  if (content_ != nullptr && isUsingNativeTitleBar()) content_->layout();
}

void StandaloneGUI::moved() {
  juce::DocumentWindow::moved();
  // Passing false keeps the many calls during a drag from counting as settled time.
  keepOnScreen(false);
}

void StandaloneGUI::closeButtonPressed() { juce::JUCEApplicationBase::quit(); }

void StandaloneGUI::timerCallback() {
  // Menus open under their titles only where the framework knows the window's real place.
  followPlaceOnServer(*this);
  // Once a second: the framework's buffers of the program's windows are kept, so that no
  // window manager moves them after a pause (see keepWindowBuffers).
  if (++ticksSinceBuffersKept_ >= 10) {
    ticksSinceBuffersKept_ = 0;
    keepWindowBuffers();
  }
  updateNoAudioNotification();
  // The window manager tells its frame once the window shows, and the window may go to
  // another screen: the zoom is fitted again to what changed.
  juce::BorderSize<int> frame;
  if (juce::ComponentPeer* peer = getPeer())
    if (const auto size = peer->getFrameSizeIfPresent()) frame = *size;
  const juce::Rectangle<int> area = workArea();
  // fitZoomToScreen stores the area and frame it used, so this fires once per change and not on
  // every tick.
  if (area != fittedArea_ || frame != fittedFrame_) fitZoomToScreen();
  keepOnScreen(true);
  if (transport_ != nullptr && transport_->recorder != nullptr) {
    const MidiAutoRecord& recorder = *transport_->recorder;
    // No note-on yet leaves the time at 0, which is not activity.
    if (recorder.lastNoteOnTime > 0 && recorder.viewClock < recorder.lastNoteOnTime + 5.0)
      screenSaver_->noteActivity();
  }
}

juce::ApplicationCommandTarget* StandaloneGUI::getNextCommandTarget() {
  return uiManager_ != nullptr ? uiManager_->getCommandTarget() : nullptr;
}

void StandaloneGUI::getAllCommands(juce::Array<juce::CommandID>& commands) {
  commands.add(kDoNothingCommand);
}

void StandaloneGUI::getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& info) {
  if (id == kDoNothingCommand) info.setInfo("Do nothing", "Do nothing", tr("Sequencer"), 0);
}

// True tells JUCE that the command was handled here; for others it goes on looking.
bool StandaloneGUI::perform(const InvocationInfo& info) {
  return info.commandID == kDoNothingCommand;
}

// ---------------------------------------------------------------------------------------------
// Menus

juce::StringArray StandaloneGUI::getMenuBarNames() {
  // The positions are used as the menu index in getMenuForIndex and menuItemSelected, so a new
  // title has to be matched by a change in both.
  return {tr("File"), tr("Edit"), tr("Window"), tr("Help")};
}

// Menus are built afresh each time one is asked for, so recent files, takes and the ticked zoom
// are up to date without any bookkeeping.
juce::PopupMenu StandaloneGUI::getMenuForIndex(int index, const juce::String&) {
  juce::PopupMenu menu;
  switch (index) {
    case 0: {
      juce::PopupMenu recent;
      // Shows file names without folders and leaves out files that no longer exist. An id is the
      // base plus the position in the whole list, so skipped files do not shift the others and
      // getFile finds the right one.
      getRecentMidiFiles().createPopupMenuItems(recent, kRecentMidiBase, false, true);
      if (recent.getNumItems() > 0) {
        recent.addSeparator();
        recent.addItem(kClearRecentMidi, "Clear the list");
      }
      menu.addSubMenu("Open a recent MIDI file", recent, recent.getNumItems() > 0);

      juce::PopupMenu takes;
      TotalMidiRecall* archive = transport_ != nullptr ? transport_->archive.get() : nullptr;
      if (archive != nullptr) {
        const size_t count = std::min<size_t>(archive->recent.size(), archive->recentLimit);
        for (size_t i = 0; i < count; ++i) {
          // A number outside 1 to kMaxTakeNumber would give an id outside the range that
          // menuItemSelected turns back into a take.
          const TotalMidiRecall::Entry& e = archive->recent[i];
          // The item carries the take's number, which is what the transport loads it by.
          if (e.number <= 0 || e.number > kMaxTakeNumber) continue;
          // The entry's start is in seconds and JUCE's Time takes milliseconds: 1.5 becomes 1500.
          const juce::Time start(static_cast<juce::int64>(e.start * 1000.0));
          const juce::String text = start.toString(true, true, false, true) + "  (" +
                                    juce::String(e.notes) + " notes, " +
                                    juce::String(e.duration, 1) + " s)";
          takes.addItem(kTakeBase + e.number, text);
        }
      }
      menu.addSubMenu("Load an archived take", takes, takes.getNumItems() > 0);
      menu.addItem(kOpenRecentTakes, "Open the recent takes as the playlist",
                   takes.getNumItems() > 0);
      menu.addItem(kArchivePanel, juce::String::fromUTF8("MIDI archive\xe2\x80\xa6"));
      menu.addSeparator();
      menu.addItem(kExportAudio, juce::String::fromUTF8("Export audio\xe2\x80\xa6"));
      menu.addSeparator();
      menu.addItem(kDeleteArchive, juce::String::fromUTF8("Delete the whole archive\xe2\x80\xa6"),
                   archive != nullptr);
      break;
    }
    case 2: {
      if (uiManager_ != nullptr) {
        // The position in this list becomes the item's id, and the same list is indexed again on
        // selection.
        const std::vector<ZoomLevel>& levels = uiManager_->getZoomLevels();
        // The user's choice is ticked, also where the screen limits it.
        const float chosen = uiManager_->manager != nullptr ? uiManager_->manager->storedZoom()
                                                           : uiZoom(*uiManager_);
        for (size_t i = 0; i < levels.size(); ++i)
          menu.addItem(kZoomBase + static_cast<int>(i), zoomItemText(i), true,
                       std::abs(levels[i].zoom - chosen) < 0.001f);
        menu.addSeparator();
      }
      menu.addItem(kPlaylistPanel, "MIDI playlist");
      break;
    }
    case 3:
      menu.addItem(kAbout, juce::String::fromUTF8("About Sorvanta Ember\xe2\x80\xa6"));
      break;
    default:
      break;  // Edit has nothing yet
  }
  // The framework's menu bar counts a menu as open until its window closes, and a menu without
  // items opens no window: the bar would wait for it for good and take no click on a title
  // again. A menu with nothing to offer shows one greyed line instead.
  if (menu.getNumItems() == 0) menu.addItem(kDoNothingCommand, tr("(empty)"), false);
  return menu;
}

// About is handled first, whatever the menu. Other ids are judged within their own menu, and ids
// that carry a value are recognised by their range and reduced by the base to get the index or
// take number back.
void StandaloneGUI::menuItemSelected(int itemId, int topLevelMenuIndex) {
  if (itemId == kAbout) {
    if (uiManager_ != nullptr) uiManager_->showOptionsDialog(0, "About");
    return;
  }
  if (topLevelMenuIndex == 0) {
    if (itemId == kClearRecentMidi) {
      config_->getPropertiesFile().removeValue(kRecentMidiKey);
      menuItemsChanged();
    } else if (itemId == kDeleteArchive) {
      if (!confirmDeleteArchive || confirmDeleteArchive()) deleteArchive();
    } else if (itemId == kOpenRecentTakes) {
      if (transport_ == nullptr) return;
      TotalMidiRecall& archive = *transport_->archive;
      juce::StringArray files;
      for (const TotalMidiRecall::Entry& e : archive.recent) {
        // The same limit as in the menu, so the playlist holds no takes beyond those offered
        // there.
        if (static_cast<uint64_t>(files.size()) >= archive.recentLimit) break;
        files.add(juceStringFromUtf8(e.path.str().c_str()));
      }
      // The takes replace the playlist but stay out of the recent files and out of the remembered
      // last file.
      openMidiFiles(files, false, true);
      showPlaylistPanel(0);
    } else if (itemId == kArchivePanel) {
      showArchivePanel();
    } else if (itemId == kExportAudio) {
      showExportDialog();
    } else if (itemId >= kRecentMidiBase && itemId <= kRecentMidiBase + 100000000) {
      // The list is read again from the preferences. A position outside it gives an empty file,
      // and nothing is opened.
      const juce::File file = getRecentMidiFiles().getFile(itemId - kRecentMidiBase);
      if (file != juce::File()) openMidiFiles({file.getFullPathName()}, true, true);
    } else if (itemId >= kTakeBase && itemId <= kTakeBase + kMaxTakeNumber) {
      if (transport_ == nullptr) return;
      transport_->loadTake(itemId - kTakeBase);
      transport_->stop();
      // The loaded take stands in the playlist under its name, where it is played from.
      showPlaylistPanel(0);
    }
    return;
  }
  if (topLevelMenuIndex == 2) {
    if (itemId == kPlaylistPanel) {
      showPlaylistPanel(2);
    } else if (uiManager_ != nullptr && itemId >= kZoomBase) {
      const std::vector<ZoomLevel>& levels = uiManager_->getZoomLevels();
      const size_t i = static_cast<size_t>(itemId - kZoomBase);
      // The index is checked because the id has no upper bound here. The chosen factor is passed
      // on unclipped, even when it is above the screen's limit.
      if (i < levels.size()) uiManager_->setZoomFactor(true, levels[i].zoom);
    }
  }
}

// A level within the limit gets the plain text. With a limit of 1.25 and a level labelled 150%,
// the item reads "Zoom 150%, limited to 125% on this screen". The small tolerances absorb rounding
// in the float values, which would otherwise mark the limit's own level as limited. The index must
// be valid and the UI manager present, as they are in getMenuForIndex.
juce::String StandaloneGUI::zoomItemText(size_t index) const {
  const std::vector<ZoomLevel>& levels = uiManager_->getZoomLevels();
  const juce::String text = "Zoom " + juceStringFromUtf8(levels[index].label.c_str());
  const float limit = uiManager_->getZoomLimit();
  if (levels[index].zoom <= limit + 0.0001f) return text;
  // Said where it is picked: the screen takes no more than the limit.
  juce::String largest = juce::String(std::lround(limit * 100.0f)) + "%";
  for (const ZoomLevel& level : levels)
    if (std::abs(level.zoom - limit) < 0.0001f) largest = juceStringFromUtf8(level.label.c_str());
  return text + ", limited to " + largest + " on this screen";
}

void StandaloneGUI::deleteArchive() {
  if (transport_ == nullptr) return;
  // Recording is switched off before the files are deleted, so that no take is being recorded into
  // the archive meanwhile.
  transport_->setRecording(false);
  TotalMidiRecall& archive = *transport_->archive;
  archive.deleteArchivedFiles(true, 0, kNoAgeBound);
  // The list is emptied whole, even though takes in the playlist keep their files.
  archive.recent.clear();
  ++archive.changeCount;
  menuItemsChanged();
}

// Receives the export request that the dialog posted. It arrives in a later turn of the message
// loop, after the dialog's callback has returned, which is why the playlist is compared with the
// request again. Messages of other types are ignored.
void StandaloneGUI::handleMessage(const juce::Message& message) {
  if (transport_ == nullptr || services_ == nullptr || processor_ == nullptr) return;
  const auto* request = dynamic_cast<const DoBounceMessage*>(&message);
  if (request == nullptr) return;
  // The request names what the form showed; the playlist may have moved on since.
  const juce::String stale = staleExportWarning(*request, *transport_->playlist);
  if (stale.isNotEmpty()) {
    services_->showWarning(stale);
    return;
  }
  AlertBounceProgress progress;
  handleBounceMessage(message, *transport_, *processor_, *services_, progress);
}

juce::String StandaloneGUI::exportSubject(bool wholePlaylist) const {
  if (transport_ == nullptr || transport_->playlist == nullptr) return {};
  return describeExport(*transport_->playlist, wholePlaylist);
}

void StandaloneGUI::showExportDialog() {
  // A dialog still in view is brought forward with its entries intact. A hidden one is replaced by
  // a new form further down.
  if (exportDialog_ != nullptr && exportDialog_->isShowing()) {
    exportDialog_->toFront(true);
    return;
  }
  auto* form = new ExportDialog(
      config_->getPropertiesFile(),
      [this](auto request) {
        // postMessage takes over the request, so the pointer gives it up here.
        postMessage(request.release());
        // Hidden and not deleted, because this runs from inside the form, which the dialog owns;
        // deleting the dialog would destroy the form in the middle of its own call.
        if (exportDialog_ != nullptr) exportDialog_->setVisible(false);
      },
      [this](bool wholePlaylist) { return exportSubject(wholePlaylist); });
  if (uiManager_ != nullptr && uiManager_->getUIHierarchy() != nullptr) {
    UIHierarchy& look = *uiManager_->getUIHierarchy();
    form->setColours(look.getColour("clear_window_background"), look.getColour("menu_fg"));
  }
  form->onCancel = [this] {
    if (exportDialog_ != nullptr) exportDialog_->setVisible(false);
  };
  juce::DialogWindow::LaunchOptions options;
  options.dialogTitle = "Export audio";
  // The form passes to the dialog here, so it must not be deleted separately.
  options.content.setOwned(form);
  options.componentToCentreAround = this;
  options.useNativeTitleBar = true;
  options.resizable = false;
  options.escapeKeyTriggersCloseButton = true;
  exportDialog_.reset(options.create());
  exportDialog_->setVisible(true);
}

// ---------------------------------------------------------------------------------------------
// Device status

void StandaloneGUI::onWatchDogStatus(Status status) {
  // Two means that the next timer tick only counts down and the one after it acts. A further
  // status in that time starts the count again, so a device that drops out and returns within a
  // tick does not make the notice flash.
  deviceStatus_ = status;
  statusPending_ = 2;
}

// Acts when the count stands at 1 and otherwise just lowers it, down to 0, where nothing is due.
// The constructor and followZoom set 1 to have the notice brought up to date at once;
// onWatchDogStatus sets 2 to wait one tick.
void StandaloneGUI::updateNoAudioNotification() {
  if (statusPending_ == 0) return;
  const bool act = statusPending_ == 1;
  --statusPending_;
  if (!act || editor_ == nullptr) return;
  NamedComponents& named = editor_->namedComponents();
  juce::Component* shown = named.find(kNoAudioDevice);
  // Opening and closing are not opposites: a status that is neither of these two nor RUNNING
  // leaves the notice as it is, shown or not.
  const bool stopped = deviceStatus_ == AudioAndMidiDeviceManager::WatchDog::STOPPED ||
                       deviceStatus_ == AudioAndMidiDeviceManager::WatchDog::NON_RESPONSIVE;
  if (stopped && shown == nullptr) {
    auto* notice = new NoAudioDeviceNotification(uiManager_, deviceManager_);
    auto* holder = new FakeModalWindowHolder(editor_.get(), notice, false, true, false, true);
    // Done after the holder has been made around the notice, since centring is relative to the
    // parent.
    notice->setCentreRelative(0.5f, 0.5f);
    named.set(kNoAudioDevice, holder);
  } else if (deviceStatus_ == AudioAndMidiDeviceManager::WatchDog::RUNNING && shown != nullptr) {
    named.set(kNoAudioDevice, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// MIDI files and panels

juce::RecentlyOpenedFilesList StandaloneGUI::getRecentMidiFiles() {
  juce::RecentlyOpenedFilesList list;
  list.setMaxNumberOfItems(kMaxRecentMidi);
  list.restoreFromString(config_->getPropertiesFile().getValue(kRecentMidiKey, ""));
  return list;
}

// The transport is stopped and the menus refreshed whether or not loading worked. An error is
// posted as a notification, and then the files are kept out of the recent list.
void StandaloneGUI::openMidiFiles(const juce::StringArray& files, bool addToRecent,
                                  bool replace) {
  if (transport_ == nullptr) return;
  juce::PropertiesFile& prefs = config_->getPropertiesFile();
  // Stored before loading, so the first file is remembered even when it cannot be read.
  if (addToRecent && !files.isEmpty()) prefs.setValue(kLastMidiFileKey, files[0]);
  PlaylistManager& playlist = *transport_->playlist;
  const juce::String error = playlist.load(files, replace, -1);
  playlist.notifyChanged();
  transport_->stop();
  if (error.isNotEmpty()) {
    NotificationMessage m;
    m.text = error.toStdString();
    if (uiManager_ != nullptr) uiManager_->postNotification(m);
  } else if (addToRecent) {
    addRecentMidiFiles(prefs, files);
  }
  menuItemsChanged();
}


// Mode 0 opens the panel if it is closed, 1 closes it if it is open, and 2 toggles. An open panel
// is left untouched by mode 0, including its place. With besideConsole a newly opened panel is put
// next to the console even if an earlier place is known.
void StandaloneGUI::showPlaylistPanel(int mode, bool besideConsole) {
  if (uiManager_ == nullptr || editor_ == nullptr) return;
  DetachableWindowManager* windows = uiManager_->getDetachableWindowManager();
  if (windows == nullptr) return;
  DetachableWindowManager::PanelEntry* entry = windows->findByName(kPlaylistName);
  juce::Component* existing = nullptr;
  // An entry can outlast its panel, so both are tested; what remains of it tells where the window
  // last stood.
  if (entry != nullptr && entry->panel != nullptr) existing = entry->panel.getComponent();
  if (existing != nullptr) {
    if (mode == 1 || mode == 2) delete existing;
    return;
  }
  if (mode == 1) return;
  const XUIElement section =
      XUIElement::root(uiManager_->getUIHierarchy()).findSection("midi_playlist", true);
  juce::Component* panel = makePlaylistPanel(section);
  if (panel == nullptr) return;
  panel->setName(kPlaylistName);
  // In a window of its own: laid into the console it would cover the sliders and the notices.
  panel->getProperties().set("attachable", false);
  auto* limits = new juce::ComponentBoundsConstrainer;
  limits->setSizeLimits(300, 300, 2000, 1600);
  // A place is remembered from an earlier opening in this entry; kUnknown means there is none yet.
  const bool placedBefore =
      entry != nullptr && entry->windowBounds.getX() != DetachableWindowManager::kUnknown;
  std::function<void(juce::Component&)> place;
  if (!placedBefore || besideConsole) place = [this](juce::Component& w) { placeBesideConsole(w); };
  windows->showPanel(panel, editor_.get(), -1, "main_slot", limits, false, place);
  // Looked up again because the entry may have been missing before showPanel.
  entry = windows->findByName(kPlaylistName);
  if (entry == nullptr || entry->window == nullptr) return;
  entry->toFront();
}

// Tries the right side, then the left. On a screen from 0 to 1920 with a panel 400 wide, a console
// from 100 to 572 puts it at 580; a console from 1400 to 1872 would need 1880 to 2280, so it goes
// to 992. On a screen of 1024 with the console from 300 to 772 neither side fits; the left has 300
// free against 252, so the panel starts at 0.
void StandaloneGUI::placeBesideConsole(juce::Component& window) {
  // Beside the console where the screen has room, so the console stays in sight.
  const juce::Rectangle<int> console = getScreenBounds();
  const juce::Displays::Display* display =
      juce::Desktop::getInstance().getDisplays().getDisplayForRect(console);
  if (display == nullptr) return;
  const juce::Rectangle<int> area = display->userArea;
  const int gap = 8;
  const int w = window.getWidth();
  int x = console.getRight() + gap;
  if (x + w > area.getRight()) x = console.getX() - gap - w;
  if (x < area.getX()) {
    // No room on either side: against the screen's edge on the roomier side, so it covers as
    // little of the console as it can and none of it lies off the screen.
    const bool right = area.getRight() - console.getRight() > console.getX() - area.getX();
    x = right ? std::max(area.getX(), area.getRight() - w) : area.getX();
  }
  // Lines up with the console's top edge, but not above the usable area.
  window.setTopLeftPosition(x, std::max(area.getY(), console.getY()));
}

// The area of the screen the window is on, without task bars and docks. Before the window is on
// the desktop its bounds say nothing about a screen, so the primary display is used, as when the
// constructor first fits the zoom.
juce::Rectangle<int> StandaloneGUI::workArea() const {
  const juce::Displays& displays = juce::Desktop::getInstance().getDisplays();
  const juce::Displays::Display* display =
      isOnDesktop() ? displays.getDisplayForRect(getScreenBounds()) : nullptr;
  if (display == nullptr) display = displays.getPrimaryDisplay();
  return display != nullptr ? display->userArea : juce::Rectangle<int>();
}

// Finds the largest zoom at which both the main window and the options window fit the screen, and
// passes it on as a limit rather than as the user's choice. At 1.25 a console of 472 by 592 needs
// 590 by 740, plus a bar of 30, so 770 in height before the frame is added.
void StandaloneGUI::fitZoomToScreen() {
  if (uiManager_ == nullptr || uiManager_->getUIHierarchy() == nullptr) return;
  const juce::Rectangle<int> area = workArea();
  if (area.isEmpty()) return;
  // The window manager's frame, once it has told it; the title bar is in it.
  juce::BorderSize<int> frame;
  // The first call comes before there is a native window, so the frame counts as zero; the timer
  // fits again once the real one is known.
  if (juce::ComponentPeer* peer = getPeer())
    if (const auto size = peer->getFrameSizeIfPresent()) frame = *size;
  const XUIElement root = XUIElement::root(uiManager_->getUIHierarchy());
  const XUIElement console = root.findSection("v0_panel", true, true);
  const XUIElement options = root.findSection("options", true, true);
  // The sizes come from the layout description at zoom 1; the fallbacks serve when a section or
  // attribute is missing.
  const auto units = [](const XUIElement& e, const char* name, int fallback) {
    return e.isEmpty() ? fallback : e.getIntAttribute(name, fallback);
  };
  const int consoleWidth = units(console, "width", 472), consoleHeight = units(console, "height", 592);
  const int optionsWidth = units(options, "width", 540), optionsHeight = units(options, "height", 600);
  const juce::Point<int> optionsExtra = DetachableWindowManager::windowDecoration();
  // Rounded up, so that a fraction of a pixel cannot make a window count as fitting when it does
  // not.
  const auto up = [](int n, float z) { return static_cast<int>(std::ceil(static_cast<float>(n) * z)); };
  const float limit = largestFittingZoom(
      uiManager_->getZoomLevels(), {area.getWidth(), area.getHeight()}, [&](float z) {
        return std::vector<juce::Point<int>>{
            {up(consoleWidth, z) + frame.getLeftAndRight(),
             up(consoleHeight, z) + menuBarHeightAt(z) + frame.getTopAndBottom()},
            // The options window draws its own title bar: of the frame only the edges.
            {up(optionsWidth, z) + optionsExtra.x + frame.getLeftAndRight(),
             up(optionsHeight, z) + optionsExtra.y + frame.getLeftAndRight()}};
      });
  // What timerCallback compares against to decide whether to fit again.
  fittedArea_ = area;
  fittedFrame_ = frame;
  uiManager_->setZoomLimit(limit);
}

// Gives the place to move the window to, or nothing when it is inside or the request is over. The
// rectangle includes the window manager's frame. A request ends in one of two ways: the window has
// been seen inside on kSettledTicks timer ticks in a row, or more than kMaxMoves moves would be
// needed.
std::optional<juce::Rectangle<int>> KeepOnScreenRequest::look(juce::Rectangle<int> outer,
                                                               juce::Rectangle<int> area,
                                                               bool tick) {
  if (!pending_ || area.isEmpty()) return std::nullopt;
  const juce::Rectangle<int> inside = DetachableWindowManager::keptInside(outer, area);
  // A window larger than the area is as far inside as it can be where keptInside puts it.
  if (inside == outer) {
    // Only timer ticks count here; calls caused by a move say nothing about how long the window
    // has stayed.
    if (tick && ++ticksInside_ >= kSettledTicks) pending_ = false;
    return std::nullopt;
  }
  // Being outside again restarts the settling count, since a window manager may move the window
  // after it was placed.
  ticksInside_ = 0;
  // The cap ends a contest with a window manager that keeps putting the window elsewhere.
  if (++moves_ > kMaxMoves) {
    pending_ = false;
    return std::nullopt;
  }
  return inside;
}

void StandaloneGUI::keepOnScreen(bool tick) {
  if (!keepOnScreen_.pending() || !isOnDesktop()) return;
  juce::BorderSize<int> frame;
  if (juce::ComponentPeer* peer = getPeer())
    if (const auto size = peer->getFrameSizeIfPresent()) frame = *size;
  const auto moved = keepOnScreen_.look(frame.addedTo(getScreenBounds()), workArea(), tick);
  // The answer is the corner of the frame, while JUCE positions the area inside it. With a frame 4
  // wide on the left and 30 high on top, an outer corner at 0, 0 puts the window at 4, 30.
  if (moved)
    setTopLeftPosition(moved->getPosition() + juce::Point<int>(frame.getLeft(), frame.getTop()));
}

// Called at the end of each layout of the content, when the console already has its new size.
// Layouts without a zoom change return at the comparison, so the panels are not rebuilt
// needlessly.
void StandaloneGUI::followZoom() {
  if (uiManager_ == nullptr || editor_ == nullptr) return;
  const float zoom = uiZoom(*uiManager_);
  if (std::abs(zoom - zoom_) < 0.001f) return;
  // Stored before anything below resizes the window: that leads back through the content's layout
  // to this method, and the nested call has to find no change.
  zoom_ = zoom;
  // The bar's texts grow with the zoom: the bar grows with them, and the window with the bar.
  const int bar = menuBarHeightAt(zoom);
  if (getMenuBarComponent() != nullptr && getMenuBarComponent()->getHeight() != bar) {
    // JUCE ignores a new height while the menu model stays the same, so the model is taken away
    // and set again.
    setMenuBar(nullptr);
    setMenuBar(this, bar);
    // The content keeps its size; asking for it again makes the window grow or shrink by the
    // change in the bar.
    if (content_ != nullptr) setContentComponentSize(content_->getWidth(), content_->getHeight());
  }
  // The move is asked for again until the window is seen settled inside: see
  // KeepOnScreenRequest.
  keepOnScreen_.start();
  keepOnScreen(false);
  // The options window follows as well, on the page it shows.
  if (auto* options = dynamic_cast<KvlPreferencesPanel*>(editor_->optionsPanel())) {
    // Read before the panel is closed, because the page name goes with it.
    const juce::String tab = options->currentTabName();
    uiManager_->showOptionsDialog(1, {});
    uiManager_->showOptionsDialog(0, tab);
  }
  // What lies over the console or beside it is built anew at the new size.
  NamedComponents& named = editor_->namedComponents();
  if (named.find(kNoAudioDevice) != nullptr) {
    named.set(kNoAudioDevice, nullptr);
    // Skips the waiting tick, so the notice is replaced in the same call. If the device is running
    // again by now, it simply stays closed.
    statusPending_ = 1;
    updateNoAudioNotification();
  }
  if (named.find(kArchivePanelName) != nullptr) {
    named.set(kArchivePanelName, nullptr);
    showArchivePanel();
  }
  if (DetachableWindowManager* windows = uiManager_->getDetachableWindowManager()) {
    DetachableWindowManager::PanelEntry* entry = windows->findByName(kPlaylistName);
    if (entry != nullptr && entry->panel != nullptr) {
      // The playlist itself lives in the transport.
      showPlaylistPanel(1);
      // The remembered place belongs to the console's old size, so the panel is set beside the new
      // one instead.
      showPlaylistPanel(0, true);
    }
  }
}

void StandaloneGUI::showArchivePanel() {
  if (uiManager_ == nullptr || editor_ == nullptr) return;
  const XUIElement section = XUIElement::root(uiManager_->getUIHierarchy())
                                 .findSection("main")
                                 .findSection(kArchivePanelName);
  juce::Component* panel = makeArchivePanel(section);
  if (panel == nullptr) return;
  // The archive lies over the container that the UI manager finds for this window, and is centred
  // in it before the holder is made. It is registered by name, which is how followZoom finds it
  // again.
  juce::Component* container = uiManager_->findBalloonContainer(this);
  panel->setCentrePosition(container->getWidth() / 2, container->getHeight() / 2);
  auto* holder = new FakeModalWindowHolder(container, panel, true, true, true, true);
  editor_->namedComponents().set(kArchivePanelName, holder);
}

}  // namespace vesk
