// Events that the X library read into its queue while the program waited for a reply reach
// the program's windows without further input. Run on a private X server, in a child that
// sees it, so that the test program's other processes stay headless.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "tests/standalone/x_child_tests.h"
#include "tests/support/capture.h"

// The framework's X declarations (and the X library's macros) after everything else.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "standalone/x_event_queue_watch.h"

namespace vesk {
namespace {

struct PressCounter : juce::Component {
  void mouseDown(const juce::MouseEvent&) override { ++presses; }
  int presses = 0;
};

// Sends `window` a press and release of the first button at (x, y), through the program's own
// connection, then waits for a reply from the server, as the program does when it asks where
// the pointer is: the X library reads the two events into its queue on the way, and the
// connection holds nothing more to read.
void pressQueuedUnread(::Display* display, ::Window window, int x, int y) {
  auto* xs = juce::X11Symbols::getInstance();
  juce::XWindowSystemUtilities::ScopedXLock lock;
  for (const int type : {ButtonPress, ButtonRelease}) {
    XEvent e{};
    e.xbutton.type = type;
    e.xbutton.display = display;
    e.xbutton.window = window;
    e.xbutton.root = xs->xRootWindow(display, xs->xDefaultScreen(display));
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.button = Button1;
    e.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
    e.xbutton.same_screen = True;
    e.xbutton.time = CurrentTime;
    xs->xSendEvent(display, window, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask,
                   &e);
  }
  xs->xSync(display, False);
}

TEST(XEventQueueWatchOnX, RunsUnderXvfb) {
  test::runXTestsInChild("XEventQueueWatch.*", "1 test");
}

TEST(XEventQueueWatch, AClickReadDuringARequestReachesTheWindowWithoutMoreInput) {
  if (std::getenv("VESK_X_TESTS") == nullptr) GTEST_SKIP() << "run by RunsUnderXvfb";
  juce::ScopedJuceInitialiser_GUI gui;
  const auto runUntil = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < end)
      juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    return done();
  };
  {
    PressCounter window;
    window.setBounds(100, 100, 200, 120);
    window.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    window.setVisible(true);
    auto* peer = window.getPeer();
    ASSERT_NE(peer, nullptr);
    ::Display* display = juce::XWindowSystem::getInstance()->getDisplay();
    ASSERT_NE(display, nullptr);
    // The window shown and painted: its own traffic with the server is over.
    ASSERT_TRUE(runUntil([&] { return window.isShowing(); }));
    juce::MessageManager::getInstance()->runDispatchLoopUntil(300);

    XEventQueueWatch watch;
    pressQueuedUnread(display, (::Window) peer->getNativeHandle(), 50, 40);
    EXPECT_TRUE(runUntil([&] { return window.presses == 1; }))
        << "the click stayed in the X library's queue";
    EXPECT_EQ(XEventQueueWatch::dispatchQueued(), 0) << "events left in the queue";
  }
}

}  // namespace
}  // namespace vesk
