// The algorithmic room reverb: per channel a multi-tap early-reflection line, a bank of
// feedback combs tuned to the wanted decay time, a low-pass FIR, all-pass diffusers and a
// pre-delay, all on block-wise delay lines sized once at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/delay_buffer.h"
#include "dsp/filter.h"

namespace vesk {

struct ReverbDefinition;
class SamplesChunk;

struct EarlyTapLine {
  DelayBuffer line;
  std::vector<uint32_t> delays;
  std::vector<float> gains;
};

struct CombLine {
  DelayBuffer line;
  float feedback = 0.0f;
  float outputGain = 0.0f;
  uint32_t delaySamples = 0;
};

struct AllpassStage {
  DelayBuffer line;
  float gain = 0.0f;
  uint32_t delaySamples = 0;
};

struct AlgoReverbChannel {
  std::vector<std::unique_ptr<CombLine>> combs;
  std::vector<std::unique_ptr<AllpassStage>> allpasses;
  DelayBuffer earlyLine;
  DelayBuffer combSumLine;
  DelayBuffer outputLine;
  uint32_t predelaySamples = 0;
  uint32_t filterOrder = 0;
  Fir4 filter;
};

class AlgoReverb {
 public:
  // Uses the kind-3 fields and the first source's room size and duration of `def`.
  AlgoReverb(const ReverbDefinition& def, float sampleRate, uint32_t blockSize,
             uint32_t channels);
  AlgoReverb(const AlgoReverb&) = delete;
  AlgoReverb& operator=(const AlgoReverb&) = delete;

  // Overwrites every channel of `out` with the reverb of `in`; frames a multiple of 4.
  void process(const SamplesChunk& in, SamplesChunk& out);
  void clear();

  // The decay time the combs are tuned to, in seconds.
  double designT60() const { return t60_; }

  std::vector<float> earlyGains;
  std::vector<std::unique_ptr<EarlyTapLine>> earlyTaps;
  std::vector<std::unique_ptr<AlgoReverbChannel>> reverbChannels;

 private:
  double t60_ = 0.0;
};

}  // namespace vesk
