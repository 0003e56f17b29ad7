/*
 * Shared helpers of the windows and panels, mostly independent of one another. Warnings pass one
 * process-wide count and, while start-up holds them, wait in a list that is emptied on release.
 * The colour parser, the cross-fade and the wheel filter work on the caller's data, the last
 * keeping its memory in a state the caller owns. The fake modal window must be created with new
 * and owns its content, and its ways of closing all end in delete this.
 */
#include "plugin/gui_utils.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "bas/env.h"
#include "bas/error.h"
#include "bas/i18n.h"

namespace vesk {

void NamedComponents::set(const std::string& name, juce::Component* component) {
  auto& entry = entries_[name];
  // Setting the component already held must not delete it. Null is let through, as it has to clear
  // the entry.
  if (entry.getComponent() == component && component != nullptr) return;
  if (juce::Component* old = entry.getComponent()) {
    delete old;
    // The entry is a SafePointer, which turns null when its component dies; one that is still set
    // means the deletion went wrong.
    if (entry.getComponent() != nullptr) internalError("plugin/gui_utils.cc", 172);
  }
  entry = component;
}

juce::Component* NamedComponents::find(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.getComponent();
}

void NamedComponents::deleteAll() {
  for (auto& entry : entries_) delete entry.second.getComponent();
  entries_.clear();
}

bool hasDisplay() {
  static const bool present = juce::Desktop::getInstance().getDisplays().displays.size() > 0;
  return present;
}

namespace {
// Only the program holds its start-up warnings (it releases them); elsewhere nothing waits.
bool& holdingWarnings() {
  static bool holding = false;
  return holding;
}
juce::StringArray& heldWarnings() {
  static juce::StringArray held;
  return held;
}
}  // namespace

void holdWarningsUntilStarted() { holdingWarnings() = true; }

void showWarning(const juce::String& text) {
  if (!hasDisplay()) {
    std::fprintf(stderr, "WARNING: %s\n", text.toRawUTF8());
    return;
  }
  static std::atomic<int> shown{0};
  // Counted before the hold is checked, so held warnings use up the same 20: the twentieth call
  // gets 19 and is shown, the next gets 20 and is dropped.
  if (shown.fetch_add(1) >= 20) return;
  if (holdingWarnings()) {
    heldWarnings().add(text);
    return;
  }
  const juce::String title = juce::String::fromUTF8(productNameWithTag().c_str()) + " v." +
                             juce::String::fromUTF8(versionString(false).c_str()) + " warning";
  juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, title, text);
}

void releaseWarningsAfterStart() {
  holdingWarnings() = false;
  // Copied and emptied before the first box opens, so a warning raised meanwhile cannot change the
  // list being walked. These were counted when raised and so do not go through showWarning again.
  const juce::StringArray held = heldWarnings();
  heldWarnings().clear();
  for (const juce::String& text : held) {
    const juce::String title = juce::String::fromUTF8(productNameWithTag().c_str()) + " v." +
                               juce::String::fromUTF8(versionString(false).c_str()) + " warning";
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, title, text);
  }
}

bool revealInFileManager(const Path& path, bool create) {
  Path p = path;
  p.makeAbsolute();
  if (!p.isValid()) return false;
  if (create) p.createDirectories();
  return openUrl("file://" + p.str());
}

juce::String tr(const char* english) {
  return juce::String::fromUTF8(translate(std::string("@QUIL$\tST$\t") + english).c_str());
}

int nearest(float v) { return static_cast<int>(std::lround(v)); }

bool askOverwrite(const juce::File& file) {
  // The name goes in after the translation, so a translated sentence may put it anywhere but must
  // keep the FLNM mark.
  const juce::String message =
      tr("There's already a file called: FLNM")
          .replace("FLNM", "\n\n" + file.getFullPathName() + "\n") +
      "\n" + tr("Are you sure you want to overwrite it?");
  return juce::AlertWindow::showOkCancelBox(juce::MessageBoxIconType::WarningIcon,
                                            tr("File already exists"), message, tr("Overwrite"),
                                            tr("Cancel"));
}

