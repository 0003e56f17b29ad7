/*
 * Lays out short pieces of markup with PicoHtmlComponent and checks the resulting words: their
 * text, line, position, style and link. Most tests go through layOut, which sets width and text,
 * runs the layout and hands back the component's own word list. Links are tried by calling the
 * mouse methods of the small components laid over their words, with a recording handler or, in a
 * child process, a script in place of the desktop opener. The last tests cover when a layout is
 * valid, how the height is fitted and what painting triggers.
 */
#include "plugin/pico_html_component.h"

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bas/env.h"
#include "bas/string_utils.h"
#include "tests/plugin/ui_fixtures.h"

namespace vesk {
namespace pico_html_component_test {

using Word = PicoHtmlComponent::Word;

// The event carries no position or buttons. What a test triggers depends only on the component
// that gets the event.
juce::MouseEvent mouse(juce::Component& c) {
  const juce::Time when(1000000);
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f,
                          0.0f, 0.0f, 0.0f, &c, &c, when, {}, when, 1, false);
}

// Keeps one component for the length of a test, so size, margins and handler stay in force from
// one layOut call to the next.
class PicoHtmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensureJuceGui();
    html_.setSize(200, 300);
  }

  // Changes the width and keeps the height. The result refers to the component's own list, so a
  // later call changes what an earlier result shows: finish reading one before asking for the
  // next.
  const std::vector<Word>& layOut(const juce::String& text, int width = 200) {
    html_.setSize(width, html_.getHeight());
    html_.setText(text);
    html_.layout();
    return html_.words();
  }
  static std::vector<juce::String> texts(const std::vector<Word>& words) {
    std::vector<juce::String> out;
    for (const Word& w : words) out.push_back(w.text);
    return out;
  }
  // The right edge of the word itself, without the space that may follow it.
  static float right(const Word& w) { return w.x + w.width; }

  PicoHtmlComponent html_;
};

TEST_F(PicoHtmlTest, MarkupGivesWordsAndLinesOrTheFirstErrorAsText) {
  struct Case {
    const char* markup;
    std::vector<juce::String> words;
    // Line numbers count from 0. An empty list means that the lines of that case are not checked.
    std::vector<int> lines;
  };
  // An error keeps the words read so far and adds its message as ordinary words. In "a<br>b" the
  // br is never closed, so "b" is still read and "unclosed tags" follows at the end. An unknown
  // entity loses its ampersand and keeps the rest, and &nbsp; and &thinsp; join words instead of
  // splitting them.
  const Case cases[] = {
      {"a<br/>b", {"a", "b"}, {0, 1}},
      {"a<br />b", {"a", "b"}, {0, 1}},
      {"a<br>b", {"a", "b", "parse", "error:", "unclosed", "tags"}, {0, 1, 1, 1, 1, 1}},
      {"</b>", {"parse", "error:", "tag", "mismatch"}, {0, 0, 0, 0}},
      {"<b>x</i> y", {"x", "parse", "error:", "tag", "mismatch"}, {0, 0, 0, 0, 0}},
      {"<b>x</b y=1>", {"x", "parse", "error:", "unexpected", "attributes"}, {}},
      {"x<b/ z>", {"x", "parse", "error:", "malformed", "tag"}, {}},
      {"x <i", {"x", "parse", "error:", "unclosed", "tag"}, {}},
      {"&lt;b&gt; &amp; &quot;&#039;", {"<b>", "&", "\"'"}, {}},
      {"&amp without &unknown; &LT;", {"amp", "without", "unknown;", "LT;"}, {}},
      {juce::CharPointer_UTF8("one&nbsp;word&thinsp;only"),
       {juce::CharPointer_UTF8("one\xc2\xa0word\xe2\x80\xafonly")}, {}},
      {"<>x</> <foo bar='1'>y</foo>", {"x", "y"}, {}},
      {"tab\tand\nnewline", {"tab", "and", "newline"}, {}},
      {"<p>one</p><p vskip=\"10\">two</p>", {"one", "two"}, {0, 1}},
  };
  for (const Case& c : cases) {
    const auto& words = layOut(c.markup);
    EXPECT_EQ(texts(words), c.words) << c.markup;
    // Both bounds are needed: with too few words the comparison above reports the case, and the
    // loop must not read past the end.
    for (size_t i = 0; i < c.lines.size() && i < words.size(); ++i)
      EXPECT_EQ(words[i].line, c.lines[i]) << c.markup << " word " << i;
  }

  // The error text follows the last word without a gap, in the style where parsing stopped.
  const auto& unclosed = layOut("a<br>b");
  // Word 2 is "parse", the first of the message, and word 1 is the "b" before it.
  EXPECT_FLOAT_EQ(unclosed[2].x, right(unclosed[1]));
  EXPECT_FALSE(unclosed[2].spaceBefore);
  const auto& mismatch = layOut("<b>x</i>");
  EXPECT_TRUE(mismatch[0].style->font.isBold());
  // The bold tag is still open when the wrong end tag stops the parser, so the message is bold as
  // well.
  EXPECT_TRUE(mismatch[1].style->font.isBold());
  EXPECT_FLOAT_EQ(mismatch[1].x, right(mismatch[0]));
}

