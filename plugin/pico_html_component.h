// A small rich-text view for short texts written in a strict subset of HTML: paragraphs with
// alignment and indents, line breaks, bold, italic, underline, monospace, font size and colour,
// sub- and superscript, and links that open through the desktop. Text taken from outside must
// be escaped (escapeHtml) before it is placed into the markup.
#pragma once

#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/noncopyable.h"

namespace vesk {

class LayoutContext;
class PicoHtmlComponent;

class URLComponent;

class PicoHtmlComponent : public juce::Component, public NonCopyable {
 public:
  struct Style {
    juce::Font font{14.0f, juce::Font::plain};
    juce::Colour colour{0xff000000};
    int justification = juce::Justification::left | juce::Justification::top;
    bool underline = false;
    float indent = 0;
    float outdent = 0;
    float baselineShift = 0;
  };
  struct Link {
    juce::URL url;
    juce::String tooltip;
  };
  struct Word {
    const Style* style = nullptr;
    juce::String text;
    bool spaceBefore = false;
    float x = 0, y = 0, width = 0, height = 0, ascent = 0;
    int line = 0;
    const Link* link = nullptr;
  };

  class URLHandler {
   public:
    virtual ~URLHandler() = default;
    // True when the handler has dealt with the link and the desktop must not open it.
    virtual bool handleUrl(const juce::URL& url) = 0;
  };

  PicoHtmlComponent();
  ~PicoHtmlComponent() override;

  // These take effect at the next layout.
  void setDefaultFont(const juce::Font& font) { defaultStyle_.font = font; }
  void setDefaultColour(juce::Colour colour) { defaultStyle_.colour = colour; }
  void setJustification(int justification) { defaultStyle_.justification = justification; }
  void setMargins(float left, float right, float top, float bottom);
  void setURLHandler(URLHandler* handler) { urlHandler_ = handler; }

  void setText(const juce::String& text);
  const juce::String& getText() const { return text_; }
  void clear();
  void layout();
  // Lays out anew and makes the component as tall as its text plus the bottom margin.
  void fitHeight();

  virtual void linkClicked(const Link& link);
  virtual void linkHovered(const Link& link, bool entered);

  void paint(juce::Graphics& g) override;
  void resized() override;

  // What the last layout produced.
  const std::vector<Word>& words() const { return words_; }
  const std::vector<std::unique_ptr<Link>>& links() const { return links_; }
  const std::vector<std::unique_ptr<URLComponent>>& linkComponents() const {
    return linkComponents_;
  }
  const Link* hoveredLink() const { return hoveredLink_; }
  bool isLayoutValid() const { return layoutValid_; }
  // The colour a word is painted in: its style's, darker while its link is hovered.
  juce::Colour wordColour(const Word& word) const;

 private:
  friend class LayoutContext;

  juce::String text_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::unique_ptr<Style>> styles_;
  std::vector<Word> words_;
  std::vector<std::unique_ptr<URLComponent>> linkComponents_;
  const Link* hoveredLink_ = nullptr;
  float marginLeft_ = 0, marginRight_ = 0, marginTop_ = 0, marginBottom_ = 0;
  Style defaultStyle_;
  juce::Colour linkColour_;
  bool layoutValid_ = false;
  URLHandler* urlHandler_ = nullptr;
};

// Lies over one linked word (and the gap after it) to catch the mouse.
class URLComponent : public juce::Component, public juce::SettableTooltipClient {
 public:
  URLComponent(const PicoHtmlComponent::Link* link, PicoHtmlComponent* owner);
  const PicoHtmlComponent::Link* link() const { return link_; }

  void mouseEnter(const juce::MouseEvent& event) override;
  void mouseExit(const juce::MouseEvent& event) override;
  void mouseUp(const juce::MouseEvent& event) override;

 private:
  const PicoHtmlComponent::Link* link_;
  PicoHtmlComponent* owner_;
};

}  // namespace vesk
