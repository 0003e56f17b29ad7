/*
 * Draws the program's widgets in rounded, tinted shapes that grow with the factor `scale`, and
 * holds the shared drawing helpers. One KvlLookAndFeel serves the process: acquire creates it and
 * makes it the framework's default, release removes it with the last reference, and both work
 * under the global mutex. applyTheme copies the theme's colours into the framework's colour table
 * and into the fields tint and clearWindowBackground, which drawing methods then read. Free
 * functions at the end do the shared geometry, from button outlines to the inset polygon behind
 * titled panels.
 */
#include "plugin/look_and_feel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bas/error.h"
#include "bas/i18n.h"
#include "bas/mutex.h"
#include "plugin/ui_res.h"
#include "plugin/xui.h"

namespace vesk {

namespace {

constexpr const char* kLookAndFeelSource = "plugin/look_and_feel.cc";

// Created and deleted under globalMutex(). getInstance reads it without the lock, so its caller
// has to hold a reference for as long as it uses the result.
KvlLookAndFeel* instance = nullptr;

int roundNearest(float v) { return static_cast<int>(std::lround(v)); }

bool hasFocus(const juce::Component& c) { return c.hasKeyboardFocus(true); }

bool boolProperty(const juce::Component& c, const char* name) {
  return static_cast<bool>(c.getProperties().getWithDefault(name, false));
}

// Images requested outside the description come from the "default" theme, without fallback.
const UITheme& defaultTheme() {
  static const UITheme theme{"default", {}, nullptr, {}};
  return theme;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

WindowBarButton::WindowBarButton(const juce::Image& image, float imageScale)
    : juce::Button(juce::String()), image_(image), imageScale_(imageScale > 0 ? imageScale : 1) {
  // Button size in logical units: the image divided by its scale, plus two to leave room for the
  // offset by margin_ in drawImage. A 32-pixel image at scale 2 gives 18.
  setSize(roundNearest(image_.getWidth() / imageScale_) + 2,
          roundNearest(image_.getHeight() / imageScale_) + 2);
}

void WindowBarButton::drawImage(juce::Graphics& g, bool asMask) const {
  if (!image_.isValid()) return;
  const float m = static_cast<float>(margin_);
  g.drawImageTransformed(image_, juce::AffineTransform::scale(1.0f / imageScale_).translated(m, m),
                         asMask);
}

void WindowBarButton::paintButton(juce::Graphics& g, bool isMouseOver, bool isButtonDown) {
  g.setOpacity(1.0f);
  drawImage(g, false);
  float veil = 0.0f;
  if (isMouseOver) {
    veil = 0.3f;
  } else if (isButtonDown) {
    veil = 0.5f;
  } else {
    return;
  }
  g.setColour(juce::Colours::white.withAlpha(veil));
  // As a mask, the image's alpha decides where the white goes, so transparent parts stay clear.
  drawImage(g, true);
}

// ---------------------------------------------------------------------------------------------

void KvlLookAndFeel::acquire() {
  MutexLock lock(globalMutex());
  if (instance == nullptr) {
    instance = new KvlLookAndFeel();
    juce::LookAndFeel::setDefaultLookAndFeel(instance);
  }
  // Calls must be paired with release, which deletes the object when the count falls from 1 to 0.
  ++instance->references_;
}

void KvlLookAndFeel::release() {
  MutexLock lock(globalMutex());
  if (instance == nullptr) return;
  // The postfix decrement yields the old count, so 1 marks the last reference. The framework must
  // let go of the default before the object is deleted, or it would keep a dangling pointer.
  if (instance->references_-- == 1) {
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    delete instance;
    instance = nullptr;
  }
}

KvlLookAndFeel& KvlLookAndFeel::getInstance() {
  if (instance == nullptr) internalError(kLookAndFeelSource, 46);
  return *instance;
}

bool KvlLookAndFeel::hasInstance() { return instance != nullptr; }

int KvlLookAndFeel::referenceCount() {
  MutexLock lock(globalMutex());
  return instance == nullptr ? 0 : instance->references_;
}

// The order matters: chooseDefaultFont looks its candidates up in typefaceNames_, so the list of
// installed fonts has to be filled first.
KvlLookAndFeel::KvlLookAndFeel() {
  UIRes::createInstance();
  typefaceNames_ = juce::Font::findAllTypefaceNames();
  chooseDefaultFont();
  scale = 1.0f;
}

KvlLookAndFeel::~KvlLookAndFeel() {
  checkGuard();
  guard_ = 0;
}

// Called at the start of some drawing methods and in the destructor, this catches an object whose
// mark was overwritten before its other fields are used.
void KvlLookAndFeel::checkGuard() const {
  if (guard_ != kGuard) {
    fatalError("1322", "corrupted %08x:%08x!!\n", kGuard, guard_);
  }
}

// Picks the first installed font from a list in order of preference and makes it the default sans
// serif. If none is installed, or the language does not ask for Japanese fonts, the default stays
// as it was.
void KvlLookAndFeel::chooseDefaultFont() {
  if (!currentLanguage().japaneseFonts) return;
#if defined(_WIN32)
  const std::vector<const char*> candidates{"Meiryo UI", "MS PGothic"};
#elif defined(__APPLE__)
  const std::vector<const char*> candidates{"Osaka"};
#else
  const std::vector<const char*> candidates{
      "TakaoPGothic", "VL-PGothic-Regular", "VL-PGothic",    "Ume P Gothic C4", "Ume P Gothic",
      "Ume UI Gothic", "Kochi Gothic",      "unifont",       "URW Gothic L"};
#endif
  // The variable's presence is enough to turn the trace on; its value is not read.
  const bool debug = std::getenv("KVL_DEBUG_FONTS") != nullptr;
  if (debug) {
    for (const auto& name : typefaceNames_) {
      std::fprintf(stderr, "font found: %s\n", name.toRawUTF8());
    }
  }
  for (const char* name : candidates) {
    if (debug) std::fprintf(stderr, "testing font %s\n", name);
    if (typefaceNames_.contains(name)) {
      if (debug) std::fprintf(stderr, "selecting default font %s\n", name);
      setDefaultSansSerifTypefaceName(name);
      return;
    }
  }
}

// Themes are told apart by their path, so a repeated call with the same path returns at once, and
// changed colours under an unchanged path are not picked up.
void KvlLookAndFeel::applyTheme(UIHierarchy& hierarchy) {
  const juce::String name = hierarchy.currentTheme().path;
  if (name == lastThemeName_) return;
  lastThemeName_ = name;
  const juce::Colour menuBg = hierarchy.getColour("menu_bg");
  const juce::Colour menuFg = hierarchy.getColour("menu_fg");
  const juce::Colour menuHlBg = hierarchy.getColour("menu_hl_bg");
  const juce::Colour menuHlFg = hierarchy.getColour("menu_hl_fg");
  tint = hierarchy.getColour("basic_widgets_tint");
  clearWindowBackground = hierarchy.getColour("clear_window_background");

  setColour(juce::PopupMenu::backgroundColourId, menuBg);
  setColour(juce::PopupMenu::textColourId, menuFg);
  setColour(juce::PopupMenu::headerTextColourId, menuFg);
  setColour(juce::PopupMenu::highlightedTextColourId, menuHlFg);
  setColour(juce::PopupMenu::highlightedBackgroundColourId, menuHlBg);

  // The first byte is alpha, so 0x00ffffff is fully transparent: the scroll bar gets no background
  // of its own, and the text editor's visible outline is left to drawTextEditorOutline.
  setColour(juce::ScrollBar::backgroundColourId, juce::Colour(0x00ffffff));
  setColour(juce::ScrollBar::trackColourId, juce::Colour(0xffffffff));
  setColour(juce::ScrollBar::thumbColourId, juce::Colour(0xffd0d0d0));
  setColour(juce::TextEditor::outlineColourId, juce::Colour(0x00ffffff));
  setColour(juce::TextEditor::highlightColourId, tint);
  setColour(juce::TextEditor::focusedOutlineColourId, tint);
  setColour(juce::TextEditor::shadowColourId, juce::Colour(0x00000000));
  setColour(juce::TextButton::buttonColourId, tint);
  setColour(juce::Slider::thumbColourId, tint);
  setColour(juce::ComboBox::buttonColourId, tint);
  setColour(juce::AlertWindow::backgroundColourId, clearWindowBackground);
  setColour(juce::AlertWindow::textColourId, juce::Colour(0xff000000));
}

// For Japanese, text set in the monospaced default is drawn with the default sans serif, which
// chooseDefaultFont may have set to a font it found. The font passed in is constant, hence the
// copy.
juce::Typeface::Ptr KvlLookAndFeel::getTypefaceForFont(const juce::Font& font) {
  if (font.getTypefaceName() == juce::Font::getDefaultMonospacedFontName() &&
      currentLanguage().code == "ja") {
    juce::Font copy(font);
    copy.setTypefaceName(juce::Font::getDefaultSansSerifFontName());
    return juce::LookAndFeel::getTypefaceForFont(copy);
  }
  return juce::LookAndFeel::getTypefaceForFont(font);
}

void KvlLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                          const juce::Colour& colour, bool isMouseOver,
                                          bool isButtonDown) {
  checkGuard();
  // Sides joined to a neighbouring button are passed on, so that drawButtonShape squares their
  // corners.
  drawButtonShape(g, colour, isMouseOver, isButtonDown, button.isEnabled(), hasFocus(button), 0,
                  0, static_cast<float>(button.getWidth()),
                  static_cast<float>(button.getHeight()), scale,
                  button.isConnectedOnLeft(), button.isConnectedOnRight(),
                  button.isConnectedOnTop(), button.isConnectedOnBottom());
}

juce::Font KvlLookAndFeel::getTextButtonFont(juce::TextButton&, int buttonHeight) {
  return juce::Font(0.6f * static_cast<float>(buttonHeight), juce::Font::plain);
}

void KvlLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button,
                                      bool isMouseOver, bool isButtonDown) {
  if (hasFocus(button)) {
    g.setColour(button.findColour(juce::TextEditor::focusedOutlineColourId));
    g.drawRect(0, 0, button.getWidth(), button.getHeight(), 1);
  }
  const int height = button.getHeight();
  // The box takes 20 scaled pixels but leaves at least 4 of them free in the height. At scale 1 a
  // button 22 high gets t = 18 placed at y = 2, one 40 high gets 20 at y = 10, and the text starts
  // at t + 5.
  const int t = std::min(roundNearest(20 * scale), height - roundNearest(4 * scale));
  drawTickBox(g, button, static_cast<float>(roundNearest(4 * scale)),
              static_cast<float>((height - t) / 2), static_cast<float>(t),
              static_cast<float>(t), button.getToggleState(), button.isEnabled(), isMouseOver,
              isButtonDown);

  g.setColour(button.findColour(juce::ToggleButton::textColourId));
  juce::Font font(std::min(15 * scale, 0.6f * static_cast<float>(height)), juce::Font::plain);
  if (boolProperty(button, "bold_font")) font.setBold(true);
  g.setFont(font);
  if (!button.isEnabled()) g.setOpacity(0.5f);
  const int left = t + roundNearest(5 * scale);
  g.drawFittedText(button.getButtonText(), left, roundNearest(4 * scale),
                   button.getWidth() - left - roundNearest(2 * scale),
                   height - roundNearest(8 * scale), juce::Justification::centredLeft, 10);
}

void KvlLookAndFeel::drawTickBox(juce::Graphics& g, juce::Component& component, float x,
                                 float y, float w, float h, bool ticked, bool isEnabled,
                                 bool isMouseOver, bool isButtonDown) {
  // The circle takes 70% of the width given, 14 of 20; with "small_tick" it shrinks to 11.2 and
  // moves right by int(1.4) = 1. The tick itself is still scaled from the full w and h.
  float size = 0.7f * w;
  float boxX = x;
  if (boolProperty(component, "small_tick")) {
    boxX = x + static_cast<float>(static_cast<int>(0.1f * size));
    size *= 0.8f;
  }
  float thickness = 0.3f;
  if (isEnabled) thickness = (isButtonDown || isMouseOver) ? 1.1f : 0.5f;

  juce::Colour colour = component.findColour(juce::TextButton::buttonColourId)
                            .withMultipliedAlpha(isEnabled ? 1.0f : 0.5f)
                            .withMultipliedBrightness(1.3f);
  if (isButtonDown) {
    colour = colour.contrasting(0.2f);
  } else if (isMouseOver) {
    colour = colour.contrasting(0.1f);
  }
  drawRoundTickBox(g, colour, boxX, y + 0.5f * (h - size), size, thickness);

  if (ticked) {
    juce::Path tick;
    tick.startNewSubPath(1.5f, 3.0f);
    tick.lineTo(3.0f, 6.0f);
    tick.lineTo(6.0f, 0.0f);
    tick.applyTransform(juce::AffineTransform::scale(w / 9.0f, h / 9.0f).translated(boxX, y));
    g.setColour(isEnabled ? juce::Colours::black : juce::Colour(0xff808080));
    g.strokePath(tick, juce::PathStrokeType(2.5f * scale));
  }
}

void KvlLookAndFeel::fillTextEditorBackground(juce::Graphics& g, int width, int height,
                                              juce::TextEditor& editor) {
  if (isNakedComponent(&editor)) {
    if (editor.isOpaque()) g.fillAll(editor.findColour(juce::TextEditor::backgroundColourId));
    return;
  }
  // An opaque component must paint its whole area, and the rounded rectangle leaves the corners
  // out, so these are filled with the window colour first.
  if (editor.isOpaque()) g.fillAll(clearWindowBackground);
  g.setColour(juce::Colours::white);
  g.fillRoundedRectangle(0.5f, 0.5f, static_cast<float>(width) - 1,
                         static_cast<float>(height) - 1, 4.0f);
}

void KvlLookAndFeel::drawTextEditorOutline(juce::Graphics& g, int width, int height,
                                           juce::TextEditor& editor) {
  // Left without an outline are naked editors, editors placed directly inside a label, and
  // disabled ones. The focus colour needs keyboard focus and an editor that accepts typing; the
  // rectangle matches the one filled in fillTextEditorBackground.
  if (isNakedComponent(&editor)) return;
  if (dynamic_cast<juce::Label*>(editor.getParentComponent()) != nullptr) return;
  if (!editor.isEnabled()) return;
  const juce::Colour colour = hasFocus(editor) && !editor.isReadOnly()
                                  ? editor.findColour(juce::TextEditor::focusedOutlineColourId)
                                  : juce::Colours::black.withAlpha(0.3f);
  g.setColour(colour);
  g.drawRoundedRectangle(0.5f, 0.5f, static_cast<float>(width) - 1,
                         static_cast<float>(height) - 1, 4.0f, 1.0f);
}

// Builds on the framework's button and recolours it for both toggle states. The cast checks that
// the framework returned a DrawableButton, whose colour ids are used here. The caller owns the
// result.
juce::Button* KvlLookAndFeel::createFileBrowserGoUpButton() {
  juce::Button* button = juce::LookAndFeel_V2::createFileBrowserGoUpButton();
  auto* drawable = dynamic_cast<juce::DrawableButton*>(button);
  if (drawable == nullptr) internalError(kLookAndFeelSource, 207);
  const juce::Colour colour = findColour(juce::TextButton::buttonColourId);
  drawable->setColour(juce::DrawableButton::backgroundColourId, colour);
  drawable->setColour(juce::DrawableButton::backgroundOnColourId, colour);
  return button;
}

void KvlLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height) {
  const juce::Colour c = findColour(juce::PopupMenu::backgroundColourId);
  g.fillAll(c);
  g.setColour(c.darker(2.0f));
  g.drawRect(0, 0, width, height, 1);
}

