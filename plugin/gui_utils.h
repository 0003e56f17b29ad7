// Small services shared by the panels and windows: named owned components, user warnings,
// the overwrite question, opening a folder on the desktop, colour literals, the image
// cross-fade of animated buttons and the mouse-wheel step filter.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <juce_graphics/juce_graphics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/path.h"
#include "plugin/animation_timer.h"

namespace vesk {

// Components owned by name; an entry whose component was deleted elsewhere reads as empty.
class NamedComponents {
 public:
  NamedComponents() = default;
  ~NamedComponents() { deleteAll(); }
  NamedComponents(const NamedComponents&) = delete;
  NamedComponents& operator=(const NamedComponents&) = delete;

  // Deletes the live component held under `name` unless it is `component` itself, then
  // holds `component` (null leaves the entry empty).
  void set(const std::string& name, juce::Component* component);
  juce::Component* find(const std::string& name) const;
  void deleteAll();

 private:
  std::map<std::string, juce::Component::SafePointer<juce::Component>> entries_;
};

// Whether the desktop had at least one display when first asked; fixed for the process.
bool hasDisplay();

// Without a display the text goes to stderr; with one, the first 20 warnings of the process
// each show a message box and later ones are dropped.
void showWarning(const juce::String& text);
// Warnings raised while the program starts wait until its window is up: shown before it, the
// window would cover them. The program calls this once its window is shown; the waiting
// warnings then open in front of it, and later ones open at once.
void holdWarningsUntilStarted();
void releaseWarningsAfterStart();

// The user-visible text of `english` (marked for translation) in the user's language.
juce::String tr(const char* english);

// A length or position in whole pixels.
int nearest(float v);

// Opens the folder (made absolute; created with its parents first when `create`) in the
// desktop's file manager. False when the path is invalid or no file manager could be started.
bool revealInFileManager(const Path& path, bool create);

// True when `file` does not exist, else the user's answer to the overwrite question.
bool confirmOverwriteIfExists(const juce::File& file);
// Modal question; true for "Overwrite".
bool askOverwrite(const juce::File& file);

// "#RGB" (each digit in the high nibble), "#RRGGBB" or "#AARRGGBB". On failure false, and
// `out` is opaque blue so that a bad literal shows.
bool parseHexColour(const juce::String& text, juce::Colour& out);

// Mixes `other` into `image` in place; t = 1 keeps nearly `image`, t = 0 gives nearly
// `other`. Both ARGB and of one size.
void crossFadeImages(juce::Image& image, const juce::Image& other, float t);

struct WheelStepState {
  juce::Time time;
  float accumulated = 0.0f;
  int lastStep = 0;
};

// Turns wheel events into steps of -1, 0 or +1; a smooth wheel's small deltas accumulate
// over events at most 300 ms apart.
int wheelToStep(WheelStepState& state, const juce::MouseEvent& event,
                const juce::MouseWheelDetails& wheel);

// A dim layer over the whole of `parent` holding `content` in front of it, like a modal
// window without a window of its own. It deletes itself (and the content) when closed: by a
// click on the layer or Escape when `closable`, or whenever the content is hidden. With
// `animate` it fades in over four ticks of the animation clock from a picture of the parent.
class FakeModalWindowHolder : public juce::Component,
                              private juce::ComponentListener,
                              private AnimationTimer {
 public:
  FakeModalWindowHolder(juce::Component* parent, juce::Component* content, bool closable,
                        bool strongDim, bool restoreFocus, bool animate);
  ~FakeModalWindowHolder() override;

  float opacity() const { return opacity_; }
  bool hasSnapshot() const { return snapshot_ != nullptr; }

  void paint(juce::Graphics& g) override;
  void mouseDown(const juce::MouseEvent& event) override;
  bool keyPressed(const juce::KeyPress& key) override;

 private:
  void tick() override;
  void componentVisibilityChanged(juce::Component& component) override;
  float target() const { return strongDim_ ? 0.5f : 0.3f; }

  std::unique_ptr<juce::Image> snapshot_;
  juce::Component* content_;
  juce::Component::SafePointer<juce::Component> contentRef_;
  bool closable_;
  bool strongDim_;
  bool restoreFocus_;
  float opacity_ = 0.0f;
  juce::Component::SafePointer<juce::Component> previousFocus_;
};

}  // namespace vesk
