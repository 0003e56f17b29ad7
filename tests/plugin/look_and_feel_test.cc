/*
 * Checks the shared KvlLookAndFeel by painting into transparent images held in memory and reading
 * pixels back, so no window is needed. The fixture serves a small set of theme files and icons to
 * the whole suite, and each test runs between one acquire and one release of the shared instance.
 * Colour tests drive it through a UIHierarchy, while drawing tests call its paint methods directly
 * with components that are never shown. The last test puts many widgets on one Gallery component
 * and writes it out as pictures at two zooms.
 */
#include "plugin/look_and_feel.h"

#include <gtest/gtest.h>

#include "plugin/ui_res.h"
#include "plugin/xui.h"
#include "tests/eng/expect_fatal.h"
#include "tests/plugin/ui_fixtures.h"
#include "tests/support/snapshot.h"

namespace vesk {
namespace look_and_feel_test {

// Equal to basic_widgets_tint and menu_hl_bg in the default theme below, so one constant checks
// widgets and menus alike. It has to change together with those two entries.
const juce::Colour kAccent(0xffb8833a);

// Measures are fractions of the size, so the icon keeps its form at other sizes. At 16 pixels the
// cross runs from 4 to 12 with strokes 1.92 wide. The image starts cleared, which leaves the
// pixels around the shape transparent.
juce::Image barIcon(int size, bool cross) {
  juce::Image image(juce::Image::ARGB, size, size, true);
  juce::Graphics g(image);
  g.setColour(juce::Colour(0xff302a24));
  const float s = static_cast<float>(size);
  if (cross) {
    g.drawLine(0.25f * s, 0.25f * s, 0.75f * s, 0.75f * s, 0.12f * s);
    g.drawLine(0.75f * s, 0.25f * s, 0.25f * s, 0.75f * s, 0.12f * s);
  } else {
    g.drawRect(juce::Rectangle<float>(0.22f * s, 0.3f * s, 0.56f * s, 0.45f * s), 0.1f * s);
    g.fillRect(juce::Rectangle<float>(0.22f * s, 0.3f * s, 0.56f * s, 0.12f * s));
  }
  return image;
}

// Pairs of resource path and file contents. Both themes define the same colour names with
// different values, apart from the white menu_hl_fg, so a test can tell which theme a colour came
// from. The icons exist for the default theme, and there is none for maximise.
std::vector<std::pair<std::string, std::string>> fixtureEntries() {
  return {
      {"ui/interface.build.xml",
       R"(<tessivar-ui><defs><themes><theme path="default"/><theme path="night"/></themes>)"
       R"(</defs></tessivar-ui>)"},
      {"ui/default/colors.xml",
       R"(<colors><color name="menu_bg" rgb="#fff6f2ea"/><color name="menu_fg" rgb="#ff24201c"/>)"
       R"(<color name="menu_hl_bg" rgb="#ffb8833a"/><color name="menu_hl_fg" rgb="#ffffffff"/>)"
       R"(<color name="basic_widgets_tint" rgb="#ffb8833a"/>)"
       R"(<color name="clear_window_background" rgb="#ffe9e4da"/></colors>)"},
      {"ui/night/colors.xml",
       R"(<colors><color name="menu_bg" rgb="#ff202020"/><color name="menu_fg" rgb="#ffe0e0e0"/>)"
       R"(<color name="menu_hl_bg" rgb="#ff406080"/><color name="menu_hl_fg" rgb="#ffffffff"/>)"
       R"(<color name="basic_widgets_tint" rgb="#ff406080"/>)"
       R"(<color name="clear_window_background" rgb="#ff101010"/></colors>)"},
      {"ui/default/bt_close_black.png", test::pngBytes(barIcon(16, true))},
      {"ui/default/bt_attach_black.png", test::pngBytes(barIcon(16, false))},
      {"ui/default/bt_minimise_black.png", test::pngBytes(barIcon(16, false))},
  };
}

class LookAndFeelTest : public ::testing::Test {
 protected:
  // Made once for the suite, before the first SetUp, so the resources are already there when
  // acquire runs. It outlives the release in the last TearDown.
  static void SetUpTestSuite() { scope_ = new test::InterfaceScope(fixtureEntries()); }
  static void TearDownTestSuite() { delete scope_; }
  // Each test therefore starts with a reference count of one. A test that acquires or releases on
  // its own must return to that count before TearDown.
  void SetUp() override { KvlLookAndFeel::acquire(); }
  void TearDown() override { KvlLookAndFeel::release(); }

  static KvlLookAndFeel& lf() { return KvlLookAndFeel::getInstance(); }

  // Paints into a transparent image of the given size.
  static juce::Image draw(int w, int h, const std::function<void(juce::Graphics&)>& paint) {
    // The last argument clears the image. Any pixel with a non-zero alpha afterwards was put there
    // by the paint function.
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    paint(g);
    return image;
  }
  // Stops at the first pixel that is not fully transparent. An image without pixels counts as
  // blank.
  static bool blank(const juce::Image& image) {
    for (int y = 0; y < image.getHeight(); ++y)
      for (int x = 0; x < image.getWidth(); ++x)
        if (image.getPixelAt(x, y).getAlpha() != 0) return false;
    return true;
  }

  static test::InterfaceScope* scope_;
};
test::InterfaceScope* LookAndFeelTest::scope_ = nullptr;

// Follows the count from the fixture's one reference: acquire makes two, the first release leaves
// one and the instance stays, the second leaves none and the instance goes.
TEST_F(LookAndFeelTest, SharedInstanceIsTheDefaultUntilTheLastRelease) {
  KvlLookAndFeel* first = &lf();
  EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), first);
  KvlLookAndFeel::acquire();
  EXPECT_EQ(&lf(), first);
  EXPECT_EQ(KvlLookAndFeel::referenceCount(), 2);
  KvlLookAndFeel::release();
  EXPECT_TRUE(KvlLookAndFeel::hasInstance());
  EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), first);
  KvlLookAndFeel::release();
  EXPECT_FALSE(KvlLookAndFeel::hasInstance());
  // The cast gives null when the default is of another class, and null differs from first too. The
  // check thus passes for a plain JUCE default.
  EXPECT_NE(dynamic_cast<KvlLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()), first);
  // Without a reference getInstance must end in an internal error instead of quietly making a new
  // instance. The expected text holds a source position, so it is tied to the layout of that
  // source file.
  test::expectInternalError([] { KvlLookAndFeel::getInstance(); }, "plugin/look_and_feel.cc:46");
  // Gives TearDown a reference to release.
  KvlLookAndFeel::acquire();
}

