// What the transport and the audio export need of the user interface: the preferences, a way
// to send events to the organ, the panic button's signal and warnings to the user. The
// user-interface manager provides them in the program; tests provide their own.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

#include "bas/sigslot.h"
#include "eng/engine_event.h"
#include "standalone/preferences_link.h"

namespace vesk {

class TransportServices : public PreferencesLink {
 public:
  // Queues an event for the organ (keys off, reset, pedals released).
  virtual void sendEngineEvent(const EngineEvent& event) = 0;
  // Emits 0 for a short press of the panic button, other values for a long press.
  virtual sigslot::Signal1<int32_t>& panicSignal() = 0;
  // A message the user must read (the export's failures).
  virtual void showWarning(const juce::String& text) = 0;
};

}  // namespace vesk
