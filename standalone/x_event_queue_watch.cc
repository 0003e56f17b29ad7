// The framework's X declarations are public only on request, and only where no other unit has
// included its headers first: this file is a unit of its own.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "standalone/x_event_queue_watch.h"

#if JUCE_LINUX || JUCE_BSD
#include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

namespace vesk {

XEventQueueWatch::XEventQueueWatch() {
#if JUCE_LINUX || JUCE_BSD
  if (juce::XWindowSystem::getInstanceWithoutCreating() != nullptr) startTimer(kTickMilliseconds);
#endif
}

XEventQueueWatch::~XEventQueueWatch() { stopTimer(); }

int XEventQueueWatch::dispatchQueued() {
#if JUCE_LINUX || JUCE_BSD
  auto* windows = juce::XWindowSystem::getInstanceWithoutCreating();
  ::Display* display = windows != nullptr ? windows->getDisplay() : nullptr;
  if (display == nullptr) return 0;
  auto* x = juce::X11Symbols::getInstance();
  int queued = 0;
  {
    juce::XWindowSystemUtilities::ScopedXLock lock;
    queued = x->xEventsQueued(display, QueuedAlready);
  }
  // The framework's own reader of the connection takes them, as if it had become readable.
  if (queued > 0) juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(x->xConnectionNumber(display));
  return queued;
#else
  return 0;
#endif
}

void XEventQueueWatch::timerCallback() { dispatchQueued(); }

}  // namespace vesk
