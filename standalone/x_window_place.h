// Keeps the framework's idea of where a top-level window is in step with the X server. The
// framework reads its window's place only when the window itself gets a configure event, while
// a window manager moves the frame it put around the window without one: as it places its
// border around a new window, or answers a move the program asked for during its start. The
// framework then opens menus and places panels where the window no longer is.
#pragma once

namespace juce {
class Component;
}

namespace vesk {

// When the server holds `window` (same size) at another place than the framework believes,
// tells the window of its configuration as a window manager should have, and the framework reads
// its real place again at that event. True when it did so.
bool followPlaceOnServer(juce::Component& window);

}  // namespace vesk
