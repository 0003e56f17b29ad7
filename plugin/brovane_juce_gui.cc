/*
 * Hosts the console's front panel in a frame of slots and answers two posted requests, a zoom
 * change and an options-window request. The multi-panel frame owns the front panel, while
 * frontPanel_ only refers to it and has to be cleared whenever the main slot is emptied. A zoom
 * change destroys the panel and builds another through the same path as the constructor. The
 * options window is kept by the detachable window manager and is found again by its title, so no
 * pointer to it is stored here.
 */
#include "plugin/brovane_juce_gui.h"

#include "bas/error.h"
#include "bas/i18n.h"
#include "plugin/detachable_window_manager.h"
#include "plugin/front_panel.h"
#include "plugin/options_panel.h"
#include "plugin/look_and_feel.h"
#include "plugin/notifications.h"
#include "plugin/ui_res.h"
#include "plugin/xui.h"

namespace vesk {

// Goes from the last slot down, so the main panel is deleted after the panels around it.
MultiPanelComponent::~MultiPanelComponent() {
  for (int s = kSlots - 1; s >= 0; --s) slots_[s].reset();
}

void MultiPanelComponent::setPanel(Slot slot, juce::Component* component) {
  // Resetting a unique_ptr to the pointer it already holds would delete the component, so the same
  // component leaves early.
  if (slots_[slot].get() == component) return;
  slots_[slot].reset(component);
  if (component != nullptr) addAndMakeVisible(component);
  layOut();
}

// The main panel keeps its size and the others adapt to it; an empty slot counts as 0. With a main
// panel of 800 x 600, a left one 100 wide and a top one 50 high, the main panel sits at (100, 50)
// and the frame becomes 900 x 650. A panel that later changes its size needs another call.
void MultiPanelComponent::layOut() {
  const auto w = [this](Slot s) { return slots_[s] ? slots_[s]->getWidth() : 0; };
  const auto h = [this](Slot s) { return slots_[s] ? slots_[s]->getHeight() : 0; };
  const int mw = w(kMain), mh = h(kMain);
  const int wl = w(kLeft), wr = w(kRight), ht = h(kTop), hb = h(kBottom);
  if (slots_[kMain]) slots_[kMain]->setTopLeftPosition(wl, ht);
  if (slots_[kTop]) slots_[kTop]->setBounds(wl, 0, mw, ht);
  if (slots_[kBottom]) slots_[kBottom]->setBounds(wl, ht + mh, mw, hb);
  if (slots_[kLeft]) slots_[kLeft]->setBounds(0, 0, wl, ht + mh + hb);
  if (slots_[kRight]) slots_[kRight]->setBounds(wl + mw, 0, wr, ht + mh + hb);
  setSize(wl + mw + wr, ht + mh + hb);
}

BrovaneJuceGUI::BrovaneJuceGUI(juce::AudioProcessor& processor, UILink* link)
    : juce::AudioProcessorEditor(processor), UILink(link) {
  addKeyListener(getKeyListener());
  buildFrontPanel();
  addAndMakeVisible(multi_);
}

void BrovaneJuceGUI::buildFrontPanel() {
  const XUIElement panel = XUIElement::root(getUIHierarchy()).findSection("v0_panel");
  auto* front = new V0Component(panel, this);
  // BalloonComponent::showInContainerOf looks for this property, which makes balloons over the
  // console children of a component instead of desktop windows.
  front->getProperties().set("IsBalloonContainer", true);
  multi_.setPanel(MultiPanelComponent::kMain, front);
  frontPanel_ = front;
  setSize(multi_.getWidth(), multi_.getHeight());
}

BrovaneJuceGUI::~BrovaneJuceGUI() {
  if (manager != nullptr) {
    if (DetachableWindowManager* windows = getDetachableWindowManager()) {
      windows->attachAll();
      // The panels shown on the console go with it: left behind, they would outlive the
      // interface they listen to.
      windows->deletePanelsIn(this);
    }
  }
  named_.deleteAll();
  // Deletes the front panel while the editor's own members still exist; the manager hears of the
  // editor's end only after that.
  multi_.setPanel(MultiPanelComponent::kMain, nullptr);
  frontPanel_ = nullptr;
  if (manager != nullptr) manager->editorDeleted(this);
  // guard_ holds kGuard from construction and is not written in this class, so another value means
  // the object's memory was overwritten.
  checkGuard(kGuard, guard_);
}

// Messages arrive later from the message loop, so a control inside the front panel can ask for a
// zoom change that deletes the control itself.
void BrovaneJuceGUI::handleMessage(const juce::Message& message) {
  if (const auto* zoom = dynamic_cast<const ChangeZoomFactorMsg*>(&message)) {
    // The panel is built anew at the new size; its state goes through the preferences.
    getUIHierarchy()->setZoom(zoom->zoom);
    KvlLookAndFeel::getInstance().scale = getUIHierarchy()->getZoom();
    // The old panel goes before the new one is built, so the two never exist together.
    multi_.setPanel(MultiPanelComponent::kMain, nullptr);
    frontPanel_ = nullptr;
    buildFrontPanel();
    ParamGroup all;
    all.clear();
    // The new panel has seen no parameter yet, so the whole set is reported as changed.
    all.set(ParamGroup::kAll, 1);
    notifyParamsChanged(false, all);
    return;
  }
  if (const auto* options = dynamic_cast<const ShowOptionsDialogMsg*>(&message)) {
    lastOptionsAction_ = options->action;
    lastOptionsTab_ = options->tab;
    showOptionsWindow(options->action, options->tab);
    ++optionsRequests_;
  }
}

void BrovaneJuceGUI::childrenChanged() {
  juce::AudioProcessorEditor::childrenChanged();
  // Notices stay readable over whatever is laid on the console after them (the no-device
  // notice, the archive dialog).
  const int count = getNumChildComponents();
  // The last child is the one in front and is left out: a notice already there needs no move.
  for (int i = 0; i < count - 1; ++i) {
    if (auto* box = dynamic_cast<JuceNotificationComponent*>(getChildComponent(i))) {
      box->toFront(false);
      return;
    }
  }
}

// The product name is put in after translation, so a translation has to keep the placeholder for
// the name to appear.
juce::String BrovaneJuceGUI::optionsWindowTitle() {
  return juce::String::fromUTF8(translate("@QUIL$\tST$\t%{PRODUCT_NAME} Options").c_str())
      .replace("%{PRODUCT_NAME}", "Sorvanta Ember v1.0.0");
}

juce::Component* BrovaneJuceGUI::optionsPanel() const {
  DetachableWindowManager* windows = getDetachableWindowManager();
  if (windows == nullptr) return nullptr;
  DetachableWindowManager::PanelEntry* entry = windows->findByName(optionsWindowTitle());
  // An entry can be present without a panel, which also counts as closed.
  return entry != nullptr ? entry->panel.getComponent() : nullptr;
}

// 0 opens (or raises) the window on `tab`, 1 closes it, 2 toggles it, 3 and above switch the
// tab of an open window.
void BrovaneJuceGUI::showOptionsWindow(int action, const juce::String& tab) {
  DetachableWindowManager* windows = getDetachableWindowManager();
  // Without a display there is nowhere to show the window.
  if (windows == nullptr || !hasDisplay()) return;
  const juce::String title = optionsWindowTitle();
  DetachableWindowManager::PanelEntry* entry = windows->findByName(title);
  if (entry != nullptr && entry->panel != nullptr) {
    if (action == 1 || action == 2) {
      delete entry->panel.getComponent();
      return;
    }
    KvlOptionsPanel::showTab(entry->panel.getComponent(), tab);
    if (action == 0) entry->toFront();
    return;
  }
  // With no window open, 1 has nothing to close and 3 or more have no tab to switch.
  if (action != 0 && action != 2) return;
  juce::Component* panel = createOptionsPanel(this);
  panel->getProperties().set("attachable", false);
  // Later requests look the window up by this name; without it they would open a second one.
  panel->setName(title);
  windows->showPanel(panel, frontPanel_ != nullptr ? static_cast<juce::Component*>(frontPanel_)
                                                   : static_cast<juce::Component*>(this),
                     -1, "main_slot", nullptr, false);
  KvlOptionsPanel::showTab(panel, tab);
  // A window opened while the console is in front would be hidden behind it.
  if ((entry = windows->findByName(title)) != nullptr) entry->toFront();
}

}  // namespace vesk