// A colour theme is applied when its name differs from the last one applied. Several widget
// colours share one theme entry: the text button follows basic_widgets_tint, the menu header
// menu_fg and the alert window clear_window_background.
TEST_F(LookAndFeelTest, ThemeColoursAreTakenOncePerThemeName) {
  UIHierarchy ui;
  EXPECT_EQ(lf().lastThemeName(), "default");
  EXPECT_EQ(lf().findColour(juce::TextButton::buttonColourId), kAccent);
  EXPECT_EQ(lf().findColour(juce::PopupMenu::highlightedBackgroundColourId), kAccent);
  EXPECT_EQ(lf().findColour(juce::PopupMenu::headerTextColourId), juce::Colour(0xff24201c));
  EXPECT_EQ(lf().findColour(juce::AlertWindow::backgroundColourId), juce::Colour(0xffe9e4da));
  // This grey occurs in neither theme file, so the scroll bar thumb does not follow an entry of
  // the fixture.
  EXPECT_EQ(lf().findColour(juce::ScrollBar::thumbColourId), juce::Colour(0xffd0d0d0));

  // The same theme again leaves colours set since untouched.
  lf().setColour(juce::TextButton::buttonColourId, juce::Colours::red);
  lf().applyTheme(ui);
  EXPECT_EQ(lf().findColour(juce::TextButton::buttonColourId), juce::Colours::red);

  // Choosing the theme on the hierarchy is enough: the look and feel picks up the new name and
  // colours without a call to applyTheme here.
  ui.selectTheme("night", 0, 0.0f);
  EXPECT_EQ(lf().lastThemeName(), "night");
  EXPECT_EQ(lf().tint, juce::Colour(0xff406080));
  EXPECT_EQ(lf().findColour(juce::Slider::thumbColourId), juce::Colour(0xff406080));
  EXPECT_EQ(lf().clearWindowBackground, juce::Colour(0xff101010));
  ui.selectTheme("default", 0, 0.0f);
}

