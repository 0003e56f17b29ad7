/*
 * Turns section, button and slider elements of the interface description into live widgets. The
 * constructors check the element's kind, load its image layers (one set per named state for
 * sections and buttons) and take bounds and name from it. Painting then picks a layer by state and
 * by whether the widget is enabled, hovered or pressed, and falls back to the standard image when
 * that layer is missing. A button can fade between looks: each paint advances the fade by one step
 * and asks for another tick until it has settled. The slider paints nothing here but fills in the
 * images and geometry fields it is drawn from. A theme change reloads the stored layers in place,
 * so states and positions survive it.
 */
#include "plugin/xui_widgets.h"

#include <cmath>

#include "bas/error.h"
#include "plugin/gui_utils.h"
#include "plugin/ui_res.h"

namespace vesk {

namespace {

constexpr const char* kXuiWidgetsSource = "plugin/xui_widgets.cc";

// Draws a layer's image at the origin: as it is at scale 1, reduced at larger scales; an
// image prepared below scale 1 (or none) draws nothing.
bool drawLayerImage(juce::Graphics& g, const XUIImageLayer& layer) {
  if (!layer.image.isValid() || layer.imageScale < 1.0f) return false;
  // An imageScale of 2 means two pixels per logical unit, so a 200 pixel wide image is drawn at
  // one half and covers 100 units.
  if (layer.imageScale == 1.0f)
    g.drawImageAt(layer.image, 0, 0);
  else
    g.drawImageTransformed(layer.image, juce::AffineTransform::scale(1.0f / layer.imageScale));
  return true;
}

// Stops a widget from being built on an element of another kind, whose children and layers it
// would look up in vain. The number passed as `line` identifies the check in the error report.
void checkKind(const XUIElement& e, XUIElement::Kind kind, uint32_t line) {
  if (e.kind() != kind) internalError(kXuiWidgetsSource, line);
}

// A "standard" layer, or the layer without a mode when that one has no image.
XUIImageLayer standardLayer(const XUIElement& e, const juce::String& tag,
                            const juce::String& state) {
  XUIImageLayer layer = e.findLayer(tag, "standard", state);
  if (layer.image.isNull()) layer = e.findLayer(tag, "", state);
  return layer;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

XUISection::XUISection(const XUIElement& element)
    : ThemeListener(element.hierarchy()), element_(element) {
  checkKind(element_, XUIElement::SectionLike, 1);
  juce::StringArray names;
  element_.getStateNames(names);
  // One entry per state name, in the order of the description; that position is the index setState
  // takes. A layer the description lacks stays empty here and is dealt with when painting.
  for (const juce::String& name : names) {
    SectionState s;
    s.standard = standardLayer(element_, "background", name);
    s.highlight = element_.findLayer("background", "highlight", name);
    s.disabled = element_.findLayer("background", "disabled", name);
    s.overlay = element_.findLayer("overlay", "", name);
    s.name = name;
    states_.push_back(std::move(s));
  }
  setBounds(element_.getBounds());
  setName(element_.displayName());
  absolute_ = element_.getAbsoluteBounds().getPosition();
}

// Unlike the button's setState, any index outside the loaded states is an internal error. Setting
// the current state again costs no repaint.
void XUISection::setState(int index) {
  if (index < 0 || static_cast<size_t>(index) >= states_.size())
    internalError(kXuiWidgetsSource, 2);
  if (static_cast<uint32_t>(index) == state_) return;
  state_ = static_cast<uint32_t>(index);
  repaint();
}

// The hover flag is recorded even when nothing is repainted, since another state may have a
// highlight and the next paint reads the flag. The repaint is skipped when the current state has
// no highlight that could be drawn.
void XUISection::mouseEnter(const juce::MouseEvent&) {
  hover_ = true;
  if (states_[state_].highlight.image.isValid() && states_[state_].highlight.imageScale >= 1.0f)
    repaint();
}

void XUISection::mouseExit(const juce::MouseEvent&) {
  hover_ = false;
  if (states_[state_].highlight.image.isValid() && states_[state_].highlight.imageScale >= 1.0f)
    repaint();
}

void XUISection::paint(juce::Graphics& g) {
  if (state_ >= states_.size()) internalError(kXuiWidgetsSource, 3);
  // Images are drawn with the context's current opacity, so it is reset first.
  g.setOpacity(1.0f);
  const SectionState& s = states_[state_];
  const XUIImageLayer* layer = &s.standard;
  // Disabled wins over hover, so a disabled section shows no highlight under the mouse.
  if (!isEnabled())
    layer = &s.disabled;
  else if (hover_ && s.highlight.image.isValid())
    layer = &s.highlight;
  // Without a disabled image the section looks the same disabled as enabled.
  if (layer->image.isNull()) layer = &s.standard;
  drawLayerImage(g, *layer);
}

// The overlay is drawn here rather than in paint so that it lies above the child widgets. It
// depends on the state alone, not on hover or enablement.
void XUISection::paintOverChildren(juce::Graphics& g) {
  if (state_ >= states_.size()) internalError(kXuiWidgetsSource, 3);
  g.setOpacity(1.0f);
  drawLayerImage(g, states_[state_].overlay);
}

void XUISection::themeChanged() {
  const UITheme& theme = getTheme();
  for (SectionState& s : states_) {
    // Each layer carries the theme it was loaded for, so a layer that already matches is not
    // loaded again.
    for (XUIImageLayer* l : {&s.standard, &s.highlight, &s.disabled, &s.overlay})
      l->reloadForTheme(theme);
  }
  setTooltip(element_.getTooltipText());
  repaint();
}

// ---------------------------------------------------------------------------------------------

const XUIImageLayer& XUIButton::ButtonState::forMode(int mode) const {
  // The mode numbers are those updateAnimation computes: 0 normal, 1 mouse over, 2 pressed, 3
  // disabled. The returned layer may be empty; drawState handles that.
  switch (mode) {
    case 1: return highlight;
    case 2: return select;
    case 3: return disabled;
    default: return standard;
  }
}

XUIButton::XUIButton(const XUIElement& element)
    : juce::Button({}), ThemeListener(element.hierarchy()), element_(element) {
  checkKind(element_, XUIElement::Button, 4);
  juce::StringArray names;
  element_.getStateNames(names);
  for (const juce::String& name : names) {
    ButtonState s;
    s.standard = standardLayer(element_, "option", name);
    s.highlight = element_.findLayer("option", "highlight", name);
    s.select = element_.findLayer("option", "select", name);
    s.disabled = element_.findLayer("option", "disabled", name);
    s.overlay = element_.findLayer("option", "overlay", name);
    s.name = name;
    states_.push_back(std::move(s));
  }
  setBounds(element_.getBounds());
  setName(element_.displayName());
  setTooltip(element_.getTooltipText());
  setState(0);

  const float z = element_.hierarchy()->getZoom();
  font_ = juce::Font(16.0f * z);
  // Default text area, used unless a "button_text" child gives one with a width: 4 units free on
  // the left and right. At zoom 1 a button 100 wide gets x 4 and width 92.
  textArea_ = {nearest(4.0f * z), 0, getWidth() - nearest(8.0f * z), getHeight()};
  naked_ = element_.getIntAttribute("naked") != 0;
  smoothHighlight_ = element_.getIntAttribute("smooth-highlight") != 0;
  smoothState_ = element_.getIntAttribute("smooth-state") != 0;

  const XUIElement text = element_.findChild("button_text");
  if (!text.isEmpty()) {
    const juce::Rectangle<int> area = text.getBounds();
    if (area.getWidth() > 0) textArea_ = area;
    if (text.getAttribute("font-size").isNotEmpty()) font_ = text.getFont();
    // The name is kept beside the colour because themeChanged has to look it up again in the new
    // theme.
    textColourName_ = text.getAttribute("colour");
    if (textColourName_.isNotEmpty()) textColour_ = element_.hierarchy()->getColour(textColourName_);
    // The text area grows with the button beyond the size its class was drawn for.
    const int classWidth = element_.getClassIntAttribute("width", -1);
    const int classHeight = element_.getClassIntAttribute("height", -1);
    // The class size is in description units, so it is zoomed before it is compared with the
    // button's pixels. With a class width of 80 at zoom 1.5, a button 150 wide adds 150 - 120 = 30
    // to the area. A class without a width (-1) leaves the area as it is.
    if (classWidth != -1)
      textArea_.setWidth(textArea_.getWidth() + getWidth() - nearest(classWidth * z));
    if (classHeight != -1)
      textArea_.setHeight(textArea_.getHeight() + getHeight() - nearest(classHeight * z));
  }
  animation_.signal.connect(this, &XUIButton::animationTick);
  absolute_ = element_.getAbsoluteBounds().getPosition();
}

// Stops the ticks first, since they call back into this button.
XUIButton::~XUIButton() { animation_.stopAnimation(); }

// A button with exactly two states keeps its state in the toggle flag, so that JUCE's own toggling
// and this method agree; there an index other than 0 or 1 is an internal error. With another
// number of states an index out of range is ignored. No click notification is sent.
void XUIButton::setState(int index) {
  if (states_.size() == 2) {
    if (index != 0 && index != 1) internalError(kXuiWidgetsSource, 5);
    setToggleState(index == 1, juce::dontSendNotification);
  }
  if (index != state_ && index >= 0 && static_cast<size_t>(index) < states_.size()) {
    state_ = index;
    repaint();
  }
}

// With two states the toggle flag is the authority and state_ is not consulted, because a click
// may flip the flag without passing through setState.
int XUIButton::getState() const {
  if (states_.size() == 2) return getToggleState() ? 1 : 0;
  return static_cast<size_t>(state_) < states_.size() ? state_ : 0;
}

// Meant to be asked while a click is being handled. A right click counts as long whatever its
// duration.
bool XUIButton::isLongPress() const {
  if (lastClickModifiers_.isRightButtonDown()) return true;
  // Measured between the press and the release as the input events date them: a program busy
  // for a moment answers a short click late, and the panic button then shut the devices.
  if (pressMilliseconds_ >= 0) return pressMilliseconds_ > 500;
  return getMillisecondsSinceButtonDown() > 500;
}

void XUIButton::mouseUp(const juce::MouseEvent& e) {
  // The base class delivers the click from within its mouseUp, so the duration has to be set
  // before that call. Afterwards -1 marks it as unknown again, and isLongPress falls back to the
  // time since the button went down.
  pressMilliseconds_ = e.getLengthOfMousePress();
  juce::Button::mouseUp(e);
  pressMilliseconds_ = -1;
}

void XUIButton::clicked(const juce::ModifierKeys&) {
  // JUCE calls this before it notifies the click listeners, so isLongPress already sees the
  // modifiers of the current click.
  lastClickModifiers_ = juce::ModifierKeys::getCurrentModifiers();
}

bool XUIButton::keyPressed(const juce::KeyPress& key) { return juce::Button::keyPressed(key); }

bool XUIButton::hitTest(int x, int y) {
  // With opaqueHitTest set, only visible parts of the last painted image take the mouse. Before
  // the first paint hitImage_ is empty, has size 0 and nothing is hit.
  if (!opaqueHitTest) return juce::Button::hitTest(x, y);
  // Converts from logical units to image pixels: at scale 2 the point (10, 5) tests pixel (20,
  // 10). Alpha of 64 or less, about a quarter opaque, counts as a miss.
  const int px = static_cast<int>(static_cast<float>(x) * hitImageScale_);
  const int py = static_cast<int>(static_cast<float>(y) * hitImageScale_);
  if (px < 0 || py < 0 || px >= hitImage_.getWidth() || py >= hitImage_.getHeight()) return false;
  return hitImage_.getPixelAt(px, py).getAlpha() > 64;
}

namespace {
// One step of a cross-fade phase: fast while above one half, then slower.
float stepPhase(float phase) { return phase - (phase > 0.5f ? 0.2f : 0.1f); }
}  // namespace

// Called once per paint; moves the displayed mode and state towards the real ones and returns the
// real mode. A phase is the share of the old look: 1 at the start of a fade, and reset to 1 when
// the displayed value catches up.
int XUIButton::updateAnimation(bool over, bool down) {
  const int c = getState();
  const int mode = !isEnabled() ? 3 : down ? 2 : over ? 1 : 0;
  if (mode != displayedMode_) {
    // No fade on the first paint (-1) or into or out of disabled; those changes show at once.
    if (smoothHighlight_ && displayedMode_ != -1 && displayedMode_ != 3 && mode != 3) {
      modePhase_ = stepPhase(modePhase_);
      if (modePhase_ <= 0.0f) {
        displayedMode_ = mode;
        modePhase_ = 1.0f;
      }
    } else {
      displayedMode_ = mode;
      modePhase_ = 1.0f;
    }
  }
  if (c != displayedState_) {
    bool keep = false;
    // The state fades independently of the mode, so both can be under way together. Without
    // smooth-state, or on the first paint, the new state is shown at once.
    if (smoothState_ && displayedState_ != -1) {
      statePhase_ = stepPhase(statePhase_);
      keep = statePhase_ > 0.0f;
    }
    if (!keep) {
      displayedState_ = c;
      statePhase_ = 1.0f;
    }
  }
  return mode;
}

void XUIButton::paintButton(juce::Graphics& g, bool over, bool down) {
  if (static_cast<size_t>(getState()) >= states_.size()) internalError(kXuiWidgetsSource, 6);
  const int mode = updateAnimation(over, down);
  // Settled: draw directly, with no offscreen images and no further tick.
  if (mode == displayedMode_ && displayedState_ == getState()) {
    drawState(g, getState(), mode, 1.0f);
  } else {
    animation_.startAnimation();
    const float s = UIRes::getInstance().getDisplayScale();
    // The offscreen images have physical pixels so that the blend stays sharp on a scaled display.
    // The size is rounded: 33 units at 1.5 give 49.5, hence 50 pixels. At least one pixel is kept
    // because an image cannot have size zero.
    const int w = static_cast<int>(static_cast<float>(getWidth()) * s + 0.5f);
    const int h = static_cast<int>(static_cast<float>(getHeight()) * s + 0.5f);
    auto offscreen = [&](int state, int m) {
      juce::Image image(juce::Image::ARGB, std::max(w, 1), std::max(h, 1), true);
      juce::Graphics gi(image);
      gi.addTransform(juce::AffineTransform::scale(s));
      drawState(gi, state, m, 1.0f);
      return image;
    };
    const juce::Image empty(juce::Image::ARGB, std::max(w, 1), std::max(h, 1), true);
    // Blends four looks in three steps: old and new state in the current mode (into a), the same
    // pair in the displayed mode (into c), then those two by the mode phase. A look whose state
    // weight is zero is not drawn and an empty image takes its place.
    const float p = statePhase_, m = modePhase_;
    const int current = getState();
    juce::Image b = p < 1.0f ? offscreen(current, mode) : empty.createCopy();
    juce::Image a = p > 0.0f ? offscreen(displayedState_, mode) : empty.createCopy();
    crossFadeImages(a, b, p);
    juce::Image d = p < 1.0f ? offscreen(current, displayedMode_) : empty.createCopy();
    juce::Image c = p > 0.0f ? offscreen(displayedState_, displayedMode_) : empty.createCopy();
    crossFadeImages(c, d, p);
    crossFadeImages(a, c, 1.0f - m);
    if (s == 1.0f)
      g.drawImageAt(a, 0, 0);
    else
      g.drawImageTransformed(a, juce::AffineTransform::scale(1.0f / s));
    // Replaces what the drawState calls above stored, so that hit testing follows the blended
    // image now on screen.
    hitImage_ = a;
    hitImageScale_ = s;
  }
  // Text and overlay are drawn once, on top of the result and for the real state, so they do not
  // take part in the fade.
  const int shown = getState();
  g.setOpacity(1.0f);
  if (getButtonText().isNotEmpty()) {
    g.setFont(font_);
    g.setColour(textColour_.withMultipliedAlpha(isEnabled() ? 1.0f : 0.7f));
    g.drawFittedText(getButtonText(), textArea_, juce::Justification(justification_), 1);
  }
  g.setOpacity(1.0f);
  drawImage(g, states_[static_cast<size_t>(shown)].overlay);
}

void XUIButton::drawImage(juce::Graphics& g, const XUIImageLayer& layer) {
  drawLayerImage(g, layer);
}

// Draws one look, without text or overlay, either to the screen or into one of paintButton's
// offscreen images.
void XUIButton::drawState(juce::Graphics& g, int state, int mode, float opacity) {
  if (opacity == 0.0f) return;
  if (state < 0 || static_cast<size_t>(state) >= states_.size())
    internalError(kXuiWidgetsSource, 7);
  const ButtonState& s = states_[static_cast<size_t>(state)];
  const XUIImageLayer* layer = &s.forMode(mode);
  juce::Colour tint = juce::Colours::transparentBlack;
  // A mode without its own image borrows the standard one and is told apart by a tint: half white
  // when disabled, 30% black when pressed, 15% white under the mouse.
  if (layer->image.isNull()) {
    layer = &s.standard;
    if (layer->image.isValid()) {
      if (mode == 3)
        tint = juce::Colours::white.withAlpha(0.5f * opacity);
      else if (mode == 2)
        tint = juce::Colours::black.withAlpha(0.3f * opacity);
      else if (mode == 1)
        tint = juce::Colours::white.withAlpha(0.15f * opacity);
    } else if (s.highlight.image.isNull() && !naked_) {
      // With neither a standard nor a highlight image, the look-and-feel draws the background,
      // unless the element is marked naked. Adding 1 gives JUCE's colour id for a button that is
      // on.
      const int colourId = juce::TextButton::buttonColourId +
                           (states_.size() == 2 && getToggleState() ? 1 : 0);
      getLookAndFeel().drawButtonBackground(g, *this, findColour(colourId), isOver(), isDown());
    }
  }
  g.setOpacity(opacity);
  const bool drawn = drawLayerImage(g, *layer);
  // Only an image that was really drawn becomes the hit image; otherwise the previous one stays.
  if (drawn) {
    hitImage_ = layer->image;
    hitImageScale_ = layer->imageScale;
  }
  if (arrowKind != 0) {
    const float z = element_.hierarchy()->getZoom();
    juce::Path arrow;
    // The triangle points down. It is first moved so that its middle lies near the origin, because
    // the rotation turns about the origin: kind 1 then points left, kind 2 right, and any other
    // nonzero kind stays down. Last it goes to the left edge at mid height.
    arrow.addTriangle(0.0f, 0.0f, static_cast<float>(nearest(8.0f * z)), 0.0f,
                      static_cast<float>(nearest(4.0f * z)), static_cast<float>(nearest(5.0f * z)));
    juce::AffineTransform t = juce::AffineTransform::translation(-4.0f * z, -1.5f * z);
    constexpr float halfPi = juce::MathConstants<float>::halfPi;
    if (arrowKind == 1) t = t.rotated(halfPi);
    if (arrowKind == 2) t = t.rotated(-halfPi);
    t = t.translated(8.5f * z, static_cast<float>(getHeight() / 2));
    g.setColour(textColour_.withMultipliedAlpha(0.75f));
    g.fillPath(arrow, t);
  }
  // The final argument fills the image's alpha channel with the tint, so transparent parts of the
  // button stay untouched. This comes after the image because it darkens or lightens what is
  // already there.
  if (drawn && !tint.isTransparent()) {
    g.setColour(tint);
    if (layer->imageScale == 1.0f)
      g.drawImageAt(layer->image, 0, 0, true);
    else
      g.drawImageTransformed(layer->image,
                             juce::AffineTransform::scale(1.0f / layer->imageScale), true);
  }
}

void XUIButton::animationTick() {
  // One tick per request: the repaint leads to paintButton, which starts the animation again only
  // while a fade is unfinished.
  animation_.stopAnimation();
  repaint();
}

void XUIButton::themeChanged() {
  const UITheme& theme = getTheme();
  for (ButtonState& s : states_) {
    for (XUIImageLayer* l : {&s.standard, &s.highlight, &s.select, &s.disabled, &s.overlay})
      l->reloadForTheme(theme);
  }
  // An empty name means the description set no colour, and the present one is kept.
  if (textColourName_.isNotEmpty()) textColour_ = element_.hierarchy()->getColour(textColourName_);
  setTooltip(element_.getTooltipText());
  repaint();
}

// ---------------------------------------------------------------------------------------------

XUISlider::XUISlider(const XUIElement& element)
    : ThemeListener(element.hierarchy()), element_(element) {
  checkKind(element_, XUIElement::Slider, 8);
  setBounds(element_.getBounds());
  setName(element_.displayName());
  const float z = element_.hierarchy()->getZoom();
  zoom = z;
  orientation = element_.getAttribute("orientation") == "vertical" ? 1 : 0;
  background_ = element_.findLayer("background", "standard", {});
  const XUIImageLayer highlightBackground = element_.findLayer("background", "highlight", {});

  const XUIElement button = element_.findChild("button");
  const XUIElement rail = element_.findChild("rail");
  // Track and thumb geometry both derive from these two children, so a slider lacking either is
  // fatal; the message names it first.
  if (button.isEmpty() || rail.isEmpty()) {
    writeStderr("interface description",
                ("slider \"" + element_.displayName() + "\" needs a rail and a button")
                    .toRawUTF8());
    internalError(kXuiWidgetsSource, 9);
  }
  juce::Rectangle<int> railArea = rail.getBounds();
  const juce::Rectangle<int> knobArea = button.getBounds();
  // The rail and hit area grow with the slider beyond the size its class was drawn for.
  const int cw = element_.getClassIntAttribute("width", -1);
  const int ch = element_.getClassIntAttribute("height", -1);
  // The growth is in pixels, against the zoomed class size: class width 100 at zoom 1 and a slider
  // 160 wide give 60, so a rail of 80 becomes 140. The knob keeps its size.
  const int growW = cw != -1 ? getWidth() - nearest(cw * z) : 0;
  const int growH = ch != -1 ? getHeight() - nearest(ch * z) : 0;
  railArea.setSize(railArea.getWidth() + growW, railArea.getHeight() + growH);
  const XUIElement hit = element_.findChild("hitarea");
  if (!hit.isEmpty()) {
    const juce::Rectangle<int> h = hit.getBounds();
    hitArea = h.withSize(h.getWidth() + growW, h.getHeight() + growH);
  }
  knob_ = button.findLayer("option", "standard", {});
  knobHighlight_ = button.findLayer("option", "highlight", {});
  const UITheme& theme = getTheme();
  for (XUIImageLayer* l : {&knob_, &knobHighlight_, &background_}) l->reloadForTheme(theme);
  // Has to follow the reload above, or the slider would hold the images from before it.
  handImages();
  backgroundHover = {highlightBackground.image, highlightBackground.imageScale};
  setTooltip(element_.getTooltipText());
  repaint();

  // A track is at least one pixel in each direction, even when the slider is smaller than its
  // class and the growth is negative.
  track = {railArea.getX(), railArea.getY(), std::max(railArea.getWidth(), 1),
           std::max(railArea.getHeight(), 1)};
  // Offset from the knob's corner to the start of the rail along the slider's direction. Across
  // it, the rail's centre line is used instead: a horizontal rail at y 10 with height 4 and a knob
  // at y 2 give 12 - 2 = 10.
  thumbOffset = {railArea.getX() - knobArea.getX(), railArea.getY() - knobArea.getY()};
  if (orientation == 0)
    thumbOffset.y = railArea.getY() + railArea.getHeight() / 2 - knobArea.getY();
  else
    thumbOffset.x = railArea.getX() + railArea.getWidth() / 2 - knobArea.getX();
}

// Copies images and scales from the layers into the fields used for drawing. Those fields do not
// follow the layers by themselves, so this must run after every reload.
void XUISlider::handImages() {
  thumb = {knob_.image, knob_.imageScale};
  thumbHover = {knobHighlight_.image, knobHighlight_.imageScale};
  background = {background_.image, background_.imageScale};
}

void XUISlider::themeChanged() {
  const UITheme& theme = getTheme();
  // The layers are reloaded before handImages passes them on; position and track do not depend on
  // the theme and stay.
  for (XUIImageLayer* l : {&knob_, &knobHighlight_, &background_}) l->reloadForTheme(theme);
  handImages();
  setTooltip(element_.getTooltipText());
  repaint();
}

}  // namespace vesk
