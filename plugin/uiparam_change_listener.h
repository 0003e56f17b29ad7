// How the interface's parts tell each other about parameter changes: one registry per
// instrument over the interface's copy of the parameter set, and the listener base class of
// every part that shows or edits parameters, receives MIDI events or sends engine events.
#pragma once

#include <cstdint>
#include <vector>

#include "eng/all_user_params.h"
#include "eng/engine_event.h"
#include "eng/midimsg.h"
#include "eng/param_group.h"

namespace vesk {

// One MIDI event received by the engine, with the engine time in seconds.
struct MidiEventRecord {
  MidiMsg msg;
  double time = 0.0;
};

class UIParamChangeListener;

class UIParamRegistry {
 public:
  UIParamRegistry() { init(); }
  // Every listener must have left by now.
  ~UIParamRegistry();
  UIParamRegistry(const UIParamRegistry&) = delete;
  UIParamRegistry& operator=(const UIParamRegistry&) = delete;

  void init();
  void setParams(AllUserParams* params) { params_ = params; }
  AllUserParams* params() const { return params_; }
  size_t listenerCount() const;

 private:
  friend class UIParamChangeListener;
  void add(UIParamChangeListener* listener);
  bool contains(const UIParamChangeListener* listener) const;
  // Runs `call` on every listener in joining order, those joining meanwhile included; a
  // listener that leaves during the walk is not called again.
  template <class F>
  void walk(F call);

  AllUserParams* params_ = nullptr;
  // Entries of listeners that left during a walk are emptied and removed after it.
  std::vector<UIParamChangeListener*> listeners_;
  int walking_ = 0;
};

class UIParamChangeListener {
 public:
  // Joins the registry of `source` when that is attached; otherwise stays detached.
  explicit UIParamChangeListener(UIParamChangeListener* source);
  virtual ~UIParamChangeListener();
  UIParamChangeListener(const UIParamChangeListener&) = delete;
  UIParamChangeListener& operator=(const UIParamChangeListener&) = delete;

  void attach(UIParamRegistry* registry);
  void detach();
  UIParamRegistry* registry() const { return registry_; }

  virtual void paramsChanged(const ParamGroup& changed) = 0;
  virtual void midiEventsReceived(const std::vector<MidiEventRecord>& events) { (void)events; }
  virtual void engineEventSent(const EngineEvent& event) { (void)event; }

  // Counts one change of the parameter set and tells the other listeners (and this one too
  // unless `excludeSelf`).
  void notifyGroupChanged(bool excludeSelf, int32_t groupId);
  void notifyParamsChanged(bool excludeSelf, const ParamGroup& changed);
  void notifyMidiEvents(const std::vector<MidiEventRecord>& events, bool includeSelf);
  void notifyEngineEvent(const EngineEvent& event);

 private:
  UIParamRegistry& attachedRegistry() const;

  UIParamRegistry* registry_ = nullptr;
};

}  // namespace vesk
