// The engine's reverberation stage: turns the dry organ signal into dry plus wet, the wet part
// from the algorithmic reverb or from the multi-threaded convolver fed with the impulse
// manager's impulses. Rebuilds only when the room changes; gain changes keep the running tail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dsp/anti_click.h"
#include "dsp/fft_conv.h"
#include "dsp/samples_chunk.h"
#include "eng/rtupdatable.h"
#include "rev/reverb_definition.h"

namespace vesk {

class AlgoReverb;
class MTConvolver;
class ReverbImpulseManager;
struct ImpulseData;

struct RoomReverbConfig {
  ReverbDefinition definition;  // its first source carries the user's values
  bool enabled = true;
  uint32_t blockSize = 64;
  uint32_t channels = 2;
  std::string impulseFile;
  const ImpulseData* impulseData = nullptr;
  std::vector<float> wetGains;
  std::vector<float> dryGains;
};

class RoomReverb : public RtUpdatable {
 public:
  // The convolver key: the tag "VERR" in memory order in the low half, 666 in the high half.
  static constexpr uint64_t kConvolutionKey =
      (uint64_t{666} << 32) | (uint64_t{'R'} << 24) | (uint64_t{'R'} << 16) |
      (uint64_t{'E'} << 8) | uint64_t{'V'};

  class Data : public RtUpdatable::Payload {
   public:
    ~Data() override;
    void handOver(Payload* older) override;

    float sampleRate = 0.0f;
    std::vector<float> wetGains;
    std::vector<float> dryGains;
    AntiClick inputAntiClick;
    AntiClick outputAntiClick;
    bool reuse = false;
    AlgoReverb* algo = nullptr;
    uint64_t* convolutionKey = nullptr;
    // Storage of the wet signal of one block, prepared here so the audio path allocates nothing.
    SimdVector wetStorage;
    uint32_t wetFrames = 0;
  };

  RoomReverb(RtUpdatableManager* manager, MTConvolver* convolver);
  ~RoomReverb() override;

  // Worker side, inside open updates of the manager and of the convolver.
  void configure(const RoomReverbConfig& config);
  // Worker side, inside open updates: whether the convolver can be partitioned for the room's
  // impulses in `config`'s blocks. A room it cannot convolve would stop the program.
  bool convolvable(const RoomReverbConfig& config);

  // Audio thread.
  void rtUpdate();
  void process(SamplesChunk& chunk);
  void requestClear() { clearRequested_ = true; }

  ReverbImpulseManager* impulseManager() const { return impulses_; }
  const ReverbDefinition& storedDefinition() const { return stored_; }

 private:
  // The room's impulses at the convolver's rate, made or taken from the manager's cache.
  const ConvPartitionList* impulsesFor(const RoomReverbConfig& config, float sampleRate);
  bool needsRebuild(const RoomReverbConfig& config, float sampleRate, bool threaded,
                    const ConvPartitionList* current) const;

  ReverbImpulseManager* impulses_ = nullptr;
  ReverbDefinition stored_;
  bool published_ = false;
  bool enabled_ = false;
  uint32_t blockSize_ = 0;
  uint32_t channels_ = 0;
  float sampleRate_ = 0.0f;
  bool threaded_ = false;
  std::vector<float> wetGains_;
  std::vector<float> dryGains_;
  ConvPartitionList storedImpulses_;
  MTConvolver* convolver_;
  bool clearRequested_ = false;
};

}  // namespace vesk
