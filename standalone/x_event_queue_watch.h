// Hands the window system's events to the framework as soon as the X library has read them.
// The framework takes X events only when its connection becomes readable; events that the X
// library read while it waited for the reply to one of the program's own requests (the pointer
// asked for by an open menu, a window's attributes) lie in its queue where no poll sees them,
// until more input comes. A click, a key or a window uncovered then waits for the user's next
// move: a menu title does not open, a closed menu's picture stays on screen.
//
// The queue is looked at with each refresh of a window's display, which the framework ticks
// anyway (at the display's rate, 100 times a second where the display does not say): a timer
// of the watch's own woke the program as often again, which was most of what it cost while idle.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace vesk {

class XEventQueueWatch : private juce::Timer {
 public:
  // How often the queue is looked at without a window to follow: the longest a queued event
  // waits then.
  static constexpr int kTickMilliseconds = 10;

  // Watches while the program has a display; does nothing without one. With `window`, at each
  // refresh of its display once it is on the screen, and every tick until then.
  explicit XEventQueueWatch(juce::Component* window = nullptr);
  ~XEventQueueWatch() override;

  // Message thread: hands every event the X library holds on to the framework. The number of
  // events that were waiting.
  static int dispatchQueued();

 private:
  void timerCallback() override;

  juce::VBlankAttachment refresh_;
};

}  // namespace vesk
