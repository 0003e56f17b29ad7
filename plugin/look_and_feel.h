// The one look-and-feel of the interface: sizes that follow the zoom, theme colours for menus,
// buttons and editors, glassy rounded buttons, round tick boxes, image title-bar buttons, and
// the panel frames and list highlights that panels draw themselves.
#pragma once

#include <cstdint>

#include <juce_gui_basics/juce_gui_basics.h>

namespace vesk {

class UIHierarchy;

// A title-bar button showing one image, with a white veil of the image's shape on hover.
class WindowBarButton : public juce::Button {
 public:
  // `imageScale` is the display scale the image was loaded at; the button is sized to the
  // image's logical size plus the margin on each side.
  WindowBarButton(const juce::Image& image, float imageScale);

  const juce::Image& image() const { return image_; }
  float imageScale() const { return imageScale_; }

  void paintButton(juce::Graphics& g, bool isMouseOver, bool isButtonDown) override;

 private:
  void drawImage(juce::Graphics& g, bool asMask) const;

  juce::Image image_;
  float imageScale_;
  int margin_ = 1;
};

class KvlLookAndFeel : public juce::LookAndFeel_V3 {
 public:
  static constexpr uint32_t kGuard = 0x28273327;

  // Reference-counted process-wide instance; the first acquire makes it the framework's
  // default look-and-feel, the last release puts the framework's own back.
  static void acquire();
  static void release();
  static KvlLookAndFeel& getInstance();
  static bool hasInstance();
  static int referenceCount();

  ~KvlLookAndFeel() override;

  // Takes the colours of the hierarchy's current theme; nothing when the theme is unchanged.
  void applyTheme(UIHierarchy& hierarchy);

  static juce::Colour panelFillColour() { return juce::Colour(0xffffffff); }
  static juce::Colour panelOutlineColour() { return juce::Colours::black.withAlpha(0.5f); }
  void drawPanel(juce::Graphics& g, juce::Rectangle<int> area, juce::Colour fill,
                 juce::Colour outline);
  void drawTitledPanel(juce::Graphics& g, juce::Rectangle<int> area, const juce::Font& font,
                       const juce::String& title, juce::Colour fill, juce::Colour outline);
  void drawDialogFrame(juce::Graphics& g, juce::Rectangle<int> area);

  // Owned by the caller.
  WindowBarButton* createAttachButton();

  // Overrides of the framework's look.
  int getDefaultScrollbarWidth() override { return 12; }
  juce::Typeface::Ptr getTypefaceForFont(const juce::Font& font) override;
  void drawButtonBackground(juce::Graphics& g, juce::Button& button,
                            const juce::Colour& backgroundColour, bool isMouseOverButton,
                            bool isButtonDown) override;
  juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;
  void drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool isMouseOverButton,
                        bool isButtonDown) override;
  void drawTickBox(juce::Graphics& g, juce::Component& component, float x, float y, float w,
                   float h, bool ticked, bool isEnabled, bool isMouseOverButton,
                   bool isButtonDown) override;
  void fillTextEditorBackground(juce::Graphics& g, int width, int height,
                                juce::TextEditor& editor) override;
  void drawTextEditorOutline(juce::Graphics& g, int width, int height,
                             juce::TextEditor& editor) override;
  juce::Button* createFileBrowserGoUpButton() override;
  void drawPopupMenuBackground(juce::Graphics& g, int width, int height) override;
  juce::Font getPopupMenuFont() override;
  void drawMenuBarBackground(juce::Graphics& g, int width, int height, bool isMouseOverBar,
                             juce::MenuBarComponent& menuBar) override;
  juce::Font getMenuBarFont(juce::MenuBarComponent& menuBar, int itemIndex,
                            const juce::String& itemText) override;
  int getMenuBarItemWidth(juce::MenuBarComponent& menuBar, int itemIndex,
                          const juce::String& itemText) override;
  void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX,
                    int buttonY, int buttonW, int buttonH, juce::ComboBox& box) override;
  juce::Font getComboBoxFont(juce::ComboBox& box) override;
  void drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height,
                        float sliderPos, float minSliderPos, float maxSliderPos,
                        juce::Slider::SliderStyle style, juce::Slider& slider) override;
  juce::Label* createSliderTextBox(juce::Slider& slider) override;
  juce::Button* createDocumentWindowButton(int buttonType) override;

  // Written by the interface manager whenever the zoom changes.
  float scale = 1.0f;
  juce::Colour clearWindowBackground;
  juce::Colour tint;

  const juce::StringArray& typefaceNames() const { return typefaceNames_; }
  const juce::String& lastThemeName() const { return lastThemeName_; }

 protected:
  // Only acquire makes the shared instance; tests derive to watch the drawing calls.
  KvlLookAndFeel();

 private:
  void checkGuard() const;
  void chooseDefaultFont();
  WindowBarButton* createBarButton(const juce::String& imageName);

  uint32_t guard_ = kGuard;
  juce::StringArray typefaceNames_;
  juce::String lastThemeName_;
  int references_ = 0;
};

// The glassy button body; corners next to a connected side are square.
void drawButtonShape(juce::Graphics& g, juce::Colour colour, bool isMouseOver,
                     bool isButtonDown, bool isEnabled, bool hasFocus, float x, float y,
                     float width, float height, float scale, bool connectedLeft,
                     bool connectedRight, bool connectedTop, bool connectedBottom);
// A filled ring; nothing when the ring would be thicker than the box.
void drawRoundTickBox(juce::Graphics& g, juce::Colour colour, float x, float y, float size,
                      float thickness);
// `height` 0 takes the list's row height.
void drawListRowHighlight(juce::Graphics& g, juce::ListBox& listBox, int y, int height);
// A clockwise rectangle whose corners with a radius above 0 are quarter circles.
void addCornerRoundedRectangle(juce::Path& path, float x, float y, float w, float h,
                               float topLeft, float topRight, float bottomLeft,
                               float bottomRight);
// Each closed polygon of `source` (straight lines only) moved `distance` along its edges'
// left normals: inward for a polygon running clockwise on the screen.
juce::Path insetPolygonPath(const juce::Path& source, float distance);
// The "naked" property of the nearest component up the parent chain that has one.
bool isNakedComponent(const juce::Component* component);

}  // namespace vesk
