#include "plugin/brovane_juce_gui.h"

#include "bas/error.h"
#include "plugin/front_panel.h"
#include "plugin/look_and_feel.h"
#include "plugin/ui_res.h"
#include "plugin/xui.h"

namespace vesk {

MultiPanelComponent::~MultiPanelComponent() {
  for (int s = kSlots - 1; s >= 0; --s) slots_[s].reset();
}

void MultiPanelComponent::setPanel(Slot slot, juce::Component* component) {
  if (slots_[slot].get() == component) return;
  slots_[slot].reset(component);
  if (component != nullptr) addAndMakeVisible(component);
  layOut();
}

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
  front->getProperties().set("IsBalloonContainer", true);
  multi_.setPanel(MultiPanelComponent::kMain, front);
  frontPanel_ = front;
  setSize(multi_.getWidth(), multi_.getHeight());
}

BrovaneJuceGUI::~BrovaneJuceGUI() {
  named_.deleteAll();
  multi_.setPanel(MultiPanelComponent::kMain, nullptr);
  frontPanel_ = nullptr;
  if (manager != nullptr) manager->editorDeleted(this);
  checkGuard(kGuard, guard_);
}

void BrovaneJuceGUI::handleMessage(const juce::Message& message) {
  if (const auto* zoom = dynamic_cast<const ChangeZoomFactorMsg*>(&message)) {
    // The panel is built anew at the new size; its state goes through the preferences.
    getUIHierarchy()->setZoom(zoom->zoom);
    KvlLookAndFeel::getInstance().scale = getUIHierarchy()->getZoom();
    multi_.setPanel(MultiPanelComponent::kMain, nullptr);
    frontPanel_ = nullptr;
    buildFrontPanel();
    ParamGroup all;
    all.clear();
    all.set(ParamGroup::kAll, 1);
    notifyParamsChanged(false, all);
    return;
  }
  if (const auto* options = dynamic_cast<const ShowOptionsDialogMsg*>(&message)) {
    lastOptionsAction_ = options->action;
    lastOptionsTab_ = options->tab;
  }
}

}  // namespace vesk
