/*
 * Wires the organ, the MIDI route and the parameter merge together, and lets the organ's tick
 * drive them. Parsed messages pass the filter, go to the dispatcher, which sees the organ through
 * the facade, and end on the blackboard with a time in seconds. Each tick merges the parameter
 * sets and hands the organ a new block when part 1 changed or a file was just read. init() has to
 * run before parameters are read; applyParams returns at once until then.
 */
#include "eng/plugengine.h"

#include "bas/cpu_fpu.h"
#include "bas/error.h"
#include "eng/midi_mapping_actions.h"
#include "eng/param_file.h"
#include "eng/presources.h"
#include "eng/user_folder_manager.h"
#include "eng/vorgan.h"

namespace vesk {

int32_t PlugEngine::OrganFacade::postAction(const EngineEvent& event) {
  return organ_.postAction(event);
}

bool PlugEngine::OrganFacade::isStopOn(uint32_t row, uint32_t stop) {
  return organ_.isStopOn(row, stop);
}

PlugEngine::PlugEngine() = default;

PlugEngine::~PlugEngine() {
  if (initialised_) {
    // The worker's tick runs the merge and the dispatcher: it stops before they go.
    organ_->stopWorker();
    parser_.reset();
    dispatcher_.reset();
    sync_.reset();
    organ_.reset();
    facade_.reset();
    blackboard_.reset();
    UserFolderManager::release();
    initialised_ = false;
  }
  organUpdated.disconnectAll();
}

bool PlugEngine::filterMidi(const MidiMsg&, uint32_t) { return true; }

void PlugEngine::init() {
  if (initialised_) internalError("eng/plugengine.cc", 105);
  UserFolderManager::acquire();
  EngineStatus* status;
  {
    // The lock ends before the organ is built, which receives this same part's mutex along with
    // the pointer.
    AllUserParams::Lock lock(params_, AllUserParams::kPartRuntime);
    status = &params_.status();
  }
  organ_ = std::make_unique<Vorgan>(status, &params_.partMutex(AllUserParams::kPartRuntime));
  organ_->tickListeners.connect(this, &PlugEngine::onOrganUpdated);
  facade_ = std::make_unique<OrganFacade>(*organ_);
  parser_ = std::make_unique<MidiParser>();
  dispatcher_ = std::make_unique<MidiDispatcher>(facade_.get(), &params_);
  // The dispatcher owns the actions, so these raw pointers are valid only until dispatcher_ is
  // reset.
  toggleStop_ = new StopToggleAction(facade_.get());
  sostenuto_ = new SostenutoPedalAction(facade_.get());
  sustain_ = new SustainPedalAction(facade_.get());
  dispatcher_->registerAction(toggleStop_);
  dispatcher_->registerAction(sostenuto_);
  dispatcher_->registerAction(sustain_);
  blackboard_ = std::make_unique<RtBlackboard>();
  parser_->messages.connect(this, &PlugEngine::onMidiMessage);
  dispatcher_->monitors.connect(this, &PlugEngine::onDispatchedMidi);
  sync_ = std::make_unique<ParamSync>(&params_);
  initialised_ = true;
}

void PlugEngine::copyRecordsToParams() {
  AllUserParams::EditLock lock(params_, AllUserParams::kAllParts);
  params_.output() = organParams_.output;
  params_.mix() = organParams_.mix;
}

void PlugEngine::readBuiltinParams() {
  if (!initialised_) internalError("eng/plugengine.cc", 149);
  std::string bytes;
  {
    const auto stream = PResources::get().open("param.dat");
    char buffer[16384];
    // An entry of 40000 bytes arrives as 16384, 16384 and 7232; the next read gives 0 and ends the
    // loop.
    for (;;) {
      const uint64_t n = stream->read(buffer, sizeof buffer);
      if (n == 0) break;
      bytes.append(buffer, n);
    }
  }
  std::string error;
  if (!readParamBytes(bytes, "param.dat", organParams_, error)) {
    fatalError("prsr", "The built-in engine parameters are damaged: %s", error.c_str());
  }
  copyRecordsToParams();
  organStale_ = true;
}

bool PlugEngine::readParamFile(const std::string& path, std::string& error) {
  if (!initialised_) internalError("eng/plugengine.cc", 137);
  // Qualified because the member of the same name hides the free function here.
  if (!vesk::readParamFile(path, organParams_, error)) return false;
  copyRecordsToParams();
  organStale_ = true;
  return true;
}

void PlugEngine::mergeParams() { sync_->merge(); }

void PlugEngine::applyParams(bool synchronous) {
  if (!initialised_) return;
  SafeFPUSettings fpu;
  mergeParams();
  const ParamGroup& changed = sync_->changed;
  if (changed[22] != 0) dispatcher_->syncMappings();
  if (changed.test(ParamGroup::kPart1) || organStale_) applyEngineParams(synchronous);
  // Lost when the timer is swapping: the parameters are applied all the same.
  flipFlap_.produce(changed, sync_->toUI);
  toggleStop_->reportDisabled();
}

void PlugEngine::applyEngineParams(bool synchronous) {
  if (synchronous && organ_->isWorkerRunning()) internalError("eng/plugengine.cc", 342);
  {
    // Copied under the lock, but setParams runs after its release, so handing over the block does
    // not hold up the user part.
    AllUserParams::Lock lock(params_, AllUserParams::kPartUser);
    organParams_.mix = params_.mix();
    organParams_.output = params_.output();
  }
  organ_->setParams(organParams_, !synchronous);
  organStale_ = false;
}

void PlugEngine::onMidiMessage(const MidiMsg& msg, uint32_t time) {
  if (filterMidi(msg, time)) dispatcher_->dispatch(msg, time);
}

void PlugEngine::onDispatchedMidi(const MidiMsg& msg, uint32_t time) {
  // time counts samples: with the engine at 2.0 s, offset 441 at 1/44100 s each gives 2.01 s.
  // While secondsPerSample_ is 0, the offset has no effect.
  blackboard_->post(msg, organ_->engineTime() + time * secondsPerSample_);
}

void PlugEngine::onOrganUpdated() {
  // Asynchronous because this runs on the organ worker, and applyEngineParams refuses a
  // synchronous call while that is running.
  applyParams(false);
  organUpdated.emit();
}

}  // namespace vesk
