/*
 * Lays out and draws text in a small HTML subset, with styled words, wrapped and aligned lines and
 * clickable links. A change of text or size marks the layout stale, and the next paint rebuilds
 * it: a strict parser reports tags and text to a short-lived layout context, which places words
 * line by line into the component's list. Words keep raw pointers to styles and links that the
 * component owns, so these are allocated one by one and dropped together with the words. After the
 * parse, each word of a link gets a child component laid over it, which passes hover and clicks
 * back to the owner.
 */
#include "plugin/pico_html_component.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bas/env.h"
#include "bas/error.h"
#include "plugin/gui_utils.h"

namespace vesk {

namespace {

constexpr const char* kPicoHtmlComponentSource = "plugin/pico_html_component.cc";

// isspace in the POSIX locale.
bool isSpace(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One element per code point, so the parser and the word splitter can index and slice without
// cutting a character in two.
std::u32string toU32(const juce::String& s) {
  std::u32string out;
  for (auto t = s.getCharPointer(); !t.isEmpty();) {
    out.push_back(static_cast<char32_t>(t.getAndAdvance()));
  }
  return out;
}

// The cast below needs both character types to have the same size, which the static_assert checks
// at compile time.
juce::String fromU32(const std::u32string& s) {
  if (s.empty()) return {};
  static_assert(sizeof(juce::CharPointer_UTF32::CharType) == sizeof(char32_t));
  return juce::String(
      juce::CharPointer_UTF32(reinterpret_cast<const juce::CharPointer_UTF32::CharType*>(s.data())),
      s.size());
}

// A strict tag reader: no comments, no declarations and no implicit closing; the first error
// stops the parse and is kept.
class PicoParser {
 public:
  virtual ~PicoParser() = default;

  // Alternates between the text up to the next "<" and the tag up to the next ">". The search for
  // ">" ignores quotes, so an attribute value cannot contain that character. The loop ends at the
  // first error, and tags still open at the end are an error too.
  void parse(const juce::String& source) {
    const std::u32string text = toU32(source);
    const size_t n = text.size();
    size_t p = 0;
    while (p < n && error_.isEmpty()) {
      const size_t lt = text.find(U'<', p);
      const size_t textEnd = lt == std::u32string::npos ? n : lt;
      if (textEnd > p) characters(fromU32(text.substr(p, textEnd - p)));
      p = textEnd;
      if (p >= n) break;
      const size_t gt = text.find(U'>', p + 1);
      std::u32string tag;
      if (gt == std::u32string::npos) {
        // Set before readTag runs: the remainder is still scanned, but with an error present it
        // reaches no callback.
        setError("unclosed tag");
        tag = text.substr(p + 1);
        p = n;
      } else {
        tag = text.substr(p + 1, gt - p - 1);
        p = gt + 1;
      }
      readTag(tag);
    }
    if (!openTags_.empty()) setError("unclosed tags");
  }

  const juce::String& error() const { return error_; }

 protected:
  virtual void startElement(const juce::String& name, const juce::StringPairArray& attributes) = 0;
  virtual void endElement(const juce::String& name) = 0;
  virtual void characters(const juce::String& text) = 0;

 private:
  void setError(const juce::String& message) {
    // Later errors are mostly consequences of the first, so only the first is kept and printed.
    if (error_.isNotEmpty()) return;
    error_ = message;
    std::fprintf(stderr, " *** setError: %s\n", message.toRawUTF8());
  }

  // Takes the tag's inside without the angle brackets. For "br/" the name stops at the slash, the
  // attribute loop is not entered, startElement and endElement follow each other, and the index
  // ends at 3, the length, so nothing is left over.
  void readTag(const std::u32string& t) {
    const size_t n = t.size();
    size_t i = 0;
    const auto skipSpace = [&] {
      while (i < n && isSpace(t[i])) ++i;
    };
    skipSpace();
    bool closing = false;
    if (i < n && t[i] == U'/') {
      closing = true;
      ++i;
    }
    size_t start = i;
    while (i < n && !isSpace(t[i]) && t[i] != U'/') ++i;
    const juce::String name = fromU32(t.substr(start, i - start));

    juce::StringPairArray attributes(true);
    while (i < n && t[i] != U'/') {
      skipSpace();
      // "<br />": the slash after a blank still closes the tag.
      if (i >= n || t[i] == U'/') break;
      start = i;
      while (i < n && !isSpace(t[i]) && t[i] != U'=') ++i;
      const juce::String key = fromU32(t.substr(start, i - start));
      while (i < n && (isSpace(t[i]) || t[i] == U'=')) ++i;
      if (i >= n) break;  // a name with nothing after it is dropped
      std::u32string value;
      if (t[i] == U'"' || t[i] == U'\'') {
        const char32_t quote = t[i++];
        start = i;
        while (i < n && t[i] != quote) ++i;
        value = t.substr(start, i - start);
        // Steps over the closing quote; without one the value has already run to the end of the
        // tag.
        if (i < n) ++i;
      } else {
        // An unquoted value ends at a blank or a slash, so a value that contains a slash, such as
        // a web address, has to be quoted.
        start = i;
        while (i < n && !isSpace(t[i]) && t[i] != U'/') ++i;
        value = t.substr(start, i - start);
      }
      attributes.set(key, fromU32(value));
    }

    if (name.isNotEmpty() && error_.isEmpty()) {
      if (closing) {
        if (attributes.size() != 0) {
          setError("unexpected attributes");
        } else if (!openTags_.empty() && openTags_.back() == name) {
          openTags_.pop_back();
          endElement(name);
        } else {
          setError("tag mismatch");
        }
      } else {
        // A self-closed element gets both calls at once and never enters openTags_. Any other one
        // waits there for its closing tag, "br" included, as no element is treated as empty by
        // nature.
        startElement(name, attributes);
        if (i < n && t[i] == U'/') {
          endElement(name);
          ++i;
        } else {
          openTags_.push_back(name);
        }
      }
    }
    skipSpace();
    // Catches whatever follows the closing slash, or a slash in a closing tag's tail. The
    // callbacks for this tag may already have run by now.
    if (i < n) setError("malformed tag");
  }

  juce::String error_;
  std::vector<juce::String> openTags_;
};

// Lengths beyond any page, or not numbers at all, would carry words to places that have no
// whole pixel.
constexpr float kLongestLength = 10000.0f;
// The clamp also catches infinities, while NaN needs its own test because it would pass through
// the clamp unchanged.
float readNumber(const juce::String& text) {
  const float v = text.getFloatValue();
  return std::isnan(v) ? 0.0f : std::clamp(v, -kLongestLength, kLongestLength);
}

}  // namespace

// One layout: places words line by line as the parser reports them.
class LayoutContext : private PicoParser {
 public:
  using Style = PicoHtmlComponent::Style;
  using Word = PicoHtmlComponent::Word;

