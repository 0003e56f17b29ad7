// Keeps the engine's output below a ceiling: a shelving-filtered rectified level drives a
// soft-knee gain, and the audio is delayed to meet the gain computed from it. Runs in place on
// every sub-block; its tables are a payload handed to the audio thread.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/anti_click.h"
#include "eng/rtupdatable.h"

namespace vesk {

class SamplesChunk;

class PeakLimiter : public RtUpdatable {
 public:
  struct Settings {
    uint8_t enabled = 0;
    float sampleRate = 0.0f;
    uint32_t channels = 0;
    float shelfGainDb = 0.0f;
    float shelfFrequency = 0.0f;
    int32_t order = 0;
    float gainDb = 0.0f;
    float thresholdDb = 0.0f;

    bool operator==(const Settings& o) const {
      return enabled == o.enabled && sampleRate == o.sampleRate && channels == o.channels &&
             shelfGainDb == o.shelfGainDb && shelfFrequency == o.shelfFrequency &&
             order == o.order && gainDb == o.gainDb && thresholdDb == o.thresholdDb;
    }
  };

  class Data : public Payload {
   public:
    struct ChannelState {
      uint64_t order = 0;
      uint64_t delay = 0;
      std::vector<float> ring;  // (x, y) pairs; the pair count is a power of two
      uint64_t position = 0;
    };

    explicit Data(const Settings& s);

    uint8_t active = 0;
    int32_t order = 0;
    float q = 0.0f;
    float h = 0.0f;
    std::vector<float> coefficients;  // b0, then a_k, b_k for k = 1..order
    std::vector<ChannelState> channelStates;
    float ceiling = 1.0f;
    float sampleRate = 0.0f;
    AntiClick antiClickIn;
    AntiClick antiClickOut;

    // One step of the level detector on the newest sample x; returns the filtered level and
    // stores the sample delayed by the channel's delay in `delayed`.
    float detect(ChannelState& st, float x, float& delayed) const;
  };

  explicit PeakLimiter(RtUpdatableManager* manager);

  // Building thread, inside an open update: builds a payload unless the settings are those of
  // the last payload.
  void setData(const Settings& settings);
  // Audio thread, adoption step.
  void rtUpdate();
  // Audio thread.
  void process(SamplesChunk& chunk);
  void requestReset() { resetRequested_ = 1; }

  float minGain() const { return minGain_; }
  uint32_t holdFrames() const { return holdFrames_; }
  const Settings& settings() const { return settings_; }

 private:
  void limit(Data& d, SamplesChunk& chunk);

  Settings settings_;
  float minGain_ = 1.0f;
  uint32_t holdFrames_ = 0;
  uint32_t holdCounter_ = 0;
  uint8_t resetRequested_ = 0;
};

}  // namespace vesk
