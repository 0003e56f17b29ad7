/*
 * Collects what a console would otherwise consume: the two poll calls take the engine's records
 * out of the runtime status and merge them into running totals, and the change masks and MIDI
 * events are kept for reading later. The factory builds this manager until setUIManagerFactory
 * replaces it.
 */
#include "plugin/headless_ui_manager.h"

#include <algorithm>

namespace vesk {

namespace {

UIManagerFactory factory = &HeadlessUIManager::create;

}  // namespace

void setUIManagerFactory(UIManagerFactory f) { factory = f; }
UIManagerFactory uiManagerFactory() { return factory; }

std::unique_ptr<IUIManager> HeadlessUIManager::create(BrovaneJucePlugin&) {
  return std::make_unique<HeadlessUIManager>();
}

void HeadlessUIManager::onEngineParamsChanged(const ParamGroup& mask) {
  changedMasks.push_back(mask);
}

void HeadlessUIManager::pollLevelHistory() {
  AllUserParams::Lock lock(params_, AllUserParams::kPartRuntime);
  EngineStatus::Load& l = params_.status().load;
  if (l.frames == 0) return;
  // The first record's minimum is taken as it is, since there is nothing yet to compare it with.
  load.minimum = load.frames == 0 ? l.minimum : std::min(load.minimum, l.minimum);
  load.maximum = std::max(load.maximum, l.maximum);
  load.frames += l.frames;
  // Emptied under the lock, so the next poll merges only newer frames.
  l = EngineStatus::Load();
}

void HeadlessUIManager::pollStatsHistory() {
  AllUserParams::Lock lock(params_, AllUserParams::kPartRuntime);
  EngineStatus::Levels& l = params_.status().levels;
  if (l.frames == 0) return;
  levels.frames += l.frames;
  levels.peak = std::max(levels.peak, l.peak);
  for (int c = 0; c < 4; ++c) levels.channelPeak[c] = std::max(levels.channelPeak[c], l.channelPeak[c]);
  levels.minLimiterGain = std::min(levels.minLimiterGain, l.minLimiterGain);
  l = EngineStatus::Levels();
}

void HeadlessUIManager::appendLatestMidiEvents(const std::vector<RtBlackboard::Entry>& events) {
  midiEventsSeen += events.size();
  for (const RtBlackboard::Entry& e : events) {
    latestEvents.push_back(e);
    if (latestEvents.size() > kLatestEvents) latestEvents.pop_front();
  }
}

}  // namespace vesk