  explicit LayoutContext(PicoHtmlComponent& owner)
      : owner_(owner),
        y_(owner.marginTop_),
        left_(owner.marginLeft_),
        right_(owner.marginRight_),
        bottom_(owner.marginBottom_) {
    // The bottom entry is the owner's own default style, not one from styles_, and stays there for
    // the whole parse.
    stack_.push_back(&owner.defaultStyle_);
  }

  void run() {
    parse(owner_.text_);
    // Words placed before the error stay, and the message follows them in the style that was
    // current when the parse stopped.
    if (error().isNotEmpty()) addWords("parse error: " + error());
    flushLine(true);

    const int vertical = owner_.defaultStyle_.justification;
    // y_ is now below the last line, so this is the height left over. With a height of 100, a
    // bottom margin of 10 and y_ at 50, 40 remain: bottom alignment moves all words down by 40,
    // centring by 20. Text that is too tall is not moved.
    const float room = static_cast<float>(owner_.getHeight()) - bottom_ - y_;
    if (room > 0) {
      float shift = 0;
      if ((vertical & juce::Justification::bottom) != 0) {
        shift = room;
      } else if ((vertical & juce::Justification::verticallyCentred) != 0) {
        shift = room / 2;
      }
      for (Word& w : owner_.words_) w.y += shift;
    }
    if (error().isEmpty()) {
      // Without an error each push had its pop, so only the default style is left. After an error,
      // elements may still be open, hence the condition around these checks.
      if (!line_.empty()) internalError(kPicoHtmlComponentSource, 189);
      if (stack_.size() != 1) internalError(kPicoHtmlComponentSource, 190);
    }
  }

