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
  // `screen` is the screen's width x height x depth.
  explicit XvfbServer(const std::string& frameBufferFolder = "",
                      const std::string& screen = "1280x1024x24") {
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
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      else
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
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
    const Connection x(display_);
    if (x.display == nullptr) return false;
    for (const char* name :
         {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE",
          "_NET_WM_PING", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
          "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_STATE",
          "_NET_WM_STATE_HIDDEN", "_NET_WM_ALLOWED_ACTIONS", "_MOTIF_WM_HINTS", "_NET_WM_ICON",
          "_NET_WM_NAME", "UTF8_STRING"})
      x.intern(name, false);
    return true;
  }

  // Whether a window manager has taken over the screen: it names itself on the root window
  // (_NET_SUPPORTING_WM_CHECK) once its setup is done. Until then its protocols' atoms may not
  // exist, and a program that starts then finds none for its windows.
  bool hasWindowManager() const {
    const Connection x(display_);
    using GetProperty =
        int (*)(void*, unsigned long, unsigned long, long, long, int, unsigned long, unsigned long*,
                int*, unsigned long*, unsigned long*, unsigned char**);
    const auto root = x.symbol<unsigned long (*)(void*)>("XDefaultRootWindow");
    const auto getProperty = x.symbol<GetProperty>("XGetWindowProperty");
    const auto free = x.symbol<int (*)(void*)>("XFree");
    if (x.display == nullptr || root == nullptr || getProperty == nullptr || free == nullptr)
      return false;
    const unsigned long check = x.intern("_NET_SUPPORTING_WM_CHECK", true);
    if (check == 0) return false;
    unsigned long type = 0, items = 0, after = 0;
    int format = 0;
    unsigned char* data = nullptr;
    // AnyPropertyType is 0; Success is 0.
    const bool found = getProperty(x.display, root(x.display), check, 0, 1, 0, 0, &type, &format,
                                   &items, &after, &data) == 0 &&
                       items > 0;
    if (data != nullptr) free(data);
    return found;
  }

  // Whether a top-level window named `title` is mapped and viewable on the server.
  bool showsWindow(const std::string& title) const;

 private:
  // A connection to this server through libX11, loaded at run time as the framework loads it so
  // the tests need no link to it; `display` is null when the library or the server is missing.
  class Connection {
   public:
    explicit Connection(const std::string& name)
        : x11_(dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL)) {
      const auto open = symbol<void* (*)(const char*)>("XOpenDisplay");
      close_ = symbol<int (*)(void*)>("XCloseDisplay");
      intern_ = symbol<unsigned long (*)(void*, const char*, int)>("XInternAtom");
      if (open != nullptr && close_ != nullptr && intern_ != nullptr) display = open(name.c_str());
    }
    ~Connection() {
      if (display != nullptr) close_(display);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One of the library's functions as type F, or null.
    template <typename F>
    F symbol(const char* name) const {
      return x11_ == nullptr ? nullptr : reinterpret_cast<F>(dlsym(x11_, name));
    }
    // With `onlyIfExists` an atom the server does not have yet is 0 instead of being made.
    unsigned long intern(const char* name, bool onlyIfExists) const {
      return intern_(display, name, onlyIfExists ? 1 : 0);
    }

    void* display = nullptr;

   private:
    void* x11_;
    int (*close_)(void*) = nullptr;
    unsigned long (*intern_)(void*, const char*, int) = nullptr;
  };

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vesk::test