// The search starts at the component itself and climbs through its parents until one carries the
// property, whatever its value. A false in the middle therefore hides a true on the outside, and a
// true on the inner one wins again. With no property on the way up, or no component at all, the
// answer is false.
TEST_F(LookAndFeelTest, NearestNakedPropertyDecides) {
  juce::Component outer, middle, inner;
  // Added without being made visible: the lookup depends on the parent chain and not on what is
  // shown.
  outer.addChildComponent(middle);
  middle.addChildComponent(inner);
  EXPECT_FALSE(isNakedComponent(&inner));
  outer.getProperties().set("naked", true);
  EXPECT_TRUE(isNakedComponent(&inner));
  middle.getProperties().set("naked", false);
  EXPECT_FALSE(isNakedComponent(&inner));
  inner.getProperties().set("naked", true);
  EXPECT_TRUE(isNakedComponent(&inner));
  EXPECT_FALSE(isNakedComponent(nullptr));

  // The white field of a plain editor, none inside a naked panel.
  juce::TextEditor editor;
  editor.setOpaque(false);
  juce::Component panel;
  panel.addAndMakeVisible(editor);
  // Paints into a fresh image on each call and samples the centre of the 60 x 20 field, well away
  // from any edge drawing. The property is read while painting, so the same editor gives white
  // first and nothing after its panel is marked naked.
  const auto field = [&] {
    return draw(60, 20, [&](juce::Graphics& g) { lf().fillTextEditorBackground(g, 60, 20, editor); })
        .getPixelAt(30, 10);
  };
  EXPECT_EQ(field(), juce::Colours::white);
  panel.getProperties().set("naked", true);
  EXPECT_EQ(field().getAlpha(), 0);
}

TEST_F(LookAndFeelTest, EditorOutlineIsLeftOutWhereTheOwnerDrawsOne) {
  // Looks at the whole image, because an outline touches pixels near the border and a single
  // sample could miss it.
  const auto outlined = [&](juce::TextEditor& editor) {
    return !blank(draw(60, 20, [&](juce::Graphics& g) { lf().drawTextEditorOutline(g, 60, 20, editor); }));
  };
  juce::TextEditor plain;
  EXPECT_TRUE(outlined(plain));
  // A disabled editor gets no outline either, even without an owner that draws one.
  plain.setEnabled(false);
  EXPECT_FALSE(outlined(plain));

  juce::Label label;
  label.setEditable(true);
  label.setSize(60, 20);
  // Makes the label create its inner editor as a child, which is how the look and feel can tell it
  // from a free-standing one.
  label.showEditor();
  // Ends the test here if no editor was made, before the pointer is followed below.
  ASSERT_NE(label.getCurrentTextEditor(), nullptr);
  EXPECT_FALSE(outlined(*label.getCurrentTextEditor()));
}

