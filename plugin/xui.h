// The interface description: the loaded XML document with its themes, colours, zoom and
// background texture (UIHierarchy), the mix-in of widgets that follow the theme, and the
// value handles through which every lookup and every geometry of the console goes.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/background_texture.h"
#include "plugin/ui_theme.h"

namespace vesk {

class ThemeListener;

class UIHierarchy : private juce::Timer {
 public:
  static constexpr uint32_t kGuard = 0xfa987be6;

  // Loads "ui/interface.build.xml" and every theme's colours from the resource container and
  // selects the first theme. Needs the container and UIRes.
  UIHierarchy();
  ~UIHierarchy() override;
  UIHierarchy(const UIHierarchy&) = delete;
  UIHierarchy& operator=(const UIHierarchy&) = delete;

  // A colour literal, else the name looked up along the current theme's fallback chain;
  // opaque blue (with a warning for the first three misses of the process) when unknown.
  juce::Colour getColour(const juce::String& name) const;
  // The class definition whose "id" equals `id` ignoring case; fatal when there is none.
  const juce::XmlElement* findInterfaceClass(const juce::String& id) const;
  const UITheme& currentTheme() const;
  const std::vector<std::unique_ptr<UITheme>>& themes() const { return themes_; }

  void selectTheme(const juce::String& path, int textureSeed, float textureAmount);
  // Rebuilds the texture when the pixel scale changes; widgets are re-laid-out by the caller.
  void setZoom(float zoom);
  float getZoom() const { return zoom_; }
  float getTextureAmount() const { return texture_.amount; }
  int getTextureSeed() const { return texture_.seed; }
  const BackgroundTexture& texture() const { return texture_; }

  const juce::XmlElement& description() const { return *description_; }
  uint32_t guard() const { return guard_; }
  size_t listenerCount() const { return listeners_.size(); }
  bool textureChangePending() const { return textureChangePending_; }
  // What the debounce timer does when it fires; tests call it instead of waiting.
  void timerCallback() override;

 private:
  friend class ThemeListener;
  void applyTheme();

  uint32_t guard_ = kGuard;
  std::unique_ptr<juce::XmlElement> description_;
  std::vector<std::unique_ptr<UITheme>> themes_;
  const UITheme* current_ = nullptr;
  std::set<ThemeListener*> listeners_;
  bool textureChangePending_ = false;
  float zoom_ = 1.0f;
  BackgroundTexture texture_;
};

// Every widget that follows the theme registers itself with the hierarchy for its life.
class ThemeListener {
 public:
  explicit ThemeListener(UIHierarchy* hierarchy);
  virtual ~ThemeListener();
  ThemeListener(const ThemeListener&) = delete;
  ThemeListener& operator=(const ThemeListener&) = delete;

  // Leaves the hierarchy; a second call does nothing.
  void detach();
  const UITheme& getTheme() const { return hierarchy_->currentTheme(); }
  UIHierarchy* hierarchy() const { return hierarchy_; }
  virtual void themeChanged() {}

 private:
  friend class UIHierarchy;
  UIHierarchy* hierarchy_;
};

// UTF-8 bytes as a string; `sanitize` first replaces malformed sequences.
juce::String utf8ToString(const std::string& text, bool sanitize);
// Replaces every occurrence of `word` (case-sensitive) in `text` by `value`.
void replacePlaceholder(juce::String& text, const juce::String& word, const juce::String& value);

// One enclosing frame of an element, in description units relative to the origin.
struct LayoutFrame {
  juce::String name;
  int x = 0, y = 0, width = 0, height = 0;
};

// Walks the children of a list of elements in turn (null entries are skipped).
class XUIChildIterator {
 public:
  explicit XUIChildIterator(std::vector<const juce::XmlElement*> parents);
  // The next child, or null at the end.
  const juce::XmlElement* next();

