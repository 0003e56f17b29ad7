/*
 * Answers whether a titled window is on screen through a connection opened for that one call,
 * taking each Xlib function from the loaded library and walking the root window's children until
 * one matches. The X headers supply only types, constants and the DefaultRootWindow macro, so no
 * link to libX11 is needed.
 */
#include "tests/standalone/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vesk::test {

bool XvfbServer::showsWindow(const std::string& title) const {
  const Connection x(display_);
  const auto queryTree = x.symbol<decltype(&XQueryTree)>("XQueryTree");
  const auto wmName = x.symbol<decltype(&XGetWMName)>("XGetWMName");
  const auto attributes = x.symbol<decltype(&XGetWindowAttributes)>("XGetWindowAttributes");
  const auto release = x.symbol<decltype(&XFree)>("XFree");
  if (x.display == nullptr || queryTree == nullptr || wmName == nullptr || attributes == nullptr ||
      release == nullptr)
    return false;
  Display* display = static_cast<Display*>(x.display);
  bool shown = false;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Without a window manager a program's top-level windows are the root's own children.
  if (queryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && !shown; ++i) {
      // The name's bytes as they are: the framework stores it as UTF-8.
      XTextProperty name{};
      if (wmName(display, children[i], &name) == 0 || name.value == nullptr) continue;
      XWindowAttributes a;
      // The order matters: nitems counts bytes only for format 8, and map_state may be read only
      // after the attributes call has filled a.
      shown = name.format == 8 &&
              title == std::string(reinterpret_cast<const char*>(name.value), name.nitems) &&
              attributes(display, children[i], &a) != 0 && a.map_state == IsViewable;
      release(name.value);
    }
    if (children != nullptr) release(children);
  }
  return shown;
}

}  // namespace vesk::test
