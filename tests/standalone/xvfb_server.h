// An X server of the test's own (Xvfb with the display number it picks and reports), and the
// window manager's atoms that a desktop session always has and the framework expects.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vesk::test {

class XvfbServer {
 public:
  // With `frameBufferFolder` the screen is kept in that folder as an XWD file ("Xvfb_screen0").
  explicit XvfbServer(const std::string& frameBufferFolder = "") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      ::close(fds[0]);
      const int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      const std::string fd = std::to_string(fds[1]);
      if (frameBufferFolder.empty())
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      else
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", "-noreset", "-fbdir", frameBufferFolder.c_str(),
               static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XvfbServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }

  // Makes the atoms of the window manager's protocols on the server (kept by -noreset); the
  // framework looks them up without creating them. False when the server cannot be reached.
  bool internWindowManagerAtoms() const {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return false;
    using OpenDisplay = void* (*)(const char*);
    using InternAtom = unsigned long (*)(void*, const char*, int);
    using CloseDisplay = int (*)(void*);
    auto openDisplay = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
    auto intern = reinterpret_cast<InternAtom>(dlsym(x11, "XInternAtom"));
    auto closeDisplay = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
    if (openDisplay == nullptr || intern == nullptr || closeDisplay == nullptr) return false;
    void* display = openDisplay(display_.c_str());
    if (display == nullptr) return false;
    for (const char* name :
         {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE",
          "_NET_WM_PING", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
          "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_STATE",
          "_NET_WM_STATE_HIDDEN", "_NET_WM_ALLOWED_ACTIONS", "_MOTIF_WM_HINTS", "_NET_WM_ICON",
          "_NET_WM_NAME", "UTF8_STRING"})
      intern(display, name, 0);
    closeDisplay(display);
    return true;
  }

  // Whether a window manager has taken over the screen: it names itself on the root window
  // (_NET_SUPPORTING_WM_CHECK) once its setup is done. Until then its protocols' atoms may not
  // exist, and a program that starts then finds none for its windows.
  bool hasWindowManager() const {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return false;
    using OpenDisplay = void* (*)(const char*);
    using InternAtom = unsigned long (*)(void*, const char*, int);
    using RootWindow = unsigned long (*)(void*);
    using GetProperty = int (*)(void*, unsigned long, unsigned long, long, long, int,
                                unsigned long, unsigned long*, int*, unsigned long*,
                                unsigned long*, unsigned char**);
    using Free = int (*)(void*);
    using CloseDisplay = int (*)(void*);
    auto openDisplay = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
    auto intern = reinterpret_cast<InternAtom>(dlsym(x11, "XInternAtom"));
    auto root = reinterpret_cast<RootWindow>(dlsym(x11, "XDefaultRootWindow"));
    auto getProperty = reinterpret_cast<GetProperty>(dlsym(x11, "XGetWindowProperty"));
    auto free = reinterpret_cast<Free>(dlsym(x11, "XFree"));
    auto closeDisplay = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
    if (openDisplay == nullptr || intern == nullptr || root == nullptr || getProperty == nullptr ||
        free == nullptr || closeDisplay == nullptr)
      return false;
    void* display = openDisplay(display_.c_str());
    if (display == nullptr) return false;
    bool found = false;
    if (const unsigned long check = intern(display, "_NET_SUPPORTING_WM_CHECK", 1)) {
      unsigned long type = 0, items = 0, after = 0;
      int format = 0;
      unsigned char* data = nullptr;
      // AnyPropertyType is 0; Success is 0.
      if (getProperty(display, root(display), check, 0, 1, 0, 0, &type, &format, &items, &after,
                      &data) == 0)
        found = items > 0;
      if (data != nullptr) free(data);
    }
    closeDisplay(display);
    return found;
  }

  // Whether a top-level window named `title` is mapped and viewable on the server.
  bool showsWindow(const std::string& title) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vesk::test
