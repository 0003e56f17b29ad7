// The main window's panels: the one place that knows the classes of the playlist, archive and
// devices panels. A null panel leaves its menu item without effect.
#include "standalone/standalone_gui.h"

#include "plugin/options_panel.h"
#include "standalone/devices_panel.h"
#include "standalone/playlist_component.h"
#include "standalone/total_midi_recall_component.h"
#include "standalone/transport.h"

namespace vesk {

namespace {

// The options dialog asks the program's window for its "Devices" page.
const bool kDevicesPageInstalled = [] {
  setDevicesPageFactory([](UILink& link) -> juce::Component* {
    StandaloneGUI* window = link.getStandaloneGUI();
    return window != nullptr ? window->createDevicesPanel() : nullptr;
  });
  return true;
}();

}  // namespace

juce::Component* StandaloneGUI::makePlaylistPanel(const XUIElement& section) {
  if (transport_ == nullptr || uiManager_ == nullptr) return nullptr;
  return new PlaylistComponent(transport_, uiManager_, section);
}

juce::Component* StandaloneGUI::makeArchivePanel(const XUIElement& section) {
  if (transport_ == nullptr || uiManager_ == nullptr || transport_->archive == nullptr)
    return nullptr;
  return new TotalMidiRecallComponent(transport_->archive.get(), uiManager_, section);
}

juce::Component* StandaloneGUI::createDevicesPanel() {
  if (deviceManager_ == nullptr || uiManager_ == nullptr) return nullptr;
  return vesk::createDevicesPanel(uiManager_, *deviceManager_);
}

}  // namespace vesk