TEST_F(PicoHtmlTest, SpacesCarryAcrossTags) {
  const auto& spaced = layOut("a <b>b</b>");
  ASSERT_EQ(spaced.size(), 2u);
  // The space stands before the tag, outside the bold text, but is remembered for the next word
  // whatever its style.
  EXPECT_TRUE(spaced[1].spaceBefore);
  EXPECT_GT(spaced[1].x, right(spaced[0]));
  const auto& joined = layOut("a<b>b</b>");
  // A change of style splits the text into two words even without a space, and they must then
  // touch.
  EXPECT_FALSE(joined[1].spaceBefore);
  EXPECT_FLOAT_EQ(joined[1].x, right(joined[0]));
}

TEST_F(PicoHtmlTest, ParagraphsAlignAndWrapAtTheWidth) {
  const auto& centred = layOut("<p align=\"center\">word</p>");
  ASSERT_EQ(centred.size(), 1u);
  // The free width is shared equally: half of 200 minus the word's width lies on its left.
  EXPECT_NEAR(centred[0].x, (200 - centred[0].width) / 2, 0.01);

  const auto& flushRight = layOut("<p align=\"right\">word</p>");
  EXPECT_NEAR(right(flushRight[0]), 200, 0.01);

  const juce::String prose =
      "The wind rises through the chest and the pallet opens to let it into the pipes "
      "of every drawn stop, one note at a time";
  // Justified text should fill each line but the last, so the words are checked by the right edge
  // of the last one on every line.
  const auto& both = layOut("<p align=\"both\">" + prose + "</p>", 150);
  const int lines = both.back().line + 1;
  // Three lines give at least two stretched ones besides the last, which stays unstretched.
  ASSERT_GE(lines, 3);
  for (size_t i = 0; i < both.size(); ++i) {
    // A word ends its line if it is the last of all or the next one has another line number.
    const bool lineEnd = i + 1 == both.size() || both[i + 1].line != both[i].line;
    if (!lineEnd) continue;
    if (both[i].line < lines - 1) {
      EXPECT_NEAR(right(both[i]), 150, 0.01) << "line " << both[i].line;
    } else {
      EXPECT_LT(right(both[i]), 150);
    }
  }
  // The extra 0.01 allows for rounding when the gaps in a line are added up.
  for (const Word& w : both) EXPECT_LE(right(w), 150.01f);
  // The last line starts at the left margin.
  for (const Word& w : both) {
    // Only the first word of the last line is of interest, hence the break.
    if (w.line == lines - 1) {
      EXPECT_FLOAT_EQ(w.x, 0.0f);
      break;
    }
  }

  // A centred paragraph that wraps keeps every line centred.
  const auto& wrapped = layOut("<p align=\"center\">" + prose + "</p>", 150);
  for (size_t i = 0; i < wrapped.size(); ++i) {
    const bool lineStart = i == 0 || wrapped[i - 1].line != wrapped[i].line;
    if (!lineStart) continue;
    size_t end = i;
    while (end + 1 < wrapped.size() && wrapped[end + 1].line == wrapped[i].line) ++end;
    // Centred means equal gaps: the first word's x on the left must match the width minus the last
    // word's right edge. The inner loop finds that last word.
    EXPECT_NEAR(wrapped[i].x, 150 - right(wrapped[end]), 0.01) << "line " << wrapped[i].line;
  }

  // Indents move the start of each line; a word wider than the line stands alone.
  const auto& indented = layOut("<p indent=\"12\">" + prose + "</p>", 150);
  for (const Word& w : indented) {
    // Checked for all words, so wrapped lines have to start at the indent too and not just the
    // first one.
    if (w.x < 12) ADD_FAILURE() << "word before the indent: " << w.text;
  }
  const auto& wide = layOut("a Pneumaticlevermechanismwithoutend b", 60);
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[1].line, 1);
  EXPECT_FLOAT_EQ(wide[1].x, 0.0f);
  // The long word is neither broken nor shrunk: it runs past the 60 pixels, and "b" goes to a line
  // of its own.
  EXPECT_GT(right(wide[1]), 60);
  EXPECT_EQ(wide[2].line, 2);
}