bool confirmOverwriteIfExists(const juce::File& file) {
  return !file.exists() || askOverwrite(file);
}

bool parseHexColour(const juce::String& text, juce::Colour& out) {
  out = juce::Colour(0xff0000ffu);
  if (text.isEmpty() || !text.startsWithChar('#')) return false;
  const juce::String digits = text.substring(1);
  // getHexValue32 skips characters that are not hex digits, so they have to be refused here. A
  // lone # passes this test and fails on its length.
  if (!digits.containsOnly("0123456789abcdefABCDEF")) return false;
  const uint32_t n = static_cast<uint32_t>(digits.getHexValue32());
  switch (digits.length()) {
    // For example, #1af gives ff10a0f0 and #fff gives fff0f0f0, a little short of white.
    case 3:
      out = juce::Colour(0xff000000u | ((n >> 8) & 0xf) * 0x100000u | ((n >> 4) & 0xf) * 0x1000u |
                         (n & 0xf) * 0x10u);
      return true;
    case 6:
      out = juce::Colour(0xff000000u | n);
      return true;
    case 8:
      out = juce::Colour(n);
      return true;
    default:
      return false;
  }
}

void crossFadeImages(juce::Image& image, const juce::Image& other, float t) {
  if (image.getWidth() != other.getWidth() || image.getHeight() != other.getHeight())
    internalError("plugin/gui_utils.cc", 23);
  if (image.getFormat() != juce::Image::ARGB || other.getFormat() != juce::Image::ARGB)
    internalError("plugin/gui_utils.cc", 54);
  if (!image.isValid()) return;
  // t has to lie between 0 and 1, else b, being unsigned, wraps. The weights f and g follow
  // squares: at t = 0.5, a is 127 and b is 128, giving 65 and 64 out of 256.
  const uint32_t a = static_cast<uint32_t>(static_cast<int>(t * 255.0f));
  const uint32_t b = 255 - a;
  const uint32_t f = ((b * b / 256) & 0xff) + 1;
  const uint32_t g = ((a * a / 256) & 0xff) + 1;
  juce::Image::BitmapData dst(image, juce::Image::BitmapData::readWrite);
  const juce::Image::BitmapData src(other, juce::Image::BitmapData::readOnly);
  for (int y = 0; y < image.getHeight(); ++y) {
    for (int x = 0; x < image.getWidth(); ++x) {
      uint8_t* p = dst.getPixelPointer(x, y);
      const uint8_t* q = src.getPixelPointer(x, y);
      const uint32_t ap = p[3], aq = q[3];
      // A pixel that is clear in one image fades alone: at t = 0.5 a byte of 200 from other
      // becomes 200 * 65 / 256 = 50. Keeping these cases apart also keeps the divisions by ap and
      // aq below from meeting zero.
      if (ap == 0) {
        for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(q[c] * f / 256);
      } else if (aq == 0) {
        for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(p[c] * g / 256);
      } else {
        // For two opaque pixels the weights come to 255 * b and 255 * a, a linear mix: at t = 0.5,
        // q = 200 and p = 100 give 149.
        const uint32_t wq = b * b + ap * a * b / aq;
        const uint32_t wp = a * a + aq * a * b / ap;
        const uint32_t alpha = (aq * b + ap * a) / 256;
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((wq * q[c] + wp * p[c]) / 65536);
        p[3] = static_cast<uint8_t>(alpha);
      }
    }
  }
}

