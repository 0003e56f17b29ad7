/*
 * Builds sections, buttons and sliders from an XML interface description, paints them into
 * off-screen images and checks the pixels, states and bounds that come out. The description and
 * the pictures it refers to are installed once for the whole suite, while each test gets its own
 * hierarchy and looks its widgets up below the section "panel". Painting is part of what is
 * tested: a paint moves a running fade on by one step, so the number and order of paints matter.
 * Misuse that must end the process runs in child processes.
 */
#include "plugin/xui_widgets.h"

#include <gtest/gtest.h>

#include "plugin/ui_res.h"
#include "tests/plugin/ui_fixtures.h"
#include "tests/support/snapshot.h"

namespace vesk {
namespace xui_widgets_test {

using test::ChildResult;
using test::runInChild;

// The sizes here feed the numbers expected below. The classes under interface are drawn narrower
// than the widgets placed from them ("fader" 200 against 260, "wide" 60 against 80), so stretching
// can be measured. "toggle" and "flip" differ in smooth-state and position, and "broken" has
// neither rail nor button on purpose.
const char* const kDescription = R"(<?xml version="1.0" encoding="UTF-8"?>
<tessivar-ui>
  <defs>
    <interface>
      <fader id="fader" width="200" height="40"/>
      <wide id="wide" width="60" height="30"><button_text x="4" width="40" height="30"/></wide>
    </interface>
    <themes><theme path="w"/></themes>
  </defs>
  <section id="panel" width="320" height="200">
    <background img-src="panel.png"/>
    <section id="lamp" x="10" y="10" width="40" height="40">
      <state name="off"><background mode="standard" img-src="lamp_off.png"/></state>
      <state name="on">
        <background mode="standard" img-src="lamp_on.png"/>
        <background mode="highlight" img-src="lamp_hl.png"/>
      </state>
    </section>
    <button id="toggle" x="60" y="10" width="60" height="30" smooth-state="1">
      <state name="off"><option img-src="red.png"/></state>
      <state name="on"><option img-src="green.png"/></state>
    </button>
    <button id="flip" x="60" y="50" width="60" height="30">
      <state name="off"><option img-src="red.png"/></state>
      <state name="on"><option img-src="green.png"/></state>
    </button>
    <button id="three" x="130" y="10" width="60" height="30" smooth-state="1"
            smooth-highlight="1">
      <state name="a"><option mode="standard" img-src="red.png"/></state>
      <state name="b"><option mode="standard" img-src="green.png"/></state>
      <state name="c"><option mode="standard" img-src="blue.png"/></state>
    </button>
    <button id="plain" x="200" y="10" width="60" height="30">
      <button_text colour="#ff00ff00" font-size="10"/>
    </button>
    <button id="bare" x="200" y="50" width="60" height="30" naked="1"/>
    <button id="classy" class="wide" x="200" y="90" width="80" height="30"/>
    <button id="shape" x="10" y="60" width="20" height="20"><option img-src="shape.png"/></button>
    <slider id="volume" class="fader" x="20" y="130" width="260" height="40">
      <background mode="standard" img-src="rail.png"/>
      <rail x="10" y="15" width="180" height="10"/>
      <button x="2" y="0" width="16" height="40"><option mode="standard" img-src="knob.png"/></button>
      <hitarea x="0" y="5" width="200" height="30"/>
    </slider>
    <slider id="broken" x="20" y="130" width="260" height="40"/>
  </section>
</tessivar-ui>
)";

// The image starts out cleared, so whatever draw leaves untouched keeps alpha 0; the rounded and
// elliptic pictures rely on that for their corners.
juce::Image drawn(int w, int h, const std::function<void(juce::Graphics&)>& draw) {
  juce::Image image(juce::Image::ARGB, w, h, true);
  juce::Graphics g(image);
  draw(g);
  return image;
}

juce::Image roundRect(int w, int h, juce::Colour colour) {
  return drawn(w, h, [&](juce::Graphics& g) {
    // The gradient runs from top to bottom, so a pixel's colour depends on its height. Comparisons
    // between two looks therefore have to read the same point.
    g.setGradientFill(juce::ColourGradient(colour.brighter(0.4f), 0, 0, colour.darker(0.3f), 0,
                                           static_cast<float>(h), false));
    g.fillRoundedRectangle(1.0f, 1.0f, w - 2.0f, h - 2.0f, 5.0f);
    g.setColour(colour.darker(0.8f));
    g.drawRoundedRectangle(1.5f, 1.5f, w - 3.0f, h - 3.0f, 5.0f, 1.0f);
  });
}

std::vector<std::pair<std::string, std::string>> fixtureEntries() {
  using test::pngBytes;
  // The left ten columns get alpha 64 and the right ten alpha 65, one step apart, so that the hit
  // test can be checked on both sides of its limit.
  juce::Image shape = test::solidImage(20, 20, juce::Colours::transparentBlack);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) shape.setPixelAt(x, y, juce::Colour::fromRGBA(0, 0, 0, x < 10 ? 64 : 65));
  }
  const auto lamp = [](juce::Colour c) {
    return drawn(40, 40, [&](juce::Graphics& g) {
      // The last argument makes the gradient radial: it is brightest at (14, 14), up and left of
      // the middle, and darkest from the distance of (36, 36) outwards.
      g.setGradientFill(juce::ColourGradient(c.brighter(0.6f), 14, 14, c.darker(0.5f), 36, 36, true));
      g.fillEllipse(2, 2, 36, 36);
      g.setColour(juce::Colours::black.withAlpha(0.6f));
      g.drawEllipse(2.5f, 2.5f, 35, 35, 1.5f);
    });
  };
  // Each entry pairs a path with its content. The pictures lie under ui/w/ because the description
  // names the theme path "w", and their file names are those its img-src attributes use.
  return {
      {"ui/interface.build.xml", kDescription},
      {"ui/w/colors.xml", "<colors/>"},
      {"ui/w/panel.png", pngBytes(drawn(320, 200, [](juce::Graphics& g) {
         g.setGradientFill(juce::ColourGradient(juce::Colour(0xff3a2e24), 0, 0,
                                                juce::Colour(0xff1d1610), 0, 200, false));
         g.fillAll();
       }))},
      {"ui/w/lamp_off.png", pngBytes(lamp(juce::Colour(0xff503020)))},
      {"ui/w/lamp_on.png", pngBytes(lamp(juce::Colour(0xffe09020)))},
      {"ui/w/lamp_hl.png", pngBytes(lamp(juce::Colour(0xfff0d040)))},
      {"ui/w/red.png", pngBytes(roundRect(60, 30, juce::Colour(0xffc03020)))},
      {"ui/w/green.png", pngBytes(roundRect(60, 30, juce::Colour(0xff30a040)))},
      {"ui/w/blue.png", pngBytes(roundRect(60, 30, juce::Colour(0xff3050c0)))},
      {"ui/w/shape.png", pngBytes(shape)},
      {"ui/w/rail.png", pngBytes(drawn(260, 40, [](juce::Graphics& g) {
         g.setColour(juce::Colour(0xff0c0a08));
         g.fillRoundedRectangle(8, 16, 184, 8, 4);
         g.setColour(juce::Colour(0xff6a5a48));
         g.drawRoundedRectangle(8.5f, 16.5f, 183, 7, 4, 1);
       }))},
      {"ui/w/knob.png", pngBytes(drawn(16, 40, [](juce::Graphics& g) {
         g.setGradientFill(juce::ColourGradient(juce::Colour(0xffe8e0d0), 0, 0,
                                                juce::Colour(0xff8a8070), 16, 0, false));
         g.fillRoundedRectangle(1, 4, 14, 32, 3);
         g.setColour(juce::Colour(0xff201810));
         g.fillRect(2, 19, 12, 2);
       }))},
  };
}

