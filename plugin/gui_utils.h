// Small services shared by the panels and windows: named owned components, user warnings,
// the overwrite question, opening a folder on the desktop, colour literals, the image
// cross-fade of animated buttons and the mouse-wheel step filter.
#pragma once

#include <map>
#include <string>

#include <juce_graphics/juce_graphics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/path.h"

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

// Opens the folder (made absolute; created with its parents first when `create`) in the
// desktop's file manager. An invalid path is ignored.
void revealInFileManager(const Path& path, bool create);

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

}  // namespace vesk
