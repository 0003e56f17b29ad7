/*
 * Paints directly into the given graphics context and keeps no state between calls. The two panels
 * multiply their base sizes by the scale, while the row highlight takes its size from the list.
 */
#include "plugin/panel_frames.h"

#include <algorithm>
#include <cmath>

namespace vesk {

void PanelFrames::drawPanel(juce::Graphics& g, juce::Rectangle<int> area, float scale,
                            juce::Colour fill, juce::Colour outline) {
  // The frame is drawn outside the area, so the caller leaves room around it: at scale 2 it
  // reaches 5 pixels beyond each side.
  const float m = 2.5f * scale;
  const juce::Rectangle<float> r = area.toFloat().expanded(m);
  g.setColour(fill);
  g.fillRoundedRectangle(r, 6.0f * scale);
  g.setColour(outline);
  g.drawRoundedRectangle(r, 6.0f * scale, 0.4f * scale);
}

void PanelFrames::drawTitledPanel(juce::Graphics& g, juce::Rectangle<int> area, float scale,
                                  const juce::Font& font, const juce::String& title,
                                  juce::Colour fill, juce::Colour outline) {
  const int tw = static_cast<int>(std::ceil(font.getStringWidthFloat(title)));
  // Puts the title's baseline about on the area's top edge, so the tab rises above the area. With
  // y 40, ascent 12 and scale 1, the text starts at 28 and the tab at 23.
  const int top = static_cast<int>(area.getY() - font.getAscent());
  const float tabTop = top - 5.0f * scale;
  const int textX = static_cast<int>(area.getX() + 10.0f * scale);
  const float tabRight = textX + tw + 10.0f * scale;

  // The outline runs up round the title's tab and along the top of the area; drawn half a
  // pixel inside so the stroke stays within the area.
  const float x0 = area.getX() + 0.5f, x1 = area.getRight() - 0.5f;
  const float y0 = area.getY() + 0.5f, y1 = area.getBottom() - 0.5f;
  juce::Path outlinePath;
  outlinePath.startNewSubPath(x0, y1);
  outlinePath.lineTo(x0, tabTop + 0.5f);
  outlinePath.lineTo(tabRight - 0.5f, tabTop + 0.5f);
  outlinePath.lineTo(tabRight - 0.5f, y0);
  outlinePath.lineTo(x1, y0);
  outlinePath.lineTo(x1, y1);
  outlinePath.closeSubPath();
  // Fill and stroke share this one path, so they meet exactly, including at the inner corner
  // beside the tab.
  const juce::Path rounded = outlinePath.createPathWithRoundedCorners(6.5f * scale);
  g.setColour(fill);
  g.fillPath(rounded);
  g.setColour(outline);
  g.strokePath(rounded, juce::PathStrokeType(0.4f * scale));

  g.setColour(juce::Colour(0xff404040u));
  g.setFont(font);
  g.drawText(title, textX, top, tw, static_cast<int>(font.getHeight()),
             juce::Justification::centred, false);
}

void PanelFrames::drawListRowHighlight(juce::Graphics& g, juce::ListBox& list, int y,
                                       int height) {
  int width = list.getWidth();
  // Stays clear of a vertical scroll bar, which narrows the view but not the list.
  if (auto* viewport = list.getViewport()) width = std::min(width, viewport->getViewWidth() - 2);
  const int h = height != 0 ? height : list.getRowHeight();
  const juce::Colour grey(0xff808080u);
  g.setColour(grey.withAlpha(0.3f));
  g.fillRect(0, y, width, h);
  g.setColour(grey.withAlpha(0.45f));
  g.drawRect(0, y, width, h, 1);
}

}  // namespace vesk
