// The program's main window: the organ's console in a content component that keeps the front
// panel still on the screen, the menu bar (recent MIDI files, archived takes, the archive and
// playlist panels, audio export, zoom, About), the notice shown while no audio device runs, and
// the screen saver kept away while the organ is played.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>
#include <optional>

#include "bas/sigslot.h"
#include "plugin/brovane_ui_manager.h"
#include "plugin/pico_html_component.h"
#include "standalone/device_manager.h"
#include "plugin/z_text_button.h"
#include "standalone/x_event_queue_watch.h"

namespace vesk {

class BrovaneJuceGUI;
class BrovaneJucePlugin;
class PersistentConfig;
class StandaloneGUI;
class Transport;
class TransportServices;
class XUIElement;

// The framework's text of a zero-terminated UTF-8 string.
juce::String juceStringFromUtf8(const char* text);

// The largest zoom of `levels` at which each of the window sizes `sizesAt` gives for it fits
// `room`; the smallest level when none does.
float largestFittingZoom(const std::vector<ZoomLevel>& levels, juce::Point<int> room,
                         const std::function<std::vector<juce::Point<int>>(float)>& sizesAt);
// The menu bar's height at `zoom`: its texts grow with the zoom and must stand whole in it.
int menuBarHeightAt(float zoom);

// Keeps the desktop's screen saver away while notes are played, and lets it back after 70 s
// without a note-on.
class ScreenSaverPrevent : public juce::Timer {
 public:
  static constexpr int kTickMilliseconds = 10000;
  static constexpr int kIdleTicks = 6;

  // `setEnabled` is the desktop's switch; tests pass their own.
  explicit ScreenSaverPrevent(std::function<void(bool)> setEnabled = {});
  void noteActivity() {
    if (enabled && !activitySeen) activitySeen = true;
  }
  void timerCallback() override;

  bool enabled = true;
  bool activitySeen = false;
  bool suspended = false;
  int idleTicks = 0;

 private:
  std::function<void(bool)> setScreenSaverEnabled_;
};

// The main window's content: the editor at its top left, at the editor's size.
class StandaloneContent : public juce::Component, public UILink {
 public:
  StandaloneContent(UILink* ui, StandaloneGUI* window);

  void layout();
  void childBoundsChanged(juce::Component* child) override;
  void paramsChanged(const ParamGroup&) override {}

  void setEditor(juce::Component* editor) { editor_ = editor; }

 private:
  StandaloneGUI* window_;  // the window holding this content, told when the console zooms
  juce::Component* editor_ = nullptr;
  juce::Rectangle<int> editorBounds_;
  juce::Point<int> panelPosition_;
};

// The notice over the console while the audio device is missing or stopped, with a button to
// the device selection.
class NoAudioDeviceNotification : public juce::Component,
                                  public juce::Button::Listener,
                                  public UILink,
                                  public juce::Timer {
 public:
  static constexpr const char* kButtonText = "Open the device selection dialogue";

  NoAudioDeviceNotification(UILink* ui, AudioAndMidiDeviceManager* devices);
  ~NoAudioDeviceNotification() override;

  // The message for a device of `type` named `name` when `typeCount` types are offered.
  static juce::String message(const juce::String& type, const juce::String& name, int typeCount);

  void paint(juce::Graphics& g) override;
  void buttonClicked(juce::Button* button) override;
  void buttonStateChanged(juce::Button*) override {}
  void timerCallback() override {}
  void paramsChanged(const ParamGroup&) override {}

  PicoHtmlComponent& text() { return *text_; }
  ZTextButton& button() { return *button_; }

 private:
  // Links in the notice never open anything.
  struct NoLinks : public PicoHtmlComponent::URLHandler {
    bool handleUrl(const juce::URL&) override { return true; }
  };

  NoLinks noLinks_;
  std::unique_ptr<PicoHtmlComponent> text_;
  AudioAndMidiDeviceManager* deviceManager_;
  std::unique_ptr<ZTextButton> button_;
};

// A request to bring the window inside the screen's work area that outlives the one move it
// asks for: the window manager may answer an earlier resize after the move and put the window
// back where it was, so each look at the window moves it again until it has been seen inside
// at `kSettledTicks` timer ticks in a row. Then it ends, and a later move is the user's own.
class KeepOnScreenRequest {
 public:
  static constexpr int kSettledTicks = 3;
  // A window that never comes inside (a manager that refuses the move) is left alone after so
  // many moves.
  static constexpr int kMaxMoves = 20;

  void start() {
    pending_ = true;
    ticksInside_ = 0;
    moves_ = 0;
  }
  bool pending() const { return pending_; }
  // Where the window, `outer` with its frame, must go to lie in `area`, or nothing; `tick` is
  // a look at the timer's tick, the only looks that count towards settling.
  std::optional<juce::Rectangle<int>> look(juce::Rectangle<int> outer, juce::Rectangle<int> area,
                                           bool tick);

