// Feeds markup to the small HTML view at a few widths and justifications and lays it out, fits
// its height and paints it. Any markup must lay out (with its error shown as text), never
// crash or reach one of the layout's own invariant checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/env.h"
#include "bas/string_utils.h"
#include "plugin/pico_html_component.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::initBaseLibrary();
  // Left alive: shutting the framework down from an exit handler would free its shutdown
  // list after that list's own static destruction.
  static auto* gui = new juce::ScopedJuceInitialiser_GUI();
  (void)gui;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the width and the vertical justification.
  const int width = (data[0] & 0x3f) * 8;
  const int justification = (data[0] & 0x40) != 0 ? juce::Justification::bottom
                                                  : juce::Justification::verticallyCentred;
  const std::string markup =
      vesk::sanitizeUtf8(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  vesk::PicoHtmlComponent html;
  html.setMargins(3, 5, 2, 4);
  html.setJustification(juce::Justification::left | justification);
  html.setSize(width, 120);
  html.setText(juce::String::fromUTF8(markup.data(), static_cast<int>(markup.size())));
  html.fitHeight();
  if (html.getWidth() > 0 && html.getHeight() > 0) {
    juce::Image image(juce::Image::ARGB, html.getWidth(), std::min(html.getHeight(), 400), true);
    juce::Graphics g(image);
    html.paint(g);
  }
  return 0;
}
