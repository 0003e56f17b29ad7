/*
 * Drives a CustomSlider with hand-made mouse, wheel and key events and checks its value, listener
 * calls, popup and hit areas. The fixture puts a slider with a 200 pixel track into a container
 * and registers a counting listener, fresh for each test that uses it. Events carry made-up times
 * from a fixed start, so drags unfold without waiting and alike in every run, and the popup's
 * timer callback is called by hand. Tests write the start state straight into the slider's fields,
 * act, then compare.
 */
#include "plugin/custom_slider.h"

#include <gtest/gtest.h>

#include "tests/eng/expect_fatal.h"
#include "tests/plugin/ui_fixtures.h"

namespace vesk {
namespace custom_slider_test {

struct Events : CustomSliderListener {
  void sliderValueChanged(CustomSlider*) override { ++changed; }
  void sliderDragStarted(CustomSlider*) override { ++started; }
  void sliderDragEnded(CustomSlider*) override { ++ended; }
  int changed = 0, started = 0, ended = 0;
};

const juce::Time kT0(1000000);

// The position is relative to c. The press position stays at the origin and the press time equals
// the event's own, so the drag distance that the framework derives from such an event means
// nothing here.
juce::MouseEvent mouse(juce::Component& c, int x, int y, int ms,
                       juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier) {
  const juce::Time when = kT0 + juce::RelativeTime::milliseconds(ms);
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(),
                          juce::Point<float>(static_cast<float>(x), static_cast<float>(y)), mods,
                          0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, when, {}, when, 1, false);
}

class CustomSliderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensureJuceGui();
    container.setBounds(0, 0, 400, 300);
    container.getProperties().set("IsBalloonContainer", true);
    container.addAndMakeVisible(slider);
    slider.setBounds(50, 100, 220, 40);
    // With a range of 0 to 1 the thumb centre lies at x = 10 + 200 * value, y = 25, so one pixel
    // along the track is worth 0.005.
    slider.track = {10, 20, 200, 10};
    slider.thumb.image = test::solidImage(10, 10, juce::Colours::white);
    slider.thumbOffset = {5, 5};
    slider.noPixelHitTest = true;
    slider.addListener(&events);
  }
  juce::Component container;
  CustomSlider slider;
  Events events;
};

TEST_F(CustomSliderTest, ARailClickJumpsThereAndThePopupFadesAfterTheRelease) {
  slider.minimum = -50.0;
  slider.maximum = 12.0;
  slider.value = 12.0;
  // The thumb sits at x = 210, so this press lands on the bare rail: (70 - 10) / 200 = 0.3 of the
  // way, and -50 + 0.3 * 62 = -31.4. Writing the fields above notified nobody, hence one change in
  // total.
  slider.mouseDown(mouse(slider, 70, 20, 0));
  EXPECT_NEAR(slider.getSliderValue(), -31.4, 1e-9);
  EXPECT_EQ(events.started, 1);
  EXPECT_EQ(events.changed, 1);
  ASSERT_NE(slider.popup(), nullptr);
  EXPECT_EQ(slider.popup()->label()->getText(), "-31.40");
  EXPECT_FALSE(slider.fadePending());
  EXPECT_FALSE(slider.isTimerRunning());
  slider.mouseUp(mouse(slider, 70, 20, 50));
  EXPECT_EQ(events.ended, 1);
  EXPECT_EQ(slider.flags() & (CustomSlider::Pressed | CustomSlider::Dragging), 0);
  EXPECT_TRUE(slider.fadePending());
  EXPECT_EQ(slider.getTimerInterval(), 500);
  slider.timerCallback();
  EXPECT_EQ(slider.popup(), nullptr);
  EXPECT_FALSE(slider.isTimerRunning());
}

TEST_F(CustomSliderTest, DragsMoveAlongAtHalfSpeedAndAcrossFinely) {
  slider.value = 0.5;  // thumb centre (110, 25)
  slider.mouseDown(mouse(slider, 110, 25, 0));
  EXPECT_EQ(slider.getSliderValue(), 0.5);  // a click on the thumb does not jump
  // A press on the thumb reports no drag start; the first mouseDrag does, even though it leaves
  // the value alone. A rail press reports it at once.
  EXPECT_EQ(events.started, 0);
  // Three pixels or less since the reference position: no movement, counted as across.
  slider.mouseDrag(mouse(slider, 112, 26, 20));
  EXPECT_EQ(slider.getSliderValue(), 0.5);
  EXPECT_EQ(events.started, 1);
  // The first step along after steps across is swallowed...
  slider.mouseDrag(mouse(slider, 150, 26, 100));
  EXPECT_EQ(slider.getSliderValue(), 0.5);
  // ...the next one moves the thumb by half the mouse movement: 40 px → 20 px.
  slider.mouseDrag(mouse(slider, 190, 26, 200));
  EXPECT_NEAR(slider.getSliderValue(), 0.6, 1e-12);
  // Across the rail (pointer going down over the last quarter second): 50 px move it one
  // pixel towards the start; with shift five times less.
  slider.mouseDrag(mouse(slider, 190, 226, 500));
  // The 200 px down count as 200 / 50 = 4 px of thumb travel, 0.02 of the range, giving 0.58. The
  // shifted 50 px after them count as 50 / 250 = 0.2 px and give 0.579.
  EXPECT_NEAR(slider.getSliderValue(), 0.6 - 200.0 / 50.0 / 200.0, 1e-12);
  const double before = slider.getSliderValue();
  slider.mouseDrag(mouse(slider, 190, 276, 600,
                         juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::shiftModifier));
  EXPECT_NEAR(slider.getSliderValue(), before - 50.0 / 250.0 / 200.0, 1e-12);
  slider.mouseUp(mouse(slider, 190, 276, 700));
  EXPECT_EQ(events.ended, 1);
}

