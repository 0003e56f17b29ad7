// The program's own slider: a track image and a thumb image drawn at a value's position, moved
// by dragging (along the rail at half speed, across it finely), by clicks on the rail, the
// wheel and the arrow and page keys, with a value balloon shown while the user acts.
#pragma once

#include <deque>
#include <memory>
#include <set>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/noncopyable.h"
#include "plugin/balloon_component.h"

namespace vesk {

class CustomSlider;

class CustomSliderListener {
 public:
  virtual void sliderValueChanged(CustomSlider* slider) = 0;
  virtual void sliderDragStarted(CustomSlider* slider) { (void)slider; }
  virtual void sliderDragEnded(CustomSlider* slider) { (void)slider; }
  virtual ~CustomSliderListener() = default;
};

// The value balloon: a bold label pointing at the slider's rail.
class CustomSliderPopup : public BalloonComponent {
 public:
  CustomSliderPopup(float zoom, CustomSlider* owner, juce::Rectangle<int> target)
      : BalloonComponent(zoom), owner(owner), target(target) {}
  juce::Label* label() const { return static_cast<juce::Label*>(getContent()); }

  CustomSlider* owner;
  juce::Rectangle<int> target;
};

class CustomSlider : public juce::Component,
                     public juce::SettableTooltipClient,
                     public juce::Timer,
                     private NonCopyable {
 public:
  struct Image {
    juce::Image image;
    float scale = 1.0f;  // image pixels per component pixel
    bool usable() const { return image.isValid() && scale >= 1.0f; }
  };
  enum Flags { Pressed = 1, Dragging = 2, OverRail = 4, OverThumb = 8 };

  CustomSlider();
  ~CustomSlider() override;

  virtual double proportionToValue(double proportion) const;
  virtual double valueToProportion(double value) const;
  virtual juce::String getTextFromValue(double value) const;
  virtual void paintBehindThumb(juce::Graphics& g) { (void)g; }
  void timerCallback() override;

  void paint(juce::Graphics& g) override;
  void mouseMove(const juce::MouseEvent& e) override;
  void mouseEnter(const juce::MouseEvent& e) override;
  void mouseExit(const juce::MouseEvent& e) override;
  void mouseDown(const juce::MouseEvent& e) override;
  void mouseDrag(const juce::MouseEvent& e) override;
  void mouseUp(const juce::MouseEvent& e) override;
  void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
  bool hitTest(int x, int y) override;
  bool keyPressed(const juce::KeyPress& key) override;

  // The only way the value changes; nothing happens when it does not differ.
  void setSliderValue(bool notify, double value);
  double getSliderValue() const { return value; }
  void addListener(CustomSliderListener* listener);
  void removeListener(CustomSliderListener* listener) { listeners_.erase(listener); }
  void showPopup(int durationMs, bool large);
  bool isOverThumb(int x, int y) const;
  juce::Point<int> thumbCentre() const;
  int grabRadiusPixels() const;
  CustomSliderPopup* popup() const { return popup_.get(); }
  bool fadePending() const { return fadePending_; }
  int flags() const { return flags_; }

  juce::Rectangle<int> track;
  juce::Point<int> thumbOffset;
  double grabRadius = 5.0;
  bool noPixelHitTest = false;
  double value = 0.0, minimum = 0.0, maximum = 1.0;
  Image background, backgroundHover, thumb, thumbHover;
  int orientation = 0;  // 0 horizontal, 1 vertical (minimum at the bottom)
  bool reversed = false;
  float sensitivity = 1.0f;
  std::string valueFormat = "%.2f";
  bool popupEnabled = true;
  float zoom = 1.0f;
  juce::Rectangle<int> hitArea;

 private:
  struct HistoryEntry {
    juce::int64 time;
    int x, y;
  };
  void record(const juce::MouseEvent& e);
  bool onRail(int x, int y) const;
  void setFromProportion(double s) { setSliderValue(true, proportionToValue(s)); }
  template <class F>
  void callListeners(F call);

  int flags_ = 0;
  juce::Point<int> lastMouse_;
  int acrossCount_ = 0;
  std::set<CustomSliderListener*> listeners_;
  std::unique_ptr<CustomSliderPopup> popup_;
  bool fadePending_ = false;
  std::deque<HistoryEntry> history_;  // newest first
};

}  // namespace vesk