juce::Font KvlLookAndFeel::getPopupMenuFont() {
  checkGuard();
  return juce::Font(14 * scale, juce::Font::plain);
}

void KvlLookAndFeel::drawMenuBarBackground(juce::Graphics& g, int, int, bool,
                                           juce::MenuBarComponent&) {
  g.fillAll(findColour(juce::PopupMenu::backgroundColourId));
}

juce::Font KvlLookAndFeel::getMenuBarFont(juce::MenuBarComponent&, int, const juce::String&) {
  return juce::Font(14 * scale, juce::Font::plain);
}

int KvlLookAndFeel::getMenuBarItemWidth(juce::MenuBarComponent& menuBar, int itemIndex,
                                        const juce::String& itemText) {
  // A bar grown with the zoom keeps the spacing of its usual height between the titles.
  return getMenuBarFont(menuBar, itemIndex, itemText).getStringWidth(itemText) +
         getDefaultMenuBarHeight();
}

void KvlLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown,
                                  int buttonX, int buttonY, int buttonW, int buttonH,
                                  juce::ComboBox& box) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  g.setColour(box.findColour(juce::ComboBox::backgroundColourId));
  g.fillRoundedRectangle(0, 0, w, h, 4.0f);
  const bool focused = box.isEnabled() && hasFocus(box);
  g.setColour(focused ? box.findColour(juce::TextButton::buttonColourId)
                      : box.findColour(juce::ComboBox::outlineColourId));
  g.drawRoundedRectangle(0.5f, 0.5f, w - 1, h - 1, 4.0f, focused ? 2.0f : 1.0f);

  const float bx = static_cast<float>(buttonX);
  const float by = static_cast<float>(buttonY);
  const float bw = static_cast<float>(buttonW);
  const float bh = static_cast<float>(buttonH);
  // The first true joins the button to the text part on its left: the left corners are square and
  // that edge goes almost up to the border.
  drawButtonShape(g, box.findColour(juce::ComboBox::buttonColourId), false, isButtonDown,
                  box.isEnabled(), hasFocus(box), bx, by, bw, bh, scale, true, false, false,
                  false);
  if (!box.isEnabled()) return;
  juce::Path arrows;
  // Two triangles, one pointing up and one down, with a gap between them. For a button 20 high the
  // tips are at 5 and 15 and the bases at 9 and 11.
  arrows.addTriangle(bx + 0.5f * bw, by + 0.24999999f * bh, bx + 0.7f * bw, by + 0.45f * bh,
                     bx + 0.3f * bw, by + 0.45f * bh);
  arrows.addTriangle(bx + 0.5f * bw, by + 0.75f * bh, bx + 0.7f * bw, by + 0.55f * bh,
                     bx + 0.3f * bw, by + 0.55f * bh);
  g.setColour(box.findColour(juce::ComboBox::arrowColourId));
  g.fillPath(arrows);
}