class XuiWidgetsTest : public ::testing::Test {
 protected:
  // The files are the same for all the tests, and drawing and encoding the pictures takes work, so
  // one scope serves the suite. A test must not leave changes in it, since the next one sees them.
  static void SetUpTestSuite() {
    scope_ = new test::InterfaceScope(fixtureEntries(), test::InterfaceScope::kAnimationTimers);
  }
  static void TearDownTestSuite() { delete scope_; }
  // A fresh hierarchy per test keeps state set on one test's widgets out of the next. It goes away
  // with the fixture, after the widgets that are local to the test body.
  void SetUp() override { ui_ = std::make_unique<UIHierarchy>(); }
  XUIElement panel() const { return XUIElement::root(ui_.get()).findSection("panel"); }

  // Paints the whole component into a new transparent image of its own size and returns one pixel.
  // Nothing of an earlier paint remains in the result, but the component itself may have moved on:
  // for a fading button each call is one step of the fade.
  static juce::Colour pixelOf(juce::Component& c, std::function<void(juce::Graphics&)> paint,
                              int x, int y) {
    juce::Image image(juce::Image::ARGB, c.getWidth(), c.getHeight(), true);
    juce::Graphics g(image);
    paint(g);
    return image.getPixelAt(x, y);
  }

  static test::InterfaceScope* scope_;
  std::unique_ptr<UIHierarchy> ui_;
};
test::InterfaceScope* XuiWidgetsTest::scope_ = nullptr;