 private:
  const Style& current() const {
    if (stack_.empty()) internalError(kPicoHtmlComponentSource, 196);
    return *stack_.back();
  }

  // Replaces the top of the stack by a copy the caller then changes.
  Style& changeStyle() {
    // Each style has its own allocation, so pointers held by words and by the stack survive the
    // growth of styles_. Repeated calls within one element copy the previous copy, so their
    // changes add up.
    owner_.styles_.push_back(std::make_unique<Style>(current()));
    stack_.back() = owner_.styles_.back().get();
    return *owner_.styles_.back();
  }

  float width() const { return static_cast<float>(owner_.getWidth()); }

  void characters(const juce::String& text) override {
    static const std::pair<const char*, char32_t> kEntities[] = {
        {"nbsp", 0x00a0}, {"thinsp", 0x202f}, {"amp", '&'}, {"quot", '"'},
        {"#039", '\''},   {"lt", '<'},        {"gt", '>'}};
    const std::u32string t = toU32(text);
    const size_t n = t.size();
    std::u32string decoded;
    decoded.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const char32_t c = t[i];
      if (c != U'&') {
        // Control characters, line breaks and tabs become blanks. A decoded no-break space is
        // above 32 and therefore does not split a word later.
        decoded.push_back(c < 33 ? U' ' : c);
        continue;
      }
      // A known name directly followed by ";" inside the text; any other "&" is dropped and
      // what follows it stays as text.
      for (const auto& [name, ch] : kEntities) {
        const size_t len = std::strlen(name);
        // For "&lt;" at index 0 the name has length 2, so the semicolon is expected at index 3.
        // The index then moves to 3 and the loop's increment takes it past the entity.
        if (i + 1 + len < n && t[i + 1 + len] == U';' &&
            std::equal(name, name + len, t.begin() + static_cast<std::ptrdiff_t>(i) + 1)) {
          decoded.push_back(ch);
          i += len + 1;
          break;
        }
      }
    }
    addWords(fromU32(decoded));
  }

  // Splits at blanks but only remembers them. The pending flag outlives the call, so
  // "foo<b>bar</b>" gives two words without a gap, while a blank on either side of the tag gives
  // one gap.
  void addWords(const juce::String& text) {
    const std::u32string t = toU32(text);
    size_t i = 0;
    while (i < t.size()) {
      if (t[i] <= 32) {
        spacePending_ = true;
        ++i;
        continue;
      }
      const size_t start = i;
      while (i < t.size() && t[i] > 32) ++i;
      addWord(fromU32(t.substr(start, i - start)));
    }
  }

  void addWord(const juce::String& text) {
    const Style& style = current();
    Word w;
    w.style = &style;
    w.text = text;
    w.spaceBefore = spacePending_;
    spacePending_ = false;
    w.width = style.font.getStringWidthFloat(text);
    const float space = w.spaceBefore ? style.font.getStringWidthFloat(" ") : 0.0f;
    // The first word of a line is placed without a width test, so a word wider than the page gets
    // a line to itself instead of wrapping endlessly.
    if (line_.empty()) {
      w.x = left_ + style.indent;
    } else {
      const Word& last = line_.back();
      // With a width of 200, a right margin of 10 and no outdent, a word of 40 after a space of 4
      // and a line ending at 150 would reach 194, beyond 190, and wraps. The test also applies
      // between words that have no blank between them.
      if (last.x + last.width + space + w.width > width() - right_ - style.outdent) {
        flushLine(false);
        w.x = left_ + style.indent;
      } else {
        w.x = last.x + last.width + space;
      }
    }
    w.height = style.font.getHeight();
    w.ascent = style.font.getAscent();
    w.line = lineCount_;
    w.link = link_;
    line_.push_back(w);
  }

