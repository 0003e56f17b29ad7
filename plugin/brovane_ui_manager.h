// The user-interface context of one instrument: the interface's copy of the parameter set
// with its listeners, the shared services of the console (preferences, animation clock,
// description, commands, notifications, MIDI state, engine feedback, zoom) and the editor.
// Every part of the console reaches them through a UILink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/sigslot.h"
#include "eng/all_user_params.h"
#include "plugin/ui_manager.h"
#include "plugin/uiparam_change_listener.h"

namespace vesk {

class BrovaneJucePlugin;
class BrovaneUIManager;
class DetachableWindowManager;
class GraphicalKeyboardState;
class MidiStateTracker;
class NamedComponents;
class NotificationBackend;
class PersistentConfig;
class StandaloneGUI;
class UIHierarchy;
struct NotificationMessage;

struct ZoomLevel {
  float zoom;
  int width;
  int height;
  std::string label;
};

// Messages posted to the editor.
class ShowWindowMsg : public juce::Message {};

class ShowOptionsDialogMsg : public ShowWindowMsg {
 public:
  // 0 open (and raise) on the tab, 1 close, 2 toggle, above: switch the tab of an open one.
  ShowOptionsDialogMsg(int action, const juce::String& tab) : action(action), tab(tab) {}
  const int action;
  const juce::String tab;
};

class ChangeZoomFactorMsg : public juce::Message {
 public:
  explicit ChangeZoomFactorMsg(float zoom) : zoom(zoom) {}
  const float zoom;
};

// One slot of the statistics ring: blocks folded in, output peak, channel peaks and the
// smallest limiter gain (1 = no reduction).
struct StatsEntry {
  int32_t count = 0;
  float peak = 0.0f;
  float level[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float minGain = 1.0f;
};

struct StatsHistory {
  static constexpr size_t kEntries = 128;
  uint64_t position = 0;  // the entry being filled
  std::vector<StatsEntry> entries = std::vector<StatsEntry>(kEntries);
  double lastTime = 0.0;
};

// A parameter-change listener that also knows the manager of its instrument.
class UILink : public UIParamChangeListener {
 public:
  // Joins the registry of `source` and shares its manager; a null source leaves both empty.
  explicit UILink(UILink* source);
  ~UILink() override = default;

  PersistentConfig* getConfig() const;
  UIHierarchy* getUIHierarchy() const;
  juce::Component* getEditor() const;
  NamedComponents& getEditorComponents() const;
  StandaloneGUI* getStandaloneGUI() const;
  void setStandaloneGUI(StandaloneGUI* gui);
  juce::KeyListener* getKeyListener() const;
  juce::ApplicationCommandManager* getCommandManager() const;
  juce::ApplicationCommandTarget* getCommandTarget() const;
  DetachableWindowManager* getDetachableWindowManager() const;
  GraphicalKeyboardState* getKeyboardState() const;
  std::vector<std::pair<int, int>>& getKeyHighlights() const;
  MidiStateTracker& getMidiStateTracker() const;
  const std::vector<MidiEventRecord>& getLatestMidiEvents() const;
  const StatsHistory& getStatsHistory() const;
  sigslot::Signal1<int>& getPanicSignal() const;
  const std::vector<ZoomLevel>& getZoomLevels() const;
  bool isLayoutLocked() const;
  bool isVersionLabelHidden() const;
  AllUserParams& getUIParams() const;

  // The outermost ancestor of `component` marked "IsBalloonContainer", else the editor.
  juce::Component* findBalloonContainer(juce::Component* component) const;
  // Queues the event to the organ, then tells the other listeners.
  void sendEngineEvent(const EngineEvent& event);
  // As if the message came from a device.
  void sendMidiMessage(const MidiMsg& msg);
  // Posts the request to the editor; dropped without one.
  void showOptionsDialog(int action, const juce::String& tab);
  // First dismisses the shown messages with the same id (unless -1).
  bool postNotification(const NotificationMessage& message);
  // Applies `zoom`, or the zoom limit when it is smaller; `store` keeps `zoom` as the user's
  // choice for the next start.
  void setZoomFactor(bool store, float zoom);
  // The largest zoom the screen takes (the window measures it). A chosen zoom above it is
  // applied at the limit and stays the choice, so a larger screen brings it back.
  void setZoomLimit(float limit);
  float getZoomLimit() const;

