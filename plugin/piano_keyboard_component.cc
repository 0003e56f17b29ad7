/*
 * Shows a piano keyboard and turns mouse presses into engine events or the trigger messages of
 * MIDI mappings. Construction lays out the keys and cuts a picture for each look and colour. On
 * each tick, due key-ups are sent and the engine's status is read into the key flags;
 * updateKeyLooks then turns flags into a look and colour, which paint draws from the cache. Each
 * key remembers what its press sent, so its release sends the counterpart. The shared keyboard
 * state publishes the geometry to listeners and must outlive the component.
 */
#include "plugin/piano_keyboard_component.h"

#include <algorithm>
#include <cmath>

#include "bas/error.h"
#include "plugin/background_texture.h"
#include "plugin/xui.h"

namespace vesk {

namespace {

constexpr const char* kPianoKeyboardComponentSource = "plugin/piano_keyboard_component.cc";

// Shared by all keyboards and never cleared: once one has built its pictures, tick and paint may
// run.
bool imagesBuiltFlag = false;

bool isBlackNote(int note) {
  switch (note % 12) {
    case 1: case 3: case 6: case 8: case 10: return true;
    default: return false;
  }
}

// Tints of the white and the black keys per colour; zero alpha means none.
struct Tint {
  juce::Colour white, black;
};

// Colours 0 and 2 get no tint; 2 differs by starting from the black picture in buildImageCache.
Tint tintFor(int colour) {
  switch (colour) {
    case 1: return {juce::Colour(0x60000000), juce::Colour(0xc0a0a0a0)};
    case 3: return {juce::Colour(0x60800000), juce::Colour(0x60800000)};
    case 4: return {juce::Colour(0xf0f00000), juce::Colour(0xf0f00000)};
    case 5: return {juce::Colour(0xe0f06040), juce::Colour(0xe0f06040)};
    case 6: return {juce::Colour(0x00006400), juce::Colour(0x00006400)};
    case 7: return {juce::Colour(0xffc3a673), juce::Colour(0xffc3a673)};
    case 8: return {juce::Colour(0x60800000), juce::Colour(0x60800000)};
    case 9: return {juce::Colour(0x30000080), juce::Colour(0x30000080)};
    case 10: return {juce::Colour(0xffc5effd).withMultipliedBrightness(1.3f), juce::Colour()};
    case 11: return {juce::Colour(0xfff6a03d), juce::Colour(0xfff6a03d)};
    default: return {};
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

GraphicalKeyboardState::~GraphicalKeyboardState() {
  // Listeners are held as plain pointers, so each has to remove itself before the state goes.
  if (!listeners_.empty()) internalError(kPianoKeyboardComponentSource, 72);
}

bool GraphicalKeyboardState::hasListener(const Listener* listener) const {
  return std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end();
}

void GraphicalKeyboardState::addListener(Listener* listener) { listeners_.push_back(listener); }

void GraphicalKeyboardState::removeListener(Listener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void GraphicalKeyboardState::notifyListeners(const Listener* except) {
  // A callback may add or remove listeners, so the loop runs over a copy. The second look into the
  // live list skips those removed meanwhile; those added wait for the next round.
  const std::vector<Listener*> snapshot = listeners_;
  for (Listener* l : snapshot) {
    if (l != except && hasListener(l)) l->keyboardStateChanged();
  }
}

// ---------------------------------------------------------------------------------------------

PianoKeyboardComponent::PianoKeyboardComponent(KeyboardLink& link, const XUIElement& element)
    : XUISection(element), link_(link), state_(link.getKeyboardState()) {
  zoom_ = element.hierarchy() != nullptr ? element.hierarchy()->getZoom() : 1.0f;
  for (const char* name : {"btn_scroll_left", "btn_scroll_right"}) {
    auto button = std::make_unique<XUIButton>(element.findButton(name, false));
    button->addListener(this);
    addAndMakeVisible(*button);
    (std::string(name) == "btn_scroll_left" ? scrollLeft_ : scrollRight_) = std::move(button);
  }
  keysImage_ = element.getImage("keys", "", true);
  keysReversed_ = element.getImage("keys_reversed", "", true);
  keysBlack_ = element.getImage("keys_black", "", true);
  keysBlackMask_ = element.getImage("keys_bmask", "", true);
  keysWhiteMask_ = element.getImage("keys_wmask", "", true);
  // Has to be set before layOutKeys, which adds it to the position of each key.
  margin_ = n(1);
  layOutKeys();
  scroll_ = keys_[kFirstShownKey].x;
  setSize(element.getWidth(), element.getHeight());
  setOpaque(true);
  updateScrollButtons();

  // One state serves one keyboard at a time; a second is an internal error until the first is
  // destroyed.
  if (state_.present) internalError(kPianoKeyboardComponentSource, 52);
  if (state_.hasListener(this)) internalError(kPianoKeyboardComponentSource, 53);
  state_.present = true;
  state_.margin = margin_;
  state_.visibleWidth = getWidth() - 2 * margin_;
  state_.whiteKeyWidth = n(19);
  state_.scrollOffset = scroll_ - keys_[0].x;
  state_.addListener(this);
  state_.notifyListeners(this);
}

PianoKeyboardComponent::~PianoKeyboardComponent() {
  // Nothing the mouse started may keep sounding once the keyboard is gone.
  if (currentKey_ >= 0) release(keys_[static_cast<size_t>(currentKey_)]);
  // Quick clicks still waiting for their key-up would have got it from a later tick, and none
  // follows now.
  for (KeyInfo& k : keys_) {
    if (k.pendingRelease) sendKeyUp(k);
  }
  stopAnimation();
  state_.present = false;
  state_.removeListener(this);
  state_.notifyListeners(this);
}

int PianoKeyboardComponent::n(float v) const {
  // Each base size is rounded separately, so all white keys are equally wide and meet without
  // gaps: 19 at zoom 1.5 becomes 29.
  return static_cast<int>(std::round(v * zoom_));
}

void PianoKeyboardComponent::layOutKeys() {
  const int white = n(19);
  const int black = n(14);
  int whitesBefore = 0;
  for (int i = 0; i < kKeys; ++i) {
    KeyInfo& k = keys_[static_cast<size_t>(i)];
    k = KeyInfo();
    k.note = i;
    k.isBlack = isBlackNote(i);
    if (k.isBlack) {
      // A black key is centred on the boundary between its white neighbours. At zoom 1 with margin
      // 1, note 0 starts at 1, note 2 at 20, and note 1 at 1 + 19 - 7 = 13.
      k.x = margin_ + white * whitesBefore - black / 2;
      k.w = black;
      k.h = n(55);
    } else {
      k.x = margin_ + white * whitesBefore;
      k.w = white;
      k.h = n(100);
      k.leftNotch = i > 0 && isBlackNote(i - 1) ? black / 2 + 1 : 0;
      k.rightNotch = i < kKeys - 1 && isBlackNote(i + 1) ? black / 2 : 0;
      k.notchDepth = n(60);
      ++whitesBefore;
    }
    if (i > 0) {
      // The links point into keys_ itself, and resetting a key clears them, so the next key
      // restores the forward link after this one's reset.
      k.previous = &keys_[static_cast<size_t>(i - 1)];
      keys_[static_cast<size_t>(i - 1)].next = &k;
    }
  }
  buildImageCache();
  updateKeyLooks();
  startAnimation();
}

void PianoKeyboardComponent::buildImageCache() {
  // Cuts are made in the picture's own pixels, so a picture of a finer display scale is cut
  // at the same places.
  const struct {
    // Positions in the key picture at zoom 1; trim takes pixels off the width. Rows 0 to 2 are the
    // white looks and 3 to 5 the black ones, in the order updateKeyLooks chooses them.
    int from, to, height, trim;
  } looks[kLooks] = {{30, 49, 93, 0}, {68, 115, 93, 0}, {49, 68, 93, 0},
                     {115, 134, 60, 1}, {134, 153, 60, 1}, {153, 172, 60, 1}};
  for (int colour = 0; colour < kColours; ++colour) {
    const XUIImageLayer& base = colour == 2 ? keysBlack_ : keysImage_;
    // An Image is a shared handle, so tinting it without a copy would colour the original and
    // every later colour built from it.
    juce::Image picture = base.image.createCopy();
    const Tint tint = tintFor(colour);
    if (picture.isValid()) {
      juce::Graphics g(picture);
      for (const auto& [colourOf, mask] :
           {std::make_pair(tint.white, &keysWhiteMask_), std::make_pair(tint.black, &keysBlackMask_)}) {
        if (colourOf.getAlpha() == 0 || !mask->image.isValid()) continue;
        g.setColour(colourOf);
        // The last argument makes the mask's alpha act as a stencil for the current colour, so
        // only the keys it covers are tinted.
        g.drawImageAt(mask->image, 0, 0, true);
      }
    }
    const float scale = base.imageScale > 0 ? base.imageScale : 1.0f;
    for (int look = 0; look < kLooks; ++look) {
      const auto& l = looks[look];
      // Edges are zoomed and rounded first, then scaled to picture pixels. At zoom 1 and picture
      // scale 2, look 0 is cut at x 60, 38 wide and 186 high.
      const juce::Rectangle<int> cut(
          static_cast<int>(static_cast<float>(n(static_cast<float>(l.from))) * scale), 0,
          static_cast<int>(static_cast<float>(n(static_cast<float>(l.to)) - n(static_cast<float>(l.from)) - l.trim) * scale),
          static_cast<int>(static_cast<float>(n(static_cast<float>(l.height))) * scale));
      CachedImage& c = cache_[look][colour];
      c.image = picture.isValid() ? picture.getClippedImage(cut.getIntersection(picture.getBounds()))
                                  : juce::Image();
      c.scale = scale;
    }
  }
  imagesBuiltFlag = true;
}

bool PianoKeyboardComponent::imagesBuilt() { return imagesBuiltFlag; }

const juce::Image& PianoKeyboardComponent::keyImage(int look, int colour) const {
  if (look < 0 || look >= kLooks || colour < 0 || colour >= kColours)
    internalError(kPianoKeyboardComponentSource, 200);
  return cache_[look][colour].image;
}

int PianoKeyboardComponent::updateKeyLooks() {
  int changes = 0;
  for (KeyInfo& k : keys_) {
    // A key counts as down while its release ticks run, so a short note remains visible after it
    // has ended.
    const bool down = k.lit || k.releaseTicks > 0;
    // Later choices win: the base colour yields to 4 for a coloured key that is down, and both
    // yield to 11 for a mapped key. Note 15, playable and unmapped, is 2 when up.
    int colour = k.notPlayable ? 1 : (k.note >= 21 && k.note <= 108 ? 0 : 2);
    if (down && coloured_) colour = 4;
    if (k.mappingIndex >= 0) colour = 11;
    int look = 0;
    if (k.isBlack) {
      // A key's look also depends on its neighbour, the next key for a black one and the previous
      // white one for a white. One press can therefore change two pictures, so all keys are gone
      // over.
      const bool nextDown = k.next != nullptr && (k.next->lit || k.next->releaseTicks > 0);
      look = down ? 4 : (nextDown ? 5 : 3);
    } else if (down) {
      const KeyInfo* previousWhite = k.previous;
      while (previousWhite != nullptr && previousWhite->isBlack) previousWhite = previousWhite->previous;
      const bool previousDown =
          previousWhite != nullptr && (previousWhite->lit || previousWhite->releaseTicks > 0);
      look = previousDown ? 1 : 2;
    }
    if (colour != k.colour || look != k.look) {
      k.colour = colour;
      k.look = look;
      ++changes;
    }
  }
  return changes;
}

bool PianoKeyboardComponent::refreshFromParams() {
  AllUserParams& params = link_.getUIParams();
  // Held to the end of the function, because the status and mappings used below are references
  // into the shared parameters.
  AllUserParams::Lock lock(params, AllUserParams::kPartMappings | AllUserParams::kPartRuntime);
  const EngineStatus& status = params.status();
  // An unchanged count means the flags are current. The first call goes through regardless, as the
  // count may happen to equal the initial value.
  if (refreshedOnce_ && status.changeCount == lastStatusVersion_) return false;
  refreshedOnce_ = true;
  lastStatusVersion_ = status.changeCount;

  const MidiMappings& mappings = params.mappings();
  const int notesChannel = mappings.channel();
  // Channel 3 gives 0x0008, while a channel outside 0 to 15, such as -1, accepts all sixteen.
  const uint16_t channelMask =
      notesChannel < 0 || notesChannel > 15 ? 0xffff : static_cast<uint16_t>(1u << notesChannel);
  std::array<int, kKeys> mappingFor;
  mappingFor.fill(-1);
  const auto& entries = mappings.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const MidiMsg& trigger = entries[i].source;
    // Mapping sets come from files: a note outside the keyboard is no key of it.
    if (trigger.kind != MidiMsg::NoteOn || trigger.number < 0 || trigger.number >= kKeys) continue;
    if (trigger.channel == -1 || trigger.channel == notesChannel || notesChannel == -1) {
      // When several mappings use the same note, the last one wins.
      mappingFor[static_cast<size_t>(trigger.number)] = static_cast<int>(i);
    }
  }

  bool anyChange = false;
  const std::vector<uint32_t>* organKeys = status.keys.empty() ? nullptr : &status.keys[0];
  for (int note = 0; note < kKeys; ++note) {
    KeyInfo& k = keys_[static_cast<size_t>(note)];
    // Notes beyond the table count as having no organ key, which leaves them unplayable unless a
    // mapping uses them.
    const int organKey =
        static_cast<size_t>(note) < status.noteToKey.size() ? status.noteToKey[static_cast<size_t>(note)] : -1;
    const bool sounding = organKey >= 0 && organKeys != nullptr &&
                          static_cast<size_t>(organKey) < organKeys->size() &&
                          ((*organKeys)[static_cast<size_t>(organKey)] & EngineStatus::kKeyActiveNow) != 0;
    const int mapping = mappingFor[static_cast<size_t>(note)];
    // Notes 39 and 90 appear only while a mapping uses them. A hidden key is not lit, painted or
    // found by keyAt.
    const bool shown = mapping >= 0 || (note != 39 && note != 90);
    const bool lit = shown && (sounding || (link_.heldChannels(note) & channelMask) != 0);
    const bool notPlayable = organKey == -1 && mapping == -1;
    // A key that goes out stays drawn down for two more ticks. Taking the larger value keeps a
    // longer wait from a quick click, whose key-up depends on the same counter.
    if (k.lit && !lit) k.releaseTicks = std::max(k.releaseTicks, 2);
    if (k.lit != lit || k.shown != shown || k.notPlayable != notPlayable ||
        k.hasOrganKey != (organKey != -1) || k.mappingIndex != mapping) {
      anyChange = true;
    }
    k.lit = lit;
    k.shown = shown;
    k.notPlayable = notPlayable;
    k.hasOrganKey = organKey != -1;
    k.mappingIndex = mapping;
  }
  updateScrollButtons();
  return anyChange;
}

void PianoKeyboardComponent::updateScrollButtons() {
  if (scrollLeft_ != nullptr) scrollLeft_->setVisible(scrollButtonVisible(true));
  if (scrollRight_ != nullptr) scrollRight_->setVisible(scrollButtonVisible(false));
}

bool PianoKeyboardComponent::scrollButtonVisible(bool left) const {
  const KeyInfo& k = keys_[left ? kFirstShownKey : kLastFittingKey];
  const int right = scroll_ + getWidth() - 2 * margin_;
  // The button shows whenever the key at that end is not wholly in view.
  return !(k.x >= scroll_ && k.x + k.w <= right);
}

void PianoKeyboardComponent::tick() {
  if (!imagesBuiltFlag) return;
  bool anyChange = false;
  const bool coloured = link_.colouredKeys();
  if (coloured != coloured_) {
    coloured_ = coloured;
    anyChange = true;
  }
  // Counted down before the refresh, so a count that the refresh sets starts running at the next
  // tick.
  for (KeyInfo& k : keys_) {
    if (k.releaseTicks <= 0) continue;
    anyChange = true;
    if (--k.releaseTicks == 0 && k.pendingRelease) sendKeyUp(k);
  }
  if (refreshFromParams()) anyChange = true;
  if (anyChange) {
    updateKeyLooks();
    repaint();
  }
}

void PianoKeyboardComponent::changed() {
  updateKeyLooks();
  repaint();
}

int PianoKeyboardComponent::keyAt(juce::Point<int> point) const {
  // Key positions already include the margin and paint adds it once more, so it is taken off here.
  // With margin 1 and scroll 400, a key at 419 is painted from 20, and a click at 20 finds it.
  const int px = point.x - margin_;
  const int py = point.y;
  int white = -1, black = -1;
  for (const KeyInfo& k : keys_) {
    if (!k.shown) continue;
    if (px < k.x - scroll_ || px >= k.x + k.w - scroll_ || py < k.y || py >= k.y + k.h) continue;
    if (k.isBlack) {
      black = k.note;
    } else if (white < 0) {
      white = k.note;
    }
  }
  // Black keys lie over the white ones, so they win where both contain the point.
  return black >= 0 ? black : white;
}

void PianoKeyboardComponent::press(KeyInfo& k, const juce::MouseEvent& event) {
  // A key pressed again while its quick click still waits gives that click its key-up first.
  if (k.pendingRelease) {
    sendKeyUp(k);
    k.releaseTicks = 0;
  }
  k.pressY = event.getPosition().y;
  const bool playable = !k.notPlayable;
  if (playable) {
    k.pressTime = event.eventTime;
    k.sentKeyDown = false;
    k.sentTrigger = false;
    if (k.mappingIndex < 0) {
      EngineEvent down;
      down.type = EngineEvent::KeyDown;
      down.channel = eventChannel_;
      down.note = k.note;
      // The lower the key is struck, the higher the value: on a key 100 high, 50 pixels down gives
      // about 0.52, and from 97 down it is 1.
      down.value = juce::jlimit(0.0f, 1.0f,
                                static_cast<float>(k.pressY - k.y) / static_cast<float>(k.h - 3));
      down.time = 0;
      link_.sendEngineEvent(down);
      k.sentKeyDown = true;
    } else {
      AllUserParams& params = link_.getUIParams();
      AllUserParams::Lock lock(params, AllUserParams::kPartMappings);
      const auto& entries = params.mappings().entries();
      // The index dates from the last refresh and the mappings may have changed since, so it is
      // checked again under the lock.
      if (static_cast<size_t>(k.mappingIndex) < entries.size()) {
        // Keeping a copy lets the release use the same channel even if the mapping is changed
        // while the key is held.
        k.trigger = entries[static_cast<size_t>(k.mappingIndex)].source;
        k.sentTrigger = true;
      }
      if (k.sentTrigger) link_.sendMidiMessage(k.trigger);
    }
  }
  // Set for unplayable keys too, so that dragging within one does not press it again and again.
  currentKey_ = k.note;
  if (playable) k.lit = true;
}

// The release of what the press sent: the engine's key-up for a key-down, a Note Off for a
// mapping's trigger.
void PianoKeyboardComponent::sendKeyUp(KeyInfo& k) {
  k.pendingRelease = false;
  if (k.sentKeyDown) {
    EngineEvent up;
    up.type = EngineEvent::KeyUp;
    up.channel = eventChannel_;
    up.note = k.note;
    up.value = 0.0f;
    up.time = 0;
    link_.sendEngineEvent(up);
    // Clearing each flag after sending makes a second call harmless: no key-up goes out twice.
    k.sentKeyDown = false;
  }
  if (k.sentTrigger) {
    link_.sendMidiMessage(MidiMsg(MidiMsg::NoteOff, k.note, 64, 7, k.trigger.channel));
    k.sentTrigger = false;
  }
}

void PianoKeyboardComponent::release(KeyInfo& k) {
  // A key that became unplayable while held still has something sent and gets its release; one
  // that sent nothing is left alone.
  if (k.notPlayable && !k.sentKeyDown && !k.sentTrigger) return;
  sendKeyUp(k);
  // The key is drawn down until the next tick, which then redraws it up.
  k.releaseTicks = 1;
  k.lit = false;
}

void PianoKeyboardComponent::mouseDown(const juce::MouseEvent& event) {
  const juce::Point<int> p = event.getPosition();
  if (p.x < margin_ || p.x > getWidth() - margin_) return;
  const int note = keyAt(p);
  if (note < 0) return;
  // A second press (another button, another pointer) lets go of the key held so far, which
  // would otherwise never get its release.
  if (currentKey_ >= 0) release(keys_[static_cast<size_t>(currentKey_)]);
  press(keys_[static_cast<size_t>(note)], event);
  changed();
}

void PianoKeyboardComponent::mouseDrag(const juce::MouseEvent& event) {
  const int note = keyAt(event.getPosition());
  // Movement within one key changes nothing; crossing to another releases the old key before
  // pressing the new, and leaving the keys only releases.
  if (note == currentKey_) return;
  if (currentKey_ >= 0) release(keys_[static_cast<size_t>(currentKey_)]);
  if (note >= 0) {
    press(keys_[static_cast<size_t>(note)], event);
  } else {
    currentKey_ = -1;
  }
  changed();
}

void PianoKeyboardComponent::mouseUp(const juce::MouseEvent& event) {
  if (currentKey_ >= 0) {
    KeyInfo& k = keys_[static_cast<size_t>(currentKey_)];
    if (!k.notPlayable || k.sentKeyDown || k.sentTrigger) {
      if ((event.eventTime - k.pressTime).inMilliseconds() < kQuickClickMs) {
        // A quick click still sounds: its key-up follows a few ticks later.
        k.pendingRelease = true;
        // tick counts this down and sends the key-up at 0; a new press of the key or the
        // destructor sends it sooner.
        k.releaseTicks = kQuickClickTicks;
        k.lit = false;
      } else {
        release(k);
      }
    }
  }
  currentKey_ = -1;
  changed();
}

void PianoKeyboardComponent::mouseExit(const juce::MouseEvent& event) {
  if (currentKey_ < 0) return;
  // An exit reported while the pointer is still over the held key does not end the note.
  if (keyAt(event.getPosition()) == currentKey_) return;
  release(keys_[static_cast<size_t>(currentKey_)]);
  currentKey_ = -1;
  changed();
}

void PianoKeyboardComponent::mouseWheelMove(const juce::MouseEvent& event,
                                            const juce::MouseWheelDetails& wheel) {
  wheelToStep(wheel_, event, wheel);
}

void PianoKeyboardComponent::buttonClicked(juce::Button*) {}

void PianoKeyboardComponent::keyboardStateChanged() {
  if (updateKeyLooks() > 0) repaint();
}

void PianoKeyboardComponent::paint(juce::Graphics& g) {
  if (!imagesBuiltFlag) internalError(kPianoKeyboardComponentSource, 309);
  XUISection::paint(g);
  juce::Graphics::ScopedSaveState saved(g);
  // Keys scrolled partly out of view are cut off here and do not run into the margins.
  g.reduceClipRegion(margin_, 0, getWidth() - 2 * margin_ + 1, getHeight());
  const UIHierarchy* hierarchy = element().hierarchy();
  const float textureAmount = hierarchy != nullptr ? hierarchy->getTextureAmount() : 0.0f;
  // White keys go first, since the black ones overlap them.
  for (const bool blackPass : {false, true}) {
    for (const KeyInfo& k : keys_) {
      if (!k.shown || k.isBlack != blackPass) continue;
      ScaledImage image{keyImage(k.look, k.colour), cache_[k.look][k.colour].scale};
      if (!image.image.isValid() || image.scale < 1.0f) continue;
      if (textureAmount != 0.0f) {
        // Looks 1, 2 and 4 are the pressed ones, and their texture shifts by one pixel with the
        // key. Passing k.x without the scroll keeps a key's texture the same wherever it is
        // scrolled to.
        const int y = ((hierarchy->getTextureSeed() ^ 384) % 100) -
                      (k.look == 1 || k.look == 2 || k.look == 4 ? 1 : 0);
        image = applyBackgroundTexture(image, hierarchy->texture(), k.x, y, textureAmount);
      }
      const float x = static_cast<float>(margin_ + k.x - scroll_);
      const float y = static_cast<float>(k.y);
      if (image.scale != 1.0f) {
        g.drawImageTransformed(image.image,
                               juce::AffineTransform::scale(1.0f / image.scale).translated(x, y));
      } else {
        g.drawImageAt(image.image, static_cast<int>(x), static_cast<int>(y));
      }
    }
  }
}

}  // namespace vesk