TEST_F(PicoHtmlTest, FontTagsChangeSizeAndColourOnlyWithinLimits) {
  // The component's default text height, which a refused size must leave as it is.
  const float base = 14.0f;
  struct Case {
    const char* attributes;
    float height;
    juce::Colour colour;
  };
  // A percentage is taken of the base, so 50% gives 7. Sizes of 1000, 0 and -3 are ignored. In a
  // three-digit colour each digit fills the upper half of its byte, so f becomes f0, not ff. Eight
  // digits start with the alpha, and colour names are not known, which leaves black.
  const Case cases[] = {
      {"size=\"50%\"", base / 2, juce::Colours::black},
      {"size=\"20\"", 20, juce::Colours::black},
      {"size=\"1000\"", base, juce::Colours::black},
      {"size=\"0\"", base, juce::Colours::black},
      {"size=\"-3\"", base, juce::Colours::black},
      {"color=\"#f00\"", base, juce::Colour(0xfff00000)},
      {"color=\"#80102030\"", base, juce::Colour(0x80102030)},
      {"color=\"red\"", base, juce::Colours::black},
  };
  for (const Case& c : cases) {
    const auto& words = layOut(juce::String("<font ") + c.attributes + ">x</font>");
    ASSERT_EQ(words.size(), 1u) << c.attributes;
    EXPECT_FLOAT_EQ(words[0].height, c.height) << c.attributes;
    EXPECT_EQ(words[0].style->colour, c.colour) << c.attributes;
  }
  // Subscripts sit lower and superscripts higher than the text around them, both smaller.
  const auto& shifted = layOut("H<sub>2</sub>O x<sup>2</sup>");
  // The five words are H, 2, O, x and 2, so index 1 is the subscript and index 4 the superscript.
  ASSERT_EQ(shifted.size(), 5u);
  // y plus ascent is the baseline, and y grows downwards, so a larger sum sits lower.
  EXPECT_GT(shifted[1].y + shifted[1].ascent, shifted[0].y + shifted[0].ascent);
  EXPECT_LT(shifted[4].y + shifted[4].ascent, shifted[3].y + shifted[3].ascent);
  // 14 x 0.9 = 12.6.
  EXPECT_FLOAT_EQ(shifted[1].height, base * 0.9f);
  const auto& mono = layOut("<tt>code</tt>");
  EXPECT_EQ(mono[0].style->font.getTypefaceName(), juce::Font::getDefaultMonospacedFontName());
}

TEST_F(PicoHtmlTest, LengthsBeyondAnyPageKeepTheWordsOnWholePixels) {
  // Values such as 1e39 do not fit a float, whose largest value is about 3.4e38, and "nan" and
  // "-inf" are no lengths at all. None of them may reach the word positions.
  const char* attributes[] = {"indent=\"2e124\"", "indent=\"-3e38\"", "outdent=\"1e39\"",
                              "vskip=\"1e39\"", "indent=\"nan\" vskip=\"-inf\""};
  for (const char* a : attributes) {
    html_.setSize(200, 300);
    const auto& words = layOut(juce::String("<p>one</p><p ") + a + ">two three</p>");
    ASSERT_EQ(words.size(), 3u) << a;
    for (const Word& w : words) {
      // A NaN compares false with everything, so this check fails for it as well as for values
      // that are too large.
      EXPECT_TRUE(std::abs(w.x) <= 20000 && std::abs(w.y) <= 20000)
          << a << ": " << w.text << " at " << w.x << ", " << w.y;
    }
    // Painting with these positions has to work too. The picture itself is not looked at.
    html_.createComponentSnapshot(html_.getLocalBounds(), true, 1.0f);
  }
  // The number is copied out at once, because the next layOut replaces the word it came from.
  const float plain = layOut("<p>x</p>")[0].x;
  // An indent beyond the limit counts as exactly 10000 pixels.
  EXPECT_FLOAT_EQ(layOut("<p indent=\"2e124\">x</p>")[0].x - plain, 10000);
}

