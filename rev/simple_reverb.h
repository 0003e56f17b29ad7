// The engine's reverb front: loads the built-in definitions, turns the engine's selection into
// a room reverb configuration, owns the room reverb and its convolver, and runs the
// convolver's background work on a worker thread the audio thread wakes after every block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rev/reverb_definitions.h"

namespace vesk {

class MTConvolver;
class RoomReverb;
class RtUpdatableManager;
class SamplesChunk;

struct ReverbSelection {
  std::string id;
  std::string name;
  bool enabled = true;
  float wetGain = 1.0f;
  float dryGain = 1.0f;
  float room_size = 10.0f;
  float resampling_factor = 1.0f;
  float rv_duration = 1.0f;
  float envelope_decay_db = 0.0f;
  float predelay = 0.0f;
  float reflections_db = 0.0f;
  float tone_control = 0.0f;
  const void* externalImpulse = nullptr;  // when set, "external_wav" is used
  float sampleRate = 44100.0f;
  uint32_t channels = 2;
  uint32_t blockSize = 64;
  bool threaded = true;
};

class SimpleReverb {
 public:
  class Impl;

  // The range of room sizes (metres) the reverb accepts; a size outside it is brought to the
  // nearer end, and one that is not a number to the smallest.
  static constexpr float kMinRoomSize = 0.1f;
  static constexpr float kMaxRoomSize = 1000.0f;
  // The longest pre-delay (seconds); a negative one is taken as none.
  static constexpr float kMaxPredelay = 10.0f;

  SimpleReverb();
  ~SimpleReverb();
  SimpleReverb(const SimpleReverb&) = delete;
  SimpleReverb& operator=(const SimpleReverb&) = delete;

  // Replaces the holder's implementation. Without a convolver to share, the front builds and
  // owns its own. `block`/`size` name the definitions block; null means the built-in one.
  static void create(SimpleReverb& holder, RtUpdatableManager* manager, MTConvolver* shared,
                     const uint8_t* block = nullptr, size_t size = 0);

  // Engine rebuild thread, inside an open update of the manager.
  void setReverb(const ReverbSelection& selection);

  // Audio thread.
  void rtUpdate();
  void process(const SamplesChunk& in, SamplesChunk& out);
  void requestClear();

  // What the definitions offer, built once with them.
  const std::vector<ReverbChoice>& choices() const;

  bool workerRunning() const;
  RoomReverb* room() const;
  MTConvolver* convolver() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