  // Finishes the collected line: sets the words on a common baseline, aligns them, hands them to
  // the owner and moves y_ down. The flag marks a line ended by the markup or the end of the text
  // rather than by wrapping.
  void flushLine(bool paragraphEnd) {
    if (stack_.empty()) internalError(kPicoHtmlComponentSource, 240);
    const Style& style = current();
    const float h = style.font.getHeight();
    if (line_.empty()) {
      // With no words this makes a blank line, which is how a second "<br/>" in a row leaves a
      // gap.
      y_ += h;
      ++lineCount_;
      return;
    }
    float ascent = 0, descent = 0;
    int spaced = 0;
    for (size_t i = 0; i < line_.size(); ++i) {
      ascent = std::max(ascent, line_[i].ascent);
      descent = std::max(descent, line_[i].height - line_[i].ascent);
      // The first word may carry a blank from before the wrap, but that blank takes no room and is
      // no gap to stretch.
      if (i > 0 && line_[i].spaceBefore) ++spaced;
    }
    const Word& last = line_.back();
    const float freeSpace = (width() - right_ - style.outdent) - (last.x + last.width);
    // Smaller words move down to share the baseline: with ascents of 8 and 12, the first starts 4
    // lower. The shift for sub and sup comes on top.
    for (Word& w : line_) w.y = y_ + ascent - w.ascent + w.style->baselineShift;

    if (freeSpace > 0) {
      // Taken from the line's first word and not from the stack, because endElement has already
      // popped the paragraph's style when it flushes.
      const int justification = line_.front().style->justification;
      float offset = 0;
      if ((justification & juce::Justification::right) != 0) {
        offset = freeSpace;
      } else if ((justification & juce::Justification::horizontallyCentred) != 0) {
        offset = freeSpace / 2;
      }
      if (paragraphEnd) {
        for (Word& w : line_) w.x += offset;
      } else {
        // A wrapped line keeps its alignment; justified lines spread the room over the gaps.
        const float extra = freeSpace / static_cast<float>(std::max(1, spaced));
        const bool justified = (justification & juce::Justification::horizontallyJustified) != 0;
        float running = offset;
        for (size_t i = 0; i < line_.size(); ++i) {
          if (i > 0 && line_[i].spaceBefore && justified) running += extra;
          line_[i].x += running;
        }
      }
    }
    for (Word& w : line_) owner_.words_.push_back(w);
    line_.clear();
    if (!line_.empty()) internalError(kPicoHtmlComponentSource, 272);
    y_ += std::max(h, ascent + descent);
    ++lineCount_;
  }

