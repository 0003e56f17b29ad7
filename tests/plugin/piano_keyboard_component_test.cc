/*
 * Drives a PianoKeyboardComponent with hand-made mouse events and hand-called ticks, then checks
 * what it sends, how its keys look and which state it publishes. An XML description and drawn
 * sprite images serve as its resources and live for the whole suite, while each test gets its own
 * hierarchy, link and keyboard. The link records outgoing events as short texts and also owns the
 * parameters, the engine status and the keyboard state that the component works with. A test
 * therefore changes the link first, with locked data edited under its lock, then ticks the
 * keyboard, and only then reads keys or takes the recorded texts.
 */
#include "plugin/piano_keyboard_component.h"

#include <gtest/gtest.h>

#include "plugin/ui_res.h"
#include "plugin/xui.h"
#include "tests/eng/expect_fatal.h"
#include "tests/plugin/ui_fixtures.h"
#include "tests/support/snapshot.h"

namespace vesk {
namespace piano_keyboard_component_test {

// The keyboard section is 600 by 100 pixels. With a margin of 1 on either side that leaves the 598
// visible pixels and the key height of 100 that the layout test expects.
const char* const kDescription = R"(<?xml version="1.0" encoding="UTF-8"?>
<tessivar-ui>
  <defs><interface/><themes><theme path="k"/></themes></defs>
  <section id="front" width="620" height="120">
    <section id="keyboard" x="10" y="10" width="600" height="100">
      <image name="keys" img-src="keys.png"/>
      <image name="keys_reversed" img-src="keys.png"/>
      <image name="keys_black" img-src="keys_black.png"/>
      <image name="keys_bmask" img-src="keys_bmask.png"/>
      <image name="keys_wmask" img-src="keys_wmask.png"/>
      <button id="btn_scroll_left" x="0" y="0" width="10" height="20" naked="1"/>
      <button id="btn_scroll_right" x="590" y="0" width="10" height="20" naked="1"/>
    </section>
  </section>
</tessivar-ui>)";

// The sprite sheet: three white looks from x = 30 to 115, three black ones from 115 to 172.
juce::Image sheet(bool outOfRange) {
  // The image starts fully transparent, so whatever is not drawn below, such as the columns before
  // x = 30, stays clear.
  juce::Image image(juce::Image::ARGB, 172, 93, true);
  juce::Graphics g(image);
  // Only the white keys differ between the two sheets; the black ones are drawn alike in both.
  const juce::Colour ivory = outOfRange ? juce::Colour(0xffb0aca0) : juce::Colour(0xfff4efe2);
  // The first two looks are 19 pixels wide and the third is 47 (115 - 68). The layout test reads
  // both widths back through keyImage.
  const struct {
    int from, to;
    float shade;
  } whites[] = {{30, 49, 1.0f}, {49, 68, 0.85f}, {68, 115, 0.85f}};
  for (const auto& w : whites) {
    g.setColour(ivory.withMultipliedBrightness(w.shade));
    g.fillRect(w.from, 0, w.to - w.from, 93);
    g.setColour(juce::Colour(0xff6a6050));
    g.drawRect(w.from, 0, w.to - w.from, 93, 1);
  }
  // The black looks start 19 pixels apart and are drawn 18 wide, which leaves one clear column
  // after each. The middle one is brighter.
  const struct {
    int from;
    float shade;
  } blacks[] = {{115, 1.0f}, {134, 1.6f}, {153, 1.0f}};
  for (const auto& b : blacks) {
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff302a26).withMultipliedBrightness(b.shade),
                                           0, 0, juce::Colour(0xff0c0a08), 0, 60, false));
    // Starting 3 pixels above the image cuts off the rounded top corners, so the key has a square
    // top, and a rounded lower end at -3 + 63 = 60.
    g.fillRoundedRectangle(static_cast<float>(b.from), -3.0f, 18.0f, 63.0f, 2.0f);
  }
  return image;
}

// Paints columns from `from` up to but not including `to`, down to `height`, in solid white. The
// rest stays transparent, and the size must match the sheet for the columns to line up.
juce::Image mask(int from, int to, int height) {
  juce::Image image(juce::Image::ARGB, 172, 93, true);
  image.clear({from, 0, to - from, height}, juce::Colours::white);
  return image;
}