juce::Font KvlLookAndFeel::getComboBoxFont(juce::ComboBox& box) {
  // The height limits the text: at scale 1 a box 20 high gets 14, one 10 high gets 8.5.
  return juce::Font(std::min(14 * scale, 0.85f * static_cast<float>(box.getHeight())),
                    juce::Font::plain);
}

void KvlLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height,
                                      float sliderPos, float minSliderPos, float maxSliderPos,
                                      juce::Slider::SliderStyle style, juce::Slider& slider) {
  if (style != juce::Slider::LinearBar) {
    LookAndFeel_V3::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos,
                                     maxSliderPos, style, slider);
    return;
  }
  const bool highlighted =
      slider.isEnabled() && (slider.isMouseOverOrDragging() || slider.isMouseButtonDown());
  juce::Colour c = slider.findColour(juce::Slider::thumbColourId)
                       .withMultipliedBrightness(slider.isEnabled() ? 1.0f : 0.5f)
                       .withMultipliedBrightness(0.9f);
  if (highlighted) c = c.contrasting(0.2f);
  // At position 0 neither the bar nor its edge line is drawn.
  if (sliderPos == 0.0f) return;

  // The bar runs from x to sliderPos, or with "inverted_bar" from there to the right end. For x =
  // 0, width 100 and position 30 that is 0 to 30 with the edge line at 29, or 30 to 100 with the
  // line at 30.
  float barX = static_cast<float>(x);
  float barW = sliderPos - static_cast<float>(x);
  int edge = static_cast<int>(sliderPos - 1);
  if (boolProperty(slider, "inverted_bar")) {
    barX = static_cast<float>(x) + sliderPos;
    barW = static_cast<float>(width) - sliderPos;
    edge = static_cast<int>(sliderPos);
  }
  if (barW > 0) {
    g.setColour(c.withMultipliedAlpha(0.6f));
    g.fillRect(barX, static_cast<float>(y), barW, static_cast<float>(height));
  }
  g.setColour(c.brighter(0.4f).withMultipliedAlpha(0.8f));
  g.drawVerticalLine(edge, static_cast<float>(y), static_cast<float>(y + height));
}