TEST_F(PicoHtmlTest, OutsideTextEscapedShowsLiterally) {
  const std::string outside = "USB <b>MIDI</b> & 'Port' \"2\"";
  // Escaping turns the markup characters into entities, which the parser gives back as plain
  // characters. "<b>MIDI</b>" thus stays one word with its brackets and makes no tag.
  const auto& words = layOut(juce::String(escapeHtml(outside)));
  EXPECT_EQ(texts(words), (std::vector<juce::String>{"USB", "<b>MIDI</b>", "&", "'Port'", "\"2\""}));
  EXPECT_TRUE(html_.links().empty());
}

class RecordingHandler : public PicoHtmlComponent::URLHandler {
 public:
  explicit RecordingHandler(bool answer) : answer_(answer) {}
  // The return value tells the component whether the link has been dealt with. False passes it on
  // to the desktop.
  bool handleUrl(const juce::URL& url) override {
    urls.push_back(url.toString(true));
    return answer_;
  }
  std::vector<juce::String> urls;

 private:
  bool answer_;
};

TEST_F(PicoHtmlTest, LinkWordsShareHoverAndTheGapBelongsToTheFirst) {
  const auto& words =
      layOut("<a href=\"https://example.org/help?page=2\" title=\"Help\">read more</a> here");
  ASSERT_EQ(words.size(), 3u);
  ASSERT_EQ(html_.links().size(), 1u);
  const auto& parts = html_.linkComponents();
  // One link gets a component for each of its words, so a link that wraps can cover separate
  // places.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->getX(), static_cast<int>(words[0].x));
  // The width runs up to the next word's start, so the space after a word belongs to that word and
  // leaves no dead gap inside the link.
  EXPECT_EQ(parts[0]->getWidth(), static_cast<int>(words[1].x - words[0].x));
  EXPECT_EQ(parts[1]->getWidth(), static_cast<int>(words[2].x - words[1].x));
  EXPECT_EQ(parts[0]->getTooltip(), "Help");
  EXPECT_TRUE(words[0].style->underline);
  EXPECT_EQ(words[2].link, nullptr);

  const juce::Colour normal = html_.wordColour(words[0]);
  // Hover is kept per link: entering the second word darkens the first as well, but not the plain
  // word after them.
  parts[1]->mouseEnter(mouse(*parts[1]));
  EXPECT_EQ(html_.wordColour(words[0]), normal.darker(1.3f));
  EXPECT_EQ(html_.wordColour(words[1]), normal.darker(1.3f));
  EXPECT_EQ(html_.wordColour(words[2]), juce::Colours::black);
  parts[1]->mouseExit(mouse(*parts[1]));
  EXPECT_EQ(html_.wordColour(words[0]), normal);

  // A link inside a link adds none; without href an "a" is plain text.
  layOut("<a href=\"https://a.example\">x <a href=\"https://b.example\">y</a></a> <a>z</a>");
  EXPECT_EQ(html_.links().size(), 1u);

  RecordingHandler taken(true);
  html_.setURLHandler(&taken);
  layOut("<a href=\"https://example.org/help?page=2\">x</a>");
  // A mouseUp on the word's component is enough to follow the link.
  html_.linkComponents()[0]->mouseUp(mouse(*html_.linkComponents()[0]));
  EXPECT_EQ(taken.urls, std::vector<juce::String>{"https://example.org/help?page=2"});
  // The handler is a local that ends before the fixture's component does, so the pointer must be
  // cleared first.
  html_.setURLHandler(nullptr);
}

