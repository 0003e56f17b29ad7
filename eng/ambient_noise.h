// Ambient noise: the background noise of the organ's room, a few white-noise channels each
// coloured by a cascade of equaliser sections, rendered on the audio thread for the sound
// recording to place in the room.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/parametric_equalizer.h"
#include "dsp/samples_chunk.h"
#include "eng/rtupdatable.h"

namespace vesk {

// The ambient-noise settings the engine prepares from the organ parameters.
struct NoiseDefinition {
  float sampleRate = 0;
  uint32_t channels = 0;
  float gain = 0;
  std::vector<EqSectionSpec> sections;
};

struct XorshiftState {
  uint32_t x = 0, y = 0, z = 0, w = 0;

  // Spreads one seed over the four words with a linear congruential step.
  void seed(uint32_t b) {
    x = b;
    y = 1103515245u * x + 12345u;
    z = 1103515245u * y + 12345u;
    w = 1103515245u * z + 12345u;
  }
  uint32_t next() {
    const uint32_t t = x ^ (x << 11);
    x = y;
    y = z;
    z = w;
    w = w ^ (w >> 19) ^ t ^ (t >> 8);
    return w;
  }
};

class AmbientNoise : public RtUpdatable {
 public:
  struct Data : Payload {
    std::vector<XorshiftState> generators;
    float sampleRate = 0;
    uint32_t channels = 0;
    std::vector<ParametricEqualizer> equalizer;  // one chain per channel
  };

  explicit AmbientNoise(RtUpdatableManager* manager);

  void buildData(const NoiseDefinition& settings);
  void rtUpdate();
  // Writes one block of noise, one chunk channel per noise channel.
  void render(SamplesChunk& chunk);

 private:
  static bool sameShape(const Data& a, const Data& b);
};

}  // namespace vesk