// Pairs each resource path with its bytes. The two masks meet at x = 115 without overlapping:
// white keys take 30 to 115 over the full 93 rows, black keys 115 to 172 over the upper 60.
std::vector<std::pair<std::string, std::string>> fixtureEntries() {
  return {
      {"ui/interface.build.xml", kDescription},
      {"ui/k/keys.png", test::pngBytes(sheet(false))},
      {"ui/k/keys_black.png", test::pngBytes(sheet(true))},
      {"ui/k/keys_wmask.png", test::pngBytes(mask(30, 115, 93))},
      {"ui/k/keys_bmask.png", test::pngBytes(mask(115, 172, 60))},
  };
}

// Records what the keyboard sends, in order, as short texts.
class RecordingLink : public KeyboardLink {
 public:
  // Any event that is not a KeyDown is written as "up". Velocities are kept for key-downs alone,
  // so velocities.back() belongs to the latest press.
  void sendEngineEvent(const EngineEvent& e) override {
    if (e.type == EngineEvent::KeyDown) {
      sent.push_back("down " + std::to_string(e.note));
      velocities.push_back(e.value);
    } else {
      sent.push_back("up " + std::to_string(e.note));
    }
    // These checks run on each event of each test, so a wrong channel or keyboard number fails
    // wherever it turns up.
    EXPECT_EQ(e.channel, 0);
    EXPECT_EQ(e.keyboard, -1);
  }
  // Writes kind, number, channel and value into one text, for example "midi on 90 ch2 v100". A
  // kind other than NoteOn reads "midi off".
  void sendMidiMessage(const MidiMsg& m) override {
    sent.push_back((m.kind == MidiMsg::NoteOn ? "midi on " : "midi off ") +
                   std::to_string(m.number) + " ch" + std::to_string(m.channel) + " v" +
                   std::to_string(m.value));
  }
  // Returns a bit mask with one bit per channel, so 1 << 3 means the note is held on channel 3. A
  // note without an entry gives 0, held nowhere.
  uint16_t heldChannels(int note) const override {
    const auto it = held.find(note);
    return it == held.end() ? 0 : it->second;
  }
  AllUserParams& getUIParams() override { return params; }
  GraphicalKeyboardState& getKeyboardState() override { return state; }
  bool colouredKeys() const override { return coloured; }

  // Organ keys for notes 10..115; `active` notes sound. Bumps the status version.
  void setOrgan(std::initializer_list<int> active = {}) {
    AllUserParams::Lock lock(params, AllUserParams::kPartRuntime);
    EngineStatus& s = params.status();
    // Replacing the whole row drops the notes of an earlier call, so setOrgan() without arguments
    // lets every engine key go.
    s.keys.assign(1, std::vector<uint32_t>(128, 0));
    // A note without an organ key is marked with -1, since 0 would be a valid key index.
    for (int n = 0; n < 128; ++n) s.noteToKey[static_cast<size_t>(n)] = n >= 10 && n <= 115 ? n : -1;
    for (int n : active) s.keys[0][static_cast<size_t>(n)] |= EngineStatus::kKeyActiveNow;
    ++s.changeCount;
  }
  // Adds a mapping whose source is the note itself with value 100. Both parts are locked because
  // the mappings and the status count change together. A channel of -1 stands for any channel.
  void addNoteMapping(int note, int channel) {
    AllUserParams::Lock lock(params, AllUserParams::kPartMappings | AllUserParams::kPartRuntime);
    MidiMapping m;
    m.source = MidiMsg(MidiMsg::NoteOn, note, 100, 7, static_cast<int8_t>(channel));
    params.mappings().setMapping(m, false);
    ++params.status().changeCount;
  }

  // Emptied by take(), unlike the velocities below, which pile up for the length of a test.
  std::vector<std::string> sent;
  std::vector<float> velocities;
  std::map<int, uint16_t> held;
  bool coloured = true;
  // Parameters and state belong to the link, not to the keyboard, so a test can still read them
  // after the keyboard is destroyed.
  AllUserParams params;
  GraphicalKeyboardState state;
};

// A fixed start time makes the gap between press and release exact, whatever the speed of the
// machine.
const juce::Time kT0(5000000);