  void startElement(const juce::String& name, const juce::StringPairArray& attributes) override {
    // Every element pushes an entry, unknown ones too, so that endElement can pop without looking
    // at the name. The entry shares the parent's style until changeStyle replaces it.
    stack_.push_back(stack_.back());
    const auto attribute = [&](const char* key) { return attributes.getValue(key, {}); };
    // Read before any change, so relative sizes and shifts below refer to the enclosing text.
    const float height = current().font.getHeight();
    if (name == "br") {
      flushLine(true);
    } else if (name == "p") {
      if (attribute("indent").isNotEmpty()) changeStyle().indent = readNumber(attribute("indent"));
      if (attribute("outdent").isNotEmpty()) {
        changeStyle().outdent = readNumber(attribute("outdent"));
      }
      // The test matters because flushing an empty line would add a blank one between adjacent
      // paragraphs.
      if (!line_.empty()) flushLine(true);
      if (attribute("vskip").isNotEmpty()) y_ += readNumber(attribute("vskip"));
      static const std::map<juce::String, int> kAlign{
          {"left", juce::Justification::left},
          {"right", juce::Justification::right},
          {"center", juce::Justification::horizontallyCentred},
          {"both", juce::Justification::horizontallyJustified}};
      const auto align = kAlign.find(attribute("align"));
      if (align != kAlign.end()) changeStyle().justification = align->second;
    } else if (name == "b" || name == "strong") {
      changeStyle().font.setBold(true);
    } else if (name == "i" || name == "em") {
      changeStyle().font.setItalic(true);
    } else if (name == "u") {
      changeStyle().underline = true;
    } else if (name == "tt") {
      Style& s = changeStyle();
      s.font.setTypefaceName(juce::Font::getDefaultMonospacedFontName());
      if (s.font.getHeight() != height) internalError(kPicoHtmlComponentSource, 350);
    } else if (name == "font") {
      const juce::String size = attribute("size");
      float s = readNumber(size);
      // A size of "120%" in text of height 15 gives 120 * 0.01 * 15 = 18.
      if (size.containsChar('%')) s *= 0.01f * height;
      // A missing or unreadable size reads as 0 and keeps the inherited height.
      if (s > 0 && s < 1000) changeStyle().font.setHeight(s);
      const juce::String colourText = attribute("color");
      juce::Colour colour;
      if (colourText.isNotEmpty() && parseHexColour(colourText, colour)) {
        changeStyle().colour = colour;
      }
    } else if (name == "sub" || name == "sup") {
      Style& s = changeStyle();
      // y grows downwards, so in text of height 20 "sub" sinks by 2 and "sup" rises by 6, both at
      // height 18.
      s.baselineShift = name == "sub" ? 0.1f * height : -0.3f * height;
      s.font.setHeight(height * 0.9f);
    } else if (name == "a") {
      const juce::String href = attribute("href");
      // An anchor inside an open link starts no link of its own.
      if (link_ == nullptr && href.isNotEmpty()) {
        const juce::String title = attribute("title");
        owner_.links_.push_back(std::make_unique<PicoHtmlComponent::Link>(
            PicoHtmlComponent::Link{juce::URL(href), title.isNotEmpty() ? title : href}));
        link_ = owner_.links_.back().get();
        Style& s = changeStyle();
        s.colour = owner_.linkColour_;
        s.underline = true;
      }
    }
  }

  void endElement(const juce::String& name) override {
    stack_.pop_back();
    if (name == "p") {
      flushLine(true);
    } else if (name == "a") {
      link_ = nullptr;
    }
  }

