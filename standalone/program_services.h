// What the transport and the export get from the program: its preferences, the console's way
// to the organ, the console's panic button and its warnings.
#pragma once

#include "plugin/brovane_ui_manager.h"
#include "plugin/gui_utils.h"
#include "plugin/persistent_config.h"
#include "standalone/transport_services.h"

namespace vesk {

class ProgramServices : public TransportServices {
 public:
  // `ui` may be null (no console): events and the panic button then go nowhere.
  ProgramServices(PersistentConfig& config, UILink* ui) : config_(config), ui_(ui) {}

  juce::PropertiesFile& getConfig() override { return config_.getPropertiesFile(); }
  void sendEngineEvent(const EngineEvent& event) override {
    if (ui_ != nullptr) ui_->sendEngineEvent(event);
  }
  sigslot::Signal1<int32_t>& panicSignal() override {
    return ui_ != nullptr ? ui_->getPanicSignal() : noPanic_;
  }
  void showWarning(const juce::String& text) override { vesk::showWarning(text); }

 private:
  PersistentConfig& config_;
  UILink* ui_;
  sigslot::Signal1<int32_t> noPanic_;
};

}  // namespace vesk