TEST_F(CustomSliderTest, WheelAndKeysStepTheScreenProportion) {
  struct Case {
    int orientation;
    double start;
    std::function<void(CustomSlider&)> act;
    double expected;
  };
  const auto wheel = [](float dy, bool shift) {
    return [=](CustomSlider& s) {
      juce::MouseWheelDetails w{};
      w.deltaY = dy;
      s.mouseWheelMove(mouse(s, 0, 0, 0, shift ? juce::ModifierKeys::shiftModifier
                                               : juce::ModifierKeys()),
                       w);
    };
  };
  const auto key = [](int code) {
    return [=](CustomSlider& s) { EXPECT_TRUE(s.keyPressed(juce::KeyPress(code))); };
  };
  // A wheel delta of 1 adds 0.15, and shift cuts that to a quarter, 0.0375; from 0.95 the step
  // stops at the maximum. Arrow keys step by 0.01 and page keys by 0.05, with results on whole
  // hundredths: 0.333 goes to 0.34, not 0.343.
  const Case cases[] = {
      {0, 0.2, wheel(1.0f, false), 0.35},
      {0, 0.2, wheel(1.0f, true), 0.2375},
      {1, 0.2, wheel(1.0f, false), 0.35},  // vertical: the wheel still raises the value
      {0, 0.95, wheel(1.0f, false), 1.0},
      {1, 0.333, key(juce::KeyPress::upKey), 0.34},
      {1, 0.333, key(juce::KeyPress::pageUpKey), 0.28},
      {0, 0.333, key(juce::KeyPress::rightKey), 0.34},
      {0, 0.5, key(juce::KeyPress::pageDownKey), 0.45},
  };
  for (const Case& c : cases) {
    slider.orientation = c.orientation;
    slider.value = c.start;
    c.act(slider);
    EXPECT_NEAR(slider.getSliderValue(), c.expected, 1e-6) << c.orientation << " " << c.start;
    EXPECT_TRUE(slider.fadePending());
  }
  EXPECT_FALSE(slider.keyPressed(juce::KeyPress('a')));
  // An empty range: every step lands on the minimum.
  slider.minimum = slider.maximum = 3.0;
  slider.value = 7.0;
  wheel(1.0f, false)(slider);
  EXPECT_EQ(slider.getSliderValue(), 3.0);
}

TEST_F(CustomSliderTest, SettingTheSameValueDoesNothingAndHitAreasLimitHits) {
  slider.setSliderValue(true, 0.25);
  EXPECT_EQ(events.changed, 1);
  slider.setSliderValue(true, 0.25);
  EXPECT_EQ(events.changed, 1);
  slider.setSliderValue(false, 0.5);
  EXPECT_EQ(events.changed, 1);
  EXPECT_TRUE(slider.hitTest(0, 0));
  // A hit area without width sets no limit: (219, 39) is accepted although it lies below the
  // height of 30. A real area excludes its far edge, so x = 10 to 29 hits and 30 does not.
  slider.hitArea = {0, 0, 0, 30};
  EXPECT_TRUE(slider.hitTest(219, 39));
  slider.hitArea = {10, 10, 20, 20};
  EXPECT_TRUE(slider.hitTest(10, 10));
  EXPECT_FALSE(slider.hitTest(30, 10));
}

TEST_F(CustomSliderTest, TheThumbIsHitOnItsOpaquePixels) {
  slider.noPixelHitTest = false;
  slider.value = 0.0;  // centre (10, 25), image from (5, 20)
  juce::Image ring = test::solidImage(20, 20, juce::Colours::transparentBlack);
  // Pixel (18, 2) is drawn at (9, 1) from the image corner (5, 20), which is slider position (14,
  // 21).
  ring.setPixelAt(18, 2, juce::Colours::red);
  slider.thumb = {ring, 2.0f};  // drawn at half size
  EXPECT_TRUE(slider.isOverThumb(10, 28));   // within the grab radius
  EXPECT_FALSE(slider.isOverThumb(5, 29));   // transparent pixel, outside the radius
  slider.grabRadius = 0.0;
  EXPECT_TRUE(slider.isOverThumb(14, 21));   // pixel (18, 2)
  EXPECT_FALSE(slider.isOverThumb(14, 22));
  EXPECT_FALSE(slider.isOverThumb(40, 21));  // outside the image
}

TEST(CustomSliderErrors, BrokenUseIsAnInternalError) {
  test::ensureJuceGui();
  // Each string names the source position the error is expected to report, so moving code in
  // plugin/custom_slider.cc means updating it here.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"plugin/custom_slider.cc:421", [] { CustomSlider().addListener(nullptr); }},
      {"plugin/custom_slider.cc:103", [] {
         CustomSlider s;
         juce::Image canvas(juce::Image::ARGB, 10, 10, true);
         juce::Graphics g(canvas);
         s.paint(g);
       }},
      {"plugin/custom_slider.cc:186", [] {
         // A vertical rail of no height clicked at its end, away from the thumb.
         CustomSlider s;
         s.orientation = 1;
         s.noPixelHitTest = true;
         s.track = {0, 10, 20, 0};
         s.mouseDown(mouse(s, 19, 9, 0));
       }},
  };
  for (const auto& [where, body] : cases) test::expectInternalError(body, where);
}

}  // namespace custom_slider_test
}  // namespace vesk
