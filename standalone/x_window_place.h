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
// sends the window an event at which the framework reads its real place again. True when it
// did so.
bool followPlaceOnServer(juce::Component& window);

// The framework drops a window's back buffer after three seconds without a paint, and at the
// next paint asks for the window's place again, less its frame. A window manager that takes the
// place asked for as the window's own then moves the window by its frame, without a word to it,
// after every pause: the console crept up and left by a pixel each time, and the correction
// that followed could close an open menu. Paints one pixel of each of the program's windows;
// called every second, and after whatever may hold the message thread for seconds, it keeps
// their buffers.
void keepWindowBuffers();

}  // namespace vesk