// Holds the set-up shared by the tests, with helpers that turn a note into a point, a point into a
// mouse event, and recorded texts into a list to compare.
class PianoKeyboardTest : public ::testing::Test {
 protected:
  // The resources are built once for all tests, because drawing and encoding the images again for
  // each would gain nothing. TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    scope_ = new test::InterfaceScope(fixtureEntries(), test::InterfaceScope::kAnimationTimers);
  }
  static void TearDownTestSuite() { delete scope_; }
  // The organ's keys are filled in before make(), so the keyboard's first tick already finds them.
  void SetUp() override {
    ui_ = std::make_unique<UIHierarchy>();
    link_ = std::make_unique<RecordingLink>();
    link_->setOrgan();
    make();
  }
  // The keyboard must go first: its destructor still sends key-ups through the link and marks the
  // link's state as not present.
  void TearDown() override {
    keyboard_.reset();
    link_.reset();
    ui_.reset();
  }
  // Builds the new keyboard before the assignment drops an old one. Reset keyboard_ first, or two
  // of them share one link for a moment. The tick brings the keys up to date before a test looks
  // at them.
  void make() {
    keyboard_ = std::make_unique<PianoKeyboardComponent>(
        *link_, XUIElement::root(ui_.get()).findSection("front").findSection("keyboard"));
    keyboard_->tick();
  }

  // A point on the key, `y` pixels from its top, `dx` from its left edge.
  juce::Point<int> on(int note, int y, int dx = 3) const {
    const auto& k = keyboard_->key(note);
    // Key positions count along the whole strip, so the scroll is taken off and the margin added.
    // For note 40, where the scroll equals the key's x, the result is 1 + 0 + 3 = 4.
    return {keyboard_->margin() + k.x - keyboard_->scroll() + dx, y};
  }
  juce::MouseEvent at(juce::Point<int> p, int ms,
                      juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier) {
    // Event time and mouse-down time are the same here, and so are the two positions. How long a
    // key was held thus shows only in the difference between two separate events.
    const juce::Time when = kT0 + juce::RelativeTime::milliseconds(ms);
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), p.toFloat(), mods,
                            0.0f, 0.0f, 0.0f, 0.0f, 0.0f, keyboard_.get(), keyboard_.get(), when,
                            p.toFloat(), when, 1, false);
  }
  // Ticks are counted, not timed: no clock moves between them, so delays given in ticks can be
  // checked exactly.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) keyboard_->tick();
  }
  // Swapping leaves the link's list empty, so each call returns just what was sent since the one
  // before.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    std::swap(out, link_->sent);
    return out;
  }

  static test::InterfaceScope* scope_;
  std::unique_ptr<UIHierarchy> ui_;
  std::unique_ptr<RecordingLink> link_;
  std::unique_ptr<PianoKeyboardComponent> keyboard_;
};
test::InterfaceScope* PianoKeyboardTest::scope_ = nullptr;

using Events = std::vector<std::string>;

TEST_F(PianoKeyboardTest, LaysOutKeysAndPublishesTheWindow) {
  const auto& k = *keyboard_;
  EXPECT_EQ(k.margin(), 1);
  // The window opens with note 40 at its left edge.
  EXPECT_EQ(k.scroll(), k.key(40).x);
  EXPECT_EQ(k.key(60).w, 19);
  EXPECT_EQ(k.key(60).h, 100);
  EXPECT_EQ(k.key(61).w, 14);
  // A black key is 14 wide and starts 7 pixels before the next white one, so it covers half its
  // width on either side of the border. The notches cut from the neighbours are 7 and 8 pixels.
  EXPECT_EQ(k.key(61).x, k.key(62).x - 7);
  EXPECT_EQ(k.key(60).rightNotch, 7);
  EXPECT_EQ(k.key(62).leftNotch, 8);
  // Note 64 is an E, with no black key after it, so there is nothing to cut out on its right.
  EXPECT_EQ(k.key(64).rightNotch, 0);
  EXPECT_TRUE(link_->state.present);
  EXPECT_EQ(link_->state.whiteKeyWidth, 19);
  EXPECT_EQ(link_->state.visibleWidth, 598);
  EXPECT_EQ(link_->state.scrollOffset, k.key(40).x - k.key(0).x);
  // 30 white keys from 40 to 89 fit into 598 pixels: no scroll button shows.
  EXPECT_FALSE(k.scrollButtonVisible(true));
  // The sum is 30 x 19 = 570 pixels, 28 fewer than the window has.
  EXPECT_FALSE(k.scrollButtonVisible(false));
  // The first keyboard is still alive, so building a second on the same link must fail. The
  // expected text names a source line and has to follow when code moves in the component.
  test::expectInternalError([&] { make(); }, "plugin/piano_keyboard_component.cc:52");
  EXPECT_TRUE(PianoKeyboardComponent::imagesBuilt());
  EXPECT_EQ(k.keyImage(0, 0).getWidth(), 19);
  EXPECT_EQ(k.keyImage(1, 0).getWidth(), 47);
  EXPECT_EQ(k.keyImage(3, 0).getHeight(), 60);
  // Looks run from 0 to 5, three white and three black, so 6 is the first index out of range.
  test::expectInternalError([&] { k.keyImage(6, 0); }, "plugin/piano_keyboard_component.cc:200");
}