// Compares a free button with one joined on its left and top. A round corner leaves pixel (0, 0)
// untouched, while a square one covers it. The right and bottom flags stay false in both cases, so
// pixel (39, 19) must stay clear each time.
TEST_F(LookAndFeelTest, ConnectedSidesGetSquareCornersAndThinInsets) {
  struct Case {
    bool left, top;
    bool cornerFilled;
  };
  for (const Case c : {Case{false, false, false}, Case{true, true, true}}) {
    const juce::Image image = draw(40, 20, [&](juce::Graphics& g) {
      drawButtonShape(g, juce::Colour(0xff4080c0), false, false, true, false, 0, 0, 40, 20, 1.0f,
                      c.left, false, c.top, false);
    });
    // The streamed value tells which of the two cases failed.
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha() > 0, c.cornerFilled) << c.left;
    // The opposite corner is always round.
    EXPECT_EQ(image.getPixelAt(39, 19).getAlpha(), 0);
  }
}

// Records the tick-box geometry the toggle asks for.
class TickRecorder : public KvlLookAndFeel {
 public:
  void drawTickBox(juce::Graphics& g, juce::Component& c, float x, float y, float w, float h,
                   bool ticked, bool enabled, bool over, bool down) override {
    calls.push_back({x, y, w, h});
    // The base class still draws, so the same recorder serves for the pixel measurements further
    // down.
    KvlLookAndFeel::drawTickBox(g, c, x, y, w, h, ticked, enabled, over, down);
  }
  std::vector<juce::Rectangle<float>> calls;
};

// The toggle hands its tick box to the virtual drawTickBox, where the recorder sees the geometry.
// At height 10 the box is 6 high and starts at 2, which leaves 2 pixels above and 2 below.
TEST_F(LookAndFeelTest, ToggleTickFollowsHeightAndSmallTickProperty) {
  TickRecorder recorder;
  juce::ToggleButton toggle("Tremulant");
  toggle.setSize(120, 10);
  draw(120, 10, [&](juce::Graphics& g) { recorder.drawToggleButton(g, toggle, false, false); });
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0], juce::Rectangle<float>(4, 2, 6, 6));

  // The ring: 0.7 x 6 = 4.2 pixels wide, inside the 6-pixel tick area.
  juce::ToggleButton plain;
  // Scans row 15, the middle of the 30-pixel box, where a ring is at its widest. The image is 10
  // pixels wider than the box, so a ring that is too large still shows its true end. Unticked, so
  // no tick mark adds to the width. The result is (-1, -1) if the row is empty.
  const auto ringWidth = [&](juce::Component& c) {
    const juce::Image image = draw(40, 40, [&](juce::Graphics& g) {
      recorder.drawTickBox(g, c, 0, 0, 30, 30, false, true, false, false);
    });
    int first = -1, last = -1;
    for (int x = 0; x < 40; ++x) {
      if (image.getPixelAt(x, 15).getAlpha() > 0) {
        if (first < 0) first = x;
        last = x;
      }
    }
    return std::make_pair(first, last);
  };
  // 0.7 x 30 = 21 pixels from x = 0; with the small tick 16.8 pixels from x = 2.
  const auto normal = ringWidth(plain);
  EXPECT_EQ(normal.first, 0);
  // One pixel of tolerance, since a smoothed edge may or may not colour the next pixel.
  EXPECT_NEAR(normal.second, 21, 1);
  plain.getProperties().set("small_tick", true);
  // The property shrinks the ring to four fifths, 0.8 x 21 = 16.8, and is read at each drawing, so
  // the same button can be measured twice.
  const auto small = ringWidth(plain);
  EXPECT_EQ(small.first, 1);  // the ring's half thickness reaches back from x = 2
  EXPECT_NEAR(small.second, 2 + 17, 1);

  // A ring as thick as its box is not drawn.
  EXPECT_TRUE(blank(draw(10, 10, [](juce::Graphics& g) {
    drawRoundTickBox(g, juce::Colours::black, 0, 0, 0.3f, 0.3f);
  })));
}