TEST_F(XuiWidgetsTest, SectionsShowTheirStateAndHighlightWhileHovered) {
  XUISection lamp(panel().findSection("lamp"));
  EXPECT_EQ(lamp.getBounds(), juce::Rectangle<int>(10, 10, 40, 40));
  EXPECT_EQ(lamp.getName(), "lamp");
  ASSERT_EQ(lamp.states().size(), 2u);
  // The component is 40 by 40, so (20, 20) is its middle, inside the ellipse that the lamp
  // pictures fill.
  const auto centre = [&] { return pixelOf(lamp, [&](juce::Graphics& g) { lamp.paint(g); }, 20, 20); };
  const juce::Colour off = centre();
  // The event is handed straight to the section, so neither a window nor a real pointer is needed.
  // The section counts as hovered until the matching mouseExit below.
  lamp.mouseEnter(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0,
                                   0, 0, 0, 0, &lamp, &lamp, {}, {}, {}, 0, false));
  EXPECT_EQ(centre(), off);  // state "off" has no highlight image
  lamp.setState(1);
  // The hover from before the state change still holds, so state "on" shows its highlight at once,
  // without a second mouseEnter. The highlight picture is yellow and has far more green than the
  // brown "off" one.
  const juce::Colour highlighted = centre();
  EXPECT_GT(highlighted.getGreen(), off.getGreen());
  lamp.mouseExit(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0, 0,
                                  0, 0, 0, &lamp, &lamp, {}, {}, {}, 0, false));
  const juce::Colour on = centre();
  EXPECT_NE(on, highlighted);
  lamp.setEnabled(false);  // no disabled image: the standard one
  EXPECT_EQ(centre(), on);
}

TEST_F(XuiWidgetsTest, ASmoothStateChangeCrossFadesOverEightTicks) {
  XUIButton toggle(panel().findButton("toggle"));
  toggle.setSize(60, 30);
  auto paint = [&] { return pixelOf(toggle, [&](juce::Graphics& g) { toggle.paintButton(g, false, false); }, 30, 15); };
  const juce::Colour red = paint();
  EXPECT_EQ(toggle.displayedState(), 0);
  // The logical state and the toggle state change at once, while displayedState stays at the old
  // value until the fade is through. Code that needs the new state must ask getState.
  toggle.setState(1);
  EXPECT_EQ(toggle.getState(), 1);
  EXPECT_TRUE(toggle.getToggleState());
  int steps = 0;
  juce::Colour middle;
  // The limit of 20 makes a fade that never ends fail the step count below instead of hanging the
  // test.
  while (toggle.displayedState() != 1 && steps < 20) {
    // This paint is what advances the fade, so steps counts paints; nothing else in the loop may
    // paint the button.
    const juce::Colour c = paint();
    ++steps;
    // The fourth of eight paints is taken as the sample from the middle of the fade.
    if (steps == 4) middle = c;
    if (toggle.displayedState() != 1) {
      // A paint in mid-fade asks for one more tick and the tick uses that request up, so the
      // button animates before tickAll and not after it. The next paint has to ask again.
      EXPECT_TRUE(toggle.isAnimating());
      AnimationTimerManager::instance()->tickAll();  // one step per tick
      EXPECT_FALSE(toggle.isAnimating());
    }
  }
  EXPECT_EQ(steps, 8);
  // Mid-fade both looks show through.
  EXPECT_GT(middle.getRed(), 0x30);
  // At half height the red picture alone has a green of about 72 (0x48), halfway between its
  // brightened 107 and its darkened 36. More than 0x50 therefore needs some of the green picture
  // in the mix.
  EXPECT_GT(middle.getGreen(), 0x50);
  const juce::Colour green = paint();
  EXPECT_GT(green.getGreen(), red.getGreen());
  EXPECT_FALSE(toggle.isAnimating());

  // Without smoothing a state switches at once.
  XUIButton flip(panel().findButton("flip"));
  // The canvas is painted over again and again without being cleared; that does no harm here,
  // because the checks ask the button and not the pixels.
  juce::Image canvas(juce::Image::ARGB, 60, 30, true);
  juce::Graphics g(canvas);
  flip.paintButton(g, false, false);
  flip.setState(1);
  flip.paintButton(g, false, false);
  EXPECT_EQ(flip.displayedState(), 1);
  EXPECT_FALSE(flip.isAnimating());
}