 private:
  std::vector<const juce::XmlElement*> parents_;
  size_t parent_ = 0;
  const juce::XmlElement* child_ = nullptr;
  bool started_ = false;
};

// A value handle on one element of the description, with the chain of frames it was found
// through; positions are relative to that chain, not to the XML nesting.
// One image of a widget with what is needed to load it again for another theme.
struct XUIImageLayer {
  juce::String themePath;
  juce::String source;
  juce::String effect;
  float requestScaleX = 1.0f, requestScaleY = 1.0f;
  juce::Image image;
  float imageScale = 1.0f;  // pixels per logical unit
  int offsetX = 0, offsetY = 0;

  // Loads the image again when `theme` is not the one it was loaded for.
  void reloadForTheme(const UITheme& theme);
};

// The request scale of images asked for without an element.
constexpr float defaultImageScale = 1.0f;

class XUIElement {
 public:
  enum Kind { None = 0, SectionLike = 1, Button = 2, Slider = 3, Root = 4 };

  XUIElement() = default;
  XUIElement(const juce::XmlElement* element, const std::vector<LayoutFrame>& parentFrames,
             UIHierarchy* hierarchy);

  static XUIElement root(UIHierarchy* hierarchy);

  XUIElement findSection(const juce::String& name, bool recursive = false,
                         bool allowMissing = false) const;
  XUIElement findButton(const juce::String& name, bool recursive = false) const;
  XUIElement findSlider(const juce::String& name, bool recursive = false) const;
  // The first child with this tag, own children before the class's; empty when none.
  XUIElement findChild(const juce::String& tag) const;

  juce::Rectangle<int> getBounds() const;
  juce::Rectangle<int> getAbsoluteBounds() const;
  int getWidth() const { return getBounds().getWidth(); }
  int getHeight() const { return getBounds().getHeight(); }

  int getIntAttribute(const juce::String& name, int defaultValue = 0) const;
  juce::String getAttribute(const juce::String& name) const;
  int getClassIntAttribute(const juce::String& name, int defaultValue = 0) const;
  juce::Font getFont() const;
  juce::String displayName() const;
  void getStateNames(juce::StringArray& names) const;
  XUIChildIterator stateChildren(const juce::String& stateName) const;
  juce::String getTooltipText() const;

  // The first layer `tag` of the state whose mode matches (an empty mode wants an element
  // without one); fatal when `required` and the layer or its file is missing.
  XUIImageLayer getLayer(const juce::String& tag, const juce::String& mode,
                         const juce::String& state, bool required) const;
  // As getLayer, an empty layer when anything is missing.
  XUIImageLayer findLayer(const juce::String& tag, const juce::String& mode,
                          const juce::String& state) const;
  // The "image" child named `name`, with `extraEffect` appended to its effects.
  XUIImageLayer getImage(const juce::String& name, const juce::String& extraEffect,
                         bool required) const;

  bool isEmpty() const { return element_ == nullptr; }
  Kind kind() const { return kind_; }
  int stateCount() const { return stateCount_; }
  float scaleX() const { return scaleX_; }
  float scaleY() const { return scaleY_; }
  const std::vector<LayoutFrame>& frames() const { return frames_; }
  const juce::XmlElement* xml() const { return element_; }
  const juce::XmlElement* classDefinition() const { return class_; }
  UIHierarchy* hierarchy() const { return hierarchy_; }

 private:
  void computeLayout();
  XUIElement find(const juce::String& name, bool recursive) const;
  juce::Rectangle<int> scaled(int x, int y, int w, int h) const;
  // Loads the layer described by `from` (null: an empty layer); `extraEffect` for images.
  XUIImageLayer buildLayer(const juce::XmlElement* from, const juce::String& extraEffect) const;

  const juce::XmlElement* element_ = nullptr;
  const juce::XmlElement* class_ = nullptr;
  Kind kind_ = None;
  int stateCount_ = 1;
  UIHierarchy* hierarchy_ = nullptr;
  std::vector<LayoutFrame> frames_;
  float scaleX_ = 1.0f, scaleY_ = 1.0f;
};

}  // namespace vesk