  PicoHtmlComponent& owner_;
  std::vector<const Style*> stack_;
  const PicoHtmlComponent::Link* link_ = nullptr;
  std::vector<Word> line_;
  // A blank has been seen since the last word; the next word takes it over.
  bool spacePending_ = false;
  // Top of the line being collected, advanced by flushLine and by vskip.
  float y_;
  // Stored in each word, so that layout and paint can tell whether two neighbours share a line.
  int lineCount_ = 0;
  float left_, right_, bottom_;
};

// ---------------------------------------------------------------------------------------------

PicoHtmlComponent::PicoHtmlComponent()
    : linkColour_(getLookAndFeel().findColour(juce::HyperlinkButton::textColourId)) {}

PicoHtmlComponent::~PicoHtmlComponent() { clear(); }

void PicoHtmlComponent::setMargins(float left, float right, float top, float bottom) {
  marginLeft_ = left;
  marginRight_ = right;
  marginTop_ = top;
  marginBottom_ = bottom;
}

void PicoHtmlComponent::setText(const juce::String& text) {
  if (text == text_) return;
  text_ = text;
  layoutValid_ = false;
  repaint();
}

// The child components go first, as they point to links; then the words, which point to links and
// styles, before their targets.
void PicoHtmlComponent::clear() {
  linkComponents_.clear();
  hoveredLink_ = nullptr;
  words_.clear();
  links_.clear();
  styles_.clear();
  layoutValid_ = false;
}

void PicoHtmlComponent::layout() {
  clear();
  // The layout stays marked as stale, so a later paint tries again once there is a width.
  if (getWidth() == 0) return;
  LayoutContext(*this).run();
  for (size_t i = 0; i < words_.size(); ++i) {
    const Word& w = words_[i];
    if (w.link == nullptr) continue;
    float width = w.width;
    // The clickable area reaches to the next word on the line, so the gap between two words of a
    // link reacts as well. A word at 10 with a width of 30 and its neighbour at 45 gets 35.
    if (i + 1 < words_.size() && words_[i + 1].line == w.line) width = words_[i + 1].x - w.x;
    auto c = std::make_unique<URLComponent>(w.link, this);
    c->setMouseCursor(juce::MouseCursor::PointingHandCursor);
    c->setTooltip(w.link->tooltip);
    c->setBounds(static_cast<int>(w.x), static_cast<int>(w.y), static_cast<int>(width),
                 static_cast<int>(w.height));
    addAndMakeVisible(*c);
    // Adding a child does not hand over ownership; this list keeps the component alive.
    linkComponents_.push_back(std::move(c));
  }
  layoutValid_ = true;
}

// Lines are broken at the current width, so that has to be set first. A changed height calls
// resized, and the next paint lays out again.
void PicoHtmlComponent::fitHeight() {
  layout();
  float bottom = 0;
  for (const Word& w : words_) bottom = std::max(bottom, w.y + w.height);
  setSize(getWidth(), static_cast<int>(bottom + marginBottom_));
}

void PicoHtmlComponent::resized() { layoutValid_ = false; }

void PicoHtmlComponent::linkClicked(const Link& link) {
  // The handler has first say; returning true ends the matter, otherwise a non-empty address is
  // opened.
  if (urlHandler_ != nullptr && urlHandler_->handleUrl(link.url)) return;
  const juce::String url = link.url.toString(true);
  if (url.isNotEmpty()) openUrl(url.toStdString());
}

void PicoHtmlComponent::linkHovered(const Link& link, bool entered) {
  hoveredLink_ = entered ? &link : nullptr;
  repaint();
}

juce::Colour PicoHtmlComponent::wordColour(const Word& word) const {
  const juce::Colour colour = word.style->colour;
  // Compares the link and not the word, so all words of a hovered link darken together, even
  // across lines.
  return word.link != nullptr && word.link == hoveredLink_ ? colour.darker(1.3f) : colour;
}

void PicoHtmlComponent::paint(juce::Graphics& g) {
  // Setting text or size only marks the layout, so several changes before a paint cost a single
  // parse.
  if (!layoutValid_) layout();
  for (size_t i = 0; i < words_.size(); ++i) {
    const Word& w = words_[i];
    g.setColour(wordColour(w));
    g.setFont(w.style->font);
    g.drawSingleLineText(w.text, static_cast<int>(w.x), static_cast<int>(w.y + w.ascent));
    if (!w.style->underline) continue;
    float end = w.x + w.width;
    // The line runs on through the gap only if the next word is underlined too and sits on the
    // same line.
    if (i + 1 < words_.size() && words_[i + 1].style->underline && words_[i + 1].line == w.line) {
      end = words_[i + 1].x;
    }
    const float y = w.y + w.ascent + 1;
    const float dashes[] = {2.0f, 2.0f};
    g.drawDashedLine(juce::Line<float>(w.x, y, end, y), dashes, 2, 1.0f);
  }
}

// ---------------------------------------------------------------------------------------------

URLComponent::URLComponent(const PicoHtmlComponent::Link* link, PicoHtmlComponent* owner)
    : link_(link), owner_(owner) {}

void URLComponent::mouseEnter(const juce::MouseEvent&) { owner_->linkHovered(*link_, true); }

void URLComponent::mouseExit(const juce::MouseEvent&) { owner_->linkHovered(*link_, false); }

// A click handler may call setText here: the old words and components stay until the next layout,
// so this one survives its own callback.
void URLComponent::mouseUp(const juce::MouseEvent&) { owner_->linkClicked(*link_); }

}  // namespace vesk
