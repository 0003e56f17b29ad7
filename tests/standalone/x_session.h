// A desktop for the program's tests as a user has one: the X server's screen read back as an
// image, a small window manager, and the mouse and keys sent as X input events (xdotool, which
// goes through the server's test extension, so the program gets them as from a real user).
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <juce_graphics/juce_graphics.h>

#include "tests/standalone/jack_server.h"
#include "tests/standalone/program_runner.h"

namespace vesk::test {

// The screen of an Xvfb started with -fbdir (an XWD dump, 24 bits in 32-bit pixels) as an image.
inline juce::Image screenOf(const std::string& xwdPath) {
  const std::string bytes = readText(xwdPath);
  if (bytes.size() < 100) return {};
  const auto field = [&](int i, bool big) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + 4 * i;
    return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  };
  const bool big = field(1, true) == 7;  // the file version tells the header's byte order
  const uint32_t headerSize = field(0, big), width = field(4, big), height = field(5, big);
  const uint32_t bitsPerPixel = field(11, big), bytesPerLine = field(12, big);
  const uint32_t colours = field(19, big);
  const size_t pixels = headerSize + 12 * size_t(colours);
  if (bitsPerPixel != 32 || width == 0 || width > 8192 || height > 8192 ||
      pixels + size_t(bytesPerLine) * height > bytes.size())
    return {};
  juce::Image image(juce::Image::RGB, int(width), int(height), false);
  const bool lsbFirst = field(7, big) == 0;
  // Written straight into the image's rows: the tests read the screen many times a second,
  // and a call per pixel made that most of their processor time.
  juce::Image::BitmapData data(image, juce::Image::BitmapData::writeOnly);
  // The bytes of red, green and blue in a pixel of the dump.
  const int r = lsbFirst ? 2 : 1, g = lsbFirst ? 1 : 2, b = lsbFirst ? 0 : 3;
  for (uint32_t y = 0; y < height; ++y) {
    const auto* line = reinterpret_cast<const uint8_t*>(bytes.data()) + pixels + y * bytesPerLine;
    uint8_t* out = data.getLinePointer(int(y));
    for (uint32_t x = 0; x < width; ++x, line += 4, out += data.pixelStride)
      reinterpret_cast<juce::PixelRGB*>(out)->setARGB(0xff, line[r], line[g], line[b]);
  }
  return image;
}

// A window manager on the display (a small one that places windows where they ask, focuses the
// window under the pointer and closes the focused one on ctrl+alt+Escape, as its user would).
class WindowManager {
 public:
  explicit WindowManager(const std::string& display) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // The server has only its built-in core fonts.
      execlp("evilwm", "evilwm", "-fn", "fixed", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~WindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return pid_ > 0 && stillRunning(pid_); }

 private:
  pid_t pid_ = -1;
};

// xdotool on the display of this process (DISPLAY); its output, or nullopt when it failed.
inline std::optional<std::string> xdotool(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> command{"xdotool"};
  command.insert(command.end(), args.begin(), args.end());
  const std::string out = dir / "xdotool.out";
  if (runQuietly(command, out) != 0) return std::nullopt;
  return readText(out);
}

struct WindowGeometry {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

// The place on the screen of the window `id`, or nullopt when it is gone.
inline std::optional<WindowGeometry> windowGeometry(const TempDir& dir, const std::string& id) {
  const auto shell = xdotool(dir, {"getwindowgeometry", "--shell", id});
  if (!shell) return std::nullopt;
  WindowGeometry g;
  g.id = id;
  std::istringstream lines(*shell);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

// The visible top-level window whose title is exactly `title`, with its place on the screen.
inline std::optional<WindowGeometry> findWindow(const TempDir& dir, const std::string& title) {
  const auto ids = xdotool(dir, {"search", "--onlyvisible", "--name", "^" + title + "$"});
  if (!ids || ids->empty()) return std::nullopt;
  return windowGeometry(dir, ids->substr(0, ids->find('\n')));
}

// Moves the pointer to (x, y) and waits until it is there. A pointer already there is left
// alone: xdotool waits for a move that then never comes, for many seconds.
inline bool pointTo(const TempDir& dir, int x, int y) {
  if (const auto at = xdotool(dir, {"getmouselocation", "--shell"})) {
    int ax = -1, ay = -1;
    std::istringstream lines(*at);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("X=", 0) == 0) ax = std::atoi(line.c_str() + 2);
      if (line.rfind("Y=", 0) == 0) ay = std::atoi(line.c_str() + 2);
    }
    if (ax == x && ay == y) return true;
  }
  return xdotool(dir, {"mousemove", "--sync", std::to_string(x), std::to_string(y)}).has_value();
}

inline bool click(const TempDir& dir, int x, int y) {
  return pointTo(dir, x, y) && xdotool(dir, {"click", "1"}).has_value();
}

inline bool keys(const TempDir& dir, const std::vector<std::string>& names) {
  std::vector<std::string> args{"key", "--delay", "150"};
  args.insert(args.end(), names.begin(), names.end());
  return xdotool(dir, args).has_value();
}

// The share of pixels of `area` that differ between two screens.
inline double changedShare(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area) {
  area = area.getIntersection(a.getBounds()).getIntersection(b.getBounds());
  if (area.isEmpty()) return 0;
  int changed = 0;
  const juce::Image::BitmapData first(a, juce::Image::BitmapData::readOnly);
  const juce::Image::BitmapData second(b, juce::Image::BitmapData::readOnly);
  for (int y = area.getY(); y < area.getBottom(); ++y)
    for (int x = area.getX(); x < area.getRight(); ++x)
      if (first.getPixelColour(x, y) != second.getPixelColour(x, y)) ++changed;
  return double(changed) / double(area.getWidth() * area.getHeight());
}

}  // namespace vesk::test
