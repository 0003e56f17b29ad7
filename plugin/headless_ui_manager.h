// A user-interface manager without windows: it keeps the user-interface parameter set, empties
// the engine's level and load records as a console would, and remembers what the processor's
// timer told it. It lets the processor run where no console is built.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "eng/engine_status.h"
#include "plugin/ui_manager.h"

namespace vesk {

class HeadlessUIManager : public IUIManager {
 public:
  static constexpr size_t kLatestEvents = 100;

  static std::unique_ptr<IUIManager> create(BrovaneJucePlugin& processor);

  void init() override {}
  AllUserParams& params() override { return params_; }
  juce::AudioProcessorEditor* createEditor() override { return nullptr; }
  void onEngineParamsChanged(const ParamGroup& mask) override;
  void pollLevelHistory() override;
  void pollStatsHistory() override;
  void appendLatestMidiEvents(const std::vector<RtBlackboard::Entry>& events) override;

  // What the timer delivered: each mask of changed groups, the latest MIDI events (the last
  // kLatestEvents), every MIDI event counted, and the level and load records taken.
  std::vector<ParamGroup> changedMasks;
  std::deque<RtBlackboard::Entry> latestEvents;
  uint64_t midiEventsSeen = 0;
  EngineStatus::Levels levels;
  EngineStatus::Load load;

 private:
  AllUserParams params_;
};

}  // namespace vesk
