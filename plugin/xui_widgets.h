// The widgets built straight from elements of the interface description: sections showing one
// of several state images, buttons with image states, image hit testing, text and smooth
// cross-fades between looks, and the description's face of the custom slider.
#pragma once

#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/sigslot.h"
#include "plugin/animation_timer.h"
#include "plugin/custom_slider.h"
#include "plugin/xui.h"

namespace vesk {

class XUISection : public juce::Component,
                   public ThemeListener,
                   public juce::SettableTooltipClient {
 public:
  struct SectionState {
    XUIImageLayer standard, highlight, disabled, overlay;
    juce::String name;
  };

  explicit XUISection(const XUIElement& element);

  void setState(int index);
  int getState() const { return static_cast<int>(state_); }
  const XUIElement& element() const { return element_; }
  const std::vector<SectionState>& states() const { return states_; }
  juce::Point<int> absolutePosition() const { return absolute_; }

  void mouseEnter(const juce::MouseEvent& e) override;
  void mouseExit(const juce::MouseEvent& e) override;
  void paint(juce::Graphics& g) override;
  void paintOverChildren(juce::Graphics& g) override;
  void themeChanged() override;

 private:
  uint32_t state_ = 0;
  std::vector<SectionState> states_;
  bool hover_ = false;
  XUIElement element_;
  juce::Point<int> absolute_;
};

class XUIButton : public juce::Button, public ThemeListener, public sigslot::HasSlots {
 public:
  struct ButtonState {
    XUIImageLayer standard, highlight, select, disabled, overlay;
    juce::String name;
    const XUIImageLayer& forMode(int mode) const;
  };

  explicit XUIButton(const XUIElement& element);
  ~XUIButton() override;

  void setState(int index);
  int getState() const;
  // A right click, or a press held longer than half a second.
  bool isLongPress() const;
  virtual void drawState(juce::Graphics& g, int state, int mode, float opacity);

  bool hitTest(int x, int y) override;
  bool keyPressed(const juce::KeyPress& key) override;
  void mouseUp(const juce::MouseEvent& e) override;
  void clicked(const juce::ModifierKeys& modifiers) override;
  void paintButton(juce::Graphics& g, bool over, bool down) override;
  void themeChanged() override;
  void animationTick();

  // Advances the cross-fade one step towards the look for (over, down); returns that mode.
  int updateAnimation(bool over, bool down);

  int arrowKind = 0;
  bool opaqueHitTest = false;

  const XUIElement& element() const { return element_; }
  int displayedState() const { return displayedState_; }
  int displayedMode() const { return displayedMode_; }
  float statePhase() const { return statePhase_; }
  float modePhase() const { return modePhase_; }
  bool isAnimating() const { return animation_.isAnimating(); }
  const juce::Image& hitImage() const { return hitImage_; }
  juce::Colour textColour() const { return textColour_; }
  juce::Rectangle<int> textArea() const { return textArea_; }
  const juce::Font& font() const { return font_; }
  void setFont(const juce::Font& font) {
    font_ = font;
    repaint();
  }

 private:
  void drawImage(juce::Graphics& g, const XUIImageLayer& layer);

  int state_ = 0;
  // How long the mouse button of the click being answered was held, by the input events' own
  // times; -1 for a click made otherwise.
  int pressMilliseconds_ = -1;
  int displayedState_ = -1;
  float statePhase_ = 0.0f;
  int displayedMode_ = -1;
  float modePhase_ = 0.0f;
  juce::Image hitImage_;
  float hitImageScale_ = 1.0f;
  std::vector<ButtonState> states_;
  juce::String textColourName_;
  juce::Colour textColour_{0xff000000u};
  int justification_ = juce::Justification::centred;
  juce::Rectangle<int> textArea_;
  juce::Font font_;
  juce::ModifierKeys lastClickModifiers_;
  XUIElement element_;
  bool smoothHighlight_ = false;
  bool smoothState_ = false;
  AnimationTimerSignal animation_;
  juce::Point<int> absolute_;
  bool naked_ = false;
};

class XUISlider : public CustomSlider, public ThemeListener {
 public:
  explicit XUISlider(const XUIElement& element);
  void themeChanged() override;
  const XUIElement& element() const { return element_; }

 private:
  void handImages();

  XUIImageLayer knob_, knobHighlight_, background_;
  XUIElement element_;
};

}  // namespace vesk