// The desktop opener is a script of ours on PATH, so the test sees what would be opened.
TEST_F(PicoHtmlTest, UnhandledLinksOpenThroughTheDesktopAllowList) {
  test::TempDir dir;
  const std::string log = dir / "opened";
  // Each run appends its line and then marks that it has written it (builtins only: PATH
  // holds nothing but this folder).
  test::writeFile(dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log + "'\n: > '" +
                                        log + ".done'\n");
  ::chmod((dir / "xdg-open").c_str(), 0755);
  // Changing PATH and starting the opener happen in a child process, so neither touches the other
  // tests.
  const test::ChildResult r = test::runInChild([&] {
    setenv("PATH", dir.path().c_str(), 1);
    PicoHtmlComponent html;
    html.setSize(300, 100);
    // Declining every link sends both of them on to the desktop step, where the allow list
    // decides.
    RecordingHandler declined(false);
    html.setURLHandler(&declined);
    html.setText("<a href=\"javascript:alert(1)\">bad</a> <a href=\"https://example.org/a b?x=1\">good</a>");
    html.layout();
    for (const auto& part : html.linkComponents()) part->mouseUp(mouse(*part));
    // The handler has to be asked about both links, the refused one included. Status 3 sets this
    // failure apart.
    if (declined.urls.size() != 2) _exit(3);
    // The bound is for a handler that never runs: a loaded machine can take seconds to start
    // one. The pause after gives a wrongly opened second link its chance to show.
    for (int i = 0; i < 3000 && !juce::File(log + ".done").exists(); ++i) juce::Thread::sleep(10);
    juce::Thread::sleep(50);
    // _exit ends the child at once, without exit handlers or static destructors.
    _exit(0);
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
  // The log must hold exactly one line, the https link with its space escaped. A javascript link
  // that got through would add another.
  EXPECT_EQ(test::readFile(log), escapeUrl("https://example.org/a b?x=1") + "\n");
}

TEST_F(PicoHtmlTest, EmptyWidthLaysOutNothingAndVerticalJustificationPlacesTheText) {
  // The third value is the top margin and the fourth the bottom one, as the checks on y and height
  // below show.
  html_.setMargins(4, 4, 6, 9);
  html_.setSize(0, 50);
  html_.setText("some text");
  html_.fitHeight();
  EXPECT_FALSE(html_.isLayoutValid());
  EXPECT_TRUE(html_.words().empty());
  // Without width there is no text to measure, and the fitted height is the bottom margin alone.
  EXPECT_EQ(html_.getHeight(), 9);

  html_.setSize(200, 10);
  html_.fitHeight();
  ASSERT_EQ(html_.words().size(), 2u);
  // A copy, since later layouts replace the words in the list.
  const Word top = html_.words()[0];
  EXPECT_FLOAT_EQ(top.x, 4.0f);
  EXPECT_FLOAT_EQ(top.y, 6.0f);
  EXPECT_EQ(html_.getHeight(), static_cast<int>(top.y + top.height + 9));

  html_.setSize(200, 200);
  html_.setJustification(juce::Justification::left | juce::Justification::bottom);
  html_.layout();
  // With 200 pixels of height and a bottom margin of 9, the text has to end at 191.
  EXPECT_NEAR(html_.words()[0].y + html_.words()[0].height, 200 - 9, 0.01);
  html_.setJustification(juce::Justification::left | juce::Justification::verticallyCentred);
  html_.layout();
  const Word mid = html_.words()[0];
  // The gap between the top margin and the text must equal the gap between the text and the bottom
  // margin.
  EXPECT_NEAR(mid.y - 6, (200 - 9) - (mid.y + mid.height), 0.01);
}

TEST_F(PicoHtmlTest, PaintLaysOutOnceAndDrawsTheText) {
  html_.setSize(120, 40);
  html_.setText("<b>Hello</b> <u>organ</u>");
  // Setting text only marks the layout as out of date. Painting then does the work, as the
  // snapshot shows.
  EXPECT_FALSE(html_.isLayoutValid());
  const juce::Image image = html_.createComponentSnapshot(html_.getLocalBounds(), true, 1.0f);
  EXPECT_TRUE(html_.isLayoutValid());
  // Counts the clearly opaque pixels. More than 20 show that text was drawn, without tying the
  // test to one font.
  int inked = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 120; ++x) inked += image.getPixelAt(x, y).getAlpha() > 128;
  EXPECT_GT(inked, 20);
  // Setting the same text again keeps the layout, while a new width makes it invalid, because
  // lines may break elsewhere.
  html_.setText("<b>Hello</b> <u>organ</u>");
  EXPECT_TRUE(html_.isLayoutValid());
  html_.setSize(100, 40);
  EXPECT_FALSE(html_.isLayoutValid());
}

}  // namespace pico_html_component_test
}  // namespace vesk