juce::Label* KvlLookAndFeel::createSliderTextBox(juce::Slider& slider) {
  juce::Label* label = LookAndFeel_V2::createSliderTextBox(slider);
  label->setFont(juce::Font(12 * scale, juce::Font::plain));
  return label;
}

// The image is requested at the display's scale and the same scale goes to the button, which keeps
// its size in logical units on displays of differing density. The caller owns the new button.
WindowBarButton* KvlLookAndFeel::createBarButton(const juce::String& imageName) {
  UIRes& res = UIRes::getInstance();
  const float displayScale = res.getDisplayScale();
  const juce::Image image =
      res.getImage(imageName, defaultTheme(), juce::String(), displayScale, displayScale, true);
  return new WindowBarButton(image, displayScale);
}

juce::Button* KvlLookAndFeel::createDocumentWindowButton(int buttonType) {
  if (buttonType == juce::DocumentWindow::closeButton) return createBarButton("bt_close_black.png");
  if (buttonType == juce::DocumentWindow::minimiseButton) {
    return createBarButton("bt_minimise_black.png");
  }
  return LookAndFeel_V3::createDocumentWindowButton(buttonType);
}

WindowBarButton* KvlLookAndFeel::createAttachButton() {
  return createBarButton("bt_attach_black.png");
}

