// The one animation clock of the interface: a reference-counted manager owning a single
// framework timer that ticks every running animation, and the tick-to-signal adapter that
// lets a widget receive ticks in a member function.
#pragma once

#include <cstdint>
#include <vector>

#include <juce_events/juce_events.h>

#include "bas/sigslot.h"

namespace vesk {

class AnimationTimer {
 public:
  AnimationTimer() = default;
  virtual ~AnimationTimer();
  AnimationTimer(const AnimationTimer&) = delete;
  AnimationTimer& operator=(const AnimationTimer&) = delete;

  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return running_; }

  virtual void tick() = 0;

 private:
  friend class AnimationTimerManager;
  bool running_ = false;
};

// Exists from the first acquire to the last release; its timer runs only while at least one
// animation runs. Message thread only, so there is no lock.
class AnimationTimerManager : private juce::Timer {
 public:
  // The first call creates the clock with this period; later calls only add a reference.
  static void acquire(int intervalMs);
  static void release();
  // Null when no reference is held.
  static AnimationTimerManager* instance();

  int interval() const { return interval_; }
  int references() const { return references_; }
  size_t runningCount() const { return animations_.size(); }
  bool isTicking() const { return isTimerRunning(); }
  // One clock tick, as the timer gives it; tests call it to step animations.
  void tickAll();

 private:
  friend class AnimationTimer;
  explicit AnimationTimerManager(int intervalMs);
  ~AnimationTimerManager() override;
  void timerCallback() override { tickAll(); }
  void add(AnimationTimer* timer);
  void remove(AnimationTimer* timer);

  uint32_t guard_ = kGuard;
  std::vector<AnimationTimer*> animations_;
  int interval_;
  int references_ = 1;
  static constexpr uint32_t kGuard = 0x84ea0389;
};

// An animation whose ticks go to every member function connected to `signal`.
class AnimationTimerSignal : public AnimationTimer {
 public:
  ~AnimationTimerSignal() override;
  void tick() override { signal.emit(); }

  sigslot::Signal0 signal;
};

}  // namespace vesk
