// Waveform history: the latest audio of the engine per stream, kept for display and
// inspection off the audio thread. The audio thread hands blocks over through a small shared
// chunk under a try-lock; the message thread collects them into a long ring per stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "bas/error.h"
#include "bas/mutex.h"
#include "bas/sigslot.h"
#include "dsp/samples_chunk.h"
#include "eng/rtupdatable.h"

namespace vesk {

// A list of item pointers handed to the audio thread. Items that leave the list are deleted
// only once the audio thread has adopted a list published after they left.
template <class T>
class RtUpdatableArray : public RtUpdatable {
 public:
  struct Data : Payload {
    std::vector<T*> items;
    int32_t generation = 0;
  };

  explicit RtUpdatableArray(RtUpdatableManager* manager) : RtUpdatable(manager) {}
  ~RtUpdatableArray() override {
    rtGeneration_.store(generation_ + 1);
    for (T* item : published_) retire(item);
    published_.clear();
    deleteRetired();
    if (!retired_.empty()) internalError("eng/rtupdatable.h", 170);
  }

  // Building side, inside an open update: publishes `items` unless they equal the last list.
  void publishItems(const std::vector<T*>& items) {
    deleteRetired();
    if (havePublished_ && items == published_) return;
    ++generation_;
    for (T* old : published_)
      if (std::find(items.begin(), items.end(), old) == items.end()) retire(old);
    deleteRetired();
    auto* data = new Data();
    data->items = items;
    data->generation = generation_;
    setPayload(data);
    published_ = items;
    havePublished_ = true;
  }

  // Audio thread, adoption step.
  void rtAdopt() {
    auto* fresh = static_cast<Data*>(peekNewPayload());
    if (!fresh) return;
    // Sequentially consistent: the builder sees it before the audio thread uses the list.
    rtGeneration_.store(fresh->generation, std::memory_order_seq_cst);
    rtList_ = &static_cast<Data*>(adoptNewPayload(kAdoptReplace))->items;
  }

  // Audio thread: the adopted list.
  const std::vector<T*>& rtList() const {
    if (!rtList_) internalError("eng/rtupdatable.h", 201);
    return *rtList_;
  }

  bool isPublished(const T* item) const {
    return std::find(published_.begin(), published_.end(), item) != published_.end();
  }
  size_t retiredCount() const { return retired_.size(); }

 private:
  void retire(T* item) {
    for (const auto& r : retired_)
      if (r.second == item) internalError("eng/rtupdatable.h", 208);
    retired_.insert({generation_, item});
  }
  void deleteRetired() {
    const int32_t rt = rtGeneration_.load(std::memory_order_seq_cst);
    for (auto it = retired_.begin(); it != retired_.end() && it->first < rt;) {
      delete it->second;
      it = retired_.erase(it);
    }
  }

  std::vector<T*> published_;
  bool havePublished_ = false;
  int32_t generation_ = -100;
  std::atomic<int32_t> rtGeneration_{-100};
  const std::vector<T*>* rtList_ = nullptr;
  std::set<std::pair<int32_t, T*>> retired_;
};

struct WaveformHistoryStream;

class WaveformHistory : public RtUpdatableArray<WaveformHistoryStream> {
 public:
  static constexpr int32_t kProcKey = 0x70726F63;  // "proc"
  static constexpr uint32_t kChunkFrames = 32768;
  static constexpr uint64_t kHistoryLength = 3840000;

  using StreamBuffer = WaveformHistoryStream;

  explicit WaveformHistory(RtUpdatableManager* manager, uint64_t historyLength = kHistoryLength);
  ~WaveformHistory() override;

  // Engine update side.
  void addStream(int32_t key, uint32_t channels, uint32_t sampleRate);
  void publish();

  // Audio thread.
  void rtUpdate() { rtAdopt(); }
  void push(int32_t key, const SamplesChunk& chunk);
  void mixQueued(SamplesChunk& out);

  // Message thread.
  void collect();

  void setAutoFreeze(bool on) { autoFreeze_ = on; }
  float silenceSeconds() const { return silence_; }
  int32_t updateCount() const { return updates_; }
  // The table's mutex must be held while a stream found here is read.
  Mutex& tableMutex() { return tableMutex_; }
  StreamBuffer* stream(int32_t key);

  sigslot::Signal0 updated;

 private:
  Mutex tableMutex_{true};
  std::map<int32_t, StreamBuffer*> table_;
  uint64_t historyLength_;
  bool autoFreeze_ = false;
  float silence_ = 0.0f;
  int32_t updates_ = 0;

  // Playback queue; nothing in the program hands it a buffer yet.
  Mutex queueMutex_;
  SamplesChunk* queuePending_ = nullptr;
  bool queueConsumed_ = true;
  SamplesChunk* queuePlaying_ = nullptr;
  uint32_t queuePosition_ = 0;
  std::vector<SamplesChunk*> queueFree_;
};

struct WaveformHistoryStream {
  WaveformHistoryStream(int32_t key, uint32_t channels, uint32_t sampleRate, uint64_t length);
  ~WaveformHistoryStream();
  WaveformHistoryStream(const WaveformHistoryStream&) = delete;
  WaveformHistoryStream& operator=(const WaveformHistoryStream&) = delete;

  // Audio thread: hands a block over, or keeps it pending while the reader holds the mutex.
  void push(const SamplesChunk& chunk);
  // Message thread, with `mutex` held: the shared frames into the ring.
  void writeHistory(const SamplesChunk& frames);

  int32_t key;
  uint32_t channels;
  SamplesChunk pending, shared, history;
  uint64_t historyLength;
  uint64_t writePosition = 0, filled = 0, totalWritten = 0;
  bool frozen = false;
  uint32_t sampleRate;
  Mutex mutex;

 private:
  static constexpr size_t kHistoryAlignment = 32;
  void* historyStorage_ = nullptr;  // owns the memory `history` views
};

}  // namespace vesk