void KvlLookAndFeel::drawPanel(juce::Graphics& g, juce::Rectangle<int> area, juce::Colour fill,
                               juce::Colour outline) {
  // The panel reaches 2.5 scaled pixels beyond area on each side, so the component has to leave
  // that much room around it.
  const float m = 2.5f * scale;
  const juce::Rectangle<float> r = area.toFloat().expanded(m);
  g.setColour(fill);
  g.fillRoundedRectangle(r, 6 * scale);
  g.setColour(outline);
  g.drawRoundedRectangle(r, 6 * scale, 0.4f * scale);
}

// The outline is a rectangle with a tab on its upper left, behind the title. With scale 1, area at
// x = 10 and y = 50, ascent 12 and a title 60 wide, the text starts at 20, 38 and the tab runs
// from x = 10 to 90, with its top at 33.
void KvlLookAndFeel::drawTitledPanel(juce::Graphics& g, juce::Rectangle<int> area,
                                     const juce::Font& font, const juce::String& title,
                                     juce::Colour fill, juce::Colour outline) {
  const int tw = static_cast<int>(std::ceil(font.getStringWidthFloat(title)));
  const int top = static_cast<int>(static_cast<float>(area.getY()) - font.getAscent());
  const float tabTop = static_cast<float>(top) - 5 * scale;
  const int textX = static_cast<int>(static_cast<float>(area.getX()) + 10 * scale);
  const float tabRight = static_cast<float>(textX + tw) + 10 * scale;

  const float left = static_cast<float>(area.getX());
  const float right = static_cast<float>(area.getRight());
  const float upper = static_cast<float>(area.getY());
  const float bottom = static_cast<float>(area.getBottom());
  // The corners go clockwise on the screen, which makes insetPolygonPath move the sides inwards;
  // the other direction would enlarge the shape.
  juce::Path outlinePath;
  outlinePath.startNewSubPath(left, bottom);
  outlinePath.lineTo(left, tabTop);
  outlinePath.lineTo(tabRight, tabTop);
  outlinePath.lineTo(tabRight, upper);
  outlinePath.lineTo(right, upper);
  outlinePath.lineTo(right, bottom);
  outlinePath.closeSubPath();
  // Rounding follows the inset, since insetPolygonPath accepts straight lines only.
  const juce::Path shape =
      insetPolygonPath(outlinePath, 0.5f).createPathWithRoundedCorners(6.5f * scale);
  g.setColour(fill);
  g.fillPath(shape);
  g.setColour(outline);
  g.strokePath(shape, juce::PathStrokeType(0.4f * scale));

  g.setColour(juce::Colour(0xff404040));
  g.setFont(font);
  g.drawText(title, textX, top, tw, static_cast<int>(font.getHeight()),
             juce::Justification::centred, false);
}

