// The standalone program's own plain text button, a type of its own for its dialogs.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vesk {

class ZTextButton : public juce::TextButton {
 public:
  using juce::TextButton::TextButton;
};

}  // namespace vesk
