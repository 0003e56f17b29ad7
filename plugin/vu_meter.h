// The front panel's level meter: the output peak as a bar on a cube-root scale, a marker
// growing from the right end while the limiter reduces the gain, and a clip lamp that lights
// on an over and fades. It reads the statistics history and moves on the animation clock.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/animation_timer.h"
#include "plugin/brovane_ui_manager.h"
#include "plugin/xui_widgets.h"

namespace vesk {

// What the meter shows of the history: the newest complete entry folded with up to four
// older non-empty ones.
struct MeterReading {
  float level = 0.0f;  // before clamping, so an over shows
  float minGain = 1.0f;
};
MeterReading readStatsHistory(const StatsHistory& history, int channelIndex);

// The bar's and the marker's motion, in pixels, one step per clock tick.
struct MeterBallistics {
  static constexpr int kHoldTicks = 3;
  float levelPosition = 0.0f;
  float limiterPosition = 0.0f;
  int32_t holdTicks = 0;

  void step(const MeterReading& reading, int barWidth, bool limiterEnabled);
};

// Rounds half away from zero as the meter's pixels do.
int meterRound(float v);

// The clip lamp's counter after one tick: lit fully for ten ticks after an over, then fading.
uint32_t stepClipCounter(uint32_t counter, float level);

class VUMeterBar : public XUISection {
 public:
  explicit VUMeterBar(const XUIElement& element);
  void paint(juce::Graphics& g) override;
  void themeChanged() override;

  MeterBallistics ballistics;
  bool limiterEnabled() const { return limiterEnabled_; }

 private:
  XUIImageLayer foreground_, limiter_;
  bool limiterEnabled_ = false;
};

class VUMeterClip : public XUISection {
 public:
  static constexpr uint32_t kLitTicks = 20;
  explicit VUMeterClip(const XUIElement& element);
  void paint(juce::Graphics& g) override;
  void themeChanged() override;

  uint32_t clipCounter = kLitTicks;

 private:
  XUIImageLayer foreground_;
};

class VUMeter : public XUISection, public AnimationTimer, public UILink {
 public:
  VUMeter(const XUIElement& element, UILink* link);
  ~VUMeter() override;

  void tick() override;
  void paramsChanged(const ParamGroup&) override {}

  VUMeterBar* bar() const { return bar_.get(); }
  VUMeterClip* clip() const { return clip_.get(); }
  int channelIndex = -1;  // -1 the peak, 0..3 a channel

 private:
  std::unique_ptr<VUMeterBar> bar_;
  std::unique_ptr<VUMeterClip> clip_;
};

}  // namespace vesk