void KvlLookAndFeel::drawDialogFrame(juce::Graphics& g, juce::Rectangle<int> area) {
  const float c = 8 * scale;
  const juce::Rectangle<float> outer = area.toFloat().reduced(0.5f);
  g.setColour(juce::Colours::black.withAlpha(0.4f));
  g.fillRoundedRectangle(outer, c);
  g.setColour(juce::Colours::black);
  g.drawRoundedRectangle(outer, c, 0.4f * scale);
  // The inner edge lies 5 scaled pixels inside the outer one, and its radius is smaller by the
  // same amount, 3 against 8 at scale 1, so both curves share their centres.
  const float m = 0.5f + 5 * scale;
  const juce::Rectangle<float> inner = area.toFloat().reduced(m);
  g.setColour(clearWindowBackground);
  g.fillRoundedRectangle(inner, c - 5 * scale);
  g.setColour(juce::Colours::black);
  g.drawRoundedRectangle(inner, c - 5 * scale, 0.4f * scale);
}

// ---------------------------------------------------------------------------------------------

void drawButtonShape(juce::Graphics& g, juce::Colour colour, bool isMouseOver,
                     bool isButtonDown, bool isEnabled, bool hasFocus, float x, float y,
                     float width, float height, float scale, bool connectedLeft,
                     bool connectedRight, bool connectedTop, bool connectedBottom) {
  // At scale 1 the outline is 0.24 wide when disabled, 0.42 at rest and 0.72 under the mouse or
  // pressed.
  float k = 0.7f;
  if (!isEnabled) {
    k = 0.4f;
  } else if (isButtonDown || isMouseOver) {
    k = 1.2f;
  }
  const float thickness = k * scale * 0.6f;
  const float halfT = thickness / 2;
  // A free side moves in by half the stroke, so the line stays inside the given area. A connected
  // side moves in by just 0.1, which brings it up against the neighbour's.
  const float insetLeft = connectedLeft ? 0.1f : halfT;
  const float insetRight = connectedRight ? 0.1f : halfT;
  const float insetTop = connectedTop ? 0.1f : halfT;
  const float insetBottom = connectedBottom ? 0.1f : halfT;

  juce::Colour base = colour.withMultipliedBrightness(hasFocus ? 1.3f : 0.9f);
  if (isButtonDown) {
    base = base.contrasting(0.2f);
  } else if (isMouseOver) {
    base = base.contrasting(0.1f);
  }
  const juce::Colour fill = base.withMultipliedAlpha(isEnabled ? 1.0f : 0.5f);

  // A corner is rounded when both sides that meet there are free.
  const auto radius = [](bool a, bool b) { return (a || b) ? 0.0f : 4.0f; };
  juce::Path path;
  addCornerRoundedRectangle(path, x + insetLeft, y + insetTop, width - insetLeft - insetRight,
                            height - insetTop - insetBottom,
                            radius(connectedLeft, connectedTop),
                            radius(connectedRight, connectedTop),
                            radius(connectedLeft, connectedBottom),
                            radius(connectedRight, connectedBottom));
  g.setColour(fill.withMultipliedAlpha(0.5f));
  g.fillPath(path);
  g.setColour(fill.darker(0.4f).withMultipliedAlpha(1.5f));
  g.strokePath(path, juce::PathStrokeType(thickness, juce::PathStrokeType::mitered,
                                          juce::PathStrokeType::butt));
}

