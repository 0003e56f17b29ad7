// Draws the console's artwork: every image the interface description names, each as a PNG at
// its size in description units and as its ",x2" twin at twice that, into OUTPUT/ui/default/.
// Both sizes come from one drawing. Deterministic: same program, same bytes.
//
// Usage: uiart OUTPUT_FOLDER

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include <juce_graphics/juce_graphics.h>

namespace {

using juce::Colour;
using juce::Graphics;

// One accent over a cool charcoal console.
const Colour kAccent(0xffe3a740);
const Colour kPanelTop(0xff30353d);
const Colour kPanelBottom(0xff1f2227);
const Colour kWell(0xff171a1e);
const Colour kLabel(0xffc8ccd2);
const Colour kLabelDim(0xff8a9099);
const Colour kEdgeLight(0x22ffffff);
const Colour kEdgeDark(0x66000000);

std::string gOutput;
int gWritten = 0;

juce::Font font(float height, bool bold = false) {
  return juce::Font("DejaVu Sans", height, bold ? juce::Font::bold : juce::Font::plain);
}

juce::Font serif(float height) {
  return juce::Font("DejaVu Serif", height, juce::Font::bold);
}

void write(const std::string& name, int w, int h, const std::function<void(Graphics&)>& draw) {
  for (int scale = 1; scale <= 2; ++scale) {
    juce::Image image(juce::Image::ARGB, w * scale, h * scale, true);
    {
      Graphics g(image);
      g.setImageResamplingQuality(Graphics::highResamplingQuality);
      g.addTransform(juce::AffineTransform::scale(static_cast<float>(scale)));
      draw(g);
    }
    const std::string file = gOutput + "/ui/default/" + name + (scale == 2 ? ",x2" : "") + ".png";
    juce::File out(file);
    out.deleteFile();
    juce::FileOutputStream stream(out);
    juce::PNGImageFormat png;
    if (stream.failedToOpen() || !png.writeImageToStream(image, stream)) {
      std::fprintf(stderr, "uiart: cannot write %s\n", file.c_str());
      std::exit(1);
    }
    ++gWritten;
  }
}

// Text with a faint engraving shadow under it.
void engrave(Graphics& g, const juce::String& text, juce::Rectangle<float> area,
             const juce::Font& f, Colour colour, juce::Justification j) {
  g.setFont(f);
  g.setColour(juce::Colours::black.withAlpha(0.55f));
  g.drawText(text, area.translated(0.0f, 1.0f), j, false);
  g.setColour(colour);
  g.drawText(text, area, j, false);
}

// A raised plate: a soft vertical gradient, a light top edge and a dark bottom edge.
void plate(Graphics& g, juce::Rectangle<float> r, float radius, Colour top, Colour bottom) {
  g.setGradientFill(juce::ColourGradient(top, 0, r.getY(), bottom, 0, r.getBottom(), false));
  g.fillRoundedRectangle(r, radius);
  g.setColour(kEdgeDark);
  g.drawRoundedRectangle(r.reduced(0.5f), radius, 1.0f);
  g.setColour(kEdgeLight);
  g.drawLine(r.getX() + radius, r.getY() + 1.0f, r.getRight() - radius, r.getY() + 1.0f, 1.0f);
}

// A recessed well, darker inside with an inner shadow at its top.
void well(Graphics& g, juce::Rectangle<float> r, float radius) {
  g.setColour(kWell);
  g.fillRoundedRectangle(r, radius);
  g.setGradientFill(juce::ColourGradient(juce::Colours::black.withAlpha(0.5f), 0, r.getY(),
                                         juce::Colours::transparentBlack, 0, r.getY() + 6.0f,
                                         false));
  g.fillRoundedRectangle(r, radius);
  g.setColour(kEdgeLight);
  g.drawLine(r.getX() + radius, r.getBottom() - 0.5f, r.getRight() - radius,
             r.getBottom() - 0.5f, 1.0f);
}

// The meter's scale: where a level in dB falls on the cube-root bar of `width` units.
float meterX(float db, float width) { return std::cbrt(std::pow(10.0f, db / 20.0f)) * width; }

// ---- the front panel ------------------------------------------------------------------------

// Geometry shared with ui/interface.build.xml, in units of the 472 x 592 console.
constexpr float kMeterX = 36, kBarX = 20, kBarW = 360, kBarY = 272;

void drawPanelBackground() {
  write("v0_background", 472, 592, [](Graphics& g) {
    g.setGradientFill(juce::ColourGradient(kPanelTop, 0, 0, kPanelBottom, 0, 592, false));
    g.fillAll();
    // A fine horizontal grain, as brushed metal.
    for (int y = 0; y < 592; y += 2) {
      g.setColour(juce::Colours::white.withAlpha((y * 37 % 11) / 900.0f));
      g.fillRect(0.0f, static_cast<float>(y), 472.0f, 1.0f);
    }

    // Header: the name and an accent rule under it.
    engrave(g, "Sorvanta Ember", {24, 16, 300, 30}, serif(24), kLabel,
            juce::Justification::centredLeft);
    engrave(g, "PIPE ORGAN", {26, 44, 300, 14}, font(9.5f, true).withExtraKerningFactor(0.3f),
            kLabelDim, juce::Justification::centredLeft);
    g.setColour(kAccent.withAlpha(0.85f));
    g.fillRect(24.0f, 66.0f, 424.0f, 1.5f);

    // The stop plate: knob on the left, its lamp and name, panic on the right.
    plate(g, {24, 82, 424, 158}, 8, Colour(0xff3a4049), Colour(0xff2a2e35));
    engrave(g, "STOP", {40, 90, 120, 14}, font(9.5f, true).withExtraKerningFactor(0.25f),
            kLabelDim, juce::Justification::centredLeft);
    engrave(g, "Prestant 4'", {170, 136, 140, 22}, serif(17), kLabel,
            juce::Justification::centredLeft);
    engrave(g, "drawn", {196, 160, 80, 14}, font(10), kLabelDim,
            juce::Justification::centredLeft);
    // The unlit lamp glass; the lit lamp is drawn over it while the stop is drawn.
    g.setColour(Colour(0xff15171a));
    g.fillEllipse(172, 159, 16, 16);
    g.setColour(Colour(0xff4a3a22));
    g.fillEllipse(174, 161, 12, 12);
    g.setColour(kEdgeLight);
    g.drawEllipse(172.5f, 159.5f, 15, 15, 1.0f);
    engrave(g, "PANIC", {324, 90, 108, 14}, font(9.5f, true).withExtraKerningFactor(0.25f),
            kLabelDim, juce::Justification::centred);

    // The output plate: meter with its scale, then the two sliders.
    plate(g, {24, 248, 424, 222}, 8, Colour(0xff3a4049), Colour(0xff2a2e35));
    engrave(g, "OUTPUT", {40, 252, 120, 12}, font(9.5f, true).withExtraKerningFactor(0.25f),
            kLabelDim, juce::Justification::centredLeft);
    well(g, {kBarX + kMeterX - 4, kBarY - 4, kBarW + 8, 28}, 4);
    g.setFont(font(9));
    const float marks[] = {-60, -40, -30, -20, -12, -6, -3, 0};
    for (float db : marks) {
      const float x = kMeterX + kBarX + meterX(db, kBarW - 1);
      g.setColour(kLabelDim);
      g.fillRect(x - 0.5f, kBarY + 26, 1.0f, 4.0f);
      const juce::String text = db == 0 ? "0 dB" : juce::String(static_cast<int>(db));
      g.setColour(db == 0 ? kAccent : kLabelDim);
      g.drawText(text, juce::Rectangle<float>(x - 20, kBarY + 30, 40, 12),
                 juce::Justification::centred, false);
    }
    engrave(g, "CLIP", {420, kBarY - 14, 28, 10}, font(8, true), kLabelDim,
            juce::Justification::centred);
    // The clip lamp's dark glass; the lit lamp fades in over it.
    g.setColour(Colour(0xff15171a));
    g.fillEllipse(427, kBarY + 3, 14, 14);
    g.setColour(Colour(0xff4a2420));
    g.fillEllipse(429, kBarY + 5, 10, 10);

    engrave(g, "Volume", {40, 318, 200, 16}, font(12, true), kLabel,
            juce::Justification::centredLeft);
    engrave(g, "-50 dB", {40, 374, 80, 12}, font(9), kLabelDim, juce::Justification::centredLeft);
    engrave(g, "+12 dB", {352, 374, 80, 12}, font(9), kLabelDim,
            juce::Justification::centredRight);
    engrave(g, "Reverb", {40, 394, 200, 16}, font(12, true), kLabel,
            juce::Justification::centredLeft);
    engrave(g, "dry", {40, 450, 80, 12}, font(9), kLabelDim, juce::Justification::centredLeft);
    engrave(g, "wet", {352, 450, 80, 12}, font(9), kLabelDim, juce::Justification::centredRight);

    // The keyboard's well along the bottom.
    well(g, {8, 480, 456, 106}, 6);
  });
}

// ---- the stop knob: one frame per step of its quarter turn ---------------------------------

constexpr int kKnobFrames = 8;

void drawKnobFrames() {
  for (int frame = 0; frame < kKnobFrames; ++frame) {
    const float t = static_cast<float>(frame) / (kKnobFrames - 1);
    write("knob_" + std::to_string(frame), 120, 120, [t](Graphics& g) {
      const float cx = 60, cy = 60;
      // Shadow, skirt with a scale of ticks, then the cap.
      g.setColour(juce::Colours::black.withAlpha(0.35f));
      g.fillEllipse(14, 18, 92, 92);
      g.setGradientFill(juce::ColourGradient(Colour(0xff545b66), cx, 14, Colour(0xff1c1f23), cx,
                                             106, false));
      g.fillEllipse(14, 14, 92, 92);
      const float angle0 = -2.2f, angle1 = -0.6f;  // off points up-left, drawn up-right
      for (int i = 0; i <= 4; ++i) {
        const float a = angle0 + (angle1 - angle0) * i / 4.0f + juce::MathConstants<float>::halfPi;
        const float s = std::sin(a), c = std::cos(a);
        g.setColour(i == 4 ? kAccent.withAlpha(0.4f + 0.6f * t) : kLabelDim);
        g.drawLine(cx + 47 * s, cy - 47 * c, cx + 54 * s, cy - 54 * c, 2.0f);
      }
      // Knurled cap: fine ridges round the edge.
      g.setGradientFill(juce::ColourGradient(Colour(0xff6b737f), cx - 20, 24, Colour(0xff2b2f35),
                                             cx + 20, 96, false));
      g.fillEllipse(24, 24, 72, 72);
      const float turn = angle0 + (angle1 - angle0) * t;
      for (int i = 0; i < 36; ++i) {
        const float a = turn + i * juce::MathConstants<float>::twoPi / 36;
        g.setColour(juce::Colours::black.withAlpha(0.25f));
        g.drawLine(cx + 33 * std::cos(a), cy + 33 * std::sin(a), cx + 36 * std::cos(a),
                   cy + 36 * std::sin(a), 1.2f);
      }
      g.setGradientFill(juce::ColourGradient(Colour(0xff5d6570), cx, 30, Colour(0xff353a42), cx,
                                             90, false));
      g.fillEllipse(31, 31, 58, 58);
      g.setColour(kEdgeLight);
      g.drawEllipse(31.5f, 31.5f, 57, 57, 1.0f);
      // The pointer: grey when off, warming to the accent as the stop is drawn.
      const float s = std::sin(turn + juce::MathConstants<float>::halfPi);
      const float c = std::cos(turn + juce::MathConstants<float>::halfPi);
      juce::Path p;
      p.startNewSubPath(cx + 8 * s, cy - 8 * c);
      p.lineTo(cx + 28 * s, cy - 28 * c);
      g.setColour(juce::Colours::black.withAlpha(0.5f));
      g.strokePath(p, juce::PathStrokeType(5.0f, juce::PathStrokeType::curved,
                                           juce::PathStrokeType::rounded));
      g.setColour(kLabel.interpolatedWith(kAccent, t));
      g.strokePath(p, juce::PathStrokeType(3.0f, juce::PathStrokeType::curved,
                                           juce::PathStrokeType::rounded));
    });
  }
}

// ---- lamps ----------------------------------------------------------------------------------

void drawLamp(const std::string& name, Colour colour, int size) {
  write(name, size, size, [colour, size](Graphics& g) {
    const float s = static_cast<float>(size);
    g.setGradientFill(juce::ColourGradient(colour.withAlpha(0.55f), s / 2, s / 2,
                                           colour.withAlpha(0.0f), s / 2, 0, true));
    g.fillEllipse(0, 0, s, s);
    g.setGradientFill(juce::ColourGradient(colour.brighter(0.8f), s * 0.42f, s * 0.38f,
                                           colour.darker(0.3f), s * 0.7f, s * 0.75f, true));
    g.fillEllipse(s * 0.25f, s * 0.25f, s * 0.5f, s * 0.5f);
  });
}

void drawLamps() {
  drawLamp("lamp_on", kAccent, 24);
  drawLamp("meter_clip", Colour(0xffe24a3b), 16);
}

// ---- buttons --------------------------------------------------------------------------------

void drawPanicButton() {
  // The shape's alpha is the button's hit area.
  const auto draw = [](float lift, bool pressed) {
    return [lift, pressed](Graphics& g) {
      g.setColour(juce::Colours::black.withAlpha(0.4f));
      g.fillEllipse(6, pressed ? 7.0f : 9.0f, 84, 84);
      const Colour top = Colour(0xff59606b).brighter(lift);
      const Colour bottom = Colour(0xff262a30).brighter(lift);
      g.setGradientFill(juce::ColourGradient(pressed ? bottom : top, 48, 6,
                                             pressed ? top : bottom, 48, 90, false));
      g.fillEllipse(6, 6, 84, 84);
      g.setColour(kAccent.withAlpha(0.75f));
      g.drawEllipse(9, 9, 78, 78, 2.0f);
      g.setColour(kEdgeDark);
      g.drawEllipse(6.5f, 6.5f, 83, 83, 1.0f);
      g.setFont(font(14, true).withExtraKerningFactor(0.08f));
      g.setColour(juce::Colours::black.withAlpha(0.5f));
      g.drawText("STOP", juce::Rectangle<float>(6, 31, 84, 18), juce::Justification::centred);
      g.drawText("ALL", juce::Rectangle<float>(6, 47, 84, 18), juce::Justification::centred);
      g.setColour(kLabel.brighter(lift));
      g.drawText("STOP", juce::Rectangle<float>(6, 30, 84, 18), juce::Justification::centred);
      g.drawText("ALL", juce::Rectangle<float>(6, 46, 84, 18), juce::Justification::centred);
    };
  };
  write("panic", 96, 96, draw(0.0f, false));
  write("panic_hl", 96, 96, draw(0.2f, false));
  write("panic_down", 96, 96, draw(0.1f, true));
}

void drawSettingsButton() {
  const auto draw = [](Colour colour) {
    return [colour](Graphics& g) {
      const float cx = 18, cy = 18;
      juce::Path gear;
      for (int i = 0; i < 8; ++i) {
        const float a = i * juce::MathConstants<float>::twoPi / 8;
        juce::Path tooth;
        tooth.addRoundedRectangle(-3.0f, -13.0f, 6.0f, 7.0f, 1.0f);
        gear.addPath(tooth, juce::AffineTransform::rotation(a).translated(cx, cy));
      }
      gear.addEllipse(cx - 9.5f, cy - 9.5f, 19, 19);
      gear.setUsingNonZeroWinding(true);
      juce::Path hole;
      hole.addEllipse(cx - 4, cy - 4, 8, 8);
      g.setColour(juce::Colours::black.withAlpha(0.45f));
      g.fillPath(gear, juce::AffineTransform::translation(0, 1));
      g.setColour(colour);
      g.fillPath(gear);
      g.setColour(Colour(0xff2a2e35));
      g.fillPath(hole);
    };
  };
  write("settings", 36, 36, draw(kLabelDim));
  write("settings_hl", 36, 36, draw(kAccent));
}

// ---- sliders --------------------------------------------------------------------------------

void drawSlider() {
  write("slider_rail", 400, 36, [](Graphics& g) {
    well(g, {12, 15, 376, 6}, 3);
    for (int i = 0; i <= 20; ++i) {
      const float x = 14 + 372.0f * i / 20;
      g.setColour(i % 5 == 0 ? kLabelDim : kLabelDim.withAlpha(0.45f));
      g.fillRect(x - 0.5f, i % 5 == 0 ? 26.0f : 27.0f, 1.0f, i % 5 == 0 ? 5.0f : 3.0f);
    }
  });
  const auto cap = [](bool hover) {
    return [hover](Graphics& g) {
      g.setColour(juce::Colours::black.withAlpha(0.4f));
      g.fillRoundedRectangle(3, 5, 20, 30, 3);
      plate(g, {2, 3, 20, 30}, 3, Colour(0xff6a727e).brighter(hover ? 0.15f : 0.0f),
            Colour(0xff33383f));
      g.setColour(kAccent);
      g.fillRect(11.0f, 7.0f, 2.0f, 22.0f);
    };
  };
  write("slider_knob", 24, 36, cap(false));
  write("slider_knob_hl", 24, 36, cap(true));
}

// ---- the level meter ------------------------------------------------------------------------

void drawMeter() {
  // The full-level picture; the meter shows its left part.
  write("meter_bar", 360, 20, [](Graphics& g) {
    for (int x = 0; x < 360; x += 4) {
      const float t = x / 359.0f;
      const Colour c = Colour(0xff6b4b16).interpolatedWith(kAccent, std::min(1.0f, t * 1.25f))
                           .interpolatedWith(Colour(0xfff0d08a), std::max(0.0f, t - 0.9f) * 6);
      g.setColour(c);
      g.fillRect(static_cast<float>(x), 2.0f, 3.0f, 16.0f);
    }
  });
  // The gain-reduction marker, read from the right end.
  write("meter_limiter", 360, 20, [](Graphics& g) {
    g.setColour(Colour(0xccd8dde6));
    for (int x = 0; x < 360; x += 4) g.fillRect(static_cast<float>(x), 0.0f, 3.0f, 4.0f);
    g.fillRect(0.0f, 0.0f, 360.0f, 1.0f);
  });
}

// ---- the on-screen keyboard's sprite sheet --------------------------------------------------

enum class KeySheet { kNormal, kOutside, kWhiteMask, kBlackMask };

void whiteKey(Graphics& g, float x, bool down, Colour face) {
  const float h = down ? 93.0f : 91.0f;
  g.setGradientFill(juce::ColourGradient(face.darker(down ? 0.25f : 0.08f), 0, 0, face, 0, h,
                                         false));
  g.fillRect(x, 0.0f, 19.0f, h);
  g.setColour(Colour(0xff9a9ea4));
  g.fillRect(x + 18.0f, 0.0f, 1.0f, h);
  g.setColour(face.darker(0.35f));
  g.fillRect(x, h - 3.0f, 19.0f, 3.0f);
}

void blackKey(Graphics& g, float x, bool down) {
  g.setColour(juce::Colours::black.withAlpha(0.35f));
  g.fillRect(x + 14.0f, 2.0f, 4.0f, 58.0f);
  g.setGradientFill(juce::ColourGradient(Colour(0xff30333a), 0, 0, Colour(0xff0e0f11), 0, 60,
                                         false));
  g.fillRoundedRectangle(x, 0.0f, 14.0f, down ? 60.0f : 57.0f, 1.5f);
  g.setColour(Colour(0x30ffffff));
  g.fillRect(x + 2.0f, 2.0f, 2.0f, down ? 52.0f : 48.0f);
}

void drawKeySheet(const std::string& name, KeySheet kind) {
  write(name, 172, 93, [kind](Graphics& g) {
    const Colour ivory = kind == KeySheet::kOutside ? Colour(0xffb9b6ad) : Colour(0xfff4efe2);
    if (kind == KeySheet::kWhiteMask || kind == KeySheet::kBlackMask) {
      g.setColour(juce::Colours::white);
      if (kind == KeySheet::kWhiteMask) {
        for (float x : {30.0f, 49.0f, 68.0f}) g.fillRect(x, 0.0f, 18.0f, 93.0f);
      } else {
        for (float x : {115.0f, 134.0f, 153.0f}) g.fillRect(x, 0.0f, 14.0f, 60.0f);
      }
      return;
    }
    whiteKey(g, 30, false, ivory);
    whiteKey(g, 49, true, ivory);
    whiteKey(g, 68, true, ivory);
    blackKey(g, 115, false);
    blackKey(g, 134, true);
    blackKey(g, 153, false);
  });
}

// The keyboard's own ground: it paints opaquely over the panel, so the bed under and around
// the keys must be a picture of its own, in the well's colour, with a felt strip where the
// keys end.
void drawKeyBed() {
  write("keyboard_bed", 456, 104, [](Graphics& g) {
    g.fillAll(kWell);
    g.setColour(Colour(0xff5a1f1f));
    g.fillRect(0.0f, 94.0f, 456.0f, 4.0f);
    g.setColour(kEdgeDark);
    g.fillRect(0.0f, 98.0f, 456.0f, 1.0f);
  });
}

void drawKeyboard() {
  drawKeyBed();
  drawKeySheet("keys", KeySheet::kNormal);
  drawKeySheet("keys_reversed", KeySheet::kNormal);
  drawKeySheet("keys_black", KeySheet::kOutside);
  drawKeySheet("keys_wmask", KeySheet::kWhiteMask);
  drawKeySheet("keys_bmask", KeySheet::kBlackMask);
}

// ---- the program's icon ---------------------------------------------------------------------

void drawIcon() {
  write("svt_icon_small", 32, 32, [](Graphics& g) {
    plate(g, {1, 1, 30, 30}, 6, Colour(0xff3a4049), Colour(0xff1f2227));
    // Five pipes, the middle one tallest.
    const float heights[] = {14, 18, 22, 18, 14};
    for (int i = 0; i < 5; ++i) {
      const float x = 6.0f + i * 4.4f, h = heights[i];
      g.setGradientFill(juce::ColourGradient(kAccent.brighter(0.4f), x, 0, kAccent.darker(0.4f),
                                             x + 3.4f, 0, false));
      g.fillRect(x, 27.0f - h, 3.4f, h);
      g.setColour(Colour(0xff1f2227));
      g.fillRect(x + 0.9f, 27.0f - h * 0.3f, 1.6f, 1.2f);
    }
  });
}


// ---- the detached panels' title bar ----------------------------------------------------------

// Close, minimise and attach glyphs for the light 20-unit title bar of a panel in its own
// window: dark strokes with round ends, the size of the bar's buttons.
void drawWindowBarButtons() {
  const Colour ink(0xff2b2824);
  const juce::PathStrokeType stroke(1.8f, juce::PathStrokeType::curved,
                                    juce::PathStrokeType::rounded);
  write("bt_close_black", 16, 16, [=](Graphics& g) {
    juce::Path cross;
    cross.startNewSubPath(4.5f, 4.5f);
    cross.lineTo(11.5f, 11.5f);
    cross.startNewSubPath(11.5f, 4.5f);
    cross.lineTo(4.5f, 11.5f);
    g.setColour(ink);
    g.strokePath(cross, stroke);
  });
  write("bt_minimise_black", 16, 16, [=](Graphics& g) {
    juce::Path bar;
    bar.startNewSubPath(4.0f, 11.5f);
    bar.lineTo(12.0f, 11.5f);
    g.setColour(ink);
    g.strokePath(bar, stroke);
  });
  // A window frame with an arrow going back into it: the panel returns to the console.
  write("bt_attach_black", 16, 16, [=](Graphics& g) {
    g.setColour(ink);
    g.drawRoundedRectangle(2.5f, 5.5f, 8.0f, 8.0f, 1.2f, 1.4f);
    juce::Path arrow;
    arrow.startNewSubPath(13.5f, 2.5f);
    arrow.lineTo(7.5f, 8.5f);
    arrow.startNewSubPath(7.5f, 4.8f);
    arrow.lineTo(7.5f, 8.5f);
    arrow.lineTo(11.2f, 8.5f);
    g.strokePath(arrow, stroke);
  });
}

// ---- the options dialog -----------------------------------------------------------------------

// The tab pictures: a loudspeaker with its waves, a MIDI socket and an "i" in a ring, in the
// accent colour so they read on the dark dialog.
void drawOptionsTabs() {
  write("options_tab_devices", 40, 40, [](Graphics& g) {
    g.setColour(kAccent);
    juce::Path cone;
    cone.startNewSubPath(5, 15);
    cone.lineTo(11, 15);
    cone.lineTo(19, 8);
    cone.lineTo(19, 32);
    cone.lineTo(11, 25);
    cone.lineTo(5, 25);
    cone.closeSubPath();
    g.fillPath(cone);
    for (int i = 0; i < 3; ++i) {
      juce::Path wave;
      const float r = 5.0f + 5.0f * static_cast<float>(i);
      wave.addCentredArc(20, 20, r, r, 0.0f, 0.65f, 2.49f, true);
      g.strokePath(wave, juce::PathStrokeType(2.2f, juce::PathStrokeType::curved,
                                              juce::PathStrokeType::rounded));
    }
  });
  write("options_tab_midi", 40, 40, [](Graphics& g) {
    g.setColour(kAccent);
    g.drawEllipse(4.5f, 4.5f, 31, 31, 3.0f);
    const float pins[5][2] = {{11, 20}, {13.6f, 13.6f}, {20, 11}, {26.4f, 13.6f}, {29, 20}};
    for (const auto& p : pins) g.fillEllipse(p[0] - 2.2f, p[1] - 2.2f, 4.4f, 4.4f);
    g.fillRoundedRectangle(16, 27, 8, 4, 1.5f);
  });
  write("options_tab_about", 40, 40, [](Graphics& g) {
    g.setColour(kAccent);
    g.drawEllipse(4.5f, 4.5f, 31, 31, 3.0f);
    g.fillEllipse(17.5f, 10, 5, 5);
    g.fillRoundedRectangle(17.5f, 17, 5, 14, 2);
  });
}

// The plate of the MIDI page's two menu buttons, with the menu's arrow on its right.
void drawOptionsMenuButton() {
  for (const bool lit : {false, true}) {
    write(lit ? "options_menu_button_hl" : "options_menu_button", 90, 26, [lit](Graphics& g) {
      plate(g, {1, 1, 88, 24}, 5, lit ? kPanelTop.brighter(0.25f) : kPanelTop, kPanelBottom);
      juce::Path arrow;
      arrow.addTriangle(73, 11, 83, 11, 78, 17);
      g.setColour(kAccent);
      g.fillPath(arrow);
    });
  }
}

// The plate of the standalone panels' buttons; a menu button draws its own arrow on it.
void drawPanelButton() {
  for (const bool lit : {false, true}) {
    write(lit ? "panel_button_hl" : "panel_button", 120, 26, [lit](Graphics& g) {
      plate(g, {1, 1, 118, 24}, 5, lit ? kPanelTop.brighter(0.25f) : kPanelTop, kPanelBottom);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: uiart OUTPUT_FOLDER\n");
    return 2;
  }
  gOutput = argv[1];
  if (!juce::File(gOutput + "/ui/default").createDirectory()) {
    std::fprintf(stderr, "uiart: cannot make %s/ui/default\n", gOutput.c_str());
    return 1;
  }
  drawPanelBackground();
  drawKnobFrames();
  drawLamps();
  drawPanicButton();
  drawSettingsButton();
  drawSlider();
  drawMeter();
  drawKeyboard();
  drawIcon();
  drawWindowBarButtons();
  drawOptionsTabs();
  drawOptionsMenuButton();
  drawPanelButton();
  std::printf("uiart: %d images\n", gWritten);
  return 0;
}
