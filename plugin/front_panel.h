// The front panel: the compact console of the instrument window with the on-screen keyboard,
// the level meter, panic, one stop knob with its lamp, settings, and the master volume and
// reverb mix sliders. It turns slider moves into parameter edits, follows changes made
// elsewhere, mirrors the engine's stop state and keeps the slider positions between runs.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/animation_timer.h"
#include "plugin/brovane_ui_manager.h"
#include "plugin/piano_keyboard_component.h"
#include "plugin/vu_meter.h"
#include "plugin/xui_widgets.h"

namespace vesk {

// A description slider whose value pop-up shows whole numbers and a unit.
class BrovaneXUISlider : public XUISlider {
 public:
  BrovaneXUISlider(const XUIElement& element, const std::string& unit);
};

// One organ stop as a knob whose button states are the frames of its turn: state 0 is off,
// the last state drawn (swapped when inverted). It turns one frame per clock tick.
class StopKnobButton : public XUIButton,
                       public juce::Button::Listener,
                       public UILink,
                       public AnimationTimer,
                       public juce::Timer {
 public:
  StopKnobButton(const XUIElement& element, UILink* link, int keyboard, int stop,
                 bool inverted);
  ~StopKnobButton() override;

  void buttonClicked(juce::Button* button) override;
  void paramsChanged(const ParamGroup&) override {}
  // Follows the engine's stop state; sends nothing.
  void timerCallback() override;
  void tick() override;

  uint32_t targetState() const { return target_; }
  uint32_t onState() const;
  uint32_t offState() const;

 private:
  void stepOnce();

  uint32_t target_ = 0;
  int32_t keyboard_;
  int32_t stop_;
  uint64_t lastStatusVersion_ = 0;
  bool inverted_;
};

// The on-screen keyboard's way to the instrument: a link of its own in the manager's registry.
class KeyboardUILink : public UILink, public KeyboardLink {
 public:
  explicit KeyboardUILink(UILink* source) : UILink(source) {}
  ~KeyboardUILink() override { detach(); }

  void paramsChanged(const ParamGroup&) override {}
  void sendEngineEvent(const EngineEvent& event) override { UILink::sendEngineEvent(event); }
  void sendMidiMessage(const MidiMsg& msg) override { UILink::sendMidiMessage(msg); }
  uint16_t heldChannels(int note) const override;
  AllUserParams& getUIParams() override { return UILink::getUIParams(); }
  GraphicalKeyboardState& getKeyboardState() override;
  bool colouredKeys() const override;
};

class V0Component : public XUISection,
                    public UILink,
                    public juce::Button::Listener,
                    public CustomSliderListener,
                    public juce::Timer {
 public:
  static constexpr double kVolumeMin = -50.0, kVolumeMax = 12.0;
  static constexpr double kMixMin = 0.0, kMixMax = 100.0;

  V0Component(const XUIElement& element, UILink* link);
  ~V0Component() override;

  void paramsChanged(const ParamGroup& changed) override;
  void timerCallback() override;
  void buttonClicked(juce::Button* button) override;
  void sliderValueChanged(CustomSlider* slider) override;
  void paintOverChildren(juce::Graphics&) override {}

  void loadState();
  void saveState();

  VUMeter* meter() const { return meter_.get(); }
  XUIButton* panicButton() const { return panicButton_.get(); }
  StopKnobButton* stopKnob() const { return stopKnob_.get(); }
  XUIButton* settingsButton() const { return settingsButton_.get(); }
  BrovaneXUISlider* volumeSlider() const { return volumeSlider_.get(); }
  BrovaneXUISlider* mixSlider() const { return mixSlider_.get(); }
  XUISection* stopLamp() const { return stopLamp_.get(); }
  // Where the on-screen keyboard goes, in the panel's pixels.
  juce::Rectangle<int> keyboardArea() const { return keyboardArea_; }
  PianoKeyboardComponent* keyboard() const { return keyboard_.get(); }

 private:
  // Declared first: the keyboard sends its last key-ups through it when it goes.
  std::unique_ptr<KeyboardUILink> keyboardLink_;
  std::unique_ptr<PianoKeyboardComponent> keyboard_;
  std::unique_ptr<VUMeter> meter_;
  std::unique_ptr<XUIButton> panicButton_;
  std::unique_ptr<StopKnobButton> stopKnob_;
  std::unique_ptr<XUIButton> settingsButton_;
  std::unique_ptr<BrovaneXUISlider> volumeSlider_;
  std::unique_ptr<BrovaneXUISlider> mixSlider_;
  std::unique_ptr<XUISection> stopLamp_;
  uint64_t lastStatusVersion_ = 0;
  juce::Rectangle<int> keyboardArea_;
};

}  // namespace vesk