TEST_F(XuiWidgetsTest, HighlightFadesButDisablingSwitchesAtOnce) {
  XUIButton three(panel().findButton("three"));
  juce::Image canvas(juce::Image::ARGB, 60, 30, true);
  juce::Graphics g(canvas);
  three.paintButton(g, false, false);
  EXPECT_EQ(three.displayedMode(), 0);
  // The second argument says the button is highlighted. One paint takes the phase from its settled
  // value of 1.0 to 0.8, and the mode on show is still the standard one.
  three.paintButton(g, true, false);
  EXPECT_EQ(three.displayedMode(), 0);
  EXPECT_FLOAT_EQ(three.modePhase(), 0.8f);
  // The highlight fade is still under way here. Disabling must drop it: the next paint shows mode
  // 3 with a full phase, although highlighted is still passed as true.
  three.setEnabled(false);
  three.paintButton(g, true, false);
  EXPECT_EQ(three.displayedMode(), 3);
  EXPECT_EQ(three.modePhase(), 1.0f);
  // A third state of a three-state button is shown.
  three.setState(2);
  EXPECT_EQ(three.getState(), 2);
}

TEST_F(XuiWidgetsTest, ImagelessButtonsDrawTheFrameworkBackgroundUnlessNaked) {
  XUIButton plain(panel().findButton("plain"));
  XUIButton bare(panel().findButton("bare"));
  auto opaquePixels = [](XUIButton& b) {
    juce::Image canvas(juce::Image::ARGB, b.getWidth(), b.getHeight(), true);
    {
      juce::Graphics g(canvas);
      b.paintButton(g, false, false);
    }
    // Any alpha above 0 counts, so half-transparent edge pixels are included. That makes the
    // expected 0 for the naked button strict: it may not leave a trace.
    int n = 0;
    for (int y = 0; y < canvas.getHeight(); ++y)
      for (int x = 0; x < canvas.getWidth(); ++x) n += canvas.getPixelAt(x, y).getAlpha() != 0;
    return n;
  };
  // More than half of the 1800 pixels is a loose bound on purpose, as the exact shape of the
  // background is up to the framework's look.
  EXPECT_GT(opaquePixels(plain), 60 * 30 / 2);
  EXPECT_EQ(opaquePixels(bare), 0);
  // The text child gives the colour and the font; its empty area keeps the default one.
  EXPECT_EQ(plain.textColour().getARGB(), 0xff00ff00u);
  EXPECT_FLOAT_EQ(plain.font().getHeight(), 10.0f);
  // The child gives x 4 and no width, and the area ends 4 pixels before the right edge as well: 60
  // - 2 * 4 = 52. The height is the button's.
  EXPECT_EQ(plain.textArea(), juce::Rectangle<int>(4, 0, 52, 30));
  // The text area grows with a button wider than its class: 80 - 60.
  XUIButton classy(panel().findButton("classy"));
  // The class gives the text a width of 40, and the 20 extra pixels are added to that: 40 + 20 =
  // 60. The x of 4 stays.
  EXPECT_EQ(classy.textArea(), juce::Rectangle<int>(4, 0, 60, 30));
}

