// A plain text button of the program's own type, for its dialogs and the notification box.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vesk {

class ZTextButton : public juce::TextButton {
 public:
  using juce::TextButton::TextButton;
};

}  // namespace vesk
