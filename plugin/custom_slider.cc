/*
 * Implements a slider drawn from images, with hover states, a value balloon and fine control by
 * mouse, touch, wheel and keys. The handlers work on a proportion from 0 to 1, measured from the
 * left or top end of the track, and clamp it before passing it to setFromProportion();
 * valueToProportion() and proportionToValue() convert between it and the value. Flags set in
 * mouseDown() and mouseDrag() decide when listeners hear that a drag starts and ends. The balloon
 * is made by showPopup() and taken away by a timer.
 */
#include "plugin/custom_slider.h"

#include <cmath>
#include <vector>

#include "bas/error.h"
#include "bas/string_utils.h"
#include "plugin/gui_utils.h"

namespace vesk {

namespace {
constexpr const char* kCustomSliderSource = "plugin/custom_slider.cc";

double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// The font is already scaled by the caller, so the zoom applies to the padding alone: at z 1.5,
// text 40 wide gives a label 55 wide.
void setLabelText(juce::Label& label, const juce::String& text, float z) {
  label.setText(text, juce::dontSendNotification);
  const juce::Font font = label.getFont();
  label.setSize(static_cast<int>(10.0f * z + font.getStringWidthFloat(text)),
                static_cast<int>(font.getHeight() + 4.0f * z));
}
}  // namespace

CustomSlider::CustomSlider() { setWantsKeyboardFocus(true); }

CustomSlider::~CustomSlider() {
  stopTimer();
  // The balloon was given a pointer to this slider, so it goes first, while the slider is still
  // whole.
  popup_.reset();
}

double CustomSlider::valueToProportion(double v) const {
  double s = maximum == minimum ? 0.0 : (v - minimum) / (maximum - minimum);
  if (orientation == 1) s = 1.0 - s;
  if (reversed) s = 1.0 - s;
  return s;
}

// Undoes the same flips: 0.75 on a plain vertical track becomes 0.25, which is 2.5 in a range of 0
// to 10.
double CustomSlider::proportionToValue(double s) const {
  const double q = orientation == 1 ? 1.0 - s : s;
  return minimum + (reversed ? 1.0 - q : q) * (maximum - minimum);
}

juce::String CustomSlider::getTextFromValue(double v) const {
  // The format is set by the program's own code only, never from outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const std::string text = sformat(valueFormat.c_str(), v);
#pragma GCC diagnostic pop
  return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

void CustomSlider::addListener(CustomSliderListener* listener) {
  if (listener == nullptr) internalError(kCustomSliderSource, 421);
  listeners_.insert(listener);
}

template <class F>
void CustomSlider::callListeners(F call) {
  // From the last to the first; a listener may remove itself meanwhile.
  std::vector<CustomSliderListener*> order(listeners_.rbegin(), listeners_.rend());
  // The copy keeps the loop valid when a call changes the set. The lookup skips listeners that an
  // earlier call removed, whose pointers may no longer be usable, and listeners added meanwhile
  // wait for the next round.
  for (CustomSliderListener* l : order) {
    if (listeners_.count(l) != 0) call(l);
  }
}

void CustomSlider::setSliderValue(bool notify, double newValue) {
  // An unchanged value causes no repaint and no callback, which also ends the recursion when a
  // listener sets the same value again.
  if (newValue == value) return;
  value = newValue;
  repaint();
  // New text can change the label's size, so the balloon is placed again after the label is
  // resized.
  if (popup_ != nullptr) {
    setLabelText(*popup_->label(), getTextFromValue(value), popup_->getZoom());
    popup_->placeNear(this, popup_->target);
    popup_->repaint();
  }
  if (notify) callListeners([this](CustomSliderListener* l) { l->sliderValueChanged(this); });
}

juce::Point<int> CustomSlider::thumbCentre() const {
  // The proportion already contains the vertical flip, so it can be added straight to the top
  // edge. A horizontal track at x 10, 200 wide, puts the thumb at x 60 for 0.25.
  const double s = valueToProportion(value);
  if (orientation == 1)
    return {track.getX() + track.getWidth() / 2,
            static_cast<int>(s * track.getHeight() + track.getY())};
  return {static_cast<int>(s * track.getWidth() + track.getX()),
          track.getY() + track.getHeight() / 2};
}

int CustomSlider::grabRadiusPixels() const {
  return static_cast<int>(std::round(static_cast<double>(zoom) * grabRadius));
}

bool CustomSlider::isOverThumb(int x, int y) const {
  const juce::Point<int> c = thumbCentre();
  const int r = grabRadiusPixels();
  const int dx = x - c.x, dy = y - c.y;
  // Within the grab radius a transparent pixel still counts; beyond it the thumb image decides by
  // its alpha.
  if (dx * dx + dy * dy <= r * r) return true;
  if (noPixelHitTest || !thumb.image.isValid()) return false;
  const int left = c.x - thumbOffset.x, top = c.y - thumbOffset.y;
  // The scale is image pixels per component unit: at scale 2, a point 7 to the right of the
  // image's edge reads pixel 14.
  const int px = static_cast<int>(static_cast<float>(x - left) * thumb.scale);
  const int py = static_cast<int>(static_cast<float>(y - top) * thumb.scale);
  // Left and top are compared before scaling, because the cast would turn a small negative such as
  // -0.5 into 0.
  if (x < left || y < top || px >= thumb.image.getWidth() || py >= thumb.image.getHeight())
    return false;
  return thumb.image.getPixelAt(px, py).getAlpha() != 0;
}

bool CustomSlider::onRail(int x, int y) const {
  const int r = grabRadiusPixels();
  const auto near = [&](int px, int py) {
    const int dx = x - px, dy = y - py;
    return dx * dx + dy * dy < r * r;
  };
  // Circles around the two ends lengthen the rail a little: with radius 8, a point 5 before the
  // start of the track is still on it.
  if (near(track.getX(), track.getY()) ||
      near(track.getX() + track.getWidth() - 1, track.getY() + track.getHeight() - 1))
    return true;
  if (orientation == 1)
    return y - track.getY() >= 0 && y - track.getY() < track.getHeight() &&
           std::abs(x - track.getX()) <= r;
  return x - track.getX() >= 0 && x - track.getX() < track.getWidth() &&
         std::abs(y - track.getY()) <= r;
}

void CustomSlider::record(const juce::MouseEvent& e) {
  history_.push_front({e.eventTime.toMilliseconds(), e.x, e.y});
  // Newest first, at most 10 entries spanning at most 500 ms. An entry exactly 500 ms old stays,
  // and the newest is never dropped.
  if (history_.size() > 10) history_.pop_back();
  while (history_.size() > 1 && history_.front().time - history_.back().time > 500)
    history_.pop_back();
}

void CustomSlider::mouseMove(const juce::MouseEvent& e) {
  record(e);
  flags_ &= ~(OverRail | OverThumb);
  if (onRail(e.x, e.y)) flags_ |= OverRail;
  if (isOverThumb(e.x, e.y)) flags_ |= OverThumb;
}

void CustomSlider::mouseEnter(const juce::MouseEvent& e) { mouseMove(e); }

void CustomSlider::mouseExit(const juce::MouseEvent& e) {
  record(e);
  flags_ &= ~(OverRail | OverThumb);
}

void CustomSlider::mouseDown(const juce::MouseEvent& e) {
  // Movement from before the press must not influence the direction estimate of the coming drag.
  history_.clear();
  record(e);
  const bool touch = e.source.isTouch();
  if (e.mods.isLeftButtonDown() && (flags_ & Dragging) == 0) {
    // A touch counts as holding the thumb wherever it lands, so a finger on the rail does not make
    // the value jump.
    const bool grab = isOverThumb(e.x, e.y) || touch;
    if (!onRail(e.x, e.y)) {
      if (grab) {
        // Pressing the thumb sets no Dragging flag yet; the first mouseDrag() does that, so a
        // plain click on it reports no drag to the listeners.
        flags_ |= Pressed;
        showPopup(0, touch);
      }
    } else {
      flags_ |= Pressed;
      if (grab) {
        showPopup(0, touch);
      } else {
        // A click on the rail beside the thumb jumps there and starts a drag.
        flags_ |= Dragging;
        callListeners([this](CustomSliderListener* l) { l->sliderDragStarted(this); });
        const int length = orientation == 1 ? track.getHeight() : track.getWidth();
        if (length == 0) internalError(kCustomSliderSource, 186);
        // On a track at x 10, 200 wide, a click at x 60 gives 50 / 200, or 0.25.
        const int along = orientation == 1 ? e.y - track.getY() : e.x - track.getX();
        setFromProportion(clamp01(static_cast<double>(along) / length));
        showPopup(0, touch);
      }
    }
  }
  lastMouse_ = {e.x, e.y};
  acrossCount_ = 0;
}

void CustomSlider::mouseDrag(const juce::MouseEvent& e) {
  record(e);
  if ((flags_ & Pressed) != 0 && (flags_ & Dragging) == 0) {
    flags_ |= Dragging;
    callListeners([this](CustomSliderListener* l) { l->sliderDragStarted(this); });
  }
  if ((flags_ & Dragging) == 0) {
    lastMouse_ = {e.x, e.y};
    return;
  }
  const bool vertical = orientation == 1;
  const int along = vertical ? e.y - lastMouse_.y : e.x - lastMouse_.x;
  const int across = vertical ? e.x - lastMouse_.x : e.y - lastMouse_.y;

  // The direction comes from the last quarter second of movement, not from this one step.
  bool estimate = false;
  double vAlong = 0.0, vAcross = 0.0;
  if (history_.size() >= 2) {
    const HistoryEntry& newest = history_.front();
    // Entries run from new to old, so the first one older than 250 ms is the nearest beyond that
    // window. If there is none, the oldest entry kept is used.
    const HistoryEntry* reference = &history_.back();
    for (const HistoryEntry& h : history_) {
      if (newest.time - h.time > 250) {
        reference = &h;
        break;
      }
    }
    const int dx = newest.x - reference->x, dy = newest.y - reference->y;
    // Three pixels or fewer are too little to tell a direction. The floor of 1 ms below avoids
    // dividing by zero when two events carry the same time.
    if (std::abs(dx) + std::abs(dy) > 3) {
      const double t = std::max(static_cast<double>(newest.time - reference->time) * 0.001, 0.001);
      vAlong = (vertical ? dy : dx) / t;
      vAcross = (vertical ? dx : dy) / t;
      estimate = true;
    }
  }
  double movement = 0.0, divisor = 1.0;
  bool apply = true;
  // No direction yet: the value stays put, and the step is counted like an across step, so the
  // first one along the track is skipped too.
  if (!estimate) {
    ++acrossCount_;
  } else if (2.0 * std::abs(vAcross) > std::abs(vAlong)) {
    movement = across;
    divisor = -50.0;
    ++acrossCount_;
  } else if (acrossCount_ > 0) {
    acrossCount_ = 0;
    apply = false;
  } else {
    movement = along;
    divisor = 2.0;
  }
  if (apply) {
    // On a track 200 long with sensitivity 1, 20 pixels along add 0.05 by mouse, 0.025 by touch,
    // and 0.01 by mouse with Shift held.
    if (e.source.isTouch()) divisor *= 2.0;
    if (e.mods.isShiftDown()) divisor *= 5.0;
    const double length = vertical ? track.getHeight() : track.getWidth();
    setFromProportion(
        clamp01(valueToProportion(value) + (movement / divisor) * sensitivity / length));
  }
  lastMouse_ = {e.x, e.y};
}

void CustomSlider::mouseUp(const juce::MouseEvent& e) {
  record(e);
  // JUCE still lists the released button in the modifiers of a mouse-up event. The end of a drag
  // is reported only if its start was.
  if (e.mods.isLeftButtonDown()) {
    if ((flags_ & Dragging) != 0)
      callListeners([this](CustomSliderListener* l) { l->sliderDragEnded(this); });
    flags_ &= ~(Pressed | Dragging);
  }
  fadePending_ = true;
  startTimer(500);
}

void CustomSlider::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) {
  if (wheel.isInertial) return;
  const float delta = std::abs(wheel.deltaX) > std::abs(wheel.deltaY) ? wheel.deltaX : wheel.deltaY;
  if (delta == 0.0f) return;
  // The proportion grows downwards on a vertical track, so the sign is turned to make a positive
  // delta move the thumb up. A horizontal delta of 0.2 adds 0.03, or 0.0075 with Shift.
  double step = (orientation == 1 ? -delta : delta) * 0.15;
  if (e.mods.isShiftDown()) step *= 0.25;
  setFromProportion(clamp01(valueToProportion(value) + step));
  showPopup(500, false);
}

bool CustomSlider::keyPressed(const juce::KeyPress& key) {
  const int code = key.getKeyCode();
  double step;
  if (code == juce::KeyPress::rightKey || code == juce::KeyPress::downKey)
    step = 0.01;
  else if (code == juce::KeyPress::leftKey || code == juce::KeyPress::upKey)
    step = -0.01;
  else if (code == juce::KeyPress::pageUpKey)
    step = 0.05;
  else if (code == juce::KeyPress::pageDownKey)
    step = -0.05;
  else
    return false;
  const double s = clamp01(valueToProportion(value) + step);
  // Snaps to whole hundredths: from 0.237 a step of 0.01 gives 0.247, which lands on 0.25.
  setFromProportion(std::round(s / 0.01f) * 0.01f);
  showPopup(500, false);
  return true;
}

bool CustomSlider::hitTest(int x, int y) {
  if (hitArea.getWidth() > 0 && hitArea.getHeight() > 0) return hitArea.contains(x, y);
  return true;
}

void CustomSlider::paint(juce::Graphics& g) {
  const Image& thumbImage =
      ((flags_ & OverThumb) != 0 && thumbHover.usable()) ? thumbHover : thumb;
  // A usable normal or hover thumb is required, whereas the track image may be absent.
  if (!thumbImage.usable()) internalError(kCustomSliderSource, 103);
  const Image& trackImage =
      ((flags_ & OverRail) != 0 && backgroundHover.usable()) ? backgroundHover : background;
  if (trackImage.usable()) {
    if (trackImage.scale == 1.0f)
      g.drawImageAt(trackImage.image, 0, 0);
    else
      g.drawImageTransformed(trackImage.image,
                             juce::AffineTransform::scale(1.0f / trackImage.scale));
  }
  paintBehindThumb(g);
  const juce::Point<int> c = thumbCentre();
  const int left = c.x - thumbOffset.x, top = c.y - thumbOffset.y;
  const float sc = thumbImage.scale;
  // The size is rounded to whole units and the image cut to match: 61 pixels at scale 3 give 20
  // units and a cut of 60 pixels.
  const int w = static_cast<int>(static_cast<float>(thumbImage.image.getWidth()) / sc + 0.5f);
  const int h = static_cast<int>(static_cast<float>(thumbImage.image.getHeight()) / sc + 0.5f);
  const juce::Image cut = thumbImage.image.getClippedImage(
      {0, 0, static_cast<int>(std::ceil(w * sc)), static_cast<int>(std::ceil(h * sc))});
  g.drawImageTransformed(cut, juce::AffineTransform::scale(1.0f / sc)
                                  .translated(static_cast<float>(left), static_cast<float>(top)));
}

void CustomSlider::showPopup(int durationMs, bool large) {
  if (!isVisible() || !popupEnabled) return;
  // An existing balloon is reused, so the larger size for touch takes effect only when a new one
  // is made.
  if (popup_ == nullptr) {
    const float z = zoom * (large ? 1.5f : 1.0f);
    const int m = static_cast<int>(5.0f * z);
    popup_ = std::make_unique<CustomSliderPopup>(
        z, this,
        juce::Rectangle<int>(track.getX() - m, track.getY() - m,
                             std::max(track.getWidth() + 2 * m, 0),
                             std::max(track.getHeight() + 2 * m, 0)));
    popup_->setAlwaysOnTop(true);
    auto* label = new juce::Label();
    label->setFont(juce::Font(14.0f * z, juce::Font::bold));
    popup_->setContent(label, 3);
    popup_->setClickThrough();
    popup_->showInContainerOf(this);
    setLabelText(*label, getTextFromValue(value), z);
    popup_->placeNear(this, popup_->target);
  }
  if (durationMs > 0) {
    fadePending_ = true;
    startTimer(durationMs);
  } else {
    // A timer started earlier may still fire, but with this flag cleared timerCallback() leaves
    // the balloon alone and just stops the timer.
    fadePending_ = false;
  }
}

void CustomSlider::timerCallback() {
  if (fadePending_ && popup_ != nullptr) {
    fadePending_ = false;
    // Shrinks the balloon to a tenth of its size while fading: one 100 wide at x 0 ends 10 wide at
    // x 25, from 45 minus the shift of 20.
    const juce::Rectangle<int> b = popup_->getBounds();
    const int w = static_cast<int>(std::round(0.1 * b.getWidth()));
    const int h = static_cast<int>(std::round(0.1 * b.getHeight()));
    // The framework's fading proxy needs a display to size itself; without one the balloon
    // simply goes.
    if (hasDisplay())
      juce::Desktop::getInstance().getAnimator().animateComponent(
          popup_.get(),
          {b.getX() + (b.getWidth() - w) / 2 - 20, b.getY() + (b.getHeight() - h) / 2 - 20, w, h},
          0.0f, 150, true, 1.0, 1.0);
    // The animation runs on a proxy picture of the balloon, so the balloon itself can go at once
    // and the next showPopup() builds a new one.
    popup_.reset();
  }
  // JUCE timers repeat until stopped, and this one is meant to fire once.
  stopTimer();
}

}  // namespace vesk