// The position is passed in pixels and not derived from the slider's value. Position 40 divides
// the 100-pixel bar between the two samples at 10 and 70, so swapping the filled side swaps both
// results.
TEST_F(LookAndFeelTest, LinearBarFillsFromTheValueSide) {
  juce::Slider slider(juce::Slider::LinearBar, juce::Slider::NoTextBox);
  slider.setSize(100, 10);
  const auto bar = [&](float pos) {
    return draw(100, 10, [&](juce::Graphics& g) {
      lf().drawLinearSlider(g, 0, 0, 100, 10, pos, 0, 100, juce::Slider::LinearBar, slider);
    });
  };
  // At position 0 the bar has no width, and no border or background may be left behind.
  EXPECT_TRUE(blank(bar(0)));
  juce::Image normal = bar(40);
  EXPECT_GT(normal.getPixelAt(10, 5).getAlpha(), 0);
  EXPECT_EQ(normal.getPixelAt(70, 5).getAlpha(), 0);
  slider.getProperties().set("inverted_bar", true);
  // Inverted, the bar runs from x + pos over (width - pos): from 40 to the end.
  juce::Image inverted = bar(40);
  EXPECT_EQ(inverted.getPixelAt(10, 5).getAlpha(), 0);
  EXPECT_GT(inverted.getPixelAt(70, 5).getAlpha(), 0);
}

TEST_F(LookAndFeelTest, InsetMovesAClockwisePolygonInward) {
  juce::Path square;
  // Drawn clockwise on the screen and closed by its last edge, as the titled panel is;
  // coordinates are truncated to (0, 0) .. (10, 10).
  square.startNewSubPath(0.9f, 10.9f);
  square.lineTo(0.9f, 0.9f);
  square.lineTo(10.9f, 0.9f);
  square.lineTo(10.9f, 10.9f);
  square.closeSubPath();
  // Each side moves in by 1, so 0 .. 10 becomes 1 .. 9. Without the truncation the result would be
  // 1.9 .. 9.9. The direction matters: this test covers the clockwise case alone.
  const juce::Path inset = insetPolygonPath(square, 1.0f);
  const auto bounds = inset.getBounds();
  EXPECT_FLOAT_EQ(bounds.getX(), 1.0f);
  EXPECT_FLOAT_EQ(bounds.getY(), 1.0f);
  EXPECT_FLOAT_EQ(bounds.getRight(), 9.0f);
  EXPECT_FLOAT_EQ(bounds.getBottom(), 9.0f);
  // A path without points comes back empty and is not an error.
  EXPECT_TRUE(insetPolygonPath(juce::Path(), 1.0f).isEmpty());

  // The inset works on straight edges. A curved segment ends in an internal error instead of being
  // flattened.
  test::expectInternalError(
      [] {
        juce::Path curve;
        curve.startNewSubPath(0, 0);
        curve.quadraticTo(5, 5, 10, 0);
        curve.closeSubPath();
        insetPolygonPath(curve, 1.0f);
      },
      "plugin/look_and_feel.cc:719");
}

TEST_F(LookAndFeelTest, TitleBarButtonsShowThemeImagesAtTheirLogicalSize) {
  for (const float scale : {1.0f, 2.0f}) {
    // The image is scale times denser than the button, and each dimension gets 2 pixels extra. The
    // 32 x 24 image gives 34 x 26 at scale 1 and 18 x 14 at scale 2.
    WindowBarButton button(juce::Image(juce::Image::ARGB, 32, 24, true), scale);
    EXPECT_EQ(button.getWidth(), juce::roundToInt(32 / scale) + 2);
    EXPECT_EQ(button.getHeight(), juce::roundToInt(24 / scale) + 2);
  }
  // The create methods return a raw pointer that the caller owns, so it goes straight into a smart
  // pointer.
  std::unique_ptr<juce::Button> close(lf().createDocumentWindowButton(juce::DocumentWindow::closeButton));
  auto* bar = dynamic_cast<WindowBarButton*>(close.get());
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->image().isValid());
  std::unique_ptr<WindowBarButton> attach(lf().createAttachButton());
  EXPECT_TRUE(attach->image().isValid());
  std::unique_ptr<juce::Button> maximise(
      lf().createDocumentWindowButton(juce::DocumentWindow::maximiseButton));
  // Maximise must not yield a themed bar button. The check holds for a button of another class as
  // well as for no button.
  EXPECT_EQ(dynamic_cast<WindowBarButton*>(maximise.get()), nullptr);
}