  BrovaneUIManager* manager = nullptr;

 private:
  BrovaneUIManager& checkedManager() const;
};

class BrovaneUIManager : public UILink,
                         public juce::KeyListener,
                         public sigslot::HasSlots,
                         public juce::ApplicationCommandTarget,
                         public IUIManager {
 public:
  static constexpr uint32_t kGuard = 0x98237de8;
  static constexpr int kAboutCommand = 13109;
  static constexpr int kDefaultZoomPerMille = 1000;
  static constexpr float kMaxZoom = 4.0f;

  explicit BrovaneUIManager(BrovaneJucePlugin* plugin);
  ~BrovaneUIManager() override;

  // The factory the processor uses to make this manager.
  static std::unique_ptr<IUIManager> create(BrovaneJucePlugin& processor);

  // IUIManager
  void init() override;
  AllUserParams& params() override { return uiParams_; }
  juce::AudioProcessorEditor* createEditor() override;
  void onEngineParamsChanged(const ParamGroup& mask) override;
  void pollLevelHistory() override { pollLevels(); }
  void pollStatsHistory() override;
  void appendLatestMidiEvents(const std::vector<RtBlackboard::Entry>& events) override;

  // Drains the peak counters; the engine time.
  double pollLevels();
  void appendLatestMidiEvents(const std::vector<MidiEventRecord>& events);

  void paramsChanged(const ParamGroup&) override {}

  // juce::KeyListener
  bool keyPressed(const juce::KeyPress& key, juce::Component* origin) override;
  bool keyStateChanged(bool isKeyDown, juce::Component* origin) override;

  // juce::ApplicationCommandTarget
  juce::ApplicationCommandTarget* getNextCommandTarget() override { return nullptr; }
  void getAllCommands(juce::Array<juce::CommandID>& commands) override;
  void getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& info) override;
  bool perform(const InvocationInfo& info) override;

  // The editor tells the manager when it goes away (it is owned by its window).
  void editorDeleted(juce::Component* editor);

  uint32_t guard() const { return guard_; }
  // The zoom the user chose (read at start, then each one picked), whatever the limit applies.
  float storedZoom() const { return zoom_; }
  // The preferences key of the zoom: the run-time context's name and "-zoom".
  static juce::String zoomKey();
  // The zoom a stored per-mille value gives, clamped to the table and 4.0.
  static float zoomFromPerMille(int perMille);
  // The zoom as the preferences keep it for the next start, and as a start reads it back.
  static void storeZoom(juce::PropertySet& preferences, float zoom);
  static float readStoredZoom(const juce::PropertySet& preferences);

 private:
  friend class UILink;
  void onPanic(int longPress);
  void sendPanicEvent(int32_t type);
  void buildZoomLevels();

  uint32_t guard_ = kGuard;
  BrovaneJucePlugin* plugin_;
  juce::Component* editor_ = nullptr;
  UIParamRegistry registry_;
  AllUserParams uiParams_;
  PersistentConfig* config_ = nullptr;
  std::unique_ptr<StatsHistory> statsHistory_;
  std::unique_ptr<DetachableWindowManager> windows_;
  std::unique_ptr<MidiStateTracker> midiState_;
  std::unique_ptr<NotificationBackend> notifications_;
  std::unique_ptr<std::vector<std::pair<int, int>>> keyHighlights_;
  std::unique_ptr<juce::ApplicationCommandManager> commands_;
  std::unique_ptr<UIHierarchy> hierarchy_;
  StandaloneGUI* standaloneGUI_ = nullptr;
  std::vector<MidiEventRecord> latestMidiEvents_;
  sigslot::Signal1<int> panicSignal_;
  bool versionLabelHidden_ = false;
  std::unique_ptr<GraphicalKeyboardState> keyboardState_;
  std::vector<ZoomLevel> zoomLevels_;
  float zoom_ = 1.0f;
  float zoomLimit_ = kMaxZoom;
  bool layoutLocked_ = false;
  bool initialised_ = false;
  bool lookAndFeelAcquired_ = false;
};

}  // namespace vesk
