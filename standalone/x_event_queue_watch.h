// Hands the window system's events to the framework as soon as the X library has read them.
// The framework takes X events only when its connection becomes readable; events that the X
// library read while it waited for the reply to one of the program's own requests (the pointer
// asked for by an open menu, a window's attributes) lie in its queue where no poll sees them,
// until more input comes. A click, a key or a window uncovered then waits for the user's next
// move: a menu title does not open, a closed menu's picture stays on screen.
#pragma once

#include <juce_events/juce_events.h>

namespace vesk {

class XEventQueueWatch : private juce::Timer {
 public:
  // How often the queue is looked at: the longest a queued event waits.
  static constexpr int kTickMilliseconds = 10;

  // Watches while the program has a display; does nothing without one.
  XEventQueueWatch();
  ~XEventQueueWatch() override;

  // Message thread: hands every event the X library holds on to the framework. The number of
  // events that were waiting.
  static int dispatchQueued();

 private:
  void timerCallback() override;
};

}  // namespace vesk
