// Which MIDI channels hold each key down, from the MIDI events the engine received and the
// engine events the console sent; the on-screen keyboard shows it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "plugin/uiparam_change_listener.h"

namespace vesk {

class MidiStateTracker : public UIParamChangeListener {
 public:
  static constexpr int kKeys = 128;

  // Joins the registry of `source`; call paramsChanged for every group to read the
  // transposition.
  explicit MidiStateTracker(UIParamChangeListener* source) : UIParamChangeListener(source) {}

  void paramsChanged(const ParamGroup& changed) override;
  void midiEventsReceived(const std::vector<MidiEventRecord>& events) override;
  void engineEventSent(const EngineEvent& event) override;

  // Bit c set: channel c holds the key; all 16 bits when an event without a channel did.
  uint16_t keyMask(int key) const { return key >= 0 && key < kKeys ? keys_[key] : 0; }
  int transposition() const { return transposition_; }

 private:
  void keyDown(int key, int channel);
  void keyUp(int key, int channel);
  void clearAll() { keys_.fill(0); }

  std::array<uint16_t, kKeys> keys_{};
  int transposition_ = 0;
};

}  // namespace vesk