TEST_F(XuiWidgetsTest, PressedWithoutSelectImageDarkensTheStandardOne) {
  XUIButton toggle(panel().findButton("toggle"));
  auto at = [&](bool down) {
    // Calls drawState directly with state 0 and full opacity, so no fade plays a part. Mode 2 is
    // the pressed look and mode 0 the standard one.
    return pixelOf(toggle, [&](juce::Graphics& g) { toggle.drawState(g, 0, down ? 2 : 0, 1.0f); },
                   30, 15);
  };
  const juce::Colour up = at(false), down = at(true);
  // The colour gets darker but the button must not become see-through, hence the check of the
  // alpha before the colours.
  EXPECT_EQ(down.getAlpha(), 255);
  // A red of about 178 at this point has to come out near 125. The tolerance of 2 leaves room for
  // rounding when the picture is darkened and blended.
  EXPECT_NEAR(down.getRed(), up.getRed() * 0.7, 2.0);
  EXPECT_NEAR(down.getGreen(), up.getGreen() * 0.7, 2.0);
}

TEST_F(XuiWidgetsTest, OpaqueHitTestsAndLongPresses) {
  XUIButton shape(panel().findButton("shape"));
  juce::Image canvas(juce::Image::ARGB, 20, 20, true);
  juce::Graphics g(canvas);
  shape.paintButton(g, false, false);
  EXPECT_TRUE(shape.hitTest(2, 2));  // the framework's default
  shape.opaqueHitTest = true;
  EXPECT_FALSE(shape.hitTest(9, 5));  // opacity 64
  EXPECT_TRUE(shape.hitTest(10, 5));  // opacity 65
  // The picture covers x from 0 to 19, so 20 and -1 are the first points outside on either side.
  // They must miss rather than look up a pixel that does not exist.
  EXPECT_FALSE(shape.hitTest(20, 5));
  EXPECT_FALSE(shape.hitTest(-1, 5));

  // The right button is set in the framework's global modifiers while clicked gets empty ones, so
  // it is the global state that makes this a long press. It is shared by the whole process and has
  // to be reset before anything else runs.
  juce::ModifierKeys::currentModifiers = juce::ModifierKeys::rightButtonModifier;
  shape.clicked(juce::ModifierKeys());
  juce::ModifierKeys::currentModifiers = juce::ModifierKeys();
  EXPECT_TRUE(shape.isLongPress());

  // A click is long by how long its button was held as its events date it, not by when the
  // program, busy for a moment, got to its release.
  for (const auto& [heldMs, expectLong] : {std::pair{100, false}, std::pair{700, true}}) {
    SCOPED_TRACE(heldMs);
    XUIButton button(panel().findButton("shape"));
    // Starts as the opposite of what is expected, so a release that never leads to a click fails
    // the test too.
    bool seen = !expectLong;
    button.onClick = [&] { seen = button.isLongPress(); };
    // The qualified name picks the framework's setState, which XUIButton's own setState hides. The
    // button has to be down already, or the release below would not count as a click.
    button.juce::Button::setState(juce::Button::buttonDown);
    juce::Thread::sleep(600);  // the release is answered late
    juce::Time::getMillisecondCounter();  // the framework's clock of the message thread moves on
    const juce::Time released = juce::Time::getCurrentTime();
    // The press is dated back from the release. In the first case the events say 100 ms although
    // the sleep took 600, so a button that went by the clock would take the short click for a long
    // one.
    const juce::Time pressed = released - juce::RelativeTime::milliseconds(heldMs);
    const juce::MouseEvent release(juce::Desktop::getInstance().getMainMouseSource(), {5, 5},
                                   juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &button,
                                   &button, released, {5, 5}, pressed, 1, false);
    // The framework's button declares mouseUp protected while Component has it public. The call is
    // virtual, so it still reaches the button's own handler.
    static_cast<juce::Component&>(button).mouseUp(release);
    EXPECT_EQ(seen, expectLong);
  }
}