// Every widget the look-and-feel draws, as the console would show them.
class Gallery : public juce::Component {
 public:
  explicit Gallery(float zoom) : zoom_(zoom) {
    // Zoom is applied by scaling and rounding each coordinate, not by a transform, so widgets are
    // laid out at their real pixel size.
    const auto z = [zoom](int v) { return juce::roundToInt(v * zoom); };
    for (auto* b : {&play_, &stop_, &off_}) addAndMakeVisible(*b);
    play_.setButtonText("Record");
    // Record covers 20 to 100 and Stop begins at 100, so the two touch and show the squared
    // corners along the shared edge.
    play_.setConnectedEdges(juce::Button::ConnectedOnRight);
    stop_.setButtonText("Stop");
    stop_.setConnectedEdges(juce::Button::ConnectedOnLeft);
    off_.setButtonText("Export");
    off_.setEnabled(false);
    play_.setBounds(z(20), z(40), z(80), z(26));
    stop_.setBounds(z(100), z(40), z(80), z(26));
    off_.setBounds(z(196), z(40), z(80), z(26));

    const char* names[] = {"Coupler II/I", "Tremulant", "Bold stop", "Disabled"};
    for (int i = 0; i < 4; ++i) {
      auto& t = toggles_[i];
      t.setButtonText(names[i]);
      t.setToggleState(i != 1, juce::dontSendNotification);
      t.setBounds(z(20), z(80 + 28 * i), z(160), z(26));
      addAndMakeVisible(t);
    }
    toggles_[1].getProperties().set("small_tick", true);
    toggles_[2].getProperties().set("bold_font", true);
    toggles_[3].setEnabled(false);

    // Item ids count up from 1, since JUCE keeps 0 for "nothing selected". Id 1 is therefore the
    // first entry.
    combo_.addItemList({"Principal 8'", "Flute 4'", "Mixture IV"}, 1);
    combo_.setSelectedId(1, juce::dontSendNotification);
    combo_.setBounds(z(196), z(80), z(150), z(26));
    addAndMakeVisible(combo_);

    for (auto* s : {&bar_, &inverted_}) {
      s->setSliderStyle(juce::Slider::LinearBar);
      s->setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
      s->setRange(0, 1);
      addAndMakeVisible(*s);
    }
    bar_.setValue(0.65, juce::dontSendNotification);
    inverted_.setValue(0.3, juce::dontSendNotification);
    inverted_.getProperties().set("inverted_bar", true);
    bar_.setBounds(z(196), z(122), z(150), z(14));
    inverted_.setBounds(z(196), z(144), z(150), z(14));

    close_.reset(KvlLookAndFeel::getInstance().createDocumentWindowButton(
        juce::DocumentWindow::closeButton));
    attach_.reset(KvlLookAndFeel::getInstance().createAttachButton());
    addAndMakeVisible(*close_);
    addAndMakeVisible(*attach_);
    setSize(z(560), z(420));
    // Placed by their right edges, because their widths come from the images and are known once
    // the buttons exist.
    attach_->setTopLeftPosition(z(520) - attach_->getWidth(), z(8));
    close_->setTopLeftPosition(z(540) - close_->getWidth() + 2, z(8));
  }

