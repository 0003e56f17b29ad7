// The frames the option pages draw round their areas (a rounded panel, a panel with a title
// tab) and the highlight of a selected list row, all sized by the interface zoom.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vesk {

struct PanelFrames {
  static juce::Colour fillColour() { return juce::Colours::white; }
  static juce::Colour outlineColour() { return juce::Colours::black.withAlpha(0.5f); }

  static void drawPanel(juce::Graphics& g, juce::Rectangle<int> area, float scale,
                        juce::Colour fill, juce::Colour outline);
  // A panel whose top left carries a tab with the title.
  static void drawTitledPanel(juce::Graphics& g, juce::Rectangle<int> area, float scale,
                              const juce::Font& font, const juce::String& title,
                              juce::Colour fill, juce::Colour outline);
  // `height` 0 takes the list's row height.
  static void drawListRowHighlight(juce::Graphics& g, juce::ListBox& list, int y, int height);
};

}  // namespace vesk
