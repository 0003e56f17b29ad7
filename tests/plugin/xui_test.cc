/*
 * Checks the interface description: themes with fallbacks, element lookup, layout under zoom,
 * fonts, states, tooltips, image layers and the background texture. The fixture installs one
 * in-memory set of resources for the whole suite, and each test builds its own UIHierarchy on it,
 * so theme and zoom changes do not leak between tests. Tests start at the "panel" section, look up
 * elements from there and compare the results with numbers worked out from the description. The
 * final test feeds broken descriptions to child processes, because each one must stop the program
 * with a particular message.
 */
#include "plugin/xui.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bas/env.h"
#include "plugin/ui_res.h"
#include "tests/plugin/ui_fixtures.h"

namespace vesk {
namespace xui_test {

using test::ChildResult;
using test::runInChild;

// Three themes: "dark" falls back on "light", which falls back on "base".
const char* const kDescription = R"(<?xml version="1.0" encoding="UTF-8"?>
<tessivar-ui>
  <defs>
    <interface>
      <knob id="knob" width="30" height="20" font-size="12">
        <state name="off"><img mode="standard" img-src="off.png"/></state>
        <state name="on"/>
        <tooltip>class tip</tooltip>
      </knob>
      <plain id="plain" name="classname" width="8" height="9"/>
      <railcls id="railcls" x="20" width="150"/>
    </interface>
    <themes>
      <theme path="base"/>
      <theme path="light" fallback="base" fallback-effect="desaturate"/>
      <theme path="dark" fallback="light"/>
    </themes>
  </defs>
  <section id="panel" x="10" y="20" width="400" height="300">
    <section id="cell" x="1" y="2" width="1" height="1"/>
    <section id="far" x="2000000000" width="2000000000" height="1"/>
    <section id="left" x="3" y="0" width="3" height="3"/>
    <section id="right" x="6" y="0" width="3" height="3"/>
    <section name="box" x="100" y="50" width="200" height="100">
      <section name="row" x="1" y="1" width="10" height="10">
        <button id="deep" x="5" y="6" width="7" height="8"/>
      </section>
    </section>
    <hitarea x="7" y="7" width="50" height="50">
      <section id="spot" x="2" y="3" width="4" height="5"/>
    </hitarea>
    <section id="absolute" relative-to="ROOT" x="3" y="4" width="5" height="6"/>
    <section id="lost" relative-to="nowhere" x="3" y="4" width="5" height="6"/>
    <slider id="volume" x-rail="100" y="5" width="200" width-rail="300" height="40">
      <rail x="20" width="150" height="10"/>
      <button width="10" height="10"/>
    </slider>
    <slider id="classy" x-rail="100" width="200" width-rail="300" height="40">
      <rail class="railcls" height="10"/>
    </slider>
    <button id="knob1" class="KNOB" x="50" y="60">
      <state name="half"/>
      <tooltip theme="dark">dark tip</tooltip>
      <tooltip theme="dark light">both tip for %{PRODUCT_NAME} %{VERSION}</tooltip>
    </button>
    <section id="named-by-class" class="plain"/>
    <section name="twin" x="1" width="2" height="2"/>
    <section id="twin" x="2" width="2" height="2"/>
    <section id="big" width="10" height="10" font-size="0"/>
    <section id="stateless" width="10" height="10"><img mode="standard"/></section>
    <section id="layered" width="120" height="40">
      <background mode="highlight" img-src="knob.png"/>
      <background img-src="knob.png" stretch-to-fit="yes"/>
      <overlay mode="Standard" img-src="knob.png" img-effect="desaturate" stretch-to-fit="1"
               x="3"/>
      <anchored mode="standard" img-src="knob.png" x="3" y="5"/>
      <image name="pic" img-src="knob.png"/>
      <image name="nofile" img-src="missing.png"/>
      <ghost mode="standard"/>
    </section>
    <widget id="odd"/>
  </section>
</tessivar-ui>
)";

// The gaps are deliberate. knob.png (200 by 100) exists only under "base", so other themes get it
// through their fallback, and "missing.png" has no entry at all. "accent" is listed twice in one
// file to show which entry wins.
std::vector<std::pair<std::string, std::string>> fixtureEntries() {
  return {
      {"ui/interface.build.xml", kDescription},
      {"ui/base/colors.xml",
       R"(<colors><color name="accent" rgb="#123456"/><color name="shared" rgb="#fff"/>)"
       R"(<color name="accent" rgb="#123457"/></colors>)"},
      {"ui/light/colors.xml", R"(<colors><color name="shared" rgb="#80ff0000"/></colors>)"},
      {"ui/dark/colors.xml", R"(<colors><color name="own" rgb="#000001"/></colors>)"},
      {"ui/base/knob.png", test::pngBytes(test::solidImage(200, 100, juce::Colours::red))},
  };
}

class XuiTest : public ::testing::Test {
 protected:
  // The resources must be in place before any UIHierarchy is built, since its construction reads
  // the description and the colours.
  static void SetUpTestSuite() { scope_ = new test::InterfaceScope(fixtureEntries()); }
  static void TearDownTestSuite() { delete scope_; }
  void SetUp() override { ui_ = std::make_unique<UIHierarchy>(); }

  XUIElement panel() const { return XUIElement::root(ui_.get()).findSection("panel"); }

  static test::InterfaceScope* scope_;
  std::unique_ptr<UIHierarchy> ui_;
};
test::InterfaceScope* XuiTest::scope_ = nullptr;

TEST_F(XuiTest, ColoursFollowTheFallbackChainAndLiteralsPassThrough) {
  EXPECT_EQ(ui_->currentTheme().path, "base");
  ASSERT_EQ(ui_->themes().size(), 3u);
  // A fallback is resolved to the theme object itself, and it must be a theme listed earlier; the
  // error cases below include one that names a later theme.
  EXPECT_EQ(ui_->themes()[1]->fallback, ui_->themes()[0].get());
  EXPECT_EQ(ui_->themes()[1]->fallbackEffect, "desaturate");
  // The effect is not inherited: "dark" falls back on "light", which has "desaturate", yet its own
  // effect stays empty.
  EXPECT_EQ(ui_->themes()[2]->fallbackEffect, "");
  struct Case {
    const char* theme;
    const char* name;
    uint32_t argb;
  };
  // Six digits give an opaque colour, so #123456 becomes 0xff123456. With eight digits the first
  // pair is the alpha. Names go from the selected theme down the chain until one is found.
  const Case cases[] = {
      {"base", "accent", 0xff123457},  // a later entry of the same name replaces the first
      {"base", "shared", 0xfff0f0f0},  // #fff: each digit in the high nibble
      {"dark", "own", 0xff000001},
      {"dark", "shared", 0x80ff0000},  // from the fallback
      {"dark", "accent", 0xff123457},  // from the fallback's fallback
      {"light", "#80ff0000", 0x80ff0000},
      {"light", "#123456", 0xff123456},
  };
  for (const Case& c : cases) {
    ui_->selectTheme(c.theme, 0, 0.0f);
    EXPECT_EQ(ui_->getColour(c.name).getARGB(), c.argb) << c.theme << " " << c.name;
  }
}

TEST_F(XuiTest, UnknownColoursAreBlueAndWarnedAboutThreeTimesAProcess) {
  // The limit on warnings is counted per process and the output is compared as a whole, so this
  // runs in a child.
  const ChildResult r = runInChild([&] {
    for (const char* name : {"nope", "nada", "nil", "zilch"}) {
      if (ui_->getColour(name).getARGB() != 0xff0000ffu) std::abort();
    }
    // Five digits form no valid literal, so this also gives opaque blue. Like "zilch", it comes
    // after the third warning and prints nothing.
    if (ui_->getColour("#12345").getARGB() != 0xff0000ffu) std::abort();
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  EXPECT_EQ(r.err,
            "WARNING: missing colour nope\nWARNING: missing colour nada\n"
            "WARNING: missing colour nil\n");
}

TEST_F(XuiTest, LayoutTruncatesEachEdgeAtEveryZoom) {
  struct Case {
    const char* name;
    float zoom;
    juce::Rectangle<int> bounds, absolute;
  };
  // Edges are scaled and truncated, and the size is the difference between them. For "cell" at 1.5
  // the absolute left edge is 11 * 1.5 = 16.5, so 16, and the right edge is 12 * 1.5 = 18, which
  // makes the width 2. Neighbours therefore meet without a gap: "left" ends at 19 + 5 = 24, where
  // "right" begins. For "far" both horizontal edges saturate, so its width is 0.
  const Case cases[] = {
      {"cell", 1.0f, {1, 2, 1, 1}, {11, 22, 1, 1}},
      {"cell", 1.5f, {1, 3, 2, 1}, {16, 33, 2, 1}},
      {"cell", 2.0f, {2, 4, 2, 2}, {22, 44, 2, 2}},
      {"left", 1.5f, {4, 0, 5, 4}, {19, 30, 5, 4}},
      {"right", 1.5f, {9, 0, 4, 4}, {24, 30, 4, 4}},
      // Found three levels down, placed inside the section it was looked up from.
      {"deep", 1.0f, {5, 6, 7, 8}, {15, 26, 7, 8}},
      {"deep", 2.0f, {10, 12, 14, 16}, {30, 52, 14, 16}},
      // "ROOT" as reference makes the position absolute; an unknown one adds nothing.
      {"absolute", 1.0f, {-7, -16, 5, 6}, {3, 4, 5, 6}},
      {"lost", 1.0f, {-7, -16, 5, 6}, {3, 4, 5, 6}},
      // x-rail 100 minus the rail's x 20; width 200 + width-rail 300 - rail width 150.
      {"volume", 1.0f, {80, 5, 350, 40}, {90, 25, 350, 40}},
      {"volume", 1.5f, {120, 7, 525, 60}, {135, 37, 525, 60}},
      {"classy", 1.0f, {80, 0, 350, 40}, {90, 20, 350, 40}},
      {"knob1", 1.5f, {75, 90, 45, 30}, {90, 120, 45, 30}},
      // Absurd coordinates saturate instead of overflowing.
      {"far", 1.5f, {INT32_MAX, 0, 0, 1}, {INT32_MAX, 30, 0, 1}},
  };
  for (const Case& c : cases) {
    ui_->setZoom(c.zoom);
    XUIElement found;
    const juce::String name(c.name);
    // Each finder accepts only its own kind of element, so the name decides which one to call.
    // "deep" needs the recursive search because it sits inside "row" inside "box".
    if (name == "deep") {
      found = panel().findButton(name, true);
    } else if (name == "knob1") {
      found = panel().findButton(name);
    } else if (name == "volume" || name == "classy") {
      // "classy" must come out with the same x and width as "volume", although its rail takes x 20
      // and width 150 from the class "railcls".
      found = panel().findSlider(name);
    } else {
      found = panel().findSection(name);
    }
    EXPECT_EQ(found.getBounds(), c.bounds) << c.name << " at " << c.zoom;
    EXPECT_EQ(found.getAbsoluteBounds(), c.absolute) << c.name << " at " << c.zoom;
  }
}


TEST_F(XuiTest, LookupsMatchIdOrNameIgnoringCaseInDocumentOrder) {
  const XUIElement p = panel();
  EXPECT_EQ(p.displayName(), "panel");
  EXPECT_EQ(XUIElement::root(ui_.get()).displayName(), "ROOT");
  EXPECT_EQ(XUIElement::root(ui_.get()).kind(), XUIElement::Root);
  // The element named "twin" comes before the one with that id.
  EXPECT_EQ(p.findSection("TWIN").getBounds().getX(), 1);
  EXPECT_EQ(p.findSection("Cell").kind(), XUIElement::SectionLike);
  // The second argument asks for a recursive search. The third makes a failed search return an
  // empty element; without it a missing section stops the program.
  EXPECT_TRUE(p.findSection("deep-missing", true, true).isEmpty());
  // "row" is a child of "box", not of the panel, so only the recursive search on the next line
  // reaches it.
  EXPECT_TRUE(p.findSection("row", false, true).isEmpty());
  EXPECT_FALSE(p.findSection("row", true, true).isEmpty());
  // A class may name its elements.
  EXPECT_EQ(p.findSection("named-by-class").frames().back().name, "named-by-class");
  const XUIElement volume = p.findSlider("volume");
  // findChild() goes by tag, not by id or name, and gives an empty element when there is no such
  // child.
  EXPECT_EQ(volume.findChild("rail").kind(), XUIElement::SectionLike);
  EXPECT_EQ(volume.findChild("button").kind(), XUIElement::Button);
  EXPECT_TRUE(volume.findChild("hitarea").isEmpty());
  // The class's attributes stand in for missing own ones; the class-only read ignores own.
  const XUIElement knob = p.findButton("knob1");
  // The width is only in the class and x only on the element. The class-only read therefore
  // returns its default of -1 for x.
  EXPECT_EQ(knob.getIntAttribute("width"), 30);
  EXPECT_EQ(knob.getIntAttribute("x"), 50);
  EXPECT_EQ(knob.getClassIntAttribute("x", -1), -1);
  EXPECT_EQ(knob.getAttribute("font-size"), "12");
  // The element asks for class "KNOB" and gets the one with id "knob", so class lookup ignores
  // case too.
  EXPECT_EQ(knob.classDefinition()->getStringAttribute("id"), "knob");
}

TEST_F(XuiTest, AnElementInsideAnAnonymousFrameIsPlacedFromTheOrigin) {
  const XUIElement hit = panel().findChild("hitarea");
  EXPECT_EQ(hit.getBounds(), juce::Rectangle<int>(7, 7, 50, 50));
  // The hit area has neither id nor name. The result is the element's own x and y, without the 7,
  // 7 of the hit area or the 10, 20 of the panel.
  EXPECT_EQ(hit.findSection("spot").getAbsoluteBounds(), juce::Rectangle<int>(2, 3, 4, 5));
}

TEST_F(XuiTest, ScaleFactorsAreThoseOfTheZoomAtBuildTime) {
  ui_->setZoom(1.5f);
  const XUIElement cell = panel().findSection("cell");
  EXPECT_FLOAT_EQ(cell.scaleX(), 2.0f);  // trunc(18) - trunc(16.5) pixels for one unit
  // Vertically the same unit covers trunc(34.5) - trunc(33) = 1 pixel, so the two factors can
  // differ on one element.
  EXPECT_FLOAT_EQ(cell.scaleY(), 1.0f);
  ui_->setZoom(2.0f);
  // Bounds follow the current zoom, even for an element that was looked up at another one.
  EXPECT_EQ(cell.getBounds(), juce::Rectangle<int>(2, 4, 2, 2));
  EXPECT_FLOAT_EQ(cell.scaleX(), 2.0f);
  // Looked up at zoom 2: the edges 26 and 32 give 6 pixels for 3 units.
  EXPECT_FLOAT_EQ(panel().findSection("left").scaleX(), 2.0f);
}

TEST_F(XuiTest, FontsStatesAndStateChildren) {
  const XUIElement p = panel();
  ui_->setZoom(2.0f);
  // A font size of 0 counts as none given and falls back to 16, here doubled by the zoom. The
  // knob's 12 comes from its class and becomes 24.
  EXPECT_FLOAT_EQ(p.findSection("big").getFont().getHeight(), 32.0f);
  EXPECT_FLOAT_EQ(p.findButton("knob1").getFont().getHeight(), 24.0f);
  ui_->setZoom(1.0f);
  EXPECT_FLOAT_EQ(p.findSection("cell").getFont().getHeight(), 16.0f);

  // The stale entry shows that getStateNames() replaces the contents of the array and does not
  // append.
  juce::StringArray names{"stale"};
  const XUIElement knob = p.findButton("knob1");
  knob.getStateNames(names);
  // The states of the class come first, then the element's own.
  EXPECT_EQ(names, juce::StringArray({"off", "on", "half"}));
  EXPECT_EQ(knob.stateCount(), 3);
  const XUIElement big = p.findSection("big");
  big.getStateNames(names);
  // An element without states reports a single state with an empty name, so callers can loop over
  // states without a special case.
  EXPECT_EQ(names, juce::StringArray({""}));
  EXPECT_EQ(big.stateCount(), 1);

  // The "off" state is defined in the class alone, and its layers are still reached from the
  // element.
  XUIChildIterator off = knob.stateChildren("off");
  const juce::XmlElement* layer = off.next();
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->getStringAttribute("img-src"), "off.png");
  EXPECT_EQ(off.next(), nullptr);
  // "half" exists but has no children, so the walk ends at once.
  XUIChildIterator none = knob.stateChildren("half");
  EXPECT_EQ(none.next(), nullptr);
  // Without states the element's own children are walked directly.
  XUIChildIterator direct = p.findSection("stateless").stateChildren("");
  ASSERT_NE(direct.next(), nullptr);
  EXPECT_EQ(direct.next(), nullptr);
}

TEST_F(XuiTest, TooltipsPickTheLastMatchingThemeAndFillPlaceholders) {
  // The expected text is built from the program's own product name and version, so it stays right
  // when they change.
  const juce::String product = utf8ToString(productName(), false);
  const juce::String version = utf8ToString(versionString(false), false);
  struct Case {
    const char* theme;
    juce::String text;
  };
  // Under "base" neither themed tip matches, and the class's tip without a theme is used. "light"
  // matches only the second tip, through its list "dark light". Under "dark" both match and the
  // later one wins.
  const Case cases[] = {
      {"base", "class tip"},
      {"light", "both tip for " + product + " " + version},
      {"dark", "both tip for " + product + " " + version},
  };
  for (const Case& c : cases) {
    ui_->selectTheme(c.theme, 0, 0.0f);
    EXPECT_EQ(panel().findButton("knob1").getTooltipText(), c.text) << c.theme;
  }
  EXPECT_EQ(panel().findSection("cell").getTooltipText(), "");
  juce::String text = "a %{X} b %{X}";
  replacePlaceholder(text, "%{X}", "y");
  EXPECT_EQ(text, "a y b y");
  // The key is matched with its case, so the lower-case form finds nothing and the text stays as
  // it was.
  replacePlaceholder(text, "%{x}", "z");
  EXPECT_EQ(text, "a y b y");
}

// Counts theme changes, so a test can tell one notification from none or several.
class Follower : public ThemeListener {
 public:
  using ThemeListener::ThemeListener;
  void themeChanged() override { ++changes; }
  int changes = 0;
};

TEST_F(XuiTest, ThemeListenersHearSwitchesAndOutliveTheHierarchy) {
  auto a = std::make_unique<Follower>(ui_.get());
  Follower b(ui_.get());
  EXPECT_EQ(ui_->listenerCount(), 2u);
  ui_->selectTheme("dark", 0, 0.0f);
  ui_->selectTheme("dark", 0, 0.0f);  // nothing changed
  EXPECT_EQ(a->changes, 1);
  EXPECT_EQ(b.getTheme().path, "dark");
  // A texture-only change waits for the debounce timer.
  ui_->selectTheme("dark", 0, 0.5f);
  EXPECT_TRUE(ui_->textureChangePending());
  EXPECT_EQ(a->changes, 1);
  ui_->timerCallback();
  EXPECT_FALSE(ui_->textureChangePending());
  EXPECT_EQ(a->changes, 2);
  EXPECT_EQ(ui_->getTextureAmount(), 0.5f);
  a->detach();
  // A second detach does nothing; the count below drops by one only.
  a->detach();
  EXPECT_EQ(ui_->listenerCount(), 1u);
  a.reset();
  // `b` is still attached here. The hierarchy clears the listener's pointer as it goes, so `b` can
  // be destroyed afterwards.
  ui_.reset();
  EXPECT_EQ(b.hierarchy(), nullptr);  // its destruction touches nothing
}

TEST_F(XuiTest, ZoomRebuildsTheTextureOnlyWhenTheScaleChanges) {
  const int width = ui_->texture().width;
  EXPECT_EQ(width, BackgroundTexture::widthFor(1.0f));
  ui_->setZoom(2.0f);
  EXPECT_EQ(ui_->texture().width, BackgroundTexture::widthFor(2.0f));
  // Copying a juce::Image shares its pixels, and == compares the shared pixel object. Holding the
  // copy keeps that object alive, so a rebuilt image could not pass for it.
  const juce::Image before = ui_->texture().image;
  ui_->setZoom(2.0f);
  EXPECT_TRUE(ui_->texture().image == before);  // the same pixels object, not rebuilt
}

// The console holds the texture's image alone; each amount change builds it again from a
// fresh generation, pixel for pixel the texture a new generator renders.
TEST_F(XuiTest, TextureKeepsOnlyItsImageAndRebuildsItOnAnAmountChange) {
  EXPECT_EQ(ui_->texture().planeA.size(), 0u);
  EXPECT_TRUE(ui_->texture().tile.empty());
  for (float amount : {5.0f, 8.0f}) {
    SCOPED_TRACE(amount);
    ui_->selectTheme("dark", 3, amount);
    // In the second pass only the amount changes, and such a change waits for the timer, so the
    // callback is run by hand before the texture is read.
    ui_->timerCallback();
    const BackgroundTexture& t = ui_->texture();
    EXPECT_EQ(t.planeA.size() + t.planeB.size() + t.planeC.size(), 0u);
    EXPECT_TRUE(t.tile.empty());
    BackgroundTexture fresh;
    fresh.amount = amount;
    fresh.seed = 3;
    // The scale is taken from the texture under test, as the image size depends on it; amount and
    // seed repeat the values given to selectTheme().
    fresh.scale = t.scale;
    fresh.generate();
    fresh.render();
    ASSERT_EQ(t.image.getWidth(), fresh.image.getWidth());
    ASSERT_EQ(t.image.getHeight(), fresh.image.getHeight());
    const juce::Image::BitmapData a(t.image, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData b(fresh.image, juce::Image::BitmapData::readOnly);
    // Rows are compared one at a time, over width * 4 bytes, because a bitmap line may be followed
    // by padding with undefined contents.
    for (int y = 0; y < a.height; ++y)
      ASSERT_EQ(std::memcmp(a.getLinePointer(y), b.getLinePointer(y),
                            static_cast<size_t>(a.width) * 4),
                0)
          << "row " << y;
  }
}

TEST_F(XuiTest, LayersAreFoundByTagAndModeAndCarryTheirEffects) {
  const XUIElement e = panel().findSection("layered");
  // An empty wanted mode skips the layer that has one.
  const XUIImageLayer background = e.findLayer("background", "", "");
  EXPECT_EQ(background.source, "knob.png");
  EXPECT_EQ(background.effect, "stretch(-1:-1,120x40)");
  EXPECT_EQ(background.themePath, "base");
  EXPECT_TRUE(background.image.isValid());
  // The mode is matched without regard to case, and this layer asks for no stretching, so its
  // effect is empty.
  EXPECT_EQ(e.findLayer("background", "HIGHLIGHT", "").effect, "");
  // Only "x" given: the offset stays the image's centre.
  const XUIImageLayer overlay = e.findLayer("overlay", "standard", "");
  // The layer's own effect comes first and the stretch is appended after a semicolon. Both "yes"
  // and "1" switch stretching on.
  EXPECT_EQ(overlay.effect, "desaturate;stretch(-1:-1,120x40)");
  ASSERT_TRUE(overlay.image.isValid());
  EXPECT_EQ(overlay.offsetX, overlay.image.getWidth() / 2);
  EXPECT_EQ(overlay.offsetY, overlay.image.getHeight() / 2);
  const XUIImageLayer pic = e.getImage("pic", "mirror-x", true);
  EXPECT_EQ(pic.effect, "mirror-x");
  EXPECT_EQ(pic.image.getWidth(), 200);
  // Without an anchor the offset is the centre of the 200 by 100 image.
  EXPECT_EQ(pic.offsetX, 100);
  EXPECT_EQ(pic.offsetY, 50);
  ui_->setZoom(1.5f);
  const XUIImageLayer anchored = panel().findSection("layered").findLayer("anchored", "standard", "");
  // With both x and y given, the offset is the scaled anchor with its fraction cut off: 3 * 1.5 =
  // 4.5 gives 4, and 5 * 1.5 = 7.5 gives 7.
  EXPECT_EQ(anchored.offsetX, 4);
  EXPECT_EQ(anchored.offsetY, 7);
  // Missing optional layers and images are empty.
  for (const XUIImageLayer& empty :
       {e.findLayer("ghost", "standard", ""), e.findLayer("nothing", "", ""),
        e.getImage("nobody", "", false)}) {
    EXPECT_TRUE(empty.source.isEmpty() || empty.image.isNull());
    EXPECT_TRUE(empty.image.isNull());
    EXPECT_EQ(empty.offsetX, 0);
    EXPECT_EQ(empty.offsetY, 0);
  }
}

TEST_F(XuiTest, LayersReloadOnlyForAnotherTheme) {
  XUIImageLayer layer = panel().findSection("layered").getImage("pic", "", true);
  // Clearing the image makes a reload visible: it stays null if reloadForTheme() skips the work
  // and becomes valid if it loads.
  layer.image = juce::Image();
  layer.reloadForTheme(ui_->currentTheme());
  EXPECT_TRUE(layer.image.isNull());
  // "light" has no image of its own and takes the one of its fallback.
  layer.reloadForTheme(*ui_->themes()[1]);
  // The path records the theme that was asked for, not "base", where the file was found. That is
  // what a later call has to compare with.
  EXPECT_EQ(layer.themePath, "light");
  EXPECT_TRUE(layer.image.isValid());
}

// Each broken description stops the program with a message that says what is wrong.
TEST(XuiErrors, BrokenDescriptionsGiveClearErrors) {
  test::ensureJuceGui();
  const std::string good = kDescription;
  // Replaces the first occurrence only. `from` must occur in the description: otherwise find()
  // returns npos and std::string::replace() throws.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // `use` runs after the hierarchy is built. Cases that should already fail during construction
  // pass `none`; an empty `colours` means that no colour file is added.
  struct Case {
    const char* what;
    std::string description;
    std::string colours;
    std::function<void(UIHierarchy&)> use;
    std::string expected;
  };
  const auto none = [](UIHierarchy&) {};
  const Case cases[] = {
      {"empty", "", "", none, "could not load xml resources description. Please reinstall"},
      {"unparsable", "<tessivar-ui><defs>", "", none, "parse error for gui def: "},
      // Malformed UTF-8 at the very end once sent the framework's parser past the text.
      {"malformed UTF-8", "<tessivar-ui><defs x=\"\xff", "", none, "parse error for gui def: "},
      {"malformed UTF-8 in colours", good, "<colors><color name=\"\xff", [](UIHierarchy& ui) {
         // Unreadable colours leave the theme without colours of its own.
         ui.getColour("accent");
         // Unreadable colours are not fatal, so this case ends the child itself with a non-zero
         // status to satisfy the common check below. The warning is what it really tests.
         std::exit(3);
       },
       "WARNING: missing colour accent"},
      {"no defs", "<tessivar-ui/>", "", none, "no <defs> under <tessivar-ui>"},
      {"no themes", "<tessivar-ui><defs/></tessivar-ui>", "", none, "no <themes> under <defs>"},
      {"no theme", "<tessivar-ui><defs><themes/></defs></tessivar-ui>", "", none,
       "no <theme> under <themes>"},
      {"fallback gone", replace("<theme path=\"base\"/>", ""), "", none,
       "fallback theme not found: base"},
      {"later fallback", replace("fallback=\"base\"", "fallback=\"dark\""), "", none,
       "fallback theme not found: dark"},
      {"bad literal", good, R"(<colors><color name="x" rgb="#12"/></colors>)", none,
       "bad colour literal \"#12\" for colour \"x\" of theme \"base\""},
      {"missing class", replace("class=\"KNOB\"", "class=\"KNOBS\""), "",
       [](UIHierarchy& ui) { XUIElement::root(&ui).findSection("panel").findButton("knob1"); },
       "missing interface class KNOBS"},
      {"unknown tag", good, "",
       [](UIHierarchy& ui) { XUIElement::root(&ui).findSection("panel").findSection("odd"); },
       "element <widget> \"odd\" is not a section"},
      {"wrong kind", good, "",
       [](UIHierarchy& ui) { XUIElement::root(&ui).findSection("panel").findSlider("cell"); },
       "\"cell\" is a <section>, not a slider"},
      {"missing section", good, "",
       [](UIHierarchy& ui) { XUIElement::root(&ui).findSection("panel").findSection("x", true); },
       "missing section (recursive_search=1) x in panel"},
      {"missing button", good, "",
       [](UIHierarchy& ui) { XUIElement::root(&ui).findSection("panel").findButton("x"); },
       "missing button (recursive_search=0) x"},
      {"missing slider", good, "",
       [](UIHierarchy& ui) { XUIElement::root(&ui).findSection("panel").findSlider("x"); },
       "missing slider (recursive_search=0) x"},
      {"missing layer", good, "",
       [](UIHierarchy& ui) {
         // The overlay exists only with mode "Standard", so asking for "select" finds no layer.
         XUIElement::root(&ui).findSection("panel").findSection("layered").getLayer(
             "overlay", "select", "", true);
       },
       "Missing layer in layered: overlay:select:"},
      {"missing image", good, "",
       [](UIHierarchy& ui) {
         XUIElement::root(&ui).findSection("panel").findSection("layered").getImage("x", "", true);
       },
       "Missing image x in layered"},
      {"missing layer file", good, "",
       [](UIHierarchy& ui) {
         // The layer itself is found, but these containers hold no image files, so knob.png cannot
         // be loaded. The message differs from the one for a missing layer.
         XUIElement::root(&ui).findSection("panel").findSection("layered").getLayer(
             "anchored", "standard", "", true);
       },
       "Missing image file in layered: anchored:standard:"},
      {"missing image file", good, "",
       [](UIHierarchy& ui) {
         XUIElement::root(&ui).findSection("panel").findSection("layered").getImage("nofile", "",
                                                                                     true);
       },
       "Missing image file in layered/nofile"},
  };
  for (const Case& c : cases) {
    // Each case gets its own child process, because a description error ends the process that
    // meets it.
    const ChildResult r = runInChild([&] {
      std::vector<std::pair<std::string, std::string>> entries{
          {"ui/interface.build.xml", c.description}};
      if (!c.colours.empty()) entries.push_back({"ui/base/colors.xml", c.colours});
      // The container has to exist before UIRes is created, and UIRes before the hierarchy that
      // reads its description through it.
      test::ContainerScope container(entries);
      UIRes::createInstance();
      UIHierarchy ui;
      c.use(ui);
    });
    // Status 0 would mean that the body ran to its end without an error.
    EXPECT_FALSE(r.exited && r.exitStatus == 0) << c.what;
    // The program must exit in an orderly way with its message; death by a signal counts as a
    // failure even if the text was printed.
    EXPECT_FALSE(r.signaled) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.what << ": " << r.err;
  }
}

}  // namespace xui_test
}  // namespace vesk
