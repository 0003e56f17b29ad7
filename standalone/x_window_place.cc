// The framework's X declarations are public only on request, and only where no other unit has
// included its headers first: this file is a unit of its own.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "standalone/x_window_place.h"

namespace vesk {

bool followPlaceOnServer(juce::Component& window) {
#if JUCE_LINUX || JUCE_BSD
  juce::ComponentPeer* peer = window.getPeer();
  auto* windows = juce::XWindowSystem::getInstanceWithoutCreating();
  ::Display* display = windows != nullptr ? windows->getDisplay() : nullptr;
  if (peer == nullptr || display == nullptr) return false;
  const auto handle = reinterpret_cast<::Window>(peer->getNativeHandle());
  if (handle == 0) return false;
  // Read as the framework reads it at a configure event, so that once it has read it again the
  // two agree.
  const juce::Rectangle<int> physical = windows->getWindowBounds(handle, 0);
  if (physical.isEmpty()) return false;
  const juce::Rectangle<int> actual =
      juce::Desktop::getInstance().getDisplays().physicalToLogical(physical);
  const juce::Rectangle<int> believed = peer->getBounds();
  // Another size is a resize still on its way, which the window's own event reports.
  if (actual.getWidth() != believed.getWidth() || actual.getHeight() != believed.getHeight() ||
      actual.getPosition() == believed.getPosition())
    return false;
  // A gravity event makes the framework read its place again as a configure event would, but
  // unlike a configure event it does not close the menu or dialog open over the window (the
  // framework takes a configure event of a window with a native title bar for its user
  // dragging that bar).
  XEvent event{};
  event.xgravity.type = GravityNotify;
  event.xgravity.display = display;
  event.xgravity.event = handle;
  event.xgravity.window = handle;
  event.xgravity.x = physical.getX();
  event.xgravity.y = physical.getY();
  auto* x = juce::X11Symbols::getInstance();
  juce::XWindowSystemUtilities::ScopedXLock lock;
  x->xSendEvent(display, handle, False, StructureNotifyMask, &event);
  x->xFlush(display);
  return true;
#else
  juce::ignoreUnused(window);
  return false;
#endif
}

void keepWindowBuffers() {
#if JUCE_LINUX || JUCE_BSD
  for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i) {
    juce::Component& window = juce::ComponentPeer::getPeer(i)->getComponent();
    window.repaint(window.getWidth() - 1, window.getHeight() - 1, 1, 1);
  }
#endif
}

}  // namespace vesk
