/*
 * Shows a content component in a rounded bubble whose arrow points at a spot of another component.
 * The geometry runs one way: placeNear picks a side and sets the bounds, the box and the tip,
 * layoutContent fits bubble and content into the box, and paint draws the path that outline
 * derives from bubble and tip. Box, bubble and tip are in the balloon's own coordinates with the
 * zoom already applied. Call setContent and showInContainerOf before placeNear, because the
 * content's size and the parent decide the placement.
 */
#include "plugin/balloon_component.h"

#include <algorithm>
#include <cmath>

namespace vesk {

BalloonComponent::BalloonComponent(float zoom) : zoom_(zoom) {
  // The blur radius follows the zoom, cut to whole pixels: a zoom of 1.5 gives 7.
  shadow_.setShadowProperties(
      juce::DropShadow(juce::Colours::black.withAlpha(0.35f), static_cast<int>(5.0f * zoom), {}));
  setComponentEffect(&shadow_);
}

BalloonComponent::~BalloonComponent() {
  // The component keeps a plain pointer to shadow_, which is destroyed before the base class, so
  // the effect is detached first.
  setComponentEffect(nullptr);
  content_.reset();
}

// Null empties the balloon. Nothing is laid out here; new content and margin take effect at the
// next placeNear.
void BalloonComponent::setContent(juce::Component* content, int margin) {
  content_.reset(content);
  if (content_ != nullptr) addAndMakeVisible(*content_);
  margin_ = scaled(static_cast<float>(margin));
}

void BalloonComponent::setClickThrough() {
  setInterceptsMouseClicks(false, false);
  // The override of hitTest replaces the one that reads the framework's click setting, so it needs
  // a flag of its own.
  clickThrough_ = true;
}

bool BalloonComponent::hitTest(int x, int y) {
  // Only the bubble rectangle takes clicks; the arrow and the spare space around the bubble let
  // them through.
  return !clickThrough_ && bubble().contains(x, y);
}

void BalloonComponent::showInContainerOf(juce::Component* component) {
  juce::Component* container = nullptr;
  for (juce::Component* c = component; c != nullptr; c = c->getParentComponent()) {
    // The walk goes on to the root, so a later match replaces an earlier one. A component without
    // the property yields a void value, which converts to false.
    if (static_cast<bool>(c->getProperties()["IsBalloonContainer"])) container = c;
  }
  if (container != nullptr) {
    container->addAndMakeVisible(this);
  } else {
    addToDesktop(0);
    setVisible(true);
  }
}

// Width and height fall back separately to 10 units of zoom, so an empty balloon still gets a
// bubble.
juce::Point<int> BalloonComponent::contentSize() const {
  const int fallback = scaled(10.0f);
  int w = content_ == nullptr ? 0 : content_->getWidth();
  int h = content_ == nullptr ? 0 : content_->getHeight();
  return {w == 0 ? fallback : w, h == 0 ? fallback : h};
}

void BalloonComponent::placeNear(juce::Component* target, juce::Rectangle<int> area) {
  juce::Component* parent = getParentComponent();
  juce::Rectangle<int> rect;
  juce::Rectangle<int> room;
  if (parent != nullptr) {
    // Target and room must share one coordinate system: the parent's here, the screen's for a
    // balloon on the desktop.
    rect = parent->getLocalArea(target, area);
    room = parent->getLocalBounds();
  } else {
    rect = target == nullptr ? area : target->localAreaToGlobal(area);
    const juce::Displays::Display* display =
        juce::Desktop::getInstance().getDisplays().getDisplayForRect(getScreenBounds());
    if (display == nullptr) display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    room = display != nullptr ? display->userArea : rect;
  }

  const juce::Point<int> size = contentSize();
  // Outer size, with 30 units beyond the bubble for arrow and shadow. At zoom 1, content of 100 x
  // 40 with margin 5 gives u = 140 and r = 80, and e, the strip kept free for the arrow, is 10.
  const int u = size.x + 2 * margin_ + scaled(30.0f);
  const int r = size.y + 2 * margin_ + scaled(30.0f);
  const int e = std::min({r / 3, u / 3, scaled(10.0f)});
  // A forbidden side counts as -1 and so loses even to an allowed side with no room, which counts
  // as 0.
  auto roomFor = [&](int side, int value) { return (allowedSides_ & side) ? std::max(0, value) : -1; };
  int above = roomFor(Above, rect.getY() - room.getY());
  int below = roomFor(Below, room.getBottom() - rect.getBottom());
  const int left = roomFor(Left, rect.getX() - room.getX());
  const int right = roomFor(Right, room.getRight() - rect.getRight());
  const int m = scaled(20.0f);

  int horizontal = 0;
  // Left and right compete only if the target is at most twice as wide as high, or if neither
  // above nor below offers r + m. Otherwise horizontal stays 0 and the balloon goes above or
  // below.
  if (2 * rect.getHeight() >= rect.getWidth() || (above < r + m && below < r + m)) {
    horizontal = std::max(left, right);
    // A tall narrow target with room beside it gets the balloon beside it.
    if (2 * rect.getWidth() < rect.getHeight() && (left > u + m || right > u + m))
      above = below = 0;
  }

  int x, y;
  if (std::max(above, below) >= horizontal) {
    boxW_ = u;
    boxH_ = r - e;
    tipX_ = static_cast<float>(u / 2);
    x = rect.getX() + (rect.getWidth() - u) / 2;
    // Above is preferred: with r = 80, a room of 100 there is enough even if there is more below.
    // With less, the larger room wins, and a tie goes above.
    if (above < 5 * r / 4 && above < below) {
      y = rect.getBottom();
      arrowSide_ = ArrowTop;
      boxX_ = 0;
      boxY_ = e;
      tipY_ = 2.0f * zoom_;
    } else {
      y = rect.getY() - r;
      arrowSide_ = ArrowBottom;
      boxX_ = boxY_ = 0;
      tipY_ = static_cast<float>(r) - 2.0f * zoom_;
    }
  } else {
    boxW_ = u - e;
    boxH_ = r;
    tipY_ = static_cast<float>(r / 2);
    y = rect.getY() + (rect.getHeight() - r) / 2;
    if (right < left) {
      x = rect.getX() - u;
      arrowSide_ = ArrowRight;
      boxX_ = boxY_ = 0;
      tipX_ = static_cast<float>(u) - 2.0f * zoom_;
    } else {
      x = rect.getRight();
      arrowSide_ = ArrowLeft;
      boxX_ = e;
      boxY_ = 0;
      tipX_ = 2.0f * zoom_;
    }
  }

  // Keep inside the area; the tip moves back so it still points at the same spot.
  const int p = scaled(2.0f);
  // The right and bottom limits are applied last, so they win when the balloon is larger than the
  // room. With a room from 0 to 300, u = 140 and p = 2, an x of 200 becomes 158 and a tipX_ of 70
  // becomes 112: both point at 270.
  const int keptX = std::min(std::max(x, room.getX() + p), room.getRight() - u - p);
  const int keptY = std::min(std::max(y, room.getY() + p), room.getBottom() - r - p);
  tipX_ -= static_cast<float>(keptX - x);
  tipY_ -= static_cast<float>(keptY - y);
  setBounds(keptX, keptY, u, r);
  layoutContent();
}

// Pushes the bubble against the box edge that faces the arrow and centres it along the other axis.
// For the 140 x 80 balloon above with ArrowTop, the 110 x 50 bubble lands at (15, 10), with the
// tip at y = 2.
void BalloonComponent::layoutContent() {
  const juce::Point<int> size = contentSize();
  bubbleW_ = size.x + 2 * margin_;
  bubbleH_ = size.y + 2 * margin_;
  const int centredX = boxX_ + (boxW_ - bubbleW_) / 2;
  const int centredY = boxY_ + (boxH_ - bubbleH_) / 2;
  switch (arrowSide_) {
    case ArrowRight: bubbleX_ = boxX_ + boxW_ - bubbleW_; bubbleY_ = centredY; break;
    case ArrowLeft: bubbleX_ = boxX_; bubbleY_ = centredY; break;
    case ArrowBottom: bubbleX_ = centredX; bubbleY_ = boxY_ + boxH_ - bubbleH_; break;
    case ArrowTop: bubbleX_ = centredX; bubbleY_ = boxY_; break;
    default: bubbleX_ = centredX; bubbleY_ = centredY; break;
  }
  if (content_ != nullptr)
    content_->setTopLeftPosition(bubbleX_ + margin_, bubbleY_ + margin_);
}

// Judged from the tip's final position, because clamping in placeNear can move it, so the result
// may differ from arrowSide_. Left and right are tested first and win for a tip diagonally off a
// corner.
int BalloonComponent::paintedArrowSide() const {
  const float x = static_cast<float>(bubbleX_) + 0.5f, y = static_cast<float>(bubbleY_) + 0.5f;
  const float w = static_cast<float>(bubbleW_), h = static_cast<float>(bubbleH_);
  const float tx = tipX_ + 0.5f, ty = tipY_ + 0.5f;
  if (tx < x) return ArrowLeft;
  if (tx > x + w) return ArrowRight;
  if (ty > y + h) return ArrowBottom;
  if (ty < y) return ArrowTop;
  return -1;
}

juce::Path BalloonComponent::outline() const {
  juce::Path path;
  const float x = static_cast<float>(bubbleX_) + 0.5f, y = static_cast<float>(bubbleY_) + 0.5f;
  const float w = static_cast<float>(bubbleW_), h = static_cast<float>(bubbleH_);
  const float tx = tipX_ + 0.5f, ty = tipY_ + 0.5f;
  const float L = x + 2.0f, T = y + 2.0f, W = w - 4.0f, H = h - 4.0f;
  // A balloon not yet placed has an empty bubble and gets an empty path, which paint skips.
  if (!(W > 1.0f) || !(H > 1.0f)) return path;
  const float R = L + W, B = T + H;
  // Capped at half of either edge, so that opposite corners cannot overlap.
  const float c = std::min({W / 2.0f, H / 2.0f, 5.0f * zoom_});
  const float a = std::min({0.3f * w, 0.3f * h, 15.0f}) * zoom_;
  const int side = paintedArrowSide();
  const bool horizontalEdge = side == ArrowTop || side == ArrowBottom;
  const float edge = horizontalEdge ? W : H;
  const float rel = juce::jlimit(0.1f, 0.9f, horizontalEdge ? (tx - L) / W : (ty - T) / H);
  const float s = edge - 2.0f * c;
  // Together with the lower limit on base, this keeps the arrow's foot on the straight part
  // between the corners: a foot wider than s shrinks to s and starts at c.
  const float half = std::min(a, s) / 2.0f;
  // Base start measured from the edge's left (or top) end.
  const float base = c + std::max(0.0f, (s - a) * rel - half);
  constexpr float pi = juce::MathConstants<float>::pi;

  // The path runs clockwise from the top edge. The bottom and left edges are therefore travelled
  // backwards, and there the far end of the arrow's foot comes first.
  path.startNewSubPath(L + c, T);
  if (side == ArrowTop) {
    path.lineTo(L + base, T);
    path.lineTo(tx, ty);
    path.lineTo(L + base + 2.0f * half, T);
  }
  path.lineTo(R - c, T);
  if (c > 0.0f) path.addArc(R - 2.0f * c, T, 2.0f * c, 2.0f * c, 0.0f, pi / 2.0f);
  if (side == ArrowRight) {
    path.lineTo(R, T + base);
    path.lineTo(tx, ty);
    path.lineTo(R, T + base + 2.0f * half);
  }
  path.lineTo(R, B - c);
  if (c > 0.0f) path.addArc(R - 2.0f * c, B - 2.0f * c, 2.0f * c, 2.0f * c, pi / 2.0f, pi);
  if (side == ArrowBottom) {
    path.lineTo(L + base + 2.0f * half, B);
    path.lineTo(tx, ty);
    path.lineTo(L + base, B);
  }
  path.lineTo(L + c, B);
  if (c > 0.0f) path.addArc(L, B - 2.0f * c, 2.0f * c, 2.0f * c, pi, 1.5f * pi);
  if (side == ArrowLeft) {
    path.lineTo(L, T + base + 2.0f * half);
    path.lineTo(tx, ty);
    path.lineTo(L, T + base);
  }
  path.lineTo(L, T + c);
  // The arc stops just short of the start, and closing the path draws the last bit.
  if (c > 0.0f) path.addArc(L, T, 2.0f * c, 2.0f * c, 1.5f * pi, 2.0f * pi - 0.05f);
  path.closeSubPath();
  return path;
}

void BalloonComponent::paint(juce::Graphics& g) {
  const juce::Path path = outline();
  if (path.isEmpty()) return;
  g.setColour(findColour(juce::TooltipWindow::backgroundColourId));
  g.fillPath(path);
  g.setColour(findColour(juce::TooltipWindow::textColourId).withMultipliedAlpha(0.4f));
  g.strokePath(path, juce::PathStrokeType(1.33f * zoom_));
}

}  // namespace vesk
