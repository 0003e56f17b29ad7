#include "tests/standalone/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

namespace vesk::test {

bool XvfbServer::showsWindow(const std::string& title) const {
  // Loaded as the framework loads it, so the test needs no link to the X library.
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr) return false;
  const auto openDisplay = reinterpret_cast<decltype(&XOpenDisplay)>(dlsym(x11, "XOpenDisplay"));
  const auto closeDisplay =
      reinterpret_cast<decltype(&XCloseDisplay)>(dlsym(x11, "XCloseDisplay"));
  const auto queryTree = reinterpret_cast<decltype(&XQueryTree)>(dlsym(x11, "XQueryTree"));
  const auto wmName = reinterpret_cast<decltype(&XGetWMName)>(dlsym(x11, "XGetWMName"));
  const auto attributes =
      reinterpret_cast<decltype(&XGetWindowAttributes)>(dlsym(x11, "XGetWindowAttributes"));
  const auto release = reinterpret_cast<decltype(&XFree)>(dlsym(x11, "XFree"));
  if (openDisplay == nullptr || closeDisplay == nullptr || queryTree == nullptr ||
      wmName == nullptr || attributes == nullptr || release == nullptr)
    return false;
  Display* display = openDisplay(display_.c_str());
  if (display == nullptr) return false;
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
      shown = name.format == 8 &&
              title == std::string(reinterpret_cast<const char*>(name.value), name.nitems) &&
              attributes(display, children[i], &a) != 0 && a.map_state == IsViewable;
      release(name.value);
    }
    if (children != nullptr) release(children);
  }
  closeDisplay(display);
  return shown;
}

}  // namespace vesk::test