TEST_F(XuiWidgetsTest, SlidersTakeRailKnobAndHitAreaFromTheDescription) {
  XUISlider volume(panel().findSlider("volume"));
  EXPECT_EQ(volume.getBounds(), juce::Rectangle<int>(20, 130, 260, 40));
  // Class drawn 200 wide, placed 260 wide: the rail and hit area are 60 longer.
  EXPECT_EQ(volume.track, juce::Rectangle<int>(10, 15, 240, 10));
  EXPECT_EQ(volume.hitArea, juce::Rectangle<int>(0, 5, 260, 30));
  // The offset is the middle of the 16 by 40 knob button. That button's own x of 2 does not enter
  // into it.
  EXPECT_EQ(volume.thumbOffset, juce::Point<int>(8, 20));
  EXPECT_TRUE(volume.thumb.image.isValid());
  EXPECT_TRUE(volume.background.image.isValid());
  // The knob has a picture for the standard mode only, so the hover picture stays null instead of
  // repeating it.
  EXPECT_TRUE(volume.thumbHover.image.isNull());
}

TEST_F(XuiWidgetsTest, BrokenWidgetsAreInternalErrors) {
  // The body is run in a child and expected is a text its error output must contain. Most cases
  // settle for the source path, which shows that the widget code itself raised the error.
  struct Case {
    const char* what;
    std::function<void()> body;
    const char* expected;
  };
  const Case cases[] = {
      {"two-state index 2", [&] { XUIButton(panel().findButton("toggle")).setState(2); },
       "plugin/xui_widgets.cc"},
      {"section state", [&] { XUISection(panel().findSection("lamp")).setState(2); },
       "plugin/xui_widgets.cc"},
      {"slider without rail", [&] { XUISlider s(panel().findSlider("broken")); },
       "slider \"broken\" needs a rail and a button"},
      {"wrong kind", [&] { XUISection s(panel().findChild("button")); }, "plugin/xui_widgets.cc"},
  };
  for (const Case& c : cases) {
    const ChildResult r = runInChild(c.body);
    // Both ways of failing are accepted, a signal or a non-zero exit status. Only a child that
    // ends normally with status 0 fails here.
    EXPECT_FALSE(r.exited && r.exitStatus == 0) << c.what;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.what << ": " << r.err;
  }
}

// A small panel as a musician would see it: the lamp lit, a three-state button caught in the
// middle of its fade, and a slider with its value balloon; written under the build tree.
TEST_F(XuiWidgetsTest, PanelSnapshot) {
  // Declared before its children, so it is destroyed after them. A parent component does not own
  // what addAndMakeVisible gives it, and each child takes itself out when it goes.
  XUISection panelSection(panel());
  panelSection.getProperties().set("IsBalloonContainer", true);
  panelSection.setVisible(true);
  XUISection lamp(panel().findSection("lamp"));
  lamp.setState(1);
  XUIButton three(panel().findButton("three"));
  three.setButtonText("Tutti");
  XUISlider volume(panel().findSlider("volume"));
  volume.minimum = -40.0;
  volume.maximum = 6.0;
  volume.valueFormat = "%.1f dB";
  volume.setSliderValue(false, -12.0);
  for (juce::Component* c : std::initializer_list<juce::Component*>{&lamp, &three, &volume})
    panelSection.addAndMakeVisible(c);

  // One paint into the fade from "a" to "b"; the snapshot's own paint takes the next step.
  juce::Image scratch(juce::Image::ARGB, 60, 30, true);
  {
    // This paint shows state "a" before the state changes, so that the fade has a look to start
    // from.
    juce::Graphics g(scratch);
    three.paintButton(g, false, false);
  }
  three.setState(1);
  {
    juce::Graphics g(scratch);
    three.paintButton(g, false, false);
  }
  EXPECT_EQ(three.displayedState(), 0);
  EXPECT_FLOAT_EQ(three.statePhase(), 0.8f);
  volume.showPopup(0, false);
  // An assertion rather than an expectation, because the next line goes through the pointer.
  ASSERT_NE(volume.popup(), nullptr);
  EXPECT_EQ(volume.popup()->label()->getText(), "-12.0 dB");

  // The scale of 2 doubles the pixels but not the layout, so the 320 wide panel gives a picture
  // 640 wide.
  const juce::Image shot = panelSection.createComponentSnapshot(panelSection.getLocalBounds(),
                                                                true, 2.0f);
  ASSERT_TRUE(test::writeSnapshotIn("plugin", shot, "xui_panel.png"));
  EXPECT_EQ(shot.getWidth(), 640);
  three.setState(0);
}

}  // namespace xui_widgets_test
}  // namespace vesk
