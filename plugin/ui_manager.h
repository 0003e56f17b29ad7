// What the audio processor needs of its user-interface manager: the manager's own parameter
// set (the user-interface side of the synchronisation), the editor, and the notifications of
// the processor's timer. The processor makes its manager through a process-wide factory.
#pragma once

#include <memory>
#include <vector>

#include "eng/all_user_params.h"
#include "eng/param_group.h"
#include "eng/rtblackboard.h"

namespace juce {
class AudioProcessorEditor;
}

namespace vesk {

class BrovaneJucePlugin;

class IUIManager {
 public:
  virtual ~IUIManager() = default;

  virtual void init() = 0;
  virtual AllUserParams& params() = 0;
  // A new editor, owned by the caller; null when there is nothing to show.
  virtual juce::AudioProcessorEditor* createEditor() = 0;

  // Message thread, from the processor's timer.
  virtual void onEngineParamsChanged(const ParamGroup& mask) = 0;
  virtual void pollLevelHistory() = 0;
  virtual void pollStatsHistory() = 0;
  virtual void appendLatestMidiEvents(const std::vector<RtBlackboard::Entry>& events) = 0;
};

using UIManagerFactory = std::unique_ptr<IUIManager> (*)(BrovaneJucePlugin& processor);

// Set once before the processor is made; without one the processor runs headless.
void setUIManagerFactory(UIManagerFactory factory);
UIManagerFactory uiManagerFactory();

}  // namespace vesk
