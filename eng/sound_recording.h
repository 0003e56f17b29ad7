// Sound recording: the microphone stage of the engine. Each sounding pipe's sources and the
// ambient noise reach every microphone after their propagation delays; each microphone's
// channel is then mixed into the output with its gains.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/samples_chunk.h"
#include "eng/ambient_noise.h"
#include "eng/circular_buffer.h"
#include "eng/modeled_organ.h"
#include "eng/pipe_generator.h"
#include "eng/rtupdatable.h"

namespace vesk {

// What the recording needs of the parameters and the organ model, read only while building.
struct RecordingSetup {
  struct Microphone {
    float x = 0, y = 0, z = 0;
    std::vector<float> gains;  // output sides
  };
  struct NoiseSource {
    float x = 0, y = 0, z = 0, level = 0;  // level in dB
  };
  float sampleRate = 0;
  float speedOfSound = 0;
  uint32_t blockSize = 0;
  std::vector<Microphone> microphones;
  PipeIndices<PipeRadiators> pipeIndices;
  std::vector<NoiseSource> noiseSources;
};

struct RecordingChannel {
  float x = 0, y = 0, z = 0;
  CircularBuffer delayLine;
  // Per pipe source, addressed through the payload's source table.
  std::vector<int32_t> delays;
  std::vector<float> gains;
  std::vector<float> outputGains;
  std::vector<float> noiseGains;
  std::vector<int32_t> noiseDelays;
};

class SoundRecording : public RtUpdatable {
 public:
  struct Data : Payload {
    std::vector<RecordingChannel> channels;
    // Pipe layout: index = first[k] + r * positions[k] + p; its sources start at
    // sourceStart[index] in each channel's tables and number sourceCount[index].
    std::vector<uint32_t> rankCounts, positions, first;
    std::vector<uint32_t> sourceStart, sourceCount;
    SamplesChunk renderChunk;
    uint32_t blockSize = 0;
    float sampleRate = 0;
    float speedOfSound = 0;

    // Index of a pipe, or -1 when it lies outside the layout.
    int64_t pipeIndex(const PipeRef& p) const;
  };

  SoundRecording(RtUpdatableManager* manager, PipeGeneratorsManager* pipes, AmbientNoise* noise);

  void buildData(const RecordingSetup& setup);
  void rtUpdate();
  void process(SamplesChunk& out);
  // Whether every sample of a pipe's block lies within what a sound voice gives; one that
  // does not (too loud, or not a number) comes from a voice that has run away.
  static bool withinVoiceRange(const SamplesChunk& block);
  void resetChannels();

 private:
  bool sameDelaysForSoundingPipes(const Data& a, const Data& b) const;

  PipeGeneratorsManager* pipes_;
  AmbientNoise* noise_;
};

}  // namespace vesk
