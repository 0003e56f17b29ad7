// One theme of the interface description: the folder of its images and colour file, its
// colours, and the theme whose images stand in for missing ones.
#pragma once

#include <map>

#include <juce_graphics/juce_graphics.h>

namespace vesk {

struct UITheme {
  // Names the theme and its folder "ui/<path>/"; themes are selected by exact path.
  juce::String path;
  std::map<juce::String, juce::Colour> colours;
  // An earlier theme, or null.
  const UITheme* fallback = nullptr;
  // Appended to the effects of images taken from the fallback theme.
  juce::String fallbackEffect;
};

}  // namespace vesk