void drawRoundTickBox(juce::Graphics& g, juce::Colour colour, float x, float y, float size,
                      float thickness) {
  if (size <= thickness) return;
  g.setColour(colour.withMultipliedAlpha(0.5f));
  g.fillEllipse(x, y, size, size);
  g.setColour(colour);
  g.drawEllipse(x, y, size, size, thickness);
}

void drawListRowHighlight(juce::Graphics& g, juce::ListBox& listBox, int y, int height) {
  // Two pixels are left free at the right of the visible row width, unless the list itself is
  // narrower. A height of 0 means the list's own row height.
  const int width = std::min(listBox.getWidth(), listBox.getVisibleRowWidth() - 2);
  const int rowHeight = height == 0 ? listBox.getRowHeight() : height;
  const juce::Colour grey(0xff808080);
  g.setColour(grey.withAlpha(0.3f));
  g.fillRect(0, y, width, rowHeight);
  g.setColour(grey.withAlpha(0.45f));
  g.drawRect(0, y, width, rowHeight, 1);
}

// Goes clockwise from the top left corner; angles are in radians clockwise from the top, so 1.5 pi
// to 2 pi turns from the left side to the upper one. addArc continues the current sub-path, so the
// straight sides meet the arcs. A radius of 0 gives a plain corner, and neighbouring radii must
// fit into the side they share.
void addCornerRoundedRectangle(juce::Path& path, float x, float y, float w, float h,
                               float topLeft, float topRight, float bottomLeft,
                               float bottomRight) {
  const float pi = juce::MathConstants<float>::pi;
  const float right = x + w;
  const float bottom = y + h;
  if (topLeft != 0) {
    path.startNewSubPath(x, y + topLeft);
    path.addArc(x, y, 2 * topLeft, 2 * topLeft, 1.5f * pi, 2.0f * pi);
  } else {
    path.startNewSubPath(x, y);
  }
  if (topRight != 0) {
    path.lineTo(right - topRight, y);
    path.addArc(right - 2 * topRight, y, 2 * topRight, 2 * topRight, 0.0f, 0.5f * pi);
  } else {
    path.lineTo(right, y);
  }
  if (bottomRight != 0) {
    path.lineTo(right, bottom - bottomRight);
    path.addArc(right - 2 * bottomRight, bottom - 2 * bottomRight, 2 * bottomRight,
                2 * bottomRight, 0.5f * pi, pi);
  } else {
    path.lineTo(right, bottom);
  }
  if (bottomLeft != 0) {
    path.lineTo(x + bottomLeft, bottom);
    path.addArc(x, bottom - 2 * bottomLeft, 2 * bottomLeft, 2 * bottomLeft, pi, 1.5f * pi);
  } else {
    path.lineTo(x, bottom);
  }
  path.closeSubPath();
}