  void paint(juce::Graphics& g) override {
    auto& lf = KvlLookAndFeel::getInstance();
    const auto z = [this](int v) { return juce::roundToInt(v * zoom_); };
    g.fillAll(lf.clearWindowBackground);
    lf.drawTitledPanel(g, {z(20), z(220), z(240), z(180)}, juce::Font(14 * zoom_, juce::Font::bold),
                       "Great organ", KvlLookAndFeel::panelFillColour(),
                       KvlLookAndFeel::panelOutlineColour());
    lf.drawPanel(g, {z(36), z(250), z(208), z(40)}, juce::Colour(0xfff6f2ea),
                 KvlLookAndFeel::panelOutlineColour());
    g.setColour(juce::Colour(0xff404040));
    g.setFont(juce::Font(13 * zoom_));
    g.drawText("A plain panel inside a titled one", z(36), z(250), z(208), z(40),
               juce::Justification::centred);

    lf.drawDialogFrame(g, {z(290), z(220), z(250), z(180)});
    g.setFont(juce::Font(13 * zoom_));
    g.setColour(juce::Colours::black);
    g.drawText("A dialog frame", z(290), z(232), z(250), z(24), juce::Justification::centred);

    // A pop-up menu as it opens under the combo box.
    const juce::Rectangle<int> menu(z(360), z(40), z(170), z(120));
    juce::Graphics::ScopedSaveState state(g);
    // The clip is set while coordinates are still those of the gallery. After setOrigin the menu's
    // own corner would be added a second time.
    g.reduceClipRegion(menu);
    g.setOrigin(menu.getTopLeft());
    lf.drawPopupMenuBackground(g, menu.getWidth(), menu.getHeight());
    // The empty string stands for a separator, which is 8 units high where the other rows are 24.
    // At zoom one the rows start at 4, 28, 52 and 60.
    const char* items[] = {"Open MIDI file...", "Recent archive", "", "Options"};
    int y = z(4);
    for (int i = 0; i < 4; ++i) {
      const int h = items[i][0] == 0 ? z(8) : z(24);
      lf.drawPopupMenuItem(g, {z(2), y, menu.getWidth() - z(4), h}, items[i][0] == 0, true, i == 1,
                           i == 0, i == 1, items[i], i == 3 ? "Ctrl+," : "", nullptr, nullptr);
      y += h;
    }
  }

 private:
  float zoom_;
  juce::TextButton play_, stop_, off_;
  juce::ToggleButton toggles_[4];
  juce::ComboBox combo_;
  juce::Slider bar_, inverted_;
  std::unique_ptr<juce::Button> close_;
  std::unique_ptr<juce::Button> attach_;
};

// The sampled pixel is (366, 72) at zoom one. The menu starts at (360, 40) and its highlighted
// second row covers 28 to 52 inside it, so the point lies 6 pixels from the menu's left edge and
// 32 below its top.
TEST_F(LookAndFeelTest, GalleryIsWrittenAtZoomOneAndTwo) {
  UIHierarchy ui;
  for (const float zoom : {1.0f, 2.0f}) {
    // Set before the gallery is built, because its constructor already asks this instance for
    // title bar buttons.
    lf().scale = zoom;
    Gallery gallery(zoom);
    // The snapshot scale stays 1 since the component itself has grown: at zoom two it is 1120
    // pixels wide.
    const juce::Image shot = gallery.createComponentSnapshot(gallery.getLocalBounds(), true, 1.0f);
    EXPECT_EQ(shot.getWidth(), juce::roundToInt(560 * zoom));
    EXPECT_TRUE(test::writeSnapshotIn(
        "plugin", shot, "look_and_feel_gallery_x" + std::to_string(int(zoom)) + ".png"));
    // The accent reaches the pixels: the highlighted menu row is drawn in it.
    EXPECT_EQ(shot.getPixelAt(juce::roundToInt(366 * zoom), juce::roundToInt(32 * zoom + 40 * zoom)),
              kAccent);
  }
  // The scale belongs to the shared instance, not to the gallery. A failed EXPECT does not end the
  // test, so this line still runs after one.
  lf().scale = 1.0f;
}

}  // namespace look_and_feel_test
}  // namespace vesk
