// The engine the instrument's audio processor owns: the engine-side parameter set, the organ
// parameter block built from it, the organ, the MIDI route (parser, dispatcher, mapping
// actions), the synchronisation with the user interface's parameter set, and the blackboard of
// dispatched MIDI messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bas/sigslot.h"
#include "eng/all_user_params.h"
#include "eng/flipflap.h"
#include "eng/mididispatcher.h"
#include "eng/midimsg.h"
#include "eng/param.h"
#include "eng/param_sync.h"
#include "eng/rtblackboard.h"

namespace vesk {

class Vorgan;
class StopToggleAction;
class SustainPedalAction;
class SostenutoPedalAction;

class PlugEngine : public sigslot::HasSlots {
 public:
  PlugEngine();
  virtual ~PlugEngine();
  PlugEngine(const PlugEngine&) = delete;
  PlugEngine& operator=(const PlugEngine&) = delete;

  // Sees every parsed message before dispatch; false keeps it from the organ.
  virtual bool filterMidi(const MidiMsg& msg, uint32_t time);
  // One merge with the user interface, then whatever the merge asks of the dispatcher and the
  // organ. Synchronous only from the message thread with the organ worker stopped.
  virtual void applyParams(bool synchronous);

  // Second-phase set-up, once.
  void init();
  // "param.dat" of the resource container. A damaged entry stops the program: it is part of
  // the build. The organ is built by the next applyParams: built here it would be built again
  // for the device's rate and block at the first prepareToPlay.
  void readBuiltinParams();
  // A parameter file the user keeps (text or binary). False with `error` set when it cannot
  // be read or is damaged; nothing is changed then. The organ is built by the next
  // applyParams.
  bool readParamFile(const std::string& path, std::string& error);

  void mergeParams();
  void applyEngineParams(bool synchronous);

  void onMidiMessage(const MidiMsg& msg, uint32_t time);
  void onDispatchedMidi(const MidiMsg& msg, uint32_t time);
  void onOrganUpdated();

  bool isInitialised() const { return initialised_; }
  AllUserParams& params() { return params_; }
  Param& organParams() { return organParams_; }
  Vorgan* organ() { return organ_.get(); }
  MidiParser* parser() { return parser_.get(); }
  MidiDispatcher* dispatcher() { return dispatcher_.get(); }
  ParamSync* sync() { return sync_.get(); }
  RtBlackboard* blackboard() { return blackboard_.get(); }
  FlipFlap& flipFlap() { return flipFlap_; }
  StopToggleAction* toggleStopAction() { return toggleStop_; }

  int32_t outputChannels() const { return outputChannels_; }
  void setOutputChannels(int32_t channels) { outputChannels_ = channels; }
  double secondsPerSample() const { return secondsPerSample_; }
  void setSecondsPerSample(double seconds) { secondsPerSample_ = seconds; }

  // Emitted on the organ worker after each tick has applied the parameters.
  sigslot::Signal0 organUpdated;

 private:
  // The organ as the dispatcher and the actions see it.
  class OrganFacade : public IOrganFacade {
   public:
    explicit OrganFacade(Vorgan& organ) : organ_(organ) {}
    int32_t postAction(const EngineEvent& event) override;
    bool isStopOn(uint32_t row, uint32_t stop) override;

   private:
    Vorgan& organ_;
  };

  void copyRecordsToParams();

  AllUserParams params_;
  Param organParams_;
  std::unique_ptr<Vorgan> organ_;
  std::unique_ptr<OrganFacade> facade_;
  std::unique_ptr<MidiParser> parser_;
  std::unique_ptr<MidiDispatcher> dispatcher_;
  std::unique_ptr<ParamSync> sync_;
  bool initialised_ = false;
  // Read from a file and not yet handed to the organ, whatever the merge finds.
  bool organStale_ = false;
  int32_t outputChannels_ = -1;
  std::unique_ptr<RtBlackboard> blackboard_;
  double secondsPerSample_ = 0.0;
  // Owned by the dispatcher.
  StopToggleAction* toggleStop_ = nullptr;
  SustainPedalAction* sustain_ = nullptr;
  SostenutoPedalAction* sostenuto_ = nullptr;
  FlipFlap flipFlap_;
};

}  // namespace vesk
