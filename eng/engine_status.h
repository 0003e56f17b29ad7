// What the engine shows the user interface (levels, limiter gain, load, keys, stops), and the
// lock-free three-record exchange carrying it off the audio thread: a late reader loses nothing,
// since the writer keeps accumulating into the record it already published.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk {

struct Param;
class ModeledOrgan;

// Processing time over audio time, accumulated over chunks.
struct LoadRecord {
  uint32_t frames = 0;
  float minimum = 0.0f;
  float maximum = 0.0f;

  // Folds `a` into this record.
  void merge(const LoadRecord& a) {
    if (frames == 0) {
      minimum = a.minimum;
      maximum = a.maximum;
    } else {
      minimum = a.minimum < minimum ? a.minimum : minimum;
      maximum = a.maximum > maximum ? a.maximum : maximum;
    }
    frames += a.frames;
  }
};

// The run-time block of the user parameter set (lock flag 8): the reader's status. The level
// and load records are mailboxes the user interface empties; every merge overwrites the rest.
struct EngineStatus {
  static constexpr uint32_t kKeyActiveNow = 1u << 29;  // active in the newest record
  static constexpr uint32_t kOwnerBits = 0xC0000000u;  // bits 30 and 31 belong to the owner

  struct Levels {
    int32_t frames = 0;
    float peak = 0.0f;
    float channelPeak[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float minLimiterGain = 1.0f;
  };
  struct Load {
    int32_t frames = 0;
    float minimum = 0.0f;
    float maximum = 0.0f;
    uint8_t flag = 0;
  };

  std::vector<std::vector<uint32_t>> keys;       // per keyboard, one word per key
  int32_t keysSpare = 0;                         // unnamed, group 23
  std::vector<int32_t> noteToKey = std::vector<int32_t>(128, -1);
  int32_t soundingPipes = 0;
  Levels levels;
  uint8_t modelPending = 0;
  uint8_t modelReady = 0;
  uint8_t modelSpare = 0;                        // unnamed, group 24
  uint8_t realtime = 0;
  int32_t spare24 = 0;                           // unnamed, group 24
  int32_t counters[3] = {0, 0, 0};
  int32_t channels = 0;
  double engineTime = 0.0;
  double processingSeconds = 0.0;
  Load load;
  std::vector<std::vector<bool>> stops;          // per keyboard, one bit per stop
  uint64_t changeCount = 0;                      // bumped after every write

  // Empties keys and stops, 128 entries of -1 in noteToKey, clears every member from
  // soundingPipes to load except the level record.
  void reset();

  // Shapes the status for a newly built organ: key words per keyboard of the model, stop bits
  // per keyboard of the parameters, the note table of the first keyboard.
  static void resizeForOrgan(EngineStatus& out, const Param& params, const ModeledOrgan& organ);
};

// One of the engine's three records.
struct EngineStatusRecord {
  // Seconds since start: a float would stop resolving the console's 10 ms after a few days.
  double engineTime = 0.0;
  double processingSeconds = 0.0;
  uint8_t realtime = 0;
  uint32_t frames = 0;
  float peak = 0.0f;
  float channelPeak[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float minLimiterGain = 1.0f;
  LoadRecord load;
  std::vector<std::vector<uint32_t>> keys;  // bit 31 = key active
  std::vector<std::vector<bool>> stops;
  uint32_t soundingPipes = 0;

  void reset();
  // Accumulates the levels of chunks not yet taken by the reader; nothing when frames is 0.
  void addLevels(uint32_t chunkFrames, float chunkPeak, const float* chunkChannelPeak,
                 float chunkMinGain);
};

// Writer: the audio thread (acquire, fill, publish once per chunk). Reader: one building
// thread at a time. Only two words are shared, each changed by atomic exchange.
class EngineStatusExchange {
 public:
  static constexpr int32_t kNoRecord = -666;

  EngineStatusExchange();
  // Every record must be back; otherwise an internal error.
  ~EngineStatusExchange();
  EngineStatusExchange(const EngineStatusExchange&) = delete;
  EngineStatusExchange& operator=(const EngineStatusExchange&) = delete;

  // Writer: the record to accumulate into, or null when none is free this chunk.
  EngineStatusRecord* beginPublish();
  void endPublish();

  // Reader: hands a fresh record to the writer and merges the newest publication into out.
  void read(EngineStatus& out);

  size_t freeCount() const { return freeList_.size(); }

 private:
  EngineStatusRecord records_[3];
  std::vector<int32_t> freeList_;
  std::atomic<int32_t> freshRecord_{kNoRecord};
  std::atomic<int32_t> publishedRecord_{kNoRecord};
  int32_t writerRecord_ = kNoRecord;
  int32_t handRecord_ = kNoRecord;
  int32_t mergeRecord_ = kNoRecord;
};

}  // namespace vesk