TEST_F(PianoKeyboardTest, ClicksSendKeyDownWithVelocityAndQuickClicksStillSound) {
  keyboard_->mouseDown(at(on(60, 20), 0));
  ASSERT_EQ(take(), (Events{"down 60"}));
  // Velocity grows with the depth of the click: y = 20 gives 20 / 97, about 0.21.
  EXPECT_FLOAT_EQ(link_->velocities.back(), 20.0f / 97.0f);
  EXPECT_TRUE(keyboard_->key(60).lit);
  EXPECT_EQ(keyboard_->key(60).look, 2);

  // Released within 29 ms: the key-up waits 8 ticks.
  keyboard_->mouseUp(at(on(60, 20), 29));
  EXPECT_TRUE(take().empty());
  ticks(7);
  EXPECT_TRUE(take().empty());
  ticks(1);
  EXPECT_EQ(take(), (Events{"up 60"}));

  // At 30 ms the release is at once.
  keyboard_->mouseDown(at(on(62, 99), 100));
  // At y = 99 the quotient 99 / 97 would pass 1, so the velocity stops at 1.
  EXPECT_FLOAT_EQ(link_->velocities.back(), 1.0f);
  keyboard_->mouseUp(at(on(62, 99), 130));
  EXPECT_EQ(take(), (Events{"down 62", "up 62"}));
  // An immediate release must not leave a pending one behind that would send a second key-up
  // later.
  ticks(10);
  EXPECT_TRUE(take().empty());
}