// Moves the sides of closed polygons by distance and joins them again at their new crossings. With
// a positive distance, sides move to the right of their direction of travel on screen, so a
// clockwise polygon shrinks and a counter-clockwise one grows.
juce::Path insetPolygonPath(const juce::Path& source, float distance) {
  struct Segment {
    juce::Point<float> a, b;
  };
  juce::Path out;
  std::vector<Segment> segments;
  juce::Point<float> last;
  // Cuts towards zero to whole pixels, so that a shift of 0.5 puts upright and level sides on
  // pixel centres, where thin lines come out crisp. 33.7 becomes 33.
  const auto truncated = [](float px, float py) {
    return juce::Point<float>(static_cast<float>(static_cast<int>(px)),
                              static_cast<float>(static_cast<int>(py)));
  };
  const auto emit = [&] {
    if (segments.empty()) return;
    for (auto& s : segments) {
      const juce::Point<float> d = s.b - s.a;
      const float length = std::hypot(d.x, d.y);
      // A side without length has no direction to move in; dividing by it would give NaN.
      if (length == 0) continue;
      const juce::Point<float> shift(distance * -d.y / length, distance * d.x / length);
      s.a += shift;
      s.b += shift;
    }
    const size_t n = segments.size();
    for (size_t i = 0; i < n; ++i) {
      Segment& s1 = segments[i];
      Segment& s2 = segments[(i + 1) % n];
      if (s1.b == s2.a) continue;
      const juce::Point<float> d1 = s1.b - s1.a;
      const juce::Point<float> d2 = s2.b - s2.a;
      const float cross = d1.x * d2.y - d1.y * d2.x;
      juce::Point<float> meet;
      // Parallel sides have no single crossing, so the middle of the gap is used.
      if (cross == 0) {
        meet = (s1.b + s2.a) * 0.5f;
      } else {
        const juce::Point<float> w = s2.a - s1.a;
        // Crossing of the two endless lines. With a 10 by 10 square at 0, 0 and distance 0.5, the
        // left side runs from (0.5, 10) to (0.5, 0) and the top from (0, 0.5) to (10, 0.5): cross
        // is 100, t is 9.5 * 10 / 100 = 0.95, and they meet at (0.5, 0.5).
        const float t = (w.x * d2.y - w.y * d2.x) / cross;
        meet = s1.a + d1 * t;
      }
      s1.b = meet;
      s2.a = meet;
    }
    out.startNewSubPath(segments[0].b);
    for (size_t i = 1; i < n; ++i) out.lineTo(segments[i].b);
    out.closeSubPath();
  };
  for (juce::Path::Iterator it(source); it.next();) {
    switch (it.elementType) {
      case juce::Path::Iterator::startNewSubPath:
        // Segments gathered without a closePath are dropped, so an open sub-path leaves nothing in
        // the result.
        segments.clear();
        last = truncated(it.x1, it.y1);
        break;
      case juce::Path::Iterator::lineTo: {
        const juce::Point<float> p = truncated(it.x1, it.y1);
        segments.push_back({last, p});
        last = p;
        break;
      }
      case juce::Path::Iterator::closePath:
        // The closing edge is a side of the polygon too, and must move with the others.
        if (!segments.empty() && last != segments.front().a) {
          segments.push_back({last, segments.front().a});
        }
        emit();
        segments.clear();
        break;
      default:
        internalError(kLookAndFeelSource, 719);
    }
  }
  return out;
}

// The nearest component that sets "naked" decides, counting the component itself, so a child can
// switch off what its parent sets. Null and a chain without the property give false.
bool isNakedComponent(const juce::Component* component) {
  for (const juce::Component* c = component; c != nullptr; c = c->getParentComponent()) {
    if (c->getProperties().contains("naked")) {
      return static_cast<bool>(c->getProperties()["naked"]);
    }
  }
  return false;
}

}  // namespace vesk
