/*
 * Holds one instrument's interface state and hands it to the parts of the console. A part calls a
 * UILink accessor, which goes through checkedManager() to the shared BrovaneUIManager and reads a
 * member there; the manager is a link to itself, so its own calls take the same path. The
 * constructor sets up registry and keyboard state, while init() makes configuration, commands,
 * notifications, hierarchy and history, so init() has to run before createEditor(). Zoom is kept
 * as the user's choice and a limit, and the smaller of the two is applied.
 */
#include "plugin/brovane_ui_manager.h"

#include <algorithm>
#include <cmath>

#include "bas/error.h"
#include "bas/i18n.h"
#include "eng/runtime_context.h"
#include "plugin/animation_timer.h"
#include "plugin/brovane_juce_gui.h"
#include "plugin/brovane_juce_plugin.h"
#include "plugin/detachable_window_manager.h"
#include "plugin/gui_utils.h"
#include "plugin/look_and_feel.h"
#include "plugin/midi_state_tracker.h"
#include "plugin/notifications.h"
#include "plugin/persistent_config.h"
#include "plugin/piano_keyboard_component.h"
#include "plugin/preference_values.h"
#include "plugin/ui_res.h"
#include "plugin/xui.h"

namespace vesk {

namespace {

constexpr const char* kBrovaneUiManagerSource = "plugin/brovane_ui_manager";
constexpr int kAnimationMs = 40;

// The first row also serves as the lower bound in zoomFromPerMille(), so the smallest factor has
// to stay at the top.
struct ZoomRow {
  const char* label;
  float zoom;
};

// The factors are what each size looks best at, not the labels' percentages.
constexpr ZoomRow kZoomRows[] = {
    {"@QUIL$\tST$\ttiny (50%)", 0.5f},
    {"@QUIL$\tST$\tsmall (75%)", 0.75f},
    {"@QUIL$\tST$\tslightly reduced (90%)", 0.91f},
    {"@QUIL$\tST$\tnormal (100%)", 1.0f},
    {"@QUIL$\tST$\tslightly larger (120%)", 1.18f},
    {"@QUIL$\tST$\ta bit larger (125%)", 1.275f},
    {"@QUIL$\tST$\tlarge (150%)", 1.46f},
    {"@QUIL$\tST$\tvery large (175%)", 1.725f},
    {"@QUIL$\tST$\thuge (200%)", 2.0f},
    {"@QUIL$\tST$\tgiant (250%)", 2.5f},
};

constexpr int kConsoleWidth = 472;
constexpr int kConsoleHeight = 592;

}  // namespace

// ---------------------------------------------------------------------------------------------
// UILink

UILink::UILink(UILink* source)
    : UIParamChangeListener(source), manager(source != nullptr ? source->manager : nullptr) {}

// The null test comes first because the guard word is read out of the manager itself. A link made
// from a null source ends in error 400 here.
BrovaneUIManager& UILink::checkedManager() const {
  if (manager == nullptr) internalError(kBrovaneUiManagerSource, 400);
  checkGuard(BrovaneUIManager::kGuard, manager->guard_);
  return *manager;
}

PersistentConfig* UILink::getConfig() const { return checkedManager().config_; }

UIHierarchy* UILink::getUIHierarchy() const {
  BrovaneUIManager& m = checkedManager();
  if (m.hierarchy_ == nullptr) internalError(kBrovaneUiManagerSource, 401);
  checkGuard(UIHierarchy::kGuard, m.hierarchy_->guard());
  return m.hierarchy_.get();
}

juce::Component* UILink::getEditor() const { return checkedManager().editor_; }

// Works while an editor is open; without one the cast of the null pointer gives null and error 412
// is raised.
NamedComponents& UILink::getEditorComponents() const {
  auto* editor = dynamic_cast<BrovaneJuceGUI*>(checkedManager().editor_);
  if (editor == nullptr) internalError(kBrovaneUiManagerSource, 412);
  checkGuard(BrovaneJuceGUI::kGuard, editor->guard());
  return editor->namedComponents();
}

StandaloneGUI* UILink::getStandaloneGUI() const { return checkedManager().standaloneGUI_; }
void UILink::setStandaloneGUI(StandaloneGUI* gui) { checkedManager().standaloneGUI_ = gui; }
juce::KeyListener* UILink::getKeyListener() const { return &checkedManager(); }

juce::ApplicationCommandManager* UILink::getCommandManager() const {
  return checkedManager().commands_.get();
}

juce::ApplicationCommandTarget* UILink::getCommandTarget() const { return &checkedManager(); }

DetachableWindowManager* UILink::getDetachableWindowManager() const {
  return checkedManager().windows_.get();
}

// Built in the constructor, so it is there before init(), whereas the command and window managers
// are still null at that point.
GraphicalKeyboardState* UILink::getKeyboardState() const {
  return checkedManager().keyboardState_.get();
}

std::vector<std::pair<int, int>>& UILink::getKeyHighlights() const {
  BrovaneUIManager& m = checkedManager();
  if (m.keyHighlights_ == nullptr) internalError(kBrovaneUiManagerSource, 402);
  return *m.keyHighlights_;
}

MidiStateTracker& UILink::getMidiStateTracker() const {
  BrovaneUIManager& m = checkedManager();
  if (m.midiState_ == nullptr) internalError(kBrovaneUiManagerSource, 403);
  return *m.midiState_;
}

const std::vector<MidiEventRecord>& UILink::getLatestMidiEvents() const {
  return checkedManager().latestMidiEvents_;
}

const StatsHistory& UILink::getStatsHistory() const {
  BrovaneUIManager& m = checkedManager();
  if (m.statsHistory_ == nullptr) internalError(kBrovaneUiManagerSource, 404);
  return *m.statsHistory_;
}

sigslot::Signal1<int>& UILink::getPanicSignal() const { return checkedManager().panicSignal_; }
const std::vector<ZoomLevel>& UILink::getZoomLevels() const {
  return checkedManager().zoomLevels_;
}
bool UILink::isLayoutLocked() const { return checkedManager().layoutLocked_; }
bool UILink::isVersionLabelHidden() const { return checkedManager().versionLabelHidden_; }
AllUserParams& UILink::getUIParams() const { return checkedManager().uiParams_; }

juce::Component* UILink::findBalloonContainer(juce::Component* component) const {
  juce::Component* result = checkedManager().editor_;
  // The walk goes on to the root instead of stopping at the first match, so a later, outer
  // container replaces an inner one. A null component skips the loop and yields the editor.
  for (juce::Component* c = component; c != nullptr; c = c->getParentComponent()) {
    if (static_cast<bool>(c->getProperties().getWithDefault("IsBalloonContainer", false))) {
      result = c;
    }
  }
  if (result == nullptr) internalError(kBrovaneUiManagerSource, 439);
  return result;
}

void UILink::sendEngineEvent(const EngineEvent& event) {
  BrovaneUIManager& m = checkedManager();
  if (m.plugin_ != nullptr) m.plugin_->sendKeyboardAction(event);
  m.notifyEngineEvent(event);
}

void UILink::sendMidiMessage(const MidiMsg& msg) {
  BrovaneUIManager& m = checkedManager();
  if (m.plugin_ != nullptr) m.plugin_->sendMidiMessage(msg, 0);
}

void UILink::showOptionsDialog(int action, const juce::String& tab) {
  BrovaneUIManager& m = checkedManager();
  // The cast gives null when there is no editor. Posting defers the work to the message loop, so
  // the dialog has not changed yet when this returns.
  if (auto* editor = dynamic_cast<juce::MessageListener*>(m.editor_)) {
    editor->postMessage(new ShowOptionsDialogMsg(action, tab));
  }
}

bool UILink::postNotification(const NotificationMessage& message) {
  BrovaneUIManager& m = checkedManager();
  if (m.notifications_ == nullptr) internalError(kBrovaneUiManagerSource, 482);
  if (message.id != -1) m.notifications_->dismiss(message.id);
  return message.post(*m.notifications_);
}

void UILink::setZoomFactor(bool store, float zoom) {
  BrovaneUIManager& m = checkedManager();
  // Stored before the lock and the limit are looked at, so the choice survives both. With a limit
  // of 1.46, choosing 2.0 saves 2.0 and applies 1.46.
  if (store) {
    m.zoom_ = zoom;
    // Kept where the next start reads it.
    if (m.config_ != nullptr) BrovaneUIManager::storeZoom(m.config_->getPropertiesFile(), zoom);
  }
  if (m.layoutLocked_) return;
  zoom = std::min(zoom, m.zoomLimit_);
  flushUIImageCache();
  // An open editor gets the change as a message and applies it later. Without one the hierarchy is
  // set directly, and the look and feel takes its scale back from the hierarchy so that the two
  // agree.
  if (auto* editor = dynamic_cast<juce::MessageListener*>(m.editor_)) {
    editor->postMessage(new ChangeZoomFactorMsg(zoom));
  } else if (m.hierarchy_ != nullptr) {
    m.hierarchy_->setZoom(zoom);
    KvlLookAndFeel::getInstance().scale = m.hierarchy_->getZoom();
  }
}

void UILink::setZoomLimit(float limit) {
  BrovaneUIManager& m = checkedManager();
  // Written as a negation so that NaN, like zero and negative limits, falls back to kMaxZoom.
  if (!(limit > 0.0f)) limit = BrovaneUIManager::kMaxZoom;
  m.zoomLimit_ = limit;
  const float wanted = std::min(m.zoom_, limit);
  // The tolerance keeps repeated measurements of the same screen from posting needless zoom
  // changes. The uncapped choice is passed on because setZoomFactor() caps it, and store is false
  // so that a limit does not overwrite the preference. Before init() the limit is just remembered.
  if (m.hierarchy_ != nullptr && std::abs(m.hierarchy_->getZoom() - wanted) > 0.0001f)
    setZoomFactor(false, m.zoom_);
}

float UILink::getZoomLimit() const { return checkedManager().zoomLimit_; }

// ---------------------------------------------------------------------------------------------
// BrovaneUIManager

BrovaneUIManager::BrovaneUIManager(BrovaneJucePlugin* plugin)
    : UILink(nullptr), plugin_(plugin), keyboardState_(std::make_unique<GraphicalKeyboardState>()) {
  registry_.setParams(&uiParams_);
  panicSignal_.connect(this, &BrovaneUIManager::onPanic);
  // The base was built with a null source because registry_, a member, does not exist yet while
  // the base constructor runs. The manager therefore joins its own registry here, once the members
  // are ready.
  manager = this;
  attach(&registry_);
}

std::unique_ptr<IUIManager> BrovaneUIManager::create(BrovaneJucePlugin& processor) {
  return std::make_unique<BrovaneUIManager>(&processor);
}

juce::String BrovaneUIManager::zoomKey() {
  return juce::String(wrapperKindName(static_cast<uint32_t>(getWrapperKind()))) + "-zoom";
}

float BrovaneUIManager::zoomFromPerMille(int perMille) {
  const float zoom = static_cast<float>(perMille) / 1000.0f;
  // 1460 gives 1.46, while 0 is raised to 0.5 and 9000 is lowered to 4.0.
  return std::clamp(zoom, kZoomRows[0].zoom, kMaxZoom);
}

void BrovaneUIManager::storeZoom(juce::PropertySet& preferences, float zoom) {
  // Rounding matters because a float such as 1.275 may lie slightly under its decimal value, and
  // truncation could then store 1274.
  preferences.setValue(zoomKey(), static_cast<int>(std::lround(zoom * 1000.0f)));
}

float BrovaneUIManager::readStoredZoom(const juce::PropertySet& preferences) {
  return zoomFromPerMille(preferenceInt(preferences, zoomKey(), kDefaultZoomPerMille));
}

void BrovaneUIManager::buildZoomLevels() {
  zoomLevels_.clear();
  for (const ZoomRow& row : kZoomRows) {
    // The sizes are rounded to whole pixels: at 1.275 the 472 by 592 console becomes 602 by 755.
    zoomLevels_.push_back({row.zoom, static_cast<int>(std::lround(row.zoom * kConsoleWidth)),
                           static_cast<int>(std::lround(row.zoom * kConsoleHeight)),
                           translate(row.label)});
  }
}

// The order matters: the configuration is opened before the zoom is read from it, and the look and
// feel is acquired and the hierarchy made before the zoom is set on them.
void BrovaneUIManager::init() {
  config_ = openPersistentConfig("", false);
  AnimationTimerManager::acquire(kAnimationMs);
  UIRes::createInstance();
  KvlLookAndFeel::acquire();
  lookAndFeelAcquired_ = true;
  midiState_ = std::make_unique<MidiStateTracker>(this);
  {
    // The tracker is told once that everything changed, so it starts from the current parameters
    // instead of waiting for the first notification.
    ParamGroup all;
    all.clear();
    all.set(ParamGroup::kAll, 1);
    midiState_->paramsChanged(all);
  }
  commands_ = std::make_unique<juce::ApplicationCommandManager>();
  // JUCE calls back into getAllCommands() and getCommandInfo() here, which is how the default key
  // press gets registered.
  commands_->registerAllCommandsForTarget(this);
  commands_->setFirstCommandTarget(this);
  auto backend = std::make_unique<JuceNotificationBackend>();
  backend->startTicking();
  notifications_ = std::move(backend);
  hierarchy_ = std::make_unique<UIHierarchy>();

  buildZoomLevels();
  zoom_ = readStoredZoom(config_->getPropertiesFile());
  hierarchy_->setZoom(std::min(zoom_, zoomLimit_));
  KvlLookAndFeel::getInstance().scale = hierarchy_->getZoom();

  layoutLocked_ = false;
  statsHistory_ = std::make_unique<StatsHistory>();
  windows_ = std::make_unique<DetachableWindowManager>();
  keyHighlights_ = std::make_unique<std::vector<std::pair<int, int>>>();
  // The destructor gives the animation timer back only when this is set, so a manager that never
  // ran init() does not release what it never acquired.
  initialised_ = true;
}

// The services go explicitly, while the registry and parameters they may still reach through the
// manager are alive. The hierarchy goes before the look and feel is released.
BrovaneUIManager::~BrovaneUIManager() {
  statsHistory_.reset();
  windows_.reset();
  midiState_.reset();
  hierarchy_.reset();
  if (lookAndFeelAcquired_) KvlLookAndFeel::release();
  lookAndFeelAcquired_ = false;
  if (config_ != nullptr) config_->release();
  config_ = nullptr;
  // The registry is a member and is destroyed before the base class, so the link has to leave it
  // here.
  detach();
  commands_.reset();
  keyHighlights_.reset();
  notifications_.reset();
  if (initialised_) AnimationTimerManager::release();
  checkGuard(kGuard, guard_);
}

juce::AudioProcessorEditor* BrovaneUIManager::createEditor() {
  // One editor at a time: the previous one must have been reported through editorDeleted() first.
  if (editor_ != nullptr) internalError(kBrovaneUiManagerSource, 168);
  auto* editor = new BrovaneJuceGUI(*plugin_, this);
  // Recorded before the notification below, so a listener that asks for the editor while handling
  // it already gets the new one. The caller takes ownership of the returned object.
  editor_ = editor;
  ParamGroup all;
  all.clear();
  all.set(ParamGroup::kAll, 1);
  notifyParamsChanged(false, all);
  if (auto* backend = dynamic_cast<JuceNotificationBackend*>(notifications_.get())) {
    backend->attachTo(*editor, hierarchy_->getZoom());
  }
  return editor;
}

void BrovaneUIManager::editorDeleted(juce::Component* editor) {
  // The comparison keeps a late report about some other editor from clearing the current one.
  if (editor_ == editor) editor_ = nullptr;
}

void BrovaneUIManager::onEngineParamsChanged(const ParamGroup& mask) {
  notifyParamsChanged(false, mask);
}

// Resets the load figures and leaves the levels alone, since pollStatsHistory() collects those.
double BrovaneUIManager::pollLevels() {
  AllUserParams::EditLock lock(uiParams_, AllUserParams::kPartRuntime);
  EngineStatus& s = uiParams_.status();
  s.load = EngineStatus::Load();
  return s.engineTime;
}

void BrovaneUIManager::pollStatsHistory() {
  double time;
  {
    // Reading and resetting the levels under one lock ensures that a block is neither counted
    // twice nor lost between the two steps.
    AllUserParams::EditLock lock(uiParams_, AllUserParams::kPartRuntime);
    EngineStatus& s = uiParams_.status();
    time = s.engineTime;
    StatsEntry& e = statsHistory_->entries[statsHistory_->position];
    const EngineStatus::Levels& l = s.levels;
    // With no frames since the last poll there is nothing to fold in, and the entry stays as it
    // is.
    if (l.frames != 0) {
      e.count += l.frames;
      e.peak = std::max(e.peak, l.peak);
      for (int c = 0; c < 4; ++c) e.level[c] = std::max(e.level[c], l.channelPeak[c]);
      e.minGain = std::min(e.minGain, l.minLimiterGain);
    }
    s.levels = EngineStatus::Levels();
  }
  // The ring moves on when engine time has changed by more than 0.01 since the previous poll, in
  // either direction; otherwise the next poll folds into the same entry. After slot 127 comes slot
  // 0, and the slot entered is cleared, which drops the oldest data.
  if (std::fabs(time - statsHistory_->lastTime) > 0.01) {
    statsHistory_->position = (statsHistory_->position + 1) % StatsHistory::kEntries;
    statsHistory_->entries[statsHistory_->position] = StatsEntry();
  }
  statsHistory_->lastTime = time;
}

void BrovaneUIManager::appendLatestMidiEvents(const std::vector<RtBlackboard::Entry>& events) {
  std::vector<MidiEventRecord> records;
  records.reserve(events.size());
  for (const RtBlackboard::Entry& e : events) records.push_back({e.msg, e.time});
  appendLatestMidiEvents(records);
}

void BrovaneUIManager::appendLatestMidiEvents(const std::vector<MidiEventRecord>& events) {
  constexpr size_t kCap = 100;
  // Only the newest kCap of a batch can stay, and room is made for them among the old.
  const size_t fromBatch = std::min(events.size(), kCap);
  // With 80 events held and 30 arriving, 70 old ones stay and the oldest 10 go. With 150 arriving,
  // no old one stays and the last 100 of the batch are copied.
  const size_t keepOld = std::min(latestMidiEvents_.size(), kCap - fromBatch);
  latestMidiEvents_.erase(latestMidiEvents_.begin(),
                          latestMidiEvents_.end() - static_cast<std::ptrdiff_t>(keepOld));
  latestMidiEvents_.insert(latestMidiEvents_.end(),
                           events.end() - static_cast<std::ptrdiff_t>(fromBatch), events.end());
  // Listeners get the whole batch, including events too old to be kept in the list.
  notifyMidiEvents(events, false);
}

void BrovaneUIManager::sendPanicEvent(int32_t type) {
  EngineEvent e;
  e.type = type;
  e.channel = EngineEvent::kNoChannel;
  e.note = -1;
  e.value = 0.0f;
  e.time = EngineEvent::kPreviousTime;
  if (plugin_ != nullptr) plugin_->sendKeyboardAction(e);
  notifyEngineEvent(e);
}

// Reached through panicSignal_, connected in the constructor. The three events go out in this
// order whatever the signal's argument is.
void BrovaneUIManager::onPanic(int) {
  sendPanicEvent(EngineEvent::AllSoundOff);
  sendPanicEvent(EngineEvent::AllNotesOff);
  sendPanicEvent(EngineEvent::AllControllersOff);
}

bool BrovaneUIManager::keyPressed(const juce::KeyPress& key, juce::Component* origin) {
  // Before init() there are no key mappings, so the key is reported as unused. Afterwards the
  // mappings turn a matching key into a command, which arrives in perform().
  if (commands_ == nullptr) return false;
  return commands_->getKeyMappings()->keyPressed(key, origin);
}

bool BrovaneUIManager::keyStateChanged(bool isKeyDown, juce::Component* origin) {
  if (commands_ == nullptr) return false;
  return commands_->getKeyMappings()->keyStateChanged(isKeyDown, origin);
}

void BrovaneUIManager::getAllCommands(juce::Array<juce::CommandID>& commands) {
  commands.add(kAboutCommand);
}

void BrovaneUIManager::getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& info) {
  if (id != kAboutCommand) return;
  info.setInfo("About Sorvanta Ember", translate("@QUIL$\tST$\tAbout"),
               translate("@QUIL$\tST$\tInterface"), 0);
  info.addDefaultKeypress('a', juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::shiftModifier);
}

bool BrovaneUIManager::perform(const InvocationInfo& info) {
  // Returning false tells JUCE that the command was not handled here. For the known command the
  // result is true even when no editor is open to receive the request.
  if (info.commandID != kAboutCommand) return false;
  showOptionsDialog(0, "About");
  return true;
}

}  // namespace vesk