TEST_F(PianoKeyboardTest, MouseSequencesReleaseWhatTheyPressed) {
  struct Case {
    const char* what;
    std::function<void()> play;
    Events expected;
  };
  // The cases run one after another on the same keyboard, so each has to end with no key held. At
  // y = 80 a point lies below the black keys, at y = 30 it can hit one.
  const Case cases[] = {
      {"drag C4 to D4, release on D4",
       [&] {
         keyboard_->mouseDown(at(on(60, 80), 0));
         keyboard_->mouseDrag(at(on(60, 85, 10), 50));  // same key: nothing
         keyboard_->mouseDrag(at(on(62, 80), 60));
         keyboard_->mouseUp(at(on(62, 80), 200));
       },
       {"down 60", "up 60", "down 62", "up 62"}},
      {"drag over a black key",
       [&] {
         keyboard_->mouseDown(at(on(60, 30), 0));
         keyboard_->mouseDrag(at(on(61, 30), 50));
         keyboard_->mouseUp(at(on(61, 30), 200));
       },
       {"down 60", "up 60", "down 61", "up 61"}},
      {"leave the keyboard while holding",
       [&] {
         keyboard_->mouseDown(at(on(64, 80), 0));
         keyboard_->mouseExit(at(on(64, 80, 5), 10));  // still on the key: nothing
         // The point is below the 100 pixel high keyboard. The key-up comes without a tick
         // although only 20 ms have passed, so the wait for quick clicks does not apply to
         // leaving, and the later mouseUp adds nothing.
         keyboard_->mouseExit(at({300, 150}, 20));
         keyboard_->mouseUp(at({300, 150}, 40));
       },
       {"down 64", "up 64"}},
      {"drag below the keys lets go",
       [&] {
         keyboard_->mouseDown(at(on(65, 50), 0));
         keyboard_->mouseDrag(at(on(65, 150), 50));
         keyboard_->mouseUp(at(on(65, 150), 100));
       },
       {"down 65", "up 65"}},
      {"a second button while holding",
       [&] {
         keyboard_->mouseDown(at(on(60, 80), 0));
         // Only one key is held by the mouse at a time: a second press first lets go of 60, at
         // once, and then takes 67. The right button with shift presses like the left one.
         keyboard_->mouseDown(at(on(67, 80), 10, juce::ModifierKeys::rightButtonModifier |
                                                      juce::ModifierKeys::shiftModifier));
         keyboard_->mouseUp(at(on(67, 80), 100));
       },
       {"down 60", "up 60", "down 67", "up 67"}},
      {"re-press during a quick click's pending release",
       [&] {
         keyboard_->mouseDown(at(on(60, 80), 0));
         keyboard_->mouseUp(at(on(60, 80), 10));
         ticks(2);
         // Two of the eight waiting ticks have passed. The new press has to send the pending
         // key-up first and cancel the wait, or the ten ticks below would cut off the note now
         // held.
         keyboard_->mouseDown(at(on(60, 80), 100));
         ticks(10);
         keyboard_->mouseUp(at(on(60, 80), 600));
         ticks(10);
       },
       {"down 60", "up 60", "down 60", "up 60"}},
      {"margin and empty space press nothing",
       [&] {
         // x = 0 falls in the margin, and y = 100 is the first row below keys that fill rows 0 to
         // 99.
         keyboard_->mouseDown(at({0, 50}, 0));
         keyboard_->mouseDown(at({300, 100}, 10));
         keyboard_->mouseUp(at({300, 100}, 100));
       },
       {}},
  };
  for (const Case& c : cases) {
    // Drops whatever the ticks after the previous case may have sent.
    take();
    c.play();
    EXPECT_EQ(take(), c.expected) << c.what;
    EXPECT_EQ(keyboard_->currentKey(), -1) << c.what;
    // Ten ticks outlast the eight of a pending release, so no case leaks into the next.
    ticks(10);
  }

  // A drag does not stop at the window: past the right border it presses the keys beyond.
  keyboard_->mouseDown(at(on(88, 80), 0));
  // x = 630 is 629 pixels past the left edge of note 40, and 629 / 19 = 33.1 lands in the 34th
  // white key. Note 89 is the 30th.
  keyboard_->mouseDrag(at({keyboard_->getWidth() + 30, 80}, 50));
  const Events dragged = take();
  ASSERT_EQ(dragged.size(), 3u);
  EXPECT_EQ(dragged[1], "up 88");
  // Skips the five characters of "down " to read the note number.
  EXPECT_GT(std::stoi(dragged[2].substr(5)), 89);
  keyboard_->mouseUp(at({keyboard_->getWidth() + 30, 80}, 100));
}

TEST_F(PianoKeyboardTest, ColoursFollowOrganKeysMappingsAndPreference) {
  // Organ keys exist for notes 10..115.
  EXPECT_EQ(keyboard_->key(5).colour, 1);
  // Notes 15 and 110 do have an organ key, yet they are coloured apart from 60 in the middle.
  // Colour 1 goes to notes without a key.
  EXPECT_EQ(keyboard_->key(15).colour, 2);
  EXPECT_EQ(keyboard_->key(60).colour, 0);
  EXPECT_EQ(keyboard_->key(110).colour, 2);
  EXPECT_EQ(keyboard_->key(120).colour, 1);
  keyboard_->mouseDown(at(on(5, 50), 0));
  keyboard_->mouseUp(at(on(5, 50), 100));
  EXPECT_TRUE(take().empty());

  // The engine holds 60, MIDI input holds 62 on channel 3.
  link_->held[62] = 1 << 3;
  link_->setOrgan({60});
  ticks(1);
  EXPECT_TRUE(keyboard_->key(60).lit);
  EXPECT_TRUE(keyboard_->key(62).lit);
  // Colour 4 marks the sounding key while coloured keys are on. With the preference off the same
  // key falls back to colour 0, though the engine still holds it.
  EXPECT_EQ(keyboard_->key(60).colour, 4);
  EXPECT_EQ(keyboard_->key(60).look, 2);
  EXPECT_EQ(keyboard_->key(62).look, 1);  // down beside the pressed white key before it
  EXPECT_EQ(keyboard_->key(61).look, 5);  // black key before a pressed white one
  link_->coloured = false;
  ticks(1);
  EXPECT_EQ(keyboard_->key(60).colour, 0);

  // Let go by the engine: shown pressed for two more ticks.
  link_->setOrgan();
  link_->held.clear();
  ticks(1);
  // `lit` follows the engine at once while `look` lags behind, so the two have to be checked
  // apart.
  EXPECT_FALSE(keyboard_->key(60).lit);
  EXPECT_EQ(keyboard_->key(60).look, 2);
  ticks(2);
  EXPECT_EQ(keyboard_->key(60).look, 0);

  // Notes on another channel than the notes channel do not light.
  {
    AllUserParams::Lock lock(link_->params, AllUserParams::kPartMappings | AllUserParams::kPartRuntime);
    // With the channel set to 5, the bit for channel 3 no longer lights note 62 but the bit for
    // channel 5 does.
    link_->params.mappings().setChannel(5);
    ++link_->params.status().changeCount;
  }
  link_->held[62] = 1 << 3;
  ticks(1);
  EXPECT_FALSE(keyboard_->key(62).lit);
  link_->held[62] = 1 << 5;
  // No engine note is active after this call, so the light on 62 can only come from the held
  // channel.
  link_->setOrgan();
  ticks(1);
  EXPECT_TRUE(keyboard_->key(62).lit);
}

