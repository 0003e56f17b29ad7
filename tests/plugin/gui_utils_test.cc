/*
 * Tests colour parsing, image cross-fading, a registry of named components, wheel stepping,
 * warnings, folder creation and the dim layer behind a fake modal window. Calls that should write
 * to stderr or that need a changed environment run in a child process, and the test then reads the
 * child's output or looks at what it left on disk. The dim layer tests share a fixture that holds
 * the animation clock, and they advance it by calling its tick directly, so a fade needs no
 * waiting.
 */
#include "plugin/gui_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/plugin/ui_fixtures.h"

namespace vesk {
namespace {

using test::pixelBytes;
using test::setPixelBytes;

// In the short form each digit fills the high half of its byte and the low half stays zero, so
// #fff gives f0f0f0 and not ffffff. Alpha is ff unless eight digits put it first, as in #80ff0000.
TEST(GuiUtils, HexColoursInTheirThreeLengthsAndFailuresAsBlue) {
  const struct {
    const char* text;
    bool ok;
    uint32_t argb;
  } cases[] = {
      {"#fff", true, 0xfff0f0f0}, {"#fa0", true, 0xfff0a000},  {"#123456", true, 0xff123456},
      {"#80ff0000", true, 0x80ff0000}, {"#12345", false, 0xff0000ff}, {"123456", false, 0xff0000ff},
      {"", false, 0xff0000ff},    {"#", false, 0xff0000ff},    {"#12g", false, 0xff0000ff},
      {"#123456789", false, 0xff0000ff},
  };
  for (const auto& c : cases) {
    // Starts as green, which no case expects, so a failed parse that left the colour untouched
    // could not pass for the failure blue.
    juce::Colour out(0xff00ff00u);
    EXPECT_EQ(parseHexColour(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out.getARGB(), c.argb) << c.text;
  }
}

TEST(GuiUtils, CrossFadeMixesPremultipliedPixelsByTheIntegerWeights) {
  test::ensureJuceGui();
  // The three columns are three cases: both sides opaque, only the other visible, only the image
  // visible. Bytes run blue, green, red, alpha.
  juce::Image other(juce::Image::ARGB, 3, 1, true);
  setPixelBytes(other, 0, 0, {0, 0, 0, 255});
  setPixelBytes(other, 1, 0, {10, 20, 30, 40});
  setPixelBytes(other, 2, 0, {0, 0, 0, 0});
  // crossFadeImages writes its result into the first argument, so each t needs a freshly built
  // image.
  const auto fade = [&](float t) {
    juce::Image image(juce::Image::ARGB, 3, 1, true);
    setPixelBytes(image, 0, 0, {200, 100, 50, 255});
    setPixelBytes(image, 1, 0, {0, 0, 0, 0});
    setPixelBytes(image, 2, 0, {100, 80, 60, 128});
    crossFadeImages(image, other, t);
    return image;
  };
  // t = 1: nearly the image; t = 0: nearly the other; a transparent side scales the other.
  const juce::Image one = fade(1.0f), zero = fade(0.0f), mid = fade(0.5f);
  // Even at the ends a byte comes out slightly short: the full weight is 255 * 255 = 65025, and
  // the colour bytes fit a truncating division by 65536, so 200 becomes 198 and 100 becomes 99.
  EXPECT_EQ(pixelBytes(one, 0, 0), (std::vector<int>{198, 99, 49, 254}));
  EXPECT_EQ(pixelBytes(one, 1, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(pixelBytes(one, 2, 0), (std::vector<int>{99, 79, 59, 127}));
  EXPECT_EQ(pixelBytes(zero, 0, 0), (std::vector<int>{0, 0, 0, 254}));
  EXPECT_EQ(pixelBytes(zero, 1, 0), (std::vector<int>{9, 19, 29, 39}));
  EXPECT_EQ(pixelBytes(zero, 2, 0), (std::vector<int>{0, 0, 0, 0}));
  // t = 0.5: a = 127, b = 128; wq = 16384 + 255 * 127 * 128 / 255, wp = 16129 + ...
  EXPECT_EQ(pixelBytes(mid, 0, 0), (std::vector<int>{98, 49, 24, 254}));
  // The image is transparent here, so the mixed term vanishes and the other keeps only 128 * 128 =
  // 16384, a quarter of 65536: 10, 20, 30, 40 truncate to 2, 5, 7, 10.
  EXPECT_EQ(pixelBytes(mid, 1, 0), (std::vector<int>{2, 5, 7, 10}));
  // Images of different sizes are reported on stderr with the source file's name. Only the text is
  // checked, not how the child ended.
  const test::ChildResult sizes = test::runInChild([] {
    juce::Image a(juce::Image::ARGB, 2, 2, true), b(juce::Image::ARGB, 3, 2, true);
    crossFadeImages(a, b, 0.5f);
  });
  EXPECT_NE(sizes.err.find("plugin/gui_utils.cc"), std::string::npos) << sizes.err;
  EXPECT_NE(sizes.err.find("23"), std::string::npos);
}

// Counts destructor calls in an int that belongs to the test and must outlive the component, so a
// missing or repeated deletion shows up as a wrong number.
class Tracked : public juce::Component {
 public:
  explicit Tracked(int& deaths) : deaths_(deaths) {}
  ~Tracked() override { ++deaths_; }

 private:
  int& deaths_;
};

TEST(GuiUtils, NamedComponentsOwnAndReplaceByName) {
  test::ensureJuceGui();
  int deaths = 0;
  NamedComponents named;
  auto* first = new Tracked(deaths);
  named.set("panel", first);
  // Setting the pointer already stored must not count as a replacement, or the name would be left
  // with a deleted component.
  named.set("panel", first);
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(named.find("panel"), first);
  auto* second = new Tracked(deaths);
  named.set("panel", second);
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(named.find("panel"), second);
  named.set("panel", nullptr);
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(named.find("panel"), nullptr);
  EXPECT_EQ(named.find("unknown"), nullptr);
  auto* gone = new Tracked(deaths);
  named.set("other", gone);
  // This is the third death, caused from outside. The registry has to notice it, and deleteAll
  // must not delete the component again: the count ends at 4 with the last one.
  delete gone;
  EXPECT_EQ(named.find("other"), nullptr);
  named.set("last", new Tracked(deaths));
  named.deleteAll();
  EXPECT_EQ(deaths, 4);
}

juce::MouseEvent wheelEvent(juce::Component& c, juce::Time when) {
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f,
                          0.0f, 0.0f, 0.0f, &c, &c, when, {}, when, 0, false);
}

TEST(GuiUtils, WheelStepsAccumulateSmoothDeltasWithinTheirTimeWindow) {
  test::ensureJuceGui();
  juce::Component c;
  const juce::Time t0(1000000);
  const auto ms = [&](int n) { return t0 + juce::RelativeTime::milliseconds(n); };
  const auto smooth = [](float dy) {
    juce::MouseWheelDetails w{};
    w.deltaY = dy;
    w.isSmooth = true;
    return w;
  };
  // One state carries the running sum through all rows, so their order matters. The sum 0.08 is
  // too little for a step, while 0.12 and later 0.04 + 0.07 = 0.11 are enough. A delta of 0.3
  // still gives a single step and leaves nothing for the 0.02 after it. A notched wheel steps at
  // once by its sign.
  WheelStepState s;
  struct Step {
    int at;
    float delta;
    bool smooth;
    int expected;
  } steps[] = {
      {0, 0.04f, true, 0},   {100, 0.04f, true, 0},  {200, 0.04f, true, 1},   // three small
      {600, 0.04f, true, 0}, {800, 0.07f, true, 1},                          // pause restarts
      {1100, 0.3f, true, 1}, {1150, 0.02f, true, 0},                         // excess cleared
      {1200, -0.04f, true, 0}, {1210, 0.09f, true, 0},                       // sign change
      {1300, -0.5f, false, -1}, {1310, 0.0f, false, 0},                      // notched wheel
  };
  for (const Step& st : steps) {
    juce::MouseWheelDetails w = smooth(st.delta);
    w.isSmooth = st.smooth;
    EXPECT_EQ(wheelToStep(s, wheelEvent(c, ms(st.at)), w), st.expected) << st.at;
  }
}

TEST(GuiUtils, HeadlessWarningsGoToStderr) {
  test::ensureJuceGui();
  const test::ChildResult r = test::runInChild([] {
    for (int i = 0; i < 22; ++i) showWarning("number " + juce::String(i));
  });
  // The whole output is compared, so a warning that is dropped, merged or out of order fails the
  // test.
  std::string expected;
  for (int i = 0; i < 22; ++i) expected += "WARNING: number " + std::to_string(i) + "\n";
  EXPECT_EQ(r.err, expected);
  EXPECT_TRUE(confirmOverwriteIfExists(juce::File("/nonexistent/file.mid")));
}

TEST(GuiUtils, RevealCreatesTheFolderFirstWhenAsked) {
  test::ensureJuceGui();
  test::TempDir dir;
  const std::string target = dir / "a/b/c";
  // The child has its own environment, so the changed PATH does not reach the other tests, while
  // the folders it creates stay visible here.
  test::runInChild([&] {
    setenv("PATH", "/nonexistent", 1);  // no desktop opener here
    revealInFileManager(Path(target, false), true);
  });
  EXPECT_TRUE(juce::File(target).isDirectory());
}

// The dim layer over a plain parent, stepped by ticks of the animation clock called directly.
class DimLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensureJuceGui();
    AnimationTimerManager::acquire(40);
    parent_.setBounds(0, 0, 300, 200);
  }
  // A JUCE parent does not delete its children, so holders left by a test that stopped early are
  // deleted here, before the clock is released. Each deletion also removes the child from the
  // parent, which ends the loop.
  void TearDown() override {
    while (parent_.getNumChildComponents() > 0) delete parent_.getChildComponent(0);
    AnimationTimerManager::release();
  }
  // A holder and a watch on its content, which it owns.
  juce::Component::SafePointer<FakeModalWindowHolder> open(bool closable, bool strongDim,
                                                           bool animate) {
    auto* content = new juce::Component;
    content->setBounds(50, 50, 100, 60);
    content_ = content;
    return new FakeModalWindowHolder(&parent_, content, closable, strongDim, false, animate);
  }

  juce::Component parent_;
  juce::Component::SafePointer<juce::Component> content_;
};

TEST_F(DimLayer, FadesInOverFourTicksToItsDimAndDropsThePicture) {
  for (const bool strong : {false, true}) {
    auto holder = open(false, strong, true);
    const float target = strong ? 0.5f : 0.3f;
    EXPECT_EQ(holder->getBounds(), parent_.getLocalBounds());
    EXPECT_EQ(parent_.getChildComponent(parent_.getNumChildComponents() - 1), holder.getComponent())
        << "on top";
    EXPECT_EQ(holder->opacity(), 0.0f);
    EXPECT_TRUE(holder->hasSnapshot());
    EXPECT_TRUE(holder->isOpaque());
    for (int tick = 1; tick <= 3; ++tick) {
      AnimationTimerManager::instance()->tickAll();
      // For the 0.3 dim the steps are 0.075, 0.15 and 0.225. These allow float rounding, but the
      // fourth tick must land on the target exactly.
      EXPECT_FLOAT_EQ(holder->opacity(), target * tick / 4) << tick;
    }
    AnimationTimerManager::instance()->tickAll();
    EXPECT_EQ(holder->opacity(), target);
    EXPECT_FALSE(holder->hasSnapshot());
    // JUCE does not draw what lies behind an opaque component. That suits the fade, while the
    // holder has a picture to show, and must end with it so the live parent shows through the dim.
    EXPECT_FALSE(holder->isOpaque());
    EXPECT_EQ(AnimationTimerManager::instance()->runningCount(), 0u);
    delete holder.getComponent();
    EXPECT_EQ(content_.getComponent(), nullptr) << "the holder owns its content";
  }
}

TEST_F(DimLayer, ClosesOnClickOrEscapeOnlyWhenClosableAndWheneverTheContentHides) {
  // A closable holder deletes itself inside mouseDown, so h must not be touched afterwards. The
  // callers look through a SafePointer, which turns null.
  auto click = [](FakeModalWindowHolder* h) {
    h->mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0, 0,
                                  0, 0, 0, h, h, {}, {}, {}, 1, false));
  };
  auto fixed = open(false, false, false);
  EXPECT_EQ(fixed->opacity(), 0.3f);
  EXPECT_FALSE(fixed->hasSnapshot());
  click(fixed.getComponent());
  EXPECT_FALSE(fixed->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
  ASSERT_NE(fixed.getComponent(), nullptr) << "not closable";
  // Hiding the content removes even a holder that refuses clicks and Escape, and the content goes
  // with it.
  content_->setVisible(false);
  EXPECT_EQ(fixed.getComponent(), nullptr);
  EXPECT_EQ(content_.getComponent(), nullptr);

  auto clicked = open(true, true, false);
  EXPECT_EQ(clicked->opacity(), 0.5f);
  click(clicked.getComponent());
  EXPECT_EQ(clicked.getComponent(), nullptr);
  EXPECT_EQ(content_.getComponent(), nullptr);

  auto escaped = open(true, false, false);
  EXPECT_FALSE(escaped->keyPressed(juce::KeyPress('a')));
  // The holder is gone when this call returns, yet the key still has to be reported as handled.
  EXPECT_TRUE(escaped->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
  EXPECT_EQ(escaped.getComponent(), nullptr);
  EXPECT_EQ(parent_.getNumChildComponents(), 0);
}

}  // namespace
}  // namespace vesk
