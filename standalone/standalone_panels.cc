// The main window's panels: the one place that knows the classes of the playlist, archive and
// devices panels. A null panel leaves its menu item without effect.
#include "standalone/standalone_gui.h"

namespace vesk {

juce::Component* StandaloneGUI::makePlaylistPanel(const XUIElement&) { return nullptr; }

juce::Component* StandaloneGUI::makeArchivePanel(const XUIElement&) { return nullptr; }

juce::Component* StandaloneGUI::createDevicesPanel() { return nullptr; }

}  // namespace vesk