 private:
  bool pending_ = false;
  int ticksInside_ = 0;
  int moves_ = 0;
};

class StandaloneGUI : public juce::DocumentWindow,
                      public juce::MenuBarModel,
                      public juce::Timer,
                      public juce::MessageListener,
                      public sigslot::HasSlots,
                      public juce::ApplicationCommandTarget {
 public:
  // Command and menu item identifiers.
  static constexpr int kDoNothingCommand = 33554433;
  static constexpr int kRecentMidiBase = 33554435;
  static constexpr int kClearRecentMidi = 133554436;
  // Archived takes: kTakeBase + the take's number, up to kMaxTakeNumber.
  static constexpr int kTakeBase = 133554437;
  static constexpr int kMaxTakeNumber = 100000000;
  static constexpr int kOpenRecentTakes = 233554438;
  static constexpr int kDeleteArchive = 233554439;
  static constexpr int kArchivePanel = 233554440;
  static constexpr int kExportAudio = 233554441;
  static constexpr int kPlaylistPanel = 233554442;
  static constexpr int kZoomBase = 999;
  static constexpr int kAbout = 13109;
  static constexpr int kMaxRecentMidi = 30;
  static constexpr const char* kNoAudioDevice = "no_audio_device";
  static constexpr const char* kPlaylistName = "MIDI Playlist";

  StandaloneGUI(const juce::String& title, BrovaneJucePlugin* processor,
                AudioAndMidiDeviceManager* devices, Transport* transport,
                TransportServices* services);
  ~StandaloneGUI() override;

  void resized() override;
  void moved() override;
  void closeButtonPressed() override;
  void timerCallback() override;

  juce::ApplicationCommandTarget* getNextCommandTarget() override;
  void getAllCommands(juce::Array<juce::CommandID>& commands) override;
  void getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& info) override;
  bool perform(const InvocationInfo& info) override;

  juce::StringArray getMenuBarNames() override;
  juce::PopupMenu getMenuForIndex(int index, const juce::String& name) override;
  void menuItemSelected(int itemId, int topLevelMenuIndex) override;

  void handleMessage(const juce::Message& message) override;

  void onWatchDogStatus(AudioAndMidiDeviceManager::WatchDog::Status status);
  void updateNoAudioNotification();

  juce::RecentlyOpenedFilesList getRecentMidiFiles();
  void openMidiFiles(const juce::StringArray& files, bool addToRecent, bool replace);
  // 0 show, 1 hide, 2 toggle. A playlist shown for the first time, or `besideConsole`, goes
  // beside the console; otherwise where the user left it.
  void showPlaylistPanel(int mode, bool besideConsole = false);
  void showArchivePanel();
  void showExportDialog();
  // What an export renders now, in words (the export form shows it).
  juce::String exportSubject(bool wholePlaylist) const;
  // Rebuilds the notice, the archive dialog and the playlist panel when the zoom changed, and
  // sizes the menu bar and keeps the window on the screen.
  void followZoom();
  // Limits the zoom to the largest at which the console and the options window fit the work
  // area of the screen the window is on.
  void fitZoomToScreen();
  // The menu item's text for zoom level `index`.
  juce::String zoomItemText(size_t index) const;

  // The panels of the playlist, the archive and the devices (the devices page of the options
  // dialog). They are made in standalone/standalone_panels.cc, the one place that knows their
  // classes; each gives null while its panel is not available.
  juce::Component* makePlaylistPanel(const XUIElement& section);
  juce::Component* makeArchivePanel(const XUIElement& section);
  juce::Component* createDevicesPanel();

  BrovaneJuceGUI* editor() const { return editor_.get(); }
  StandaloneContent* content() const { return content_.get(); }
  UILink* uiManager() const { return uiManager_; }
  Transport* transport() const { return transport_; }
  ScreenSaverPrevent& screenSaver() { return *screenSaver_; }
  AudioAndMidiDeviceManager::WatchDog::Status deviceStatus() const { return deviceStatus_; }

  // Asked before the whole archive is deleted; tests answer for the user.
  std::function<bool()> confirmDeleteArchive;

 private:
  void deleteArchive();
  void placeBesideConsole(juce::Component& window);
  // The work area of the screen the window is on (the main screen before it shows).
  juce::Rectangle<int> workArea() const;
  // Moves the window, with its frame, inside the work area where it fits, while a request to
  // do so is pending; `tick` as for KeepOnScreenRequest::look.
  void keepOnScreen(bool tick);

  BrovaneJucePlugin* processor_;
  std::unique_ptr<BrovaneJuceGUI> editor_;
  UILink* uiManager_ = nullptr;
  AudioAndMidiDeviceManager* deviceManager_;
  Transport* transport_;
  TransportServices* services_;
  PersistentConfig* config_ = nullptr;
  std::unique_ptr<StandaloneContent> content_;
  std::unique_ptr<ScreenSaverPrevent> screenSaver_;
  AudioAndMidiDeviceManager::WatchDog::Status deviceStatus_ =
      AudioAndMidiDeviceManager::WatchDog::STOPPED;
  int statusPending_ = 0;
  float zoom_ = 1.0f;  // the zoom the console's panels were built for
  // The screen area and window frame the zoom limit was measured for.
  juce::Rectangle<int> fittedArea_;
  juce::BorderSize<int> fittedFrame_;
  KeepOnScreenRequest keepOnScreen_;
  int ticksSinceBuffersKept_ = 0;
  std::unique_ptr<juce::DialogWindow> exportDialog_;
  // Clicks, keys and uncovered windows are answered when they come, not at the next input.
  XEventQueueWatch xEvents_;
};

}  // namespace vesk