int wheelToStep(WheelStepState& state, const juce::MouseEvent& event,
                const juce::MouseWheelDetails& wheel) {
  const juce::Time previous = state.time;
  state.time = event.eventTime;
  state.lastStep = 0;
  const float delta = wheel.deltaY;
  if (!wheel.isSmooth) {
    if (delta == 0.0f) return 0;
    state.accumulated = 0.0f;
    state.lastStep = delta > 0.0f ? 1 : -1;
    return state.lastStep;
  }
  const bool recent = (state.time - previous).inMilliseconds() <= 300;
  float total = (recent ? state.accumulated : 0.0f) + delta;
  // The wheel has turned round: 0.08 gathered and then -0.03 leaves 0.05, against the movement, so
  // both are dropped and counting starts afresh.
  if ((delta > 0.0f && total < 0.0f) || (delta < 0.0f && total > 0.0f)) {
    state.accumulated = 0.0f;
    return 0;
  }
  if (total <= -0.1f) {
    total += 0.1f;
    state.accumulated = total < -0.05f ? 0.0f : total;
    state.lastStep = -1;
  } else if (total >= 0.1f) {
    // A step costs 0.1 and a small rest carries over: two deltas of 0.06 step once and keep 0.02.
    // A rest above 0.05 is dropped, so one jump of 0.3 is still a single step.
    total -= 0.1f;
    state.accumulated = total > 0.05f ? 0.0f : total;
    state.lastStep = 1;
  } else {
    state.accumulated = total;
  }
  return state.lastStep;
}

FakeModalWindowHolder::FakeModalWindowHolder(juce::Component* parent, juce::Component* content,
                                             bool closable, bool strongDim, bool restoreFocus,
                                             bool animate)
    : content_(content),
      contentRef_(content),
      closable_(closable),
      strongDim_(strongDim),
      restoreFocus_(restoreFocus),
      previousFocus_(juce::Component::getCurrentlyFocusedComponent()) {
  setBounds(0, 0, parent->getWidth(), parent->getHeight());
  addAndMakeVisible(content_);
  content_->setFocusContainerType(juce::Component::FocusContainerType::focusContainer);
  // Registered after the content was made visible, because a visibility change reported to this
  // listener deletes the holder.
  content_->addComponentListener(this);
  if (animate) {
    opacity_ = 0.0f;
    // Taken before the layer joins the parent, so it is not in its own picture.
    snapshot_ = std::make_unique<juce::Image>(
        parent->createComponentSnapshot(parent->getLocalBounds(), true, 1.0f));
    setOpaque(true);
    startAnimation();
  } else {
    opacity_ = target();
  }
  parent->addAndMakeVisible(this);
  if (restoreFocus_) content_->grabKeyboardFocus();
}

FakeModalWindowHolder::~FakeModalWindowHolder() {
  if (restoreFocus_ && previousFocus_ != nullptr) previousFocus_->grabKeyboardFocus();
  // The reference is null when the content was deleted elsewhere. Otherwise listening ends first,
  // so that the dying content cannot call back into this object.
  if (contentRef_ != nullptr) {
    content_->removeComponentListener(this);
    delete content_;
  }
  snapshot_.reset();
  stopAnimation();
}

void FakeModalWindowHolder::tick() {
  // The strong dim of 0.5 goes 0.125, 0.25, 0.375 and then lands on 0.5, where the picture is
  // freed and the live parent shows through.
  const float next = opacity_ + target() / 4.0f;
  if (next < target()) {
    opacity_ = next;
  } else {
    opacity_ = target();
    stopAnimation();
    snapshot_.reset();
    setOpaque(false);
  }
  repaint();
}

void FakeModalWindowHolder::paint(juce::Graphics& g) {
  if (snapshot_ != nullptr) g.drawImageAt(*snapshot_, 0, 0);
  g.fillAll(juce::Colours::black.withAlpha(opacity_));
}

void FakeModalWindowHolder::mouseDown(const juce::MouseEvent&) {
  if (closable_) delete this;
}

bool FakeModalWindowHolder::keyPressed(const juce::KeyPress& key) {
  if (!closable_ || key.getKeyCode() != juce::KeyPress::escapeKey) return false;
  // Nothing after this may touch a member, as the object no longer exists.
  delete this;
  return true;
}

void FakeModalWindowHolder::componentVisibilityChanged(juce::Component&) { delete this; }

}  // namespace vesk