TEST_F(PianoKeyboardTest, MappedKeysSendTheMappingAndHiddenKeysShowWhenMapped) {
  // 39 and 90 are hidden: the white key under them answers.
  EXPECT_FALSE(keyboard_->key(39).shown);
  EXPECT_FALSE(keyboard_->key(90).shown);
  // The point is 5 pixels into a black key whose first 7 lie over the white key before it, which
  // is why 38 answers while 39 is hidden.
  EXPECT_EQ(keyboard_->keyAt(on(39, 20, 5)), 38);

  link_->addNoteMapping(39, -1);
  link_->addNoteMapping(90, 2);
  link_->addNoteMapping(-5, -1);   // a note below the keyboard is no key
  link_->addNoteMapping(300, -1);  // nor one above it
  ticks(1);
  EXPECT_TRUE(keyboard_->key(39).shown);
  EXPECT_EQ(keyboard_->key(39).colour, 11);
  EXPECT_EQ(keyboard_->keyAt(on(39, 20, 5)), 39);

  // 39 lies left of the window; 90 is inside it.
  EXPECT_TRUE(keyboard_->key(90).shown);
  keyboard_->mouseDown(at(on(90, 20, 5), 0));
  keyboard_->mouseUp(at(on(90, 20, 5), 100));
  // A mapped key plays the note, channel and value of its mapping. The value is the mapping's 100,
  // not one worked out from the click at y = 20, and the note-off carries 64.
  EXPECT_EQ(take(), (Events{"midi on 90 ch2 v100", "midi off 90 ch2 v64"}));
  // A quick click on a mapped key releases its note a few ticks later too.
  keyboard_->mouseDown(at(on(90, 20, 5), 200));
  keyboard_->mouseUp(at(on(90, 20, 5), 210));
  EXPECT_EQ(take(), (Events{"midi on 90 ch2 v100"}));
  ticks(8);
  EXPECT_EQ(take(), (Events{"midi off 90 ch2 v64"}));
}

TEST_F(PianoKeyboardTest, GoingAwayReleasesHeldAndPendingKeys) {
  keyboard_->mouseDown(at(on(60, 80), 0));
  keyboard_->mouseUp(at(on(60, 80), 5));  // pending
  keyboard_->mouseDown(at(on(64, 80), 100));
  // Throws away the key-downs, so the list after the reset holds only what the destructor sends:
  // one pending release and one held key.
  take();
  keyboard_.reset();
  Events after = take();
  // Sorted because the order in which the destructor releases keys is left open.
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (Events{"up 60", "up 64"}));
  EXPECT_FALSE(link_->state.present);
  make();
  EXPECT_TRUE(link_->state.present);
}

TEST_F(PianoKeyboardTest, SnapshotShowsTheWindowOfKeys) {
  // Sounding white and black keys and a mapped one are put into the same picture.
  link_->setOrgan({48, 52, 55, 60, 61});
  link_->addNoteMapping(72, -1);
  ticks(1);
  const juce::Image shot = keyboard_->createComponentSnapshot(keyboard_->getLocalBounds(), true, 1.0f);
  EXPECT_TRUE(test::writeSnapshotIn("plugin", shot, "piano_keyboard.png"));
  // A pressed key is tinted, a key at rest is not.
  EXPECT_NE(shot.getPixelAt(on(60, 80).x + 4, 80), shot.getPixelAt(on(62, 80).x + 4, 80));
}

}  // namespace piano_keyboard_component_test
}  // namespace vesk
