/*
 * Turns the recent statistics history into the motion of a level bar, a limiter marker and a clip
 * lamp. On each clock tick VUMeter folds the newest entries into one reading, steps the bar's
 * ballistics and the lamp's counter with it, and repaints a child only if its visible state
 * changed. The children only draw from that state, so painting does not advance the motion.
 */
#include "plugin/vu_meter.h"

#include <algorithm>
#include <cmath>

#include "bas/error.h"

namespace vesk {

MeterReading readStatsHistory(const StatsHistory& history, int channelIndex) {
  if (channelIndex > 3) internalError("./bas/math_utils", 96);
  const size_t n = history.entries.size();
  MeterReading r;
  if (n == 0) return r;
  // The slot at position is passed over as the start and the one before it is the newest: with 8
  // entries and position 10, f is 2 and the walk reads 1, then 0, 7, 6 and 5.
  const size_t f = static_cast<size_t>(history.position % n);
  const StatsEntry& newest = history.entries[(f + n - 1) % n];
  float peak = newest.peak;
  float level[4] = {newest.level[0], newest.level[1], newest.level[2], newest.level[3]};
  float minGain = newest.minGain;
  // Empty entries count towards the span, so a quiet gap is not reached across.
  double span = 0.0;
  for (size_t k = 1; k < n; ++k) {
    span += 0.01;
    const StatsEntry& e = history.entries[(f + n - 1 - k) % n];
    if (e.count != 0) {
      peak = std::max(peak, e.peak);
      for (int c = 0; c < 4; ++c) level[c] = std::max(level[c], e.level[c]);
      minGain = std::min(minGain, e.minGain);
    }
    if (span >= 0.04) break;
  }
  // A negative index selects the overall peak; the check at the top keeps the others inside
  // level[4].
  r.level = channelIndex < 0 ? peak : level[channelIndex];
  r.minGain = minGain;
  return r;
}

int meterRound(float v) {
  // The constant is the largest float below 0.5. Adding 0.5 itself to 0.49999997 would round up to
  // 1.0 and give 1 instead of 0.
  return static_cast<int>(v + std::copysign(0.49999997f, v));
}

void MeterBallistics::step(const MeterReading& reading, int barWidth, bool limiterEnabled) {
  const float span = static_cast<float>(barWidth - 1);
  // With a width of 101 the span is 100, so a level of 0.125 has the cube root 0.5 and lands at
  // 50.
  const float target = std::cbrt(std::clamp(reading.level, 0.0f, 1.0f)) * span;
  float cur = levelPosition;
  if (cur > target) {
    if (holdTicks != 0) {
      --holdTicks;
    } else {
      // Falls by a tenth of the gap but at least one pixel, so it arrives: from 80 towards 50 it
      // goes to 77, and from 50.4 straight to 50.
      const float stepPx = std::max((cur - target) * 0.1f, 1.0f);
      cur = std::max(cur - stepPx, target);
    }
  } else {
    cur = target;
    holdTicks = kHoldTicks;
  }
  levelPosition = cur;
  if (limiterEnabled) {
    // The marker's length is the share of gain taken away: a gain of 0.8 on a span of 100 gives
    // 20. It grows by up to 200 pixels a tick and shrinks by 2.
    const float r = span * (1.0f - std::clamp(reading.minGain, 0.0f, 1.0f));
    limiterPosition = limiterPosition > r ? std::max(r, limiterPosition - 2.0f)
                                          : std::min(r, limiterPosition + 200.0f);
  } else {
    limiterPosition = 0.0f;
  }
}

uint32_t stepClipCounter(uint32_t counter, float level) {
  if (level > 1.0f) return VUMeterClip::kLitTicks;
  return counter != 0 ? counter - 1 : 0;
}

// ---------------------------------------------------------------------------------------------

VUMeterBar::VUMeterBar(const XUIElement& element) : XUISection(element) {
  foreground_ = element.getLayer("foreground", "", "", true);
  limiter_ = element.findLayer("limiter", "", "");
  limiterEnabled_ = limiter_.image.isValid() && limiter_.imageScale >= 1.0f;
  // Starts at full deflection, so the bar falls to the real level over the first ticks.
  ballistics.levelPosition = static_cast<float>(getWidth() - 1);
}

void VUMeterBar::themeChanged() {
  XUISection::themeChanged();
  foreground_.reloadForTheme(getTheme());
  limiter_.reloadForTheme(getTheme());
  repaint();
}

void VUMeterBar::paint(juce::Graphics& g) {
  const int c = meterRound(ballistics.levelPosition);
  const int d = meterRound(ballistics.limiterPosition);
  const int w = getWidth();
  const float s = foreground_.imageScale;
  const int h = static_cast<int>(foreground_.image.getHeight() / s + 0.5f);
  if (c != 0 && foreground_.image.isValid()) {
    g.drawImage(foreground_.image, 0, 0, c, h, 0, 0, static_cast<int>(c * s),
                static_cast<int>(h * s));
  }
  if (d != 0 && limiterEnabled_) {
    const float t = limiter_.imageScale;
    const int lh = static_cast<int>(limiter_.image.getHeight() / t + 0.5f);
    const int y = (h - lh) / 2;
    // The source starts at the same offset as the target, so the image stays in place and is
    // uncovered from the right.
    g.drawImage(limiter_.image, w - d, y, d, lh, static_cast<int>((w - d) * t), 0,
                static_cast<int>(d * t), static_cast<int>(lh * t));
  }
}

VUMeterClip::VUMeterClip(const XUIElement& element) : XUISection(element) {
  foreground_ = element.getLayer("foreground", "", "", true);
}

void VUMeterClip::themeChanged() {
  XUISection::themeChanged();
  foreground_.reloadForTheme(getTheme());
  repaint();
}

void VUMeterClip::paint(juce::Graphics& g) {
  // Counts from 20 down to 10 draw opaque, and below that the lamp fades: 5 gives an opacity of
  // 0.5.
  const float a = std::min(static_cast<float>(clipCounter) / 10.0f, 1.0f);
  if (a <= 0.0f || !foreground_.image.isValid()) return;
  g.setOpacity(a);
  const float scale = foreground_.imageScale;
  if (scale != 1.0f) {
    g.drawImageTransformed(foreground_.image, juce::AffineTransform::scale(1.0f / scale));
  } else {
    g.drawImageAt(foreground_.image, 0, 0);
  }
  g.setOpacity(1.0f);
}

// ---------------------------------------------------------------------------------------------

VUMeter::VUMeter(const XUIElement& element, UILink* link)
    : XUISection(element), UILink(link) {
  bar_ = std::make_unique<VUMeterBar>(element.findSection("vumeter_bar"));
  addAndMakeVisible(bar_.get());
  clip_ = std::make_unique<VUMeterClip>(element.findSection("vumeter_clip"));
  addAndMakeVisible(clip_.get());
  startAnimation();
}

VUMeter::~VUMeter() {
  // Ticks must end before the children go, because tick uses both without a null check.
  stopAnimation();
  clip_.reset();
  bar_.reset();
}

void VUMeter::tick() {
  const MeterReading reading = readStatsHistory(getStatsHistory(), channelIndex);
  MeterBallistics& b = bar_->ballistics;
  const int oldLevel = meterRound(b.levelPosition);
  const int oldLimiter = meterRound(b.limiterPosition);
  b.step(reading, bar_->getWidth(), bar_->limiterEnabled());
  // Compares whole pixels, so motion smaller than a pixel costs no repaint.
  if (meterRound(b.levelPosition) != oldLevel || meterRound(b.limiterPosition) != oldLimiter) {
    bar_->repaint();
  }
  const uint32_t counter = stepClipCounter(clip_->clipCounter, reading.level);
  if (counter != clip_->clipCounter) {
    clip_->clipCounter = counter;
    clip_->repaint();
  }
}

}  // namespace vesk
