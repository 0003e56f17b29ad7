// Removes the click of a sudden jump at a block boundary: a triggered channel starts where the
// previous block was heading and relaxes onto the new signal through a short, strongly damped
// 200 Hz ring-out.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk {

class SamplesChunk;

class AntiClick {
 public:
  struct ChannelState {
    float prev2 = 0.0f;  // second-to-last sample of the previous block, in processing order
    float prev1 = 0.0f;  // last sample of the previous block
    float corr0 = 0.0f;  // correction due at the next frame
    float corr1 = 0.0f;  // correction for the frame after it
    bool triggered = false;
    float a2 = 0.0f;
    float a1 = 0.0f;
    uint32_t length = 0;  // frames a correction lasts at least
    uint32_t remaining = 0;
  };

  void setup(uint64_t channelCount, float sampleRate);
  // In place; `reversed` walks every channel from its last frame to its first.
  void process(SamplesChunk& chunk, bool reversed);
  // The all-ones index triggers every channel; any other index must exist (std::out_of_range).
  void trigger(uint64_t channel);
  void clearTriggers();
  void reset();
  // Inherits the running corrections of the component this one replaces; channels the other
  // lacks start triggered with zero history.
  void copyStateFrom(const AntiClick& other);

  const std::vector<ChannelState>& states() const { return chan; }

 private:
  std::vector<ChannelState> chan;
};

}  // namespace vesk
