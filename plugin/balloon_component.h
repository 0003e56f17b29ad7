// A speech-balloon pop-up: a rounded box with a shadow and an arrow pointing at a spot of
// another component, holding one content component, placed on the side of the spot with the
// most room inside the balloon container (or on the desktop).
#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/noncopyable.h"

namespace vesk {

class BalloonComponent : public juce::Component, private NonCopyable {
 public:
  enum ArrowSide { ArrowTop = 0, ArrowLeft = 1, ArrowBottom = 2, ArrowRight = 3 };
  enum Sides { Above = 1, Below = 2, Left = 4, Right = 8 };

  explicit BalloonComponent(float zoom);
  ~BalloonComponent() override;

  // Owns `content` (deleting the previous one); `margin` is in units of the zoom.
  void setContent(juce::Component* content, int margin);
  juce::Component* getContent() const { return content_.get(); }
  void setClickThrough();
  void setAllowedSides(int sides) { allowedSides_ = sides; }
  // Places the balloon next to `area` (in `target`'s coordinates).
  void placeNear(juce::Component* target, juce::Rectangle<int> area);
  // Adds the balloon to the outermost "IsBalloonContainer" ancestor of `component`, else to
  // the desktop.
  void showInContainerOf(juce::Component* component);

  bool hitTest(int x, int y) override;
  void paint(juce::Graphics& g) override;

  float getZoom() const { return zoom_; }
  int arrowSide() const { return arrowSide_; }
  juce::Point<float> tip() const { return {tipX_, tipY_}; }
  juce::Rectangle<int> bubble() const { return {bubbleX_, bubbleY_, bubbleW_, bubbleH_}; }
  // The outline as painted, with the arrow when the tip lies outside the bubble.
  juce::Path outline() const;
  // The arrow edge the painted outline uses: -1 when the tip is inside the bubble.
  int paintedArrowSide() const;

 private:
  void layoutContent();
  juce::Point<int> contentSize() const;
  int scaled(float v) const { return juce::roundToInt(v * zoom_); }

  std::unique_ptr<juce::Component> content_;
  int boxX_ = 0, boxY_ = 0, boxW_ = 0, boxH_ = 0;
  int bubbleX_ = 0, bubbleY_ = 0, bubbleW_ = 0, bubbleH_ = 0;
  int arrowSide_ = ArrowTop;
  int allowedSides_ = 15;
  int margin_ = 0;
  float tipX_ = 0.0f, tipY_ = 0.0f;
  juce::DropShadowEffect shadow_;
  float zoom_;
  bool clickThrough_ = false;
};

}  // namespace vesk
