// The processor's editor: the organ's console, the front panel in a multi-panel frame. It
// applies zoom changes and carries the options-window requests of the console.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "bas/sigslot.h"
#include "plugin/brovane_ui_manager.h"
#include "plugin/gui_utils.h"

namespace vesk {

class V0Component;

// A main panel with optional panels left, right, above and below it.
class MultiPanelComponent : public juce::Component {
 public:
  enum Slot { kMain = 0, kLeft, kRight, kTop, kBottom, kSlots };
  ~MultiPanelComponent() override;

  // Takes ownership; a different previous component in the slot is deleted.
  void setPanel(Slot slot, juce::Component* component);
  juce::Component* panel(Slot slot) const { return slots_[slot].get(); }
  void layOut();

 private:
  std::array<std::unique_ptr<juce::Component>, kSlots> slots_;
};

class BrovaneJuceGUI : public juce::AudioProcessorEditor,
                       public juce::MessageListener,
                       public UILink,
                       public sigslot::HasSlots {
 public:
  static constexpr uint32_t kGuard = 0xfebacdca;

  BrovaneJuceGUI(juce::AudioProcessor& processor, UILink* link);
  ~BrovaneJuceGUI() override;

  void paramsChanged(const ParamGroup&) override {}
  void handleMessage(const juce::Message& message) override;
  void childrenChanged() override;

  uint32_t guard() const { return guard_; }
  NamedComponents& namedComponents() { return named_; }
  V0Component* frontPanel() const { return frontPanel_; }
  MultiPanelComponent& multiPanel() { return multi_; }

  // The last options-window request that reached the editor.
  int lastOptionsAction() const { return lastOptionsAction_; }
  juce::String lastOptionsTab() const { return lastOptionsTab_; }
  // How many options-window requests were handled so far.
  int optionsRequests() const { return optionsRequests_; }

  // The options window's title, under which the window manager keeps it.
  static juce::String optionsWindowTitle();
  // The open options panel, or null.
  juce::Component* optionsPanel() const;

 private:
  void buildFrontPanel();
  void showOptionsWindow(int action, const juce::String& tab);

  uint32_t guard_ = kGuard;
  MultiPanelComponent multi_;
  V0Component* frontPanel_ = nullptr;
  NamedComponents named_;
  int lastOptionsAction_ = -1;
  int optionsRequests_ = 0;
  juce::String lastOptionsTab_;
};

}  // namespace vesk
